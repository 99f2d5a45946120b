#ifndef COMMON_SYSTEM_ZN_DIRECT_X_DETECT_H_
#define COMMON_SYSTEM_ZN_DIRECT_X_DETECT_H_

#include <windows.h>

#include <stdint.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The installed DirectX version as major, minor and a lower-case letter
// (8, 1, 'b' for 8.1b): from the DirectX diagnostic provider, or, when that
// fails, from the versions of DirectX system files. The file step always
// answers, so Detect always stores a result (0.0 when nothing matched).
class ZN_API ZNDirectXDetect {
 public:
  void Detect();
  // 0 for major 0, 2 for 9, 4 for 10, 8 for 11, 1 for any other.
  uint32_t GetDirectXVersion() const;
  uint32_t GetMajor() const { return major_; }
  uint32_t GetMinor() const { return minor_; }
  wchar_t GetLetter() const { return letter_; }

  // Both steps; E_FAIL only when both fail.
  static HRESULT GetDXVersion(uint32_t& major, uint32_t& minor, wchar_t& letter);
  // Each step alone, for the tests.
  static HRESULT ViaDxDiagForTesting(uint32_t& major, uint32_t& minor, wchar_t& letter);
  static HRESULT ViaFileVersionsForTesting(uint32_t& major, uint32_t& minor, wchar_t& letter);
  // Reads the two numbers of a long version text ("DirectX 11.1").
  static bool ScanLongVersionForTesting(const std::wstring& text, uint32_t& major, uint32_t& minor);
  void SetVersionForTesting(uint32_t major, uint32_t minor, wchar_t letter) {
    major_ = major;
    minor_ = minor;
    letter_ = letter;
  }
  // The file step looks in `folder` instead of the system folder; empty
  // restores it.
  static void SetSystemFolderForTesting(const std::wstring& folder);

 private:
  static HRESULT GetDirectXVersionViaDxDiag(uint32_t& major, uint32_t& minor, wchar_t& letter);
  static HRESULT GetDirectXVersionViaFileVersions(uint32_t& major, uint32_t& minor, wchar_t& letter);
  static HRESULT GetFileVersion(const wchar_t* path, ULARGE_INTEGER* version);
  static ULARGE_INTEGER MakeInt64(WORD a, WORD b, WORD c, WORD d);
  static int CompareLargeInts(ULARGE_INTEGER first, ULARGE_INTEGER second);

  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  wchar_t letter_ = 0;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_DIRECT_X_DETECT_H_
