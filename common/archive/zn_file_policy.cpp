/*
 * Decides for one packer node at a time whether it is skipped and which codec it gets. The setters
 * fill lower-cased sets and maps, and applyPolicy lower-cases the node's name and extension before
 * it looks them up. Skipping is settled first and covers folders too; codecs are chosen for leaves
 * alone.
 */
#include "common/archive/zn_file_policy.h"

#include <vector>

#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_toc_node.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_string_token.h"

namespace ZnLib {

namespace {

// Blanks become separators before the split, so ".TXT; .log" turns into ".txt;;.log" and yields
// ".txt" and ".log".
std::vector<std::wstring> SplitList(const std::wstring& list) {
  std::wstring text = ZNInstallPaths::Lower(list);
  for (wchar_t& c : text) {
    if (c == L' ') c = L';';
  }
  std::vector<std::wstring> pieces;
  ZNStringToken::StringToArray(text, L';', pieces);
  // A blank piece ("a; b") would match every name without an extension.
  std::vector<std::wstring> kept;
  for (const std::wstring& piece : pieces) {
    if (!piece.empty()) kept.push_back(piece);
  }
  return kept;
}

}  // namespace

ZNFilePolicy::ZNFilePolicy(ZNCompressCodeType codec)
    : ZNPackerPolicy(codec), minimum_(0), maximum_(0xFFFFFFFFFFFFFFFFull) {}

void ZNFilePolicy::SetIgnoreFilter(const std::wstring& extensions) {
  for (const std::wstring& piece : SplitList(extensions)) ignoreFilter_.insert(piece);
}

void ZNFilePolicy::SetCodecByExts(const std::wstring& extensions, ZNCompressCodeType codec) {
  for (const std::wstring& piece : SplitList(extensions)) codecExtensions_[codec].insert(piece);
}

void ZNFilePolicy::SetIgnoreFileName(const std::wstring& name, bool ignore) {
  if (ignore) {
    ignoredNames_[ZNInstallPaths::Lower(name)] = true;
  } else {
    ignoredNames_.erase(ZNInstallPaths::Lower(name));
  }
}

void ZNFilePolicy::ClearIgnoreFileNames() { ignoredNames_.clear(); }

void ZNFilePolicy::SetProcessRange(unsigned long long minimum, unsigned long long maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
}

void ZNFilePolicy::applyPolicy(ZNTocNode& node, bool& skip) {
  skip = false;
  const std::wstring extension = ZNInstallPaths::Lower(ZNFilePathUtils::Extension(node.name));
  if (ignoreFilter_.count(extension) != 0) {
    skip = true;
    return;
  }
  auto name = ignoredNames_.find(ZNInstallPaths::Lower(node.name));
  if (name != ignoredNames_.end() && name->second) {
    skip = true;
    return;
  }
  if (!node.IsLeaf()) return;
  // The range only sets a starting choice, both bounds included: the extension lists come after
  // it, so a listed file outside the range still gets its list's codec. The map runs in codec
  // order, and the first list that matches ends the search.
  if (node.rawLength < minimum_ || node.rawLength > maximum_) node.codec = ZN_CODEC_STORE;
  for (const auto& codec : codecExtensions_) {
    if (codec.second.count(extension) != 0) {
      node.codec = codec.first;
      return;
    }
  }
}

}  // namespace ZnLib
