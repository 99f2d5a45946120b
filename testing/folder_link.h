#ifndef TESTING_FOLDER_LINK_H_
#define TESTING_FOLDER_LINK_H_

// Folder links (junctions, directory symbolic links) for tests of code that
// must not follow them. Header-only so that any test program can use it.

#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/host_program.h"
#include "testing/test_env.h"

namespace qvtest {

namespace folder_link_internal {

// The mount-point reparse buffer, as the DDK declares it.
struct MountPointBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  WCHAR PathBuffer[1];
};

inline bool IsFolderLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

inline std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

inline std::string Hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%lX", static_cast<unsigned long>(value));
  return text;
}

inline bool MakeJunction(const std::wstring& link, const std::wstring& target, DWORD& error) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) {
    error = GetLastError();
    return false;
  }
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    RemoveDirectoryW(link.c_str());
    return false;
  }
  const std::wstring substitute = L"\\??\\" + target;
  const WORD substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD printBytes = static_cast<WORD>(target.size() * sizeof(wchar_t));
  const size_t header = offsetof(MountPointBuffer, PathBuffer);
  std::vector<BYTE> bytes(header + substituteBytes + printBytes + 2 * sizeof(wchar_t), 0);
  auto* buffer = reinterpret_cast<MountPointBuffer*>(bytes.data());
  buffer->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer->ReparseDataLength = static_cast<WORD>(bytes.size() - 8);
  buffer->SubstituteNameOffset = 0;
  buffer->SubstituteNameLength = substituteBytes;
  buffer->PrintNameOffset = static_cast<WORD>(substituteBytes + sizeof(wchar_t));
  buffer->PrintNameLength = printBytes;
  std::memcpy(buffer->PathBuffer, substitute.c_str(), substituteBytes);
  std::memcpy(reinterpret_cast<BYTE*>(buffer->PathBuffer) + buffer->PrintNameOffset,
              target.c_str(), printBytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, bytes.data(),
                                  static_cast<DWORD>(bytes.size()), nullptr, 0, &returned, nullptr);
  error = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok != FALSE;
}

inline bool MakeSymbolicLink(const std::wstring& link, const std::wstring& target, DWORD& error) {
  using CreateLink = BOOLEAN(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
  auto create = reinterpret_cast<CreateLink>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "CreateSymbolicLinkW")));
  if (!create) {
    error = ERROR_PROC_NOT_FOUND;
    return false;
  }
  // 0x1 directory, 0x2 allowed without elevation (developer mode).
  if (create(link.c_str(), target.c_str(), 0x1 | 0x2) || create(link.c_str(), target.c_str(), 0x1)) {
    error = 0;
    return true;
  }
  error = GetLastError();
  return false;
}

using UnixFileName = char*(CDECL*)(LPCWSTR);

inline UnixFileName UnixNameFunction() {
  return reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// The Unix path of a Windows path whose last element need not exist (a link
// must not be resolved): the folder is translated, the name appended.
inline bool UnixPathOf(const std::wstring& path, std::string& unixPath) {
  UnixFileName unixName = UnixNameFunction();
  const size_t slash = path.find_last_of(L'\\');
  if (!unixName || slash == std::wstring::npos) return false;
  char* folder = unixName(path.substr(0, slash).c_str());
  if (!folder) return false;
  unixPath = std::string(folder) + "/" + Narrow(path.substr(slash + 1));
  HeapFree(GetProcessHeap(), 0, folder);
  return true;
}

// Wine starts Unix programs directly; waits for the command to finish.
inline bool RunUnixShell(const std::string& command, std::string& why) {
  if (!StartHostShell(command, 10000)) {
    why = "cannot start /bin/sh (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

// Under Wine a Unix symbolic link in the mapped folder is what Windows code
// sees as a link.
inline bool MakeUnixLink(const std::wstring& link, const std::wstring& target, std::string& why) {
  std::string unixLink, unixTarget;
  if (!UnixNameFunction()) {
    why = "not running under Wine";
    return false;
  }
  if (!UnixPathOf(link, unixLink) || !UnixPathOf(target, unixTarget)) {
    why = "no Unix path for the link or its target";
    return false;
  }
  if (!RunUnixShell("/bin/ln -s '" + unixTarget + "' '" + unixLink + "'", why)) return false;
  // The process of a Unix program is not always waitable: poll for the link.
  for (int i = 0; i < 100 && GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(20);
  }
  return true;
}

}  // namespace folder_link_internal

// Makes `link` (which must not exist) a link to the folder `target`: an NTFS
// junction, else a directory symbolic link, else under Wine a Unix symbolic
// link. Succeeds only when the file system then reports `link` as a
// reparse-point folder; the message says what was tried.
inline ::testing::AssertionResult CreateFolderLink(const std::wstring& link,
                                                   const std::wstring& target) {
  using namespace folder_link_internal;
  std::string tried;
  DWORD error = 0;
  if (MakeJunction(link, target, error) && IsFolderLink(link)) {
    return ::testing::AssertionSuccess();
  }
  tried += "junction (error " + std::to_string(error) + ")";
  RemoveDirectoryW(link.c_str());
  if (MakeSymbolicLink(link, target, error) && IsFolderLink(link)) {
    return ::testing::AssertionSuccess();
  }
  tried += ", symbolic link (error " + std::to_string(error) + ")";
  RemoveDirectoryW(link.c_str());
  std::string why;
  if (MakeUnixLink(link, target, why)) {
    if (IsFolderLink(link)) return ::testing::AssertionSuccess();
    const DWORD attributes = GetFileAttributesW(link.c_str());
    why = attributes == INVALID_FILE_ATTRIBUTES
              ? "it did not appear"
              : "it shows as attributes " + Hex(attributes) +
                    ", without FILE_ATTRIBUTE_REPARSE_POINT";
  }
  tried += ", Unix symbolic link (" + why + ")";
  return ::testing::AssertionFailure() << "no folder link could be made: " << tried;
}

// Removes the link itself, never what it points at. Under Wine, where
// RemoveDirectoryW on a Unix symbolic link acts on its target, the link is
// unlinked from the Unix side.
inline bool RemoveFolderLink(const std::wstring& link) {
  using namespace folder_link_internal;
  std::string unixLink, why;
  if (!IsFolderLink(link)) {
    // Under Wine a link whose target went is nothing to Windows calls, and
    // stands in the way of the next link of its name: it goes from the Unix
    // side all the same.
    if (RunningUnderWine() && UnixPathOf(link, unixLink)) {
      RunUnixShell("if [ -L '" + unixLink + "' ]; then /bin/rm -f '" + unixLink + "'; fi", why);
    }
    return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
  }
  if (RunningUnderWine()) {
    if (!UnixPathOf(link, unixLink) || !RunUnixShell("/bin/rm -f '" + unixLink + "'", why)) {
      return false;
    }
    for (int i = 0; i < 100 && GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(20);
    }
  } else {
    RemoveDirectoryW(link.c_str());
  }
  return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace qvtest

// Makes a folder link or ends the test: under Wine with a skip naming what
// Wine lacks, on Windows with a failure.
#define QV_CREATE_FOLDER_LINK_OR_SKIP(link, target)                       \
  do {                                                                    \
    ::testing::AssertionResult made = ::qvtest::CreateFolderLink(link, target); \
    if (!made) {                                                          \
      if (::qvtest::RunningUnderWine()) GTEST_SKIP() << "Wine: " << made.message(); \
      FAIL() << made.message();                                           \
    }                                                                     \
  } while (0)

#endif  // TESTING_FOLDER_LINK_H_
