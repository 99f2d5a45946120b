/*
 * Reads the four-number version from a file's version resource and compares version texts part by
 * part as numbers. A comparison splits both texts first; the first unequal pair of parts decides,
 * and the number of parts counts only when the shared ones are equal.
 */
#include "common/foundation/zn_version_utils.h"

#include <windows.h>

#include <vector>

#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

const wchar_t kSeparators[] = L",.-";

// The null test is needed because wcschr also finds the terminating null of the list.
bool IsSeparator(wchar_t c) {
  return c != L'\0' && wcschr(kSeparators, c) != nullptr;
}

// The result is never empty: "" gives one empty part, "1..2" gives "1" and "2", and "1.2." gives
// "1", "2" and "".
std::vector<std::wstring> SplitVersion(const std::wstring& text) {
  std::vector<std::wstring> parts;
  size_t pos = 0;
  const size_t size = text.size();
  for (;;) {
    while (pos < size && IsSeparator(text[pos])) ++pos;
    size_t end = pos;
    while (end < size && !IsSeparator(text[end])) ++end;
    parts.push_back(text.substr(pos, end - pos));
    if (end >= size) break;
    pos = end + 1;
    // A separator that ends the text still opens one last, empty part.
    if (pos >= size) {
      parts.emplace_back();
      break;
    }
  }
  return parts;
}

}  // namespace

bool ZNVersionUtils::GetFileVersion(const std::wstring& path, std::wstring& version) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return false;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // `info` points into `data`, so the buffer must live until the numbers are formatted.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  // Each 32-bit half packs two 16-bit numbers, the high word first: 0x00010006 gives "1.6".
  ZNStringUtils::Format(version, L"%d.%d.%d.%d", static_cast<int>(HIWORD(info->dwFileVersionMS)),
                        static_cast<int>(LOWORD(info->dwFileVersionMS)),
                        static_cast<int>(HIWORD(info->dwFileVersionLS)),
                        static_cast<int>(LOWORD(info->dwFileVersionLS)));
  return true;
}

int ZNVersionUtils::VersionCompare(const std::wstring& first, const std::wstring& second) {
  if (first.empty() && second.empty()) return 0;
  const std::vector<std::wstring> a = SplitVersion(first);
  const std::vector<std::wstring> b = SplitVersion(second);
  const size_t shared = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < shared; ++i) {
    // Compared, not subtracted: a difference of parts at or above 2^31 would
    // overflow and flip the sign.
    const unsigned long long x = ZNStringUtils::ConvertStringToUInt64(a[i].c_str());
    const unsigned long long y = ZNStringUtils::ConvertStringToUInt64(b[i].c_str());
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // For "1.2" and "1.2.0" both shared parts are equal, and 2 parts against 3 give -1.
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace ZnLib
