#include "common/archive/zn_reg_install.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "common/archive/zn_reg_file_writer.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_reg_parser.h"
#include "common/foundation/zn_reg_value.h"
#include "common/foundation/zn_serial.h"

namespace ZnLib {

namespace {

std::atomic<DWORD> g_secondView(KEY_WOW64_64KEY);
std::mutex g_seamLock;
std::wstring g_failPath;
DWORD g_failError = 0;

DWORD SeamError(const ZNRegKey& key) {
  std::lock_guard<std::mutex> lock(g_seamLock);
  if (g_failError == 0) return 0;
  return _wcsicmp(key.GetRegFullPath(false).c_str(), g_failPath.c_str()) == 0 ? g_failError : 0;
}

class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

ZNRegException Failure(const ZNRegKey& key, LONG error, bool forWriting) {
  return ZNRegException(static_cast<unsigned>(error), forWriting, key.GetRegFullPath(false));
}

// The inverse that changes nothing when installed.
ZNRegKey EmptyInverse() { return ZNRegKey(HKEY_CURRENT_USER, std::wstring()); }

bool IsEmptyInverse(const ZNRegKey& key) {
  return key.GetRoot() == HKEY_CURRENT_USER && key.GetSubPath().empty() && !key.GetRemoveFlag() &&
         key.GetValues().empty() && key.GetSubKeys().empty();
}

// The sub key that marks the inverse of a key that was there before the
// installation changed its values. Such an inverse is undone only while the
// key is still there: one deleted since is gone, and the undo must not make
// it again. An inverse without the mark is a key the installation removed,
// which comes back. Installations that wrote no mark cannot tell the two
// apart; theirs are all put back as removed keys. Readers that know no mark
// pass over it: a key of no path to remove changes nothing.
ZNRegKey ExistingKeyMark() {
  ZNRegKey mark(HKEY_CURRENT_USER, std::wstring());
  mark.SetRemoveFlag(true);
  return mark;
}

bool IsExistingKeyMark(const ZNRegKey& key) {
  return key.GetRoot() == HKEY_CURRENT_USER && key.GetSubPath().empty() && key.GetRemoveFlag() &&
         key.GetValues().empty() && key.GetSubKeys().empty();
}

bool HasExistingKeyMark(const ZNRegKey& key) {
  for (const ZNRegKey& sub : key.GetSubKeys()) {
    if (IsExistingKeyMark(sub)) return true;
  }
  return false;
}

// The sub key that holds what the installation wrote into the values its
// inverse names (a value it deleted marked for removal). The undo gives a
// value its old data back, or deletes one the installation made, only
// while the value still holds what was written: one another program wrote
// since is theirs. A key of no path to remove, as the mark above, but with
// values: readers that know no such mark pass over it (a key of no path to
// remove changes nothing) and undo every value, as they always did.
ZNRegKey WrittenMark() {
  ZNRegKey mark(HKEY_CURRENT_USER, std::wstring());
  mark.SetRemoveFlag(true);
  return mark;
}

bool IsWrittenMark(const ZNRegKey& key) {
  return key.GetRoot() == HKEY_CURRENT_USER && key.GetSubPath().empty() && key.GetRemoveFlag() &&
         !key.GetValues().empty() && key.GetSubKeys().empty();
}

const ZNRegKey* WrittenMarkOf(const ZNRegKey& key) {
  for (const ZNRegKey& sub : key.GetSubKeys()) {
    if (IsWrittenMark(sub)) return &sub;
  }
  return nullptr;
}

std::vector<DWORD> ViewsOf(ZNRegInstallType type) {
  switch (type) {
    case kRegInstall64BitView:
      return {ZNRegInstall::SecondViewAccess()};
    case kRegInstallBothViews:
      return {0, ZNRegInstall::SecondViewAccess()};
    default:
      return {0};
  }
}

// ERROR_SUCCESS with `exists` set, or the error of the query.
LONG Exists(HKEY root, const std::wstring& subPath, DWORD view, bool& exists) {
  KeyHandle key;
  const LONG result = RegOpenKeyExW(root, subPath.c_str(), 0, KEY_READ | view, key.Out());
  if (result == ERROR_SUCCESS) {
    exists = true;
  } else if (result == ERROR_FILE_NOT_FOUND) {
    exists = false;
    return ERROR_SUCCESS;
  }
  return result;
}

LONG ListNames(HKEY key, std::vector<std::wstring>& subKeys, std::vector<std::wstring>& values) {
  DWORD keyCount = 0, maxKey = 0, valueCount = 0, maxValue = 0;
  LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &keyCount, &maxKey, nullptr, &valueCount,
                                 &maxValue, nullptr, nullptr, nullptr);
  if (result != ERROR_SUCCESS) return result;
  std::vector<wchar_t> name(maxKey + 2);
  for (DWORD i = 0; i < keyCount; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
      subKeys.emplace_back(name.data(), length);
    }
  }
  name.assign(maxValue + 2, L'\0');
  for (DWORD i = 0; i < valueCount; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    if (RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
      values.emplace_back(name.data(), length);
    }
  }
  return ERROR_SUCCESS;
}

// The value's type and bytes exactly as they are; the system's error when
// it cannot be read. One that grows between the size asked and the read is
// read again at its new size.
LONG ReadValue(HKEY key, const std::wstring& name, ZNRegValue& value) {
  DWORD type = 0, size = 0;
  LONG result = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<unsigned char> bytes;
  for (int attempt = 0; result == ERROR_SUCCESS || result == ERROR_MORE_DATA; ++attempt) {
    if (attempt == 16) return ERROR_MORE_DATA;
    // Room for a terminator: asked with no room, a text stored without one
    // is said to need it.
    bytes.assign(static_cast<size_t>(size) + 2, 0);
    DWORD got = static_cast<DWORD>(bytes.size());
    result = RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.data(), &got);
    if (result == ERROR_SUCCESS) {
      value.SetName(name);
      value.SetRemoveFlag(false);
      value.SetExactBytes(type, bytes.data(), got);
      return ERROR_SUCCESS;
    }
    if (result == ERROR_MORE_DATA) {
      size = got;
      if (size <= bytes.size()) size = static_cast<DWORD>(bytes.size()) * 2;
    }
  }
  return result;
}

// The system's result; a value to delete that is not there is done.
LONG WriteValue(HKEY key, const ZNRegValue& value) {
  if (value.GetRemoveFlag()) {
    const LONG result = RegDeleteValueW(key, value.GetName().c_str());
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
  }
  ZNBuffer<unsigned char> bytes;
  value.ValueSerial(bytes);
  // The system counts a text's terminator in when the caller left it out
  // and a NUL follows the data: a text stored without one would gain it.
  // What follows here is never a NUL.
  std::vector<unsigned char> data(bytes.data(), bytes.data() + bytes.GetDataLength());
  data.push_back(0xFF);
  data.push_back(0xFF);
  return RegSetValueExW(key, value.GetName().c_str(), 0, value.GetType(), data.data(), bytes.GetDataLength());
}

// Whether the value of `written`'s name in `key` holds what `written` says:
// the same type and bytes, or nothing for a value written as removed. The
// system's error when it cannot be read.
LONG HoldsWritten(HKEY key, const ZNRegValue& written, bool& holds) {
  ZNRegValue now;
  const LONG read = ReadValue(key, written.GetName(), now);
  holds = false;
  if (read == ERROR_FILE_NOT_FOUND) {
    holds = written.GetRemoveFlag();
    return ERROR_SUCCESS;
  }
  if (read != ERROR_SUCCESS || written.GetRemoveFlag()) return read;
  ZNBuffer<unsigned char> ours, theirs;
  written.ValueSerial(ours);
  now.ValueSerial(theirs);
  holds = now.GetType() == written.GetType() && ours.GetDataLength() == theirs.GetDataLength() &&
          std::memcmp(ours.data(), theirs.data(), ours.GetDataLength()) == 0;
  return ERROR_SUCCESS;
}

// Whether the undo gives the value `name` of `key` back (its old data, or
// its removal): always for an inverse with no mark of what was written;
// otherwise only while it holds what was written. A value that cannot be
// read is left, and `whole` cleared, for a later undo.
bool StillAsWritten(HKEY key, const ZNRegKey* mark, const std::wstring& name, bool& whole) {
  if (mark == nullptr) return true;
  const auto& written = mark->GetValues();
  // The last write of a name is what it holds.
  for (size_t i = written.size(); i-- > 0;) {
    if (_wcsicmp(written[i].GetName().c_str(), name.c_str()) != 0) continue;
    bool holds = false;
    if (HoldsWritten(key, written[i], holds) != ERROR_SUCCESS) {
      whole = false;
      return false;
    }
    return holds;
  }
  return true;
}

// Opens for reading and writing; creates only with `create`.
LONG OpenForWriting(const ZNRegKey& key, DWORD view, bool create, KeyHandle& handle) {
  const DWORD seam = SeamError(key);
  if (seam != 0) return static_cast<LONG>(seam);
  const REGSAM access = KEY_READ | KEY_WRITE | view;
  if (create) {
    return RegCreateKeyExW(key.GetRoot(), key.GetSubPath().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           access, nullptr, handle.Out(), nullptr);
  }
  return RegOpenKeyExW(key.GetRoot(), key.GetSubPath().c_str(), 0, access, handle.Out());
}

// False when the key could not be opened and the call is to end quietly.
bool InstallView(const ZNRegKey& key, bool recurse, bool ignoreErrors, DWORD view) {
  if (IsEmptyInverse(key)) return true;
  if (key.GetRemoveFlag()) {
    // As regedit does for "[-key]": the whole tree goes, nothing is created.
    if (!key.GetSubPath().empty()) {
      ZNRegFile::DeleteKeyEx(key.GetRoot(), key.GetSubPath().c_str(), view);
    }
    return true;
  }
  KeyHandle handle;
  const LONG result = OpenForWriting(key, view, true, handle);
  if (result != ERROR_SUCCESS) {
    if (result == ERROR_ACCESS_DENIED || ignoreErrors) return false;
    throw Failure(key, result, true);
  }
  for (const ZNRegValue& value : key.GetValues()) {
    const LONG written = WriteValue(handle.Get(), value);
    if (written != ERROR_SUCCESS && !ignoreErrors) throw Failure(key, written, true);
  }
  if (recurse) {
    for (const ZNRegKey& sub : key.GetSubKeys()) {
      if (!InstallView(sub, true, ignoreErrors, view)) return false;
    }
  }
  return true;
}

// Never a tree delete: the system itself refuses a key with sub keys, so a
// key someone fills meanwhile stays. RegDeleteKeyExW is bound when found,
// as systems before it know only the default view.
LONG DeleteEmptyKey(HKEY root, const std::wstring& subPath, DWORD view) {
  using DeleteKeyEx = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
  static const DeleteKeyEx deleteEx = reinterpret_cast<DeleteKeyEx>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegDeleteKeyExW")));
  if (view == 0 || deleteEx == nullptr) return RegDeleteKeyW(root, subPath.c_str());
  return deleteEx(root, subPath.c_str(), view, 0);
}

// Opens a key to undo what the installation did to it, creating nothing
// but a key the installation removed, and that only below a parent that is
// still there: a parent deleted since took the key with it. A key that is
// there is opened as it is: writing into it asks nothing of its parent,
// which may let nobody make keys in it.
LONG OpenToUndo(const ZNRegKey& key, DWORD view, KeyHandle& handle) {
  const LONG opened = OpenForWriting(key, view, false, handle);
  if (HasExistingKeyMark(key) || opened != ERROR_FILE_NOT_FOUND) return opened;
  const REGSAM access = KEY_READ | KEY_WRITE | view;
  const std::wstring& path = key.GetSubPath();
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) {
    return RegCreateKeyExW(key.GetRoot(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                           handle.Out(), nullptr);
  }
  KeyHandle parent;
  const LONG result =
      RegOpenKeyExW(key.GetRoot(), path.substr(0, slash).c_str(), 0, KEY_CREATE_SUB_KEY | view, parent.Out());
  if (result != ERROR_SUCCESS) return result;
  return RegCreateKeyExW(parent.Get(), path.substr(slash + 1).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                         nullptr, handle.Out(), nullptr);
}

// Installs an inverse. A key marked for removal is one the installation
// created: its sub keys (the keys it created below) are undone first, then
// the values it lists; it goes only when nothing else has come to live in
// it since. A created key recorded with neither values nor sub keys (so
// written by older installations for keys that held their values) takes its
// values with it, yet never another's sub keys. A key that is not there
// (deleted since, or below a parent deleted since) is gone with what was
// below it, and is not made again. False when a part of it could not be
// undone (a key that does not open, a value or an empty key that does not
// go, an old value that does not go back): the rest is undone all the
// same, and the whole inverse can be installed again later.
bool InstallInverseView(const ZNRegKey& key, DWORD view) {
  if (IsEmptyInverse(key) || IsExistingKeyMark(key) || IsWrittenMark(key)) return true;
  bool whole = true;
  const ZNRegKey* written = WrittenMarkOf(key);
  if (key.GetRemoveFlag()) {
    for (const ZNRegKey& sub : key.GetSubKeys()) whole = InstallInverseView(sub, view) && whole;
    if (key.GetSubPath().empty()) return whole;
    KeyHandle handle;
    LONG result = static_cast<LONG>(SeamError(key));
    if (result == ERROR_SUCCESS) {
      result = RegOpenKeyExW(key.GetRoot(), key.GetSubPath().c_str(), 0, KEY_READ | KEY_WRITE | view, handle.Out());
    }
    if (result == ERROR_FILE_NOT_FOUND) return whole;
    if (result != ERROR_SUCCESS) {
      ZN_LOG_WARN(L"ZNRegInstall: a key to undo does not open: " << key.GetRegFullPath(false) << L" (" << result
                                                                 << L")");
      return false;
    }
    for (const ZNRegValue& value : key.GetValues()) {
      if (!StillAsWritten(handle.Get(), written, value.GetName(), whole)) continue;
      const LONG removed = RegDeleteValueW(handle.Get(), value.GetName().c_str());
      if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) whole = false;
    }
    DWORD keys = 0, values = 0;
    if (RegQueryInfoKeyW(handle.Get(), nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    const bool listsNothing = key.GetValues().empty() && key.GetSubKeys().empty();
    if (keys == 0 && (values == 0 || listsNothing)) {
      const LONG deleted = DeleteEmptyKey(key.GetRoot(), key.GetSubPath(), view);
      if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) whole = false;
    }
    return whole;
  }
  KeyHandle handle;
  const LONG result = OpenToUndo(key, view, handle);
  if (result == ERROR_FILE_NOT_FOUND) return true;
  if (result != ERROR_SUCCESS) {
    ZN_LOG_WARN(L"ZNRegInstall: a key to undo does not open: " << key.GetRegFullPath(false) << L" (" << result
                                                               << L")");
    return false;
  }
  for (const ZNRegValue& value : key.GetValues()) {
    if (!StillAsWritten(handle.Get(), written, value.GetName(), whole)) continue;
    whole = WriteValue(handle.Get(), value) == ERROR_SUCCESS && whole;
  }
  for (const ZNRegKey& sub : key.GetSubKeys()) whole = InstallInverseView(sub, view) && whole;
  return whole;
}

void UpdateView(ZNRegKey& key, bool ignoreErrors, DWORD view) {
  KeyHandle handle;
  LONG result = RegOpenKeyExW(key.GetRoot(), key.GetSubPath().c_str(), 0, KEY_READ | view, handle.Out());
  if (result != ERROR_SUCCESS) {
    if (ignoreErrors) return;
    throw Failure(key, result, false);
  }
  std::vector<std::wstring> subNames, valueNames;
  result = ListNames(handle.Get(), subNames, valueNames);
  if (result != ERROR_SUCCESS) {
    if (ignoreErrors) return;
    throw Failure(key, result, false);
  }
  for (const std::wstring& name : subNames) {
    ZNRegKey sub(key.GetRoot(), ZNRegKey::JoinPath(key.GetSubPath(), name));
    UpdateView(sub, ignoreErrors, view);
    key.GetSubKeys().push_back(sub);
  }
  for (const std::wstring& name : valueNames) {
    ZNRegValue value(REG_SZ, name);
    result = ReadValue(handle.Get(), name, value);
    if (result == ERROR_SUCCESS) {
      key.GetValues().push_back(value);
    } else if (result != ERROR_FILE_NOT_FOUND && !ignoreErrors) {
      throw Failure(key, result, false);
    }
  }
}

std::wstring ParentPath(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The inverse of a key the installation creates: the key marked for
// removal, with the values it writes (to delete) and, as its sub keys, the
// inverses of the keys it creates below.
ZNRegKey CreatedInverse(const ZNRegKey& key) {
  ZNRegKey inverse(key.GetRoot(), key.GetSubPath());
  inverse.SetRemoveFlag(true);
  for (const ZNRegValue& value : key.GetValues()) {
    if (value.GetRemoveFlag()) continue;
    ZNRegValue removed(REG_SZ, value.GetName());
    removed.SetRemoveFlag(true);
    inverse.GetValues().push_back(removed);
  }
  ZNRegKey written = WrittenMark();
  for (const ZNRegValue& value : key.GetValues()) {
    if (!value.GetRemoveFlag()) written.GetValues().push_back(value);
  }
  if (!written.GetValues().empty()) inverse.GetSubKeys().push_back(written);
  for (const ZNRegKey& sub : key.GetSubKeys()) {
    if (!sub.GetRemoveFlag()) inverse.GetSubKeys().push_back(CreatedInverse(sub));
  }
  // A sub key that changes nothing tells this key from one recorded with
  // nothing by older installations: it goes only while empty.
  if (inverse.GetValues().empty() && inverse.GetSubKeys().empty()) inverse.GetSubKeys().push_back(EmptyInverse());
  return inverse;
}

void AntiViewInto(const ZNRegKey& key, HKEY handle, const std::vector<std::wstring>& valueNames, bool apply,
                  bool ignoreErrors, DWORD view, ZNRegKey& inverse);

ZNRegKey AntiView(const ZNRegKey& key, bool apply, bool ignoreErrors, DWORD view) {
  if (IsExistingKeyMark(key) || IsWrittenMark(key)) return EmptyInverse();
  bool exists = false;
  if (Exists(key.GetRoot(), key.GetSubPath(), view, exists) != ERROR_SUCCESS) return EmptyInverse();
  if (key.GetRemoveFlag()) {
    // Removing what is not there has nothing to undo: the inverse must not
    // create it.
    if (!exists) return EmptyInverse();
    ZNRegKey inverse(key.GetRoot(), key.GetSubPath());
    UpdateView(inverse, ignoreErrors, view);
    if (apply && !key.GetSubPath().empty()) {
      ZNRegFile::DeleteKeyEx(key.GetRoot(), key.GetSubPath().c_str(), view);
    }
    return inverse;
  }
  if (!exists) {
    // The installation creates the missing parents too. Those may be shared
    // later (another product's key beside ours), so the inverse removes the
    // key itself and each parent it created only while that parent is
    // empty: the topmost created parent, marked for removal, holds the chain
    // down to the key.
    ZNRegKey inverse = CreatedInverse(key);
    for (std::wstring parent = ParentPath(key.GetSubPath()); !parent.empty(); parent = ParentPath(parent)) {
      bool parentExists = true;
      if (Exists(key.GetRoot(), parent, view, parentExists) != ERROR_SUCCESS || parentExists) break;
      ZNRegKey created(key.GetRoot(), parent);
      created.SetRemoveFlag(true);
      created.GetSubKeys().push_back(inverse);
      inverse = created;
    }
    if (apply) {
      try {
        InstallView(key, true, ignoreErrors, view);
      } catch (...) {
        // The key that failed goes back too: none of it stays applied.
        InstallInverseView(inverse, view);
        throw;
      }
    }
    return inverse;
  }
  ZNRegKey inverse(key.GetRoot(), key.GetSubPath());
  inverse.GetSubKeys().push_back(ExistingKeyMark());
  KeyHandle handle;
  LONG result = OpenForWriting(key, view, false, handle);
  if (result != ERROR_SUCCESS) {
    if (result == ERROR_ACCESS_DENIED || ignoreErrors) return EmptyInverse();
    throw Failure(key, result, true);
  }
  std::vector<std::wstring> subNames, valueNames;
  result = ListNames(handle.Get(), subNames, valueNames);
  if (result != ERROR_SUCCESS && !ignoreErrors) throw Failure(key, result, false);
  // A sub key or value that fails takes back what this key had applied
  // before it (its sub keys, values): none of the key stays applied.
  try {
    AntiViewInto(key, handle.Get(), valueNames, apply, ignoreErrors, view, inverse);
  } catch (...) {
    InstallInverseView(inverse, view);
    throw;
  }
  return inverse;
}

void AntiViewInto(const ZNRegKey& key, HKEY handle, const std::vector<std::wstring>& valueNames, bool apply,
                  bool ignoreErrors, DWORD view, ZNRegKey& inverse) {
  for (const ZNRegKey& sub : key.GetSubKeys()) {
    inverse.GetSubKeys().push_back(AntiView(sub, apply, ignoreErrors, view));
  }
  // Put into the inverse once every value is written: one that stops part
  // way is rolled back at once, every value as it was.
  ZNRegKey written = WrittenMark();
  for (const ZNRegValue& value : key.GetValues()) {
    ZNRegValue old(REG_SZ, value.GetName());
    bool present = false;
    for (const std::wstring& name : valueNames) {
      if (_wcsicmp(name.c_str(), value.GetName().c_str()) == 0) present = true;
    }
    // Absent only when it is not there: one that could not be read would
    // be deleted by the undo.
    const LONG read = present ? ReadValue(handle, value.GetName(), old) : ERROR_FILE_NOT_FOUND;
    if (read == ERROR_FILE_NOT_FOUND) {
      old = ZNRegValue(REG_SZ, value.GetName());
      old.SetRemoveFlag(true);
    } else if (read != ERROR_SUCCESS) {
      if (!ignoreErrors) throw Failure(key, read, false);
      continue;
    }
    inverse.GetValues().push_back(old);
    written.GetValues().push_back(value);
    if (!apply) continue;
    const LONG result = WriteValue(handle, value);
    if (result != ERROR_SUCCESS && !ignoreErrors) throw Failure(key, result, true);
  }
  if (!written.GetValues().empty()) inverse.GetSubKeys().push_back(written);
}

bool ReadsBack(const ZNRegKey& inverse) {
  const ZNBuffer<unsigned char> bytes = inverse.Serial();
  ZNRegKey back;
  return back.Deserial(bytes.data(), bytes.GetDataLength());
}

}  // namespace

ZNRegInstall::ZNRegInstall(ZNRegInstallType type) : type_(type) {}

DWORD ZNRegInstall::SecondViewAccess() { return g_secondView.load(); }

void ZNRegInstall::SetSecondViewAccessForTesting(DWORD access) {
  g_secondView.store(access == 0 ? KEY_WOW64_64KEY : access);
}

void ZNRegInstall::SetWriteOpenErrorForTesting(const std::wstring& fullPath, DWORD error) {
  std::lock_guard<std::mutex> lock(g_seamLock);
  g_failPath = fullPath;
  g_failError = error;
}

DWORD ZNRegInstall::ViewOfListIndex(ZNRegInstallType type, size_t index) {
  if (type == kRegInstall64BitView) return SecondViewAccess();
  if (type == kRegInstallBothViews && index % 2 == 1) return SecondViewAccess();
  return 0;
}

bool ZNRegInstall::Install(const std::deque<ZNRegKey>& keys, bool ignoreErrors) {
  inverses_.clear();
  views_.clear();
  try {
    for (const ZNRegKey& key : keys) {
      // One inverse per view, so that the views' old values never mix.
      for (DWORD view : ViewsOf(type_)) {
        if (beforeEachKey_) beforeEachKey_(AntiView(key, false, ignoreErrors, view), view);
        inverses_.push_back(AntiView(key, true, ignoreErrors, view));
        views_.push_back(view);
        // The inverse of a key that was there holds a level more than the
        // key: one past the reader's depth would leave an installation that
        // no uninstall can undo.
        if (!ReadsBack(inverses_.back())) throw Failure(key, ERROR_INVALID_DATA, false);
      }
    }
    return true;
  } catch (const ZNRegException& error) {
    lastException_ = error;
  } catch (const std::exception& error) {
    ZN_LOG_ERROR(L"ZNRegInstall: installation stopped: " << error.what());
  }
  // Newest first: a key met twice must end with its state before the first.
  try {
    for (size_t i = inverses_.size(); i-- > 0;) {
      if (!InstallInverseView(inverses_[i], views_[i])) {
        ZN_LOG_ERROR(L"ZNRegInstall: a key was not rolled back: " << inverses_[i].GetRegFullPath(false));
      }
    }
  } catch (const std::exception& error) {
    ZN_LOG_ERROR(L"ZNRegInstall: rollback stopped: " << error.what());
  }
  return false;
}

void ZNRegInstall::GetUninstallData(ZNBuffer<unsigned char>& out) const { SerialRegToBuffer(inverses_, out); }

void ZNRegInstall::Install(const ZNRegKey& key, bool recurse, bool ignoreErrors, ZNRegInstallType type) {
  for (DWORD view : ViewsOf(type)) {
    if (!InstallView(key, recurse, ignoreErrors, view)) return;
  }
}

ZNRegKey ZNRegInstall::GenerateAntiReg(const ZNRegKey& key, bool apply, bool ignoreErrors,
                                       ZNRegInstallType type) {
  const std::vector<DWORD> views = ViewsOf(type);
  ZNRegKey inverse = AntiView(key, apply, ignoreErrors, views[0]);
  for (size_t i = 1; i < views.size(); ++i) {
    ZNRegKey more = AntiView(key, apply, ignoreErrors, views[i]);
    if (IsEmptyInverse(inverse)) {
      inverse = more;
    } else if (!IsEmptyInverse(more)) {
      for (const ZNRegValue& value : more.GetValues()) inverse.GetValues().push_back(value);
      for (const ZNRegKey& sub : more.GetSubKeys()) inverse.GetSubKeys().push_back(sub);
    }
  }
  return inverse;
}

void ZNRegInstall::UpdateFromSystem(ZNRegKey& key, bool ignoreErrors, ZNRegInstallType type) {
  for (DWORD view : ViewsOf(type)) UpdateView(key, ignoreErrors, view);
}

bool ZNRegInstall::UndoKey(const ZNRegKey& inverse, DWORD view) { return InstallInverseView(inverse, view); }

bool ZNRegInstall::Uninstall(const ZNBuffer<unsigned char>& list) {
  return Uninstall(list, kRegInstallDefaultView);
}

bool ZNRegInstall::Uninstall(const ZNBuffer<unsigned char>& list, ZNRegInstallType type) {
  ZNBuffer<unsigned char> remaining;
  return Uninstall(list, type, remaining);
}

bool ZNRegInstall::Uninstall(const ZNBuffer<unsigned char>& list, ZNRegInstallType type,
                             ZNBuffer<unsigned char>& remaining) {
  remaining.SetDataLength(0);
  std::deque<ZNRegKey> keys;
  if (!DeserialRegFromBuffer(list, keys)) {
    remaining = list;
    return false;
  }
  // Newest first, as the rollback: the list of a patched installation holds
  // the patch's inverses behind the first installation's.
  bool whole = true;
  for (size_t i = keys.size(); i-- > 0;) whole = InstallInverseView(keys[i], ViewOfListIndex(type, i)) && whole;
  if (whole) return true;
  // The whole list stays: an older inverse (a parent the installation
  // made) could not take its key while a newer one failed to empty it, and
  // the views go by the index in the list. Undoing again what went already
  // changes nothing.
  remaining = list;
  return false;
}

void ZNRegInstall::SerialRegToBuffer(const std::deque<ZNRegKey>& keys, ZNBuffer<unsigned char>& out) {
  out.SetDataLength(0);
  ZNSerial serial(out);
  serial.Write(static_cast<unsigned>(keys.size()));
  serial.Write(0u);
  for (const ZNRegKey& key : keys) {
    const ZNBuffer<unsigned char> record = key.Serial();
    serial.Write(record.GetDataLength());
    serial.WriteData(record.data(), record.GetDataLength());
  }
  const unsigned length = out.GetDataLength() - 8;
  std::memcpy(out.data() + 4, &length, 4);
}

bool ZNRegInstall::DeserialRegFromBuffer(const ZNBuffer<unsigned char>& in, std::deque<ZNRegKey>& keys) {
  keys.clear();
  const unsigned size = in.GetDataLength();
  if (size < 8) return false;
  unsigned count = 0, total = 0;
  std::memcpy(&count, in.data(), 4);
  std::memcpy(&total, in.data() + 4, 4);
  if (count == 0) return true;
  if (total != 0 && total > size - 8) return false;
  unsigned position = 8;
  for (unsigned i = 0; i < count; ++i) {
    if (size - position < 4) return false;
    unsigned length = 0;
    std::memcpy(&length, in.data() + position, 4);
    position += 4;
    if (length > size - position) return false;
    ZNRegKey key;
    if (!key.Deserial(in.data() + position, length)) return false;
    keys.push_back(key);
    position += length;
  }
  return true;
}

void ZNRegInstall::MergeRegListBuffer(const ZNBuffer<unsigned char>& old, ZNBuffer<unsigned char>& own) {
  std::deque<ZNRegKey> oldKeys, ownKeys;
  DeserialRegFromBuffer(old, oldKeys);
  DeserialRegFromBuffer(own, ownKeys);
  ownKeys.insert(ownKeys.begin(), oldKeys.begin(), oldKeys.end());
  SerialRegToBuffer(ownKeys, own);
}

void ZNRegInstall::MergeRegContentBuffer(const ZNBuffer<unsigned char>& old, ZNBuffer<unsigned char>& own) {
  if (old.GetDataLength() == 0) return;
  if (own.GetDataLength() == 0) {
    own = old;
    return;
  }
  ZNBuffer<unsigned char> merged;
  {
    ZNRegFileWriter writer(merged, kRegFileTypeVersion5, L"\r\n");
    ZNRegParser ownParser;
    ownParser.Load(own);
    for (const ZNRegKey& key : ownParser.GetRegList()) writer.WriteRegKey(key);
    ZNRegParser oldParser;
    oldParser.Load(old);
    for (const ZNRegKey& key : oldParser.GetRegList()) writer.WriteRegKey(key);
  }
  own = merged;
}

}  // namespace ZnLib
