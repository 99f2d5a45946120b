/*
 * Gives tests a scratch folder on disk and small helpers to write, read and list files by wide
 * path. The constructor claims a new folder and stores its path, which Join extends and which both
 * Empty and the destructor hand to the same recursive delete. Cleanup ignores failed deletes,
 * whereas failing to create the folder throws.
 */
#include "testing/scoped_temp_dir.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace qvtest {
namespace {

// Works depth first, because RemoveDirectoryW takes only an empty folder. The recursive call
// leaves keep_folder at false, so subfolders go even when the top one stays.
void RemoveTree(const std::wstring& dir, bool keep_folder = false) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileW refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &data));
    // Closed before the folder is removed, since an open search handle keeps the folder in use.
    FindClose(find);
  }
  if (!keep_folder) RemoveDirectoryW(dir.c_str());
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  std::wstring base(temp, length);
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  static LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Of one length on every run: searches whose names reach the longest
    // path meet that edge in the same place whatever the process id or the
    // clock say.
    wchar_t name[64] = {};
    // Fixed-width fields make this 30 characters with its leading backslash: 8 + 8 + 1 + 4 + 1 +
    // 8.
    swprintf(name, 64, L"\\qvtest_%08lX_%04lX_%08lX", GetCurrentProcessId(),
             static_cast<unsigned long>(InterlockedIncrement(&counter) & 0xFFFF), GetTickCount());
    // Fails when the name already exists, so a leftover folder is never adopted; the next attempt
    // has a new counter value.
    if (CreateDirectoryW((base + name).c_str(), nullptr)) {
      path_ = base + name;
      return;
    }
  }
  throw std::runtime_error("ScopedTempDir: cannot create a temporary folder");
}

ScopedTempDir::~ScopedTempDir() { RemoveTree(path_); }

void ScopedTempDir::Empty() const { RemoveTree(path_, true); }

std::wstring ScopedTempDir::Join(const std::wstring& name) const {
  return path_ + L"\\" + name;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Empty input skips the write and leaves written at 0, which equals the size, so creating an
  // empty file counts as success. A short write returns false.
  BOOL ok = bytes.empty() ||
            WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                      &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

std::string ReadFileBytes(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[64 * 1024];
  DWORD read = 0;
  // At the end of the file ReadFile succeeds with zero bytes, which ends the loop.
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  CloseHandle(file);
  return bytes;
}

std::vector<std::wstring> FileNames(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  // A failed search starts with more false, so the result is an empty list.
  for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &data)) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  }
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qvtest
