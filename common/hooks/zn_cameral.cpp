/*
 * Drives a camera through a video-capture window by sending it WM_CAP messages. A constructor
 * creates or adopts the window and stores the object's address in it as user data; Connect
 * attaches the driver and reads the video format; StartCapture sends the stored settings and
 * starts streaming. Frames come back through the static VideoStreamCallbackProc, which reads the
 * user data to find its object. Window creation and driver lookup go through a replaceable
 * function table, so tests can swap both.
 */
#include "common/hooks/zn_cameral.h"

#include <atomic>

namespace ZnLib {

namespace {

const int kMaxDrivers = 10;
// The name and version buffers, in wide characters, and the size passed for
// each: the same figure, so the driver can never write past them.
const int kTextRoom = 520;

const ZNCameral::CaptureApi kAvicap = {&capCreateCaptureWindowW, &capGetDriverDescriptionW};
std::atomic<const ZNCameral::CaptureApi*> g_api(&kAvicap);

HWND CreateCaptureWindow(HWND parent) {
  return g_api.load()->createWindow(L"Capture", WS_POPUP, 0, 0, 1, 1, parent, 0);
}

}  // namespace

const ZNCameral::CaptureApi& ZNCameral::Api() { return *g_api.load(); }

// A null argument restores the avicap functions. The table is held by pointer, not copied, so it
// must outlive its use here.
void ZNCameral::SetCaptureApiForTesting(const CaptureApi* api) { g_api = api ? api : &kAvicap; }

ZNCameral::ZNCameral(int index, HWND parent)
    : m_window(CreateCaptureWindow(parent)),
      m_format(),
      m_params(),
      m_index(index),
      m_ownsWindow(true),
      m_connected(false),
      m_capturing(false) {
  wchar_t name[kTextRoom] = {}, version[kTextRoom] = {};
  if (Api().driverDescription(static_cast<UINT>(index), name, kTextRoom, version, kTextRoom)) {
    m_name = name;
    m_version = version;
  }
  DefaultCapParams();
  Send(WM_CAP_SET_USER_DATA, 0, reinterpret_cast<LPARAM>(this));
}

ZNCameral::ZNCameral(int index, const wchar_t* name, const wchar_t* version, HWND window,
                     bool ownsWindow)
    : m_window(window),
      m_format(),
      m_params(),
      m_index(index),
      m_name(name ? name : L""),
      m_version(version ? version : L""),
      m_ownsWindow(ownsWindow),
      m_connected(false),
      m_capturing(false) {
  DefaultCapParams();
  Send(WM_CAP_SET_USER_DATA, 0, reinterpret_cast<LPARAM>(this));
  Send(WM_CAP_GET_VIDEOFORMAT, sizeof(m_format), reinterpret_cast<LPARAM>(&m_format));
}

// A copy shares the window but does not own it, so destroying the copy leaves the window alive.
// The window's user data is not changed, and frames keep going to the object registered there.
ZNCameral::ZNCameral(const ZNCameral& other)
    : m_window(other.m_window),
      m_format(other.m_format),
      m_params(other.m_params),
      m_index(other.m_index),
      m_name(other.m_name),
      m_version(other.m_version),
      m_ownsWindow(false),
      m_connected(false),
      m_capturing(false) {}

ZNCameral& ZNCameral::operator=(const ZNCameral& other) {
  // Without this check, self-assignment would clear m_ownsWindow and the destructor would no
  // longer destroy the window.
  if (this == &other) return *this;
  m_window = other.m_window;
  m_format = other.m_format;
  m_params = other.m_params;
  m_index = other.m_index;
  m_name = other.m_name;
  m_version = other.m_version;
  m_ownsWindow = false;
  m_connected = false;
  m_capturing = false;
  return *this;
}

ZNCameral::~ZNCameral() {
  // Streaming stops before the driver is disconnected, and the window goes last because both
  // earlier steps are messages to it.
  if (m_capturing) StopCapture();
  if (m_connected && IsWindow(m_window)) Send(WM_CAP_DRIVER_DISCONNECT, 0, 0);
  if (m_ownsWindow && IsWindow(m_window)) DestroyWindow(m_window);
}

bool ZNCameral::GetCamDrivers(int* indexes) {
  if (indexes == nullptr) return false;
  HWND window = CreateCaptureWindow(nullptr);
  if (window == nullptr) return false;
  int found = 0;
  for (int index = 0; index < kMaxDrivers; ++index) {
    wchar_t name[kTextRoom] = {}, version[kTextRoom] = {};
    if (!Api().driverDescription(static_cast<UINT>(index), name, kTextRoom, version, kTextRoom)) {
      continue;
    }
    if (SendMessageW(window, WM_CAP_DRIVER_CONNECT, static_cast<WPARAM>(index), 0)) {
      // Indexes are packed from the front: if only drivers 0 and 2 connect, the array starts 0, 2.
      // The caller must provide room for kMaxDrivers entries; those past the last one found are
      // left untouched.
      indexes[found++] = index;
    }
    SendMessageW(window, WM_CAP_DRIVER_DISCONNECT, 0, 0);
  }
  DestroyWindow(window);
  return found > 0;
}

LRESULT ZNCameral::Send(UINT message, WPARAM wParam, LPARAM lParam) const {
  // A null or destroyed window gives 0, so callers can send without checking the window first.
  return IsWindow(m_window) ? SendMessageW(m_window, message, wParam, lParam) : 0;
}

void ZNCameral::Connect() {
  Send(WM_CAP_DRIVER_CONNECT, static_cast<WPARAM>(m_index), 0);
  Send(WM_CAP_GET_VIDEOFORMAT, sizeof(m_format), reinterpret_cast<LPARAM>(&m_format));
  m_connected = true;
}

void ZNCameral::Disconnect() {
  Send(WM_CAP_DRIVER_DISCONNECT, 0, 0);
  m_connected = false;
}

CAPTUREPARMS& ZNCameral::DefaultCapParams() {
  // Starts from the window's current setup so that fields not set below keep its values. The
  // changes reach the window only when StartCapture sends them.
  Send(WM_CAP_GET_SEQUENCE_SETUP, sizeof(m_params), reinterpret_cast<LPARAM>(&m_params));
  m_params.fYield = TRUE;
  m_params.fCaptureAudio = FALSE;
  m_params.vKeyAbort = VK_ESCAPE;
  m_params.fAbortLeftMouse = FALSE;
  m_params.fAbortRightMouse = FALSE;
  m_params.fLimitEnabled = FALSE;
  m_params.fMCIControl = FALSE;
  return m_params;
}

BITMAPINFO& ZNCameral::GetCapFormat() { return m_format; }

int ZNCameral::DeviceIndex() const { return m_index; }

const std::wstring& ZNCameral::DeviceName() const { return m_name; }

const std::wstring& ZNCameral::DeviceVersion() const { return m_version; }

void ZNCameral::StartCapture() {
  // The callback, parameters and format go in before the sequence starts, since frames may arrive
  // as soon as it does.
  Send(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, reinterpret_cast<LPARAM>(&VideoStreamCallbackProc));
  Send(WM_CAP_SET_SEQUENCE_SETUP, sizeof(m_params), reinterpret_cast<LPARAM>(&m_params));
  Send(WM_CAP_SET_VIDEOFORMAT, sizeof(m_format), reinterpret_cast<LPARAM>(&m_format));
  Send(WM_CAP_SEQUENCE_NOFILE, 0, 0);
  m_capturing = true;
}

void ZNCameral::StopCapture() {
  Send(WM_CAP_STOP, 0, 0);
  Send(WM_CAP_ABORT, 0, 0);
  Send(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, 0);
  m_capturing = false;
}

bool ZNCameral::InnerProcessVideoCallBack(HWND, VIDEOHDR*) { return true; }

bool ZNCameral::InnerProcessAudioCallBack(HWND, VIDEOHDR*) { return false; }

LRESULT CALLBACK ZNCameral::VideoStreamCallbackProc(HWND window, VIDEOHDR* header) {
  if (IsWindow(window)) {
    ZNCameral* self =
        reinterpret_cast<ZNCameral*>(SendMessageW(window, WM_CAP_GET_USER_DATA, 0, 0));
    if (self != nullptr) self->InnerProcessVideoCallBack(window, header);
  }
  return 1;
}

}  // namespace ZnLib
