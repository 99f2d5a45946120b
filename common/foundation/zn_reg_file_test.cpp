/*
 * Runs ZNRegFile against the real registry, on a key below HKEY_CURRENT_USER whose path comes from
 * the fixture. The tests open that key or one below it through Open, write through one call and
 * read back through another, often a static method or a plain Win32 call, so that an error in one
 * path is not hidden by the same error in its counterpart. Saving and restoring a hive needs extra
 * privileges and is skipped without them.
 */
#include "common/foundation/zn_reg_file.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_reg_value.h"
#include "testing/scoped_reg_key.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNRegFile;
using ZnLib::ZNRegValue;

class ZNRegFileTest : public ::testing::Test {
 protected:
  ZNRegFileTest() : key_(L"regfile") {}

  // Opens (and creates) the test key or a key below it.
  void Open(ZNRegFile& file, const std::wstring& below = std::wstring()) {
    // An empty `below` means the test key itself; adding the backslash anyway would leave a
    // trailing one on the path.
    const std::wstring path = below.empty() ? key_.SubPath() : key_.SubPath() + L"\\" + below;
    ASSERT_TRUE(file.OpenKey(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS, true)) << file.LastError();
  }

  qvtest::ScopedRegKey key_;
};

TEST_F(ZNRegFileTest, OpensByRootNameExactlyAsWritten) {
  ZNRegFile file;
  // The key is made through the text path and then looked for through the HKEY_CURRENT_USER
  // handle, so a wrongly resolved root would show.
  ASSERT_TRUE(file.OpenKey(L"HKEY_CURRENT_USER\\" + key_.SubPath(), KEY_ALL_ACCESS, true));
  ASSERT_TRUE(file.SetValue(L"marker", L"here"));
  file.CloseKey();

  bool exists = false;
  ASSERT_TRUE(ZNRegFile::IsExist(HKEY_CURRENT_USER, key_.SubPath().c_str(), exists));
  EXPECT_TRUE(exists);

  // A short root name or other letter case is taken as a path under
  // HKEY_LOCAL_MACHINE, where this key does not exist.
  for (const std::wstring& root : {std::wstring(L"HKCU\\"), std::wstring(L"hkey_current_user\\")}) {
    ZNRegFile other;
    EXPECT_FALSE(other.OpenKey(root + key_.SubPath(), KEY_READ, false));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), other.LastError());
    EXPECT_EQ(nullptr, other.GetKey());
  }
  ZNRegFile empty;
  EXPECT_FALSE(empty.OpenKey(std::wstring(), KEY_READ, false));
}

TEST_F(ZNRegFileTest, MissingKeysExistOnlyWhenCreated) {
  const std::wstring missing = key_.SubPath() + L"\\missing";
  // Starts as the opposite of the expected answer, so that an `exists` left unwritten fails the
  // test.
  bool exists = true;
  ASSERT_TRUE(ZNRegFile::IsExist(HKEY_CURRENT_USER, missing.c_str(), exists));
  EXPECT_FALSE(exists);

  ZNRegFile file;
  EXPECT_FALSE(file.OpenKey(HKEY_CURRENT_USER, missing.c_str(), KEY_READ, false));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), file.LastError());
  ASSERT_TRUE(file.OpenKey(HKEY_CURRENT_USER, missing.c_str(), KEY_READ | KEY_WOW64_64KEY, true));
  EXPECT_NE(nullptr, file.GetKey());
  ASSERT_TRUE(ZNRegFile::IsExist(HKEY_CURRENT_USER, missing.c_str(), exists));
  EXPECT_TRUE(exists);
}

TEST_F(ZNRegFileTest, EveryValueTypeWritesAndReadsBack) {
  ZNRegFile file;
  Open(file);
  std::vector<ZNRegValue> values;
  ZNRegValue sz(REG_SZ, L"sz");
  sz.SetString(L"text with \"quotes\" and \\", false);
  values.push_back(sz);
  ZNRegValue expand(REG_SZ, L"expand");
  expand.SetString(L"%SystemRoot%\\x", true);
  values.push_back(expand);
  ZNRegValue binary(REG_BINARY, L"binary");
  binary.GetBinary().SetCapacity(300);
  // The cast wraps at 256, so index 255 gives 255, 256 gives 0 and 299 gives 43. The data thus
  // holds each byte value, with zeros at the start and in the middle.
  for (unsigned i = 0; i < 300; ++i) binary.GetBinary().data()[i] = static_cast<unsigned char>(i);
  binary.GetBinary().SetDataLength(300);
  values.push_back(binary);
  ZNRegValue dword(REG_DWORD, L"dword");
  dword.SetDoubleWord(0xDEADBEEF);
  values.push_back(dword);
  ZNRegValue bigEndian(REG_DWORD_BIG_ENDIAN, L"big");
  const unsigned char be[] = {1, 2, 3, 4};
  ASSERT_TRUE(bigEndian.ParseValue(be, 4));
  values.push_back(bigEndian);
  ZNRegValue multi(REG_MULTI_SZ, L"multi");
  // An empty text in a REG_MULTI_SZ looks like the end of the list, which makes the middle entry
  // the hard case.
  multi.SetMutiString({L"one", L"", L"three"});
  values.push_back(multi);
  ZNRegValue qword(REG_QWORD, L"qword");
  qword.SetQuardWord(0x1122334455667788ull);
  values.push_back(qword);
  values.push_back(ZNRegValue(REG_NONE, L"none"));

  for (const ZNRegValue& value : values) ASSERT_TRUE(file.SetValue(value.GetName().c_str(), &value));
  for (const ZNRegValue& value : values) {
    SCOPED_TRACE(std::string(value.GetName().begin(), value.GetName().end()));
    // Starts with a type and a name of its own, to show that GetValue replaces the type and leaves
    // the name alone.
    ZNRegValue back(REG_SZ, L"keeps its name");
    ASSERT_TRUE(file.GetValue(value.GetName().c_str(), &back));
    EXPECT_EQ(value.GetType(), back.GetType());
    EXPECT_EQ(L"keeps its name", back.GetName());
    ZnLib::ZNBuffer<unsigned char> a, b;
    value.ValueSerial(a);
    back.ValueSerial(b);
    // The lengths must match before the bytes are compared, since std::equal reads as many bytes
    // from `b` as `a` holds.
    ASSERT_EQ(a.GetDataLength(), b.GetDataLength());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.GetDataLength(), b.data()));
  }

  // Starts at 1, not 0, so that the read has to change it.
  DWORD number = 1;
  ASSERT_TRUE(file.GetValue(L"dword", number));
  EXPECT_EQ(0xDEADBEEFu, number);
  unsigned long long wide = 1;
  ASSERT_TRUE(file.GetValue(L"qword", wide));
  EXPECT_EQ(0x1122334455667788ull, wide);
  // The 32-bit read takes no more than 4 bytes of a longer value.
  EXPECT_FALSE(file.GetValue(L"qword", number));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), file.LastError());
}

TEST_F(ZNRegFileTest, TextValuesReadUpTo1024Bytes) {
  ZNRegFile file;
  Open(file);
  const std::wstring fits(511, L'f');  // 511 units and the NUL: 1024 bytes
  // With its NUL this is 513 units or 1026 bytes, two more than the short text read accepts.
  const std::wstring tooLong(512, L'x');
  ASSERT_TRUE(file.SetValue(L"fits", fits.c_str()));
  ASSERT_TRUE(file.SetValue(L"long", tooLong.c_str()));
  ASSERT_TRUE(file.SetValue(L"number", static_cast<DWORD>(7)));

  // The old text shows on success that it is replaced, and further down that a failed read empties
  // it.
  std::wstring text = L"old";
  ASSERT_TRUE(file.GetValue(L"fits", text));
  EXPECT_EQ(fits, text);
  text = L"old";
  EXPECT_FALSE(file.GetValue(L"long", text));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), file.LastError());
  EXPECT_TRUE(text.empty());

  // The full read of a long REG_SZ keeps every character, NUL included.
  ZNRegValue value;
  ASSERT_TRUE(file.GetValue(L"long", &value));
  EXPECT_EQ(tooLong, value.GetString());
  DWORD size = 0;
  // Asks the registry directly for the stored size, so the check does not depend on how ZNRegFile
  // reads the value.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(file.GetKey(), L"long", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(513u * 2, size);

  text = L"old";
  EXPECT_FALSE(file.GetValue(L"absent", text));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), file.LastError());
  EXPECT_TRUE(text.empty());
  ASSERT_TRUE(file.DeleteValue(L"fits"));
  // The second delete has to fail, which proves that the first one removed the value.
  EXPECT_FALSE(file.DeleteValue(L"fits"));
  EXPECT_FALSE(file.GetValue(L"fits", &value));
}

TEST_F(ZNRegFileTest, ListsNamesAndReplacesOldLists) {
  ZNRegFile file;
  // Each Open closes the key opened before it. The keys a and b stay behind as sub keys, and the
  // third call leaves the test key itself open for the listing.
  Open(file, L"a");
  Open(file, L"b");
  Open(file);
  ASSERT_TRUE(file.SetValue(L"v1", L"1"));
  // The empty name is the key's default value, and it is listed as an empty string.
  ASSERT_TRUE(file.SetValue(L"", L"default"));
  std::vector<std::wstring> subKeys{L"stale"};
  std::vector<std::wstring> names{L"stale"};
  ASSERT_TRUE(file.EnumKeyValueName(subKeys, names));
  // The registry promises no order for its listing, so both lists are sorted before they are
  // compared.
  std::sort(subKeys.begin(), subKeys.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), subKeys);
  EXPECT_EQ((std::vector<std::wstring>{L"", L"v1"}), names);

  // The key a has neither sub keys nor values, so both loops of EnumKeyValueName run zero times
  // and the stale entries must go all the same.
  Open(file, L"a");
  subKeys = {L"stale"};
  names = {L"stale"};
  ASSERT_TRUE(file.EnumKeyValueName(subKeys, names));
  EXPECT_TRUE(subKeys.empty());
  EXPECT_TRUE(names.empty());
}

TEST_F(ZNRegFileTest, DeletesWholeTrees) {
  {
    // The scope closes the last handle before the deletes start; a key still open here would
    // linger after its deletion.
    ZNRegFile file;
    // Creating a key also creates the missing ones above it, so this one call builds t, x, deep
    // and deeper.
    Open(file, L"t\\x\\deep\\deeper");
    ASSERT_TRUE(file.SetValue(L"v", L"1"));
    Open(file, L"t\\y");
  }
  const std::wstring tree = key_.SubPath() + L"\\t";
  // A plain delete refuses a key with sub keys.
  EXPECT_FALSE(ZNRegFile::DeleteKey(HKEY_CURRENT_USER, tree.c_str()));
  // The trailing backslash leads DeleteTree through the branch that adds no second one.
  EXPECT_TRUE(ZNRegFile::DeleteKeyEx(HKEY_CURRENT_USER, (tree + L"\\").c_str(), 0));
  bool exists = true;
  ASSERT_TRUE(ZNRegFile::IsExist(HKEY_CURRENT_USER, tree.c_str(), exists));
  EXPECT_FALSE(exists);
  // The tree is already gone, and deleting it again still counts as success.
  EXPECT_TRUE(ZNRegFile::DeleteKeyEx(HKEY_CURRENT_USER, tree.c_str(), 0));

  // The root itself is never emptied.
  EXPECT_FALSE(ZNRegFile::DeleteKeyEx(HKEY_CURRENT_USER, L"", 0));
  // Software is present below HKEY_CURRENT_USER on any Windows account, so finding it shows that
  // the refused call deleted nothing there.
  ASSERT_TRUE(ZNRegFile::IsExist(HKEY_CURRENT_USER, L"Software", exists));
  EXPECT_TRUE(exists);
}

// Saving and restoring hives needs these privileges on Windows as well.
bool EnablePrivilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges also returns TRUE when the token lacks the privilege and tells this only
  // through GetLastError, so the code is read straight after the call, before CloseHandle could
  // change it.
  const bool ok = LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) &&
                  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                  GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return ok;
}

TEST_F(ZNRegFileTest, SavesAndRestoresAKey) {
  if (!EnablePrivilege(SE_BACKUP_NAME) || !EnablePrivilege(SE_RESTORE_NAME)) {
    GTEST_SKIP() << "the backup and restore privileges are not held";
  }
  ZNRegFile file;
  Open(file, L"src");
  ASSERT_TRUE(file.SetValue(L"saved", L"yes"));
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring hive = std::wstring(temp) + L"zn_reg_file_test_" + std::to_wstring(GetCurrentProcessId());
  // RegSaveKeyW fails if the file exists, so one left by an earlier process with the same id is
  // removed first.
  DeleteFileW(hive.c_str());
  if (!file.SaveKey(hive.c_str())) {
    QV_WINE_SHORTFALL("RegSaveKeyW failed with " << file.LastError());
  }
  // The saved hive mounts as a key of its own.
  const std::wstring mount = L"QuaveraTest-" + std::to_wstring(GetCurrentProcessId());
  ZNRegFile loader;
  // The results of loading and restoring are kept and asserted only after the hive file is
  // deleted, so that a failure of either does not leave the file behind.
  const bool loaded = loader.LoadKey(HKEY_USERS, mount.c_str(), hive.c_str());
  if (loaded) {
    ZNRegFile mounted;
    ASSERT_TRUE(mounted.OpenKey(HKEY_USERS, mount.c_str(), KEY_READ, false));
    std::wstring text;
    EXPECT_TRUE(mounted.GetValue(L"saved", text));
    EXPECT_EQ(L"yes", text);
    // Windows can't unload a hive while a key in it is open, so the key is closed before
    // RegUnLoadKeyW.
    mounted.CloseKey();
    RegUnLoadKeyW(HKEY_USERS, mount.c_str());
  }

  ZNRegFile target;
  // The key dst never had a value named "saved", so a "yes" found in it can only come from the
  // hive file.
  Open(target, L"dst");
  const bool restored = target.RestoreKey(hive.c_str(), 0);
  DeleteFileW(hive.c_str());
  ASSERT_TRUE(loaded) << loader.LastError();
  ASSERT_TRUE(restored) << target.LastError();
  std::wstring text;
  if (!target.GetValue(L"saved", text)) {
    QV_WINE_SHORTFALL("RegRestoreKeyW reports success without restoring anything");
  }
  EXPECT_EQ(L"yes", text);
}

}  // namespace
