/*
 * Holds one Toolhelp snapshot handle from construction to destruction and walks its process or
 * module list. Each walk method checks the handle, the matching flag and the entry, then lets
 * Windows write straight into the record that the entry hands out. The position in the list
 * belongs to the snapshot, so First must come before Next.
 */
#include "common/system/zn_tool_help.h"

#include <windows.h>

#include <tlhelp32.h>

namespace ZnLib {

ZNToolHelp::ZNToolHelp(unsigned flags, unsigned pid)
    : flags_(flags), snapshot_(INVALID_HANDLE_VALUE) {
  if (flags == 0) return;
  DWORD what = 0;
  if (flags & kModules) what |= TH32CS_SNAPMODULE;
  if (flags & kProcesses) what |= TH32CS_SNAPPROCESS;
  // On failure this returns INVALID_HANDLE_VALUE, the value already set above, so one comparison
  // covers both a failed and an untaken snapshot.
  snapshot_ = CreateToolhelp32Snapshot(what, pid);
}

ZNToolHelp::~ZNToolHelp() {
  if (snapshot_ != INVALID_HANDLE_VALUE) CloseHandle(snapshot_);
}

bool ZNToolHelp::ProcessFirst(boost::shared_ptr<ZNProcessEntry> entry) const {
  if (snapshot_ == INVALID_HANDLE_VALUE || !(flags_ & kProcesses) || !entry) return false;
  void* record = entry->GetProcessEntry();
  // FALSE means the end of the list or an error. The record's dwSize must already be set, as
  // Windows requires it and nothing here sets it.
  return record != nullptr &&
         Process32FirstW(snapshot_, static_cast<PROCESSENTRY32W*>(record)) != FALSE;
}

bool ZNToolHelp::ProcessNext(boost::shared_ptr<ZNProcessEntry> entry) const {
  if (snapshot_ == INVALID_HANDLE_VALUE || !(flags_ & kProcesses) || !entry) return false;
  void* record = entry->GetProcessEntry();
  return record != nullptr &&
         Process32NextW(snapshot_, static_cast<PROCESSENTRY32W*>(record)) != FALSE;
}

bool ZNToolHelp::ModuleFirst(boost::shared_ptr<ZNModuleEntry> entry) const {
  if (snapshot_ == INVALID_HANDLE_VALUE || !(flags_ & kModules) || !entry) return false;
  void* record = entry->GetModuleEntry();
  return record != nullptr &&
         Module32FirstW(snapshot_, static_cast<MODULEENTRY32W*>(record)) != FALSE;
}

bool ZNToolHelp::ModuleNext(boost::shared_ptr<ZNModuleEntry> entry) const {
  if (snapshot_ == INVALID_HANDLE_VALUE || !(flags_ & kModules) || !entry) return false;
  void* record = entry->GetModuleEntry();
  return record != nullptr &&
         Module32NextW(snapshot_, static_cast<MODULEENTRY32W*>(record)) != FALSE;
}

}  // namespace ZnLib
