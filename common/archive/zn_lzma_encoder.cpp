/*
 * Compresses memory blocks and files into LZMA data through callbacks that the LZMA library calls
 * while LzmaEnc_Encode runs. The constructor configures one encoder handle and saves its property
 * bytes, which come before the compressed data on both routes. PushData reads with ReadMemory and
 * collects output in buffer_ through WriteBuffer, for the fetch methods to hand out and Clear or
 * Reset to empty. EncodeFile and EncodeSolidFile set up a SourceReader and share EncodeStream,
 * which writes straight to the output file and leaves buffer_ alone. Nothing encodes unless the
 * constructor got as far as setting ready_.
 */
#include "common/archive/zn_lzma_encoder.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include "LzmaEnc.h"
}

#include "common/archive/zn_compress_progress.h"
#include "common/archive/zn_converter_buffer.h"
#include "common/archive/zn_lzma_encode_param.h"
#include "common/archive/zn_read_some.h"
#include "common/foundation/zn_file.h"

namespace ZnLib {

namespace {

void* EncAlloc(void*, size_t size) { return std::malloc(size); }
void EncFree(void*, void* address) { std::free(address); }
ISzAlloc g_encAlloc = {EncAlloc, EncFree};

// Reads one block of memory as the encoder's input.
struct MemoryInput {
  // Must stay the first member: the library passes back the address of this stream, and the
  // callback casts it to the whole struct. The same holds for the other callback structs here.
  ISeqInStream stream;
  const unsigned char* data;
  size_t left;
};

// Hands out at most what is left. Once left is 0 it reports a size of 0 with SZ_OK, which the
// library takes as the end of the input.
SRes ReadMemory(void* p, void* buf, size_t* size) {
  MemoryInput* in = static_cast<MemoryInput*>(p);
  const size_t taken = *size < in->left ? *size : in->left;
  if (taken != 0) std::memcpy(buf, in->data, taken);
  in->data += taken;
  in->left -= taken;
  *size = taken;
  return SZ_OK;
}

// Appends to a codec's buffer, doubling its capacity until the output fits.
struct BufferOutput {
  ISeqOutStream stream;
  ZNBuffer<unsigned char>* buffer;
};

// Returns the number of bytes stored; anything less than size makes the library stop with a write
// error.
size_t WriteBuffer(void* p, const void* buf, size_t size) {
  BufferOutput* out = static_cast<BufferOutput*>(p);
  ZNBuffer<unsigned char>& buffer = *out->buffer;
  const unsigned long long need = static_cast<unsigned long long>(buffer.GetDataLength()) + size;
  // Caps the buffer just below 2 GiB. Since doubling stops at the first capacity that reaches
  // need, the result stays below 4 GiB and fits the unsigned cast. For example, a capacity of
  // 1048576 and a need of 2500000 give 2097152, then 4194304.
  if (need > 0x7FFFFFFFull) return 0;
  unsigned long long capacity = buffer.GetCapacity() ? buffer.GetCapacity() : 1;
  while (capacity < need) capacity *= 2;
  if (capacity != buffer.GetCapacity()) buffer.SetCapacity(static_cast<unsigned>(capacity));
  std::memcpy(buffer.data() + buffer.GetDataLength(), buf, size);
  buffer.SetDataLength(static_cast<unsigned>(need));
  return size;
}

struct FileOutput {
  ISeqOutStream stream;
  ZNFile* file;
  unsigned long long* written;
};

// Writes in chunks of at most 1 GiB, so each length fits a DWORD. Bytes of a short write still
// count in written, and the short return value then fails the encode.
size_t WriteFileOutput(void* p, const void* buf, size_t size) {
  FileOutput* out = static_cast<FileOutput*>(p);
  const unsigned char* bytes = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < size) {
    const size_t chunk = size - done > 0x40000000u ? 0x40000000u : size - done;
    DWORD wrote = 0;
    if (!out->file->Write(bytes + done, static_cast<DWORD>(chunk), wrote)) break;
    *out->written += wrote;
    done += wrote;
    if (wrote != chunk) break;
  }
  return done;
}

struct ProgressBridge {
  ICompressProgress callback;
  ZNCompressProgress* progress;
  // Three values: [0] the total for the whole job, [1] the bytes done before this input, [2] the
  // size of this input.
  const unsigned long long* counters;
};

SRes ReportProgress(void* p, UInt64 inSize, UInt64) {
  ProgressBridge* bridge = static_cast<ProgressBridge*>(p);
  // The library passes -1 when the size is unknown, and then no percentage is sent. With counters
  // {1000, 200, 400} and inSize 100, the two ratios are 300 of 1000 overall and 100 of 400 for
  // this input.
  if (inSize != static_cast<UInt64>(-1)) {
    bridge->progress->Percent(
        ZNCompressProgress::Ratio(inSize + bridge->counters[1], bridge->counters[0]),
        ZNCompressProgress::Ratio(inSize, bridge->counters[2]));
  }
  // Cancelling is checked before pausing, so a cancelled job does not wait in CheckPause. The
  // error code ends LzmaEnc_Encode, and the encode method returns false.
  if (bridge->progress->CheckCancel()) return SZ_ERROR_PROGRESS;
  bridge->progress->CheckPause();
  bridge->progress->CheckRate();
  return SZ_OK;
}

}  // namespace

// The input of EncodeFile and EncodeSolidFile: one open file, or a list of
// files opened one after the other.
struct ZNLzmaEncoder::SourceReader {
  ISeqInStream stream;
  ZNFile* single = nullptr;
  const std::vector<std::wstring>* paths = nullptr;
  size_t next = 0;
  ZNFile current;
  bool currentOpen = false;
  unsigned long long total = 0;
  std::vector<unsigned long long>* sizes = nullptr;

  // Fills one request from the single file or from the list. A size of 0 with SZ_OK means the end
  // of the stream, so an empty file inside a list must be skipped and not reported. Files of 10, 0
  // and 5 bytes give reads of 10, then 5, then 0, and sizes of {10, 0, 5}.
  static SRes Read(void* p, void* buf, size_t* size) {
    SourceReader* self = static_cast<SourceReader*>(p);
    const DWORD asked = *size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(*size);
    *size = 0;
    if (asked == 0) return SZ_OK;
    if (self->single != nullptr) {
      DWORD got = 0;
      if (!internal::ReadSome(*self->single, buf, asked, got)) return SZ_ERROR_READ;
      *size = got;
      self->total += got;
      return SZ_OK;
    }
    for (;;) {
      if (!self->currentOpen) {
        if (self->next >= self->paths->size()) return SZ_OK;  // the stream ends
        const std::wstring& path = (*self->paths)[self->next++];
        if (!self->current.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN)) {
          return SZ_ERROR_READ;
        }
        self->currentOpen = true;
        // One entry is added per opened file, in path order, so sizes and paths share their
        // indexes.
        if (self->sizes != nullptr) self->sizes->push_back(0);
      }
      DWORD got = 0;
      if (!internal::ReadSome(self->current, buf, asked, got)) return SZ_ERROR_READ;
      self->total += got;
      if (self->sizes != nullptr) self->sizes->back() += got;
      // A file whose length is an exact multiple of the request stays open here; its next read
      // gets 0 bytes, closes it and moves on.
      if (got < asked) {
        // A short read ends this file; the next one continues the stream.
        self->current.Close();
        self->currentOpen = false;
      }
      if (got != 0) {
        *size = got;
        return SZ_OK;
      }
    }
  }
};

ZNLzmaEncoder::ZNLzmaEncoder(const void* param)
    : encoder_(nullptr),
      ready_(false),
      level_(5),
      dictionarySize_(0),
      properties_{},
      buffer_(DEFAULT_ENCODE_BUFFER_SIZE) {
  if (param != nullptr) {
    const int level = static_cast<const ZNLzmaEncodeParam*>(param)->level;
    // Applies only to a level given by the caller; without a parameter the level stays 5.
    level_ = (level < 0 || level > 9) ? 7 : level;
  }
  encoder_ = LzmaEnc_Create(&g_encAlloc);
  if (encoder_ == nullptr) return;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = level_;
  props.writeEndMark = 1;
  // Set before LzmaEncProps_Normalize, which fills in only what is still unset. Reading dictSize
  // after that call gives the dictionary size actually chosen for the level.
  if (level_ >= 8) props.dictSize = 0x4000000;
  LzmaEncProps_Normalize(&props);
  dictionarySize_ = props.dictSize;
  SizeT size = PROPERTY_SIZE;
  if (LzmaEnc_SetProps(encoder_, &props) != SZ_OK ||
      LzmaEnc_WriteProperties(encoder_, properties_, &size) != SZ_OK || size != PROPERTY_SIZE) {
    return;
  }
  // Reached only when the encoder exists and has accepted its properties. Reset then puts the
  // property bytes at the front of the output, so the first push lands behind them.
  ready_ = true;
  Reset();
}

ZNLzmaEncoder::~ZNLzmaEncoder() {
  if (encoder_ != nullptr) LzmaEnc_Destroy(encoder_, &g_encAlloc, &g_encAlloc);
}

// The room left before the buffer has to grow. It does not limit a push, because WriteBuffer
// enlarges the buffer as needed.
unsigned ZNLzmaEncoder::AvailableBufferSize() const {
  return buffer_.GetCapacity() - buffer_.GetDataLength();
}

// Consumes the whole block or reports none of it used. An empty block still produces a stream,
// holding just the end marker.
bool ZNLzmaEncoder::PushData(const unsigned char* data, unsigned size, unsigned& used, bool) {
  used = 0;
  if (!ready_) return false;
  MemoryInput in{{ReadMemory}, data, size};
  BufferOutput out{{WriteBuffer}, &buffer_};
  const SRes result = LzmaEnc_Encode(encoder_, &out.stream, &in.stream, nullptr, &g_encAlloc,
                                     &g_encAlloc);
  if (result != SZ_OK) return false;
  used = size;
  return true;
}

unsigned ZNLzmaEncoder::AvailableSize() const { return buffer_.GetDataLength(); }

int ZNLzmaEncoder::FetchData(unsigned char* destination, unsigned length) {
  return internal::FetchFromBuffer(buffer_, destination, length);
}

// Points into the codec's own buffer and leaves the bytes there; call Clear after using them, or
// the next push appends behind them.
unsigned char* ZNLzmaEncoder::FetchAllData(unsigned& length) {
  length = buffer_.GetDataLength();
  return buffer_.data();
}

// Drops the property bytes too if they are still there. Only Reset puts them back, so use Reset to
// begin output that must decode on its own.
void ZNLzmaEncoder::Clear() { buffer_.SetDataLength(0); }

void ZNLzmaEncoder::Reset() {
  if (buffer_.GetCapacity() < PROPERTY_SIZE) buffer_.SetCapacity(DEFAULT_ENCODE_BUFFER_SIZE);
  std::memcpy(buffer_.data(), properties_, PROPERTY_SIZE);
  buffer_.SetDataLength(PROPERTY_SIZE);
}

// Adds to written without zeroing it, so a caller can keep a running total over several calls.
// Progress is reported only when both progress and counters are given.
bool ZNLzmaEncoder::EncodeStream(SourceReader& reader, ZNFile& out, unsigned long long& written,
                                 ZNCompressProgress* progress,
                                 const unsigned long long* counters) {
  if (!ready_) return false;
  DWORD wrote = 0;
  if (!out.Write(properties_, PROPERTY_SIZE, wrote)) return false;
  written += wrote;
  if (wrote != PROPERTY_SIZE) return false;
  reader.stream.Read = SourceReader::Read;
  FileOutput sink{{WriteFileOutput}, &out, &written};
  ProgressBridge bridge{{ReportProgress}, progress, counters};
  const bool report = progress != nullptr && counters != nullptr;
  const SRes result = LzmaEnc_Encode(encoder_, &sink.stream, &reader.stream,
                                     report ? &bridge.callback : nullptr, &g_encAlloc,
                                     &g_encAlloc);
  if (result != SZ_OK) return false;
  // Ends on exact figures, since the library's last callback may come before the end of the input.
  if (report) {
    progress->Percent(ZNCompressProgress::Ratio(counters[2] + counters[1], counters[0]), 100.0);
  }
  return true;
}

bool ZNLzmaEncoder::EncodeFile(ZNFile& in, ZNFile& out, unsigned long long& written,
                               ZNCompressProgress* progress, const unsigned long long* counters,
                               unsigned long long* rawRead) {
  SourceReader reader;
  reader.single = &in;
  const bool ok = EncodeStream(reader, out, written, progress, counters);
  // Set on failure too, to the number of bytes read up to then.
  if (rawRead != nullptr) *rawRead = reader.total;
  return ok;
}

bool ZNLzmaEncoder::EncodeSolidFile(const std::vector<std::wstring>& paths, ZNFile& out,
                                    unsigned long long& written, ZNCompressProgress* progress,
                                    const unsigned long long* counters,
                                    std::vector<unsigned long long>* fileSizes) {
  SourceReader reader;
  reader.paths = &paths;
  std::vector<unsigned long long> sizes;
  reader.sizes = &sizes;
  const bool ok = EncodeStream(reader, out, written, progress, counters);
  // A file the stream never reached (an empty last file) still counts, as 0.
  sizes.resize(paths.size(), 0);
  // Handed out whether or not the encode succeeded, with one entry per path.
  if (fileSizes != nullptr) *fileSizes = sizes;
  return ok;
}

}  // namespace ZnLib
