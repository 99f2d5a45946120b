#include "common/archive/zn_install_paths.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "common/foundation/zn_reg_key.h"
#include "common/foundation/zn_reg_value.h"

namespace ZnLib {

std::wstring ZNInstallPaths::Lower(const std::wstring& text) {
  std::wstring out = text;
  if (!out.empty()) CharLowerBuffW(&out[0], static_cast<DWORD>(out.size()));
  return out;
}

bool ZNInstallPaths::EndsAtBoundary(const std::wstring& text, size_t at, size_t length) {
  const size_t end = at + length;
  if (end >= text.size()) return true;
  if (length != 0 && (text[end - 1] == L'\\' || text[end - 1] == L'/')) return true;
  return text[end] == L'\\' || text[end] == L'/';
}

bool ZNInstallPaths::IsInside(const std::wstring& path, const std::wstring& folder, bool ignoreCase) {
  if (folder.empty() || path.size() < folder.size()) return false;
  const std::wstring head = path.substr(0, folder.size());
  const bool same = ignoreCase ? Lower(head) == Lower(folder) : head == folder;
  return same && EndsAtBoundary(path, 0, folder.size());
}

void ZNInstallPaths::MapKeyTexts(ZNRegKey& key, const std::function<std::wstring(const std::wstring&)>& map) {
  key.SetSubPath(map(key.GetSubPath()));
  for (ZNRegValue& value : key.GetValues()) {
    value.SetName(map(value.GetName()));
    if (value.GetType() == REG_SZ || value.GetType() == REG_EXPAND_SZ) {
      value.SetString(map(value.GetString()), value.GetType() == REG_EXPAND_SZ);
    }
  }
  for (ZNRegKey& sub : key.GetSubKeys()) MapKeyTexts(sub, map);
}

bool ZNInstallPaths::HasDotElement(const std::wstring& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring element = path.substr(start, end - start);
    if (element == L"." || element == L"..") return true;
    start = end + 1;
  }
  return false;
}

namespace {

std::wstring FullPath(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> buffer(needed + 1);
  const DWORD length = GetFullPathNameW(path.c_str(), needed + 1, buffer.data(), nullptr);
  if (length == 0 || length > needed) return std::wstring();
  return std::wstring(buffer.data(), length);
}

// The long form of a path that is there, or nothing.
std::wstring LongPathOfWhatIsThere(const std::wstring& path) {
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> buffer(needed + 1);
  const DWORD length = GetLongPathNameW(path.c_str(), buffer.data(), needed + 1);
  if (length == 0 || length > needed) return std::wstring();
  return std::wstring(buffer.data(), length);
}

std::wstring LongPath(const std::wstring& path) {
  // Short names the system makes up hold a tilde; asking for every path
  // costs a directory search per element.
  const size_t tilde = path.find(L'~');
  if (tilde == std::wstring::npos) return path;
  // No name holds a wildcard: the system's search would take one as a
  // pattern and answer with another place that matches it.
  if (path.find_first_of(L"*?") != std::wstring::npos) return path;
  const std::wstring whole = LongPathOfWhatIsThere(path);
  if (!whole.empty()) return whole;
  // A place not there (yet, or any more) is spelt through the nearest
  // folder above it that is: a place's spelling must not change as a file
  // comes and goes there, or one place would read as two. A folder is there
  // whenever one below it is, so that folder is found by halving: the
  // system is asked as often as the depth's logarithm, not its depth (a
  // journal others can write may name places thousands of folders deep).
  // The root of the drive or share is not asked, nor a folder above the
  // first short name (its long form is itself).
  size_t from = 3;
  if (path.compare(0, 2, L"\\\\") == 0) {
    from = path.find(L'\\', 2);
    if (from != std::wstring::npos) from = path.find(L'\\', from + 1);
    if (from == std::wstring::npos) return path;
    ++from;
  }
  from = std::max(from, tilde);
  std::vector<size_t> ends;
  for (size_t at = path.find(L'\\', from); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
    ends.push_back(at);
  }
  size_t there = 0;  // how many of the folders above are there
  std::wstring deepest;
  for (size_t low = 0, high = ends.size(); low < high;) {
    const size_t middle = low + (high - low) / 2;
    std::wstring spelled = LongPathOfWhatIsThere(path.substr(0, ends[middle]));
    if (spelled.empty()) {
      high = middle;
    } else {
      there = middle + 1;
      deepest = std::move(spelled);
      low = middle + 1;
    }
  }
  if (there == 0) return path;
  return deepest + path.substr(ends[there - 1]);
}

// Drops the dots and blanks the system drops at the end of every element;
// an element of nothing else stays as it is.
std::wstring TrimElements(const std::wstring& path) {
  std::wstring out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring element = path.substr(start, end - start);
    const size_t kept = element.find_last_not_of(L". ");
    if (kept != std::wstring::npos && element.find(L':') == std::wstring::npos) element.erase(kept + 1);
    out += element;
    if (end < path.size()) out += L'\\';
    start = end + 1;
  }
  return out;
}

// The path with back slashes only and without a \\?\ or \\.\ prefix (a
// \\?\UNC\ one becomes \\): the text both spellings below start from.
std::wstring WithoutPrefix(const std::wstring& path) {
  std::wstring text = path;
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    text = L"\\\\" + text.substr(8);
  } else if (text.compare(0, 4, L"\\\\?\\") == 0 || text.compare(0, 4, L"\\\\.\\") == 0) {
    text.erase(0, 4);
  }
  return text;
}

}  // namespace

std::wstring ZNInstallPaths::Canonical(const std::wstring& path) {
  std::wstring text = WithoutPrefix(path);
  if (text.empty()) return std::wstring();
  text = FullPath(TrimElements(text));
  if (text.empty()) return std::wstring();
  text = TrimElements(LongPath(text));
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  return text;
}

std::wstring ZNInstallPaths::Spelling(const std::wstring& path) {
  std::wstring text = WithoutPrefix(path);
  if (text.empty()) return std::wstring();
  text = TrimElements(FullPath(TrimElements(text)));
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  return text;
}

bool ZNInstallPaths::IsNetworkOrDevice(const std::wstring& path) {
  auto delimiter = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() < 2 || !delimiter(path[0])) return false;
  if (path.size() >= 4 && path[1] == L'?' && path[2] == L'?' && delimiter(path[3])) return true;  // "\\??\"
  if (!delimiter(path[1])) return false;
  // "\\?\C:\..." is a drive's path in the long form; every other "\\?\"
  // or "\\.\" path, and "\\server", is not.
  if (path.size() >= 4 && path[2] == L'?' && delimiter(path[3])) {
    const std::wstring rest = path.substr(4);
    const bool drive = rest.size() >= 2 && rest[1] == L':' &&
                       ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) &&
                       (rest.size() == 2 || delimiter(rest[2]));
    return !drive;
  }
  return true;
}

namespace {

// GetFinalPathNameByHandleW's answer without its "\\?\" prefix.
std::wstring HandleFinalPath(HANDLE handle) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= buffer.size()) {
    buffer.resize(static_cast<size_t>(length) + 1);
    length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= buffer.size()) return std::wstring();
  std::wstring text(buffer.data(), length);
  if (text.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + text.substr(8);
  if (text.compare(0, 4, L"\\\\?\\") == 0) return text.substr(4);
  return text;
}

}  // namespace

std::wstring ZNInstallPaths::FinalPath(const std::wstring& canonical) {
  std::wstring head = canonical;
  std::wstring rest;
  for (;;) {
    // No access asked for: a file held open by another program is still
    // opened; backup semantics open folders too.
    HANDLE handle = CreateFileW(head.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::wstring final = HandleFinalPath(handle);
      CloseHandle(handle);
      if (final.empty()) return canonical;
      while (final.size() > 3 && final.back() == L'\\') final.pop_back();
      if (rest.empty()) return final;
      return final.back() == L'\\' ? final + rest : final + L"\\" + rest;
    }
    const size_t slash = head.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash + 1 >= head.size() || head.size() <= 3) return canonical;
    const std::wstring element = head.substr(slash + 1);
    rest = rest.empty() ? element : element + L"\\" + rest;
    head.erase(slash);
    if (head.size() == 2 && head[1] == L':') head += L'\\';
    if (head.empty()) return canonical;
  }
}

bool ZNInstallPaths::RemoveEmptyFolder(const std::wstring& path) {
  if (RemoveDirectoryW(path.c_str())) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  const bool readOnlyFolder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_READONLY);
  if (!readOnlyFolder || !SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    SetLastError(error);
    return false;
  }
  if (RemoveDirectoryW(path.c_str())) return true;
  const DWORD again = GetLastError();
  SetFileAttributesW(path.c_str(), attributes);
  SetLastError(again);
  return false;
}

}  // namespace ZnLib
