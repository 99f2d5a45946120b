/*
 * Runs the recorder against real windows, injected mouse input and hand-built files, then checks
 * the bytes it writes and the events it plays back. To record, a second thread injects moves while
 * the test thread pumps messages, which lets the hook run. The file is then parsed and replayed to
 * the moved window, and compared on two sides: the callback's screen points and the window's
 * client points. The journal tests encode their own file and either call the procedure directly or
 * leave it to the message loop. The recorder's state is static, so the fixture stops everything
 * after each test.
 */
#include "common/hooks/zn_mouse_recorder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

constexpr UINT kEnded = ZNMouseRecorder::kRecordEndedMessage;

// Null except while a playback is being checked, so that stray moves over a test window are not
// collected. The window procedure runs on the test's own thread, inside DispatchMessageW, so no
// lock is needed.
std::vector<POINT>* g_received = nullptr;  // client points of WM_MOUSEMOVE

LRESULT CALLBACK TargetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_MOUSEMOVE && g_received != nullptr) {
    // Client coordinates are signed 16-bit halves of lp: a low word of 0xFFFB is x = -5, five
    // pixels left of the client area. Without the cast through short it would read as 65531.
    g_received->push_back(POINT{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))});
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

const wchar_t* WindowClass() {
  // The initializer runs on the first call only, so the class is registered once however many
  // windows the tests make.
  static const wchar_t* name = [] {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = TargetProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QvMouseRecorderTarget";
    RegisterClassW(&wc);
    return wc.lpszClassName;
  }();
  return name;
}

HWND MakeWindow(int x, int y) {
  // A popup without a frame has its client origin at the window's top left corner, so client
  // points equal screen points minus the window's left and top. Topmost and visible, it lies under
  // the injected cursor positions.
  return CreateWindowExW(WS_EX_TOPMOST, WindowClass(), L"target", WS_POPUP | WS_VISIBLE, x, y, 300, 200, nullptr,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

HWND MakeNotifyWindow() {
  // A message-only window shows nothing and takes no mouse input, yet messages posted to it land
  // in this thread's queue, where Pump counts them.
  return CreateWindowExW(0, WindowClass(), L"notify", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

int g_ended = 0;  // 2024 messages seen by Pump

// Pumps this thread's messages for `ms`, or until `done` is signalled.
void Pump(DWORD ms, HANDLE done = nullptr) {
  const DWORD end = GetTickCount() + ms;
  for (;;) {
    MSG msg;
    // The queue is emptied before each wait, because MsgWaitForMultipleObjects does not wake for
    // messages that an earlier peek has already seen and left there.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // Counted here for whichever window it was posted to, and not dispatched.
      if (msg.message == kEnded) {
        ++g_ended;
        continue;
      }
      DispatchMessageW(&msg);
    }
    // The signed difference survives the tick counter's wrap: with end at 0x10 and the clock at
    // 0xFFFFFFF0, 32 ms are left.
    const LONG left = static_cast<LONG>(end - GetTickCount());
    if (left <= 0) return;
    const DWORD count = done != nullptr ? 1 : 0;
    if (MsgWaitForMultipleObjects(count, &done, FALSE, static_cast<DWORD>(left), QS_ALLINPUT) == WAIT_OBJECT_0) {
      return;
    }
  }
}

// The 2024 messages that reached this thread since the last count.
int CountEnded() {
  // A message posted just before the call is still in the queue and must be pumped out before the
  // counter is read and cleared.
  Pump(100);
  const int count = g_ended;
  g_ended = 0;
  return count;
}

// Absolute mouse moves through SendInput, from a thread of their own while
// the recording thread pumps messages.
struct MoveScript {
  // Screen pixels on the primary display, sent in this order.
  std::vector<POINT> points;
  // Slept after each move, the last one included.
  DWORD gapMs;
};

DWORD WINAPI PlayMoves(void* param) {
  const auto* script = static_cast<const MoveScript*>(param);
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  for (const POINT& p : script->points) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    // Absolute input spans the primary screen in 65536 steps, whatever its resolution. Half the
    // width is added to round to the nearest step: on a screen 1920 wide, x = 150 gives (9830400 +
    // 960) / 1920 = 5120, which maps back to 150. The 64-bit constant keeps the product from
    // overflowing for large coordinates.
    input.mi.dx = static_cast<LONG>((p.x * 65536LL + width / 2) / width);
    input.mi.dy = static_cast<LONG>((p.y * 65536LL + height / 2) / height);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &input, sizeof(input));
    Sleep(script->gapMs);
  }
  return 0;
}

void RunMoves(const MoveScript& script) {
  HANDLE thread = CreateThread(nullptr, 0, &PlayMoves, const_cast<MoveScript*>(&script), 0, nullptr);
  // The low-level hook is called through this thread's message loop, so a plain wait here would
  // hold up the very moves being recorded. The thread handle ends the pump once the last move is
  // sent.
  Pump(30000, thread);
  // The pump can run out of time before the thread ends. The script belongs to the caller, so this
  // function must not return while the thread still reads it.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  Pump(300);
}

// One 32-byte file record in memory, with the fields in file order: 16 bytes of rectangle, 4 of
// time, 4 of message, 8 of cursor.
struct Record {
  RECT window;
  uint32_t time;
  uint32_t message;
  POINT cursor;
};

std::string ReadBytes(const std::wstring& path) {
  std::string bytes;
  // Sharing for writing lets the file be read even while another handle has it open for writing. A
  // file that cannot be opened gives an empty string, so callers check the size before they look
  // at the header.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got != 0) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  // Replaces whatever an earlier case left, so a shorter file keeps no tail of a longer one.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::vector<Record> ParseRecords(const std::string& bytes) {
  std::vector<Record> records;
  // Records start right after the 9-byte header, and an incomplete one at the end is dropped: 73
  // bytes hold records at 9 and 41, and the next would need bytes up to 105. The recording test
  // checks separately that nothing is left over.
  for (size_t at = 9; at + 32 <= bytes.size(); at += 32) {
    int32_t f[8];
    // Copied rather than read through a cast pointer, since an offset of 9 is not aligned for
    // 32-bit integers.
    memcpy(f, bytes.data() + at, 32);
    records.push_back(Record{RECT{f[0], f[1], f[2], f[3]}, static_cast<uint32_t>(f[4]), static_cast<uint32_t>(f[5]),
                             POINT{f[6], f[7]}});
  }
  return records;
}

// The length is given because the string constructor would otherwise stop at the first zero byte
// and keep 5 of the 9 bytes.
const std::string kHeader("Q5MRF\0\0\0\0", 9);

// The inverse of ParseRecords; the field order in both must stay the same. The integers are copied
// in memory order, which is little-endian on Windows as the file requires.
std::string EncodeRecord(const Record& r) {
  const int32_t f[8] = {r.window.left, r.window.top, r.window.right, r.window.bottom, static_cast<int32_t>(r.time),
                        static_cast<int32_t>(r.message), r.cursor.x, r.cursor.y};
  return std::string(reinterpret_cast<const char*>(f), 32);
}

// Collects what a playback reports. The callbacks arrive on the playback's thread while the test
// thread waits, so the vectors and counters are read only once Ended is signalled or StopPlayback
// has returned.
class Listener : public IMouseRecorderPlayCallback {
 public:
  // Both events are manual-reset and start unsignalled: once set they stay set, so a wait that
  // begins late still succeeds.
  Listener() : ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), first_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Listener() override {
    CloseHandle(ended_);
    CloseHandle(first_);
  }
  bool OnMouseMessage(HWND target, unsigned long message, POINT point) override {
    points.push_back(point);
    ticks.push_back(GetTickCount());
    // Set after the point is stored, so whoever waits on First finds at least one point.
    SetEvent(first_);
    return true;
  }
  void OnEnd(bool wasStopped) override {
    stopped = wasStopped;
    // Counted rather than flagged, so that a playback reporting its end twice shows up.
    ++ends;
    SetEvent(ended_);
  }
  HANDLE Ended() const { return ended_; }
  HANDLE First() const { return first_; }

  std::vector<POINT> points;
  std::vector<DWORD> ticks;
  bool stopped = false;
  int ends = 0;

 private:
  HANDLE ended_;
  HANDLE first_;
};

class ZNMouseRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is global and would otherwise carry messages over from an earlier test.
    g_ended = 0;
    ZNMouseRecorder::SetFileName(dir_.Path() + L"\\record.dat");
  }
  void TearDown() override {
    // A failed ASSERT leaves a test early with a recording or playback still running, which would
    // make the next test's start fail. This stop is silent so that no message is left for the next
    // test to count.
    ZNMouseRecorder::StopRecord(true);
    ZNMouseRecorder::StopPlayback();
    ZNMouseRecorder::StopJournalPlayback();
  }
  std::wstring File() const { return ZNMouseRecorder::GetFileName(); }
  qvtest::ScopedTempDir dir_;
};

TEST_F(ZNMouseRecorderTest, ValidatesTheHeader) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"the header", kHeader, true},
      {"any last three bytes", std::string("Q5MRF\0\x01\x02\x03", 9), true},
      {"another magic", std::string("Q5MRG\0\0\0\0", 9), false},
      {"no zero after the magic", std::string("Q5MRF\x01\0\0\0", 9), false},
      {"too short", std::string("Q5MRF\0", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(File(), c.bytes);
    EXPECT_EQ(c.valid, ZNMouseRecorder::ValidateFile(File()));
  }
  EXPECT_FALSE(ZNMouseRecorder::ValidateFile(dir_.Path() + L"\\missing.dat"));
  // The last table case left a file that is too short. This one has full length and the desktop is
  // a real window, so the wrong magic is what is being tested.
  WriteBytes(File(), std::string("Q5MRG\0\0\0\0", 9));
  EXPECT_FALSE(ZNMouseRecorder::StartPlayback(GetDesktopWindow(), nullptr)) << "another magic is refused";
}

QV_STARTS_THREADS("ZNMouseRecorderTest.RecordsMovesOverTheWindowAndPlaysThemToItsNewPlace",
                  "the recorder plays and watches on a thread of its own");
TEST_F(ZNMouseRecorderTest, RecordsMovesOverTheWindowAndPlaysThemToItsNewPlace) {
  QV_REQUIRE_DISPLAY();
  HWND target = MakeWindow(100, 100);
  HWND notify = MakeNotifyWindow();
  ASSERT_NE(nullptr, target);
  Pump(200);
  RECT rect;
  GetWindowRect(target, &rect);

  // Taken before recording starts and, with the later reading, brackets the event times that the
  // records may carry.
  const DWORD started = GetTickCount();
  ASSERT_TRUE(ZNMouseRecorder::StartRecord(target, notify));
  EXPECT_TRUE(ZNMouseRecorder::IsRecord());
  EXPECT_FALSE(ZNMouseRecorder::StartRecord(target, notify)) << "one recording at a time";
  // All four points lie inside the window, which covers 100 to 400 across and 100 to 300 down.
  const MoveScript script{{{150, 150}, {200, 170}, {250, 190}, {300, 210}}, 150};
  RunMoves(script);
  ZNMouseRecorder::StopRecord(true);
  const DWORD stopped = GetTickCount();
  EXPECT_FALSE(ZNMouseRecorder::IsRecord());
  EXPECT_EQ(0, CountEnded()) << "a silent stop posts nothing";

  const std::string bytes = ReadBytes(File());
  ASSERT_GE(bytes.size(), 9u);
  EXPECT_EQ(kHeader, bytes.substr(0, 9));
  EXPECT_EQ(0u, (bytes.size() - 9) % 32);
  const std::vector<Record> records = ParseRecords(bytes);
  ASSERT_GE(records.size(), script.points.size()) << "Wine calls the low-level hook for SendInput moves";
  // The last record of each move: its point, the window's rectangle, the
  // message, and the event's time, taken while recording. (The system's
  // event times need not rise: under load a later move was seen stamped
  // earlier.)
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<uint32_t>(WM_MOUSEMOVE), records[i].message);
    EXPECT_EQ(0, memcmp(&rect, &records[i].window, sizeof(RECT)));
    // One unsigned comparison checks both bounds: a time 10 ms before the start wraps to
    // 4294967286 and fails as well. It also holds when the tick counter wraps during the
    // recording.
    EXPECT_LE(records[i].time - started, stopped - started);
  }
  const POINT last = records.back().cursor;
  // One pixel of slack for the trip through the 65536-step input scale and back.
  EXPECT_NEAR(300, last.x, 1);
  EXPECT_NEAR(210, last.y, 1);

  // Playback to the window moved 100 px right: the same client points, 100
  // px further right on screen, with the recorded gaps.
  SetCursorPos(5, 5);
  // The cursor at (5, 5) is outside both the old and the new place, so the move brings no mouse
  // messages of its own into the comparison. What was still queued is pumped before collecting
  // starts.
  SetWindowPos(target, nullptr, rect.left + 100, rect.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  Pump(300);
  std::vector<POINT> received;
  g_received = &received;
  Listener listener;
  ASSERT_TRUE(ZNMouseRecorder::StartPlayback(target, &listener));
  Pump(30000, listener.Ended());
  // The end is signalled from the playback thread and can overtake moves still waiting in this
  // thread's queue; they must be dispatched before collecting stops.
  Pump(300);
  // The vector is local to this test, so the window procedure must not keep pointing at it.
  g_received = nullptr;
  EXPECT_EQ(1, listener.ends);
  EXPECT_FALSE(listener.stopped);
  EXPECT_FALSE(ZNMouseRecorder::IsPlayBack());
  ASSERT_EQ(records.size(), listener.points.size());
  ASSERT_EQ(records.size(), received.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    // With the window first at x = 100, a move recorded at 150 is reported at 250 on screen. The
    // window now starts at 200, so it receives client x = 50, the same as 150 - 100 when recorded.
    EXPECT_EQ(records[i].cursor.x + 100, listener.points[i].x);
    EXPECT_EQ(records[i].cursor.y, listener.points[i].y);
    EXPECT_EQ(records[i].cursor.x - rect.left, received[i].x);
    EXPECT_EQ(records[i].cursor.y - rect.top, received[i].y);
    if (i > 0) {
      // The system's stamps need not rise (under Wine one went back by
      // almost two seconds); playback waits only for a step forward.
      const int32_t recorded = static_cast<int32_t>(records[i].time - records[i - 1].time);
      // Never sooner than recorded (the clock ticks in milliseconds).
      if (recorded > 0) {
        EXPECT_GE(static_cast<int64_t>(listener.ticks[i] - listener.ticks[i - 1]) + 2, recorded);
      }
    }
  }
  uint32_t earliest = records.front().time;
  uint32_t latest = records.front().time;
  for (const auto& record : records) {
    // Signed differences order the stamps correctly across a tick wrap, and searching all records
    // copes with stamps out of order.
    if (static_cast<int32_t>(record.time - earliest) < 0) earliest = record.time;
    if (static_cast<int32_t>(record.time - latest) > 0) latest = record.time;
  }
  // Four moves have three gaps between them, so the stamps must span at least 3 * 150 - 20 = 430
  // ms.
  EXPECT_GE(latest - earliest, 3 * script.gapMs - 20);
  DestroyWindow(target);
  DestroyWindow(notify);
}

QV_STARTS_THREADS("ZNMouseRecorderTest.ClosingTheWatchedWindowEndsTheRecordingOnce",
                  "the recorder plays and watches on a thread of its own");
TEST_F(ZNMouseRecorderTest, ClosingTheWatchedWindowEndsTheRecordingOnce) {
  QV_REQUIRE_DISPLAY();
  HWND watched = MakeWindow(100, 100);
  HWND notify = MakeNotifyWindow();
  Pump(200);
  ASSERT_TRUE(ZNMouseRecorder::StartRecord(watched, notify));
  // Destroyed before any move is sent. The moves below then cross the place where the window was,
  // and nothing here calls StopRecord, so the recording has to end by itself.
  DestroyWindow(watched);
  RunMoves(MoveScript{{{120, 130}, {140, 150}, {160, 170}}, 50});
  EXPECT_FALSE(ZNMouseRecorder::IsRecord());
  EXPECT_EQ(1, CountEnded());
  EXPECT_EQ(kHeader, ReadBytes(File())) << "nothing recorded once the window was gone";

  // StopRecord without silent notifies; on a closed window Start fails and
  // creates no file.
  DeleteFileW(File().c_str());
  EXPECT_FALSE(ZNMouseRecorder::StartRecord(watched, notify));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(File().c_str()));
  // No recording is running at this point, and the notify window is still sent its message.
  ZNMouseRecorder::StopRecord(false);
  EXPECT_EQ(1, CountEnded());
  DestroyWindow(notify);
}

QV_STARTS_THREADS("ZNMouseRecorderTest.StopDuringALongGapReturnsAtOnce",
                  "the recorder plays and watches on a thread of its own");
TEST_F(ZNMouseRecorderTest, StopDuringALongGapReturnsAtOnce) {
  QV_REQUIRE_DISPLAY();
  HWND target = MakeWindow(100, 100);
  Pump(200);
  RECT rect;
  GetWindowRect(target, &rect);
  // The second record is stamped 60000 ms after the first, so the playback sits in a one-minute
  // gap once the first move is out.
  WriteBytes(File(), kHeader + EncodeRecord({rect, 1000, WM_MOUSEMOVE, {150, 150}}) +
                         EncodeRecord({rect, 61000, WM_MOUSEMOVE, {160, 160}}));
  Listener listener;
  ASSERT_TRUE(ZNMouseRecorder::StartPlayback(target, &listener));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(listener.First(), 10000));
  EXPECT_TRUE(ZNMouseRecorder::IsPlayBack());
  // Handed to a start that must be refused; its end count staying at 0 shows that it was never
  // called.
  Listener second;
  EXPECT_FALSE(ZNMouseRecorder::StartPlayback(target, &second)) << "one playback at a time";
  const DWORD before = GetTickCount();
  ZNMouseRecorder::StopPlayback();
  // Far below the 60 seconds left in the gap, so the stop has to interrupt the wait, with room for
  // a slow machine.
  EXPECT_LT(GetTickCount() - before, 5000u);
  // Read with no wait on Ended: the end callback must already have run when StopPlayback returns.
  EXPECT_EQ(1, listener.ends);
  EXPECT_TRUE(listener.stopped);
  EXPECT_EQ(1u, listener.points.size());
  EXPECT_EQ(0, second.ends);
  EXPECT_FALSE(ZNMouseRecorder::IsPlayBack());

  // A recording with the header only ends at once, not stopped.
  WriteBytes(File(), kHeader);
  Listener empty;
  ASSERT_TRUE(ZNMouseRecorder::StartPlayback(target, &empty));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(empty.Ended(), 10000));
  EXPECT_FALSE(empty.stopped);
  EXPECT_TRUE(empty.points.empty());
  DestroyWindow(target);
}

std::string JournalRecord(uint32_t message, uint32_t paramL, uint32_t paramH, uint32_t time, uint32_t hwnd) {
  // Nine 32-bit fields make the 36 bytes. The values 1 to 4 fill the rectangle that playback
  // ignores, and would show up in the event if the fields were read from the wrong offset.
  const uint32_t f[9] = {1, 2, 3, 4, message, paramL, paramH, time, hwnd};
  return std::string(reinterpret_cast<const char*>(f), 36);
}

TEST_F(ZNMouseRecorderTest, JournalProcedureFeedsRecordsFieldByField) {
  WriteBytes(File(), kHeader + JournalRecord(WM_LBUTTONDOWN, 11, 22, 0, 0x00010044) +
                         JournalRecord(WM_LBUTTONUP, 33, 44, 100000, 0xFFFF0001));
  const DWORD start = GetTickCount();  // before playback takes its start time
  if (!ZNMouseRecorder::StartJournalPlayback()) {
    QV_WINE_SHORTFALL("the journal playback hook could not be installed");
  }
  EXPECT_TRUE(ZNMouseRecorder::IsPlayBack());
  EXPECT_FALSE(ZNMouseRecorder::StartJournalPlayback()) << "one journal playback at a time";
  EVENTMSG event = {};
  // The result of HC_GETNEXT is how long the system should wait before the event, in milliseconds;
  // a record with time 0 is due at once.
  EXPECT_EQ(0, ZNMouseRecorder::CallJournalPlaybackProcForTesting(HC_GETNEXT, 0, reinterpret_cast<LPARAM>(&event)));
  EXPECT_EQ(static_cast<UINT>(WM_LBUTTONDOWN), event.message);
  EXPECT_EQ(11u, event.paramL);
  EXPECT_EQ(22u, event.paramH);
  EXPECT_EQ(reinterpret_cast<HWND>(static_cast<intptr_t>(0x00010044)), event.hwnd);
  // The event carries a system tick time, the playback's start plus the recorded offset. Being
  // unsigned, the difference also fails for a time before the start.
  EXPECT_LE(event.time - start, 50u);
  // Asked again before HC_SKIP: the same event.
  EVENTMSG again = {};
  ZNMouseRecorder::CallJournalPlaybackProcForTesting(HC_GETNEXT, 0, reinterpret_cast<LPARAM>(&again));
  EXPECT_EQ(static_cast<UINT>(WM_LBUTTONDOWN), again.message);

  // Only HC_SKIP moves on to the next record.
  ZNMouseRecorder::CallJournalPlaybackProcForTesting(HC_SKIP, 0, 0);
  const LRESULT wait =
      ZNMouseRecorder::CallJournalPlaybackProcForTesting(HC_GETNEXT, 0, reinterpret_cast<LPARAM>(&event));
  EXPECT_EQ(static_cast<UINT>(WM_LBUTTONUP), event.message);
  EXPECT_EQ(33u, event.paramL);
  EXPECT_EQ(44u, event.paramH);
  // A 32-bit window handle widens with its sign, as handles do.
  EXPECT_EQ(reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<int32_t>(0xFFFF0001))), event.hwnd);
  // The wait is the recorded 100000 ms less what has passed since playback started, so it can
  // shrink but not exceed that. The lower bound allows the test nearly 10 seconds to get here.
  EXPECT_GT(wait, 90000);
  EXPECT_LE(wait, 100000);

  ZNMouseRecorder::CallJournalPlaybackProcForTesting(HC_SKIP, 0, 0);
  EXPECT_EQ(0, ZNMouseRecorder::CallJournalPlaybackProcForTesting(HC_GETNEXT, 0, reinterpret_cast<LPARAM>(&event)));
  EXPECT_FALSE(ZNMouseRecorder::IsPlayBack()) << "the end of the file stops the journal playback";
}

// The system asks the procedure for the recorded move and puts the cursor
// where it says. The hook runs on this thread's message loop, so the wait
// pumps messages.
//
// Under Wine this case ends skipped, always: Wine (8.0 here) accepts a
// WH_JOURNALPLAYBACK hook but its message retrieval never asks a playback
// hook for the next event, so the procedure is never called and the cursor
// stays. What the procedure hands the system is checked field by field in
// JournalProcedureFeedsRecordsFieldByField, which calls it directly. This
// case runs on Windows, or on a Wine whose message loop calls the playback
// hook (HC_GETNEXT, then HC_SKIP); there a procedure that is never called
// fails it.
TEST_F(ZNMouseRecorderTest, JournalPlaybackDrivesTheSystem) {
  QV_REQUIRE_DISPLAY();
  POINT start = {};
  ASSERT_TRUE(GetCursorPos(&start));
  // Always a different point from the start, so an unmoved cursor cannot pass for a played move.
  // From x = 100 it goes right to 137, from x = 500 left to 463; moving left only from 200 on
  // keeps it at 163 or more.
  const POINT target = {start.x < 200 ? start.x + 37 : start.x - 37, start.y < 200 ? start.y + 23 : start.y - 23};
  // For a mouse message paramL and paramH are the screen x and y.
  WriteBytes(File(), kHeader + JournalRecord(WM_MOUSEMOVE, static_cast<uint32_t>(target.x),
                                             static_cast<uint32_t>(target.y), 0, 0));
  if (!ZNMouseRecorder::StartJournalPlayback()) {
    QV_WINE_SHORTFALL("the journal playback hook could not be installed");
  }
  POINT now = start;
  const DWORD deadline = GetTickCount() + 10000;
  while (ZNMouseRecorder::IsPlayBack() && GetTickCount() < deadline) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    // Waits at most 10 ms, so the end of playback and the deadline are noticed even when no input
    // arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  GetCursorPos(&now);
  // Read before the stop below, which would end the playback itself and make an unfinished one
  // look complete.
  const bool played = !ZNMouseRecorder::IsPlayBack();
  ZNMouseRecorder::StopJournalPlayback();
  SetCursorPos(start.x, start.y);
  // Skipped only when nothing happened at all. A cursor that moved without the playback reaching
  // its end goes on to fail the checks below.
  if (!played && now.x == start.x && now.y == start.y) {
    QV_WINE_SHORTFALL("WH_JOURNALPLAYBACK installs, but its procedure is never called");
  }
  EXPECT_TRUE(played) << "the playback did not reach the end of the file";
  EXPECT_EQ(target.x, now.x);
  EXPECT_EQ(target.y, now.y);
}

}  // namespace
}  // namespace ZnLib
