#include "common/system/zn_pe_depend.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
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

// What the search knows of the format, apart from the readers under test:
// where a (changed) image's headers, directories, section headers and
// import descriptors are, summed in 64 bits. Its edits aim at these places;
// its checks read them too.
uint64_t Get16(const std::string& b, uint64_t at) {
  return at + 2 <= b.size() ? uint64_t{static_cast<unsigned char>(b[at])} |
                                  uint64_t{static_cast<unsigned char>(b[at + 1])} << 8
                            : 0;
}
uint64_t Get32(const std::string& b, uint64_t at) {
  return at + 4 <= b.size() ? Get16(b, at) | Get16(b, at + 2) << 16 : 0;
}
void Set32(std::string& b, uint64_t at, uint64_t v) {
  if (at + 4 <= b.size()) Put32(b, static_cast<size_t>(at), static_cast<uint32_t>(v));
}
void Set16(std::string& b, uint64_t at, uint64_t v) {
  if (at + 2 <= b.size()) Put16(b, static_cast<size_t>(at), static_cast<uint16_t>(v));
}

const unsigned kImportDirectory = 1;
const unsigned kResourceDirectory = 2;
const unsigned kDelayImportDirectory = 13;

struct ImageMap {
  bool found = false;
  uint64_t nt = 0;           // the PE signature
  uint64_t directories = 0;  // the data directories
  uint64_t table = 0;        // the section table
  unsigned sections = 0;     // section headers declared and wholly in the bytes

  uint64_t Section(unsigned i) const { return table + 40ull * i; }
  uint64_t Directory(unsigned entry) const { return directories + 8ull * entry; }
};

ImageMap MapImage(const std::string& b) {
  ImageMap m;
  m.nt = Get32(b, 60);
  if (b.size() < 64 || m.nt + 264 > b.size()) return m;
  const bool plus = Get16(b, m.nt + 24) == 0x20B;
  m.directories = m.nt + (plus ? 136 : 120);
  m.table = m.nt + 24 + Get16(b, m.nt + 20);
  const uint64_t fit = m.table + 40 <= b.size() ? (b.size() - m.table) / 40 : 0;
  m.sections = static_cast<unsigned>(std::min<uint64_t>(Get16(b, m.nt + 6), fit));
  m.found = true;
  return m;
}

// Where the file holds `rva`, by the first section whose raw data does; past
// the file or outside every section: none.
bool FileOffsetOf(const std::string& b, const ImageMap& m, uint64_t rva, uint64_t& offset) {
  for (unsigned i = 0; i < m.sections && i < 64; ++i) {
    const uint64_t va = Get32(b, m.Section(i) + 12);
    if (rva >= va && rva - va < Get32(b, m.Section(i) + 16)) {
      offset = Get32(b, m.Section(i) + 20) + (rva - va);
      return offset < b.size();
    }
  }
  return false;
}

// The name fields of the import and delay-import descriptors the file holds
// (at most 16 of each), as file offsets.
std::vector<uint64_t> NameFields(const std::string& b, const ImageMap& m) {
  std::vector<uint64_t> fields;
  const struct {
    unsigned entry;
    uint64_t size;
    uint64_t name;
  } tables[] = {{kImportDirectory, 20, 12}, {kDelayImportDirectory, 32, 4}};
  for (const auto& t : tables) {
    uint64_t at = 0;
    if (!FileOffsetOf(b, m, Get32(b, m.Directory(t.entry)), at)) continue;
    for (unsigned i = 0; i < 16 && at + t.size * (i + 1) <= b.size(); ++i) {
      fields.push_back(at + t.size * i + t.name);
    }
  }
  return fields;
}

// The RVAs the readers are asked about: fixed ones, the directories', the
// import names', the edges of the first sections' raw data, and last one
// drawn from the bytes.
std::vector<uint32_t> ProbedRvas(const std::string& b) {
  std::vector<uint32_t> rvas = {0u, kSectionRva, kSectionRva + 0x1FF, kSectionRva + 0x200,
                                0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  const ImageMap m = MapImage(b);
  rvas.push_back(static_cast<uint32_t>(std::hash<std::string>()(b)));
  if (!m.found) return rvas;
  rvas.pop_back();
  for (unsigned entry : {kImportDirectory, kResourceDirectory, kDelayImportDirectory}) {
    rvas.push_back(static_cast<uint32_t>(Get32(b, m.Directory(entry))));
  }
  for (uint64_t field : NameFields(b, m)) rvas.push_back(static_cast<uint32_t>(Get32(b, field)));
  for (unsigned i = 0; i < m.sections && i < 8; ++i) {
    const uint64_t va = Get32(b, m.Section(i) + 12);
    const uint64_t raw = Get32(b, m.Section(i) + 16);
    for (uint64_t rva : {va, va + raw - 1, va + raw}) rvas.push_back(static_cast<uint32_t>(rva));
  }
  rvas.push_back(static_cast<uint32_t>(std::hash<std::string>()(b)));
  return rvas;
}

template <size_t N>
uint64_t OneOf(std::mt19937_64& random, const uint64_t (&values)[N]) {
  return values[random() % N];
}

// A section moved so that a probed RVA lies inside its raw data while the
// raw pointer plus the RVA's distance into it ends just under, on or past
// 2^31 and 2^32, past 2^32 by as much as lands back inside the file, or at
// the file's own end: the four fields set together, as no single change of
// a field can.
bool StraddleSection(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  if (m.sections == 0) return false;
  const std::vector<uint32_t> targets = ProbedRvas(b);
  uint64_t rva = targets[random() % (targets.size() - 1)];  // not the hash
  const uint64_t section = m.Section(random() % 2 == 0 ? 0 : random() % m.sections);
  uint64_t into = OneOf(random, {0, 1, 2, 0x1FF, 0x200, 0xFFF, 0x1000});
  if (random() % 2 == 0) into = random() % 0x2000;
  uint64_t end = 0;
  switch (random() % 4) {
    case 0:
    case 1:
      end = OneOf(random, {0x7FFFFFFEull, 0x7FFFFFFFull, 0x80000000ull, 0x80000001ull,
                           0xFFFFFFFEull, 0xFFFFFFFFull, 0x100000000ull, 0x100000001ull,
                           0x17FFFFFFFull, 0x180000000ull, 0x1FFFFFFFEull});
      break;
    case 2:  // past 2^32 by an offset inside the file
      end = 0x100000000ull + random() % (b.size() + 1);
      break;
    default:  // at the file's end, or just past it
      end = b.size() - std::min<uint64_t>(b.size(), random() % 300) + random() % 3;
      break;
  }
  // The raw pointer has 32 bits: what it cannot carry the distance does.
  if (end > into + 0xFFFFFFFFull) into = end - 0xFFFFFFFFull + random() % 16;
  if (into > end) into = end;
  if (into > rva) rva = random() % 2 == 0 ? 0xFFFFFFFFull : 0x7FFFFFFFull;
  if (into > rva) into = rva;
  const uint64_t pointer = std::min<uint64_t>(end - into, 0xFFFFFFFFull);
  uint64_t raw = OneOf(random, {into + 1, into + 2, into + 0x200, 0x7FFFFFFFull, 0x80000000ull,
                                0xFFFFFFFFull, into});  // the last one: just past the raw data
  if (raw < into && random() % 2 == 0) raw = into + 1;
  const uint64_t virtualSize =
      OneOf(random, {into + 1, raw, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, into});
  Set32(b, section + 8, std::min<uint64_t>(virtualSize, 0xFFFFFFFFull));
  Set32(b, section + 12, rva - into);
  Set32(b, section + 16, std::min<uint64_t>(raw, 0xFFFFFFFFull));
  Set32(b, section + 20, pointer);
  return true;
}

// An RVA at an edge of a section: its start, its raw data's end and around
// it, its virtual end, the last aligned byte, the byte before it; or an edge
// of 32 bits.
uint64_t EdgeRva(const std::string& b, const ImageMap& m, std::mt19937_64& random) {
  if (m.sections == 0 || random() % 4 == 0) {
    return OneOf(random, {0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0xFFFFFFFFull - 19,
                          0xFFFFFFFFull - 31, 0xFFFFFFFFull - 259, 0});
  }
  const uint64_t section = m.Section(static_cast<unsigned>(random() % m.sections));
  const uint64_t va = Get32(b, section + 12);
  const uint64_t raw = Get32(b, section + 16);
  const uint64_t alignment = Get32(b, m.nt + 56);
  const uint64_t aligned = ZNPEInfo::Align(Get32(b, section + 8), static_cast<unsigned>(alignment));
  const uint64_t edges[] = {va,  va + raw - 1 - random() % 40, va + raw, va + raw + 1,
                            va + Get32(b, section + 8), va + aligned - 1, va + aligned, va - 1,
                            va + raw - 259, va + raw - 260};
  return edges[random() % (sizeof(edges) / sizeof(edges[0]))] & 0xFFFFFFFFull;
}

// A data directory (imports, delayed imports, resources) aimed at a
// section's edges and past them, its size at the edges too.
bool AimDirectory(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  const unsigned entry = static_cast<unsigned>(
      OneOf(random, {kImportDirectory, kImportDirectory, kDelayImportDirectory,
                     kDelayImportDirectory, kResourceDirectory}));
  const uint64_t at = m.Directory(entry);
  const uint64_t rva = EdgeRva(b, m, random);
  const unsigned how = static_cast<unsigned>(random() % 3);
  if (how != 1) Set32(b, at, rva);
  if (how != 0) {
    const uint64_t va = m.sections == 0 ? 0 : Get32(b, m.Section(0) + 12);
    const uint64_t toEnd = m.sections == 0 ? 0 : va + Get32(b, m.Section(0) + 16) - rva;
    Set32(b, at + 4,
          OneOf(random, {0, 1, 19, 20, 31, 32, 40, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFE0,
                         Get32(b, at + 4) * 2, toEnd, toEnd + 20, toEnd + 32}));
  }
  return true;
}

// An import name's RVA at a section's edges, past 32 bits, or where the
// file ends a few bytes on with no NUL.
bool AimName(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  const std::vector<uint64_t> fields = NameFields(b, m);
  if (fields.empty()) return false;
  const uint64_t field = fields[random() % fields.size()];
  uint64_t rva = EdgeRva(b, m, random);
  if (m.sections != 0 && random() % 3 == 0) {
    const uint64_t section = m.Section(0);
    const uint64_t pointer = Get32(b, section + 20);
    const uint64_t from = b.size() - std::min<uint64_t>(b.size(), 1 + random() % 8);
    if (pointer <= from) {
      rva = Get32(b, section + 12) + (from - pointer);
      for (uint64_t i = from; i < b.size(); ++i) b[i] = 'a';
    }
  }
  Set32(b, field, rva);
  return true;
}

// One field of one section header set to an edge, alone.
bool SectionEdge(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  if (m.sections == 0) return false;
  const uint64_t section = m.Section(static_cast<unsigned>(random() % m.sections));
  const uint64_t size = b.size();
  Set32(b, section + 8 + 4 * (random() % 4),
        OneOf(random, {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFF000, 0x7FFFF000,
                       0x100000000 - size, 0x80000000 - size, size, size - 1, size + 1}));
  return true;
}

// More section headers, with the bytes they take: the table grows in place
// and every raw pointer behind it moves with it, so the image stays whole;
// or the count says one more than the bytes hold.
bool MoreSections(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  if (m.sections == 0 || m.table + 40ull * m.sections > b.size()) return false;
  const uint64_t declared = Get16(b, m.nt + 6);
  uint64_t more = OneOf(random, {1, 2, 3, 16, 95, 96, 97, 1000, 0xFFFF});
  more = std::min<uint64_t>(more, 0xFFFF - std::min<uint64_t>(declared, 0xFFFF));
  const uint64_t added = std::min<uint64_t>(more, 2000);  // the bytes: at most 80 KB
  const uint64_t at = m.table + 40ull * m.sections;
  std::string headers;
  for (uint64_t i = 0; i < added; ++i) {
    if (random() % 4 == 0) {
      headers.append(40, '\0');
    } else {
      headers += b.substr(static_cast<size_t>(m.Section(random() % m.sections)), 40);
    }
  }
  b.insert(static_cast<size_t>(at), headers);
  for (uint64_t i = 0; i < m.sections + added; ++i) {
    const uint64_t pointer = m.Section(static_cast<unsigned>(i)) + 20;
    if (Get32(b, pointer) >= at) Set32(b, pointer, Get32(b, pointer) + headers.size());
  }
  Set16(b, m.nt + 6, std::min<uint64_t>(0xFFFF, declared + more + (random() % 4 == 0 ? 1 : 0)));
  return true;
}

// More import (or delayed import) descriptors, with the bytes they take,
// at the file's end inside a section grown to hold them; their names are
// long (at and past the 259 bytes a name is read to), and the last one runs
// to the file's end without a NUL, the end now and then on a page boundary.
bool MoreImports(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  if (m.sections == 0) return false;
  const uint64_t section = m.Section(0);
  const uint64_t pointer = Get32(b, section + 20);
  const uint64_t va = Get32(b, section + 12);
  if (pointer > b.size()) return false;
  const bool delayed = random() % 3 == 0;
  const uint64_t entry = delayed ? 32 : 20;
  const uint64_t count = OneOf(random, {1, 2, 3, 16, 100, 1000, 3000});
  std::vector<std::string> names;
  for (uint64_t n = 1 + random() % 4; n > 0; --n) {
    const uint64_t length = OneOf(random, {1, 12, 258, 259, 260, 261, 300, 1000});
    names.push_back(std::string(static_cast<size_t>(length), static_cast<char>('a' + random() % 26)));
  }
  const bool ended = random() % 3 != 0;  // the last name with its NUL
  uint64_t namesSize = 0;
  for (const std::string& name : names) namesSize += name.size() + 1;
  if (!ended) namesSize -= 1;
  uint64_t start = b.size();
  const uint64_t tableSize = entry * (count + 1);
  if (random() % 2 == 0) {  // ending on a page boundary
    start += (4096 - (start + tableSize + namesSize) % 4096) % 4096;
  }
  if (va + (start - pointer) + tableSize + namesSize > 0xFFFFFFFFull) return false;
  b.resize(static_cast<size_t>(start + tableSize), '\0');
  std::vector<uint64_t> nameRvas;
  for (size_t i = 0; i < names.size(); ++i) {
    nameRvas.push_back(va + (b.size() - pointer));
    b += names[i];
    if (ended || i + 1 < names.size()) b += '\0';
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = start + entry * i;
    const uint64_t name = nameRvas[random() % 4 == 0 ? random() % nameRvas.size() : nameRvas.size() - 1];
    if (delayed) {
      Set32(b, at, 1);
      Set32(b, at + 4, name);
    } else {
      Set32(b, at + 12, name);
      Set32(b, at + 16, va);  // a non-zero address table
    }
  }
  const uint64_t raw = b.size() - pointer;
  Set32(b, section + 16, raw);
  if (Get32(b, section + 8) < raw) Set32(b, section + 8, raw);
  const uint64_t directory = m.Directory(delayed ? kDelayImportDirectory : kImportDirectory);
  Set32(b, directory, va + (start - pointer));
  Set32(b, directory + 4,
        random() % 4 == 0 ? 0xFFFFFFFFull : entry * (count + (delayed ? 0 : 1)));
  return true;
}

// The headers' own edges: e_lfanew where the headers would end at or past
// the file's end, the section alignment, the magic and the optional
// header's size.
bool HeaderEdge(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  if (b.size() < 64) return false;
  const uint64_t size = b.size();
  switch (random() % 3) {
    case 0:
      Set32(b, 60, OneOf(random, {size - 248, size - 247, size - 249, size - 264, size - 263,
                                  size - 4, size, size + 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                  0xFFFFFFF8, size - 248 - 40}));
      return true;
    case 1:
      if (!m.found) return false;
      Set32(b, m.nt + 56, OneOf(random, {0, 1, 2, 0x200, 0x1000, 0x7FFFFFFF, 0x80000000,
                                          0xFFFFFFFF}));
      return true;
    default:
      if (!m.found) return false;
      if (random() % 2 == 0) Set16(b, m.nt + 24, Get16(b, m.nt + 24) == 0x20B ? 0x10B : 0x20B);
      Set16(b, m.nt + 20, OneOf(random, {0, 224, 240, 0xFFFF, size - m.nt - 24 - 40,
                                          size - m.nt - 24 - 39, size - m.nt - 24}));
      return true;
  }
}

// An import or delayed-import table that starts in the file's last bytes,
// the file filled to a page's end with bytes that are not zero (a
// descriptor of zeros would end the table) and the first section's raw data
// grown to the end: a reader that checks where an entry starts but not
// where it ends reads past the file, and there a read past the file faults.
bool TableAtEnd(std::string& b, const ImageMap& m, std::mt19937_64& random) {
  if (m.sections == 0) return false;
  const uint64_t section = m.Section(0);
  const uint64_t pointer = Get32(b, section + 20);
  const uint64_t va = Get32(b, section + 12);
  const uint64_t fill = (4096 - b.size() % 4096) % 4096;
  if (pointer >= b.size() || va + (b.size() + fill - pointer) + 0x2000 > 0xFFFFFFFFull) {
    return false;
  }
  b.append(static_cast<size_t>(fill), static_cast<char>('a' + random() % 26));
  const uint64_t raw = b.size() - pointer;
  Set32(b, section + 16, raw);
  if (Get32(b, section + 8) < raw) Set32(b, section + 8, raw);
  const std::vector<uint64_t> names = NameFields(b, m);
  if (!names.empty() && random() % 3 == 0) {
    // Or an import name just past the file's end, where the section says
    // its raw data goes on: a reader that takes the offset without checking
    // it against the file's size reads past it.
    Set32(b, section + 16, raw + 0x2000);
    Set32(b, section + 8, raw + 0x2000);
    Set32(b, names[random() % 2 == 0 ? 0 : random() % names.size()],
          va + raw + OneOf(random, {0, 1, 19, 0x1000, 0x1FFF}));
    return true;
  }
  const bool delayed = random() % 2 == 0;
  const uint64_t entry = delayed ? 32 : 20;
  const uint64_t back = 1 + random() % (entry + 8);
  const uint64_t directory = m.Directory(delayed ? kDelayImportDirectory : kImportDirectory);
  Set32(b, directory, va + raw - back);
  Set32(b, directory + 4, OneOf(random, {entry, entry * 2, 0xFFFFFFFFull}));
  return true;
}

bool EditImage(std::string& b, std::mt19937_64& random) {
  const ImageMap m = MapImage(b);
  if (!m.found) return random() % 2 == 0 && HeaderEdge(b, m, random);
  switch (random() % 9) {
    case 0:
    case 1: return StraddleSection(b, m, random);
    case 2: return AimDirectory(b, m, random);
    case 3: return AimName(b, m, random);
    case 4: return SectionEdge(b, m, random);
    case 5: return MoreSections(b, m, random);
    case 6: return MoreImports(b, m, random);
    case 7: return TableAtEnd(b, m, random);
    default: return HeaderEdge(b, m, random);
  }
}

// An image's bytes at the very end of its pages, or at their very start,
// with no page behind or before them: a read past either end faults (and
// the search names the input).
class GuardedBytes {
 public:
  GuardedBytes(const std::string& bytes, bool atEnd) {
    const size_t pages = (bytes.size() + 4095) / 4096 + 1;
    base_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, (pages + 2) * 4096, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ == nullptr || bytes.empty()) return;
    if (VirtualAlloc(base_ + 4096, pages * 4096, MEM_COMMIT, PAGE_READWRITE) == nullptr) return;
    at_ = atEnd ? base_ + 4096 + pages * 4096 - bytes.size() : base_ + 4096;
    std::memcpy(at_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  unsigned char* at() const { return at_; }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* at_ = nullptr;
};

// Whether some 40 bytes of the file read as a section header that puts
// `rva` at `offset`: its raw data holds the RVA, and its raw pointer plus
// the RVA's distance into it, summed without overflow, is the offset.
bool SomeSectionGives(const std::string& b, uint32_t rva, int offset) {
  for (uint64_t at = 0; at + 40 <= b.size(); ++at) {
    const uint64_t va = Get32(b, at + 12);
    if (rva >= va && rva - va < Get32(b, at + 16) &&
        Get32(b, at + 20) + (rva - va) == static_cast<uint64_t>(offset)) {
      return true;
    }
  }
  return false;
}

// Changed images, by the format's own edits too (a section moved as a whole
// so that a probed RVA's file offset crosses 2^31 or 2^32, directories and
// names at section edges, tables grown with their counts): every read stays
// inside the image's bytes, each RVA maps to -1 or to an offset some section
// header of the file gives, the section headers handed out lie inside the
// bytes and hold their RVA, the import names found are the file's own, and
// each read returns in time and memory.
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
  qvtest::InputSearch search("PE headers, sections and import tables", 300,
                             "pe-headers-sections-and-import-tables", 37261268);
  search.AddTokens(qvtest::search_tokens::Path());
  search.AddTokens({"KERNEL32.dll", ".dll", std::string(4, '\xFF'), std::string("PE\0\0", 4), "MZ"});
  search.SetFormatEdits(&EditImage);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    const std::vector<uint32_t> rvas = ProbedRvas(input);
    std::vector<int> offsets;
    for (const bool atEnd : {true, false}) {
      GuardedBytes bytes(input, atEnd);
      if (!input.empty() && bytes.at() == nullptr) {
        why = "no pages for the image";
        return false;
      }
      const unsigned char* begin = bytes.at();
      const unsigned char* end = begin + input.size();
      const auto inside = [&](const void* header, size_t size) {
        const unsigned char* at = static_cast<const unsigned char*>(header);
        return at >= begin && at + size <= end;
      };
      ZNPEInfo info(bytes.at(), static_cast<unsigned>(input.size()));
      info.IsPEFile();
      IMAGE_NT_HEADERS* nt = nullptr;
      IMAGE_SECTION_HEADER* first = nullptr;
      if ((info.GetImageNTHeader(&nt) && !inside(nt, sizeof(*nt))) ||
          (info.GetSectionHeader(&first) && !inside(first, sizeof(*first)))) {
        why = "headers handed out outside the bytes";
        return false;
      }
      for (size_t i = 0; i < rvas.size(); ++i) {
        const uint32_t rva = rvas[i];
        const int offset = info.RvaToOffset(rva);
        // An offset may lie past a file cut short (the section says where
        // its data would be); the readers check it against the size.
        if (offset < -1) {
          why = "RVA " + std::to_string(rva) + " maps below -1";
          return false;
        }
        if (!atEnd) {
          if (offset != offsets[i]) {
            why = "RVA " + std::to_string(rva) + " maps elsewhere where the bytes lie elsewhere";
            return false;
          }
        } else {
          offsets.push_back(offset);
          if (offset >= 0 && !SomeSectionGives(input, rva, offset)) {
            why = "RVA " + std::to_string(rva) + " maps to offset " + std::to_string(offset) +
                  ", which no section header of the file gives";
            return false;
          }
        }
        const IMAGE_SECTION_HEADER* section = info.GetSectionNameByRva(rva);
        if (section != nullptr && (!inside(section, sizeof(*section)) ||
                                   section->VirtualAddress > rva)) {
          why = "RVA " + std::to_string(rva) +
                " named a section header outside the bytes or starting past it";
          return false;
        }
      }
    }
    if (!qvtest::WriteFileBytes(path, input)) {
      why = "the image could not be written";
      return false;
    }
    std::vector<std::wstring> names = DependsOf(path);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::wstring& name : names) {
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
    // every fourth input is enough to keep it in the search, but for those
    // that end at a page's end, where its view of the file ends as well and
    // a read past the file faults.
    if (std::hash<std::string>()(input) % 4 == 0 || input.size() % 4096 == 0) {
      ZNPEDepend depend;
      depend.GetDependFiles(path, temp.Path());
    }
    return true;
  });
}

}  // namespace
}  // namespace ZnLib
