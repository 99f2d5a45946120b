/*
 * Loads a package that starts with "ZNZ", from a given file, a path or a row of .partN volumes,
 * and extracts its node tree into a folder. Load must succeed first: it reads the table, checks it
 * with CheckLayout and fills tree_. Extract then walks tree_; ExtractNode recurses through folders
 * and hands leaves to ExtractLeaf, whose bytes pass through ReadNodeData, ExtractNodeToFile and,
 * for coded nodes, FinishDecoding. The members nodeRawDone_, nodeInputDone_ and nodeOutputFailed_
 * describe the one node being read, so nodes cannot be extracted in parallel. Solid files share
 * one stream, which is started at the file that carries it.
 */
#include "common/archive/zn_unpacker.h"

#include <algorithm>
#include <cwctype>
#include <new>
#include <vector>

#include "common/archive/zn_codec_factory.h"
#include "common/archive/zn_compress_converter.h"
#include "common/archive/zn_error_report.h"
#include "common/archive/zn_output_attributes.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"

namespace ZnLib {

namespace {

constexpr DWORD kErrorEof = ERROR_HANDLE_EOF;  // 38: a read that the system let end early

// The system's error, or "end of file" when a read merely came up short.
DWORD ReadError() {
  // A read that stops at the end of the file sets no error. Callers that clear the last error
  // beforehand therefore get 38 here instead of a stale code.
  const DWORD error = GetLastError();
  return error != 0 ? error : kErrorEof;
}

bool IsAbsolute(const std::wstring& name) {
  // A drive without a slash, as in "C:x", counts as absolute too, and so does a single leading
  // slash.
  return (name.size() >= 2 && name[1] == L':') || (!name.empty() && (name[0] == L'\\' || name[0] == L'/'));
}

std::wstring JoinTarget(const std::wstring& folder, const std::wstring& name) {
  // An absolute name (only a hook can make one) leaves the target at the folder.
  if (IsAbsolute(name)) {
    // "C:\out\" comes back as "C:\out"; the name itself is dropped.
    std::wstring result = folder;
    if (result.size() > 1 && result.back() == L'\\') result.pop_back();
    return result;
  }
  // No separator is added: ExtractNode has already passed folder through WithSlash.
  return folder + name;
}

}  // namespace

// Nothing is opened here; a bad path shows up when Load runs.
ZNUnpacker::ZNUnpacker(const std::wstring& path) : ZNUnpacker() { path_ = path; }

// Without own the caller keeps the file and must keep it alive as long as this object uses it. A
// given file takes precedence over a path in Load.
ZNUnpacker::ZNUnpacker(ZNFile* file, bool own) : ZNUnpacker() {
  givenFile_ = file;
  currentFile_ = file;
  if (own) ownedFile_.reset(file);
}

ZNUnpacker::ZNUnpacker()
    : version_(1),
      currentFile_(nullptr),
      givenFile_(nullptr),
      loaded_(false),
      cancel_(false),
      progress_(nullptr),
      totalCompressLength_(0),
      extractedCompressLength_(0),
      ignoreFileError_(false),
      nodeRawDone_(0),
      nodeInputDone_(0),
      nodeOutputFailed_(false),
      solidPassRan_(false) {}

ZNUnpacker::~ZNUnpacker() { DeleteAllFiles(); }

void ZNUnpacker::DeleteAllFiles() {
  // volumes_ holds plain pointers into openedVolumes_ or ownedFile_, so it is emptied before the
  // files behind it go.
  volumes_.clear();
  openedVolumes_.clear();
  if (ownedFile_) {
    // Both pointers are cleared before the file is destroyed; otherwise the last line would make a
    // dead givenFile_ current again. A file the caller owns stays and becomes current.
    if (currentFile_ == ownedFile_.get()) currentFile_ = nullptr;
    if (givenFile_ == ownedFile_.get()) givenFile_ = nullptr;
    ownedFile_.reset();
  }
  currentFile_ = givenFile_;
}

bool ZNUnpacker::OpenForReading(const std::wstring& path, std::unique_ptr<ZNFile>& file) {
  file.reset(new ZNFile());
  if (file->Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN)) {
    return true;
  }
  // The error is taken before the reset below, since destroying the file object could change the
  // last error.
  SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", GetLastError());
  file.reset();
  return false;
}

bool ZNUnpacker::Load(bool volumes) {
  // One object loads one package: a second Load after a success is refused and leaves the tree
  // alone.
  if (loaded_) return false;
  if (givenFile_ != nullptr) {
    if (!LoadFromFile(*givenFile_)) return false;
    // A single file is kept as a list of one volume, so the reading code needs no separate case
    // for it.
    volumes_.assign(1, givenFile_);
    currentFile_ = givenFile_;
    return true;
  }
  if (path_.empty()) return false;
  DeleteAllFiles();
  if (volumes) {
    const size_t dot = path_.find_last_of(L'.');
    const size_t slash = path_.find_last_of(L"\\/");
    // A dot before the last slash belongs to a folder: "C:\a.part0\pack" has no extension.
    std::wstring extension =
        (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) ? L""
                                                                                   : path_.substr(dot);
    for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    if (extension != L".part0") return true;
    const std::wstring base = path_.substr(0, dot);
    // Volumes count up from 0, and the first missing number ends the set, so parts behind a gap
    // are not opened.
    for (unsigned index = 0;; ++index) {
      const std::wstring name = base + L".part" + std::to_wstring(index);
      if (!ZNFilePathUtils::IsExistsFile(name)) break;
      std::unique_ptr<ZNFile> file;
      if (!OpenForReading(name, file)) {
        DeleteAllFiles();
        return false;
      }
      // The header and table are read from volume 0; later volumes are just opened here. Any
      // failure closes those opened so far.
      if (index == 0 && !LoadFromFile(*file)) {
        DeleteAllFiles();
        return false;
      }
      // The plain pointer is taken before the move. Moving the unique_ptr leaves the file where it
      // is, so the pointer stays valid.
      volumes_.push_back(file.get());
      openedVolumes_.push_back(std::move(file));
    }
    if (!volumes_.empty()) currentFile_ = volumes_[0];
    return true;
  }
  std::unique_ptr<ZNFile> file;
  if (!OpenForReading(path_, file)) return false;
  ownedFile_ = std::move(file);
  currentFile_ = ownedFile_.get();
  if (!LoadFromFile(*ownedFile_)) {
    DeleteAllFiles();
    return false;
  }
  volumes_.assign(1, ownedFile_.get());
  return true;
}

// One Read may return fewer bytes than asked for, so it repeats until size is reached; a read of
// zero bytes is an early end and fails.
bool ZNUnpacker::ReadAll(ZNFile& file, unsigned char* data, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    SetLastError(0);
    if (!file.Read(data + done, size - done, got) || got == 0) return false;
    done += got;
  }
  return true;
}

// The header starts at the file's current position, not necessarily at 0: "ZNZ", a version byte
// and the table length, low byte first. A file that is too short or lacks the signature fails
// without a report; problems found after the signature are reported. loaded_ is set last, when
// every check has passed.
bool ZNUnpacker::LoadFromFile(ZNFile& file) {
  unsigned long long position = 0;
  unsigned long long size = 0;
  if (!file.GetPosition(position) || !file.GetSize(size)) {
    SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", GetLastError());
    return false;
  }
  unsigned char header[8];
  // The first comparison keeps the subtraction in the second from wrapping when the position lies
  // past the end.
  if (size < position || size - position < sizeof(header)) return false;
  if (!ReadAll(file, header, sizeof(header))) return false;
  if (header[0] != 'Z' || header[1] != 'N' || header[2] != 'Z') return false;
  if (header[3] > 1) {
    SetDataError(ZNCompressProgress::ERROR_DATA_HEADER, ZNCompressProgress::DETAIL_BAD_VERSION);
    return false;
  }
  // The last byte is widened to unsigned first: as an int, a value of 0x80 or more shifted by 24
  // would run into the sign bit.
  const unsigned length = header[4] | (header[5] << 8) | (header[6] << 16) |
                          (static_cast<unsigned>(header[7]) << 24);
  if (length > MAX_TOC_SIZE) {
    SetDataError(ZNCompressProgress::ERROR_DATA_HEADER, ZNCompressProgress::DETAIL_TOC_TOO_LARGE);
    return false;
  }
  // Checked against the file before anything is allocated.
  if (size - position - sizeof(header) < length) {
    SetDataError(ZNCompressProgress::ERROR_DATA_HEADER, ZNCompressProgress::DETAIL_TOC_UNREADABLE);
    return false;
  }
  ZNTocNode root;
  // Covers both the table buffer and the nodes built from it: running out of memory is reported as
  // an unreadable table.
  try {
    ZNBuffer<unsigned char> table(length);
    DWORD done = 0;
    while (done < length) {
      DWORD got = 0;
      if (!file.Read(table.data() + done, length - done, got)) {
        SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", ReadError());
        return false;
      }
      // An early end is not reported as a read error; done then differs from length, and the table
      // is called unreadable below.
      if (got == 0) break;
      done += got;
    }
    table.SetDataLength(done);
    unsigned at = 0;
    // The tree has to use up the table exactly; bytes left over after it refuse the package.
    if (done != length || !root.Deserial(table, at) || at != length ||
        root.GetType() != ZN_NODE_FOLDER) {
      SetDataError(ZNCompressProgress::ERROR_DATA_HEADER,
                   ZNCompressProgress::DETAIL_TOC_UNREADABLE);
      return false;
    }
  } catch (const std::bad_alloc&) {
    SetDataError(ZNCompressProgress::ERROR_DATA_HEADER, ZNCompressProgress::DETAIL_TOC_UNREADABLE);
    return false;
  }
  tree_ = root;
  // The top-level children were linked to the local root, which is gone when this returns, so they
  // are pointed at tree_.
  for (auto& child : tree_.GetSubNodes()) child->SetParent(&tree_);
  // Offsets count from the start of the file. With the header at 1000 and a table of 500 bytes,
  // data may start at 1508.
  if (!CheckLayout(position + sizeof(header) + length)) {
    tree_ = ZNTocNode();
    SetDataError(ZNCompressProgress::ERROR_DATA_HEADER, ZNCompressProgress::DETAIL_TOC_UNREADABLE);
    return false;
  }
  version_ = header[3];
  loaded_ = true;
  totalCompressLength_ = tree_.TotalCompressLength();
  return true;
}

// Whether rawLength bytes can honestly come out of compressLength bytes
// of the codec's stream.
bool ZNUnpacker::RawLengthFits(unsigned codec, unsigned long long rawLength,
                               unsigned long long compressLength) {
  if (codec == ZN_CODEC_STORE) return rawLength == compressLength;
  // With a ratio of 1000, 10 packed bytes would allow up to 10000 raw ones, and none allow none.
  // Where the product could pass 64 bits, any raw length is accepted.
  const unsigned long long ratio = codec == ZN_CODEC_ZIP ? MAX_ZIP_RATIO : MAX_CODED_RATIO;
  // compressLength * ratio, without wrapping.
  return compressLength >= ~0ull / ratio || rawLength <= compressLength * ratio;
}

// What the extraction relies on and a table can get wrong: data behind the
// table (never the header or the table itself), stored lengths that agree,
// data nodes that fit in memory, one solid stream carried by the last solid
// file and long enough for all of them, and raw lengths the bytes can hold.
// No two nodes share data: with the ratio this bounds what an extraction
// writes by what the archive holds, however many nodes name the same stream.
bool ZNUnpacker::CheckLayout(unsigned long long dataStart) const {
  std::vector<const ZNTocNode*> solid;
  // [start, end) of every node's data; an end past 2^64 - 1 is held there
  // (such data is past any file, and Extract says so).
  std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
  // A stack of its own instead of recursion, starting at the root.
  std::vector<const ZNTocNode*> stack(1, &tree_);
  while (!stack.empty()) {
    const ZNTocNode* node = stack.back();
    stack.pop_back();
    if (node->GetType() == ZN_NODE_FOLDER) {
      if (node->codec == ZN_CODEC_SOLID_LZMA) return false;
      const auto& children = node->GetSubNodes();
      // Pushed in reverse so that children are popped in table order; solid.back() below is the
      // carrier only because of that order.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(it->get());
      continue;
    }
    if (node->GetType() == ZN_NODE_INLINE) continue;
    // The offset of a node without data is not looked at.
    if (node->compressLength != 0 && node->dataOffset < dataStart) return false;
    // ExtractLeaf allocates this length in one piece and narrows it to unsigned.
    if (node->IsData() && node->rawLength > MAX_DATA_NODE) return false;
    if (node->codec == ZN_CODEC_STORE && node->compressLength != node->rawLength) return false;
    if (node->compressLength != 0) {
      const unsigned long long end = node->dataOffset + node->compressLength < node->dataOffset
                                         ? ~0ull
                                         : node->dataOffset + node->compressLength;
      ranges.emplace_back(node->dataOffset, end);
    }
    if (node->codec == ZN_CODEC_SOLID_LZMA) {
      if (!node->IsFile()) return false;
      solid.push_back(node);
    } else if (!RawLengthFits(node->codec, node->rawLength, node->compressLength)) {
      return false;
    }
  }
  // Once sorted by start, comparing neighbours is enough. [100, 200) and [200, 250) may touch,
  // while [100, 200) and [199, 250) overlap and fail.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) return false;
  }
  if (solid.empty()) return true;
  unsigned long long others = 0;
  for (size_t i = 0; i + 1 < solid.size(); ++i) {
    // Solid files before the last one hold no data of their own; their bytes come from the
    // carrier's stream.
    if (solid[i]->compressLength != 0) return false;
    // A sum that wraps past 64 bits would look small and slip under the carrier's length.
    if (others + solid[i]->rawLength < others) return false;
    others += solid[i]->rawLength;
  }
  const ZNTocNode& carrier = *solid.back();
  // With 10 and 20 raw bytes in the files before it, the carrier needs a rawLength of at least 30.
  // The ratio check left out for solid nodes in the walk is made here once, for the whole stream.
  return carrier.compressLength != 0 && carrier.rawLength >= others &&
         RawLengthFits(ZN_CODEC_LZMA, carrier.rawLength, carrier.compressLength);
}

// Sets a flag that the extraction reads between nodes and after each block read, so it ends at the
// next such point. Extract does not clear it.
void ZNUnpacker::Cancel() {
  cancel_ = true;
  if (progress_) progress_->SetCancel(true);
}

bool ZNUnpacker::Extract(const std::wstring& target) {
  // A cancel given while the package loaded, or before, holds: the
  // extraction ends before it makes anything. A flag the progress keeps
  // from an earlier run is not this one's.
  if (progress_) {
    progress_->Begin();
    progress_->SetCancel(cancel_.load());
  }
  if (cancel_) {
    if (progress_) progress_->End(true);
    return false;
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // A plain file in the target's place is reported and left untouched.
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileError(ZNCompressProgress::ERROR_FILE_WRITE, target, ERROR_ALREADY_EXISTS);
    return false;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES && !MakeDir(target)) {
    SetFileError(ZNCompressProgress::ERROR_FILE_WRITE, target, GetLastError());
  }
  targetFolder_ = target;
  if (!loaded_) return false;
  extractedCompressLength_ = 0;
  solidPassRan_ = false;
  bool ok = true;
  for (auto& node : tree_.GetSubNodes()) {
    if (cancel_) break;
    // Folders go to ExtractNode, whatever they hold. A solid file starts the solid pass if it
    // carries the stream; one without data is passed over here, as that pass provides its bytes.
    if (node->GetType() == ZN_NODE_FOLDER || node->codec != ZN_CODEC_SOLID_LZMA) {
      ok = ExtractNode(*node, target);
    } else if (node->compressLength != 0) {
      ok = ExtractSolidNode(*node, target);
    }
    if (!ok) break;
  }
  // A carrier below a folder the walk passed over (skipped by the hook, or
  // not made with the error ignored) never started the pass, and the solid
  // files elsewhere still wait for their bytes.
  if (ok && !cancel_ && !solidPassRan_) {
    if (ZNTocNode* carrier = FindSolidCarrier()) ok = ExtractSolidNode(*carrier, target);
  }
  if (progress_) progress_->End(cancel_);
  // A cancel makes the result false even if no node failed.
  return ok && !cancel_;
}

void ZNUnpacker::SetFolderAttributesAndTimes(const ZNTocNode& node, const std::wstring& target) {
  const DWORD attributes = internal::OutputAttributes(node.attributes);
  // Zero leaves the folder's attributes as they are.
  if (attributes != 0) SetFileAttributesW(target.c_str(), attributes);
  ZNFileSystemUtils::SetDirTime(target, &node.creationTime, &node.lastAccessTime,
                                &node.lastWriteTime);
}

bool ZNUnpacker::ExtractNode(ZNTocNode& node, const std::wstring& folderIn) {
  if (!volumes_.empty()) currentFile_ = volumes_[0];
  std::wstring folder = internal::WithSlash(folderIn);
  std::wstring name = node.name;
  bool skip = false;
  BeforeNodeExtract(node, folder, name, skip);
  // A skip counts as success, and the walk goes on with the next sibling. For a folder it leaves
  // out the whole subtree.
  if (skip) return true;
  // The hook may have set a folder without a trailing slash, so the slash is ensured a second time
  // before joining.
  folder = internal::WithSlash(folder);
  const std::wstring target = JoinTarget(folder, name);
  // The path and name chosen by the hook are stored in the node, so later hooks and the progress
  // see them, and tree_ differs after an extraction.
  node.fullPath = target;
  node.name = name;
  if (progress_) progress_->NodeBegin(node);

  if (node.GetType() == ZN_NODE_FOLDER) {
    if (ZNFilePathUtils::IsExistsFile(target)) {
      // Said, not just failed: the caller learns which path was in the way.
      SetFileError(ZNCompressProgress::ERROR_FILE_CREATE, target, ERROR_ALREADY_EXISTS);
      return false;
    }
    bool walk = true;
    if (!ZNFilePathUtils::IsDirectory(target) && !MakeDir(target)) {
      // Read at once, before the calls below can change it.
      const DWORD error = GetLastError();
      if (!CheckIgnoreWhenFilesystemError(error, target)) {
        SetFileError(ZNCompressProgress::ERROR_FILE_CREATE, target, error);
        return false;
      }
      // With the error ignored, the children are passed over, since there is no folder to put them
      // in, but the folder itself still ends as a finished node.
      walk = false;
    }
    DuringNodeExtract(node, 0);
    if (walk) {
      for (auto& child : node.GetSubNodes()) {
        if (cancel_) return false;
        bool ok = true;
        if (child->GetType() == ZN_NODE_FOLDER || child->codec != ZN_CODEC_SOLID_LZMA) {
          ok = ExtractNode(*child, target);
        } else if (child->compressLength != 0) {
          ok = ExtractSolidNode(*child, target);
        }
        if (!ok) return false;
      }
      if (cancel_) return false;
      // After the children: creating them moved the folder's times.
      SetFolderAttributesAndTimes(node, target);
    }
    AfterNodeExtract(node);
    extractedCompressLength_ += node.compressLength;
    if (progress_) progress_->NodeEnd(node);
    return true;
  }

  const Step step = ExtractLeaf(node, target);
  if (step == Step::kFailed) return false;
  // A skipped leaf is counted as well, so the overall percentage does not fall behind; the hook
  // and NodeEnd below are kept for nodes really done.
  extractedCompressLength_ += node.compressLength;
  if (step == Step::kDone) {
    AfterNodeExtract(node);
    if (progress_) progress_->NodeEnd(node);
  }
  return true;
}

// kDone means that output is open for writing. kSkipped passes over this node and lets the walk go
// on, and kFailed ends the extraction.
ZNUnpacker::Step ZNUnpacker::PrepareOutput(const ZNTocNode& node, const std::wstring& target,
                                           ZNFile& output) {
  // The hook may take the file away itself (into a copy): then there is
  // nothing left to remove.
  if (OutputExamined(node, target, GetFileAttributesW(target.c_str())) && !RemoveOutput(node, target)) {
    // Saved before OutputNotRemoved runs, which may change the last error.
    const DWORD error = GetLastError();
    OutputNotRemoved(node, target);
    if (CheckIgnoreWhenFilesystemError(error, target)) {
      // Reports the node's full length, so the progress moves past the data that will not be read.
      DuringNodeExtract(node, node.compressLength);
      return Step::kSkipped;
    }
    // SetFileError returning true means to carry on, so the node is skipped.
    return SetFileError(ZNCompressProgress::ERROR_FILE_REMOVE, target, error) ? Step::kSkipped
                                                                              : Step::kFailed;
  }
  // Other processes may read the file while it is written, but not write to it.
  if (!output.Create(target, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, CREATE_ALWAYS,
                     internal::OutputAttributes(node.attributes) | FILE_FLAG_SEQUENTIAL_SCAN)) {
    const DWORD error = GetLastError();
    if (CheckIgnoreWhenFilesystemError(error, target)) {
      DuringNodeExtract(node, node.compressLength);
      return Step::kSkipped;
    }
    return SetFileError(ZNCompressProgress::ERROR_FILE_CREATE, target, error) ? Step::kSkipped
                                                                              : Step::kFailed;
  }
  return Step::kDone;
}

ZNUnpacker::Step ZNUnpacker::ExtractLeaf(ZNTocNode& node, const std::wstring& target) {
  DuringNodeExtract(node, 0);
  // Inline bytes came with the table; no file of the node's name is touched.
  if (node.GetType() == ZN_NODE_INLINE) return Step::kDone;
  if (node.GetType() != ZN_NODE_FILE && node.GetType() != ZN_NODE_DATA) return Step::kFailed;
  std::shared_ptr<ZNCompressConverter> decoder;
  if (node.codec != ZN_CODEC_STORE) {
    decoder = GetCodec(node.codec);
    if (!decoder) {
      SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, 0);
      return Step::kFailed;
    }
    // GetCodec returns the same decoder for every node with this codec, so what the previous node
    // left in it must go first.
    decoder->Reset();
  }
  // The node's bytes must be in the volumes before anything is sized or
  // created for them: a table can name data past the end of the file.
  if (node.compressLength != 0) {
    std::vector<unsigned long long> sizes;
    size_t volume = 0;
    unsigned long long within = 0;
    // Only the yes or no matters here; ReadNodeData locates the data again. Checking before
    // PrepareOutput means that a package cut short does not cost the user a file already at the
    // target.
    if (!VolumeSizes(sizes) ||
        !Locate(node.dataOffset, node.compressLength, volume, within, sizes)) {
      return Step::kFailed;
    }
  }
  ZNFile output;
  if (node.IsData()) {
    try {
      // The narrowing loses nothing, because CheckLayout has limited rawLength to MAX_DATA_NODE.
      node.buffer.SetCapacity(static_cast<unsigned>(node.rawLength));
    } catch (const std::bad_alloc&) {
      SetDataError(ZNCompressProgress::ERROR_DATA_HEADER, ZNCompressProgress::DETAIL_TOC_UNREADABLE);
      return Step::kFailed;
    }
    // The length stays zero until the content is complete, so a failed read does not present
    // partial data as valid.
    node.buffer.SetDataLength(0);
  } else {
    const Step step = PrepareOutput(node, target, output);
    if (step != Step::kDone) return step;
  }
  if (!ReadNodeData(node, target, decoder.get(), node.IsData() ? nullptr : &output)) {
    return Step::kFailed;
  }
  if (node.IsData()) {
    node.buffer.SetDataLength(static_cast<unsigned>(nodeRawDone_));
  } else {
    // After the content: the writes would move them.
    output.SetTime(node.creationTime, node.lastAccessTime, node.lastWriteTime);
    // The file is still open here, so the hook gets a handle it can use; it comes after the times
    // are set.
    OutputWritten(node, target, output.GetHandle());
    output.Close();
  }
  return Step::kDone;
}

// Sizes are in the order of volumes_, so an index from Locate fits both lists.
bool ZNUnpacker::VolumeSizes(std::vector<unsigned long long>& sizes) {
  sizes.clear();
  for (ZNFile* volume : volumes_) {
    unsigned long long size = 0;
    if (!volume->GetSize(size)) {
      SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", ReadError());
      return false;
    }
    sizes.push_back(size);
  }
  return true;
}

// Treats the volumes as one run of bytes. With sizes 100, 50 and 80, offset 120 becomes volume 1
// at 20, and 30 + 80 = 110 bytes are available from there.
bool ZNUnpacker::Locate(unsigned long long offset, unsigned long long length, size_t& volume,
                        unsigned long long& within, std::vector<unsigned long long>& sizes) {
  volume = 0;
  within = offset;
  while (volume < sizes.size() && within >= sizes[volume]) within -= sizes[volume++];
  unsigned long long available = 0;
  for (size_t i = volume; i < sizes.size(); ++i) available += sizes[i] - (i == volume ? within : 0);
  // No bytes are needed, so even an offset past the end is accepted.
  if (length == 0) return true;
  if (volume >= sizes.size() || available < length) {
    SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", kErrorEof);
    return false;
  }
  return true;
}

bool ZNUnpacker::ReadNodeData(ZNTocNode& node, const std::wstring& target,
                              ZNCompressConverter* decoder, ZNFile* output) {
  // The counters go on across volumes, so they are reset here, once per node, and not in
  // ExtractNodeToFile.
  nodeRawDone_ = 0;
  nodeInputDone_ = 0;
  nodeOutputFailed_ = false;
  if (node.compressLength != 0) {
    std::vector<unsigned long long> sizes;
    if (!VolumeSizes(sizes)) return false;
    size_t volume = 0;
    unsigned long long within = 0;
    if (!Locate(node.dataOffset, node.compressLength, volume, within, sizes)) return false;
    unsigned long long left = node.compressLength;
    // After the first volume, reading resumes at the start of the next one.
    for (; left != 0 && volume < volumes_.size(); ++volume, within = 0) {
      unsigned long long moved = 0;
      if (!volumes_[volume]->Seek(static_cast<long long>(within), FILE_BEGIN, moved) ||
          moved != within) {
        SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", ReadError());
        return false;
      }
      // With the sizes above, 60 bytes from offset 120 are read as 30 from volume 1 and 30 from
      // volume 2.
      const unsigned long long part = std::min(left, sizes[volume] - within);
      if (!ExtractNodeToFile(target, node, decoder, *volumes_[volume], output, part,
                             node.rawLength)) {
        return false;
      }
      left -= part;
    }
  }
  // A coded node goes through here even with no packed bytes, because the decoder must still reach
  // its stream's end.
  if (decoder != nullptr) return FinishDecoding(node, decoder, target, output);
  return nodeRawDone_ == node.rawLength;
}

// Writes at nodeRawDone_, which the caller advances afterwards. Callers have checked that size
// fits in what is left of rawLength; for a data node that is the buffer's capacity.
bool ZNUnpacker::WriteOutput(ZNTocNode& node, const std::wstring& target, ZNFile* output,
                             const unsigned char* data, unsigned size) {
  if (output == nullptr) {
    std::copy(data, data + size, node.buffer.data() + nodeRawDone_);
    return true;
  }
  if (nodeOutputFailed_) return true;
  DWORD wrote = 0;
  // Cleared so that a short write without a system error is seen below as 0 and becomes
  // ERROR_WRITE_FAULT.
  SetLastError(0);
  if (output->Write(data, size, wrote) && wrote == size) return true;
  const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  // Passed over, the rest of the node's bytes are still read and checked.
  if (CheckIgnoreWhenFilesystemError(error, target) ||
      SetFileError(ZNCompressProgress::ERROR_FILE_WRITE, target, error)) {
    nodeOutputFailed_ = true;
    return true;
  }
  return false;
}

bool ZNUnpacker::ExtractNodeToFile(const std::wstring& target, ZNTocNode& node,
                                   ZNCompressConverter* decoder, ZNFile& volume, ZNFile* output,
                                   unsigned long long partLength, unsigned long long rawLength) {
  // Never larger than the part, so small nodes do not allocate a full block.
  std::vector<unsigned char> block(static_cast<size_t>(std::min<unsigned long long>(partLength, BLOCK_SIZE)));
  unsigned long long left = partLength;
  while (left != 0) {
    const DWORD want = static_cast<DWORD>(std::min<unsigned long long>(left, BLOCK_SIZE));
    DWORD got = 0;
    SetLastError(0);
    if (!volume.Read(block.data(), want, got) || got == 0) {
      SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", ReadError());
      return false;
    }
    if (cancel_) return false;
    left -= got;
    // Where this block starts, counted like dataOffset, taken before nodeInputDone_ moves on;
    // error reports add the position within the block.
    const unsigned long long blockStart = node.dataOffset + nodeInputDone_;
    nodeInputDone_ += got;
    DuringNodeExtract(node, nodeInputDone_);
    if (decoder == nullptr) {
      // nodeRawDone_ never passes rawLength, so the subtraction cannot wrap.
      if (got > rawLength - nodeRawDone_) {
        SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, blockStart);
        return false;
      }
      if (!WriteOutput(node, target, output, block.data(), got)) return false;
      nodeRawDone_ += got;
      continue;
    }
    DWORD at = 0;
    while (at < got) {
      if (progress_) progress_->CheckRate();
      // Set once the raw bytes still expected fit in the decoder's free buffer: with 500 left and
      // 4096 free, this push may be the last.
      const bool finish = rawLength - nodeRawDone_ <= decoder->AvailableBufferSize();
      unsigned used = 0;
      if (!decoder->PushData(block.data() + at, got - at, used, finish)) {
        SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, blockStart + at);
        return false;
      }
      unsigned produced = 0;
      const unsigned char* data = decoder->FetchAllData(produced);
      // Nothing taken and nothing given: data behind the stream's end.
      if (used == 0 && produced == 0) {
        SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, blockStart + at);
        return false;
      }
      at += used;
      if (produced != 0) {
        // Checked before writing: one byte too many would run past a data node's buffer.
        if (produced > rawLength - nodeRawDone_) {
          SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, blockStart + at);
          return false;
        }
        if (!WriteOutput(node, target, output, data, produced)) return false;
        nodeRawDone_ += produced;
        // Makes room for the next output, and so must follow the write of data.
        decoder->Clear();
      }
    }
  }
  return true;
}

// Pushes no input with finish set, to draw out what the decoder still holds. Each break leads to
// the check at the end, which decides between success and a data error.
bool ZNUnpacker::FinishDecoding(ZNTocNode& node, ZNCompressConverter* decoder,
                                const std::wstring& target, ZNFile* output) {
  while (!decoder->IsStreamEnd()) {
    unsigned used = 0;
    if (!decoder->PushData(nullptr, 0, used, true)) break;
    unsigned produced = 0;
    const unsigned char* data = decoder->FetchAllData(produced);
    if (produced == 0) break;
    if (produced > node.rawLength - nodeRawDone_) break;
    if (!WriteOutput(node, target, output, data, produced)) return false;
    nodeRawDone_ += produced;
    decoder->Clear();
  }
  // The stream has to end, leave nothing unfetched and give exactly rawLength bytes; two of the
  // three are not enough.
  if (decoder->IsStreamEnd() && decoder->AvailableSize() == 0 && nodeRawDone_ == node.rawLength) {
    return true;
  }
  SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, node.dataOffset + node.compressLength);
  return false;
}

// Extracts one file from currentFile_ alone, without following the data into further volumes. An
// output that was skipped counts as a failure here, unlike in ExtractNode.
bool ZNUnpacker::ExtractNodeToFile(const std::wstring& target, ZNTocNode& node,
                                   ZNCompressConverter* decoder) {
  if (currentFile_ == nullptr || !node.IsFile()) return false;
  ZNFile output;
  if (PrepareOutput(node, target, output) != Step::kDone) return false;
  nodeRawDone_ = 0;
  nodeInputDone_ = 0;
  nodeOutputFailed_ = false;
  unsigned long long moved = 0;
  bool ok = currentFile_->Seek(static_cast<long long>(node.dataOffset), FILE_BEGIN, moved) &&
            moved == node.dataOffset;
  if (!ok) SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", ReadError());
  if (ok) {
    // A stored node ignores the decoder it was given and is copied as it is.
    ZNCompressConverter* coded = node.codec == ZN_CODEC_STORE ? nullptr : decoder;
    if (coded) coded->Reset();
    ok = ExtractNodeToFile(target, node, coded, *currentFile_, &output, node.compressLength,
                           node.rawLength) &&
         (coded ? FinishDecoding(node, coded, target, &output) : nodeRawDone_ == node.rawLength);
  }
  if (ok) output.SetTime(node.creationTime, node.lastAccessTime, node.lastWriteTime);
  output.Close();
  return ok;
}

// Decoders are kept per codec and reused, so callers reset them before use. A codec that gets no
// decoder yields null and is not remembered.
std::shared_ptr<ZNCompressConverter> ZNUnpacker::GetCodec(unsigned codec) {
  auto found = decoders_.find(codec);
  if (found != decoders_.end()) return found->second;
  auto decoder = ZNCodecFactory::CreateDecoder(codec, nullptr);
  if (decoder) decoders_[codec] = decoder;
  return decoder;
}

// ExtractNode goes by skip and ignores the return value; folder and name may be changed in place.
bool ZNUnpacker::BeforeNodeExtract(ZNTocNode&, std::wstring&, std::wstring&, bool& skip) {
  skip = false;
  return true;
}

// progress counts packed bytes of the current node. With 300 bytes finished before it, 50 of its
// own and 1000 in total, the overall ratio is 350 to 1000. The pause check runs here too, so a
// pause takes effect between blocks.
void ZNUnpacker::DuringNodeExtract(const ZNTocNode& node, unsigned long long progress) {
  if (!progress_) return;
  progress_->Percent(
      ZNCompressProgress::Ratio(extractedCompressLength_ + progress, totalCompressLength_),
      ZNCompressProgress::Ratio(progress, node.compressLength));
  progress_->CheckPause();
}

// True asks PrepareOutput to remove what is at the path; by default that is whenever something
// exists there.
bool ZNUnpacker::OutputExamined(const ZNTocNode&, const std::wstring&, DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES;
}

void ZNUnpacker::OutputWritten(const ZNTocNode&, const std::wstring&, HANDLE) {}

bool ZNUnpacker::AfterNodeExtract(const ZNTocNode&) { return true; }

bool ZNUnpacker::MakeDir(const std::wstring& path) {
  return ZNFilePathUtils::CreateDirectories(path);
}

void ZNUnpacker::OutputNotRemoved(const ZNTocNode&, const std::wstring&) {}

bool ZNUnpacker::RemoveOutput(const ZNTocNode&, const std::wstring& target) {
  return ZNFilePathUtils::RemoveFile(target);
}

// An error of 0 means the system named no failure, and it is passed over even when errors are not
// ignored.
bool ZNUnpacker::CheckIgnoreWhenFilesystemError(DWORD error, const std::wstring&) {
  return error == 0 || ignoreFileError_;
}

// True tells PrepareOutput and WriteOutput to go on without this file. Callers that report a read
// error ignore the answer and fail.
bool ZNUnpacker::SetFileError(ZNCompressProgress::ZNErrorType type, const std::wstring& path,
                            DWORD error) {
  return internal::ReportFileError(progress_, type, path, error);
}

void ZNUnpacker::SetDataError(ZNCompressProgress::ZNErrorType type, unsigned long long detail) {
  internal::ReportDataError(progress_, type, detail);
}

}  // namespace ZnLib
