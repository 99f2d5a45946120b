#ifndef COMMON_HOOKS_ZN_CAMERAL_H_
#define COMMON_HOOKS_ZN_CAMERAL_H_

#include <windows.h>
#include <vfw.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One Video for Windows capture driver behind a hidden capture window:
// lists the drivers that connect, connects to one, reads its video format
// and streams frames, without a file, to InnerProcessVideoCallBack, which a
// derived class overrides. Messages go to the capture window only while it
// exists.
class ZN_API ZNCameral {
 public:
  // The capture window functions of avicap32, replaceable by tests (a
  // machine here has no capture driver).
  struct CaptureApi {
    HWND(VFWAPI* createWindow)(LPCWSTR title, DWORD style, int x, int y, int width, int height,
                               HWND parent, int id);
    BOOL(VFWAPI* driverDescription)(UINT index, LPWSTR name, INT nameSize, LPWSTR version,
                                    INT versionSize);
  };

  // Creates and owns a hidden capture window for driver `index` (0 to 9)
  // and reads the driver's name and version.
  ZNCameral(int index, HWND parent);
  // Works through an existing capture window; owns it when told. Null texts
  // are empty.
  ZNCameral(int index, const wchar_t* name, const wchar_t* version, HWND window, bool ownsWindow);
  // A copy works through the same window but neither owns it nor ends its
  // connection or capture: the original does.
  ZNCameral(const ZNCameral& other);
  ZNCameral& operator=(const ZNCameral& other);
  virtual ~ZNCameral();

  // The indexes of the drivers that connect, into `indexes` (room for 10);
  // false when none does or no capture window can be made.
  static bool GetCamDrivers(int* indexes);

  void Connect();
  void Disconnect();
  // Fetches the driver's sequence settings and sets ours over them: yield,
  // no audio, Esc aborts, no time limit. The driver gets them at
  // StartCapture.
  CAPTUREPARMS& DefaultCapParams();
  BITMAPINFO& GetCapFormat();
  int DeviceIndex() const;
  const std::wstring& DeviceName() const;
  const std::wstring& DeviceVersion() const;

  virtual void StartCapture();
  void StopCapture();

  // For tests; null puts avicap32 back.
  static void SetCaptureApiForTesting(const CaptureApi* api);

 protected:
  // Each streamed frame; true to go on.
  virtual bool InnerProcessVideoCallBack(HWND window, VIDEOHDR* header);
  // Not called by this class.
  virtual bool InnerProcessAudioCallBack(HWND window, VIDEOHDR* header);

 private:
  static LRESULT CALLBACK VideoStreamCallbackProc(HWND window, VIDEOHDR* header);
  LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) const;
  static const CaptureApi& Api();

  HWND m_window;
  BITMAPINFO m_format;
  CAPTUREPARMS m_params;
  int m_index;
  std::wstring m_name;
  std::wstring m_version;
  bool m_ownsWindow;
  bool m_connected;
  bool m_capturing;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_CAMERAL_H_
