#include "common/hooks/zn_image_convert.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

// A bottom-up bitmap of `bits` (8, 24 or 32) with a pattern of its own;
// `file` puts a BITMAPFILEHEADER (and for 8 bits a grey colour table) in
// front, as a .bmp file has; without it the bitmap is as one held in memory.
std::string Bitmap(int width, int height, int bits, bool file) {
  const unsigned stride = (static_cast<unsigned>(width) * bits / 8 + 3) & ~3u;
  const unsigned table = bits == 8 ? 1024 : 0;
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof(info);
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = static_cast<WORD>(bits);
  info.biSizeImage = stride * height;
  info.biXPelsPerMeter = info.biYPelsPerMeter = 3780;
  std::string bytes;
  if (file) {
    BITMAPFILEHEADER head = {};
    head.bfType = 0x4D42;
    head.bfOffBits = sizeof(head) + sizeof(info) + table;
    head.bfSize = head.bfOffBits + info.biSizeImage;
    bytes.append(reinterpret_cast<const char*>(&head), sizeof(head));
  }
  bytes.append(reinterpret_cast<const char*>(&info), sizeof(info));
  for (unsigned i = 0; i < table / 4; ++i) {
    const char entry[4] = {static_cast<char>(i), static_cast<char>(i), static_cast<char>(i), 0};
    bytes.append(entry, 4);
  }
  for (unsigned i = 0; i < info.biSizeImage; ++i) bytes += static_cast<char>(i * 7 + i / stride * 13);
  return bytes;
}

// The conversions that write a file, each from a source in the bytes.
struct Conversion {
  const char* what;
  const wchar_t* extension;
  bool reports;  // returns whether it wrote the target
  std::function<bool(const std::string& source, const std::wstring& source_path,
                     const std::wstring& target)>
      run;
};

const std::vector<Conversion>& Conversions() {
  static const std::vector<Conversion> conversions = {
      {"BMP file to JPEG", L".jpg", false,
       [](const std::string&, const std::wstring& source, const std::wstring& target) {
         ZNImageConvert::BMPToJPG(source, target);
         return true;
       }},
      {"BMP file to RGB JPEG", L".jpg", false,
       [](const std::string&, const std::wstring& source, const std::wstring& target) {
         ZNImageConvert::BMPToJPG24(source, target);
         return true;
       }},
      {"JPEG file to BMP", L".bmp", false,
       [](const std::string&, const std::wstring& source, const std::wstring& target) {
         ZNImageConvert::JPGToBMP(source, target);
         return true;
       }},
      {"bitmap in memory to JPEG", L".jpg", true,
       [](const std::string& bytes, const std::wstring&, const std::wstring& target) {
         return ZNImageConvert::ConvertBmpToJpeg(bytes.data(), static_cast<unsigned>(bytes.size()),
                                                 target);
       }},
      {"bitmap in memory to PNG", L".png", true,
       [](const std::string& bytes, const std::wstring&, const std::wstring& target) {
         return ZNImageConvert::ConvertBmpToPng(bytes.data(), static_cast<unsigned>(bytes.size()),
                                                target);
       }},
  };
  return conversions;
}

// Image writers whose target's folder fills part-way, or takes a short
// write, somewhere in the call: the target over an older one is either the
// older one untouched or exactly what the same conversion writes where the
// disk does not fail, nothing else is left in its folder, and a conversion
// that says it wrote the target wrote it whole.
TEST(ZNImageWriteSearchTest, AWriteFailingPartWayLeavesTheOldTargetOrAWholeOne) {
  qvtest::ScopedTempDir dir;
  const std::wstring failing = dir.Join(L"out");
  const std::wstring steady = dir.Join(L"reference");
  CreateDirectoryW(failing.c_str(), nullptr);
  CreateDirectoryW(steady.c_str(), nullptr);
  std::vector<std::string> seeds = {Bitmap(13, 9, 24, true), Bitmap(40, 30, 8, true),
                                    Bitmap(17, 11, 24, false), Bitmap(9, 20, 32, false)};
  for (bool grey : {false, true}) {
    const std::wstring bmp = dir.Join(L"seed.bmp"), jpg = dir.Join(L"seed.jpg");
    ASSERT_TRUE(qvtest::WriteFileBytes(bmp, grey ? seeds[1] : seeds[0]));
    ZNImageConvert::BMPToJPG(bmp, jpg);
    seeds.push_back(qvtest::ReadFileBytes(jpg));
    ASSERT_GT(seeds.back().size(), 100u);
  }
  const std::string older = "an older target";
  const std::wstring olderFile = dir.Join(L"older");
  ASSERT_TRUE(qvtest::WriteFileBytes(olderFile, older));
  qvtest::InputSearch search("image writers", 200, "image-writers", 32261253);
  search.InjectDiskFailures(failing);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    const std::wstring source = dir.Join(L"source");
    if (!qvtest::WriteFileBytes(source, input)) {
      why = "the source could not be written";
      return false;
    }
    for (const Conversion& conversion : Conversions()) {
      const std::wstring name = std::wstring(L"\\t") + conversion.extension;
      const std::wstring reference = steady + name, target = failing + name;
      DeleteFileW(reference.c_str());
      conversion.run(input, source, reference);
      const std::string whole = qvtest::ReadFileBytes(reference);
      // Copied in by the system, below the writes that fail.
      if (!CopyFileW(olderFile.c_str(), target.c_str(), FALSE)) {
        why = "the older target could not be written";
        return false;
      }
      const bool said = conversion.run(input, source, target);
      const std::string now = qvtest::ReadFileBytes(target);
      const std::vector<std::wstring> left = qvtest::FileNames(failing);
      std::string broke;
      if (left.size() != 1) {
        broke = std::to_string(left.size()) + " files in the target's folder";
      } else if (now != older && (whole.empty() || now != whole)) {
        broke = "a target of " + std::to_string(now.size()) + " bytes, neither the older one nor the " +
                std::to_string(whole.size()) + " the conversion writes on a sound disk";
      } else if (conversion.reports && said && now != whole) {
        broke = "a success that left the older target";
      } else if (conversion.reports && !said && now != older) {
        broke = "a failure that replaced the older target";
      } else if (search.InjectedFailure().empty() && now != whole && !whole.empty()) {
        broke = "nothing failed, yet the target was not written";
      }
      for (const std::wstring& file : left) DeleteFileW((failing + L"\\" + file).c_str());
      if (!broke.empty()) {
        why = std::string(conversion.what) + ": " + broke;
        return false;
      }
    }
    return true;
  });
}

}  // namespace
}  // namespace ZnLib
