/*
 * Builds a tree of nodes from a folder and writes it out as an archive. LoadFolder fills tree_,
 * asking the policy about the entries; Save writes a header, skips the space for the table, lets
 * SaveNode walk the tree and SaveData encode the nodes, and goes back to write the table once
 * offsets and lengths are known. Files of the solid codec are only collected during the walk, and
 * SaveSolid encodes them together after it. Encoders are kept per codec and reset before use.
 */
#include "common/archive/zn_packer.h"

#include <algorithm>
#include <vector>

#include "common/archive/zn_codec_factory.h"
#include "common/archive/zn_compress_converter.h"
#include "common/archive/zn_error_report.h"
#include "common/archive/zn_deflate_encode_param.h"
#include "common/archive/zn_folder_node.h"
#include "common/archive/zn_lzma_encode_param.h"
#include "common/archive/zn_read_some.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_info.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_find_file.h"

namespace ZnLib {

ZNPacker::ZNPacker(ZNCompressCodeType codec, unsigned level)
    : defaultCodec_(codec),
      level_(level),
      progress_(nullptr),
      totalRawLength_(0),
      rawDone_(0),
      cancel_(false),
      lastSolidNode_(nullptr),
      solidRawTotal_(0) {}

// The children are shared, so the offsets, lengths and codecs a save records show up in the
// caller's nodes too.
ZNPacker::ZNPacker(const ZNTocNode& node) : ZNPacker(ZN_CODEC_ZIP, 5) {
  tree_ = node;
  tree_.SetParent(nullptr);
}

ZNPacker::~ZNPacker() = default;

// The progress object gets the flag as well because EncodeFile and EncodeSolidFile are handed that
// object and not cancel_. Without one, a cancel takes effect when they return.
void ZNPacker::Cancel() {
  cancel_ = true;
  if (progress_) progress_->SetCancel(true);
}

// solidNodes_ and lastSolidNode_ point into the tree, so they have to go with its children. Policy
// and encoders stay. An earlier cancel is lifted here; Save alone doesn't do it.
void ZNPacker::Clear() {
  tree_.GetSubNodes().clear();
  totalRawLength_ = 0;
  rawDone_ = 0;
  solidRawTotal_ = 0;
  lastSolidNode_ = nullptr;
  solidNodes_.clear();
  cancel_ = false;
  if (progress_) progress_->SetCancel(false);
}

// An encoder that reports ZN_CODEC_LZMA serves only that key; solid files look under
// ZN_CODEC_SOLID_LZMA and get their own.
void ZNPacker::SetEncoder(const std::shared_ptr<ZNCompressConverter>& encoder) {
  if (encoder) encoders_[encoder->Codec()] = encoder;
}

// The policy's codec replaces the default, so a SetDefaultCodec meant to win has to come later.
// Taking the policy away leaves the codec it set.
void ZNPacker::SetPolicy(const std::shared_ptr<ZNPackerPolicy>& policy) {
  policy_ = policy;
  if (policy_) defaultCodec_ = policy_->GetDefaultCodec();
}

bool ZNPacker::LoadFolder(const std::wstring& path, bool includeFolder) {
  if (!ZNFilePathUtils::IsExists(path)) return false;
  Clear();
  if (!includeFolder) return LoadRecursive(tree_, path);
  auto node = internal::NodeForFolder(tree_, path);
  if (!node) return false;
  tree_.GetSubNodes().push_back(node);
  return LoadRecursive(*node, node->fullPath);
}

bool ZNPacker::LoadRecursive(ZNTocNode& node, const std::wstring& pathIn) {
  if (progress_) progress_->CheckPause();
  std::wstring path = pathIn;
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  ZNFindFile finder;
  ZNFileInfo info;
  if (!finder.FindFirst(path + L"\\*.*", info)) return false;
  do {
    if (info.IsDots()) continue;
    auto child = internal::NodeFromEntry(node, info, path, defaultCodec_);
    bool skip = false;
    // The policy is asked before the walk goes down, so the content of a skipped folder isn't
    // read.
    if (policy_) policy_->applyPolicy(*child, skip);
    if (skip) continue;
    if (child->GetType() == ZN_NODE_FOLDER && !LoadRecursive(*child, child->fullPath)) return false;
    node.GetSubNodes().push_back(child);
  } while (finder.FindNext(info));
  return true;
}

// A stored encoder is returned as it is, so param and level_ count only when an encoder is first
// made for a codec. param is untyped and must fit the codec.
std::shared_ptr<ZNCompressConverter> ZNPacker::GetEncoder(unsigned codec, const void* param) {
  auto found = encoders_.find(codec);
  if (found != encoders_.end()) return found->second;
  std::shared_ptr<ZNCompressConverter> encoder;
  if (param != nullptr) {
    encoder = ZNCodecFactory::CreateEncoder(codec, param);
  } else if (codec == ZN_CODEC_ZIP) {
    ZNDeflateEncodeParam deflate;
    deflate.level = static_cast<int>(level_);
    encoder = ZNCodecFactory::CreateEncoder(ZN_CODEC_ZIP, &deflate);
  } else if (codec == ZN_CODEC_LZMA || codec == ZN_CODEC_SOLID_LZMA) {
    ZNLzmaEncodeParam lzma;
    lzma.level = static_cast<int>(level_);
    encoder = ZNCodecFactory::CreateEncoder(ZN_CODEC_LZMA, &lzma);
  } else {
    encoder = ZNCodecFactory::CreateEncoder(codec, nullptr);
  }
  if (encoder) encoders_[codec] = encoder;
  return encoder;
}

bool ZNPacker::SetFileError(ZNCompressProgress::ZNErrorType type, const std::wstring& path,
                            DWORD error) {
  return internal::ReportFileError(progress_, type, path, error);
}

void ZNPacker::SetDataError(ZNCompressProgress::ZNErrorType type, unsigned long long detail) {
  internal::ReportDataError(progress_, type, detail);
}

bool ZNPacker::WriteAll(ZNFile& file, const unsigned char* data, unsigned size) {
  DWORD wrote = 0;
  // Clears any older error code, so a short write that sets none is reported as ERROR_WRITE_FAULT
  // and not as some earlier failure.
  SetLastError(0);
  if (file.Write(data, size, wrote) && wrote == size) return true;
  SetFileError(ZNCompressProgress::ERROR_FILE_WRITE, L"",
               GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT);
  return false;
}

// Pairs the Begin in Save with an End. A failure after Begin has to leave through here, while the
// one before it returns a plain false.
bool ZNPacker::SaveFailed() {
  if (progress_) progress_->End(cancel_);
  return false;
}

bool ZNPacker::Save(ZNFile& file) {
  unsigned long long start = 0;
  if (!file.GetPosition(start)) return false;
  if (progress_) progress_->Begin();
  totalRawLength_ = tree_.TotalRawLength();
  rawDone_ = 0;
  solidRawTotal_ = 0;
  lastSolidNode_ = nullptr;
  solidNodes_.clear();
  // The table's size is fixed before the data is written, although offsets, lengths and codecs
  // still change. Those changes must not alter the serial size, or the check on position below
  // fails the save.
  const unsigned long long tocSize = tree_.QuerySerialSize();
  // Readers take no larger table; writing one would make an unreadable archive.
  if (tocSize > ZNUnpacker::MAX_TOC_SIZE) return SaveFailed();
  const unsigned length = static_cast<unsigned>(tocSize);
  const unsigned char header[8] = {'Z', 'N', 'Z', 1,
                                   static_cast<unsigned char>(length),
                                   static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16),
                                   static_cast<unsigned char>(length >> 24)};
  unsigned long long moved = 0;
  // Leaves a gap for the table. With start 0 and a length of 100, the data begins at 108.
  if (!WriteAll(file, header, sizeof(header)) || !file.Seek(length, FILE_CURRENT, moved)) {
    return SaveFailed();
  }
  if (cancel_) return SaveFailed();
  std::vector<std::wstring> solid;
  if (!SaveNode(tree_, file, solid)) return SaveFailed();
  if (!solid.empty() && !SaveSolid(file, solid)) return SaveFailed();
  // Noted before the jump back to the table, so that the file can be left standing behind the
  // archive's data.
  unsigned long long end = 0;
  if (!file.GetPosition(end)) return SaveFailed();
  ZNBuffer<unsigned char> table(length);
  unsigned position = 0;
  if (!tree_.Serial(table, position) || position != length ||
      !file.Seek(static_cast<long long>(start + 8), FILE_BEGIN, moved) ||
      !WriteAll(file, table.data(), length) ||
      !file.Seek(static_cast<long long>(end), FILE_BEGIN, moved)) {
    return SaveFailed();
  }
  if (progress_) progress_->End(cancel_);
  return !cancel_;
}

bool ZNPacker::SaveSolid(ZNFile& file, const std::vector<std::wstring>& solid) {
  auto encoder = GetEncoder(ZN_CODEC_SOLID_LZMA);
  if (!encoder) {
    SetDataError(ZNCompressProgress::ERROR_DATA_ENCODE, 0);
    return false;
  }
  encoder->Reset();
  unsigned long long position = 0;
  if (!file.GetPosition(position)) {
    SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", GetLastError());
    return false;
  }
  unsigned long long written = 0;
  const unsigned long long counters[3] = {totalRawLength_, rawDone_, solidRawTotal_};
  std::vector<unsigned long long> sizes;
  if (!encoder->EncodeSolidFile(solid, file, written, progress_, counters, &sizes)) return false;
  // The lengths are what the stream holds, whatever the files measured before.
  unsigned long long total = 0;
  for (size_t i = 0; i < solidNodes_.size() && i < sizes.size(); ++i) {
    solidNodes_[i]->rawLength = sizes[i];
    total += sizes[i];
  }
  // The last solid node describes the whole stream; it is set, as Save comes here only with a
  // non-empty list. With files of 10, 20 and 30 bytes, the first two record 10 and 20 and the last
  // gets 60. The earlier ones keep offset and compressed length 0.
  lastSolidNode_->dataOffset = position;
  lastSolidNode_->compressLength = written;
  lastSolidNode_->rawLength = total;
  solidRawTotal_ = total;
  rawDone_ += total;
  return true;
}

bool ZNPacker::SaveNode(ZNTocNode& node, ZNFile& file, std::vector<std::wstring>& solid) {
  const bool isRoot = &node == &tree_;
  if (!isRoot && progress_) {
    progress_->NodeBegin(node);
    progress_->CheckPause();
  }
  if (node.GetType() == ZN_NODE_INLINE) return true;
  if (node.GetType() == ZN_NODE_FOLDER) {
    if (node.GetSubNodes().size() > ZNTocNode::MAX_CHILDREN) return false;
    for (auto& child : node.GetSubNodes()) {
      // The children may come from a copied tree and still name the old root as their parent.
      child->SetParent(&node);
      if (!SaveNode(*child, file, solid) || cancel_) return false;
    }
  } else if (!SaveData(node, file, solid)) {
    return false;
  }
  if (!isRoot && progress_) {
    // Solid files aren't encoded yet; SaveSolid adds their total, and counting them here would do
    // it twice.
    if (node.codec != ZN_CODEC_SOLID_LZMA) rawDone_ += node.rawLength;
    progress_->NodeEnd(node);
  }
  return true;
}

bool ZNPacker::SaveData(ZNTocNode& node, ZNFile& file, std::vector<std::wstring>& solid) {
  if (node.GetType() != ZN_NODE_FILE && node.GetType() != ZN_NODE_DATA) return false;
  // A data node has no file for the solid stream to read: it gets its own
  // LZMA stream.
  if (node.IsData() && node.codec == ZN_CODEC_SOLID_LZMA) node.codec = ZN_CODEC_LZMA;
  unsigned long long offset = 0;
  if (!file.GetPosition(offset)) {
    SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", GetLastError());
    return false;
  }
  auto encoder = GetEncoder(node.codec);
  if (!encoder) {
    SetDataError(ZNCompressProgress::ERROR_DATA_ENCODE, 0);
    return false;
  }
  encoder->Reset();
  unsigned long long raw = 0;
  unsigned long long compressed = 0;
  if (node.IsFile()) {
    ZNFile source;
    // Writers may have the file open too, so its size can change while it is read; that is why raw
    // counts the bytes actually read.
    if (!source.Create(node.fullPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN)) {
      SetFileError(ZNCompressProgress::ERROR_FILE_READ, node.fullPath, GetLastError());
      return false;
    }
    if (node.codec == ZN_CODEC_SOLID_LZMA) {
      // The open file only shows that it can be read and gives a size; the stream is made later
      // from the path. That size is provisional, and SaveSolid replaces it with the encoded
      // length.
      unsigned long long size = 0;
      source.GetSize(size);
      node.rawLength = size;
      node.compressLength = 0;
      node.dataOffset = 0;
      solidRawTotal_ += size;
      lastSolidNode_ = &node;
      solidNodes_.push_back(&node);
      solid.push_back(node.fullPath);
      return true;
    }
    if (node.codec == ZN_CODEC_LZMA) {
      const unsigned long long counters[3] = {totalRawLength_, rawDone_, node.rawLength};
      if (!encoder->EncodeFile(source, file, compressed, progress_, counters, &raw)) return false;
    } else {
      // One block for the whole save: most files are far smaller than it.
      if (block_.size() != BLOCK_SIZE) block_.resize(BLOCK_SIZE);
      std::vector<unsigned char>& block = block_;
      for (;;) {
        DWORD got = 0;
        if (!internal::ReadSome(source, block.data(), BLOCK_SIZE, got)) {
          SetFileError(ZNCompressProgress::ERROR_FILE_READ, node.fullPath, GetLastError());
          return false;
        }
        if (got == 0) break;
        raw += got;
        if (progress_) {
          progress_->Percent(ZNCompressProgress::Ratio(rawDone_ + raw, totalRawLength_),
                             ZNCompressProgress::Ratio(raw, node.rawLength));
          progress_->CheckPause();
        }
        unsigned long long written = 0;
        if (!CompressBufferToFile(block.data(), got, node, file, encoder.get(), written)) {
          return false;
        }
        compressed += written;
        if (cancel_) return false;
      }
    }
  } else {
    raw = node.buffer.GetDataLength();
    if (progress_) {
      progress_->Percent(ZNCompressProgress::Ratio(rawDone_ + raw, totalRawLength_),
                         ZNCompressProgress::Ratio(raw, raw));
      progress_->CheckPause();
    }
    if (!CompressBufferToFile(node.buffer.data(), node.buffer.GetDataLength(), node, file,
                              encoder.get(), compressed)) {
      return false;
    }
  }
  // Flush adds to compressLength and reports errors from dataOffset, so both have to be set before
  // it runs.
  node.dataOffset = offset;
  node.rawLength = raw;
  node.compressLength = compressed;
  // Here the encoder may still hold data back. Stored data bypasses it, and a file that went
  // through EncodeFile is not flushed here.
  if (node.codec == ZN_CODEC_ZIP || (node.codec == ZN_CODEC_LZMA && node.IsData()) ||
      node.codec > ZN_CODEC_SOLID_LZMA) {
    if (!Flush(node, file, encoder.get())) return false;
  }
  // Records the codec the encoder reports, which may differ from the one asked for when a subclass
  // overrides GetEncoder. Solid files have returned earlier and keep theirs.
  node.codec = encoder->Codec();
  return true;
}

// The rest may come out in pieces, so Finish is called again after each drain until nothing is
// waiting. An empty ZN_CODEC_ZIP file pushes no block at all, so whatever its stream holds is
// written here.
bool ZNPacker::Flush(ZNTocNode& node, ZNFile& file, ZNCompressConverter* encoder) {
  for (;;) {
    if (!encoder->Finish()) {
      SetDataError(ZNCompressProgress::ERROR_DATA_ENCODE, node.dataOffset + node.compressLength);
      return false;
    }
    unsigned length = 0;
    const unsigned char* data = encoder->FetchAllData(length);
    if (length == 0) return true;
    if (!WriteAll(file, data, length)) return false;
    node.compressLength += length;
    encoder->Clear();
  }
}

bool ZNPacker::CompressBufferToFile(const unsigned char* block, unsigned length, ZNTocNode& node,
                                    ZNFile& file, ZNCompressConverter* encoder,
                                    unsigned long long& written) {
  written = 0;
  // An empty LZMA block still makes a stream (its end marker), which the
  // reader needs to see the node end.
  if (length == 0 && encoder->Codec() != ZN_CODEC_LZMA) return true;
  if (encoder->Codec() == ZN_CODEC_STORE) {
    if (!WriteAll(file, block, length)) return false;
    written = length;
    return true;
  }
  unsigned long long start = 0;
  file.GetPosition(start);
  unsigned done = 0;
  do {
    unsigned used = 0;
    if (!encoder->PushData(block + done, length - done, used, false)) {
      SetDataError(ZNCompressProgress::ERROR_DATA_ENCODE, start + done);
      return false;
    }
    done += used;
    unsigned waiting = 0;
    const unsigned char* data = encoder->FetchAllData(waiting);
    if (waiting != 0) {
      if (!WriteAll(file, data, waiting)) return false;
      written += waiting;
      encoder->Clear();
    }
    // With no input taken and no output given the loop could go on forever, so this counts as an
    // encoder error.
    if (used == 0 && waiting == 0 && done < length) {
      SetDataError(ZNCompressProgress::ERROR_DATA_ENCODE, start + done);
      return false;
    }
  } while (done < length);
  return true;
}

bool ZNPacker::Save(const std::wstring& path) {
  // Only a drive path or a UNC path names a place to write.
  const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() > 2 && path[0] == L'\\' && path[1] == L'\\';
  if (!drive && !unc) return false;
  const size_t slash = path.find_last_of(L"\\/");
  // For a file right under a drive root the last slash is at 2 and there is no folder to make. The
  // result of CreateDirectories isn't looked at, as Create fails if a folder is missing.
  if (slash != std::wstring::npos && slash > 2) {
    ZNFilePathUtils::CreateDirectories(path.substr(0, slash));
  }
  ZNFile file;
  if (!file.Create(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  const bool ok = Save(file);
  // The handle doesn't share deletion, so DeleteFileW would fail while it is open.
  file.Close();
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

}  // namespace ZnLib
