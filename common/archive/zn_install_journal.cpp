/*
 * Logs an installation's changes as tagged binary entries, so that a later reader can tell what
 * was made, copied, replaced or written. Once Create or OpenToAppend has opened the file, the
 * recording calls build payloads and pass them to Put, which flushes them to disk or takes them
 * off again and throws; with no journal open they do nothing. Read parses the same layout back
 * into a Contents, and Write stores a Contents as a complete new journal. PlacedBy, PlacedAt and
 * PlacedIn gather the volume, index and times by which entries identify files.
 */
#include "common/archive/zn_install_journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_staged_file.h"

namespace ZnLib {

namespace {

// Version 2 names a copy before it is made ('K' once it is whole); a
// version 1 journal named each copy once it was made.
const unsigned char kHead[5] = {'Z', 'N', 'U', 'J', 2};

// Both hooks are process-wide and shared by all journal objects; null leaves the ordinary
// behaviour. The write function replaces WriteFile in WriteFlushed, the step hook is called at the
// end of Put.
std::atomic<ZNInstallJournal::StepHook> g_stepHook(nullptr);
std::atomic<ZNFile::WriteFunction> g_writeForTesting(nullptr);

// Low byte first, whatever the machine: 0x01020304 is stored as 04 03 02 01. GetNumber is its
// exact reverse, and 64-bit values are stored as two such numbers, low half first.
void PutNumber(std::vector<unsigned char>& out, unsigned value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Neither a length nor a terminator is stored. The caller puts a count in front, or places the
// text last so that it runs to the end of the payload.
void PutUnits(std::vector<unsigned char>& out, const std::wstring& text) {
  for (wchar_t c : text) {
    out.push_back(static_cast<unsigned char>(c & 0xFF));
    out.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
  }
}

// Reads four bytes with no bounds check, so the caller has to make sure they are there. Each byte
// is widened to unsigned before the shift, as a top byte of 0x80 or more would not fit a signed
// int.
unsigned GetNumber(const unsigned char* data) {
  return static_cast<unsigned>(data[0]) | (static_cast<unsigned>(data[1]) << 8) |
         (static_cast<unsigned>(data[2]) << 16) | (static_cast<unsigned>(data[3]) << 24);
}

// Units of UTF-16LE; false for an odd byte count.
bool GetUnits(const unsigned char* data, size_t size, std::wstring& out) {
  if (size % 2 != 0) return false;
  out.assign(size / 2, L'\0');
  for (size_t i = 0; i < size / 2; ++i) out[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return true;
}

// An entry is one tag byte, the payload's length in four bytes, then the payload: 10 bytes of
// payload take 15 in the file. Entries are appended to `out`, so several can be gathered in one
// buffer and written together.
void PutEntry(std::vector<unsigned char>& out, unsigned char tag, const std::vector<unsigned char>& payload) {
  out.push_back(tag);
  PutNumber(out, static_cast<unsigned>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Only the path carries a count; the copy's length is whatever remains. A path of 3 units and a
// copy of 2 give 4 + 6 + 4 = 14 bytes.
std::vector<unsigned char> CopyPayload(const std::wstring& path, const std::wstring& copy) {
  std::vector<unsigned char> payload;
  PutNumber(payload, static_cast<unsigned>(path.size()));
  PutUnits(payload, path);
  PutUnits(payload, copy);
  return payload;
}

// The size stands last, in eight bytes, so that a reader can take those off the end and parse the
// rest with GetCopy like a 'C' payload.
std::vector<unsigned char> WholePayload(const std::wstring& path, const std::wstring& copy, unsigned long long size) {
  std::vector<unsigned char> payload = CopyPayload(path, copy);
  PutNumber(payload, static_cast<unsigned>(size & 0xFFFFFFFFu));
  PutNumber(payload, static_cast<unsigned>(size >> 32));
  return payload;
}

// The path and copy of a 'C' payload (and of a 'K' one without its size).
bool GetCopy(const unsigned char* payload, size_t length, std::wstring& path, std::wstring& copy) {
  if (length < 4) return false;
  const size_t units = GetNumber(payload);
  // The count is compared by dividing the space left, since doubling a damaged count could
  // overflow a 32-bit size_t. A payload of 14 bytes allows at most (14 - 4) / 2 = 5 units.
  if (units > (length - 4) / 2) return false;
  return GetUnits(payload + 4, units * 2, path) && GetUnits(payload + 4 + units * 2, length - 4 - units * 2, copy);
}

std::vector<unsigned char> TextPayload(const std::wstring& text) {
  std::vector<unsigned char> payload;
  PutUnits(payload, text);
  return payload;
}

void PutText(std::vector<unsigned char>& out, const std::wstring& text) {
  PutNumber(out, static_cast<unsigned>(text.size()));
  PutUnits(out, text);
}

// Flags first, then five texts, each with its own count. A key that existed and was removed from
// an existing section has flags 1 + 2 + 4 = 7. The order of the texts has to stay the same as in
// ReadIniPayload, as nothing in the payload names them.
std::vector<unsigned char> IniPayload(const ZNInstallJournal::IniValue& value) {
  std::vector<unsigned char> payload;
  PutNumber(payload, (value.existed ? 1u : 0u) | (value.sectionExisted ? 2u : 0u) | (value.removed ? 4u : 0u));
  for (const std::wstring* text : {&value.file, &value.section, &value.key, &value.written, &value.old}) {
    PutText(payload, *text);
  }
  return payload;
}

bool ReadIniPayload(const unsigned char* data, size_t size, ZNInstallJournal::IniValue& value) {
  if (size < 4) return false;
  const unsigned flags = GetNumber(data);
  value.existed = (flags & 1u) != 0;
  value.sectionExisted = (flags & 2u) != 0;
  value.removed = (flags & 4u) != 0;
  size_t at = 4;
  for (std::wstring* text : {&value.file, &value.section, &value.key, &value.written, &value.old}) {
    // `at` never passes `size`, because each step was checked before it was taken; the subtraction
    // therefore can't wrap around.
    if (size - at < 4) return false;
    const size_t units = GetNumber(data + at);
    at += 4;
    if (units > (size - at) / 2) return false;
    GetUnits(data + at, units * 2, *text);
    at += units * 2;
  }
  // Bytes left over after the fifth text mean damage, as does a value that names no file. Section,
  // key and both values may be empty.
  return at == size && !value.file.empty();
}

// Eight numbers, 32 bytes, come before the path; ReadPlacedPayload reads them at fixed offsets, so
// a field added or moved here has to be moved there too.
std::vector<unsigned char> PlacedPayload(const std::wstring& path, const ZNInstallJournal::Placed& placed) {
  std::vector<unsigned char> payload;
  PutNumber(payload, (placed.there ? 1u : 0u) | (placed.stale ? 2u : 0u));
  PutNumber(payload, placed.volume);
  PutNumber(payload, placed.indexHigh);
  PutNumber(payload, placed.indexLow);
  PutNumber(payload, static_cast<unsigned>(placed.created & 0xFFFFFFFFu));
  PutNumber(payload, static_cast<unsigned>(placed.created >> 32));
  PutNumber(payload, static_cast<unsigned>(placed.written & 0xFFFFFFFFu));
  PutNumber(payload, static_cast<unsigned>(placed.written >> 32));
  PutUnits(payload, path);
  return payload;
}

std::vector<unsigned char> WrittenPayload(const std::wstring& path, const ZNInstallJournal::Written& file) {
  std::vector<unsigned char> payload;
  for (const unsigned long long value : {file.size, file.written}) {
    PutNumber(payload, static_cast<unsigned>(value & 0xFFFFFFFFu));
    PutNumber(payload, static_cast<unsigned>(value >> 32));
  }
  PutUnits(payload, path);
  return payload;
}

bool ReadWrittenPayload(const unsigned char* data, size_t size, std::wstring& path, ZNInstallJournal::Written& file) {
  if (size < 16) return false;
  file.size = GetNumber(data) | (static_cast<unsigned long long>(GetNumber(data + 4)) << 32);
  file.written = GetNumber(data + 8) | (static_cast<unsigned long long>(GetNumber(data + 12)) << 32);
  return GetUnits(data + 16, size - 16, path) && !path.empty();
}

// Holds the volume and index but no flags and no times. ReadKeptAsPayload sets `there` itself and
// leaves the times as the caller's Placed had them.
std::vector<unsigned char> KeptAsPayload(const std::wstring& copy, const ZNInstallJournal::Placed& placed) {
  std::vector<unsigned char> payload;
  PutNumber(payload, placed.volume);
  PutNumber(payload, placed.indexHigh);
  PutNumber(payload, placed.indexLow);
  PutUnits(payload, copy);
  return payload;
}

bool ReadKeptAsPayload(const unsigned char* data, size_t size, std::wstring& copy, ZNInstallJournal::Placed& placed) {
  if (size < 12) return false;
  placed.there = true;
  placed.volume = GetNumber(data);
  placed.indexHigh = GetNumber(data + 4);
  placed.indexLow = GetNumber(data + 8);
  return GetUnits(data + 12, size - 12, copy) && !copy.empty();
}

bool ReadPlacedPayload(const unsigned char* data, size_t size, std::wstring& path, ZNInstallJournal::Placed& placed) {
  if (size < 32) return false;
  placed.there = (GetNumber(data) & 1u) != 0;
  placed.stale = (GetNumber(data) & 2u) != 0;
  placed.volume = GetNumber(data + 4);
  placed.indexHigh = GetNumber(data + 8);
  placed.indexLow = GetNumber(data + 12);
  placed.created = GetNumber(data + 16) | (static_cast<unsigned long long>(GetNumber(data + 20)) << 32);
  placed.written = GetNumber(data + 24) | (static_cast<unsigned long long>(GetNumber(data + 28)) << 32);
  return GetUnits(data + 32, size - 32, path) && !path.empty();
}

}  // namespace

// Closing leaves the journal on disk, where a later run can read it; deleting it takes a call to
// Remove.
ZNInstallJournal::~ZNInstallJournal() { Close(); }

// Gives the serial of the volume that holds `folder`, asking the system once per folder spelling
// and then answering from known_. The key ignores case but nothing else, so the same folder with a
// trailing backslash is a second key. A failure isn't remembered, and the next call asks again.
bool ZNInstallJournal::VolumeSerials::Of(const std::wstring& folder, HANDLE file, DWORD& serial) {
  std::wstring key = folder;
  for (wchar_t& c : key) c = static_cast<wchar_t>(towlower(c));
  const auto known = known_.find(key);
  if (known != known_.end()) {
    serial = known->second;
    return true;
  }
  // A handle the caller passed is only borrowed. One opened here is closed here, on success and on
  // failure; FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    opened = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    file = opened;
  }
  const bool asked = GetVolumeInformationByHandleW(file, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) != FALSE;
  if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
  if (!asked) return false;
  known_[key] = serial;
  return true;
}

namespace {

// The file's index on its volume, as GetFileInformationByHandle gives it,
// without the volume's serial that call asks for too.
using QueryInformationFile = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, ULONG);
constexpr ULONG kFileInternalInformation = 6;

bool FileIndex(HANDLE file, DWORD& high, DWORD& low) {
  // Looked up once, on the first call, and kept in the static. Where the function can't be found,
  // each call returns false and PlacedBy takes its other way.
  static const QueryInformationFile query = reinterpret_cast<QueryInformationFile>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return false;
  // Laid out like the IO_STATUS_BLOCK the call fills: a pointer-sized status and a pointer-sized
  // count.
  struct {
    void* pointer;
    ULONG_PTR information;
  } status = {};
  LARGE_INTEGER index = {};
  // The call returns an NTSTATUS, in which errors are negative; zero and positive values are
  // successes.
  if (query(file, &status, &index, sizeof(index), kFileInternalInformation) < 0) return false;
  high = static_cast<DWORD>(static_cast<unsigned long long>(index.QuadPart) >> 32);
  low = static_cast<DWORD>(static_cast<unsigned long long>(index.QuadPart) & 0xFFFFFFFFu);
  return true;
}

}  // namespace

// Identifies an open file in one of two ways. With a serial cache it asks for times and index
// separately and takes the volume from the cache; without one, or when a step of that fails, it
// asks GetFileInformationByHandle for everything at once. A folder, or a file neither way can
// read, gives an empty Placed. The handle stays the caller's to close.
ZNInstallJournal::Placed ZNInstallJournal::PlacedBy(HANDLE file, const std::wstring& path, VolumeSerials* serials) {
  Placed placed;
  FILE_BASIC_INFO basic = {};
  const size_t slash = path.find_last_of(L"\\/");
  // The tests run in order and stop at the first that fails. A folder also ends up in this branch,
  // where the second attribute test turns it away.
  if (serials == nullptr || slash == std::wstring::npos ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !FileIndex(file, placed.indexHigh, placed.indexLow) ||
      !serials->Of(path.substr(0, slash), file, placed.volume)) {
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileInformationByHandle(file, &information) &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      placed.there = true;
      placed.volume = information.dwVolumeSerialNumber;
      placed.indexHigh = information.nFileIndexHigh;
      placed.indexLow = information.nFileIndexLow;
      placed.created = (static_cast<unsigned long long>(information.ftCreationTime.dwHighDateTime) << 32) |
                       information.ftCreationTime.dwLowDateTime;
      placed.written = (static_cast<unsigned long long>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                       information.ftLastWriteTime.dwLowDateTime;
    } else {
      // FileIndex may have filled in the index before a later test failed, so the record is reset
      // as a whole and no half of an identity gets out.
      placed = Placed();
    }
    return placed;
  }
  // Both ways give times in 100-nanosecond ticks as one 64-bit number, so records made by either
  // can be compared.
  placed.there = true;
  placed.created = static_cast<unsigned long long>(basic.CreationTime.QuadPart);
  placed.written = static_cast<unsigned long long>(basic.LastWriteTime.QuadPart);
  return placed;
}

// Lists the files of one folder with their identities in a few calls, without opening each file.
// Keys are bare file names in lower case; subfolders are left out. A folder that can't be opened,
// or whose volume serial can't be had, gives an empty map.
std::map<std::wstring, ZNInstallJournal::Placed> ZNInstallJournal::PlacedIn(const std::wstring& folder,
                                                                           VolumeSerials* serials) {
  std::map<std::wstring, Placed> files;
  const HANDLE listing = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (listing == INVALID_HANDLE_VALUE) return files;
  DWORD volume = 0;
  VolumeSerials own;
  // The folder's own handle answers for the serial, and one serial serves all entries. A caller
  // without a cache gets one that lasts for this call.
  if (!(serials != nullptr ? serials : &own)->Of(folder, listing, volume)) {
    CloseHandle(listing);
    return files;
  }
  // Entries are aligned to 8 bytes: the buffer is too.
  std::vector<unsigned long long> buffer(64 * 1024 / sizeof(unsigned long long));
  // The buffer holds 8192 elements of 8 bytes, 64 KB. The first call uses the class that starts
  // the listing over, the following ones the class that continues it; the loop ends when a call
  // fails, as it does once no entries are left.
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
       GetFileInformationByHandleEx(listing, kind, buffer.data(), static_cast<DWORD>(buffer.size() * 8));
       kind = FileIdBothDirectoryInfo) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      // A number of 0 or all ones is none (some network file systems list
      // no number): that file is asked on its own (PlacedAt).
      const unsigned long long number = static_cast<unsigned long long>(entry->FileId.QuadPart);
      if ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && number != 0 && number != ~0ull) {
        // FileNameLength counts bytes and the name has no terminating zero, so the length is
        // halved and passed along explicitly.
        std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (!name.empty()) CharLowerBuffW(&name[0], static_cast<DWORD>(name.size()));
        Placed placed;
        placed.there = true;
        placed.volume = volume;
        placed.indexHigh = static_cast<DWORD>(number >> 32);
        placed.indexLow = static_cast<DWORD>(number & 0xFFFFFFFFu);
        placed.created = static_cast<unsigned long long>(entry->CreationTime.QuadPart);
        placed.written = static_cast<unsigned long long>(entry->LastWriteTime.QuadPart);
        files[name] = placed;
      }
      // An offset of 0 marks the last entry in this buffer, not the last in the folder: the outer
      // loop then asks for more.
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  CloseHandle(listing);
  return files;
}

// Asking for attributes alone lets the open succeed even where another program holds the file
// without sharing it. Without FILE_FLAG_BACKUP_SEMANTICS a folder can't be opened, so it gives an
// empty Placed like a missing file.
ZNInstallJournal::Placed ZNInstallJournal::PlacedAt(const std::wstring& path, VolumeSerials* serials) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Placed();
  const Placed placed = PlacedBy(file, path, serials);
  CloseHandle(file);
  return placed;
}

// Compares the last write time exactly, and the size unless `expected` holds kAnySize. A missing
// path or a folder never matches.
bool ZNInstallJournal::Written::Is(const std::wstring& path, const Written& expected) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const unsigned long long written =
      (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return written == expected.written && (expected.size == kAnySize || size == expected.size);
}

void ZNInstallJournal::SetStepHookForTesting(StepHook hook) { g_stepHook = hook; }

void ZNInstallJournal::SetWriteFunctionForTesting(ZNFile::WriteFunction write) { g_writeForTesting = write; }

// True only when all bytes were written and the flush succeeded too, so that an entry is on disk
// before the change it names is begun. Fewer bytes than asked for count as a failure. The test
// function replaces the write alone; the flush stays real.
bool ZNInstallJournal::WriteFlushed(const void* data, DWORD count, DWORD& written) {
  written = 0;
  const ZNFile::WriteFunction replaced = g_writeForTesting;
  const BOOL ok = replaced != nullptr ? replaced(file_.GetHandle(), data, count, &written)
                                      : WriteFile(file_.GetHandle(), data, count, &written, nullptr);
  return ok && written == count && FlushFileBuffers(file_.GetHandle());
}

// CREATE_NEW refuses a path that already exists, so a journal left by an earlier run is never
// overwritten. If the head can't be written the new file is deleted again, or it would later be
// met as something that is no journal.
bool ZNInstallJournal::Create(const std::wstring& path) {
  Close();
  if (!file_.Create(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL)) return false;
  DWORD written = 0;
  if (!WriteFlushed(kHead, sizeof(kHead), written)) {
    file_.Close();
    DeleteFileW(path.c_str());
    return false;
  }
  path_ = path;
  steps_ = 0;
  torn_ = false;
  // Both sets hold what has been written to this journal, so that Made and Announce write a name
  // once.
  named_.clear();
  noted_.clear();
  return true;
}

bool ZNInstallJournal::OpenToAppend(const std::wstring& path) {
  Close();
  if (!file_.Create(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return false;
  // Behind the last whole entry: one cut short at the end (an append that
  // was stopped) is dropped, or the next would be read as part of it.
  bool whole = false;
  Contents contents;
  bool exists = false;
  std::vector<unsigned char> bytes;
  Unread why = Unread::kRead;
  // Read runs first to check that the entries make sense; only then are the raw bytes walked for
  // the place where the last whole entry ends. A journal that is damaged or of another kind is
  // closed unchanged.
  if (Read(path, contents, exists) && ReadBytes(path, bytes, why) && bytes.size() >= sizeof(kHead)) {
    size_t at = sizeof(kHead);
    // With the head of 5 bytes and one entry of 10 payload bytes, `at` moves from 5 to 20. In a
    // file of 22 bytes the remaining 2 are too few for an entry's tag and length, so the file is
    // cut at 20.
    while (bytes.size() - at >= 5 && GetNumber(&bytes[at + 1]) <= bytes.size() - at - 5) {
      at += 5 + GetNumber(&bytes[at + 1]);
    }
    unsigned long long end = 0;
    // The seek also leaves the file position at the new end, which is where Put takes its starting
    // point from.
    whole = file_.Seek(static_cast<long long>(at), FILE_BEGIN, end) && file_.SetEndOfFile();
  }
  if (!whole) {
    file_.Close();
    return false;
  }
  path_ = path;
  steps_ = 0;
  torn_ = false;
  named_.clear();
  return true;
}

void ZNInstallJournal::Close() { file_.Close(); }

// path_ outlasts Close, so this works on a journal already closed. A file that is gone already
// counts as removed; when deletion fails path_ is kept and the call can be repeated.
bool ZNInstallJournal::Remove() {
  Close();
  if (path_.empty()) return true;
  const bool gone = DeleteFileW(path_.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  if (gone) path_.clear();
  return gone;
}

void ZNInstallJournal::Append(unsigned char tag, const std::vector<unsigned char>& payload) {
  if (!file_.IsOpen()) return;
  std::vector<unsigned char> bytes;
  PutEntry(bytes, tag, payload);
  Put(bytes);
}

// Writes one or more finished entries with a single write and flush. On return they are on disk;
// on an exception the caller must not make the change they name.
void ZNInstallJournal::Put(const std::vector<unsigned char>& bytes) {
  // The position before the write is the end of the last whole entry, and the place to cut back to
  // if this write fails.
  unsigned long long end = 0;
  if (torn_ || !file_.GetPosition(end)) throw std::runtime_error("the installation journal cannot be written");
  DWORD written = 0;
  if (!WriteFlushed(bytes.data(), static_cast<DWORD>(bytes.size()), written)) {
    // Cut short (a full disk), the entry is taken off again: the journal
    // ends at its last whole entry, and the caller that goes on without
    // this change may still name the next. Part of it left would make the
    // next read as part of it, and the whole journal unreadable.
    unsigned long long at = 0;
    // Whatever the count says: a failed write may have moved the file on.
    if (!file_.Seek(static_cast<long long>(end), FILE_BEGIN, at) || !file_.SetEndOfFile()) {
      // The remains of an entry could not be cut off, so nothing may follow them: from now on each
      // Put throws at once, until Create or OpenToAppend clears the flag.
      torn_ = true;
    }
    throw std::runtime_error("the installation journal cannot be written");
  }
  const StepHook hook = g_stepHook.load();
  // Runs after the flush, with the number of writes made so far while a hook was set. A group of
  // entries put in one buffer counts as one step.
  if (hook != nullptr) hook(++steps_);
}

void ZNInstallJournal::Made(const std::wstring& entry) {
  if (!file_.IsOpen() || named_.count(entry) != 0) return;
  Append('E', TextPayload(entry));
  // Noted only after Append returned: if it threw, the name is still unwritten and the next call
  // tries again.
  named_.insert(entry);
}

// Names a whole batch of changes before they are made, at the cost of one flush instead of one for
// each. Entries and files named earlier are left out, while copies are written each time; when
// nothing remains, the file isn't touched.
void ZNInstallJournal::Announce(const std::vector<std::wstring>& entries,
                                const std::vector<std::pair<std::wstring, std::wstring>>& taken,
                                const std::vector<std::pair<std::wstring, Written>>& files) {
  if (!file_.IsOpen()) return;
  std::vector<unsigned char> bytes;
  std::vector<std::wstring> fresh, freshFiles;
  for (const std::wstring& entry : entries) {
    if (named_.count(entry) != 0) continue;
    PutEntry(bytes, 'E', TextPayload(entry));
    fresh.push_back(entry);
  }
  for (const auto& copy : taken) {
    PutEntry(bytes, 'C', CopyPayload(copy.first, copy.second));
    // kAnySize marks the copy as whole without saying how large it is. The 'K' has to name the
    // same path and copy as the 'C', since the reader matches them by that pair.
    PutEntry(bytes, 'K', WholePayload(copy.first, copy.second, kAnySize));
  }
  for (const auto& file : files) {
    if (noted_.count(file.first) != 0) continue;
    PutEntry(bytes, 'T', WrittenPayload(file.first, file.second));
    freshFiles.push_back(file.first);
  }
  if (bytes.empty()) return;
  Put(bytes);
  // The names are collected in `fresh` and `freshFiles` until Put has returned, so that a failed
  // write leaves none of them marked as written.
  named_.insert(fresh.begin(), fresh.end());
  noted_.insert(freshFiles.begin(), freshFiles.end());
}

void ZNInstallJournal::Left(const std::wstring& path, const Placed& placed) {
  if (!placed.there) return;
  Append('M', PlacedPayload(path, placed));
}

// Goes before the copying, and CopyWhole after it. A run stopped between the two leaves a 'C'
// without a 'K', by which a reader knows that the copy may be incomplete.
void ZNInstallJournal::Copied(const std::wstring& path, const std::wstring& copy) {
  Append('C', CopyPayload(path, copy));
}

// Unlike Copied followed by CopyWhole, this names the copy and calls it whole in one write.
void ZNInstallJournal::Taken(const std::wstring& path, const std::wstring& copy) {
  if (!file_.IsOpen()) return;
  std::vector<unsigned char> bytes;
  PutEntry(bytes, 'C', CopyPayload(path, copy));
  PutEntry(bytes, 'K', WholePayload(path, copy, kAnySize));
  Put(bytes);
}

// Puts up to four entries in one write: the copy, that it is whole if `whole` says so, that it
// took the path's place, and a stale mark under `note`. On reading, that mark replaces the
// identity recorded earlier under the same name.
void ZNInstallJournal::TookPlace(const std::wstring& path, const std::wstring& copy, bool whole,
                                 const std::wstring& note) {
  if (!file_.IsOpen()) return;
  std::vector<unsigned char> bytes;
  PutEntry(bytes, 'C', CopyPayload(path, copy));
  if (whole) PutEntry(bytes, 'K', WholePayload(path, copy, kAnySize));
  PutEntry(bytes, 'O', CopyPayload(path, copy));
  Placed stale;
  stale.stale = true;
  PutEntry(bytes, 'W', PlacedPayload(note, stale));
  Put(bytes);
}

void ZNInstallJournal::CopyWhole(const std::wstring& path, const std::wstring& copy, unsigned long long size) {
  Append('K', WholePayload(path, copy, size));
}

void ZNInstallJournal::CopyFolder(const std::wstring& folder) { Append('F', TextPayload(folder)); }

// The view comes first in four bytes, and the serialized key runs to the end of the payload;
// ReadWhole hands Deserial exactly that remainder.
void ZNInstallJournal::Registry(const ZNRegKey& inverse, DWORD view) {
  std::vector<unsigned char> payload;
  PutNumber(payload, view);
  const ZNBuffer<unsigned char> serial = inverse.Serial();
  payload.insert(payload.end(), serial.data(), serial.data() + serial.GetDataLength());
  Append('R', payload);
}

void ZNInstallJournal::IniWrite(const IniValue& value) { Append('I', IniPayload(value)); }

// Nothing already in the file is taken out. The entry tells the reader to drop the ini values from
// index `from` on, except those whose file is in `staying`. With five values read and `from` 2,
// the first two stay and the other three go unless their file is listed.
void ZNInstallJournal::Withdraw(size_t from, const std::vector<std::wstring>& staying) {
  std::vector<unsigned char> payload;
  PutNumber(payload, static_cast<unsigned>(from));
  PutNumber(payload, static_cast<unsigned>(staying.size()));
  for (const std::wstring& file : staying) PutText(payload, file);
  Append('X', payload);
}

void ZNInstallJournal::Stale(const std::wstring& path) {
  Placed stale;
  stale.stale = true;
  Note(path, stale);
}

// Notes are kept by path when read, so a later one for the same path replaces the earlier. Stale
// relies on this to cancel an identity.
void ZNInstallJournal::Note(const std::wstring& path, const Placed& placed) {
  Append('W', PlacedPayload(path, placed));
}

void ZNInstallJournal::Note(const std::map<std::wstring, Placed>& notes) {
  if (!file_.IsOpen() || notes.empty()) return;
  std::vector<unsigned char> bytes;
  for (const auto& note : notes) PutEntry(bytes, 'W', PlacedPayload(note.first, note.second));
  Put(bytes);
}

bool ZNInstallJournal::ReadBytes(const std::wstring& path, std::vector<unsigned char>& bytes, Unread& why) {
  // Set in advance, so that a failed open, size query or read is reported as a file that can't be
  // got at now, and not as damage.
  why = Unread::kHeld;
  ZNFile file;
  // Sharing for writing is needed because OpenToAppend calls this while its own write handle is
  // open.
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  unsigned long long size = 0;
  if (!file.GetSize(size)) return false;
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (size > kMaxSize) {
    why = Unread::kDamaged;
    return false;
  }
  bytes.assign(static_cast<size_t>(size), 0);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    // One read may give fewer bytes than asked for, hence the loop. Zero bytes before the expected
    // size means the file got shorter meanwhile, and ends it as a failure.
    if (!file.Read(bytes.data() + done, static_cast<DWORD>(bytes.size() - done), got) || got == 0) return false;
    done += got;
  }
  return true;
}

// Returns false both for a missing journal and for one that can't be read; `exists` tells them
// apart. For a missing one the reason is kRead, as there was nothing that failed to be read.
bool ZNInstallJournal::Read(const std::wstring& path, Contents& out, bool& exists, Unread* why) {
  Unread ignored = Unread::kRead;
  Unread& reason = why != nullptr ? *why : ignored;
  reason = Unread::kHeld;
  const bool read = ReadWhole(path, out, exists, reason);
  if (read || !exists) reason = Unread::kRead;
  return read;
}

// Walks the entries from the front and sorts them into `out` by tag. `why` is moved on as the
// checks are passed, so any return of false carries the reason of the stage it came from. After a
// failure `out` may hold the entries read before the bad one, so the return value has to be
// checked first.
bool ZNInstallJournal::ReadWhole(const std::wstring& path, Contents& out, bool& exists, Unread& why) {
  out = Contents();
  exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!exists) return false;
  std::vector<unsigned char> bytes;
  if (!ReadBytes(path, bytes, why)) return false;
  why = Unread::kNotAJournal;
  // Compares the four letters only; the version byte is looked at on its own, so that an
  // unsupported version is told from a file of another kind.
  if (bytes.size() < sizeof(kHead) || std::memcmp(bytes.data(), kHead, sizeof(kHead) - 1) != 0) return false;
  why = Unread::kDamaged;
  const unsigned char version = bytes[sizeof(kHead) - 1];
  if (version != 1 && version != kHead[sizeof(kHead) - 1]) return false;
  size_t at = sizeof(kHead);
  // An entry that runs past the end was being written when the run ended:
  // its change never began.
  while (bytes.size() - at >= 5) {
    const unsigned char tag = bytes[at];
    const size_t length = GetNumber(&bytes[at + 1]);
    if (length > bytes.size() - at - 5) break;
    const unsigned char* payload = bytes.data() + at + 5;
    // Moved past the entry before its payload is parsed, so no branch below has to see to it.
    at += 5 + length;
    std::wstring text;
    if (tag == 'E' || tag == 'F') {
      if (!GetUnits(payload, length, text)) return false;
      (tag == 'E' ? out.made : out.folders).push_back(text);
    } else if (tag == 'C') {
      std::wstring copy;
      if (!GetCopy(payload, length, text, copy)) return false;
      out.copies.emplace_back(text, copy);
      // A version 1 journal has no separate mark for a finished copy, so naming it is taken as
      // proof that it is whole. An empty copy name stands for no copy and gets no such mark.
      if (version == 1 && !copy.empty()) out.whole[{text, copy}] = kAnySize;
    } else if (tag == 'K') {
      std::wstring copy;
      // Twelve bytes are the least possible: four for the path's count and eight for the size,
      // which are held back from GetCopy.
      if (length < 12 || !GetCopy(payload, length - 8, text, copy)) return false;
      const unsigned long long size =
          GetNumber(payload + length - 8) | (static_cast<unsigned long long>(GetNumber(payload + length - 4)) << 32);
      out.whole[{text, copy}] = size;
    } else if (tag == 'R') {
      if (length < 4) return false;
      ZNRegKey key;
      if (!key.Deserial(payload + 4, static_cast<unsigned>(length - 4))) return false;
      out.registry.emplace_back(key, GetNumber(payload));
    } else if (tag == 'I') {
      IniValue value;
      if (!ReadIniPayload(payload, length, value)) return false;
      out.ini.push_back(value);
    } else if (tag == 'W') {
      Placed placed;
      if (!ReadPlacedPayload(payload, length, text, placed)) return false;
      out.placed[text] = placed;
    } else if (tag == 'T') {
      Written file;
      if (!ReadWrittenPayload(payload, length, text, file)) return false;
      // Appended, not replaced: several records for one path are kept in file order, as they are
      // for 'M'. 'W' and 'L' keep the last one alone.
      out.written[text].push_back(file);
    } else if (tag == 'M') {
      Placed placed;
      if (!ReadPlacedPayload(payload, length, text, placed)) return false;
      out.left[text].push_back(placed);
    } else if (tag == 'L') {
      Placed placed;
      if (!ReadKeptAsPayload(payload, length, text, placed)) return false;
      out.keptAs[text] = placed;
    } else if (tag == 'X') {
      if (length < 8) return false;
      const size_t from = GetNumber(payload);
      // This `at` counts within the payload and hides the outer one, which already points at the
      // next entry.
      size_t count = GetNumber(payload + 4), at = 8;
      // By the name in lower case, as the patch compared them.
      std::set<std::wstring> staying;
      // Each file takes four bytes at least: a count past them is damage.
      if (count > (length - at) / 4) return false;
      for (; count > 0; --count) {
        if (length - at < 4) return false;
        const size_t units = GetNumber(payload + at);
        at += 4;
        if (units > (length - at) / 2) return false;
        GetUnits(payload + at, units * 2, text);
        staying.insert(ZNInstallPaths::Lower(text));
        at += units * 2;
      }
      if (at != length) return false;
      // The index refers to the values as they stand here, after any earlier 'X' has dropped some.
      // One at or past the end leaves nothing to drop.
      if (from < out.ini.size()) {
        const auto goes = [&staying](const IniValue& value) {
          return staying.count(ZNInstallPaths::Lower(value.file)) == 0;
        };
        // remove_if keeps the order of the values that stay, and those before `from` aren't looked
        // at.
        out.ini.erase(std::remove_if(out.ini.begin() + static_cast<std::ptrdiff_t>(from), out.ini.end(), goes),
                      out.ini.end());
      }
    } else if (tag == 'O') {
      std::wstring copy;
      if (!GetCopy(payload, length, text, copy)) return false;
      out.tookPlace.emplace(text, copy);
    } else {
      // An unknown tag makes the journal unreadable instead of being passed over, since a change
      // left out would be missing from the undo without a word.
      return false;
    }
  }
  return true;
}

// Renames an unreadable journal to a free name beside it. Without the replace flag the move fails
// if that name was taken in the meantime, and another is tried, up to 100 times; any other error
// ends the search. `aside` is empty when false is returned.
bool ZNInstallJournal::SetAside(const std::wstring& path, std::wstring& aside) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    aside = ZNUninstallRecord::UniqueName(path, L".unreadable");
    if (MoveFileExW(path.c_str(), aside.c_str(), 0)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  aside.clear();
  return false;
}

// Builds the complete journal in memory, grouped by kind, with the order inside each list kept.
// The head is always version 2, so a version 1 journal read and written again changes form: its
// copies, marked whole by ReadWhole, now get a 'K' of their own.
bool ZNInstallJournal::Write(const std::wstring& path, const Contents& contents) {
  std::vector<unsigned char> bytes(kHead, kHead + sizeof(kHead));
  for (const std::wstring& folder : contents.folders) PutEntry(bytes, 'F', TextPayload(folder));
  for (const std::wstring& entry : contents.made) PutEntry(bytes, 'E', TextPayload(entry));
  for (const auto& copy : contents.copies) {
    PutEntry(bytes, 'C', CopyPayload(copy.first, copy.second));
    // A copy without a size in `whole` is written as a 'C' alone, and so stays unfinished for the
    // next reader.
    const auto whole = contents.whole.find(copy);
    if (whole != contents.whole.end()) PutEntry(bytes, 'K', WholePayload(copy.first, copy.second, whole->second));
  }
  for (const auto& key : contents.registry) {
    std::vector<unsigned char> payload;
    PutNumber(payload, key.second);
    const ZNBuffer<unsigned char> serial = key.first.Serial();
    payload.insert(payload.end(), serial.data(), serial.data() + serial.GetDataLength());
    PutEntry(bytes, 'R', payload);
  }
  // No 'X' is written: the values withdrawn were dropped from `ini` when the journal was read.
  for (const IniValue& value : contents.ini) PutEntry(bytes, 'I', IniPayload(value));
  for (const auto& placed : contents.placed) PutEntry(bytes, 'W', PlacedPayload(placed.first, placed.second));
  for (const auto& file : contents.written) {
    for (const Written& written : file.second) PutEntry(bytes, 'T', WrittenPayload(file.first, written));
  }
  for (const auto& file : contents.left) {
    for (const Placed& placed : file.second) PutEntry(bytes, 'M', PlacedPayload(file.first, placed));
  }
  for (const auto& copy : contents.keptAs) PutEntry(bytes, 'L', KeptAsPayload(copy.first, copy.second));
  for (const auto& copy : contents.tookPlace) PutEntry(bytes, 'O', CopyPayload(copy.first, copy.second));
  // The steps run in order and stop at the first that fails, so true means that the commit went
  // through as well. This path doesn't use WriteFlushed, and neither test hook sees it.
  ZNStagedFile staged(path, ZNStagedFile::Name::kOwn, L".new");
  return staged.OpenForWrites() && staged.Write(bytes.data(), bytes.size()) && staged.Commit(true);
}

}  // namespace ZnLib
