/*
 * Tests installing and checking fonts with the real font folder and GDI, but with a scratch key in
 * place of the machine's registry. A throwaway font with a family name of its own is generated per
 * test, so whether GDI knows that family shows whether the font was really added. Values are also
 * written below the Win32 registry call to get texts without a terminator, and a replaced open
 * function plays the part of a user without write rights. The helper objects remove the font and
 * close the key at the end of each test.
 */
#include "common/system/zn_font_change.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scratch_machine_key.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNFontChange;

const wchar_t kFontKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

std::wstring FontsFolder() {
  wchar_t windows[MAX_PATH] = {0};
  GetWindowsDirectoryW(windows, MAX_PATH);
  return std::wstring(windows) + L"\\Fonts";
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Gives "(none)" when the value can't be read, and passes out the type and the stored byte count.
// One character of the zeroed buffer is held back from the query, so a text stored without a
// terminator still ends.
std::wstring ReadValue(HKEY key, const std::wstring& name, DWORD* type, DWORD* size) {
  wchar_t value[512] = {0};
  *size = sizeof(value) - sizeof(wchar_t);
  if (RegQueryValueExW(key, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(value), size) != ERROR_SUCCESS) {
    return L"(none)";
  }
  return value;
}

// The machine's font key, in a scratch key that stands in for it.
class FontKey {
 public:
  FontKey() {
    // Creates the key only when the override is in force, so that the real font key is left alone.
    // Otherwise Key() stays null, which the tests assert against.
    if (machine_.Overridden()) {
      RegCreateKeyExW(machine_.Key(), kFontKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    }
  }
  ~FontKey() {
    // Runs before machine_ is destroyed, so the subkey is closed before the scratch key that holds
    // it.
    if (key_ != nullptr) RegCloseKey(key_);
  }
  FontKey(const FontKey&) = delete;
  FontKey& operator=(const FontKey&) = delete;
  HKEY Key() const { return key_; }

 private:
  qvtest::ScratchMachineKey machine_;
  HKEY key_ = nullptr;
};

// Stores the bytes as they are: RegSetValueExW under Wine adds a missing
// terminator to a text, which a value written elsewhere need not have.
LONG SetRawValue(HKEY key, const std::wstring& name, DWORD type, const void* data, DWORD bytes) {
  // Has the layout of the counted string that the ntdll call takes. Both lengths are in bytes and
  // leave the terminator out: the name "Case" gives 8.
  struct CountedText {
    USHORT length;
    USHORT capacity;
    const wchar_t* text;
  };
  typedef LONG(WINAPI * SetValueKeyFunction)(HANDLE, const CountedText*, ULONG, ULONG, const void*, ULONG);
  const SetValueKeyFunction setValueKey = reinterpret_cast<SetValueKeyFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey")));
  if (setValueKey == nullptr) return ERROR_PROC_NOT_FOUND;
  const CountedText counted = {static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                               static_cast<USHORT>(name.size() * sizeof(wchar_t)), name.c_str()};
  return setValueKey(key, &counted, 0, type, data, bytes) == 0 ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

int CALLBACK CountFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM count) {
  ++*reinterpret_cast<int*>(count);
  // A non-zero result keeps the enumeration going.
  return 1;
}

// Asks GDI for fonts of exactly this face name; one callback is enough to count the family as
// known.
bool FamilyKnown(const std::wstring& family) {
  LOGFONTW query = {};
  // With this character set the enumeration covers the face in whichever sets it supports, so the
  // font's own set doesn't matter.
  query.lfCharSet = DEFAULT_CHARSET;
  // The structure was zeroed and the copy stops one short of the array, so the name is terminated
  // even when cut.
  wcsncpy(query.lfFaceName, family.c_str(), LF_FACESIZE - 1);
  HDC screen = GetDC(nullptr);
  int count = 0;
  EnumFontFamiliesExW(screen, &query, &CountFamily, reinterpret_cast<LPARAM>(&count), 0);
  ReleaseDC(nullptr, screen);
  return count > 0;
}

// A font of a family nobody else has, made by the host's fontTools and
// checked with fontconfig; its file in the font folder and its resource are
// removed at the end.
class TestFont {
 public:
  TestFont() {
    // Process id and tick count make the family and file names differ between runs, so a leftover
    // from an earlier run can't make a test pass.
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"x" + std::to_wstring(GetTickCount());
    family_ = L"QvFontFixture" + tag;
    file_ = L"qv_font_fixture_" + tag + L".ttf";
    source_ = dir_.Join(file_);
    // The names are plain ASCII, so copying them character by character loses nothing.
    const std::string family(family_.begin(), family_.end());
    const std::string script = qvtest::HostTool::UnixPath(qvtest::SourceDir()) + "/common/system/testdata/make_font.py";
    const std::string out = qvtest::HostTool::UnixPath(dir_.Path()) + "/" + std::string(file_.begin(), file_.end());
    const std::string scanned = qvtest::HostTool::UnixPath(dir_.Path()) + "/family.txt";
    // The && runs the scan only after the font was made, so a failure of either tool makes the
    // command fail.
    ready_ = qvtest::HostTool::Run("/usr/bin/python3 '" + script + "' '" + family + "' '" + out +
                                       "' && fc-scan --format '%{family}' '" + out + "' > '" + scanned + "'",
                                   dir_.Join(L"made"), why_);
    // A font that carries another family name would make FamilyKnown answer for the wrong font, so
    // the fixture counts as not ready.
    if (ready_ && qvtest::ReadFileBytes(dir_.Join(L"family.txt")) != family) {
      ready_ = false;
      why_ = "fontconfig reads another family from the made font";
    }
  }
  ~TestFont() {
    const std::wstring installed = FontsFolder() + L"\\" + file_;
    // Each call takes back one AddFontResourceW, and a test may add the font more than once. The
    // loop runs until nothing is left to remove, and only then is the file deleted, as a loaded
    // font can keep it in use.
    while (RemoveFontResourceW(installed.c_str())) {
    }
    DeleteFileW(installed.c_str());
  }
  TestFont(const TestFont&) = delete;
  TestFont& operator=(const TestFont&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  const std::wstring& Family() const { return family_; }
  const std::wstring& File() const { return file_; }
  const std::wstring& Source() const { return source_; }
  std::wstring Installed() const { return FontsFolder() + L"\\" + file_; }

 private:
  qvtest::ScopedTempDir dir_;
  std::wstring family_;
  std::wstring file_;
  std::wstring source_;
  bool ready_ = false;
  std::string why_;
};

// Follows a full installation: unknown before, then copied, registered and known to GDI, and
// finally registered under a second name while the file is already in place.
TEST(ZNFontChangeTest, InstallingAFontMakesItsFamilyKnownAndRegistersIt) {
  TestFont font;
  ASSERT_TRUE(font.Ready()) << font.Why();
  FontKey key;
  ASSERT_NE(nullptr, key.Key());
  const std::wstring name = font.Family() + L" (TrueType)";
  // Without this check of the state before, the later expectation would prove nothing about
  // ChangeFont.
  EXPECT_FALSE(FamilyKnown(font.Family()));
  EXPECT_FALSE(ZNFontChange().CheckFont(name, font.File()));

  ASSERT_TRUE(ZNFontChange().ChangeFont(name, font.File(), font.Source()));
  EXPECT_TRUE(Exists(font.Installed()));
  EXPECT_TRUE(FamilyKnown(font.Family()));
  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(font.File(), ReadValue(key.Key(), name, &type, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  // The size is in bytes, two for each character, with one more character for the terminator.
  EXPECT_EQ((font.File().size() + 1) * sizeof(wchar_t), size) << "the terminator is stored";
  EXPECT_TRUE(ZNFontChange().CheckFont(name, font.File()));
  // The resource file goes to the temporary folder and is removed again.
  wchar_t current[MAX_PATH] = {0};
  GetCurrentDirectoryW(MAX_PATH, current);
  // Cuts the four characters of ".ttf" to get the name ChangeFont gives its resource file.
  const std::wstring resource = font.File().substr(0, font.File().size() - 4) + L".FOT";
  EXPECT_FALSE(Exists(std::wstring(current) + L"\\" + resource));
  wchar_t temp[MAX_PATH] = {0};
  GetTempPathW(MAX_PATH, temp);
  // GetTempPathW ends its result with a backslash, so none is added here, unlike for the current
  // folder above.
  EXPECT_FALSE(Exists(std::wstring(temp) + resource));

  // Already in the folder: registered again without a copy (a missing
  // source would fail the copy).
  RemoveFontResourceW(font.Installed().c_str());
  EXPECT_TRUE(ZNFontChange().ChangeFont(L"Second name", font.File(), L"C:\\missing\\source.ttf"));
  // The font was taken out just before, so the family can be known again only because this call
  // added it, even though it copied nothing.
  EXPECT_TRUE(FamilyKnown(font.Family()));
  EXPECT_EQ(font.File(), ReadValue(key.Key(), L"Second name", &type, &size));
}

TEST(ZNFontChangeTest, RegistryOnlyCheckAndRefusedNames) {
  FontKey key;
  ASSERT_NE(nullptr, key.Key());
  // No source: only the value is written.
  EXPECT_TRUE(ZNFontChange().ChangeFont(L"Only Registered (TrueType)", L"qv_not_there.ttf", L""));
  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(L"qv_not_there.ttf", ReadValue(key.Key(), L"Only Registered (TrueType)", &type, &size));
  EXPECT_FALSE(ZNFontChange().CheckFont(L"Only Registered (TrueType)", L"qv_not_there.ttf"))
      << "the file is not in the font folder";

  // Covers each reason for refusal: both delimiters, a drive colon, ".." and the empty name.
  // "a..ttf" would stay in its folder but is refused too, since ".." is looked for anywhere in the
  // name.
  for (const wchar_t* file : {L"..\\evil.ttf", L"sub\\a.ttf", L"sub/a.ttf", L"C:a.ttf", L"a..ttf", L""}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    EXPECT_FALSE(ZNFontChange().ChangeFont(L"Refused", file, L""));
    EXPECT_FALSE(ZNFontChange().CheckFont(L"Refused", file));
  }
  // The name is checked before the key is opened, so a refused call must leave no value behind.
  EXPECT_EQ(L"(none)", ReadValue(key.Key(), L"Refused", &type, &size));
}

TEST(ZNFontChangeTest, CheckReadsTheValueBoundedAndWithoutCase) {
  TestFont font;
  ASSERT_TRUE(font.Ready()) << font.Why();
  // The file is put in place directly, so in the cases below a false result can come only from the
  // registry value.
  ASSERT_TRUE(CopyFileW(font.Source().c_str(), font.Installed().c_str(), FALSE));
  FontKey key;
  ASSERT_NE(nullptr, key.Key());
  std::wstring upper = font.File();
  for (auto& c : upper) c = towupper(c);
  // 130 characters of two bytes are exactly the 260 bytes CheckFont reads; 131 make 262, for which
  // its query fails.
  const std::wstring unterminated(130, L'x');  // 260 bytes, no NUL
  const std::wstring longer(131, L'x');
  const struct {
    const char* what;
    DWORD type;
    std::wstring data;
    DWORD bytes;
    bool installed;
  } cases[] = {
      {"same name", REG_SZ, font.File(), 0, true},
      {"other case", REG_SZ, upper, 0, true},
      {"other file", REG_SZ, L"other.ttf", 0, false},
      {"expandable text", REG_EXPAND_SZ, font.File(), 0, false},
      {"260 bytes without terminator", REG_SZ, unterminated, 260, false},
      {"longer than 260 bytes", REG_SZ, longer, 262, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A byte count of 0 in the table means the text with its terminator: "other.ttf" is stored as
    // (9 + 1) * 2 = 20 bytes.
    const DWORD bytes = c.bytes != 0 ? c.bytes : static_cast<DWORD>((c.data.size() + 1) * sizeof(wchar_t));
    ASSERT_EQ(ERROR_SUCCESS, SetRawValue(key.Key(), L"Case", c.type, c.data.c_str(), bytes));
    EXPECT_EQ(c.installed, ZNFontChange().CheckFont(L"Case", font.File()));
  }
  // 130 characters without terminator, and a file of that name.
  const std::wstring longName = std::wstring(126, L'y') + L".ttf";
  // 126 + 4 characters fill the 260 bytes without a terminator. CheckFont then puts its own at
  // index 130, the last element of its buffer, and the name must still match.
  ASSERT_TRUE(CopyFileW(font.Source().c_str(), (FontsFolder() + L"\\" + longName).c_str(), FALSE));
  ASSERT_EQ(ERROR_SUCCESS, SetRawValue(key.Key(), L"Long", REG_SZ, longName.c_str(), 260));
  DWORD stored = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.Key(), L"Long", nullptr, nullptr, nullptr, &stored));
  // Makes sure the value was stored without an added terminator; otherwise the next check would
  // test an ordinary text.
  ASSERT_EQ(260u, stored);
  EXPECT_TRUE(ZNFontChange().CheckFont(L"Long", longName));
  DeleteFileW((FontsFolder() + L"\\" + longName).c_str());
  EXPECT_FALSE(ZNFontChange().CheckFont(L"Missing", font.File()));
}

// Opens as the system does for an ordinary user: the machine's font key
// can be read, not written.
LONG WINAPI OpenAsOrdinaryUser(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY key) {
  const REGSAM writeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | WRITE_DAC | WRITE_OWNER | DELETE;
  // One write right among those asked for is enough to refuse the open, so CheckFont passes only
  // if it asks for reading alone.
  if (access & writeRights) return ERROR_ACCESS_DENIED;
  return RegOpenKeyExW(root, subKey, options, access, key);
}

// Wine grants every right on the key, so the refusal comes from the seam.
TEST(ZNFontChangeTest, CheckNeedsOnlyTheRightToRead) {
  TestFont font;
  ASSERT_TRUE(font.Ready()) << font.Why();
  ASSERT_TRUE(CopyFileW(font.Source().c_str(), font.Installed().c_str(), FALSE));
  FontKey key;
  ASSERT_NE(nullptr, key.Key());
  // Registers the font before the open function is replaced, and with no source path, as the file
  // is already in the folder.
  ASSERT_TRUE(ZNFontChange().ChangeFont(L"Read Only Check (TrueType)", font.File(), L""));
  ZNFontChange::SetKeyOpenForTesting(&OpenAsOrdinaryUser);
  // Results are kept until the normal open function is back. It is shared by the whole process, so
  // leaving the replacement in place would affect later tests.
  const bool installed = ZNFontChange().CheckFont(L"Read Only Check (TrueType)", font.File());
  const bool missing = ZNFontChange().CheckFont(L"Not Registered (TrueType)", font.File());
  ZNFontChange::SetKeyOpenForTesting(nullptr);
  EXPECT_TRUE(installed);
  EXPECT_FALSE(missing);
}

}  // namespace
