#ifndef TESTING_XML_LINT_H_
#define TESTING_XML_LINT_H_

// Checks files with the machine's xmllint, the independent judge of whether
// what the library saves is well-formed XML. Header-only.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/host_program.h"
#include "testing/scoped_temp_dir.h"

namespace qvtest {

// Succeeds when `xmllint --noout` accepts the file; the failure message
// carries xmllint's own output.
inline ::testing::AssertionResult XmlLintAccepts(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  const auto unixName = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return ::testing::AssertionFailure() << "not running under Wine";
  char* unixPath = unixName(path.c_str());
  if (unixPath == nullptr) return ::testing::AssertionFailure() << "no Unix path for the file";
  const std::string file = unixPath;
  HeapFree(GetProcessHeap(), 0, unixPath);
  if (file.find('\'') != std::string::npos) {
    return ::testing::AssertionFailure() << "quote in path " << file;
  }
  // Wine does not wait for Unix children reliably, so the shell leaves the
  // exit code in a file that is polled for.
  const std::wstring rcPath = path + L".lint-rc";
  const std::wstring outPath = path + L".lint-out";
  DeleteFileW(rcPath.c_str());
  const std::string command = "xmllint --noout '" + file + "' >'" + file + ".lint-out' 2>&1; echo $? >'" +
                              file + ".lint-rc.tmp'; mv '" + file + ".lint-rc.tmp' '" + file +
                              ".lint-rc'";
  if (!StartHostShell(command, 10000)) {
    return ::testing::AssertionFailure() << "cannot start /bin/sh (error " << GetLastError() << ")";
  }
  for (int i = 0; i < 200 && GetFileAttributesW(rcPath.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(50);
  }
  const std::string rc = ReadFileBytes(rcPath);
  const std::string output = ReadFileBytes(outPath);
  DeleteFileW(rcPath.c_str());
  DeleteFileW(outPath.c_str());
  if (rc.empty()) return ::testing::AssertionFailure() << "xmllint did not finish";
  if (rc[0] != '0' || rc.size() > 2) {
    return ::testing::AssertionFailure() << "xmllint exit " << rc << ": " << output;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qvtest

#endif  // TESTING_XML_LINT_H_
