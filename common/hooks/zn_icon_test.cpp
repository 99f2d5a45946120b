#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hooks/zn_icon_convert.h"
#include "common/hooks/zn_icon_extract.h"
#include "common/hooks/zn_icon_types.h"
#include "common/hooks/zn_replace_icon.h"
#include "common/hooks/zn_replace_icon_impl.h"
#include "testing/failing_writes.h"
#include "testing/host_tool.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

// Beside the test program: groups 1 (32x32x32, 48x48x8), 2 (16x16x4,
// 16x16x32) and 3 (a PNG 256x256, 32x32x32), RT_ICON ids 1 to 6; groups
// "APP" (24x24x32) and 7; and 600 groups of two images.
std::wstring Fixture(const wchar_t* name) { return qvtest::BuildDir() + L"\\tests\\" + name; }

HBITMAP Bitmap(int width, int height) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bits) std::memset(bits, 0x40, static_cast<size_t>(width) * height * 4);
  return bitmap;
}

// The bytes of one resource of a file loaded as data; empty when it has
// none.
std::string ResourceBytes(HMODULE module, LPCWSTR type, WORD id) {
  HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(id), type) : nullptr;
  std::string bytes;
  if (found) {
    bytes.assign(static_cast<const char*>(LockResource(LoadResource(module, found))),
                 SizeofResource(module, found));
  }
  return bytes;
}

// The same, read straight from the file.
std::string ResourceBytes(const std::wstring& pe, LPCWSTR type, WORD id) {
  HMODULE module = LoadLibraryExW(pe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  std::string bytes = ResourceBytes(module, type, id);
  if (module) FreeLibrary(module);
  return bytes;
}

// The bytes of one RT_ICON image of a file; empty when it has none.
std::string ResourceBytes(const std::wstring& pe, WORD id) { return ResourceBytes(pe, RT_ICON, id); }

// The group's RT_ICON ids, as many entries as its resource holds.
std::vector<WORD> GroupIds(const std::wstring& pe, WORD group) {
  const std::string data = ResourceBytes(pe, RT_GROUP_ICON, group);
  std::vector<WORD> ids;
  if (data.size() < offsetof(MEMICONDIR, idEntries)) return ids;
  const MEMICONDIR* dir = reinterpret_cast<const MEMICONDIR*>(data.data());
  const size_t held = (data.size() - offsetof(MEMICONDIR, idEntries)) / sizeof(MEMICONDIRENTRY);
  for (WORD i = 0; i < dir->idCount && i < held; ++i) ids.push_back(dir->idEntries[i].nID);
  return ids;
}

// An icon's colour pixels as GDI draws them (icons made from a resource are
// scaled to the system's icon size, so pixels tell images apart, sizes do
// not). Destroys the icon; empty for null.
std::string IconPixels(HICON icon) {
  ICONINFO info = {};
  if (!icon || !GetIconInfo(icon, &info)) return std::string();
  HBITMAP colour = info.hbmColor ? info.hbmColor : info.hbmMask;
  BITMAPINFO format = {};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  HDC screen = GetDC(nullptr);
  GetDIBits(screen, colour, 0, 0, nullptr, &format, DIB_RGB_COLORS);
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::string pixels(static_cast<size_t>(format.bmiHeader.biWidth) *
                         std::abs(format.bmiHeader.biHeight) * 4, '\0');
  GetDIBits(screen, colour, 0, std::abs(format.bmiHeader.biHeight), &pixels[0], &format,
            DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  return pixels;
}

// The pixels of the icon made from one RT_ICON image of a file.
std::string ImagePixels(const std::wstring& pe, WORD id) {
  std::string image = ResourceBytes(pe, id);
  if (image.empty()) return std::string();
  return IconPixels(CreateIconFromResource(reinterpret_cast<BYTE*>(&image[0]),
                                           static_cast<DWORD>(image.size()), TRUE, 0x30000));
}

class ZNIconTest : public ::testing::Test {
 protected:
  std::wstring Copy(const wchar_t* fixture, const wchar_t* name) {
    const std::wstring path = dir_.Join(name);
    EXPECT_TRUE(CopyFileW(Fixture(fixture).c_str(), path.c_str(), FALSE));
    return path;
  }

  // Writes an .ico file of one 16x16 image at `ico`: whether it did.
  static bool WriteOneIcon(const std::wstring& ico) {
    HBITMAP bitmap = Bitmap(16, 16);
    const bool written = ZNIconConvert::BitmapToIcon(bitmap, ico);
    DeleteObject(bitmap);
    return written;
  }

  // icotool's or wrestool's listing of a file.
  std::string List(const std::string& tool, const std::wstring& path) {
    const std::wstring out = dir_.Join((L"list" + std::to_wstring(runs_)).c_str());
    const std::wstring marker = dir_.Join((L"done" + std::to_wstring(runs_++)).c_str());
    qvtest::WriteFileBytes(out, "");
    std::string why;
    EXPECT_TRUE(qvtest::HostTool::Run(tool + " -l '" + qvtest::HostTool::UnixPath(path) +
                                          "' > '" + qvtest::HostTool::UnixPath(out) + "'",
                                      marker, why))
        << why;
    return qvtest::ReadFileBytes(out);
  }

  qvtest::ScopedTempDir dir_;
  int runs_ = 0;
};

TEST_F(ZNIconTest, BitmapsBecomeAnIcoFile) {
  HBITMAP bitmaps[] = {Bitmap(16, 16), Bitmap(256, 256)};
  const std::wstring ico = dir_.Join(L"two.ico");
  ASSERT_TRUE(ZNIconConvert::MultiBitmapToIcon(bitmaps, 2, ico));
  const std::string bytes = qvtest::ReadFileBytes(ico);
  ASSERT_GT(bytes.size(), 6u + 32u);
  EXPECT_EQ(0, bytes[6 + 16]) << "256 pixels are written as 0";
  EXPECT_EQ(
      "--icon --index=1 --width=16 --height=16 --bit-depth=32 --palette-size=0\n"
      "--icon --index=2 --width=256 --height=256 --bit-depth=32 --palette-size=0\n",
      List("icotool", ico));

  HBITMAP large = Bitmap(257, 16);
  const std::wstring refused = dir_.Join(L"large.ico");
  EXPECT_FALSE(ZNIconConvert::BitmapToIcon(large, refused));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(refused.c_str()));
  EXPECT_FALSE(ZNIconConvert::BitmapToIcon(bitmaps[0], dir_.Join(L"no\\such\\one.ico")));
  EXPECT_FALSE(ZNIconConvert::BitmapToIcon(nullptr, dir_.Join(L"null.ico")));
  for (HBITMAP b : {bitmaps[0], bitmaps[1], large}) DeleteObject(b);
}

// An .ico file is written whole or not at all: a write that fails part-way
// (a full disk) leaves what was at the path, the source itself when an icon
// or a group is written onto its own file, and nothing beside it.
TEST_F(ZNIconTest, AWriteThatFailsLeavesTheTargetAsItWas) {
  const std::wstring ico = dir_.Join(L"own.ico");
  ASSERT_TRUE(WriteOneIcon(ico));
  const std::string icoBytes = qvtest::ReadFileBytes(ico);
  // The icon read back from the file is the source of its next conversion.
  HICON loaded = static_cast<HICON>(LoadImageW(nullptr, ico.c_str(), IMAGE_ICON, 0, 0,
                                               LR_LOADFROMFILE | LR_DEFAULTSIZE));
  ICONINFO parts = {};
  ASSERT_TRUE(loaded != nullptr && GetIconInfo(loaded, &parts) && parts.hbmColor != nullptr);
  DestroyIcon(loaded);
  const std::wstring pe = Copy(L"zn_icons.dll", L"own.dll");
  const std::string peBytes = qvtest::ReadFileBytes(pe);
  {
    ZNIconExtract own(pe);
    ICON_RESOURCE* group = own.ReadIcon(MAKEINTRESOURCEW(3));
    ASSERT_NE(nullptr, group);
    const qvtest::ScopedWriteFailureAfter full(10);  // the header and part of an entry
    EXPECT_FALSE(ZNIconConvert::BitmapToIcon(parts.hbmColor, ico)) << "an icon onto its file";
    EXPECT_FALSE(own.SaveFile(group, ico)) << "a group over another file";
    EXPECT_FALSE(own.SaveIcon(pe)) << "a group onto its own file";
    ZNIconExtract::FreeIconResource(group);
  }
  EXPECT_TRUE(icoBytes == qvtest::ReadFileBytes(ico)) << "the .ico was cut";
  EXPECT_TRUE(peBytes == qvtest::ReadFileBytes(pe)) << "the program file was cut";
  EXPECT_EQ(std::vector<std::wstring>({L"own.dll", L"own.ico"}), qvtest::FileNames(dir_.Path()))
      << "left beside them";

  // The next conversion that can write replaces the file.
  HBITMAP wider = Bitmap(32, 32);
  EXPECT_TRUE(ZNIconConvert::BitmapToIcon(wider, ico));
  EXPECT_EQ(32, qvtest::ReadFileBytes(ico)[6]) << "the new icon's width";
  DeleteObject(wider);
  DeleteObject(parts.hbmColor);
  DeleteObject(parts.hbmMask);
}

TEST_F(ZNIconTest, GroupsAreListedAndTurnedIntoIcons) {
  ZNIconExtract ids(Fixture(L"zn_icons.dll"));
  ASSERT_TRUE(ids.IsOpen());
  EXPECT_EQ(3u, ids.GetIconNums());
  std::vector<uint64_t> numbers;
  EXPECT_TRUE(ids.GetIconIDs(numbers).empty());
  EXPECT_EQ(std::vector<uint64_t>({1, 2, 3}), numbers);

  // 48x48x32 wanted: 32x32x32 comes first and is best so far; 48x48x8 has
  // fewer colour bits, so it does not replace it.
  const std::wstring icons = Fixture(L"zn_icons.dll");
  const std::string image1 = ImagePixels(icons, 1), image2 = ImagePixels(icons, 2);
  ASSERT_FALSE(image1.empty());
  ASSERT_NE(image1, image2);
  EXPECT_EQ(image1, IconPixels(ids.GetIcon(MAKEINTRESOURCEW(1), 48, 48, 32, false)));
  EXPECT_EQ(nullptr, ids.GetIcon(MAKEINTRESOURCEW(1), 48, 48, 32, true));
  EXPECT_EQ(image2, IconPixels(ids.GetIcon(MAKEINTRESOURCEW(1), 48, 48, 8, true)));
  EXPECT_FALSE(IconPixels(ids.GetIcon(MAKEINTRESOURCEW(2), 0xFFFFFFFF)).empty());
  EXPECT_EQ(nullptr, ids.GetIcon(MAKEINTRESOURCEW(2), 0x10003u)) << "no cut to 16 bits";
  EXPECT_EQ(image1, IconPixels(ids.GetDefultIcon()));

  ZNIconExtract named(Fixture(L"zn_icons_named.dll"));
  EXPECT_EQ(std::vector<std::wstring>({L"APP"}), named.GetIconIDs(numbers));
  EXPECT_EQ(std::vector<uint64_t>({7}), numbers);
  EXPECT_EQ(ImagePixels(Fixture(L"zn_icons_named.dll"), 1), IconPixels(named.GetDefultIcon()))
      << "the first group is the text-named one";
  ZNIconExtract copy(named);
  copy = ids;
  EXPECT_EQ(3u, copy.GetIconNums());
  EXPECT_EQ(image1, IconPixels(copy.GetDefultIcon())) << "a copy holds a handle of its own";

  EXPECT_EQ(600u, ZNIconExtract(Fixture(L"zn_icons_many.dll")).GetIconNums());
  ZNIconExtract none(dir_.Join(L"missing.dll"));
  EXPECT_FALSE(none.IsOpen());
  EXPECT_EQ(0u, none.GetIconNums());
  EXPECT_EQ(nullptr, none.GetDefultIcon());
  EXPECT_FALSE(none.SaveIcon(dir_.Join(L"none.ico")));
}

TEST_F(ZNIconTest, GroupsAreReadAndSavedWithPngImagesUnchanged) {
  ZNIconExtract icons(Fixture(L"zn_icons.dll"));
  ICON_RESOURCE* group = icons.ReadIcon(MAKEINTRESOURCEW(3));
  ASSERT_NE(nullptr, group);
  ASSERT_EQ(2u, group->count);
  const ICONRESOURCEIMAGE& png = group->images[0];
  EXPECT_EQ(256u, png.width);
  EXPECT_EQ(256u, png.height);
  EXPECT_EQ(32u, png.colors);
  EXPECT_EQ(nullptr, png.header) << "no header is read from PNG bytes";
  EXPECT_EQ(0, std::memcmp(png.block, "\x89PNG", 4));
  const ICONRESOURCEIMAGE& bitmap = group->images[1];
  EXPECT_EQ(32u, bitmap.width);
  EXPECT_EQ(32u, bitmap.height);
  EXPECT_EQ(bitmap.block + 40, bitmap.xorBits);
  EXPECT_EQ(bitmap.xorBits + 32 * 32 * 4, bitmap.andBits);
  const std::wstring ico = dir_.Join(L"group3.ico");
  ASSERT_TRUE(icons.SaveFile(group, ico));
  ZNIconExtract::FreeIconResource(group);
  EXPECT_EQ(
      "--icon --index=1 --width=256 --height=256 --bit-depth=32 --palette-size=0\n"
      "--icon --index=2 --width=32 --height=32 --bit-depth=32 --palette-size=0\n",
      List("icotool", ico));

  const std::wstring first = dir_.Join(L"first.ico");
  ASSERT_TRUE(icons.SaveIcon(first));
  EXPECT_EQ(
      "--icon --index=1 --width=32 --height=32 --bit-depth=32 --palette-size=0\n"
      "--icon --index=2 --width=48 --height=48 --bit-depth=8 --palette-size=256\n",
      List("icotool", first));
  EXPECT_FALSE(icons.SaveIcon(dir_.Join(L"no\\such\\folder.ico")));
}

TEST_F(ZNIconTest, ReplacingAGroupReusesItsIdsAndCountsUpForTheRest) {
  HBITMAP bitmaps[] = {Bitmap(16, 16), Bitmap(24, 24), Bitmap(32, 32), Bitmap(40, 40)};
  const std::wstring four = dir_.Join(L"four.ico");
  ASSERT_TRUE(ZNIconConvert::MultiBitmapToIcon(bitmaps, 4, four));
  for (HBITMAP b : bitmaps) DeleteObject(b);

  const std::wstring pe = Copy(L"zn_icons.dll", L"replaced.dll");
  ASSERT_EQ(std::vector<WORD>({1, 2}), GroupIds(pe, 1));
  ASSERT_TRUE(ZNReplaceIcon::ReplaceIcon(four, pe, 1));
  EXPECT_EQ(std::vector<WORD>({1, 2, 7, 8}), GroupIds(pe, 1)) << "above the highest id, 6";
  EXPECT_EQ(std::vector<WORD>({3, 4}), GroupIds(pe, 2)) << "other groups stay";
  const std::string listing = List("wrestool", pe);
  EXPECT_NE(std::string::npos, listing.find("--type=3 --name=8 --language=1033")) << listing;
  ICON_RESOURCE* group = ZNIconExtract(pe).ReadIcon(MAKEINTRESOURCEW(1));
  ASSERT_NE(nullptr, group);
  EXPECT_EQ(4u, group->count);
  EXPECT_EQ(40u, group->images[3].width);
  ZNIconExtract::FreeIconResource(group);

  // By the first group of another file: "APP", one 24-pixel image.
  ASSERT_TRUE(ZNReplaceIcon::ReplaceIconByPE(Fixture(L"zn_icons_named.dll"), pe, 2));
  EXPECT_EQ(std::vector<WORD>({3}), GroupIds(pe, 2));
  EXPECT_FALSE(IconPixels(ZNIconExtract(pe).GetIcon(MAKEINTRESOURCEW(2), 24, 24, 32, true)).empty());
}

TEST_F(ZNIconTest, RefusedReplacementsLeaveTheFileAsItWas) {
  const std::wstring ico = dir_.Join(L"one.ico");
  ASSERT_TRUE(WriteOneIcon(ico));
  const std::string good = qvtest::ReadFileBytes(ico);
  const std::wstring pe = Copy(L"zn_icons.dll", L"kept.dll");
  const std::string before = qvtest::ReadFileBytes(pe);

  EXPECT_FALSE(ZNReplaceIcon::ReplaceIcon(ico, pe, 99)) << "only existing groups";
  EXPECT_FALSE(ZNReplaceIcon::ReplaceIcon(ico, pe, 0x10001)) << "would be group 1 cut to 16 bits";
  std::string empty = good;
  empty[4] = empty[5] = 0;
  std::string beyond = good;
  beyond[6 + 12] = '\x7F';  // the image's offset beyond the file
  std::string huge = good;
  huge[6 + 8] = huge[6 + 9] = huge[6 + 10] = '\xFF';  // its size
  std::string self = good;
  self[6 + 12] = 6;  // the image is its own directory entry
  self[6 + 13] = self[6 + 14] = self[6 + 15] = 0;
  std::string twice = good.substr(0, 6 + 16) + good.substr(6, 16) + good.substr(6 + 16);
  twice[4] = 2;  // two entries naming one image
  for (int i = 0; i < 2; ++i) {
    const uint32_t offset = 6 + 2 * 16;
    std::memcpy(&twice[6 + 16 * i + 12], &offset, 4);
  }
  // 65,535 entries, each naming the whole file.
  std::string many(6 + 65535 * 16, '\0');
  many[2] = 1;
  many[4] = many[5] = '\xFF';
  for (size_t i = 0; i < 65535; ++i) {
    ICONDIRENTRY entry = {};
    entry.dwBytesInRes = static_cast<DWORD>(many.size());
    std::memcpy(&many[6 + 16 * i], &entry, sizeof(entry));
  }
  std::vector<std::string> bad = {empty, beyond, huge, self, twice, many};
  for (size_t cut = 0; cut < good.size(); ++cut) bad.push_back(good.substr(0, cut));
  for (size_t i = 0; i < bad.size(); ++i) {
    qvtest::WriteFileBytes(dir_.Join(L"bad.ico"), bad[i]);
    EXPECT_FALSE(ZNReplaceIcon::ReplaceIcon(dir_.Join(L"bad.ico"), pe, 1)) << i;
  }
  EXPECT_TRUE(before == qvtest::ReadFileBytes(pe)) << "the file changed";

}

// The update written, and then reported failed, as a full disk leaves it
// part-way.
BOOL WINAPI EndUpdateThatFailsAfterWriting(HANDLE update, BOOL discard) {
  EndUpdateResourceW(update, discard);
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

// A replacement whose update fails while it is written leaves the PE file
// as it was, read-only included, and nothing beside it; the same
// replacement without the fault goes through.
TEST_F(ZNIconTest, AnUpdateThatFailsWhileWrittenLeavesTheFileAsItWas) {
  const std::wstring ico = dir_.Join(L"one.ico");
  ASSERT_TRUE(WriteOneIcon(ico));
  const std::wstring pe = Copy(L"zn_icons.dll", L"kept.dll");
  ASSERT_TRUE(SetFileAttributesW(pe.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string before = qvtest::ReadFileBytes(pe);

  ZNReplaceIconImpl::SetEndUpdateFunctionForTesting(&EndUpdateThatFailsAfterWriting);
  const bool replaced = ZNReplaceIcon::ReplaceIcon(ico, pe, 1);
  ZNReplaceIconImpl::SetEndUpdateFunctionForTesting(nullptr);
  EXPECT_FALSE(replaced);
  EXPECT_TRUE(before == qvtest::ReadFileBytes(pe)) << "the file changed";
  EXPECT_NE(0u, GetFileAttributesW(pe.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(std::vector<std::wstring>({L"kept.dll", L"one.ico"}), qvtest::FileNames(dir_.Path()));

  EXPECT_TRUE(ZNReplaceIcon::ReplaceIcon(ico, pe, 1));
  EXPECT_EQ(std::vector<WORD>({1}), GroupIds(pe, 1));
  SetFileAttributesW(pe.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A read-only file whose icon is replaced stays read-only: the change is
// the caller's, the mark its owner's.
TEST_F(ZNIconTest, AReplacedFileKeepsItsReadOnlyMark) {
  const std::wstring ico = dir_.Join(L"one.ico");
  ASSERT_TRUE(WriteOneIcon(ico));
  const std::wstring pe = Copy(L"zn_icons.dll", L"kept.dll");
  ASSERT_TRUE(SetFileAttributesW(pe.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(ZNReplaceIcon::ReplaceIcon(ico, pe, 1));
  EXPECT_EQ(std::vector<WORD>({1}), GroupIds(pe, 1));
  EXPECT_NE(0u, GetFileAttributesW(pe.c_str()) & FILE_ATTRIBUTE_READONLY) << "the mark was lost";
  SetFileAttributesW(pe.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A file of another's already bearing the name the copy would be written
// under ("<name>.<process>-<n>.part", the count starting low) is neither
// deleted nor written over, and the replacement still goes through.
TEST_F(ZNIconTest, AFileUnderTheCopysNameIsLeftAlone) {
  const std::wstring ico = dir_.Join(L"one.ico");
  ASSERT_TRUE(WriteOneIcon(ico));
  const std::wstring pe = Copy(L"zn_icons.dll", L"kept.dll");
  std::vector<std::wstring> others;
  for (unsigned n = 0; n < 64; ++n) {
    others.push_back(pe + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(n) + L".part");
    ASSERT_TRUE(qvtest::WriteFileBytes(others.back(), "not yours"));
  }
  EXPECT_TRUE(ZNReplaceIcon::ReplaceIcon(ico, pe, 1));
  EXPECT_EQ(std::vector<WORD>({1}), GroupIds(pe, 1));
  size_t changed = 0;
  for (const std::wstring& other : others) {
    if (qvtest::ReadFileBytes(other) != "not yours") ++changed;
  }
  EXPECT_EQ(0u, changed) << "another's file was deleted or written over";
}

// The table of groups holds the first 512; a group after them is still
// replaced in its own language, not added beside it in another.
TEST_F(ZNIconTest, GroupsBeyondTheTableAreReplacedInTheirLanguage) {
  const std::wstring ico = dir_.Join(L"one.ico");
  ASSERT_TRUE(WriteOneIcon(ico));
  const std::wstring many = Copy(L"zn_icons_many.dll", L"many.dll");
  for (unsigned group : {512u, 600u}) {
    ASSERT_TRUE(ZNReplaceIcon::ReplaceIcon(ico, many, group)) << group;
    EXPECT_EQ(1u, GroupIds(many, static_cast<WORD>(group)).size()) << group;
  }
  const std::string listing = List("wrestool", many);
  EXPECT_NE(std::string::npos, listing.find("--type=14 --name=600 --language=1033"));
  EXPECT_EQ(std::string::npos, listing.find("--language=0 ")) << "a group added beside the old";
}

// A group resource shorter than its count, and an image whose header
// claims more rows than it holds: null, never a read beyond them.
TEST_F(ZNIconTest, DamagedResourcesGiveNothing) {
  const std::wstring pe = Copy(L"zn_icons.dll", L"damaged.dll");
  HANDLE update = BeginUpdateResourceW(pe.c_str(), FALSE);
  ASSERT_NE(nullptr, update);
  const BYTE shortGroup[6 + 14] = {0, 0, 1, 0, 5, 0};  // five entries said, one there
  BITMAPINFOHEADER tall = {};
  tall.biSize = sizeof(tall);
  tall.biWidth = 32;
  tall.biHeight = 64 * 1000;
  tall.biPlanes = 1;
  tall.biBitCount = 32;
  ASSERT_TRUE(UpdateResourceW(update, RT_GROUP_ICON, MAKEINTRESOURCEW(1), 1033,
                              const_cast<BYTE*>(shortGroup), sizeof(shortGroup)));
  ASSERT_TRUE(UpdateResourceW(update, RT_ICON, MAKEINTRESOURCEW(3), 1033, &tall, sizeof(tall)));
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE));

  ZNIconExtract icons(pe);
  EXPECT_EQ(nullptr, icons.ReadIcon(MAKEINTRESOURCEW(1)));
  EXPECT_EQ(nullptr, icons.GetIcon(MAKEINTRESOURCEW(1), 32, 32, 32, false));
  EXPECT_EQ(nullptr, icons.ReadIcon(MAKEINTRESOURCEW(2))) << "its first image is the tall one";
  EXPECT_EQ(nullptr, icons.ReadIcon(MAKEINTRESOURCEW(42)));
}

// What an icon bitmap's header says the image holds: the header, its colour
// table, the colour rows and the mask's rows after them (the header's height
// counts both), each row padded to 32 bits; saturating past 2^64. Read from
// the bytes as the format lays them out; 0 for a PNG or a cut header.
uint64_t DeclaredImageBytes(const std::string& image) {
  BITMAPINFOHEADER header;
  if (image.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0 || image.size() < sizeof(header)) return 0;
  std::memcpy(&header, image.data(), sizeof(header));
  const uint64_t most = ~uint64_t{0};
  const auto times = [most](uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? most : product;
  };
  const auto plus = [most](uint64_t a, uint64_t b) { return a > most - b ? most : a + b; };
  const uint64_t width = header.biWidth > 0 ? static_cast<uint64_t>(header.biWidth) : 0;
  const uint64_t rows = header.biHeight > 0 ? static_cast<uint64_t>(header.biHeight) / 2 : 0;
  const uint64_t bits = uint64_t{header.biPlanes} * header.biBitCount;
  uint64_t table = header.biClrUsed;
  if (table == 0 && (header.biBitCount == 1 || header.biBitCount == 4 || header.biBitCount == 8)) {
    table = uint64_t{1} << header.biBitCount;
  }
  const auto rowBytes = [&](uint64_t pixelBits) { return plus(times(width, pixelBits), 31) / 32 * 4; };
  return plus(plus(header.biSize, times(table, 4)),
              plus(times(rowBytes(bits), rows), times(rowBytes(1), rows)));
}

// Changed icon images (bitmaps and PNG), each put in place of group 2's
// first image: reading, drawing and saving the group return in time and
// memory, a group is read only when its bitmap holds the rows and mask its
// header declares, and a save that fails leaves no file.
TEST_F(ZNIconTest, ChangedImagesAreReadOrRefusedCleanly) {
  std::vector<std::string> seeds;
  HMODULE module = LoadLibraryExW(Fixture(L"zn_icons.dll").c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, module);
  for (WORD id = 1; id <= 6; ++id) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
    if (!found) continue;
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    seeds.emplace_back(data, SizeofResource(module, found));
  }
  FreeLibrary(module);
  ASSERT_EQ(6u, seeds.size());
  const std::wstring saved = dir_.Join(L"saved.ico");
  qvtest::InputSearch search("icon resource images", 150, "icon-resource-images", 27261238);
  // A PNG's width and height (big-endian, in its header chunk) or a
  // bitmap's (little-endian, in its info header), set together.
  search.SetFieldPairs([](const std::string& image) {
    using Field = qvtest::InputSearch::Field;
    if (image.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0) {
      return std::vector<std::pair<Field, Field>>{{{16, 4, true}, {20, 4, true}}};
    }
    return std::vector<std::pair<Field, Field>>{{{4, 4, false}, {8, 4, false}}};
  });
  search.SetDeclaredSize(&DeclaredImageBytes, 1u << 20);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    const std::wstring pe = Copy(L"zn_icons.dll", L"changed.dll");
    HANDLE update = BeginUpdateResourceW(pe.c_str(), FALSE);
    std::string bytes = input;
    if (update == nullptr ||
        !UpdateResourceW(update, RT_ICON, MAKEINTRESOURCEW(3), 1033,
                         bytes.empty() ? nullptr : &bytes[0], static_cast<DWORD>(bytes.size())) ||
        !EndUpdateResourceW(update, FALSE)) {
      why = "the resource could not be replaced";
      return false;
    }
    ZNIconExtract icons(pe);
    if (HICON icon = icons.GetIcon(MAKEINTRESOURCEW(2), 16, 16, 32, false)) DestroyIcon(icon);
    DeleteFileW(saved.c_str());
    ICON_RESOURCE* group = icons.ReadIcon(MAKEINTRESOURCEW(2));
    if (group != nullptr && DeclaredImageBytes(input) > input.size()) {
      ZNIconExtract::FreeIconResource(group);
      why = "a group was read whose bitmap is shorter than its header declares (" +
            std::to_string(DeclaredImageBytes(input)) + " bytes)";
      return false;
    }
    if (group != nullptr) {
      const bool wrote = icons.SaveFile(group, saved);
      ZNIconExtract::FreeIconResource(group);
      if (!wrote && GetFileAttributesW(saved.c_str()) != INVALID_FILE_ATTRIBUTES) {
        why = "a failed save left a file";
        return false;
      }
    }
    return true;
  });
}

// Image headers whose sizes sit at the edges, each put in place of group
// 2's first image: the group is read only when the colour rows and the mask
// after them both lie inside the image.
TEST_F(ZNIconTest, CraftedImageHeadersAreReadOnlyWhenTheirRowsAndMaskFit) {
  struct Case {
    const char* what;
    LONG width, height;  // the header's height counts the mask's rows too
    WORD planes, bits;
    DWORD headerSize, tableEntries;
    size_t bytesAfterHeader;
    bool read;
  } cases[] = {
      // 2^30 pixels of 256 bits, 2^29 rows: exactly 2^64 bytes, 0 in 64 bits.
      {"rows that wrap at 2^64", 1 << 30, 1 << 30, 1, 256, 40, 0, 64, false},
      {"the largest planes, bits and width", 0x7FFFFFFF, 0x7FFFFFFE, 0xFFFF, 0xFFFF, 40, 0, 64,
       false},
      {"colour rows but no mask", 16, 32, 1, 32, 40, 0, 16 * 16 * 4, false},
      {"a mask one byte short", 16, 32, 1, 32, 40, 0, 16 * 16 * 4 + 16 * 4 - 1, false},
      {"a header size past the end", 16, 32, 1, 32, 0xFFFFFFFF, 0, 16 * 16 * 4 + 16 * 4, false},
      {"the largest colour table", 16, 32, 1, 8, 40, 0xFFFFFFFF, 16 * 16 + 16 * 4, false},
      {"rows and mask exactly", 16, 32, 1, 32, 40, 0, 16 * 16 * 4 + 16 * 4, true},
      {"a table, rows and mask exactly", 16, 32, 1, 8, 40, 256, 1024 + 16 * 16 + 16 * 4, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BITMAPINFOHEADER header = {};
    header.biSize = c.headerSize;
    header.biWidth = c.width;
    header.biHeight = c.height;
    header.biPlanes = c.planes;
    header.biBitCount = c.bits;
    header.biClrUsed = c.tableEntries;
    std::string image(reinterpret_cast<const char*>(&header), sizeof(header));
    image.append(c.bytesAfterHeader, '\x40');
    const std::wstring name = L"crafted" + std::to_wstring(n++) + L".dll";
    const std::wstring pe = Copy(L"zn_icons.dll", name.c_str());
    HANDLE update = BeginUpdateResourceW(pe.c_str(), FALSE);
    ASSERT_NE(nullptr, update);
    ASSERT_TRUE(UpdateResourceW(update, RT_ICON, MAKEINTRESOURCEW(3), 1033, &image[0],
                                static_cast<DWORD>(image.size())));
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
    ICON_RESOURCE* group = ZNIconExtract(pe).ReadIcon(MAKEINTRESOURCEW(2));
    EXPECT_EQ(c.read, group != nullptr);
    if (group != nullptr) {
      const ICONRESOURCEIMAGE& first = group->images[0];
      EXPECT_EQ(first.xorBits + 16 * 16 * c.bits / 8, first.andBits);
      EXPECT_LE(first.andBits + 16 * 4, first.block + first.size);
    }
    ZNIconExtract::FreeIconResource(group);
  }
}

// The .ico's little-endian fields, read and written by the test itself.
uint64_t IcoField(const std::string& ico, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t b = 0; b < width && at + b < ico.size(); ++b) {
    value |= uint64_t{static_cast<unsigned char>(ico[at + b])} << (8 * b);
  }
  return value;
}
void SetIcoField(std::string& ico, size_t at, size_t width, uint64_t value) {
  for (size_t b = 0; b < width && at + b < ico.size(); ++b) {
    ico[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
  }
}

// An .ico whose header, directory and images are one for another: `looks`
// gives each entry's first eight bytes (width to bit count) in turn, each
// entry's size and offset are `sizes` and `offsets` as they are (true or
// not), and `images` follows the directory.
std::string BuildIco(const std::string& look, const std::vector<uint64_t>& sizes,
                     const std::vector<uint64_t>& offsets, const std::string& images) {
  const size_t count = sizes.size();
  std::string ico(6 + 16 * count, '\0');
  SetIcoField(ico, 2, 2, 1);
  SetIcoField(ico, 4, 2, count);
  for (size_t i = 0; i < count; ++i) {
    ico.replace(6 + 16 * i, 8, look);
    SetIcoField(ico, 6 + 16 * i + 8, 4, sizes[i]);
    SetIcoField(ico, 6 + 16 * i + 12, 4, offsets[i]);
  }
  return ico + images;
}

// Changes of an .ico that keep many fields true together, which no change
// of one field reaches: the count with the entries it declares, many
// entries naming one large image (their sizes add up past what the file
// holds, with every entry inside it), the bytes after the directory cut
// into as many images as the count allows, sizes whose sum lands on 2^31,
// 2^32 and the bytes the file has, an entry's size and offset set together
// at 2^31-1, 2^31, 2^32-1 and the file's end.
void ReshapeIco(std::string& ico, std::mt19937_64& random) {
  if (ico.size() < 6) ico.resize(6, '\0');
  const size_t declared = static_cast<size_t>(IcoField(ico, 4, 2));
  const size_t held = std::min(declared, (ico.size() - 6) / 16);
  // The look and image of one of its entries, or the bytes after its
  // directory.
  std::string look("\x10\x10\0\0\x01\0\x20\0", 8);
  std::string image;
  if (held > 0) {
    const size_t entry = 6 + 16 * static_cast<size_t>(random() % held);
    look = ico.substr(entry, 8);
    const uint64_t size = IcoField(ico, entry + 8, 4), offset = IcoField(ico, entry + 12, 4);
    if (offset < ico.size()) image = ico.substr(offset, std::min(size, ico.size() - offset));
  }
  if (image.empty()) image = ico.substr(6 + 16 * held);
  if (image.empty()) image.assign(40, '\x40');
  const auto grown = [&](size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes.append(image, 0, std::min(image.size(), size - bytes.size()));
    return bytes;
  };
  const auto nudge = [&](uint64_t value) { return value - 1 + random() % 3; };
  // Many entries naming one image, the reader's costliest shape, twice as
  // often as each of the others.
  const unsigned shape = static_cast<unsigned>(random() % 6);
  switch (shape == 5 ? 0 : shape) {
    case 0: {  // many entries naming one image, or windows of it a few bytes apart
      // Their total: 16 MiB .. 512 MiB, now and then 2^31 and one past. No
      // more: a reader that held it all would hold it on the test machine.
      const unsigned total = random() % 32 == 0 ? 31 : 24 + static_cast<unsigned>(random() % 6);
      const unsigned low = std::max(6u, total - 16), high = std::min(20u, total - 1);
      const size_t size = size_t{1} << (low + random() % (high - low + 1));  // 64 bytes .. 1 MiB
      const size_t count = static_cast<size_t>(
          std::max<uint64_t>(2, std::min<uint64_t>(65535, nudge((uint64_t{1} << total) / size))));
      const size_t step = random() % 2 == 0 ? 0 : 1 + static_cast<size_t>(random() % 16);
      std::vector<uint64_t> sizes(count, size), offsets(count);
      for (size_t i = 0; i < count; ++i) offsets[i] = 6 + 16 * count + i * step;
      // A few bytes more behind them, which a later cut takes first.
      ico = BuildIco(look, sizes, offsets,
                     grown(size + step * (count - 1) + static_cast<size_t>(random() % 64)));
      break;
    }
    case 1: {  // the bytes after the directory cut into images, their sum on the edge
      static const size_t kCounts[] = {2, 3, 16, 255, 256, 257, 1024, 4096};
      const size_t count = kCounts[random() % (sizeof(kCounts) / sizeof(kCounts[0]))];
      const std::string images = grown(std::max(image.size(), count) + random() % 64);
      const size_t slice = images.size() / count;
      std::vector<uint64_t> sizes(count, slice), offsets(count);
      for (size_t i = 0; i < count; ++i) offsets[i] = 6 + 16 * count + i * slice;
      sizes.back() = images.size() - slice * (count - 1);
      switch (random() % 3) {
        case 0: break;  // every byte once
        case 1: ++sizes.back(); break;  // the last one byte past the end
        default: {  // one byte named twice: the sum one past the bytes there
          const size_t i = 1 + static_cast<size_t>(random() % (count - 1));
          --offsets[i];
          break;
        }
      }
      ico = BuildIco(look, sizes, offsets, images);
      break;
    }
    case 2: {  // the count with the entries it declares, copies of its own
      const size_t count = random() % 2 == 0 ? 1 + static_cast<size_t>(random() % 64)
                                             : static_cast<size_t>(nudge(size_t{1} << (1 + random() % 16)));
      const size_t clamped = std::min<size_t>(std::max<size_t>(count, 1), 65535);
      std::string entries = ico.substr(6, 16 * held);
      if (entries.empty()) entries = BuildIco(look, {image.size()}, {22}, "").substr(6);
      std::string directory;
      while (directory.size() < 16 * clamped) directory += entries;
      directory.resize(16 * clamped);
      std::string rest = ico.substr(6 + 16 * held);
      // The images moved with the directory, or left where they were.
      const bool moved = random() % 2 == 0;
      if (moved) {
        const int64_t by = 16 * (static_cast<int64_t>(clamped) - static_cast<int64_t>(held));
        for (size_t i = 0; i < clamped; ++i) {
          SetIcoField(directory, 16 * i + 12, 4, IcoField(directory, 16 * i + 12, 4) + by);
        }
      }
      ico = ico.substr(0, 4) + std::string(2, '\0') + directory + rest;
      SetIcoField(ico, 4, 2, random() % 8 == 0 ? nudge(clamped) : clamped);
      break;
    }
    case 3: {  // the sizes summed to an edge, the entries where they were
      // Not over tens of thousands of entries: a sum kept to the bytes there
      // makes a valid .ico of that many images, which the reader takes one
      // read at a time, seconds under Wine.
      if (held == 0 || held > 4096) break;
      const uint64_t tail = ico.size() - std::min(ico.size(), 6 + 16 * held);
      static const uint64_t kSums[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x100000001};
      const uint64_t sum = random() % 3 == 0 ? nudge(tail)
                                             : kSums[random() % (sizeof(kSums) / sizeof(kSums[0]))];
      const uint64_t each = sum / held;
      for (size_t i = 0; i < held; ++i) {
        const uint64_t size = i + 1 < held ? each : sum - each * (held - 1);
        SetIcoField(ico, 6 + 16 * i + 8, 4, std::min<uint64_t>(size, 0xFFFFFFFF));
        if (random() % 2 == 0) SetIcoField(ico, 6 + 16 * i + 12, 4, 6 + 16 * held);
      }
      break;
    }
    default: {  // one entry's size and offset together, on and past the file's end and 2^32
      if (held == 0) break;
      const size_t entry = 6 + 16 * static_cast<size_t>(random() % held);
      static const uint64_t kSizes[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1};
      const uint64_t end = ico.size(), start = 6 + 16 * held;
      const uint64_t size = random() % 2 == 0 ? kSizes[random() % 4] : nudge(end - std::min(end, start));
      const uint64_t offsets[] = {end - size, end - size + 1, (uint64_t{1} << 32) - size,
                                  (uint64_t{1} << 32) - size + start, start - 1, start, 0,
                                  0xFFFFFFFF};
      SetIcoField(ico, entry + 8, 4, size);
      SetIcoField(ico, entry + 12, 4, offsets[random() % 8] & 0xFFFFFFFF);
      break;
    }
  }
}

// Changed .ico files, each put in place of group 1 of a copy of the fixture:
// every replacement returns in time and memory; one that fails leaves the
// file as it was, one that succeeds leaves a file whose group holds the
// .ico's images; the .ico stays as it was and nothing appears beside them.
TEST_F(ZNIconTest, ChangedIcoFilesReplaceAGroupOrLeaveTheFileAsItWas) {
  std::vector<std::string> seeds;
  const std::wstring made = dir_.Join(L"seed.ico");
  // Small images first: the changes fall on the headers more often.
  HBITMAP bitmaps[] = {Bitmap(1, 1), Bitmap(2, 3)};
  ASSERT_TRUE(ZNIconConvert::MultiBitmapToIcon(bitmaps, 2, made));
  seeds.push_back(qvtest::ReadFileBytes(made));
  ASSERT_TRUE(ZNIconConvert::BitmapToIcon(bitmaps[0], made));
  seeds.push_back(qvtest::ReadFileBytes(made));
  for (HBITMAP b : bitmaps) DeleteObject(b);
  {
    ZNIconExtract icons(Fixture(L"zn_icons.dll"));
    ICON_RESOURCE* group = icons.ReadIcon(MAKEINTRESOURCEW(3));  // a PNG image and a bitmap
    ASSERT_TRUE(group != nullptr && icons.SaveFile(group, made));
    ZNIconExtract::FreeIconResource(group);
    seeds.push_back(qvtest::ReadFileBytes(made));
    ASSERT_TRUE(icons.SaveIcon(made));  // 32 and 8 bits
    seeds.push_back(qvtest::ReadFileBytes(made));
  }
  DeleteFileW(made.c_str());
  const std::wstring pe = Copy(L"zn_icons.dll", L"target.dll");
  const std::string original = qvtest::ReadFileBytes(pe);
  const std::wstring ico = dir_.Join(L"case.ico");
  const std::vector<std::wstring> names{L"case.ico", L"target.dll"};
  qvtest::InputSearch search("ico files", 300, "ico-files", 28261241);
  // Each directory entry's size and offset, and the width and height of the
  // bitmap its offset names, set together; an entry's image grown to the
  // size it declares.
  search.SetFieldPairs([](const std::string& ico) {
    using Field = qvtest::InputSearch::Field;
    std::vector<std::pair<Field, Field>> pairs;
    for (size_t entry = 6; entry + 16 <= ico.size() && entry < 6 + 16 * 8; entry += 16) {
      pairs.push_back({{entry + 8, 4, false}, {entry + 12, 4, false}});
      uint32_t offset = 0;
      std::memcpy(&offset, &ico[entry + 12], 4);
      if (offset + 12ull <= ico.size()) pairs.push_back({{offset + 4, 4, false}, {offset + 8, 4, false}});
    }
    return pairs;
  });
  search.SetDeclaredSize([](const std::string& ico) -> uint64_t {
    if (ico.size() < 22) return 0;
    uint32_t size = 0, offset = 0;
    std::memcpy(&size, &ico[14], 4);
    std::memcpy(&offset, &ico[18], 4);
    return static_cast<uint64_t>(size) + offset;
  }, 1u << 20);
  // The count, and each entry's size, just under or past what they are.
  search.SetSizeFields([](const std::string& ico) {
    std::vector<qvtest::InputSearch::Field> fields{{4, 2, false}};
    for (size_t entry = 6; entry + 16 <= ico.size() && entry < 6 + 16 * 8; entry += 16) {
      fields.push_back({entry + 8, 4, false});
    }
    return fields;
  });
  search.SetFormatEdits(
      [](std::string& ico, std::mt19937_64& random) {
        ReshapeIco(ico, random);
        return true;
      },
      3);
  // What the replacement asks for, held to a few times the .ico's size:
  // the images are read once, and the test reads them back one at a time.
  search.SetMemoryBound(16u << 20, 8);
  // The other groups and their images, which a replacement of group 1 keeps.
  std::vector<std::pair<std::string, std::vector<std::string>>> others;
  for (WORD group : {2, 3}) {
    std::vector<std::string> images;
    for (WORD id : GroupIds(pe, group)) images.push_back(ResourceBytes(pe, id));
    others.push_back({ResourceBytes(pe, RT_GROUP_ICON, group), images});
  }
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    if (!qvtest::WriteFileBytes(ico, input)) {
      why = "the .ico could not be written";
      return false;
    }
    // One input in four has the update fail after it wrote (a full disk, a
    // killed process), chosen by the input so that its seed repeats it.
    const bool endFails = std::hash<std::string>()(input) % 4 == 1;
    if (endFails) ZNReplaceIconImpl::SetEndUpdateFunctionForTesting(&EndUpdateThatFailsAfterWriting);
    const bool replaced = ZNReplaceIcon::ReplaceIcon(ico, pe, 1);
    ZNReplaceIconImpl::SetEndUpdateFunctionForTesting(nullptr);
    if (endFails && replaced) {
      why = "a replacement whose update failed reported success";
      return false;
    }
    if (qvtest::ReadFileBytes(ico) != input) {
      why = "the .ico changed";
      return false;
    }
    const std::vector<std::wstring> found = qvtest::FileNames(dir_.Path());
    if (found != names) {
      why = std::to_string(found.size()) + " files beside the .ico and the target";
      return false;
    }
    if (!replaced) {
      if (qvtest::ReadFileBytes(pe) != original) {
        why = "a failed replacement changed the file";
        return false;
      }
      return true;
    }
    // The group holds the .ico's images, byte for byte, in its order.
    const size_t count = static_cast<unsigned char>(input[4]) |
                         static_cast<size_t>(static_cast<unsigned char>(input[5])) << 8;
    const std::vector<WORD> ids = GroupIds(pe, 1);
    if (count == 0 || ids.size() != count) {
      why = std::to_string(ids.size()) + " images in the group for the .ico's " +
            std::to_string(count);
      return false;
    }
    // Each image lies after the directory, inside the file, and is there
    // in the group's file, byte for byte; the other groups are as they were.
    // Read from one load of the file: thousands of images are not thousands
    // of loads.
    HMODULE module = LoadLibraryExW(pe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    const uint64_t directoryEnd = 6 + 16 * static_cast<uint64_t>(count);
    for (size_t i = 0; i < count && why.empty(); ++i) {
      ICONDIRENTRY entry = {};
      if (input.size() >= 6 + 16 * (i + 1)) std::memcpy(&entry, &input[6 + 16 * i], sizeof(entry));
      if (static_cast<uint64_t>(entry.dwImageOffset) + entry.dwBytesInRes > input.size()) {
        why = "image " + std::to_string(i) + " was taken from beyond the .ico";
      } else if (entry.dwImageOffset < directoryEnd) {
        why = "image " + std::to_string(i) + " was taken from the .ico's header or directory";
      } else if (entry.dwBytesInRes == 0) {
        why = "image " + std::to_string(i) + " is empty";
      } else if (ResourceBytes(module, RT_ICON, ids[i]) !=
                 input.substr(entry.dwImageOffset, entry.dwBytesInRes)) {
        why = "image " + std::to_string(i) + " is not the .ico's";
      }
    }
    for (size_t g = 0; g < others.size() && why.empty(); ++g) {
      const WORD group = static_cast<WORD>(2 + g);
      std::vector<std::string> images;
      for (WORD id : GroupIds(pe, group)) images.push_back(ResourceBytes(module, RT_ICON, id));
      if (ResourceBytes(module, RT_GROUP_ICON, group) != others[g].first ||
          images != others[g].second) {
        why = "group " + std::to_string(group) + " or its images changed";
      }
    }
    if (module) FreeLibrary(module);
    if (!why.empty()) return false;
    if (!CopyFileW(Fixture(L"zn_icons.dll").c_str(), pe.c_str(), FALSE)) {
      why = "the target could not be restored";
      return false;
    }
    return true;
  });
}

}  // namespace
}  // namespace ZnLib
