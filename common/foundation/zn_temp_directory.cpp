/*
 * Creates uniquely named folders and deletes them, contents included, when their owner goes. A
 * name is built from two counters shared by the whole process, and CreateDirectoryW itself decides
 * whether that name is free. Success sets path_ and deleteOnDestroy_ together; Remove acts only
 * while both are set, and the destructor and a repeated create both go through it.
 */
#include "common/foundation/zn_temp_directory.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const wchar_t kPrefix[] = L"QV$";

struct NameCounters {
  NameCounters() {
    srand(static_cast<unsigned>(time(nullptr)));
    first = rand() % 1000;
    second = rand() % 5000;
  }
  std::atomic<int> first;
  std::atomic<int> second;
};

NameCounters& Counters() {
  static NameCounters counters;
  return counters;
}

// Pads each number to at least three digits: 7 and 4321 give "QV$D.007.4321".
std::wstring FolderName(int first, int second) {
  std::wstring name;
  ZNStringUtils::Format(name, L"%sD.%.03d.%.03d", kPrefix, first, second);
  return name;
}

}  // namespace

ZNTempDirectory::ZNTempDirectory() : deleteOnDestroy_(false) {}

ZNTempDirectory::~ZNTempDirectory() { Remove(); }

bool ZNTempDirectory::CreateTempDirectory() { return CreateTempDirectory(std::wstring()); }

bool ZNTempDirectory::CreateTempDirectory(const std::wstring& parent) {
  Remove();
  std::wstring base = parent;
  // Without a known temporary folder the name is taken relative to the
  // current folder.
  if (base.empty() && !ZNFileSystemUtils::MyGetTempPath(base)) base.clear();

  NameCounters& counters = Counters();
  // The first attempt moves only `second`; a taken name moves both. From 12 and 340 the tries are
  // 012.341, then 013.342.
  int second = ++counters.second;
  int first = counters.first.load();
  while (true) {
    std::wstring path = ZNFileName::JoinFileName(base, FolderName(first, second));
    if (CreateDirectoryW(path.c_str(), nullptr)) {
      ZNFileName::NormalizePath(path, ZNFileName::kAddTrailingDelimiter);
      path_ = path;
      deleteOnDestroy_ = true;
      return true;
    }
    // Another error, such as a missing parent, would meet the next name as well, so trying on
    // might never end.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    first = ++counters.first;
    second = ++counters.second;
  }
}

bool ZNTempDirectory::Remove() {
  if (!deleteOnDestroy_ || path_.empty()) return true;
  if (!ZNFileSystemUtils::RemoveDirectoryWithSubItems(path_)) return false;
  deleteOnDestroy_ = false;
  path_.clear();
  return true;
}

// path_ keeps its value, so GetPath still works, while Remove does nothing and reports true.
void ZNTempDirectory::DisableDeleting() { deleteOnDestroy_ = false; }

const std::wstring& ZNTempDirectory::GetPath() const { return path_; }

}  // namespace ZnLib
