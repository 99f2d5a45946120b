/*
 * Owns one heap-allocated PROCESSENTRY32W behind a void pointer. The constructor prepares the
 * record, GetProcessEntry exposes it for filling, and the other getters read from it, so before a
 * fill they report id 0 and an empty name.
 */
#include "common/system/zn_process_entry.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <new>

namespace ZnLib {

namespace {

// PROCESS_ALL_ACCESS as headers before Vista defined it: the newer, wider
// mask is refused by older systems.
const DWORD kLegacyAllAccess = 0x1F0FFF;

PROCESSENTRY32W* Record(void* entry) { return static_cast<PROCESSENTRY32W*>(entry); }

}  // namespace

ZNProcessEntry::ZNProcessEntry() : entry_(nullptr) {
  PROCESSENTRY32W* record = new (std::nothrow) PROCESSENTRY32W;
  if (record != nullptr) {
    ZeroMemory(record, sizeof(*record));
    // Process32FirstW fails unless dwSize is set beforehand.
    record->dwSize = sizeof(*record);
  }
  entry_ = record;
}

// Deleting through a void pointer would be undefined, hence the cast; a null record is harmless.
ZNProcessEntry::~ZNProcessEntry() { delete Record(entry_); }

void* ZNProcessEntry::GetProcessEntry() const { return entry_; }

bool ZNProcessEntry::GetPID(unsigned& pid) const {
  if (entry_ == nullptr) return false;
  pid = Record(entry_)->th32ProcessID;
  return true;
}

bool ZNProcessEntry::GetExeName(std::wstring& name) const {
  if (entry_ == nullptr) return false;
  name = Record(entry_)->szExeFile;
  return true;
}

bool ZNProcessEntry::GetExeFullPath(std::wstring& path) const {
  if (entry_ == nullptr) return false;
  HANDLE process = OpenProcess(kLegacyAllAccess, FALSE, Record(entry_)->th32ProcessID);
  if (process == nullptr) return false;
  wchar_t buffer[MAX_PATH] = {0};
  const DWORD n = GetModuleFileNameExW(process, nullptr, buffer, MAX_PATH);
  CloseHandle(process);
  if (n == 0) return false;
  // A result that fills the buffer is capped at MAX_PATH - 1 characters, so the last element is
  // never taken as text.
  path.assign(buffer, n < MAX_PATH ? n : MAX_PATH - 1);
  return true;
}

}  // namespace ZnLib
