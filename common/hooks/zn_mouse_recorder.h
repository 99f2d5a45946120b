#ifndef COMMON_HOOKS_ZN_MOUSE_RECORDER_H_
#define COMMON_HOOKS_ZN_MOUSE_RECORDER_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"
#include "common/hooks/i_mouse_recorder_play_callback.h"

namespace ZnLib {

// Records the mouse activity over one watched window into a record file and
// plays it back: either by posting the recorded messages to a window (moved
// along with the window if it has moved since, the recorded gaps kept) on a
// thread of its own, or by feeding journal records to the system through a
// journal playback hook.
//
// Record file: the 9-byte header "Q5MRF" and four zero bytes, then 32-byte
// records {window left, top, right, bottom (screen); event time (ms);
// message; cursor x, y (screen)}, little-endian. Journal playback reads the
// same header followed by 36-byte records {a window rectangle (ignored);
// message; paramL; paramH; time from the start of playback (ms); 32-bit
// window}.
//
// Recording uses a low-level mouse hook, called only while the thread that
// called StartRecord pumps messages. The watched window's end stops the
// recording and posts message 2024 (WM_USER + 1000) to the notify window.
// One recording and one playback of each kind at a time; the class keeps its
// state in statics and takes no locks, so one thread drives it.
class ZN_API ZNMouseRecorder {
 public:
  static constexpr UINT kRecordEndedMessage = WM_USER + 1000;

  ZNMouseRecorder() = delete;

  // The record file; "record.dat" (in the current folder) at start.
  static void SetFileName(const std::wstring& fileName);
  static std::wstring GetFileName();
  // True when the file starts with "Q5MRF" and a zero byte.
  static bool ValidateFile(const std::wstring& path);

  static bool StartRecord(HWND watched, HWND notify);
  // Posts 2024 to the notify window unless `silent`.
  static void StopRecord(bool silent);

  // False when the file is not valid, the target is not a window or a
  // playback is running.
  static bool StartPlayback(HWND target, IMouseRecorderPlayCallback* callback);
  // Returns at once also during a long gap between records.
  static void StopPlayback();

  static bool StartJournalPlayback();
  static void StopJournalPlayback();

  static bool IsRecord();
  static bool IsPlayBack();

  // Calls the journal playback procedure as the system would (HC_GETNEXT,
  // HC_SKIP): Wine installs the hook but never calls it.
  static LRESULT CallJournalPlaybackProcForTesting(int code, WPARAM wParam, LPARAM lParam);

 private:
  static bool CheckFile();
  static LRESULT CALLBACK MouseHookProc(int code, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK JournalPlaybackProc(int code, WPARAM wParam, LPARAM lParam);
  static DWORD WINAPI PlayWithMessage(LPVOID context);
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_MOUSE_RECORDER_H_
