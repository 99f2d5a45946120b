#ifndef TESTING_SCRATCH_MACHINE_KEY_H_
#define TESTING_SCRATCH_MACHINE_KEY_H_

// A scratch key under HKEY_CURRENT_USER that stands in for
// HKEY_LOCAL_MACHINE in this process while the object lives: code that reads
// or writes fixed machine keys is tested without touching the prefix's own.

#include <windows.h>

#include "testing/scoped_reg_key.h"

namespace qvtest {

class ScratchMachineKey {
 public:
  ScratchMachineKey() : scratch_(L"Machine") {
    RegCreateKeyExW(HKEY_CURRENT_USER, scratch_.SubPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key_, nullptr);
    overridden_ = key_ != nullptr && RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_) == ERROR_SUCCESS;
  }
  ~ScratchMachineKey() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (key_ != nullptr) RegCloseKey(key_);
  }
  ScratchMachineKey(const ScratchMachineKey&) = delete;
  ScratchMachineKey& operator=(const ScratchMachineKey&) = delete;

  bool Overridden() const { return overridden_; }
  HKEY Key() const { return key_; }

 private:
  qvtest::ScopedRegKey scratch_;
  HKEY key_ = nullptr;
  bool overridden_ = false;
};

}  // namespace qvtest

#endif  // TESTING_SCRATCH_MACHINE_KEY_H_
