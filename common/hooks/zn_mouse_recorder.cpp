/*
 * Writes mouse messages seen by a low-level hook to a file, each with the watched window's
 * rectangle, and later posts them to a target window, shifted to where that window then stands.
 * This replay runs on its own thread, which reads its inputs from one shared context and is joined
 * by a stop or by the next start. A separate path feeds stored journal events to the system
 * through a journal playback hook. All state is global to the process: both replays share the file
 * name and the playing flag, while each has its own file handle.
 */
#include "common/hooks/zn_mouse_recorder.h"

#include <string.h>

#include <memory>

#include "common/foundation/zn_file.h"

namespace ZnLib {

namespace {

const char kRecordFileHeader[9] = {'Q', '5', 'M', 'R', 'F', 0, 0, 0, 0};
constexpr DWORD kHeaderSize = sizeof(kRecordFileHeader);
// "Q5MRF" and a zero byte; the other three header bytes are not tested.
constexpr size_t kCheckedHeaderBytes = 6;
constexpr DWORD kMessageRecordSize = 32;
// A journal record is 36 bytes: this rectangle of 16, which playback reads only to get past it,
// then the event of 20.
constexpr DWORD kJournalRectSize = 16;
constexpr DWORD kJournalEventSize = 20;

// One window-message record, as stored.
struct MessageRecord {
  RECT window;
  uint32_t time;
  uint32_t message;
  POINT cursor;
};

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void PutInt32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t GetInt32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// Eight fields of four bytes fill the 32-byte record: the rectangle at 0, the time at 16, the
// message at 20 and the cursor at 24. Decode reads the same offsets, so the two must change
// together, and files already recorded depend on them.
void Encode(const MessageRecord& r, unsigned char out[kMessageRecordSize]) {
  const int32_t fields[8] = {r.window.left, r.window.top, r.window.right, r.window.bottom,
                             static_cast<int32_t>(r.time), static_cast<int32_t>(r.message),
                             r.cursor.x, r.cursor.y};
  for (int i = 0; i < 8; ++i) PutInt32(out + 4 * i, static_cast<uint32_t>(fields[i]));
}

MessageRecord Decode(const unsigned char in[kMessageRecordSize]) {
  MessageRecord r;
  r.window.left = static_cast<int32_t>(GetInt32(in));
  r.window.top = static_cast<int32_t>(GetInt32(in + 4));
  r.window.right = static_cast<int32_t>(GetInt32(in + 8));
  r.window.bottom = static_cast<int32_t>(GetInt32(in + 12));
  r.time = GetInt32(in + 16);
  r.message = GetInt32(in + 20);
  r.cursor.x = static_cast<int32_t>(GetInt32(in + 24));
  r.cursor.y = static_cast<int32_t>(GetInt32(in + 28));
  return r;
}

// Reads exactly `count` bytes; false on a failed or short read.
bool ReadExactly(ZNFile& file, void* buffer, DWORD count) {
  DWORD done = 0;
  while (done < count) {
    DWORD got = 0;
    // A read of zero bytes means the end of the file; without this test the loop would never
    // finish on a truncated record.
    if (!file.Read(static_cast<unsigned char*>(buffer) + done, count - done, got) || got == 0) return false;
    done += got;
  }
  return true;
}

bool HeaderMatches(const char* header) { return memcmp(header, kRecordFileHeader, kCheckedHeaderBytes) == 0; }

// What the playback thread works from. StartPlayback fills it before the thread starts, and it
// must stay unchanged until FinishPlayback has joined that thread.
struct PlaybackContext {
  HANDLE exitEvent = nullptr;
  IMouseRecorderPlayCallback* callback = nullptr;
  HWND target = nullptr;
  ZNFile* file = nullptr;
  volatile bool* playing = nullptr;
};

std::wstring g_fileName = L"record.dat";
ZNFile g_outFile;
ZNFile g_recordFile;
HHOOK g_recordHook = nullptr;
HHOOK g_playHook = nullptr;
HWND g_watched = nullptr;
HWND g_notify = nullptr;
volatile bool g_isRecord = false;
volatile bool g_isPlayBack = false;
DWORD g_startTime = 0;
bool g_moveNext = true;
EVENTMSG g_currentEvent = {};
PlaybackContext g_playback;
HANDLE g_playThread = nullptr;

void NotifyRecordEnded() {
  if (g_notify != nullptr && IsWindow(g_notify)) {
    PostMessageW(g_notify, ZNMouseRecorder::kRecordEndedMessage, 0, 0);
  }
}

void EndRecording() {
  // The hook goes first, so that no further event arrives for a file that is being closed. Calling
  // this with no recording under way changes nothing.
  if (g_recordHook != nullptr) {
    UnhookWindowsHookEx(g_recordHook);
    g_recordHook = nullptr;
  }
  if (g_outFile.IsOpen()) g_outFile.Close();
  g_isRecord = false;
}

// Ends a message playback: joins its thread and frees what it used.
void FinishPlayback() {
  if (g_playThread != nullptr) {
    // The join comes before the event is closed and the file deleted, because the thread uses both
    // until it returns. It must not be reached from a playback callback: those run on that very
    // thread, which would then wait for itself.
    WaitForSingleObject(g_playThread, INFINITE);
    CloseHandle(g_playThread);
    g_playThread = nullptr;
  }
  if (g_playback.exitEvent != nullptr) {
    CloseHandle(g_playback.exitEvent);
    g_playback.exitEvent = nullptr;
  }
  delete g_playback.file;
  g_playback.file = nullptr;
  g_isPlayBack = false;
}

}  // namespace

void ZNMouseRecorder::SetFileName(const std::wstring& fileName) { g_fileName = fileName; }

std::wstring ZNMouseRecorder::GetFileName() { return g_fileName; }

bool ZNMouseRecorder::ValidateFile(const std::wstring& path) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0)) return false;
  char header[kHeaderSize];
  return ReadExactly(file, header, kHeaderSize) && HeaderMatches(header);
}

bool ZNMouseRecorder::StartRecord(HWND watched, HWND notify) {
  if (g_recordHook != nullptr || watched == nullptr || !IsWindow(watched)) return false;
  // An earlier recording under the same name is emptied here, before the hook is known to install.
  if (!g_outFile.Create(g_fileName, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0)) return false;
  DWORD written = 0;
  if (!g_outFile.Write(kRecordFileHeader, kHeaderSize, written)) {
    g_outFile.Close();
    return false;
  }
  g_recordHook = SetWindowsHookExW(WH_MOUSE_LL, &ZNMouseRecorder::MouseHookProc, GetModuleHandleW(nullptr), 0);
  if (g_recordHook == nullptr) return false;
  // Setting these after the hook is installed is early enough: a low-level hook is called on the
  // installing thread while it fetches messages, which it does not do in between. That thread
  // needs a message loop for anything to be recorded.
  g_watched = watched;
  g_notify = notify;
  g_isRecord = true;
  return true;
}

LRESULT CALLBACK ZNMouseRecorder::MouseHookProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const auto* data = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
    if (g_watched != nullptr && IsWindow(g_watched)) {
      MessageRecord record;
      // Taken anew for each event, so a window moved during the recording still gives the right
      // offset. Events are not filtered by position: those outside the window are stored too.
      GetWindowRect(g_watched, &record.window);
      record.time = data->time;
      record.message = static_cast<uint32_t>(wParam);
      record.cursor = data->pt;
      unsigned char bytes[kMessageRecordSize];
      Encode(record, bytes);
      DWORD written = 0;
      if (g_outFile.IsOpen()) (void)g_outFile.Write(bytes, kMessageRecordSize, written);
    } else if (g_recordHook != nullptr) {
      // The watched window is gone: the recording ends by itself, once.
      EndRecording();
      NotifyRecordEnded();
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

void ZNMouseRecorder::StopRecord(bool silent) {
  EndRecording();
  if (!silent) NotifyRecordEnded();
}

bool ZNMouseRecorder::StartPlayback(HWND target, IMouseRecorderPlayCallback* callback) {
  if (g_playThread != nullptr) {
    // One playback at a time; one that ended by itself is cleaned up here.
    if (WaitForSingleObject(g_playThread, 0) == WAIT_TIMEOUT) return false;
    FinishPlayback();
  }
  if (!ValidateFile(g_fileName)) return false;
  std::unique_ptr<ZNFile> file(new ZNFile());
  if (!file->Create(g_fileName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0)) return false;
  if (target == nullptr || !IsWindow(target)) return false;
  // Unnamed: a named event would let another process's StopPlayback end
  // this playback.
  HANDLE exitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (exitEvent == nullptr) return false;
  g_playback.exitEvent = exitEvent;
  g_playback.callback = callback;
  g_playback.target = target;
  // Ownership passes to the context, and FinishPlayback deletes the file. It was opened afresh
  // after the check, so the thread starts at byte 0 and reads the header itself.
  g_playback.file = file.release();
  g_playback.playing = &g_isPlayBack;
  // Set before the thread exists; set afterwards, it could overwrite the false of a very short
  // playback and stay true.
  g_isPlayBack = true;
  g_playThread = CreateThread(nullptr, 0, &ZNMouseRecorder::PlayWithMessage, &g_playback, 0, nullptr);
  if (g_playThread == nullptr) {
    FinishPlayback();
    return false;
  }
  return true;
}

DWORD WINAPI ZNMouseRecorder::PlayWithMessage(LPVOID param) {
  PlaybackContext* context = static_cast<PlaybackContext*>(param);
  char header[kHeaderSize];
  bool stopped = false;
  if (ReadExactly(*context->file, header, kHeaderSize)) {
    *context->playing = true;
    bool first = true;
    uint32_t previous = 0;
    for (;;) {
      if (WaitForSingleObject(context->exitEvent, 0) == WAIT_OBJECT_0) {
        stopped = true;
        break;
      }
      unsigned char bytes[kMessageRecordSize];
      // The end of the file, or a cut-off last record, ends the playback normally: OnEnd then
      // receives false.
      if (!ReadExactly(*context->file, bytes, kMessageRecordSize)) break;
      const MessageRecord record = Decode(bytes);
      // The gap is waited on the exit event, so a stop need not sit out a
      // long pause.
      if (!first && record.time > previous &&
          WaitForSingleObject(context->exitEvent, record.time - previous) == WAIT_OBJECT_0) {
        stopped = true;
        break;
      }
      first = false;
      previous = record.time;
      HWND target = context->target;
      if (!IsWindow(target) || !IsWindowVisible(target)) break;
      RECT now;
      GetWindowRect(target, &now);
      // Keeps the cursor's offset from the window's corner: recorded at x 150 with the window at
      // 100, and the window now at 300, it becomes 150 - 100 + 300 = 350. The callback gets this
      // screen position, the posted message the client one.
      POINT point = {record.cursor.x - record.window.left + now.left, record.cursor.y - record.window.top + now.top};
      if (context->callback != nullptr) context->callback->OnMouseMessage(target, record.message, point);
      ScreenToClient(target, &point);
      PostMessageW(target, record.message, 0, MAKELPARAM(point.x, point.y));
    }
  }
  *context->playing = false;
  // Called on the playback thread with the playing flag already cleared; the thread handle stays
  // until the next start or stop.
  if (context->callback != nullptr) context->callback->OnEnd(stopped);
  return 0;
}

void ZNMouseRecorder::StopPlayback() {
  // Without the signal, the join below would last until the recording had played out. The event is
  // manual-reset and stays set, so the thread sees it at whichever wait comes next.
  if (g_playback.exitEvent != nullptr) SetEvent(g_playback.exitEvent);
  FinishPlayback();
}

bool ZNMouseRecorder::CheckFile() {
  if (g_recordFile.IsOpen()) g_recordFile.Close();
  if (!g_recordFile.Create(g_fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0)) {
    return false;
  }
  char header[kHeaderSize];
  // On success the file stays open just past the header, where JournalPlaybackProc goes on
  // reading.
  return ReadExactly(g_recordFile, header, kHeaderSize) && HeaderMatches(header);
}

bool ZNMouseRecorder::StartJournalPlayback() {
  // The hook is tested first because CheckFile would close the file a running playback is reading.
  if (g_playHook != nullptr || !CheckFile()) return false;
  g_startTime = GetTickCount();
  g_playHook =
      SetWindowsHookExW(WH_JOURNALPLAYBACK, &ZNMouseRecorder::JournalPlaybackProc, GetModuleHandleW(nullptr), 0);
  if (g_playHook == nullptr) return false;
  g_moveNext = true;
  g_isPlayBack = true;
  return true;
}

LRESULT CALLBACK ZNMouseRecorder::JournalPlaybackProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_GETNEXT) {
    if (g_moveNext) {
      // Field by field: the stored event is the 32-bit layout, whatever the
      // width of this build's EVENTMSG.
      unsigned char rect[kJournalRectSize];
      unsigned char event[kJournalEventSize];
      if (!ReadExactly(g_recordFile, rect, kJournalRectSize) || !ReadExactly(g_recordFile, event, kJournalEventSize)) {
        StopJournalPlayback();
        return 0;
      }
      g_currentEvent.message = GetInt32(event);
      g_currentEvent.paramL = GetInt32(event + 4);
      g_currentEvent.paramH = GetInt32(event + 8);
      g_currentEvent.time = GetInt32(event + 12);
      // Window handles carry 32 significant bits, so the stored value is sign-extended to the
      // pointer's width.
      g_currentEvent.hwnd = reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<int32_t>(GetInt32(event + 16))));
      g_moveNext = false;
    }
    auto* out = reinterpret_cast<EVENTMSG*>(lParam);
    if (out != nullptr) {
      *out = g_currentEvent;
      out->time = g_currentEvent.time + g_startTime;
    }
    // Stored times count from the start of playback. With a start at 10000 and an event at 500, a
    // call at tick 10200 returns 300; at 10800 the signed difference is -300 and the result 0,
    // play at once.
    const LONG wait = static_cast<LONG>(g_currentEvent.time + g_startTime - GetTickCount());
    return wait > 0 ? wait : 0;
  }
  // The system may ask for the same event several times; only a skip lets the next request read a
  // new one.
  if (code == HC_SKIP) g_moveNext = true;
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT ZNMouseRecorder::CallJournalPlaybackProcForTesting(int code, WPARAM wParam, LPARAM lParam) {
  return JournalPlaybackProc(code, wParam, lParam);
}

void ZNMouseRecorder::StopJournalPlayback() {
  if (g_playHook != nullptr) {
    UnhookWindowsHookEx(g_playHook);
    g_playHook = nullptr;
  }
  if (g_recordFile.IsOpen()) g_recordFile.Close();
  g_isPlayBack = false;
  // Makes the next playback begin by reading a record instead of repeating the last event.
  g_moveNext = true;
}

bool ZNMouseRecorder::IsRecord() { return g_isRecord; }

// True for either kind of playback, since both set the same flag.
bool ZNMouseRecorder::IsPlayBack() { return g_isPlayBack; }

}  // namespace ZnLib
