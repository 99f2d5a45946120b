// Registry installation against the real registry: every install is undone
// by its inverse, and Wine's reg and regedit check what was written.

#include "common/archive/zn_reg_install.h"

#include <windows.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_reg_file_writer.h"
#include "common/foundation/zn_reg_parser.h"
#include "common/foundation/zn_reg_value.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNRegFileWriter;
using ZnLib::ZNRegInstall;
using ZnLib::ZNRegKey;
using ZnLib::ZNRegValue;


ZNRegValue Text(const std::wstring& name, const std::wstring& text) {
  ZNRegValue value(REG_SZ, name);
  value.SetString(text, false);
  return value;
}

ZNRegValue Number(const std::wstring& name, unsigned number) {
  ZNRegValue value(REG_DWORD, name);
  value.SetDoubleWord(number);
  return value;
}

void Set(const std::wstring& subPath, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, subPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

bool KeyExists(const std::wstring& subPath) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

ZNRegKey Key(const std::wstring& subPath, std::vector<ZNRegValue> values, bool remove = false) {
  ZNRegKey key(HKEY_CURRENT_USER, subPath);
  key.GetValues() = values;
  key.SetRemoveFlag(remove);
  return key;
}

// Each case: the registry before, the keys installed, what must be there
// after the install; the uninstall must give back the exact before-state.
TEST(ZNRegInstallTest, InstallThenUninstallRestoresTheTree) {
  struct Case {
    const char* name;
    void (*prepare)(const std::wstring& root);
    std::vector<ZNRegKey> (*keys)(const std::wstring& root);
    void (*check)(const std::wstring& root);
  };
  const Case cases[] = {
      {"missing key with missing parents is created and removed whole", [](const std::wstring&) {},
       [](const std::wstring& r) { return std::vector<ZNRegKey>{Key(r + L"\\a\\b", {Number(L"x", 7)})}; },
       [](const std::wstring& r) { EXPECT_TRUE(KeyExists(r + L"\\a\\b")); }},
      {"existing value is rewritten and given back, a new one deleted",
       [](const std::wstring& r) { Set(r, L"x", 1); },
       [](const std::wstring& r) { return std::vector<ZNRegKey>{Key(r, {Number(L"x", 2), Text(L"y", L"new")})}; },
       [](const std::wstring& r) { EXPECT_NE(std::string::npos, archive_test::RegQuery(L"HKEY_CURRENT_USER\\" + r).find("0x2")); }},
      {"key marked for removal goes with its tree and comes back",
       [](const std::wstring& r) {
         Set(r + L"\\gone", L"x", 1);
         Set(r + L"\\gone\\sub\\deeper", L"y", 2);
       },
       [](const std::wstring& r) { return std::vector<ZNRegKey>{Key(r + L"\\gone", {}, true)}; },
       [](const std::wstring& r) { EXPECT_FALSE(KeyExists(r + L"\\gone")); }},
      {"removing a missing key creates nothing, neither does its undo",
       [](const std::wstring& r) { Set(r, L"keep", 1); },
       [](const std::wstring& r) { return std::vector<ZNRegKey>{Key(r + L"\\none\\deeper", {}, true)}; },
       [](const std::wstring& r) { EXPECT_FALSE(KeyExists(r + L"\\none")); }},
      {"a key met twice ends with its first state",
       [](const std::wstring& r) { Set(r, L"x", 1); },
       [](const std::wstring& r) {
         return std::vector<ZNRegKey>{Key(r, {Number(L"x", 2)}), Key(r, {Number(L"x", 3)})};
       },
       [](const std::wstring&) {}},
  };
  for (ZnLib::ZNRegInstallType type : {ZnLib::kRegInstallDefaultView, ZnLib::kRegInstallBothViews}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      qvtest::ScopedRegKey scoped(L"RegInstall");
      const std::wstring root = scoped.SubPath();
      c.prepare(root);
      const std::string before = archive_test::RegQuery(scoped.FullPath());
      std::deque<ZNRegKey> keys;
      for (const ZNRegKey& key : c.keys(root)) keys.push_back(key);
      ZNRegInstall install(type);
      ASSERT_TRUE(install.Install(keys, false));
      c.check(root);
      ZNBuffer<unsigned char> undo;
      install.GetUninstallData(undo);
      ASSERT_TRUE(ZNRegInstall::Uninstall(undo, type));
      EXPECT_EQ(before, archive_test::RegQuery(scoped.FullPath()));
    }
  }
}

// Parents an installation created may be shared by the time it is undone:
// another product's key beside ours, or a value put into the parent. The
// undo removes what this installation made and nothing of theirs.
TEST(ZNRegInstallTest, UndoKeepsWhatOthersAddedToCreatedParents) {
  struct Case {
    const char* name;
    void (*later)(const std::wstring& root);
    void (*check)(const std::wstring& root);
  };
  const Case cases[] = {
      {"a sibling key added later stays",
       [](const std::wstring& r) { Set(r + L"\\Acme\\B", L"theirs", 1); },
       [](const std::wstring& r) {
         EXPECT_NE(std::string::npos, archive_test::RegQuery(L"HKEY_CURRENT_USER\\" + r + L"\\Acme\\B").find("theirs"));
       }},
      {"a value put into a created parent stays",
       [](const std::wstring& r) { Set(r, L"theirs", 2); },
       [](const std::wstring& r) {
         EXPECT_NE(std::string::npos, archive_test::RegQuery(L"HKEY_CURRENT_USER\\" + r).find("theirs"));
         EXPECT_FALSE(KeyExists(r + L"\\Acme")) << "the emptied parent below it goes";
       }},
      {"with nothing added every created parent goes", [](const std::wstring&) {},
       [](const std::wstring& r) { EXPECT_FALSE(KeyExists(r)); }},
  };
  for (ZnLib::ZNRegInstallType type : {ZnLib::kRegInstallDefaultView, ZnLib::kRegInstallBothViews}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      qvtest::ScopedRegKey scoped(L"RegShared");
      const std::wstring root = scoped.SubPath();
      ZNRegInstall install(type);
      ASSERT_TRUE(install.Install({Key(root + L"\\Acme\\A", {Number(L"ours", 7)})}, false));
      ASSERT_TRUE(KeyExists(root + L"\\Acme\\A"));
      c.later(root);
      ZNBuffer<unsigned char> undo;
      install.GetUninstallData(undo);
      ASSERT_TRUE(ZNRegInstall::Uninstall(undo, type));
      EXPECT_FALSE(KeyExists(root + L"\\Acme\\A"));
      c.check(root);
    }
  }
}

// Registry text exported from a tree names every key on the way down, so a
// parent often comes as a bare key of its own ("[...\\Acme]" with nothing
// in it) before the key that holds the values. Such a key is a parent the
// installation created as much as one made on the way.
TEST(ZNRegInstallTest, UndoKeepsWhatOthersAddedToABareListedParent) {
  struct Case {
    const char* name;
    std::vector<const wchar_t*> bare;  // listed in this order, then the key with values
    const wchar_t* ours;
    const wchar_t* theirs;             // added after the installation, or none
  };
  const Case cases[] = {
      {"sibling of ours", {L"\\Acme"}, L"\\Acme\\A", L"\\Acme\\B"},
      {"nothing added", {L"\\Acme"}, L"\\Acme\\A", nullptr},
      {"sibling below a second bare parent", {L"\\Acme", L"\\Acme\\X"}, L"\\Acme\\X\\A", L"\\Acme\\X\\B"},
      {"sibling beside a second bare parent", {L"\\Acme", L"\\Acme\\X"}, L"\\Acme\\X\\A", L"\\Acme\\B"},
      {"nothing added to two bare parents", {L"\\Acme", L"\\Acme\\X"}, L"\\Acme\\X\\A", nullptr},
  };
  for (ZnLib::ZNRegInstallType type : {ZnLib::kRegInstallDefaultView, ZnLib::kRegInstallBothViews}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      qvtest::ScopedRegKey scoped(L"RegBareParent");
      const std::wstring root = scoped.SubPath();
      std::vector<ZNRegKey> keys;
      for (const wchar_t* bare : c.bare) keys.push_back(Key(root + bare, {}));
      keys.push_back(Key(root + c.ours, {Number(L"ours", 7)}));
      ZNRegInstall install(type);
      ASSERT_TRUE(install.Install({keys.begin(), keys.end()}, false));
      ASSERT_TRUE(KeyExists(root + c.ours));
      if (c.theirs != nullptr) Set(root + c.theirs, L"theirs", 1);
      ZNBuffer<unsigned char> undo;
      install.GetUninstallData(undo);
      ASSERT_TRUE(ZNRegInstall::Uninstall(undo, type));
      EXPECT_FALSE(KeyExists(root + c.ours));
      if (c.theirs != nullptr) {
        EXPECT_NE(std::string::npos, archive_test::RegQuery(L"HKEY_CURRENT_USER\\" + root + c.theirs).find("theirs"));
      } else {
        EXPECT_FALSE(KeyExists(root)) << "with nothing added every key the installation made goes";
      }
    }
  }
}

// A key the installation created and listed with values of its own (as
// "[...\\Acme]" with a value, then "[...\\Acme\\A]") is undone like a created
// parent: our values go, and the key only once nothing else lives in it.
TEST(ZNRegInstallTest, UndoKeepsWhatOthersAddedToACreatedKeyWithValues) {
  struct Case {
    const char* name;
    const wchar_t* theirKey;    // below the root, or none
    const wchar_t* theirValue;  // put into that key
  };
  const Case cases[] = {
      {"their key beside ours", L"\\Acme\\B", L"theirs"},
      {"their key below our deepest key", L"\\Acme\\A\\C", L"theirs"},
      {"their value in our key", L"\\Acme", L"theirs"},
      {"nothing of theirs", nullptr, nullptr},
  };
  for (ZnLib::ZNRegInstallType type : {ZnLib::kRegInstallDefaultView, ZnLib::kRegInstallBothViews}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      qvtest::ScopedRegKey scoped(L"RegValuedParent");
      const std::wstring root = scoped.SubPath();
      ZNRegInstall install(type);
      ASSERT_TRUE(install.Install({Key(root + L"\\Acme", {Number(L"ours", 1)}),
                                   Key(root + L"\\Acme\\A", {Number(L"ours", 2)})},
                                  false));
      if (c.theirKey != nullptr) Set(root + c.theirKey, c.theirValue, 3);
      ZNBuffer<unsigned char> undo;
      install.GetUninstallData(undo);
      ASSERT_TRUE(ZNRegInstall::Uninstall(undo, type));
      const std::string after = archive_test::RegQuery(scoped.FullPath());
      EXPECT_EQ(std::string::npos, after.find("ours")) << after;
      if (c.theirKey == nullptr) {
        EXPECT_FALSE(KeyExists(root));
      } else {
        EXPECT_NE(std::string::npos, archive_test::RegQuery(L"HKEY_CURRENT_USER\\" + root + c.theirKey).find("theirs"))
            << after;
      }
    }
  }
}

// Undo data written before created keys listed their values: a created key
// marked for removal with nothing listed (alone, or as the created parent
// of another). Uninstalling it must not take the keys and values others
// have put below it since; what is left of ours stays with them, as the
// old data cannot tell our values from theirs.
TEST(ZNRegInstallTest, OldUndoDataKeepsWhatOthersAddedBelowACreatedKey) {
  const struct {
    const char* name;
    bool nested;
    const wchar_t* theirKey;
  } cases[] = {
      {"their key below our created key", false, L"\\Acme\\B"},
      {"their key below our created parent's key", true, L"\\Acme\\A\\C"},
      {"their key beside ours below our created parent", true, L"\\Acme\\B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ScopedRegKey scoped(L"RegOldRecord");
    const std::wstring root = scoped.SubPath();
    Set(root + L"\\Acme", L"ours", 1);
    if (c.nested) Set(root + L"\\Acme\\A", L"ours", 2);
    Set(root + c.theirKey, L"theirs", 3);
    ZNRegKey created = Key(root + L"\\Acme", {}, true);
    if (c.nested) created.GetSubKeys().push_back(Key(root + L"\\Acme\\A", {}, true));
    ZNBuffer<unsigned char> undo;
    ZNRegInstall::SerialRegToBuffer({created}, undo);
    ASSERT_TRUE(ZNRegInstall::Uninstall(undo, ZnLib::kRegInstallDefaultView));
    EXPECT_NE(std::string::npos, archive_test::RegQuery(L"HKEY_CURRENT_USER\\" + root + c.theirKey).find("0x3"))
        << archive_test::RegQuery(scoped.FullPath());
  }
}

// Registry text exported from a deep tree names every parent bare: the
// undo data grows with the number of keys, not with their depth, and
// undoes them all.
TEST(ZNRegInstallTest, UndoDataGrowsWithTheKeysNotTheirDepth) {
  struct Case {
    const char* name;
    int depth;     // nested bare keys, the deepest with a value
    int branches;  // then bare keys below the root, each with keys with values
    int leaves;
  };
  const Case cases[] = {{"16 nested bare keys", 16, 0, 0}, {"an exported tree of 336 keys", 1, 20, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ScopedRegKey scoped(L"RegDepth");
    const std::wstring root = scoped.SubPath();
    std::deque<ZNRegKey> keys;
    std::wstring path = root;
    for (int level = 0; level < c.depth; ++level) {
      path += L"\\L" + std::to_wstring(level);
      keys.push_back(Key(path, {}));
    }
    keys.back().GetValues().push_back(Number(L"deep", 1));
    for (int branch = 0; branch < c.branches; ++branch) {
      const std::wstring folder = root + L"\\L0\\B" + std::to_wstring(branch);
      keys.push_back(Key(folder, {}));
      for (int leaf = 0; leaf < c.leaves; ++leaf) {
        keys.push_back(Key(folder + L"\\K" + std::to_wstring(leaf), {Number(L"v", static_cast<unsigned>(leaf))}));
      }
    }
    size_t pathBytes = 0;
    for (const ZNRegKey& key : keys) pathBytes += key.GetSubPath().size() * 2;
    ZNRegInstall install(ZnLib::kRegInstallDefaultView);
    ASSERT_TRUE(install.Install(keys, false));
    ZNBuffer<unsigned char> undo;
    install.GetUninstallData(undo);
    EXPECT_LT(undo.GetDataLength(), 2 * pathBytes + 100 * keys.size()) << keys.size() << " keys";
    ASSERT_TRUE(ZNRegInstall::Uninstall(undo, ZnLib::kRegInstallDefaultView));
    EXPECT_FALSE(KeyExists(root + L"\\L0"));
  }
}

// A key deleted since the installation is gone with everything below it:
// the undo puts no old value back into it and makes none of it again, nor a
// key the installation removed below a parent deleted since.
TEST(ZNRegInstallTest, UndoMakesNoKeyThatWasDeletedSince) {
  struct Case {
    const char* name;
    void (*prepare)(const std::wstring& root);
    std::vector<ZNRegKey> (*keys)(const std::wstring& root);
    const wchar_t* deleted;  // below the root, deleted after the installation
  };
  const Case cases[] = {
      {"a key whose values were changed", [](const std::wstring& r) { Set(r + L"\\K", L"x", 1); },
       [](const std::wstring& r) {
         return std::vector<ZNRegKey>{Key(r + L"\\K", {Number(L"x", 2), Text(L"y", L"new")})};
       },
       L"\\K"},
      {"a changed key below a changed key",
       [](const std::wstring& r) {
         Set(r + L"\\K", L"x", 1);
         Set(r + L"\\K\\S", L"z", 1);
       },
       [](const std::wstring& r) {
         ZNRegKey key = Key(r + L"\\K", {Number(L"x", 2)});
         key.GetSubKeys().push_back(Key(r + L"\\K\\S", {Number(L"z", 2)}));
         return std::vector<ZNRegKey>{key};
       },
       L"\\K"},
      {"a removed key below a parent", [](const std::wstring& r) { Set(r + L"\\P\\Gone", L"x", 1); },
       [](const std::wstring& r) { return std::vector<ZNRegKey>{Key(r + L"\\P\\Gone", {}, true)}; }, L"\\P"},
  };
  for (ZnLib::ZNRegInstallType type : {ZnLib::kRegInstallDefaultView, ZnLib::kRegInstallBothViews}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
      qvtest::ScopedRegKey scoped(L"RegDeletedSince");
      const std::wstring root = scoped.SubPath();
      Set(root, L"keep", 1);
      c.prepare(root);
      std::deque<ZNRegKey> keys;
      for (const ZNRegKey& key : c.keys(root)) keys.push_back(key);
      ZNRegInstall install(type);
      ASSERT_TRUE(install.Install(keys, false));
      ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, (root + c.deleted).c_str()));
      ZNBuffer<unsigned char> undo;
      install.GetUninstallData(undo);
      EXPECT_TRUE(ZNRegInstall::Uninstall(undo, type));
      EXPECT_FALSE(KeyExists(root + c.deleted)) << archive_test::RegQuery(scoped.FullPath());
      EXPECT_TRUE(KeyExists(root));
    }
  }
}

// A key that is there when the undo comes is written as it is, whatever
// its parent allows: a parent that lets nobody make keys in it (a
// machine-wide vendor key with one key opened to users) must not keep the
// old values out of a key the user may write. Both inverses that may make
// a key again are met: an older record's inverse of a changed key, and a
// key the installation removed that was made again since.
TEST(ZNRegInstallTest, AKeyThatIsThereIsUndoneWhateverItsParentAllows) {
  const struct {
    const char* name;
    bool removed;
  } cases[] = {{"an older record's changed key", false}, {"a removed key made again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ScopedRegKey scoped(L"RegLockedParent");
    const std::wstring parent = scoped.SubPath() + L"\\Vendor";
    const std::wstring path = parent + L"\\App";
    Set(path, L"x", 1);
    ZNBuffer<unsigned char> undo;
    if (c.removed) {
      ZNRegInstall install;
      ASSERT_TRUE(install.Install({Key(path, {}, true)}, false));
      ASSERT_FALSE(KeyExists(path));
      install.GetUninstallData(undo);
      Set(path, L"x", 2);
    } else {
      ZNRegInstall::SerialRegToBuffer({Key(path, {Number(L"x", 1)})}, undo);
      Set(path, L"x", 2);
    }
    HKEY locked = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, READ_CONTROL | WRITE_DAC, &locked));
    std::vector<unsigned char> old(4096);
    DWORD oldSize = static_cast<DWORD>(old.size());
    ASSERT_EQ(ERROR_SUCCESS, RegGetKeySecurity(locked, DACL_SECURITY_INFORMATION, old.data(), &oldSize));
    // Reading only, for everyone; the key below keeps the permissions it has.
    SECURITY_DESCRIPTOR readOnly;
    InitializeSecurityDescriptor(&readOnly, SECURITY_DESCRIPTOR_REVISION);
    std::vector<unsigned char> aclBytes(256);
    PACL acl = reinterpret_cast<PACL>(aclBytes.data());
    InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, everyone);
    SetSecurityDescriptorDacl(&readOnly, TRUE, acl, FALSE);
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeySecurity(locked, DACL_SECURITY_INFORMATION, &readOnly));
    struct Unlock {
      HKEY key;
      PSECURITY_DESCRIPTOR old;
      PSID sid;
      ~Unlock() {
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, old);
        RegCloseKey(key);
        FreeSid(sid);
      }
    } unlock{locked, old.data(), everyone};
    HKEY probe = nullptr;
    const LONG create = RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_CREATE_SUB_KEY, &probe);
    if (probe != nullptr) RegCloseKey(probe);
    if (create != ERROR_ACCESS_DENIED) GTEST_SKIP() << "the registry does not hold to a key's permissions here";
    ASSERT_TRUE(ZNRegInstall::Uninstall(undo));
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"x", RRF_RT_REG_DWORD, nullptr, &value,
                                          &size));
    EXPECT_EQ(1u, value);
  }
}

// The undo data of an installation that succeeds reads back, however deep
// the keys it was given nest: the reader takes as deep a list as it reads
// in a package, and the undo of a key that was there holds one level more.
// One that could not be read back would leave an installation no uninstall
// can undo; it fails instead and gives everything back.
TEST(ZNRegInstallTest, AnInstallationsUndoDataReadsBackHoweverDeepItsKeysNest) {
  qvtest::ScopedRegKey scoped(L"RegDeepList");
  const std::wstring root = scoped.SubPath();
  Set(root, L"x", 1);
  const std::string before = archive_test::RegQuery(scoped.FullPath());
  for (int depth : {16, 512}) {
    SCOPED_TRACE(depth);
    // The same key at every level, as a damaged or made-up list has it.
    ZNRegKey key = Key(root, {Number(L"x", 2)});
    for (int level = 0; level < depth; ++level) {
      ZNRegKey outer = Key(root, {Number(L"x", 2)});
      outer.GetSubKeys().push_back(key);
      key = outer;
    }
    ZNBuffer<unsigned char> list;
    ZNRegInstall::SerialRegToBuffer({key}, list);
    std::deque<ZNRegKey> keys;
    ASSERT_TRUE(ZNRegInstall::DeserialRegFromBuffer(list, keys)) << "the package's own list does not read";
    ZNRegInstall install;
    if (install.Install(keys, false)) {
      ZNBuffer<unsigned char> undo;
      install.GetUninstallData(undo);
      EXPECT_TRUE(ZNRegInstall::Uninstall(undo)) << "an installation that succeeded cannot be undone";
    }
    EXPECT_EQ(before, archive_test::RegQuery(scoped.FullPath()));
  }
}

TEST(ZNRegInstallTest, AccessDeniedPassesOverAndOtherErrorsRollBack) {
  qvtest::ScopedRegKey scoped(L"RegInstallError");
  const std::wstring root = scoped.SubPath();
  Set(root, L"x", 1);
  const std::string before = archive_test::RegQuery(scoped.FullPath());
  std::deque<ZNRegKey> keys = {Key(root, {Number(L"x", 5)}), Key(root + L"\\locked", {Number(L"y", 1)}),
                               Key(root + L"\\after", {Number(L"z", 1)})};
  const std::wstring locked = scoped.FullPath() + L"\\locked";

  ZNRegInstall::SetWriteOpenErrorForTesting(locked, ERROR_ACCESS_DENIED);
  ZNRegInstall denied;
  EXPECT_TRUE(denied.Install(keys, false));
  EXPECT_FALSE(KeyExists(root + L"\\locked"));
  EXPECT_TRUE(KeyExists(root + L"\\after"));
  ZNBuffer<unsigned char> undo;
  denied.GetUninstallData(undo);
  ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
  ASSERT_TRUE(ZNRegInstall::Uninstall(undo));
  EXPECT_EQ(before, archive_test::RegQuery(scoped.FullPath()));

  ZNRegInstall::SetWriteOpenErrorForTesting(locked, ERROR_INVALID_HANDLE);
  ZNRegInstall failing;
  EXPECT_FALSE(failing.Install(keys, false));
  ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
  EXPECT_EQ(ERROR_INVALID_HANDLE, static_cast<DWORD>(failing.GetLastExcption().GetCode()));
  EXPECT_TRUE(failing.GetLastExcption().GetFlag());
  EXPECT_EQ(locked, failing.GetLastExcption().GetMessage());
  EXPECT_EQ(before, archive_test::RegQuery(scoped.FullPath()));
  EXPECT_FALSE(KeyExists(root + L"\\after"));
}

TEST(ZNRegInstallTest, KeyListRefusesRecordsPastItsEnd) {
  std::deque<ZNRegKey> keys = {Key(L"Software\\a", {Number(L"x", 1)}), Key(L"Software\\b", {}, true)};
  ZNBuffer<unsigned char> list;
  ZNRegInstall::SerialRegToBuffer(keys, list);
  std::deque<ZNRegKey> back;
  ASSERT_TRUE(ZNRegInstall::DeserialRegFromBuffer(list, back));
  ASSERT_EQ(2u, back.size());
  EXPECT_TRUE(back[1].GetRemoveFlag());
  for (unsigned cut = 0; cut < list.GetDataLength(); ++cut) {
    ZNBuffer<unsigned char> shorter = list;
    shorter.SetDataLength(cut);
    EXPECT_FALSE(ZNRegInstall::DeserialRegFromBuffer(shorter, back)) << cut;
  }
  ZNBuffer<unsigned char> empty(8);
  std::memset(empty.data(), 0, 8);
  empty.SetDataLength(8);
  EXPECT_TRUE(ZNRegInstall::DeserialRegFromBuffer(empty, back));
  EXPECT_TRUE(back.empty());
  empty.SetDataLength(7);
  EXPECT_FALSE(ZNRegInstall::DeserialRegFromBuffer(empty, back));
}

std::wstring Decode(const ZNBuffer<unsigned char>& bytes) {
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.GetDataLength() - 2) / 2);
}

TEST(ZNRegInstallTest, WriterEscapesNamesAndMergeKeepsOwnKeysFirst) {
  ZNBuffer<unsigned char> text;
  {
    ZNRegFileWriter writer(text, ZnLib::kRegFileTypeVersion5, L"\r\n");
    writer.WriteRegKey(Key(L"Software\\Own", {Text(L"a\"b\\c", L"v"), Text(L"", L"d")}));
    writer.WriteRegKey(Key(L"Software\\Gone", {Number(L"x", 1)}, true));
  }
  ASSERT_GE(text.GetDataLength(), 2u);
  EXPECT_EQ(0xFF, text[0]);
  EXPECT_EQ(0xFE, text[1]);
  EXPECT_EQ(L"Windows Registry Editor Version 5.00\r\n"
            L"[HKEY_CURRENT_USER\\Software\\Own]\r\n\"a\\\"b\\\\c\"=\"v\"\r\n@=\"d\"\r\n\r\n"
            L"[-HKEY_CURRENT_USER\\Software\\Gone]\r\n",
            Decode(text));

  ZNBuffer<unsigned char> old;
  {
    ZNRegFileWriter writer(old, ZnLib::kRegFileTypeRegedit4, L"\r\n");
    writer.WriteRegKey(Key(L"Software\\Old", {Number(L"n", 3)}));
  }
  ZNRegInstall::MergeRegContentBuffer(old, text);
  ZnLib::ZNRegParser parser;
  parser.Load(text);
  ASSERT_EQ(3u, parser.GetRegList().size());
  EXPECT_EQ(L"Software\\Own", parser.GetRegList()[0].GetSubPath());
  EXPECT_EQ(L"a\"b\\c", parser.GetRegList()[0].GetValues()[0].GetName());
  EXPECT_TRUE(parser.GetRegList()[1].GetRemoveFlag());
  EXPECT_EQ(L"Software\\Old", parser.GetRegList()[2].GetSubPath());
}

TEST(ZNRegInstallTest, RegeditImportsWhatTheWriterWrites) {
  qvtest::ScopedRegKey scoped(L"RegWriter");
  qvtest::ScopedTempDir dir;
  ZNRegKey key = Key(scoped.SubPath(), {Text(L"quote\"d", L"x\\y"), Number(L"n", 42)});
  key.GetSubKeys().push_back(Key(scoped.SubPath() + L"\\sub", {Text(L"", L"default")}));
  const std::wstring file = dir.Path() + L"\\out.reg";
  {
    ZNRegFileWriter writer(file, ZnLib::kRegFileTypeVersion5, L"\r\n");
    writer.WriteRegKey(key);
  }
  ASSERT_EQ(0, qvtest::RunProcess(L"regedit.exe /S \"" + file + L"\""));
  ZNRegKey read(HKEY_CURRENT_USER, scoped.SubPath());
  ZNRegInstall::UpdateFromSystem(read, false, ZnLib::kRegInstallDefaultView);
  ASSERT_EQ(2u, read.GetValues().size());
  ASSERT_EQ(1u, read.GetSubKeys().size());
  for (const ZNRegValue& value : read.GetValues()) {
    if (value.GetType() == REG_SZ) {
      EXPECT_EQ(L"quote\"d", value.GetName());
      EXPECT_EQ(L"x\\y", value.GetString());
    } else {
      EXPECT_EQ(42u, value.GetDoubleWord());
    }
  }
  EXPECT_EQ(L"default", read.GetSubKeys()[0].GetValues().at(0).GetString());
  EXPECT_THROW(ZNRegFileWriter(dir.Path() + L"\\missing\\x.reg", ZnLib::kRegFileTypeVersion5, L"\r\n"),
               std::runtime_error);
}

}  // namespace

namespace {

struct RawValue {
  const wchar_t* name;
  DWORD type;
  std::string bytes;
};

void SetRaw(const std::wstring& subPath, const RawValue& value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, subPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, value.name, 0, value.type,
                                          reinterpret_cast<const BYTE*>(value.bytes.data()),
                                          static_cast<DWORD>(value.bytes.size())));
  RegCloseKey(key);
}

// "type:bytes" of a value as the registry holds it, or "absent".
std::string GetRaw(const std::wstring& subPath, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "absent";
  DWORD type = 0, size = 0;
  std::string out = "absent";
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::string bytes(size, '\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&bytes[0]), &size) == ERROR_SUCCESS) {
      bytes.resize(size);
      out = std::to_string(type) + ":" + bytes;
    }
  }
  RegCloseKey(key);
  return out;
}

}  // namespace

// Another product's values, whatever their shape, come back from the undo
// with their type and every byte: the undo data goes through the record's
// key list form, as an uninstall reads it.
TEST(ZNRegInstallTest, OldValuesComeBackWithTheirTypeAndBytes) {
  qvtest::ScopedRegKey scoped(L"RegInstallExact");
  const std::wstring root = scoped.SubPath();
  const std::string text("t\0e\0x\0t\0", 8);
  const RawValue kValues[] = {
      {L"dword2", REG_DWORD, std::string("\x01\x02", 2)},
      {L"dword8", REG_DWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {L"unterminated", REG_SZ, text},
      {L"trailing", REG_SZ, text + std::string("\0\0x\0", 4)},
      {L"inner", REG_SZ, std::string("t\0\0\0x\0", 6)},
      {L"expand", REG_EXPAND_SZ, std::string("%\0", 2)},
      {L"multi", REG_MULTI_SZ, text},
      {L"qword3", REG_QWORD, std::string("\x01\x02\x03", 3)},
      {L"resource", REG_FULL_RESOURCE_DESCRIPTOR, std::string("\x09\x08\x07", 3)},
      {L"big", REG_BINARY, archive_test::Pattern(200000, 3)},
      {L"empty", REG_SZ, std::string()},
  };
  std::vector<ZNRegValue> written;
  for (const RawValue& value : kValues) {
    SetRaw(root, value);
    written.push_back(Text(value.name, L"ours"));
  }
  std::vector<std::string> before;
  for (const RawValue& value : kValues) before.push_back(GetRaw(root, value.name));
  ZNRegInstall installer;
  ASSERT_TRUE(installer.Install({Key(root, written)}, false));
  ZNBuffer<unsigned char> undo;
  installer.GetUninstallData(undo);
  EXPECT_TRUE(ZNRegInstall::Uninstall(undo));
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string after = GetRaw(root, kValues[i].name);
    EXPECT_EQ(before[i], after) << "value " << archive_test::Utf8(kValues[i].name) << " came back as "
                                << after.substr(0, after.find(':')) << " with "
                                << (after.size() - after.find(':') - 1) << " bytes";
  }
}

// A key tree whose sub key fails: the siblings applied before it, and the
// values of the key itself, go back with the rest.
TEST(ZNRegInstallTest, AFailingSubKeyTakesBackTheSiblingsAppliedBeforeIt) {
  qvtest::ScopedRegKey scoped(L"RegInstallSibling");
  const std::wstring root = scoped.SubPath();
  Set(root, L"x", 1);
  Set(root + L"\\there", L"y", 2);
  const std::string before = archive_test::RegQuery(scoped.FullPath());
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "below a key that is there" : "below a key the installation makes");
    const std::wstring top = exists ? root : root + L"\\made";
    ZNRegKey tree = Key(top, {Number(L"x", 5)});
    tree.GetSubKeys().push_back(Key(top + L"\\first", {Number(L"a", 1)}));
    tree.GetSubKeys().push_back(Key(top + L"\\there", {Number(L"y", 7)}));
    tree.GetSubKeys().push_back(Key(top + L"\\failing", {Number(L"b", 1)}));
    ZNRegInstall::SetWriteOpenErrorForTesting(L"HKEY_CURRENT_USER\\" + top + L"\\failing", ERROR_INVALID_HANDLE);
    ZNRegInstall installer;
    EXPECT_FALSE(installer.Install({tree}, false));
    ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
    EXPECT_EQ(before, archive_test::RegQuery(scoped.FullPath()));
  }
}

// An undo that cannot open a key, or cannot delete what it should, says so
// and hands back what is left to undo; installed later, that finishes it.
TEST(ZNRegInstallTest, UndoThatCannotOpenAKeyFailsAndKeepsIt) {
  qvtest::ScopedRegKey scoped(L"RegInstallUndoFails");
  const std::wstring root = scoped.SubPath();
  Set(root, L"x", 1);
  const std::string before = archive_test::RegQuery(scoped.FullPath());
  for (const wchar_t* locked : {L"", L"\\made"}) {
    SCOPED_TRACE(locked[0] == 0 ? "a changed key" : "a created key");
    ZNRegInstall installer;
    ASSERT_TRUE(installer.Install({Key(root, {Number(L"x", 5)}), Key(root + L"\\made", {Number(L"y", 1)})}, false));
    ZNBuffer<unsigned char> undo, left;
    installer.GetUninstallData(undo);
    ZNRegInstall::SetWriteOpenErrorForTesting(scoped.FullPath() + locked, ERROR_ACCESS_DENIED);
    const bool done = ZNRegInstall::Uninstall(undo, ZnLib::kRegInstallDefaultView, left);
    ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
    EXPECT_FALSE(done) << "an undo that could not open a key reported success";
    EXPECT_NE(0u, left.GetDataLength());
    EXPECT_NE(before, archive_test::RegQuery(scoped.FullPath()));
    EXPECT_TRUE(ZNRegInstall::Uninstall(left));
    EXPECT_EQ(before, archive_test::RegQuery(scoped.FullPath()));
  }
}

// A value another program wrote (or deleted) since the installation is
// theirs: the undo gives back an old value, or deletes one the installation
// made, only while it still holds what the installation wrote. An
// installation and its patch writing one value are undone newest first, and
// the value ends as it was before both.
TEST(ZNRegInstallTest, UndoLeavesAValueAnotherProgramWroteSince) {
  struct Case {
    const char* what;
    const wchar_t* key;      // below the root; "" is the root, there before
    const wchar_t* before;   // the value's raw bytes before (DWORD), or null: absent
    bool removes;            // the installation deletes the value
    const wchar_t* since;    // what another program writes since: "2", "-" (deletes), or null
    std::string expected;    // after the undo, as GetRaw gives it
  };
  const std::string one = "4:" + std::string("\x01\0\0\0", 4), two = "4:" + std::string("\x02\0\0\0", 4),
                    five = "4:" + std::string("\x05\0\0\0", 4);
  const Case cases[] = {
      {"an old value, untouched since", L"", L"5", false, nullptr, five},
      {"an old value, written over since", L"", L"5", false, L"2", two},
      {"an old value, deleted since", L"", L"5", false, L"-", "absent"},
      {"a value made in a key there, untouched", L"", nullptr, false, nullptr, "absent"},
      {"a value made in a key there, written over", L"", nullptr, false, L"2", two},
      {"a value made in a key made", L"\\made", nullptr, false, L"2", two},
      {"a value deleted, untouched since", L"", L"5", true, nullptr, five},
      {"a value deleted, written since", L"", L"5", true, L"2", two},
  };
  for (ZnLib::ZNRegInstallType type : {ZnLib::kRegInstallDefaultView, ZnLib::kRegInstallBothViews}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
      qvtest::ScopedRegKey scoped(L"RegInstallTheirsSince");
      const std::wstring root = scoped.SubPath();
      const std::wstring path = root + c.key;
      Set(root, L"other", 7);
      if (c.before != nullptr) Set(path, L"v", static_cast<DWORD>(_wtoi(c.before)));
      ZNRegValue ours = Number(L"v", 1);
      ours.SetRemoveFlag(c.removes);
      ZNRegInstall installer(type);
      ASSERT_TRUE(installer.Install({Key(path, {ours})}, false));
      if (c.since != nullptr && c.since[0] == L'-') {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key));
        RegDeleteValueW(key, L"v");
        RegCloseKey(key);
      } else if (c.since != nullptr) {
        Set(path, L"v", static_cast<DWORD>(_wtoi(c.since)));
      }
      ZNBuffer<unsigned char> undo;
      installer.GetUninstallData(undo);
      EXPECT_TRUE(ZNRegInstall::Uninstall(undo, type));
      EXPECT_EQ(c.expected, GetRaw(path, L"v"));
      // A key made whose value is another's since stays with it.
      if (c.key[0] != L'\0') {
        EXPECT_EQ(c.since != nullptr, KeyExists(path));
      }
    }
  }
  // One list, an installation's inverse and then its patch's: 5 -> 1 -> 2.
  qvtest::ScopedRegKey scoped(L"RegInstallTwice");
  const std::wstring root = scoped.SubPath();
  Set(root, L"v", 5);
  ZNBuffer<unsigned char> first, second;
  ZNRegInstall installation, patch;
  ASSERT_TRUE(installation.Install({Key(root, {Number(L"v", 1)})}, false));
  installation.GetUninstallData(first);
  ASSERT_TRUE(patch.Install({Key(root, {Number(L"v", 2)})}, false));
  patch.GetUninstallData(second);
  ZNRegInstall::MergeRegListBuffer(first, second);
  EXPECT_TRUE(ZNRegInstall::Uninstall(second));
  EXPECT_EQ(five, GetRaw(root, L"v"));
}
