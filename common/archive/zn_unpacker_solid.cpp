// The solid pass of ZNUnpacker: every solid file of the tree shares one LZMA
// stream behind the other data, decoded once and cut into the files.
#include <algorithm>
#include <vector>

#include "common/archive/zn_compress_converter.h"
#include "common/archive/zn_error_report.h"
#include "common/archive/zn_output_attributes.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_path_utils.h"

namespace ZnLib {

namespace {

// A list entry that keeps no ownership: the tree outlives the pass.
std::shared_ptr<ZNTocNode> Borrow(ZNTocNode& node) {
  // The aliasing constructor with an empty owner: the pointer is never deleted through this entry,
  // which is valid only while the node itself lives.
  return std::shared_ptr<ZNTocNode>(std::shared_ptr<ZNTocNode>(), &node);
}

}  // namespace

// Walks the whole tree from targetFolder_, whatever folder the carrier lies in, because the one
// stream holds the solid files of all folders. The carrier only supplies the stream's offset and
// lengths.
bool ZNUnpacker::ExtractSolidNode(ZNTocNode& carrying, const std::wstring&) {
  solidPassRan_ = true;
  if (!volumes_.empty()) currentFile_ = volumes_[0];
  SolidList list;
  solidFolders_.clear();
  for (auto& node : tree_.GetSubNodes()) {
    if (cancel_) return false;
    if (!CollectSolid(targetFolder_, *node, list, false)) return false;
  }
  auto decoder = GetCodec(ZN_CODEC_SOLID_LZMA);
  if (!decoder) {
    SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, 0);
    return false;
  }
  decoder->Reset();
  // The result is kept, not returned at once, so that the folders already made get their
  // attributes and times after a failed decode too.
  const bool ok = ExtractSolidNodeToFile(list, carrying, decoder.get());
  // Deepest first, after their files: writing into a folder moves its times.
  for (auto it = solidFolders_.rbegin(); it != solidFolders_.rend(); ++it) {
    SetFolderAttributesAndTimes(*it->first, it->second);
  }
  solidFolders_.clear();
  return ok;
}

// Returns the first solid file found that has coded bytes of its own, or null when there is none.
// The explicit stack avoids recursion; it takes the last child first.
ZNTocNode* ZNUnpacker::FindSolidCarrier() {
  std::vector<ZNTocNode*> stack(1, &tree_);
  while (!stack.empty()) {
    ZNTocNode* node = stack.back();
    stack.pop_back();
    if (node->IsFile() && node->codec == ZN_CODEC_SOLID_LZMA && node->compressLength != 0) {
      return node;
    }
    for (auto& child : node->GetSubNodes()) stack.push_back(child.get());
  }
  return nullptr;
}

bool ZNUnpacker::GetSolidNodeInfo(const std::wstring& folder, ZNTocNode& node, SolidList& list) {
  return CollectSolid(folder, node, list, false);
}

// Places each node where ExtractNode would, through BeforeNodeExtract. A
// node passed over stays in the list with an empty path, so its bytes are
// read and dropped and the files after it still get theirs.
bool ZNUnpacker::CollectSolid(const std::wstring& folderIn, ZNTocNode& node, SolidList& list,
                              bool discard) {
  std::wstring folder = internal::WithSlash(folderIn);
  std::wstring name = node.name;
  bool skip = false;
  // Not asked below a node passed over: discard comes down from the parent, and the hook could not
  // bring a child back.
  if (!discard) BeforeNodeExtract(node, folder, name, skip);
  discard = discard || skip;
  const std::wstring path = internal::WithSlash(folder) + name;
  if (node.IsLeaf()) {
    if (node.IsFile() && node.codec == ZN_CODEC_SOLID_LZMA) {
      // The empty path is the mark that SolidState::Begin reads as discard. The order of this list
      // is the order in which the stream is cut.
      node.fullPath = discard ? std::wstring() : path;
      list.push_back(Borrow(node));
    }
    return true;
  }
  if (!discard) {
    const bool isFile = ZNFilePathUtils::IsExistsFile(path);
    if (isFile || (!ZNFilePathUtils::IsDirectory(path) && !MakeDir(path))) {
      // No system call has failed when a file stands in the folder's place, so the error is named
      // here; otherwise it is the one MakeDir left.
      const DWORD error = isFile ? ERROR_ALREADY_EXISTS : GetLastError();
      if (!CheckIgnoreWhenFilesystemError(error, path)) {
        SetFileError(ZNCompressProgress::ERROR_FILE_CREATE, path, error);
        return false;
      }
      // The children are still walked, so their solid files enter the list and their bytes are
      // dropped in the right place.
      discard = true;
    } else {
      node.fullPath = path;
      // Recorded before its children, so parents come first here and the reverse walk in
      // ExtractSolidNode meets children before parents.
      solidFolders_.emplace_back(&node, path);
    }
  }
  for (auto& child : node.GetSubNodes()) {
    if (cancel_) return false;
    if (!CollectSolid(path, *child, list, discard)) return false;
  }
  return true;
}

bool ZNUnpacker::ExtractSolidNodeToFile(SolidList& list, ZNTocNode& carrying,
                                        ZNCompressConverter* decoder) {
  return RunSolid(list, carrying.dataOffset, carrying.compressLength, carrying.rawLength, decoder,
                  true);
}

bool ZNUnpacker::ExtractSolidNodeToFile(SolidList& list, unsigned long long offset,
                                        unsigned long long rawLength,
                                        ZNCompressConverter* decoder) {
  // The coded length is not known here: RunSolid replaces the 0 by what currentFile_ holds from
  // offset on and stops where the stream ends.
  return RunSolid(list, offset, 0, rawLength, decoder, false);
}

// The output side of the pass: which list node receives the next bytes.
struct ZNUnpacker::SolidState {
  ZNUnpacker* owner;
  SolidList* list;
  // Decoded bytes due to each list entry, by the same index; RunSolid corrects the last one.
  std::vector<unsigned long long> lengths;
  size_t index = 0;
  // Bytes the current entry still waits for.
  unsigned long long left = 0;
  bool started = false;
  // The current entry's bytes are counted but not written.
  bool discard = false;
  ZNFile output;
  unsigned lastConsumed = 0;

  // Returns false only when the whole pass must stop. An error that is ignored, or for which
  // SetFileError returns true, sets discard and the pass goes on.
  bool Begin() {
    ZNTocNode& node = *(*list)[index];
    discard = node.fullPath.empty();
    if (!discard) {
      const std::wstring& path = node.fullPath;
      // Looked at again now, as the walk looks right before it removes or
      // creates a file: the pass placed every file long before (minutes for
      // a large package), and what stands here now is what it writes over.
      if (owner->OutputExamined(node, path, GetFileAttributesW(path.c_str())) && !owner->RemoveOutput(node, path)) {
        // Read before the calls below, which may change the thread's last error.
        const DWORD error = GetLastError();
        owner->OutputNotRemoved(node, path);
        if (!owner->CheckIgnoreWhenFilesystemError(error, path) &&
            !owner->SetFileError(ZNCompressProgress::ERROR_FILE_REMOVE, path, error)) {
          return false;
        }
        discard = true;
      } else if (!output.Create(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, CREATE_ALWAYS,
                                internal::OutputAttributes(node.attributes) |
                                    FILE_FLAG_SEQUENTIAL_SCAN)) {
        const DWORD error = GetLastError();
        if (!owner->CheckIgnoreWhenFilesystemError(error, path) &&
            !owner->SetFileError(ZNCompressProgress::ERROR_FILE_CREATE, path, error)) {
          return false;
        }
        discard = true;
      }
    }
    owner->DuringNodeExtract(node, lastConsumed);
    if (owner->progress_) owner->progress_->NodeBegin(node);
    started = true;
    return true;
  }

  void End() {
    ZNTocNode& node = *(*list)[index];
    if (output.IsOpen()) {
      // Set after the last write, which would move the times. A file given up in the middle of
      // writing is still open and gets its times too, but neither OutputWritten nor
      // AfterNodeExtract is called for it.
      output.SetTime(node.creationTime, node.lastAccessTime, node.lastWriteTime);
      if (!discard) owner->OutputWritten(node, node.fullPath, output.GetHandle());
      output.Close();
    }
    if (!discard) owner->AfterNodeExtract(node);
    started = false;
    ++index;
    left = index < lengths.size() ? lengths[index] : 0;
  }

  // Nodes of 0 bytes are created as they are reached.
  bool SkipEmpty() {
    // Take acts only when bytes arrive, so an empty file at the end of the list would never be
    // reached, and the index check at the end of RunSolid would fail.
    while (index < lengths.size() && lengths[index] == 0) {
      if (!Begin()) return false;
      End();
    }
    return true;
  }

  // Cuts one decoded chunk across as many files as it covers. With lengths 10, 0, 20 and 30, a
  // chunk of 60 bytes gives 10 to the first file, lets SkipEmpty create the second, then gives 20
  // and 30, leaving index at 4.
  bool Take(const unsigned char* data, unsigned size) {
    while (size != 0) {
      // The stream made more bytes than all the files together may take.
      if (index >= lengths.size()) {
        owner->SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, 0);
        return false;
      }
      if (!started && !Begin()) return false;
      // left can exceed 32 bits, but the smaller of the two never exceeds size, so the cast loses
      // nothing.
      const unsigned take = static_cast<unsigned>(std::min<unsigned long long>(size, left));
      if (!discard) {
        DWORD wrote = 0;
        // A short write reported as done sets no error; clearing the old one lets that case become
        // ERROR_WRITE_FAULT.
        SetLastError(0);
        if (!output.Write(data, take, wrote) || wrote != take) {
          const std::wstring& path = (*list)[index]->fullPath;
          const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
          if (!owner->CheckIgnoreWhenFilesystemError(error, path) &&
              !owner->SetFileError(ZNCompressProgress::ERROR_FILE_WRITE, path, error)) {
            return false;
          }
          // The rest of this file's bytes are dropped; the files after it go on.
          discard = true;
        }
      }
      data += take;
      size -= take;
      left -= take;
      if (left == 0) {
        End();
        if (!SkipEmpty()) return false;
      }
    }
    return true;
  }
};

bool ZNUnpacker::RunSolid(SolidList& list, unsigned long long offset, unsigned long long length,
                          unsigned long long rawLength, ZNCompressConverter* decoder,
                          bool volumes) {
  SolidState state;
  state.owner = this;
  state.list = &list;
  unsigned long long others = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    state.lengths.push_back(list[i]->rawLength);
    // The last entry's own rawLength is left out, since on the carrier that field holds the total
    // of the stream. For 10, 0, 20 and a carrier of 60, others is 30 and the last file gets 60 -
    // 30 = 30 bytes.
    if (i + 1 < list.size()) others += list[i]->rawLength;
  }
  if (!list.empty()) {
    // Without this check the subtraction below would wrap to a huge length.
    if (rawLength < others) {
      SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, offset);
      return false;
    }
    state.lengths.back() = rawLength - others;
    state.left = state.lengths[0];
  }

  std::vector<ZNFile*> files = volumes ? volumes_ : std::vector<ZNFile*>{currentFile_};
  if (files.empty() || files[0] == nullptr) return false;
  std::vector<unsigned long long> sizes;
  for (ZNFile* file : files) {
    unsigned long long size = 0;
    if (!file->GetSize(size)) {
      SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", GetLastError());
      return false;
    }
    sizes.push_back(size);
  }
  size_t volume = 0;
  // Turns the offset into a volume and a place within it. With volumes of 100, 50 and 80 bytes,
  // offset 120 becomes volume 1, within 20, and available is 30 + 80 = 110. An offset right on a
  // border falls to the start of the next volume.
  unsigned long long within = offset;
  while (volume < sizes.size() && within >= sizes[volume]) within -= sizes[volume++];
  unsigned long long available = 0;
  for (size_t i = volume; i < sizes.size(); ++i) available += sizes[i] - (i == volume ? within : 0);
  if (!volumes) length = available;  // read until the stream ends
  // The test of volume must come before files[volume] is used below.
  if (volume >= sizes.size() || available < length || length == 0) {
    SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", ERROR_HANDLE_EOF);
    return false;
  }
  unsigned long long moved = 0;
  if (!files[volume]->Seek(static_cast<long long>(within), FILE_BEGIN, moved) || moved != within) {
    SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", GetLastError());
    return false;
  }
  // Creates the empty files at the head of the list, before any byte is decoded.
  if (!state.SkipEmpty()) return false;

  std::vector<unsigned char> block(BLOCK_SIZE);
  unsigned long long left = length;
  unsigned long long position = offset;
  unsigned long long produced = 0;
  // With volumes the coded length is known and must be used up in full. Without them it reaches to
  // the end of the file, so the end of the stream decides.
  while (left != 0 && !(decoder->IsStreamEnd() && !volumes)) {
    if (cancel_) return false;
    // At 0 this volume is used up; continue tests the next one afresh, so an empty volume is
    // stepped over as well.
    const unsigned long long inVolume = sizes[volume] - within;
    if (inVolume == 0) {
      ++volume;
      within = 0;
      if (volume >= files.size() || !files[volume]->Seek(0, FILE_BEGIN, moved)) {
        SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"", ERROR_HANDLE_EOF);
        return false;
      }
      continue;
    }
    const DWORD want = static_cast<DWORD>(std::min<unsigned long long>(
        std::min<unsigned long long>(left, inVolume), BLOCK_SIZE));
    DWORD got = 0;
    SetLastError(0);
    // A read at the end of a file succeeds with 0 bytes; taken as success, it would repeat
    // forever.
    if (!files[volume]->Read(block.data(), want, got) || got == 0) {
      SetFileError(ZNCompressProgress::ERROR_FILE_READ, L"",
                   GetLastError() != 0 ? GetLastError() : ERROR_HANDLE_EOF);
      return false;
    }
    within += got;
    left -= got;
    DWORD at = 0;
    while (at < got) {
      if (!volumes && decoder->IsStreamEnd()) break;
      if (progress_) progress_->CheckRate();
      // True once the output still due fits the decoder's free buffer. The subtraction cannot
      // wrap: the lengths add up to rawLength, and Take fails on a byte beyond them.
      const bool finish = rawLength - produced <= decoder->AvailableBufferSize();
      unsigned used = 0;
      if (!decoder->PushData(block.data() + at, got - at, used, finish)) {
        SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, position + at);
        return false;
      }
      unsigned size = 0;
      const unsigned char* data = decoder->FetchAllData(size);
      // A push that neither takes input nor gives output would leave this loop turning without
      // end.
      if (used == 0 && size == 0) {
        SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, position + at);
        return false;
      }
      at += used;
      // Set before Take, because Begin hands it to DuringNodeExtract.
      state.lastConsumed = used;
      if (size != 0) {
        if (!state.Take(data, size)) {
          if (state.output.IsOpen()) state.output.Close();
          return false;
        }
        produced += size;
        decoder->Clear();
      }
      extractedCompressLength_ += used;
    }
    position += got;
  }
  // Output the decoder still holds once the input is in.
  while (!decoder->IsStreamEnd()) {
    unsigned used = 0;
    // Leaving the loop here is no verdict; the check after it decides whether the stream and the
    // files are complete.
    if (!decoder->PushData(nullptr, 0, used, true)) break;
    unsigned size = 0;
    const unsigned char* data = decoder->FetchAllData(size);
    if (size == 0) break;
    if (!state.Take(data, size)) return false;
    produced += size;
    decoder->Clear();
  }
  // End closes each finished file, so one still open here lacks bytes, and its index makes the
  // check below fail.
  if (state.output.IsOpen()) state.output.Close();
  // Every file must have had all its bytes from a stream that ended.
  if (!decoder->IsStreamEnd() || state.index < state.lengths.size() || produced != rawLength) {
    SetDataError(ZNCompressProgress::ERROR_DATA_DECODE, offset + length);
    return false;
  }
  return true;
}

}  // namespace ZnLib
