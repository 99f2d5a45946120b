/*
 * Walks a folder tree depth first and hands the files it finds to a callback. Enumerate checks the
 * path, then either starts Enum on a folder or reports a lone file itself. Enum lists one folder
 * through EnumerateFile and EnumerateDir, then calls itself for the subfolders that were kept.
 * Callbacks return true to stop while the walk's own methods return false, so results are inverted
 * on the way up and one false ends all levels.
 */
#include "common/foundation/zn_file_finder_enum.h"

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_find_file.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

ZNFileFinderEnum::ZNFileFinderEnum(ZNFileFinderEnumCallback* callback,
                                   const std::wstring& patterns, bool ignoreCase, bool recursive)
    : ignoreCase_(ignoreCase), recursive_(recursive), patterns_(patterns), callback_(callback) {
  TokenizePatterns();
}

bool ZNFileFinderEnum::Enumerate(std::wstring path) {
  if (path.empty()) return false;
  // Just one separator is removed: "C:\data\" becomes "C:\data", so that Enum can append its own
  // backslash without doubling it.
  if (path.back() == L'\\' || path.back() == L'/') path.pop_back();
  if (!ZNFilePathUtils::IsExists(path)) return false;
  TokenizePatterns();
  if (ZNFilePathUtils::IsDirectory(path)) return Enum(path);

  ZNStringUtils::Replace(path, L'/', L'\\');
  const size_t last = path.rfind(L'\\');
  const std::wstring folder = last == std::wstring::npos ? std::wstring() : path.substr(0, last);
  const std::wstring name = last == std::wstring::npos ? path : path.substr(last + 1);
  if (!callback_) return true;
  if (callback_->OnFile(name, folder)) return false;
  return !callback_->IsCancelled();
}

bool ZNFileFinderEnum::Enum(const std::wstring& folder) {
  if (callback_ && callback_->OnEnterFolder(folder)) return false;

  const std::wstring prefix = folder + L"\\";
  std::list<std::wstring> subfolders;
  {
    // The search object lives in this inner block and is destroyed before the recursion below, so
    // a deep tree does not keep one search alive per level.
    ZNFindFile search;
    ZNFileInfo info;
    for (bool more = search.FindFirst(prefix + L"*", info); more; more = search.FindNext(info)) {
      if (info.IsDir()) {
        // A linked folder may point anywhere, including back up the tree.
        if (info.IsDots() || info.IsReparsePoint()) continue;
        if (!EnumerateDir(prefix, info.GetFileName(), subfolders)) return false;
      } else if (!EnumerateFile(prefix, info.GetFileName())) {
        return false;
      }
    }
  }

  if (!recursive_) return true;
  subfolders.sort();
  for (const std::wstring& name : subfolders) {
    if (!Enum(prefix + name)) return false;
  }
  return true;
}

bool ZNFileFinderEnum::EnumerateDir(const std::wstring& folder, const std::wstring& name,
                                    std::list<std::wstring>& subfolders) {
  // A name that matches is not put on the list, which drops its whole subtree. Pattern text made
  // up of separators and blanks leaves the pattern list empty, so nothing matches and the
  // subfolder is kept.
  if (patterns_.empty() || !CompareList(patternList_, folder + name, ignoreCase_)) {
    subfolders.push_back(name);
  }
  return !(callback_ && callback_->IsCancelled());
}

bool ZNFileFinderEnum::EnumerateFile(const std::wstring& folder, const std::wstring& name) {
  if (!callback_) return true;
  if (callback_->OnFile(name, folder)) return false;
  return !callback_->IsCancelled();
}

void ZNFileFinderEnum::Tokenize(const std::wstring& text, std::list<std::wstring>& pieces) {
  size_t start = 0;
  while (true) {
    // " *\b ; ;x" is cut into " *\b ", " " and "x"; trimming and the empty check leave "*\b" and
    // "x". The last piece has no separator after it and runs to the end of the text.
    const size_t end = text.find(L';', start);
    std::wstring piece =
        text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    ZNStringUtils::Trim(piece, L" \r\t\n");
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::wstring::npos) return;
    start = end + 1;
  }
}

void ZNFileFinderEnum::TokenizePatterns() {
  if (patterns_.empty()) return;
  // The constructor and each Enumerate on an existing path come through here, so without clearing,
  // the same patterns would pile up.
  patternList_.clear();
  Tokenize(patterns_, patternList_);
}

bool ZNFileFinderEnum::CompareList(const std::list<std::wstring>& patterns,
                                   const std::wstring& name, bool ignoreCase) {
  for (const std::wstring& pattern : patterns) {
    if (CompareStrings(pattern, name, ignoreCase)) return true;
  }
  return false;
}

bool ZNFileFinderEnum::CompareStrings(const std::wstring& pattern, const std::wstring& name,
                                      bool ignoreCase) {
  return ZNStringUtils::WildcardCompare(pattern.c_str(), name.c_str(), ignoreCase);
}

}  // namespace ZnLib
