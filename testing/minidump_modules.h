#ifndef TESTING_MINIDUMP_MODULES_H_
#define TESTING_MINIDUMP_MODULES_H_

#include <windows.h>

#include <dbghelp.h>

#include <string>

namespace qvtest {

// Whether a minidump's module list names `program` (a file name, compared
// without case against the end of each module path): a dump without its
// modules cannot be read against the program's symbols.
inline bool DumpListsModule(const std::string& bytes, const std::wstring& program) {
  void* stream = nullptr;
  ULONG size = 0;
  if (bytes.size() < 4 || bytes.compare(0, 4, "MDMP") != 0 ||
      !MiniDumpReadDumpStream(const_cast<char*>(bytes.data()), ModuleListStream, nullptr, &stream,
                              &size) ||
      !stream || size < sizeof(ULONG)) {
    return false;
  }
  const MINIDUMP_MODULE_LIST* list = static_cast<const MINIDUMP_MODULE_LIST*>(stream);
  const ULONG listed = (size - sizeof(ULONG)) / sizeof(MINIDUMP_MODULE);
  for (ULONG i = 0; i < list->NumberOfModules && i < listed; ++i) {
    const RVA name_at = list->Modules[i].ModuleNameRva;
    if (name_at == 0 || static_cast<size_t>(name_at) + sizeof(ULONG) > bytes.size()) continue;
    const MINIDUMP_STRING* name = reinterpret_cast<const MINIDUMP_STRING*>(bytes.data() + name_at);
    if (static_cast<size_t>(name_at) + sizeof(ULONG) + name->Length > bytes.size()) continue;
    const std::wstring text(reinterpret_cast<const wchar_t*>(name->Buffer),
                            name->Length / sizeof(wchar_t));
    if (text.size() >= program.size() &&
        _wcsicmp(text.c_str() + text.size() - program.size(), program.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace qvtest

#endif  // TESTING_MINIDUMP_MODULES_H_
