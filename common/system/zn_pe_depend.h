#ifndef COMMON_SYSTEM_ZN_PE_DEPEND_H_
#define COMMON_SYSTEM_ZN_PE_DEPEND_H_

#include <map>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Follows a program's imports (normal and delayed) recursively and tells
// where each DLL would be found: the program's folder, the application
// folder, the system and Windows folders, the "path" folders, and for
// msvcr<N>.dll or msvcp<N>.dll the program folder's Microsoft.VC<N>.CRT. The
// top program's folder is searched at every depth.
//
// Names are lower case, each DLL once with the path found first; a DLL that
// can't be found has an empty path and is not followed. A file that can't be
// mapped or is no PE file adds nothing; reads stay inside each file.
class ZN_API ZNPEDepend {
 public:
  ZNPEDepend() {}
  ZNPEDepend(const ZNPEDepend&) = default;
  ZNPEDepend& operator=(const ZNPEDepend&) = default;

  const std::map<std::wstring, std::wstring>& GetDependFiles(const std::wstring& programPath,
                                                             const std::wstring& appFolder);

 private:
  static void GetDependFiles(const std::wstring& filePath, const std::wstring& programPath,
                             const std::wstring& appFolder,
                             std::map<std::wstring, std::wstring>& found);
  static std::wstring GetDllFullPath(const std::wstring& name, const std::wstring& programPath,
                                     const std::wstring& appFolder);

  std::map<std::wstring, std::wstring> files_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_PE_DEPEND_H_
