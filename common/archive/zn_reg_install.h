#ifndef COMMON_ARCHIVE_ZN_REG_INSTALL_H_
#define COMMON_ARCHIVE_ZN_REG_INSTALL_H_

#include <windows.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "common/archive/zn_reg_install_type.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_reg_exception.h"
#include "common/foundation/zn_reg_key.h"

namespace ZnLib {

// Applies registry key trees and keeps, for every key applied, the inverse
// tree that undoes it, so that an installation can be rolled back or
// uninstalled later.
//
// Guarantees: a key marked for removal is deleted with its whole tree and is
// never created on the way; removing a missing key, or one that cannot be
// queried, leaves an inverse that changes nothing. A key the installation
// created (listed, or a parent made on the way) is undone by deleting the
// values it wrote and the keys it created below, and then the key itself
// only when nothing else lives in it: another product's key or value beside
// ours stays. An undo makes no key again that is gone since the
// installation: the old values of a key it changed go back only while the
// key is still there, and a key it removed comes back only below a parent
// that is still there (inverses written before the two were told apart
// treat both as removed keys). A value goes back to what it held, or goes
// when the installation made it, only while it still holds what the
// installation wrote: one another program wrote (or deleted) since is
// theirs (inverses written before they kept what was written undo every
// value). The inverses grow with the number of keys, not
// with their depth. Every inverse goes back into the view it was taken
// from: with both views the list alternates default view, 64-bit view. A
// registry error raises ZNRegException (code, flag true for opening to
// write, the key's full path); access denied on opening to write leaves the
// key as it is and raises nothing.
class ZN_API ZNRegInstall {
 public:
  explicit ZNRegInstall(ZNRegInstallType type = kRegInstallDefaultView);

  // Applies the keys in order and collects their inverses. On a registry
  // error (or any other exception) the keys applied before are rolled back
  // and the result is false; the key that failed may be partly applied. A
  // key whose inverse the key list form could not read back (nested past
  // its depth) fails the same way, with ERROR_INVALID_DATA.
  bool Install(const std::deque<ZNRegKey>& keys, bool ignoreErrors);
  // Called by Install with each key's inverse, taken before the key is
  // applied, and its view: an installation keeps it where a run cut short
  // (killed) can still be undone. What it throws ends Install as a
  // registry error would.
  void SetBeforeEachKey(std::function<void(const ZNRegKey& inverse, DWORD view)> hook) {
    beforeEachKey_ = std::move(hook);
  }
  // The inverses of the last Install in the key list form.
  void GetUninstallData(ZNBuffer<unsigned char>& out) const;
  ZNRegException GetLastExcption() const { return lastException_; }
  ZNRegInstallType GetType() const { return type_; }

  static void Install(const ZNRegKey& key, bool recurse, bool ignoreErrors, ZNRegInstallType type);
  static ZNRegKey GenerateAntiReg(const ZNRegKey& key, bool apply, bool ignoreErrors,
                                  ZNRegInstallType type);
  static void UpdateFromSystem(ZNRegKey& key, bool ignoreErrors, ZNRegInstallType type);
  // Installs every key of a key list into the default view.
  static bool Uninstall(const ZNBuffer<unsigned char>& list);
  // The same for a list collected with `type`: each key into its own view.
  // False when a change could not be undone (a key that does not open, a
  // value or key that does not go, an old value that does not go back):
  // every other inverse is installed all the same, and `remaining` gets the
  // list again, for a later uninstall to install again (what went already
  // comes to the same).
  static bool Uninstall(const ZNBuffer<unsigned char>& list, ZNRegInstallType type);
  static bool Uninstall(const ZNBuffer<unsigned char>& list, ZNRegInstallType type,
                        ZNBuffer<unsigned char>& remaining);
  // One inverse into the view `view` (an access flag, 0 for the default
  // view); false as Uninstall.
  static bool UndoKey(const ZNRegKey& inverse, DWORD view);

  // Key list form: u32 count, u32 byte length of the records, per key a u32
  // length and ZNRegKey::Serial.
  static void SerialRegToBuffer(const std::deque<ZNRegKey>& keys, ZNBuffer<unsigned char>& out);
  static bool DeserialRegFromBuffer(const ZNBuffer<unsigned char>& in, std::deque<ZNRegKey>& keys);
  // own = old keys, then own keys.
  static void MergeRegListBuffer(const ZNBuffer<unsigned char>& old, ZNBuffer<unsigned char>& own);
  // own = a version 5 .reg text with own's keys, then old's. Parse errors
  // throw std::runtime_error.
  static void MergeRegContentBuffer(const ZNBuffer<unsigned char>& old, ZNBuffer<unsigned char>& own);

  // The access flag of the second (64-bit) view; tests on a 64-bit process
  // point it at KEY_WOW64_32KEY to reach a view that really differs. 0
  // restores KEY_WOW64_64KEY.
  static void SetSecondViewAccessForTesting(DWORD access);
  // Opening `fullPath` for writing fails with `error` (0 ends it), for the
  // errors a test process cannot provoke.
  static void SetWriteOpenErrorForTesting(const std::wstring& fullPath, DWORD error);

  // The view access of index `index` of a list collected with `type`.
  static DWORD ViewOfListIndex(ZNRegInstallType type, size_t index);
  static DWORD SecondViewAccess();

 private:
  std::deque<ZNRegKey> inverses_;
  ZNRegException lastException_;
  ZNRegInstallType type_;
  // Parallel to inverses_: the view each was taken from.
  std::deque<DWORD> views_;
  std::function<void(const ZNRegKey&, DWORD)> beforeEachKey_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_REG_INSTALL_H_
