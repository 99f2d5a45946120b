/*
 * Keeps one heap-allocated MODULEENTRY32W behind an untyped pointer, zeroed and with dwSize
 * already set, as the Tool Help calls require before they fill it.
 */
#include "common/system/zn_module_entry.h"

#include <windows.h>

#include <tlhelp32.h>

#include <new>

namespace ZnLib {

ZNModuleEntry::ZNModuleEntry() : entry_(nullptr) {
  // A failed allocation doesn't throw; it leaves entry_ null.
  MODULEENTRY32W* record = new (std::nothrow) MODULEENTRY32W;
  if (record != nullptr) {
    ZeroMemory(record, sizeof(*record));
    record->dwSize = sizeof(*record);
  }
  entry_ = record;
}

ZNModuleEntry::~ZNModuleEntry() { delete static_cast<MODULEENTRY32W*>(entry_); }

void* ZNModuleEntry::GetModuleEntry() const { return entry_; }

HMODULE ZNModuleEntry::GetModuleHandleW() const {
  return entry_ != nullptr ? static_cast<MODULEENTRY32W*>(entry_)->hModule : nullptr;
}

}  // namespace ZnLib
