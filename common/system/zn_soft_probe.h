#ifndef COMMON_SYSTEM_ZN_SOFT_PROBE_H_
#define COMMON_SYSTEM_ZN_SOFT_PROBE_H_

// Probes the software detectors share; not exported.

#include <windows.h>

#include <string>

#include "common/system/zn_soft_version.h"

namespace ZnLib {

class ZNRegFile;

namespace soft_probe {

// The product version of the file's version resource; false when the file
// or its resource can't be read. A bare name is looked up as the system's
// version functions look it up.
bool ReadFileVersion(const std::wstring& path, ZNSoftVersion& version);

// Whether the library loads (from the program's folder or the system
// folders, never the current folder) and, when `entry` is given, exports it.
// The library is unloaded again and the caller's error mode restored.
bool LibraryLoads(const std::wstring& name, const char* entry);

// A REG_DWORD value; false for any other type or size.
bool ReadDword(ZNRegFile& key, const wchar_t* name, DWORD& value);
// A REG_SZ or REG_EXPAND_SZ value up to its first NUL; false for any other
// type or a value above 64 KiB. An unterminated value ends with its data.
bool ReadText(ZNRegFile& key, const wchar_t* name, std::wstring& value);

// The version of an ActiveX control's file, the default value of
// HKEY_CLASSES_ROOT\CLSID\`clsid`\InprocServer32.
bool ReadControlVersion(const wchar_t* clsid, ZNSoftVersion& version);

// Whether a COM class is registered under the programmatic identifier, with
// COM initialised around the question.
bool ProgIdRegistered(const wchar_t* progId);

}  // namespace soft_probe
}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_SOFT_PROBE_H_
