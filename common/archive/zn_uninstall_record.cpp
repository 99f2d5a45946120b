#include "common/archive/zn_uninstall_record.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_serial.h"
#include "common/foundation/zn_staged_file.h"

namespace ZnLib {

namespace {

bool ReadExactly(ZNFile& file, void* data, unsigned size) {
  unsigned char* at = static_cast<unsigned char*>(data);
  while (size != 0) {
    DWORD got = 0;
    if (!file.Read(at, size, got) || got == 0) return false;
    at += got;
    size -= got;
  }
  return true;
}

bool ReadBlock(ZNFile& file, ZNBuffer<unsigned char>& block) {
  unsigned length = 0;
  if (!ReadExactly(file, &length, 4) || length > ZNUninstallRecord::kMaxBlock) return false;
  block.SetCapacity(length);
  block.SetDataLength(0);
  if (length == 0) return true;
  if (!ReadExactly(file, block.data(), length)) return false;
  block.SetDataLength(length);
  return true;
}

bool WriteBlock(ZNStagedFile& file, const ZNBuffer<unsigned char>& block) {
  const unsigned length = block.GetDataLength();
  return file.Write(&length, 4) && file.Write(block.data(), length);
}

class Reader {
 public:
  Reader(const unsigned char* data, unsigned size) : data_(data), size_(size) {}
  unsigned Number() {
    if (size_ - position_ < 4 || size_ < position_) throw std::bad_exception();
    unsigned value = 0;
    std::memcpy(&value, data_ + position_, 4);
    position_ += 4;
    return value;
  }
  std::wstring Text() {
    const unsigned units = Number();
    if (units > (size_ - position_) / 2) throw std::bad_exception();
    std::wstring text(units, L'\0');
    for (unsigned i = 0; i < units; ++i) {
      text[i] = static_cast<wchar_t>(data_[position_ + 2 * i] | (data_[position_ + 2 * i + 1] << 8));
    }
    position_ += units * 2;
    return text;
  }

 private:
  const unsigned char* data_;
  unsigned size_;
  unsigned position_ = 0;
};

}  // namespace

bool ZNUninstallRecord::Read(const std::wstring& path) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return false;
  unsigned char head[5] = {0};
  if (!ReadExactly(file, head, 5) || std::memcmp(head, "ZNUT", 4) != 0 || head[4] == 0) return false;
  version = head[4];
  if (!ReadBlock(file, entries) || !CheckEntries(entries) || !ReadBlock(file, registry)) return false;
  tasks.SetDataLength(0);
  regText.SetDataLength(0);
  metadata.SetDataLength(0);
  if (version == 1) return true;
  return ReadBlock(file, tasks) && ReadBlock(file, regText) && ReadBlock(file, metadata);
}

bool ZNUninstallRecord::Write(const std::wstring& path, bool replace) const {
  // What Read would refuse is never written.
  for (const ZNBuffer<unsigned char>* block : {&entries, &registry, &tasks, &regText, &metadata}) {
    if (block->GetDataLength() > kMaxBlock) return false;
  }
  if (!CheckEntries(entries)) return false;
  // Written beside and put in place whole: a failed write leaves the record
  // that was there. The file beside is one this call makes under a name of
  // its own: a file of that name is someone else's. Without replace the
  // commit fails when a record is there: one that appeared since the caller
  // looked is never overwritten.
  ZNStagedFile file(path, ZNStagedFile::Name::kOwn, L".new");
  const unsigned char head[5] = {'Z', 'N', 'U', 'T', kVersion};
  return file.OpenForWrites() && file.Write(head, 5) && WriteBlock(file, entries) &&
         WriteBlock(file, registry) && WriteBlock(file, tasks) && WriteBlock(file, regText) &&
         WriteBlock(file, metadata) && file.Commit(replace);
}

std::wstring ZNUninstallRecord::UniqueName(const std::wstring& path, const wchar_t* suffix) {
  static std::atomic<unsigned> counter(0);
  // Of one length whatever the process id, the clock or the count of names
  // given so far: the journal and the record name these places, and a name
  // that grows by a digit as a process goes on makes what they write (and
  // where a full disk stops them) depend on how long the process has run.
  wchar_t part[32] = {};
  swprintf(part, 32, L".%08lX-%08lX-%08X", static_cast<unsigned long>(GetCurrentProcessId()),
           static_cast<unsigned long>(GetTickCount()), ++counter);
  return path + part + suffix;
}

bool ZNUninstallRecord::CheckEntries(const ZNBuffer<unsigned char>& block) {
  const unsigned size = block.GetDataLength();
  const unsigned char* data = block.data();
  unsigned position = 0;
  while (position < size) {
    if (size - position < 4) return false;
    unsigned bytes = 0;
    std::memcpy(&bytes, data + position, 4);
    position += 4;
    if (bytes % 2 != 0 || bytes > size - position) return false;
    position += bytes;
  }
  return true;
}

bool ZNUninstallRecord::ParseEntries(const ZNBuffer<unsigned char>& block, std::vector<std::wstring>& out) {
  if (!CheckEntries(block)) return false;
  const unsigned size = block.GetDataLength();
  const unsigned char* data = block.data();
  unsigned position = 0;
  while (position < size) {
    unsigned bytes = 0;
    std::memcpy(&bytes, data + position, 4);
    position += 4;
    std::wstring entry(bytes / 2, L'\0');
    for (unsigned i = 0; i < bytes / 2; ++i) {
      entry[i] = static_cast<wchar_t>(data[position + 2 * i] | (data[position + 2 * i + 1] << 8));
    }
    out.push_back(std::move(entry));
    position += bytes;
  }
  return true;
}

void ZNUninstallRecord::AppendEntry(ZNBuffer<unsigned char>& block, const std::wstring& entry) {
  const unsigned long long wide = static_cast<unsigned long long>(entry.size()) * 2;
  const unsigned long long needed = static_cast<unsigned long long>(block.GetDataLength()) + 4 + wide;
  if (wide > kMaxBlock || needed > 0xFFFFFFFFull) throw std::length_error("uninstall entry list too long");
  // Room doubles: an installation appends one entry per file, and growing
  // by a fixed step would copy the whole list again for every few entries.
  if (needed > block.GetCapacity()) {
    unsigned long long grown = static_cast<unsigned long long>(block.GetCapacity()) * 2;
    if (grown < needed) grown = needed;
    if (grown > 0xFFFFFFFFull) grown = 0xFFFFFFFFull;
    block.SetCapacity(static_cast<unsigned>(grown));
  }
  const unsigned bytes = static_cast<unsigned>(wide);
  const unsigned length = block.GetDataLength();
  std::memcpy(block.data() + length, &bytes, 4);
  if (bytes != 0) std::memcpy(block.data() + length + 4, entry.data(), bytes);
  block.SetDataLength(length + 4 + bytes);
}

void ZNUninstallRecord::ReadLines(const unsigned char* data, unsigned size, std::vector<std::wstring>& out) {
  Reader reader(data, size);
  const unsigned count = reader.Number();
  std::vector<std::wstring> lines;
  for (unsigned i = 0; i < count; ++i) lines.push_back(reader.Text());
  out.insert(out.end(), lines.begin(), lines.end());
}

void ZNUninstallRecord::WriteLines(const std::vector<std::wstring>& lines, ZNBuffer<unsigned char>& out) {
  out.SetDataLength(0);
  ZNSerial serial(out);
  serial.Write(lines);
}

void ZNUninstallRecord::ReadMap(const unsigned char* data, unsigned size,
                                std::map<std::wstring, std::wstring>& out) {
  Reader reader(data, size);
  const unsigned count = reader.Number();
  std::map<std::wstring, std::wstring> pairs;
  for (unsigned i = 0; i < count; ++i) {
    const std::wstring key = reader.Text();
    const std::wstring value = reader.Text();
    pairs.insert(std::make_pair(key, value));
  }
  for (const auto& pair : pairs) out.insert(pair);
}

void ZNUninstallRecord::WriteMap(const std::map<std::wstring, std::wstring>& pairs, ZNBuffer<unsigned char>& out) {
  out.SetDataLength(0);
  ZNSerial serial(out);
  serial.Write(pairs);
}

}  // namespace ZnLib
