/*
 * Tests ZNCameral against a capture driver faked inside the process. The fixture publishes its
 * FakeDriver through g_driver and hands ZNCameral the kFake functions, so the windows the camera
 * makes run FakeCaptureProc, which records capture messages and answers them from the FakeDriver.
 * The tests compare that record with the expected order and check what the camera read, streamed
 * and destroyed. The last test leaves the fixture out and asks the machine's own capture
 * functions.
 */
#include "common/hooks/zn_cameral.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace ZnLib {
namespace {

// A capture window of our own that answers like a driver would: the only
// driver that connects is at index 3; the one at index 5 is listed but
// refuses. Every capture message is recorded; starting a sequence streams
// one frame to the callback.
struct FakeDriver {
  std::vector<UINT> messages;
  std::vector<WPARAM> connects;
  LPARAM userData = 0;
  CAPVIDEOCALLBACK stream = nullptr;
  CAPTUREPARMS setup = {};
  // Goes up in FakeCreate and down at WM_NCDESTROY, so 0 means that each window made was also
  // destroyed.
  int windows = 0;
  BYTE frame[16] = {1, 2, 3};
};
// A global because neither the window procedure nor the CaptureApi functions take a context
// argument; it is set only while a fixture test runs.
FakeDriver* g_driver = nullptr;

// Messages outside the capture range go to DefWindowProcW, as does everything once g_driver is
// null. WM_NCDESTROY lies below that range, so the window count is kept in this first branch.
LRESULT CALLBACK FakeCaptureProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message < WM_CAP_START || message > WM_CAP_START + 200 || g_driver == nullptr) {
    if (message == WM_NCDESTROY && g_driver) --g_driver->windows;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  FakeDriver& d = *g_driver;
  d.messages.push_back(message);
  switch (message) {
    case WM_CAP_DRIVER_CONNECT:
      d.connects.push_back(wParam);
      return wParam == 3;
    case WM_CAP_SET_USER_DATA:
      d.userData = lParam;
      return TRUE;
    case WM_CAP_GET_USER_DATA:
      return d.userData;
    case WM_CAP_GET_VIDEOFORMAT: {
      BITMAPINFO* format = reinterpret_cast<BITMAPINFO*>(lParam);
      format->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      format->bmiHeader.biWidth = 320;
      format->bmiHeader.biHeight = 240;
      format->bmiHeader.biBitCount = 24;
      return sizeof(BITMAPINFO);
    }
    case WM_CAP_GET_SEQUENCE_SETUP:
      *reinterpret_cast<CAPTUREPARMS*>(lParam) = d.setup;
      return TRUE;
    case WM_CAP_SET_SEQUENCE_SETUP:
      d.setup = *reinterpret_cast<CAPTUREPARMS*>(lParam);
      return TRUE;
    case WM_CAP_SET_CALLBACK_VIDEOSTREAM:
      d.stream = reinterpret_cast<CAPVIDEOCALLBACK>(lParam);
      return TRUE;
    case WM_CAP_SEQUENCE_NOFILE:
      // The frame is delivered while this message is still being handled. The header lives on the
      // stack, so the callback must copy what it wants to keep.
      if (d.stream) {
        VIDEOHDR header = {};
        header.lpData = d.frame;
        header.dwBytesUsed = sizeof(d.frame);
        d.stream(window, &header);
      }
      return TRUE;
    default:
      return TRUE;
  }
}

HWND VFWAPI FakeCreate(LPCWSTR title, DWORD style, int x, int y, int width, int height,
                       HWND parent, int id) {
  WNDCLASSW type = {};
  type.lpfnWndProc = &FakeCaptureProc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"QvFakeCapture";
  // From the second call on this fails because the class name exists, and the window is then made
  // from the class already registered, so the result can be ignored.
  RegisterClassW(&type);
  HWND window = CreateWindowW(L"QvFakeCapture", title, style, x, y, width, height, parent,
                              nullptr, type.hInstance, nullptr);
  if (window && g_driver) ++g_driver->windows;
  return window;
}

BOOL VFWAPI FakeDescription(UINT index, LPWSTR name, INT nameSize, LPWSTR version,
                            INT versionSize) {
  if (index != 3 && index != 5) return FALSE;
  lstrcpynW(name, index == 3 ? L"Classroom camera" : L"Broken camera", nameSize);
  lstrcpynW(version, L"Version 1.2", versionSize);
  return TRUE;
}

const ZNCameral::CaptureApi kFake = {&FakeCreate, &FakeDescription};

// Counts the frames it is handed.
class CountingCamera : public ZNCameral {
 public:
  using ZNCameral::ZNCameral;
  int frames = 0;
  BYTE firstByte = 0;

 protected:
  bool InnerProcessVideoCallBack(HWND, VIDEOHDR* header) override {
    ++frames;
    firstByte = header->lpData[0];
    return true;
  }
};

class ZNCameralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_driver = &driver_;
    // The three flags are the opposite of what DefaultCapParams sets, so a test can tell replaced
    // settings from kept ones. 66667 microseconds per frame is about 15 frames a second.
    driver_.setup.dwRequestMicroSecPerFrame = 66667;
    driver_.setup.fYield = FALSE;
    driver_.setup.fCaptureAudio = TRUE;
    driver_.setup.fLimitEnabled = TRUE;
    ZNCameral::SetCaptureApiForTesting(&kFake);
  }
  void TearDown() override {
    ZNCameral::SetCaptureApiForTesting(nullptr);
    g_driver = nullptr;
  }

  FakeDriver driver_;
};

TEST_F(ZNCameralTest, OnlyDriversThatConnectAreListed) {
  int indexes[10] = {-1, -1, -1};
  ASSERT_TRUE(ZNCameral::GetCamDrivers(indexes));
  EXPECT_EQ(3, indexes[0]);
  EXPECT_EQ(-1, indexes[1]) << "index 5 is listed but refuses to connect";
  EXPECT_EQ(std::vector<WPARAM>({3, 5}), driver_.connects);
  EXPECT_EQ(0, driver_.windows) << "the listing's window is destroyed";
  EXPECT_FALSE(ZNCameral::GetCamDrivers(nullptr));
}

TEST_F(ZNCameralTest, ConnectsStreamsFramesAndStopsInOrder) {
  {
    CountingCamera camera(3, nullptr);
    EXPECT_EQ(1, driver_.windows);
    EXPECT_EQ(L"Classroom camera", camera.DeviceName());
    EXPECT_EQ(L"Version 1.2", camera.DeviceVersion());
    EXPECT_EQ(3, camera.DeviceIndex());
    // Both results are copied, since DefaultCapParams returns a reference and the second call
    // could otherwise change what the first one gave.
    const CAPTUREPARMS first = camera.DefaultCapParams();
    const CAPTUREPARMS second = camera.DefaultCapParams();
    EXPECT_EQ(0, memcmp(&first, &second, sizeof(first)));
    EXPECT_EQ(66667u, first.dwRequestMicroSecPerFrame) << "the driver's own values stay";
    EXPECT_TRUE(first.fYield);
    EXPECT_FALSE(first.fCaptureAudio);
    EXPECT_FALSE(first.fLimitEnabled);
    EXPECT_EQ(static_cast<UINT>(VK_ESCAPE), first.vKeyAbort);

    camera.Connect();
    EXPECT_EQ(320, camera.GetCapFormat().bmiHeader.biWidth);
    // Drops the messages of construction and Connect, so that the list below holds those of
    // StartCapture alone.
    driver_.messages.clear();
    camera.StartCapture();
    // The request for the user data comes last because the camera's callback makes it during the
    // frame, which the fake streams after recording WM_CAP_SEQUENCE_NOFILE.
    EXPECT_EQ(std::vector<UINT>({WM_CAP_SET_CALLBACK_VIDEOSTREAM, WM_CAP_SET_SEQUENCE_SETUP,
                                 WM_CAP_SET_VIDEOFORMAT, WM_CAP_SEQUENCE_NOFILE,
                                 WM_CAP_GET_USER_DATA}),
              driver_.messages);
    EXPECT_EQ(1, camera.frames);
    EXPECT_EQ(1, camera.firstByte);
    EXPECT_TRUE(driver_.setup.fYield) << "the settings reach the driver at the start";
    // The camera is still alive here, so what is recorded next comes from its destructor.
    driver_.messages.clear();
  }
  // The destructor stops the capture, disconnects and destroys its window.
  EXPECT_EQ(std::vector<UINT>({WM_CAP_STOP, WM_CAP_ABORT, WM_CAP_SET_CALLBACK_VIDEOSTREAM,
                               WM_CAP_DRIVER_DISCONNECT}),
            driver_.messages);
  EXPECT_EQ(nullptr, driver_.stream);
  EXPECT_EQ(0, driver_.windows);
}

TEST_F(ZNCameralTest, AGivenWindowStaysWithItsOwnerAndCopiesOwnNothing) {
  HWND window = FakeCreate(L"Capture", WS_POPUP, 0, 0, 1, 1, nullptr, 0);
  {
    ZNCameral camera(2, nullptr, nullptr, window, false);
    EXPECT_TRUE(camera.DeviceName().empty());
    EXPECT_TRUE(camera.DeviceVersion().empty());
    EXPECT_EQ(320, camera.GetCapFormat().bmiHeader.biWidth) << "read at construction";
    camera.Connect();
    driver_.messages.clear();
    { ZNCameral copy(camera); }
    ZNCameral assigned(1, nullptr, nullptr, window, false);
    assigned = camera;
    // The copy has been destroyed by now, while the assigned camera lives on to the end of the
    // block.
    EXPECT_EQ(driver_.messages.end(), std::find(driver_.messages.begin(), driver_.messages.end(),
                                                static_cast<UINT>(WM_CAP_DRIVER_DISCONNECT)))
        << "a copy ends no connection";
    EXPECT_TRUE(IsWindow(window));
  }
  EXPECT_TRUE(IsWindow(window)) << "not owned";
  // The test made this window and destroys it itself; the dead handle then serves for the orphan
  // below.
  DestroyWindow(window);
  // A window that is gone gets no messages.
  ZNCameral orphan(3, nullptr, nullptr, window, true);
  driver_.messages.clear();
  orphan.Connect();
  orphan.StartCapture();
  EXPECT_TRUE(driver_.messages.empty());
}

// Without the fixture kFake is not installed, so the listing goes through avicap32.
TEST(ZNCameralRealTest, NoCaptureDriverIsListedHere) {
  if (!qvtest::RunningUnderWine()) GTEST_SKIP() << "depends on the machine's drivers";
  int indexes[10] = {};
  EXPECT_FALSE(ZNCameral::GetCamDrivers(indexes)) << "Wine has no capture driver";
}

}  // namespace
}  // namespace ZnLib
