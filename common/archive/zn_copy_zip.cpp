#include "common/archive/zn_copy_zip.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

#include "common/archive/zn_output_attributes.h"
#include "common/archive/zn_read_some.h"
#include "common/archive/zn_toc_node.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_staged_file.h"

namespace ZnLib {

namespace {

constexpr unsigned kHeader = 7;
constexpr DWORD kBlock = 4096;

std::wstring JoinPrefix(const std::wstring& prefix, const std::wstring& name) {
  if (prefix == L"\\") return name;
  if (!prefix.empty() && prefix.back() == L'\\') return prefix + name;
  return prefix + L"\\" + name;
}

std::wstring JoinPath(std::wstring folder, const std::wstring& relative) {
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  size_t skip = 0;
  while (skip < relative.size() && (relative[skip] == L'\\' || relative[skip] == L'/')) ++skip;
  return folder + L"\\" + relative.substr(skip);
}

// A stored path that stays below the target: terminated, no drive or
// stream ":", no "." or ".." elements, and no element a device answers to
// (CON, NUL, COM1 ...) or that the system would rename.
bool SafeRelativePath(const ZNFileItem& item, std::wstring& path) {
  const wchar_t* end =
      std::find(item.relativePath, item.relativePath + ZNFileItem::PATH_UNITS, L'\0');
  if (end == item.relativePath + ZNFileItem::PATH_UNITS) return false;
  path.assign(item.relativePath, end);
  if (path.find(L':') != std::wstring::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t stop = path.find_first_of(L"\\/", start);
    const std::wstring element = path.substr(start, stop == std::wstring::npos ? stop : stop - start);
    if (element == L"." || element == L"..") return false;
    if (!element.empty() && !ZNTocNode::IsSafeName(element)) return false;
    if (stop == std::wstring::npos) break;
    start = stop + 1;
  }
  return true;
}

// Where an entry lands, compared as the file system compares names: "/"
// as "\\", no empty elements, case folded.
std::wstring LandingKey(const std::wstring& path) {
  std::wstring key;
  for (wchar_t c : path) {
    if (c == L'/') c = L'\\';
    if (c == L'\\' && (key.empty() || key.back() == L'\\')) continue;
    key += c;
  }
  if (!key.empty()) CharLowerBuffW(&key[0], static_cast<DWORD>(key.size()));
  return key;
}

// Whether the entries can all be written: a file with no name, a file
// named twice, or a file where another entry needs a folder would fail
// once the entries before it were written. The folders a path passes
// through are searched for in the sorted keys, not stored: every folder of
// every path would cost the square of a path's length an entry.
bool EntriesLandApart(const ZNCopyZip::ItemList& items, const std::vector<std::wstring>& paths) {
  std::vector<std::pair<std::wstring, bool>> keys;  // and whether a file lands there
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const unsigned type = items[i]->type;
    if (type != ZNFileItem::TYPE_FILE && type != ZNFileItem::TYPE_FOLDER) continue;
    std::wstring key = LandingKey(paths[i]);
    const bool named = !key.empty() && key.back() != L'\\';
    if (!named && !key.empty()) key.pop_back();
    const bool file = type == ZNFileItem::TYPE_FILE;
    if (file && !named) return false;
    if (!key.empty()) keys.emplace_back(std::move(key), file);
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].second) continue;
    const std::wstring& file = keys[i].first;
    // The same key beside it: a second file, or a folder entry.
    if ((i > 0 && keys[i - 1].first == file) ||
        (i + 1 < keys.size() && keys[i + 1].first == file)) {
      return false;
    }
    const std::wstring below = file + L'\\';
    const auto next = std::lower_bound(keys.begin() + i, keys.end(), std::make_pair(below, false));
    if (next != keys.end() && next->first.compare(0, below.size(), below) == 0) return false;
  }
  return true;
}

bool WriteAll(ZNFile& file, const void* data, DWORD size) {
  DWORD wrote = 0;
  return file.Write(data, size, wrote) && wrote == size;
}

bool HasSwfExtension(const std::wstring& path) {
  if (path.size() < 4) return false;
  std::wstring tail = path.substr(path.size() - 4);
  for (auto& c : tail) c = static_cast<wchar_t>(std::towlower(c));
  return tail == L".swf";
}

// What one Extract has done to its target, so that a failure can put the
// target back as it was: the folders it created, and each file written
// under a name of its own beside its place. Only Commit moves the files
// into their places (the files they replace aside first); a failure at any
// point, there included, removes what was created and puts back what was
// replaced. A crash part-way can leave the staged or set-aside files.
class ExtractJournal {
 public:
  // `landings`: where every entry lands, as LandingKey gives it, sorted.
  // The names the journal writes beside a file avoid them all: an entry
  // named like one would be moved aside or over as if it were the
  // journal's own.
  explicit ExtractJournal(std::vector<std::wstring> landings) : landings_(std::move(landings)) {}
  ~ExtractJournal() {
    if (!committed_) Undo();
  }
  ExtractJournal(const ExtractJournal&) = delete;
  ExtractJournal& operator=(const ExtractJournal&) = delete;

  // The folder and those above it that are missing. A stored path may
  // double a separator or end in one, which the file system reads as one
  // or none: each folder is named once, without them, or the second
  // spelling of a folder just created would fail to create. A folder that
  // another creates meanwhile is used, not counted as this one's.
  bool MakeFolders(const std::wstring& folder) {
    std::vector<std::wstring> missing;
    std::wstring at = folder;
    DropTrailingSeparators(at);
    while (!ZNFilePathUtils::IsDirectory(at)) {
      missing.push_back(at);
      const size_t slash = at.find_last_of(L'\\');
      if (slash == std::wstring::npos || slash == 0) break;
      at.resize(slash);
      DropTrailingSeparators(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (CreateDirectoryW(it->c_str(), nullptr)) {
        folders_.push_back(*it);
      } else if (GetLastError() != ERROR_ALREADY_EXISTS || !ZNFilePathUtils::IsDirectory(*it)) {
        return false;
      }
    }
    return true;
  }

  // Opens `out` on a new file that Commit will put at `path`. An existing
  // file that may not be written (read-only), or a folder there, refuses
  // the container as writing over it in place did.
  bool Stage(const std::wstring& path, DWORD attributes, ZNFile& out) {
    const DWORD existing = GetFileAttributesW(path.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
      return false;
    }
    // A file already under the name (left by an earlier run that stopped,
    // its process number come round again) is another's: the next name.
    File file{path, NameBeside(path, L".part"), std::wstring(), false};
    while (!out.Create(file.staged, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, attributes)) {
      if (!AlreadyThere(GetLastError())) return false;
      file.staged = NameBeside(path, L".part");
    }
    files_.push_back(std::move(file));
    return true;
  }

  bool Commit() {
    for (File& file : files_) {
      if (GetFileAttributesW(file.path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::wstring aside = NameBeside(file.path, L".old");
        while (!MoveFileW(file.path.c_str(), aside.c_str())) {
          if (!AlreadyThere(GetLastError())) return false;
          aside = NameBeside(file.path, L".old");
        }
        file.aside = aside;
      }
      if (!ZNStagedFile::MoveIntoPlace(file.staged, file.path, 0)) return false;
      file.placed = true;
    }
    committed_ = true;
    // The new files are in place: a replaced one that cannot be deleted
    // now stays beside it under its set-aside name, and the extraction
    // stands.
    for (const File& file : files_) {
      if (!file.aside.empty()) RemoveFile(file.aside);
    }
    return true;
  }

 private:
  struct File {
    std::wstring path;
    std::wstring staged;
    std::wstring aside;  // where the file it replaces was moved
    bool placed;
  };

  static bool AlreadyThere(DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
  }

  static void DropTrailingSeparators(std::wstring& path) {
    while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  }

  std::wstring NameBeside(const std::wstring& path, const wchar_t* suffix) const {
    static std::atomic<unsigned> serial{0};
    for (;;) {
      std::wstring name = path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(serial.fetch_add(1)) + suffix;
      if (!std::binary_search(landings_.begin(), landings_.end(), LandingKey(name))) return name;
    }
  }

  // Files are staged with the entry's attributes, read-only among them.
  static void RemoveFile(const std::wstring& path) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  }

  void Undo() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      RemoveFile(it->placed ? it->path : it->staged);
      if (!it->aside.empty()) MoveFileW(it->aside.c_str(), it->path.c_str());
    }
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) RemoveDirectoryW(it->c_str());
  }

  const std::vector<std::wstring> landings_;
  std::vector<std::wstring> folders_;  // in the order they were created
  std::vector<File> files_;
  bool committed_ = false;
};

}  // namespace

ZNCopyZip::ZNCopyZip() : magic_(3) {
  magic_.data()[0] = 'U';
  magic_.data()[1] = 'I';
  magic_.data()[2] = 'Z';
  magic_.SetDataLength(3);
}

ZNCopyZip::~ZNCopyZip() = default;

bool ZNCopyZip::Update(const std::wstring& folder, const std::wstring& prefix) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*.*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  do {
    const std::wstring name = data.cFileName;
    const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isFolder && !name.empty() && name[0] == L'.') continue;
    const std::wstring relative = JoinPrefix(prefix, name);
    if (relative.size() >= ZNFileItem::PATH_UNITS) {
      ok = false;
      break;
    }
    auto item = std::make_shared<ZNFileItem>();
    item->type = isFolder ? ZNFileItem::TYPE_FOLDER : ZNFileItem::TYPE_FILE;
    std::wcscpy(item->relativePath, relative.c_str());
    item->size = isFolder ? 0
                          : (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                                data.nFileSizeLow;
    item->attributes = data.dwFileAttributes;
    item->creationTime = data.ftCreationTime;
    item->lastAccessTime = data.ftLastAccessTime;
    item->lastWriteTime = data.ftLastWriteTime;
    items_.push_back(item);
    if (isFolder && !Update(folder + L"\\" + name, relative)) {
      ok = false;
      break;
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return ok;
}

bool ZNCopyZip::Compress(const std::wstring& sourceIn, const std::wstring& container,
                         bool includeFolder) {
  std::wstring source = sourceIn;
  while (source.size() > 3 && (source.back() == L'\\' || source.back() == L'/')) source.pop_back();
  if (!ZNFilePathUtils::IsExists(source)) return false;
  items_.clear();
  std::wstring prefix = L"\\";
  std::wstring base = source;
  const size_t slash = source.find_last_of(L"\\/");
  if (includeFolder) {
    HANDLE handle = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    auto item = std::make_shared<ZNFileItem>();
    const BOOL timed =
        GetFileTime(handle, &item->creationTime, &item->lastAccessTime, &item->lastWriteTime);
    CloseHandle(handle);
    if (!timed) return false;
    if (slash != std::wstring::npos) {
      const std::wstring relative = source.substr(slash);
      if (relative.size() >= ZNFileItem::PATH_UNITS) return false;
      item->type = ZNFileItem::TYPE_FOLDER;
      item->attributes = GetFileAttributesW(source.c_str());
      std::wcscpy(item->relativePath, relative.c_str());
      items_.push_back(item);
      prefix = relative + L"\\";
      base = source.substr(0, slash);
    }
  }
  if (!Update(source, prefix)) return false;
  // Deepest first, then the longer path: the order readers of old
  // containers were written for.
  std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
    const std::wstring x = a->relativePath;
    const std::wstring y = b->relativePath;
    const auto dx = std::count(x.begin(), x.end(), L'\\');
    const auto dy = std::count(y.begin(), y.end(), L'\\');
    if (dx != dy) return dx > dy;
    return x.size() > y.size();
  });
  return SaveToFile(container, base, std::wstring());
}

bool ZNCopyZip::Compress(const std::wstring& source, const ItemList& items,
                         const std::wstring& container, const std::wstring& alternative) {
  if (!ZNFilePathUtils::IsExists(source)) return false;
  items_ = items;
  return SaveToFile(container, source, alternative);
}

bool ZNCopyZip::SaveToFile(const std::wstring& container, const std::wstring& base,
                           const std::wstring& alternative) {
  ZNFile out;
  if (!out.Create(container, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  const unsigned count = static_cast<unsigned>(items_.size());
  if (!WriteAll(out, magic_.data(), 3) || !WriteAll(out, &count, 4)) return false;
  unsigned long long offset = kHeader + static_cast<unsigned long long>(count) * sizeof(ZNFileItem);
  for (auto& item : items_) {
    item->dataOffset = offset;
    offset += item->size;
    if (!WriteAll(out, item.get(), sizeof(ZNFileItem))) return false;
  }
  std::vector<unsigned char> block(kBlock);
  for (const auto& item : items_) {
    if (item->type == ZNFileItem::TYPE_FOLDER) continue;
    std::wstring relative(item->relativePath,
                          std::find(item->relativePath,
                                    item->relativePath + ZNFileItem::PATH_UNITS, L'\0'));
    std::wstring path = JoinPath(base, relative);
    if (!alternative.empty() && ZNFilePathUtils::IsExistsFile(JoinPath(alternative, relative))) {
      path = JoinPath(alternative, relative);
    }
    ZNFile in;
    if (!in.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
      return false;
    }
    // Exactly the size the table gives: the offsets of later entries depend
    // on it.
    for (unsigned long long left = item->size; left != 0;) {
      const DWORD want = static_cast<DWORD>(std::min<unsigned long long>(left, kBlock));
      DWORD got = 0;
      if (!internal::ReadSome(in, block.data(), want, got) || got == 0) return false;
      if (!WriteAll(out, block.data(), got)) return false;
      left -= got;
    }
  }
  return true;
}

bool ZNCopyZip::Extract(const std::wstring& container, const std::wstring& target) {
  ZNFile in;
  if (!in.Create(container, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                 FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  unsigned char header[kHeader];
  DWORD got = 0;
  if (!internal::ReadSome(in, header, kHeader, got) || got != kHeader) return false;
  if (header[0] != 'U' || header[1] != 'I' || header[2] != 'Z') return false;
  const unsigned count = header[3] | (header[4] << 8) | (header[5] << 16) |
                         (static_cast<unsigned>(header[6]) << 24);
  unsigned long long size = 0;
  if (!in.GetSize(size)) return false;
  const unsigned long long tableBytes = static_cast<unsigned long long>(count) * sizeof(ZNFileItem);
  if (tableBytes > size - kHeader) return false;
  ItemList items;
  std::vector<std::wstring> paths;
  for (unsigned i = 0; i < count; ++i) {
    auto item = std::make_shared<ZNFileItem>();
    if (!internal::ReadSome(in, item.get(), sizeof(ZNFileItem), got) ||
        got != sizeof(ZNFileItem)) {
      return false;
    }
    std::wstring relative;
    if (!SafeRelativePath(*item, relative)) return false;
    items.push_back(item);
    paths.push_back(relative);
  }
  if (!EntriesLandApart(items, paths)) return false;
  // The files' bytes follow the table in entry order: sizes that the rest
  // of the container cannot hold (or whose sum wraps) fail before a file is
  // created, instead of leaving the files before the short one behind.
  unsigned long long content = 0;
  for (const auto& item : items) {
    if (item->type != ZNFileItem::TYPE_FILE) continue;
    if (item->size > size - kHeader - tableBytes - content) return false;
    content += item->size;
  }
  items_ = items;
  std::vector<std::wstring> landings;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i]->type != ZNFileItem::TYPE_FILE && items[i]->type != ZNFileItem::TYPE_FOLDER) {
      continue;
    }
    std::wstring key = LandingKey(JoinPath(target, paths[i]));
    if (!key.empty() && key.back() == L'\\') key.pop_back();
    landings.push_back(std::move(key));
  }
  std::sort(landings.begin(), landings.end());
  ExtractJournal journal(std::move(landings));
  std::wstring flashPath;
  std::vector<unsigned char> block(kBlock);
  for (size_t i = 0; i < items_.size(); ++i) {
    const ZNFileItem& item = *items_[i];
    if (item.type != ZNFileItem::TYPE_FILE && item.type != ZNFileItem::TYPE_FOLDER) continue;
    const std::wstring path = JoinPath(target, paths[i]);
    if (item.type == ZNFileItem::TYPE_FOLDER) {
      if (!journal.MakeFolders(path)) return false;
      continue;
    }
    if (!journal.MakeFolders(path.substr(0, path.find_last_of(L'\\')))) return false;
    DWORD attributes = internal::OutputAttributes(item.attributes);
    ZNFile out;
    if (!journal.Stage(path, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, out)) {
      return false;
    }
    if (HasSwfExtension(path)) flashPath = path;
    for (unsigned long long left = item.size; left != 0;) {
      const DWORD want = static_cast<DWORD>(std::min<unsigned long long>(left, kBlock));
      if (!internal::ReadSome(in, block.data(), want, got) || got != want) return false;
      if (!WriteAll(out, block.data(), want)) return false;
      left -= want;
    }
    // After the content: writing would move them.
    out.SetTime(item.creationTime, item.lastAccessTime, item.lastWriteTime);
    if (!out.Close()) return false;
  }
  if (!journal.Commit()) return false;
  if (!flashPath.empty()) flashPath_ = flashPath;
  return true;
}

}  // namespace ZnLib
