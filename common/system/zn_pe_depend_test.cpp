#include "common/system/zn_pe_depend.h"

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_depends_finder.h"
#include "common/system/zn_pe_info.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

// A small PE32 writer: one section at RVA 0x1000 (file offset 0x200) holding
// the import descriptors, the delay-import descriptors and the names.
struct ImageSpec {
  std::vector<std::string> imports;
  std::vector<std::string> delayed;
  uint32_t sectionVirtualSize = 0x200;
  uint32_t sectionRawSize = 0x200;
};

const uint32_t kSectionRva = 0x1000;
const uint32_t kSectionOffset = 0x200;
const uint32_t kNtOffset = 64;
const uint32_t kSectionTable = kNtOffset + 248;

void Put16(std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

std::string WriteImage(const ImageSpec& spec) {
  std::string b(kSectionOffset + 0x200, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, kNtOffset);
  Put32(b, kNtOffset, 0x00004550);
  Put16(b, kNtOffset + 4, 0x14C);
  Put16(b, kNtOffset + 6, 1);
  Put16(b, kNtOffset + 20, 224);
  Put16(b, kNtOffset + 22, 0x0102);
  Put16(b, kNtOffset + 24, 0x10B);
  Put32(b, kNtOffset + 56, 0x1000);  // section alignment
  Put32(b, kNtOffset + 60, 0x200);   // file alignment
  Put32(b, kNtOffset + 116, 16);
  std::memcpy(&b[kSectionTable], ".idata", 6);
  Put32(b, kSectionTable + 8, spec.sectionVirtualSize);
  Put32(b, kSectionTable + 12, kSectionRva);
  Put32(b, kSectionTable + 16, spec.sectionRawSize);
  Put32(b, kSectionTable + 20, kSectionOffset);

  const uint32_t importsAt = 0;
  const uint32_t delayedAt = importsAt + 20 * static_cast<uint32_t>(spec.imports.size() + 1);
  uint32_t namesAt = delayedAt + 32 * static_cast<uint32_t>(spec.delayed.size() + 1);
  auto name = [&](const std::string& text) {
    const uint32_t rva = kSectionRva + namesAt;
    std::memcpy(&b[kSectionOffset + namesAt], text.c_str(), text.size() + 1);
    namesAt += static_cast<uint32_t>(text.size() + 1);
    return rva;
  };
  for (size_t i = 0; i < spec.imports.size(); ++i) {
    const size_t d = kSectionOffset + importsAt + 20 * i;
    Put32(b, d + 12, name(spec.imports[i]));
    Put32(b, d + 16, kSectionRva + 0x1F0);  // some non-zero address table
  }
  for (size_t i = 0; i < spec.delayed.size(); ++i) {
    const size_t d = kSectionOffset + delayedAt + 32 * i;
    Put32(b, d, 1);
    Put32(b, d + 4, name(spec.delayed[i]));
  }
  if (!spec.imports.empty()) {
    Put32(b, kNtOffset + 128, kSectionRva + importsAt);
    Put32(b, kNtOffset + 132, 20 * static_cast<uint32_t>(spec.imports.size() + 1));
  }
  if (!spec.delayed.empty()) {
    Put32(b, kNtOffset + 224, kSectionRva + delayedAt);
    Put32(b, kNtOffset + 228, 32 * static_cast<uint32_t>(spec.delayed.size()));
  }
  return b;
}

std::vector<std::wstring> DependsOf(const std::wstring& path, bool* ok = nullptr) {
  std::vector<std::wstring> names;
  const bool read = ZNDependsFinder::GetDependLibrarys(path, names);
  if (ok) *ok = read;
  return names;
}

TEST(PEInfoTest, RvaToOffsetAndSectionsFollowTheSectionRanges) {
  ImageSpec spec;
  spec.imports = {"KERNEL32.dll"};
  spec.sectionVirtualSize = 0x800;  // virtual data past the raw data
  std::string image = WriteImage(spec);
  ZNPEInfo info(&image[0], static_cast<unsigned>(image.size()));
  ASSERT_TRUE(info.IsPEFile());
  const struct {
    unsigned rva;
    int offset;
  } cases[] = {
      {kSectionRva, static_cast<int>(kSectionOffset)},
      {kSectionRva + 0x1FF, static_cast<int>(kSectionOffset + 0x1FF)},
      {kSectionRva + 0x200, -1},  // inside the section, past its raw data
      {kSectionRva + 0xFFF, -1},
      {kSectionRva - 1, -1},
      {kSectionRva + 0x1000, -1},  // the next aligned page
  };
  for (const auto& c : cases) {
    EXPECT_EQ(info.RvaToOffset(c.rva), c.offset) << std::hex << c.rva;
  }
  ASSERT_NE(info.GetSectionNameByRva(kSectionRva + 0xFFF), nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.GetSectionNameByRva(kSectionRva)->Name),
               ".idata");
  EXPECT_EQ(info.GetSectionNameByRva(kSectionRva + 0x1000), nullptr);
  EXPECT_EQ(ZNPEInfo::Align(5, 0), 5u);
  EXPECT_EQ(ZNPEInfo::Align(0x201, 0x200), 0x400u);
  EXPECT_EQ(ZNPEInfo::Align(0x400, 0x200), 0x400u);
  EXPECT_EQ(ZNPEInfo::Align(0xFFFFFFFF, 0x1000), 0x100000000ull);
}

TEST(DependsFinderTest, ListsImportsThenDelayedImportsAndMatchesWithoutCase) {
  qvtest::ScopedTempDir temp;
  ImageSpec spec;
  spec.imports = {"KERNEL32.dll", "zn_first.dll"};
  spec.delayed = {"zn_delayed.dll", "WINMM.dll"};
  const std::wstring path = temp.Join(L"program.exe");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, WriteImage(spec)));
  bool ok = false;
  EXPECT_EQ(DependsOf(path, &ok), (std::vector<std::wstring>{L"KERNEL32.dll", L"zn_first.dll",
                                                             L"zn_delayed.dll", L"WINMM.dll"}));
  EXPECT_TRUE(ok);

  EXPECT_TRUE(ZNDependsFinder::CheckDependLibrary(path, L"kernel32.DLL"));
  EXPECT_TRUE(ZNDependsFinder::CheckDependLibrary(path, L"winmm.dll"));
  EXPECT_FALSE(ZNDependsFinder::CheckDependLibrary(path, L"kernel*.dll"));
  EXPECT_FALSE(ZNDependsFinder::CheckDependLibrary(path, L"user32.dll"));

  std::vector<bool> found;
  EXPECT_TRUE(ZNDependsFinder::CheckDependLibrarys(path, {L"USER32.dll", L"zn_delayed.dll"}, found));
  EXPECT_EQ(found, (std::vector<bool>{false, true}));
  EXPECT_FALSE(ZNDependsFinder::CheckDependLibrarys(path, {L"user32.dll"}, found));
  EXPECT_EQ(found, (std::vector<bool>{false}));

  found = {true, true, true};
  EXPECT_FALSE(ZNDependsFinder::CheckDependLibrarys(temp.Join(L"missing.exe"), {L"a"}, found));
  EXPECT_EQ(found.size(), 3u) << "an unreadable file leaves the answers alone";

  // A program without imports of either kind reads to the end.
  ASSERT_TRUE(qvtest::WriteFileBytes(path, WriteImage(ImageSpec())));
  EXPECT_TRUE(DependsOf(path, &ok).empty());
  EXPECT_TRUE(ok);
  EXPECT_FALSE(ZNDependsFinder::CheckDependLibrarys(path, {L"a"}, found));
  EXPECT_EQ(found, (std::vector<bool>{false}));
}

// The test tree's own programs and libraries of both word sizes, and images
// with delayed imports that the linker here does not make, against the
// import lists that objdump or pefile wrote for them at build time.
TEST(DependsFinderTest, ReadsProgramsAsObjdumpAndPefileDo) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir = exe;
  dir = dir.substr(0, dir.find_last_of(L'\\'));
  const struct {
    const wchar_t* folder;
    const wchar_t* name;
  } files[] = {
      {L"", L"zn_hook_caller.dll"},
      {L"", L"zn_shell_child.exe"},
      {L"", L"zn_hook_caller_other_arch.dll"},
      {L"", L"zn_shell_child_other_arch.exe"},
      {L"", L"common_system_tests.exe"},
      {L"pe_images\\", L"pe32_delayed.exe"},
      {L"pe_images\\", L"pe32plus_delayed.exe"},
      {L"pe_images\\", L"pe32plus_plain.exe"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(testing::Message() << std::string(file.name, file.name + wcslen(file.name)));
    const std::string expected =
        qvtest::ReadFileBytes(dir + L"\\imports\\" + file.name + L".txt");
    ASSERT_FALSE(expected.empty()) << "no import list was written at build time";
    bool ok = false;
    std::string listed;
    for (const std::wstring& dll : DependsOf(dir + L"\\" + file.folder + file.name, &ok)) {
      listed += std::string(dll.begin(), dll.end()) + "\n";
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(listed, expected);
  }
}

TEST(PEDependTest, FollowsImportsThroughTheProgramsFolders) {
  qvtest::ScopedTempDir temp;
  const std::wstring crt = temp.Join(L"Microsoft.VC60.CRT");
  ASSERT_TRUE(CreateDirectoryW(crt.c_str(), nullptr));
  ImageSpec program;
  program.imports = {"ZN_First.dll", "msvcr60.dll"};
  program.delayed = {"zn_delayed.dll"};
  ImageSpec first;
  first.imports = {"zn_missing.dll", "zn_delayed.dll", "ZN_FIRST.DLL"};
  ASSERT_TRUE(qvtest::WriteFileBytes(temp.Join(L"program.exe"), WriteImage(program)));
  ASSERT_TRUE(qvtest::WriteFileBytes(temp.Join(L"zn_first.dll"), WriteImage(first)));
  ASSERT_TRUE(qvtest::WriteFileBytes(temp.Join(L"zn_delayed.dll"), WriteImage(ImageSpec())));
  // Wine ships no msvcr60.dll, so only the CRT sub folder has it. What it
  // imports is looked for from the program's folders, not from its own.
  ImageSpec runtime;
  runtime.imports = {"zn_crt_beside.dll"};
  ASSERT_TRUE(qvtest::WriteFileBytes(crt + L"\\msvcr60.dll", WriteImage(runtime)));
  ASSERT_TRUE(qvtest::WriteFileBytes(crt + L"\\zn_crt_beside.dll", WriteImage(ImageSpec())));

  ZNPEDepend depend;
  const std::map<std::wstring, std::wstring>& files =
      depend.GetDependFiles(temp.Join(L"program.exe"), temp.Path());
  const std::map<std::wstring, std::wstring> expected = {
      {L"zn_first.dll", temp.Join(L"zn_first.dll")},
      {L"msvcr60.dll", crt + L"\\msvcr60.dll"},
      {L"zn_delayed.dll", temp.Join(L"zn_delayed.dll")},
      {L"zn_missing.dll", L""},
      {L"zn_crt_beside.dll", L""},
  };
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(depend.GetDependFiles(temp.Join(L"missing.exe"), temp.Path()).empty());

  // A PE32+ image with a longer optional header: its imports and delayed
  // imports are found at their own places.
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring images = exe;
  images = images.substr(0, images.find_last_of(L'\\')) + L"\\pe_images\\";
  const std::map<std::wstring, std::wstring>& wide =
      depend.GetDependFiles(images + L"pe32plus_delayed.exe", temp.Path());
  EXPECT_EQ(wide.count(L"kernel32.dll"), 1u);
  EXPECT_EQ(wide.count(L"msvcrt.dll"), 1u);
  ASSERT_EQ(wide.count(L"zn_delayed64.dll"), 1u);
  EXPECT_EQ(wide.at(L"zn_delayed64.dll"), L"");
}

// Truncated and damaged images: every reader gives a clear answer and stays
// inside the bytes it was given.
TEST(PEDependTest, MalformedImagesGiveClearResults) {
  ImageSpec spec;
  spec.imports = {"KERNEL32.dll", "zn_first.dll"};
  spec.delayed = {"zn_delayed.dll"};
  const std::string good = WriteImage(spec);
  std::vector<std::string> images;
  for (size_t n = 0; n < good.size(); ++n) images.push_back(good.substr(0, n));
  auto changed = [&](size_t at, uint32_t value) {
    std::string b = good;
    Put32(b, at, value);
    return b;
  };
  images.push_back(changed(60, 0x7FFFFFF0));             // e_lfanew far past the end
  images.push_back(changed(60, 0x80000000));             // negative e_lfanew
  images.push_back(changed(60, static_cast<uint32_t>(good.size() - 2)));
  images.push_back(changed(kNtOffset + 4, 0xFFFF0000));  // 65535 sections
  images.push_back(changed(kNtOffset + 132, 0xFFFFFFFF));  // import size
  images.push_back(changed(kNtOffset + 228, 0xFFFFFFE0));  // delay-import size
  images.push_back(changed(kNtOffset + 56, 0));             // section alignment 0
  images.push_back(changed(kSectionTable + 16, 0xFFFFFFFF));  // raw size
  images.push_back(changed(kSectionTable + 20, 0xFFFFFF00));  // raw pointer
  images.push_back(changed(kSectionTable + 12, 0xFFFFF000));  // virtual address
  images.push_back(changed(kSectionOffset + 12, kSectionRva + 0x1FF));  // name at the end
  std::mt19937 random(20261214);
  for (int i = 0; i < 300; ++i) {
    std::string b = good;
    for (int flips = 0; flips < 4; ++flips) {
      b[random() % 400] = static_cast<char>(random());
    }
    images.push_back(b);
  }

  qvtest::ScopedTempDir temp;
  const std::wstring path = temp.Join(L"image.exe");
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    // Copied to a buffer of exactly its size, so a read past it would fault.
    std::string& bytes = images[i];
    void* exact = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(exact, nullptr);
    unsigned char* at = static_cast<unsigned char*>(exact) + 0x10000 - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    ZNPEInfo info(at, static_cast<unsigned>(bytes.size()));
    info.IsPEFile();
    IMAGE_SECTION_HEADER* section = nullptr;
    info.GetSectionHeader(&section);
    for (unsigned rva : {0u, kSectionRva, kSectionRva + 0x1FF, 0xFFFFFFFFu}) {
      info.GetSectionNameByRva(rva);
      info.RvaToOffset(rva);
    }
    VirtualFree(exact, 0, MEM_RELEASE);

    ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
    std::vector<std::wstring> names;
    const bool read = ZNDependsFinder::GetDependLibrarys(path, names);
    if (bytes.size() < kSectionTable + 40) {
      EXPECT_FALSE(read);
      EXPECT_TRUE(names.empty());
    }
    ZNPEDepend depend;
    depend.GetDependFiles(path, temp.Path());
  }
  // The readers still agree on the undamaged image.
  ASSERT_TRUE(qvtest::WriteFileBytes(path, good));
  EXPECT_EQ(DependsOf(path), (std::vector<std::wstring>{L"KERNEL32.dll", L"zn_first.dll",
                                                        L"zn_delayed.dll"}));

  // An import directory of 4 GiB in a file of 3 GiB (sparse: it takes no
  // disk): read piece by piece, never held whole, which a 32-bit process
  // could not.
  ASSERT_TRUE(qvtest::WriteFileBytes(path, changed(kNtOffset + 132, 0xFFFFFFFF)));
  {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    LARGE_INTEGER size;
    size.QuadPart = 3LL << 30;
    EXPECT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
  }
  PROCESS_MEMORY_COUNTERS before = {};
  PROCESS_MEMORY_COUNTERS after = {};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before)));
  EXPECT_EQ(DependsOf(path), (std::vector<std::wstring>{L"KERNEL32.dll", L"zn_first.dll",
                                                        L"zn_delayed.dll"}));
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after)));
  EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (64u << 20))
      << "the directory was held whole";
  DeleteFileW(path.c_str());
}

// Changed images: the section headers handed out lie inside the bytes, the
// import names found are the file's own, and each read returns in time and
// memory.
TEST(PEInfoSearchTest, ChangedImagesAreReadInsideTheirBytes) {
  qvtest::ScopedTempDir temp;
  std::vector<std::string> seeds;
  ImageSpec one;
  one.imports = {"KERNEL32.dll", "zn_first.dll"};
  one.delayed = {"zn_delayed.dll", "WINMM.dll"};
  seeds.push_back(WriteImage(one));
  ImageSpec wide;
  wide.imports = {"USER32.dll"};
  wide.sectionVirtualSize = 0x800;
  seeds.push_back(WriteImage(wide));
  const std::wstring path = temp.Join(L"changed.dll");
  qvtest::InputSearch search("PE headers, sections and import tables", 300);
  search.AddTokens(qvtest::search_tokens::Path());
  search.AddTokens({"KERNEL32.dll", ".dll", std::string(4, '\xFF'), std::string("PE\0\0", 4), "MZ"});
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    std::string bytes = input;
    ZNPEInfo info(bytes.empty() ? nullptr : &bytes[0], static_cast<unsigned>(bytes.size()));
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    for (const unsigned rva : {0u, kSectionRva, kSectionRva + 0x1FF, kSectionRva + 0x200,
                               0x7FFFFFFFu, 0xFFFFFFFFu,
                               static_cast<unsigned>(std::hash<std::string>()(input))}) {
      // An offset may lie past a file cut short (the section says where its
      // data would be); the readers check it against the size.
      if (info.RvaToOffset(rva) < -1) {
        why = "RVA " + std::to_string(rva) + " maps below -1";
        return false;
      }
      const IMAGE_SECTION_HEADER* section = info.GetSectionNameByRva(rva);
      const unsigned char* at = reinterpret_cast<const unsigned char*>(section);
      if (section != nullptr &&
          (at < begin || at + sizeof(IMAGE_SECTION_HEADER) > begin + bytes.size())) {
        why = "a section header outside the bytes";
        return false;
      }
    }
    if (!qvtest::WriteFileBytes(path, input)) {
      why = "the image could not be written";
      return false;
    }
    for (const std::wstring& name : DependsOf(path)) {
      // Names are read in the ANSI code page: only plain ones compare as
      // bytes. (A name may be empty, or read from the file's start.)
      bool plain = true;
      for (const wchar_t c : name) plain = plain && c > 0 && c < 0x80;
      const std::string narrow(name.begin(), name.end());
      if (plain && input.find(narrow) == std::string::npos) {
        why = "an import name that is not in the file: " + narrow;
        return false;
      }
    }
    // The recursive reader looks for every name in the system's folders:
    // every fourth input is enough to keep it in the search.
    if (std::hash<std::string>()(input) % 4 == 0) {
      ZNPEDepend depend;
      depend.GetDependFiles(path, temp.Path());
    }
    return true;
  });
}

}  // namespace
}  // namespace ZnLib
