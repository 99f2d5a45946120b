#include "common/hooks/zn_image_convert.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_api_hook.h"
#include "testing/host_tool.h"
#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

struct Rgb {
  uint8_t r, g, b;
};
const Rgb kRed = {255, 0, 0};
const Rgb kBlue = {0, 0, 255};

// A bottom-up bitmap in memory: BITMAPINFOHEADER and padded rows, each row
// filled with one colour (`rows[0]` is the bottom row).
std::string MemoryBitmap(int width, const std::vector<Rgb>& rows, int bits = 24,
                         int ppm = 3780) {
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof(info);
  info.biWidth = width;
  info.biHeight = static_cast<LONG>(rows.size());
  info.biPlanes = 1;
  info.biBitCount = static_cast<WORD>(bits);
  info.biXPelsPerMeter = info.biYPelsPerMeter = ppm;
  const int bytes = bits / 8;
  const int stride = (width * bytes + 3) / 4 * 4;
  std::string out(reinterpret_cast<const char*>(&info), sizeof(info));
  for (const Rgb& c : rows) {
    std::string row(stride, '\0');
    for (int x = 0; x < width; ++x) {
      row[x * bytes] = static_cast<char>(c.b);
      row[x * bytes + 1] = static_cast<char>(c.g);
      row[x * bytes + 2] = static_cast<char>(c.r);
      if (bytes == 4) row[x * bytes + 3] = 0x7F;
    }
    out += row;
  }
  return out;
}

// The same as a BMP file; 8-bit images get a colour table whose entry 1 is
// red, and every pixel is index 1.
std::string BmpFile(int width, const std::vector<Rgb>& rows, int bits = 24) {
  std::string pixels;
  const int stride = (width * (bits / 8) + 3) / 4 * 4;
  std::string table;
  if (bits == 8) {
    table.assign(1024, '\0');
    table[4 + 2] = '\xFF';  // index 1: blue 0, green 0, red 255
    pixels.assign(stride * rows.size(), '\0');
    for (size_t y = 0; y < rows.size(); ++y) {
      for (int x = 0; x < width; ++x) pixels[y * stride + x] = 1;
    }
  } else {
    pixels = MemoryBitmap(width, rows).substr(sizeof(BITMAPINFOHEADER));
  }
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = static_cast<DWORD>(14 + 40 + table.size());
  file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
  BITMAPINFOHEADER info = {};
  info.biSize = 40;
  info.biWidth = width;
  info.biHeight = static_cast<LONG>(rows.size());
  info.biPlanes = 1;
  info.biBitCount = static_cast<WORD>(bits);
  return std::string(reinterpret_cast<const char*>(&file), 14) +
         std::string(reinterpret_cast<const char*>(&info), 40) + table + pixels;
}

std::vector<Rgb> Rows(int bottom, const Rgb& bottomColour, int top, const Rgb& topColour) {
  std::vector<Rgb> rows(bottom, bottomColour);
  rows.insert(rows.end(), top, topColour);
  return rows;
}

// A decoded image: `channels` bytes per pixel, top row first.
struct Image {
  int width = 0, height = 0, channels = 0;
  std::string pixels;
  const uint8_t* At(int x, int y) const {
    return reinterpret_cast<const uint8_t*>(&pixels[(y * width + x) * channels]);
  }
};

class ZNImageConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qvtest::HostTool::UnixPath(dir_.Path()).empty()) GTEST_SKIP() << "needs the host's tools";
  }

  std::wstring Path(const wchar_t* name) { return dir_.Join(name); }
  std::string Unix(const std::wstring& path) { return qvtest::HostTool::UnixPath(path); }

  // Runs a host command; its standard output lands in `out`.
  bool Host(const std::string& command, std::string* out = nullptr) {
    const std::wstring capture = Path((L"out" + std::to_wstring(runs_)).c_str());
    const std::wstring marker = Path((L"done" + std::to_wstring(runs_++)).c_str());
    qvtest::WriteFileBytes(capture, "");
    std::string why;
    const bool ok = qvtest::HostTool::Run(command + " > '" + Unix(capture) + "'", marker, why);
    EXPECT_TRUE(ok) << why;
    if (out) *out = qvtest::ReadFileBytes(capture);
    return ok;
  }

  // libjpeg-turbo's own decoder, as binary PNM.
  Image Djpeg(const std::wstring& jpeg) {
    std::string pnm;
    Image image;
    if (!Host("djpeg -pnm '" + Unix(jpeg) + "'", &pnm)) return image;
    std::istringstream in(pnm);
    std::string magic;
    int maxval = 0;
    in >> magic >> image.width >> image.height >> maxval;
    in.get();
    image.channels = magic == "P6" ? 3 : 1;
    image.pixels = pnm.substr(static_cast<size_t>(in.tellg()));
    return image;
  }

  qvtest::ScopedTempDir dir_;
  int runs_ = 0;
};

bool Near(const uint8_t* pixel, const Rgb& c) {
  return std::abs(pixel[0] - c.r) < 40 && std::abs(pixel[1] - c.g) < 40 &&
         std::abs(pixel[2] - c.b) < 40;
}

TEST_F(ZNImageConvertTest, BmpFilesBecomeJpegsTopRowFirst) {
  // Three pixels wide: 9 bytes a row, padded to 12.
  qvtest::WriteFileBytes(Path(L"rgb.bmp"), BmpFile(3, Rows(8, kBlue, 8, kRed)));
  qvtest::WriteFileBytes(Path(L"index.bmp"), BmpFile(4, Rows(4, kRed, 4, kRed), 8));
  struct Case {
    const wchar_t* source;
    bool always24;
    int channels;
    int width, height;
  } cases[] = {
      {L"rgb.bmp", true, 3, 3, 16},
      {L"rgb.bmp", false, 3, 3, 16},
      {L"index.bmp", true, 3, 4, 8},   // the colour table applied: red
      {L"index.bmp", false, 1, 4, 8},  // the indices as grey levels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source, c.source + wcslen(c.source)) + (c.always24 ? " 24" : ""));
    const std::wstring jpeg = Path(L"out.jpg");
    DeleteFileW(jpeg.c_str());
    if (c.always24) {
      ZNImageConvert::BMPToJPG24(Path(c.source), jpeg);
    } else {
      ZNImageConvert::BMPToJPG(Path(c.source), jpeg);
    }
    const Image image = Djpeg(jpeg);
    ASSERT_EQ(c.width, image.width);
    ASSERT_EQ(c.height, image.height);
    ASSERT_EQ(c.channels, image.channels);
    if (c.channels == 1) {
      EXPECT_LE(image.At(0, 0)[0], 3) << "grey level 1";
    } else if (c.width == 3) {
      EXPECT_TRUE(Near(image.At(1, 0), kRed)) << "the top row is the last BMP row";
      EXPECT_TRUE(Near(image.At(1, 15), kBlue));
    } else {
      EXPECT_TRUE(Near(image.At(2, 4), kRed));
    }
  }
}

TEST_F(ZNImageConvertTest, JpegsBecomeBmpsWithTheirHeaders) {
  qvtest::WriteFileBytes(Path(L"rgb.bmp"), BmpFile(3, Rows(8, kBlue, 8, kRed)));
  qvtest::WriteFileBytes(Path(L"index.bmp"), BmpFile(4, Rows(2, kRed, 2, kRed), 8));
  ZNImageConvert::BMPToJPG(Path(L"index.bmp"), Path(L"grey.jpg"));
  ZNImageConvert::BMPToJPG24(Path(L"rgb.bmp"), Path(L"rgb.jpg"));
  struct Case {
    const wchar_t* jpeg;
    DWORD offset;
    WORD bits;
    int stride, height;
  } cases[] = {{L"grey.jpg", 1078, 8, 4, 4}, {L"rgb.jpg", 54, 24, 12, 16}};
  for (const Case& c : cases) {
    const std::wstring bmp = Path(L"back.bmp");
    ZNImageConvert::JPGToBMP(Path(c.jpeg), bmp);
    const std::string bytes = qvtest::ReadFileBytes(bmp);
    ASSERT_EQ(c.offset + c.stride * c.height, bytes.size());
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    std::memcpy(&file, bytes.data(), 14);
    std::memcpy(&info, bytes.data() + 14, 40);
    EXPECT_EQ(0x4D42, file.bfType);
    EXPECT_EQ(c.offset, file.bfOffBits);
    EXPECT_EQ(bytes.size(), file.bfSize);
    EXPECT_EQ(0u, file.bfReserved1 | file.bfReserved2);
    EXPECT_EQ(40u, info.biSize);
    EXPECT_EQ(c.height, info.biHeight);
    EXPECT_EQ(1, info.biPlanes);
    EXPECT_EQ(c.bits, info.biBitCount);
    EXPECT_EQ(0u, info.biCompression);
    EXPECT_EQ(static_cast<DWORD>(c.stride * c.height), info.biSizeImage);
    EXPECT_EQ(0, info.biXPelsPerMeter | info.biYPelsPerMeter);
    EXPECT_EQ(0u, info.biClrUsed | info.biClrImportant);
    const uint8_t* pixels = reinterpret_cast<const uint8_t*>(bytes.data()) + c.offset;
    if (c.bits == 8) {
      for (int i = 0; i < 256; ++i) {
        const uint8_t* entry = reinterpret_cast<const uint8_t*>(bytes.data()) + 54 + 4 * i;
        ASSERT_TRUE(entry[0] == i && entry[1] == i && entry[2] == i && entry[3] == 0) << i;
      }
      EXPECT_LE(pixels[0], 3);
    } else {
      // Blue, green, red; the last BMP row is the JPEG's top row (red).
      const uint8_t* top = pixels + 15 * c.stride + 3;
      EXPECT_TRUE(top[2] > 200 && top[1] < 60 && top[0] < 60);
      EXPECT_TRUE(pixels[3] > 200 && pixels[4] < 60 && pixels[5] < 60) << "bottom: blue";
    }
  }
}

// A 37 x 23 24-bit bitmap, whose rows need padding, of graded colours with
// noise, so that every pixel of a conversion counts.
std::string NoisyPaddedBmp() {
  std::vector<Rgb> rows;
  for (int y = 0; y < 23; ++y) {
    rows.push_back({static_cast<uint8_t>(y * 11), static_cast<uint8_t>(255 - y * 7),
                    static_cast<uint8_t>(y * 3)});
  }
  std::string bmp = BmpFile(37, rows);
  for (size_t i = 54; i < bmp.size(); ++i) bmp[i] = static_cast<char>(bmp[i] + i % 97);
  return bmp;
}

// The very bytes libjpeg-turbo's own cjpeg writes with the same settings,
// for a 24-bit bitmap whose rows need padding, from a file and from memory.
TEST_F(ZNImageConvertTest, BmpsBecomeTheJpegBytesCjpegWrites) {
  const std::string bmp = NoisyPaddedBmp();
  qvtest::WriteFileBytes(Path(L"rgb.bmp"), bmp);
  ZNImageConvert::BMPToJPG24(Path(L"rgb.bmp"), Path(L"ours.jpg"));
  ASSERT_TRUE(Host("cjpeg -quality 60 -baseline -outfile '" + Unix(Path(L"theirs.jpg")) + "' '" +
                   Unix(Path(L"rgb.bmp")) + "'"));
  const std::string theirs = qvtest::ReadFileBytes(Path(L"theirs.jpg"));
  ASSERT_FALSE(theirs.empty());
  EXPECT_TRUE(qvtest::ReadFileBytes(Path(L"ours.jpg")) == theirs) << "from the file";

  // The same rows in memory (the bitmap's header right before them), at
  // quality 95.
  const std::string memory = bmp.substr(14);
  ASSERT_TRUE(ZNImageConvert::ConvertBmpToJpeg(memory.data(), static_cast<unsigned>(memory.size()),
                                               Path(L"memory.jpg")));
  ASSERT_TRUE(Host("cjpeg -quality 95 -baseline -outfile '" + Unix(Path(L"theirs95.jpg")) + "' '" +
                   Unix(Path(L"rgb.bmp")) + "'"));
  EXPECT_TRUE(qvtest::ReadFileBytes(Path(L"memory.jpg")) ==
              qvtest::ReadFileBytes(Path(L"theirs95.jpg")))
      << "from memory";
}

// Every pixel, row and padding byte as libjpeg-turbo's own djpeg writes the
// BMP: colour stored as YCbCr and as RGB, and grey, at a width whose rows
// need padding.
TEST_F(ZNImageConvertTest, JpegsBecomeTheBmpPixelsDjpegWrites) {
  const std::string bmp = NoisyPaddedBmp();
  qvtest::WriteFileBytes(Path(L"rgb.bmp"), bmp);
  std::string grey = BmpFile(37, Rows(11, kRed, 12, kRed), 8);
  for (size_t i = 1078; i < grey.size(); ++i) grey[i] = static_cast<char>(i * 7 % 251);
  qvtest::WriteFileBytes(Path(L"grey.bmp"), grey);
  ZNImageConvert::BMPToJPG24(Path(L"rgb.bmp"), Path(L"ycc.jpg"));
  ZNImageConvert::BMPToJPG(Path(L"grey.bmp"), Path(L"grey.jpg"));
  ASSERT_TRUE(Host("cjpeg -rgb -outfile '" + Unix(Path(L"rgb.jpg")) + "' '" +
                   Unix(Path(L"rgb.bmp")) + "'"));
  for (const wchar_t* jpeg : {L"ycc.jpg", L"rgb.jpg", L"grey.jpg"}) {
    SCOPED_TRACE(std::string(jpeg, jpeg + wcslen(jpeg)));
    ZNImageConvert::JPGToBMP(Path(jpeg), Path(L"ours.bmp"));
    ASSERT_TRUE(
        Host("djpeg -bmp -outfile '" + Unix(Path(L"theirs.bmp")) + "' '" + Unix(Path(jpeg)) + "'"));
    const std::string ours = qvtest::ReadFileBytes(Path(L"ours.bmp"));
    const std::string theirs = qvtest::ReadFileBytes(Path(L"theirs.bmp"));
    ASSERT_GT(ours.size(), 54u);
    ASSERT_EQ(theirs.size(), ours.size());
    BITMAPFILEHEADER oursFile, theirsFile;
    std::memcpy(&oursFile, ours.data(), 14);
    std::memcpy(&theirsFile, theirs.data(), 14);
    ASSERT_EQ(theirsFile.bfOffBits, oursFile.bfOffBits);
    EXPECT_TRUE(ours.compare(oursFile.bfOffBits, std::string::npos, theirs, theirsFile.bfOffBits,
                             std::string::npos) == 0);
  }
}

TEST_F(ZNImageConvertTest, CmykAndMissingSourcesWriteNothing) {
  ASSERT_TRUE(Host("/usr/bin/python3 -c \"from PIL import Image; "
                   "Image.new('CMYK', (4, 4), (0, 255, 255, 0)).save('" +
                   Unix(dir_.Path()) + "/cmyk.jpg')\""));
  ZNImageConvert::JPGToBMP(Path(L"cmyk.jpg"), Path(L"cmyk.bmp"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path(L"cmyk.bmp").c_str()));
  ZNImageConvert::JPGToBMP(Path(L"none.jpg"), Path(L"none.bmp"));
  ZNImageConvert::BMPToJPG(Path(L"none.bmp"), Path(L"none.jpg"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path(L"none.bmp").c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path(L"none.jpg").c_str()));
}

TEST_F(ZNImageConvertTest, MemoryBitmapToJpegKeepsDensityAndRefusesWhatItCannotRead) {
  const std::string rgb = MemoryBitmap(3, Rows(8, kBlue, 8, kRed));
  const std::string rgbx = MemoryBitmap(3, Rows(8, kBlue, 8, kRed), 32);
  for (const std::string* bitmap : {&rgb, &rgbx}) {
    const std::wstring jpeg = Path(L"mem.jpg");
    ASSERT_TRUE(ZNImageConvert::ConvertBmpToJpeg(bitmap->data(),
                                                 static_cast<unsigned>(bitmap->size()), jpeg));
    const Image image = Djpeg(jpeg);
    ASSERT_EQ(3, image.channels);
    EXPECT_TRUE(Near(image.At(0, 0), kRed));
    EXPECT_TRUE(Near(image.At(2, 15), kBlue));
    std::string density;
    ASSERT_TRUE(Host("/usr/bin/python3 -c \"from PIL import Image; i = Image.open('" + Unix(jpeg) +
                         "'); print(i.info['jfif_unit'], i.info['jfif_density'])\"",
                     &density));
    EXPECT_EQ("2 (37, 37)\n", density) << "3780 pixels a metre: 37 dots a centimetre";
  }

  auto with = [&rgb](size_t offset, int32_t value) {
    std::string bad = rgb;
    std::memcpy(&bad[offset], &value, 4);
    return bad;
  };
  struct Case {
    const char* what;
    std::string data;
  } refused[] = {
      {"top-down", with(offsetof(BITMAPINFOHEADER, biHeight), -16)},
      {"8 bits", MemoryBitmap(4, Rows(2, kRed, 2, kRed), 8)},
      {"compressed", with(offsetof(BITMAPINFOHEADER, biCompression), BI_RLE8)},
      {"header of 65 bytes", with(0, 65)},
      {"a row short", rgb.substr(0, rgb.size() - 1)},
      {"huge width", with(offsetof(BITMAPINFOHEADER, biWidth), 0x7FFFFFFF)},
      {"too short for a header", rgb.substr(0, 39)},
  };
  for (const Case& c : refused) {
    const std::wstring jpeg = Path(L"refused.jpg");
    EXPECT_FALSE(ZNImageConvert::ConvertBmpToJpeg(c.data.data(),
                                                  static_cast<unsigned>(c.data.size()), jpeg))
        << c.what;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(jpeg.c_str())) << c.what;
  }
  EXPECT_FALSE(ZNImageConvert::ConvertBmpToJpeg(nullptr, 100, Path(L"null.jpg")));
  EXPECT_FALSE(ZNImageConvert::ConvertBmpToJpeg(rgb.data(), static_cast<unsigned>(rgb.size()),
                                                Path(L"no\\such\\folder.jpg")));
}

TEST_F(ZNImageConvertTest, MemoryBitmapToPngIsRgbaWithItsResolution) {
  const std::string rgb = MemoryBitmap(3, Rows(1, kBlue, 1, kRed));
  const std::wstring png = Path(L"mem.png");
  ASSERT_TRUE(ZNImageConvert::ConvertBmpToPng(rgb.data(), static_cast<unsigned>(rgb.size()), png));
  std::string check;
  ASSERT_TRUE(Host("pngcheck -v '" + Unix(png) + "'", &check));
  EXPECT_NE(std::string::npos, check.find("3780x3780 pixels/meter")) << check;
  EXPECT_NE(std::string::npos, check.find("RGB+alpha")) << check;
  std::string pixels;
  ASSERT_TRUE(Host("/usr/bin/python3 -c \"from PIL import Image; i = Image.open('" + Unix(png) +
                       "'); print(i.mode, i.size, i.getpixel((0, 0)), i.getpixel((2, 1)))\"",
                   &pixels));
  EXPECT_EQ("RGBA (3, 2) (255, 0, 0, 255) (0, 0, 255, 255)\n", pixels);

  const std::string rgbx = MemoryBitmap(3, Rows(1, kBlue, 1, kRed), 32);
  const std::wstring skipped = Path(L"skipped.png");
  EXPECT_FALSE(ZNImageConvert::ConvertBmpToPng(rgbx.data(), static_cast<unsigned>(rgbx.size()),
                                               skipped));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(skipped.c_str()));
  const std::wstring shortPng = Path(L"short.png");
  EXPECT_FALSE(ZNImageConvert::ConvertBmpToPng(rgb.data(), static_cast<unsigned>(rgb.size() - 1),
                                               shortPng));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(shortPng.c_str()));
}

// Damaged input of every kind: a clean refusal, never a crash or a target
// that holds part of an image.
TEST_F(ZNImageConvertTest, DamagedFilesLeaveNoTarget) {
  const std::string bmps[] = {BmpFile(3, Rows(2, kBlue, 2, kRed)),
                              BmpFile(4, Rows(2, kRed, 2, kRed), 8)};
  for (const std::string& bmp : bmps) {
    for (size_t cut = 0; cut < bmp.size(); ++cut) {
      qvtest::WriteFileBytes(Path(L"short.bmp"), bmp.substr(0, cut));
      ZNImageConvert::BMPToJPG24(Path(L"short.bmp"), Path(L"short.jpg"));
      ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path(L"short.jpg").c_str())) << cut;
    }
  }
  qvtest::WriteFileBytes(Path(L"rgb.bmp"), BmpFile(16, Rows(8, kBlue, 8, kRed)));
  ZNImageConvert::BMPToJPG24(Path(L"rgb.bmp"), Path(L"good.jpg"));
  const std::string jpeg = qvtest::ReadFileBytes(Path(L"good.jpg"));
  ASSERT_GT(jpeg.size(), 100u);
  for (size_t cut = 0; cut < jpeg.size(); ++cut) {
    qvtest::WriteFileBytes(Path(L"cut.jpg"), jpeg.substr(0, cut));
    ZNImageConvert::JPGToBMP(Path(L"cut.jpg"), Path(L"cut.bmp"));
    ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path(L"cut.bmp").c_str())) << cut;
  }
  // Flipped bytes may still decode; then the image is whole.
  std::mt19937 random(20261214);
  for (int i = 0; i < 300; ++i) {
    std::string flipped = jpeg;
    flipped[random() % flipped.size()] ^= static_cast<char>(1 + random() % 255);
    qvtest::WriteFileBytes(Path(L"flip.jpg"), flipped);
    const std::wstring bmp = Path(L"flip.bmp");
    DeleteFileW(bmp.c_str());
    ZNImageConvert::JPGToBMP(Path(L"flip.jpg"), bmp);
    const std::string out = qvtest::ReadFileBytes(bmp);
    if (!out.empty()) {
      BITMAPINFOHEADER info;
      std::memcpy(&info, out.data() + 14, 40);
      const size_t stride = (info.biWidth * (info.biBitCount / 8) + 3) / 4 * 4;
      ASSERT_EQ(54 + stride * info.biHeight + (info.biBitCount == 8 ? 1024 : 0), out.size()) << i;
    }
  }
}

// A whole baseline grey JPEG of any declared size whose every 8x8 block
// costs two bits: Huffman tables of one one-bit code each (DC difference 0,
// end of block), so all-zero data decodes to a flat grey image. 65500 x
// 32787 takes 8 MB, written in pieces: under qemu-user a 32-bit process
// has no 8 MB to spare twice over. A progressive one has a single scan of
// the DC coefficients, one bit a block, and is just as whole.
bool WriteFlatGreyJpeg(const std::wstring& path, unsigned width, unsigned height,
                       bool progressive = false) {
  std::string head("\xFF\xD8", 2);
  head += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  head += progressive ? std::string("\xFF\xC2\x00\x0B\x08", 5)
                      : std::string("\xFF\xC0\x00\x0B\x08", 5);
  head += static_cast<char>(height >> 8);
  head += static_cast<char>(height & 0xFF);
  head += static_cast<char>(width >> 8);
  head += static_cast<char>(width & 0xFF);
  head += std::string("\x01\x01\x11\x00", 4);
  for (const char table : {'\x00', '\x10'}) {
    if (progressive && table != '\x00') break;
    head += std::string("\xFF\xC4\x00\x14", 4);
    head += table;
    head += '\x01';
    head += std::string(15, '\0');
    head += '\0';
  }
  head += progressive ? std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10)
                      : std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  const uint64_t blocks = static_cast<uint64_t>((width + 7) / 8) * ((height + 7) / 8);
  uint64_t zeros = ((progressive ? 1 : 2) * blocks + 7) / 8;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const auto put = [file](const char* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
  };
  bool ok = put(head.data(), static_cast<DWORD>(head.size()));
  const std::string piece(1 << 16, '\0');
  while (ok && zeros != 0) {
    const DWORD size = static_cast<DWORD>(std::min<uint64_t>(zeros, piece.size()));
    ok = put(piece.data(), size);
    zeros -= size;
  }
  ok = ok && put("\xFF\xD9", 2);
  return CloseHandle(file) && ok;
}

// The start of a progressive grey JPEG of any declared size, cut short
// right after its first scan's header: a few dozen bytes. libjpeg keeps the
// whole image's coefficients for such a frame, two bytes a pixel.
// An arithmetic-coded one (SOF10) needs no code table at all.
std::string ProgressiveGreyCutShort(unsigned width, unsigned height, bool arithmetic = false) {
  std::string jpeg("\xFF\xD8", 2);
  jpeg += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  jpeg += arithmetic ? std::string("\xFF\xCA\x00\x0B\x08", 5)
                     : std::string("\xFF\xC2\x00\x0B\x08", 5);
  jpeg += static_cast<char>(height >> 8);
  jpeg += static_cast<char>(height & 0xFF);
  jpeg += static_cast<char>(width >> 8);
  jpeg += static_cast<char>(width & 0xFF);
  jpeg += std::string("\x01\x01\x11\x00", 4);
  // One DC code of one bit; the first scan holds the DC coefficients only.
  if (!arithmetic) jpeg += std::string("\xFF\xC4\x00\x14\x00\x01", 6) + std::string(16, '\0');
  jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);
  return jpeg;
}

// While it lives, the largest block the C library's malloc is asked for
// through an import (the library's own included, libjpeg's buffers among
// them; operator new is the C++ runtime's and not seen). One at a time.
class LargestMalloc {
 public:
  using Malloc = void* (*)(size_t);
  LargestMalloc()
      : hook_(L"msvcrt.dll", L"malloc", reinterpret_cast<PROC>(&Counting), true, false) {
    Seen() = 0;
    Real() = reinterpret_cast<Malloc>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "malloc"));
    hook_.Hook();
  }
  size_t Largest() const { return Seen(); }

 private:
  static void* Counting(size_t size) {
    if (size > Seen()) Seen() = size;
    return Real()(size);
  }
  static size_t& Seen() {
    static size_t seen = 0;
    return seen;
  }
  static Malloc& Real() {
    static Malloc real = nullptr;
    return real;
  }

  ZNAPIHook hook_;
};

// Headers that declare more than a BMP can hold, or than memory can: the
// pixels are never sized by them. Kept free of host tools and threads, so
// that the emulated 32-bit run covers the sizes that wrap there.
TEST(ZNImageConvertHeaderTest, DeclaredSizesBeyondABmpWriteNothing) {
  qvtest::ScopedTempDir dir;
  qvtest::WriteFileBytes(dir.Join(L"rgb.bmp"), BmpFile(16, Rows(8, kBlue, 8, kRed)));
  qvtest::WriteFileBytes(dir.Join(L"grey.bmp"), BmpFile(16, Rows(8, kRed, 8, kRed), 8));
  ZNImageConvert::BMPToJPG24(dir.Join(L"rgb.bmp"), dir.Join(L"rgb.jpg"));
  ZNImageConvert::BMPToJPG(dir.Join(L"grey.bmp"), dir.Join(L"grey.jpg"));
  const std::string rgb = qvtest::ReadFileBytes(dir.Join(L"rgb.jpg"));
  const std::string grey = qvtest::ReadFileBytes(dir.Join(L"grey.jpg"));
  // The frame header: FF C0, length, precision, then height and width.
  const auto withSize = [](const std::string& jpeg, unsigned width, unsigned height) {
    const size_t sof = jpeg.find("\xFF\xC0");
    std::string out = jpeg;
    if (sof == std::string::npos) return out;
    out[sof + 5] = static_cast<char>(height >> 8);
    out[sof + 6] = static_cast<char>(height & 0xFF);
    out[sof + 7] = static_cast<char>(width >> 8);
    out[sof + 8] = static_cast<char>(width & 0xFF);
    return out;
  };
  ASSERT_NE(std::string::npos, rgb.find("\xFF\xC0"));
  ASSERT_NE(std::string::npos, grey.find("\xFF\xC0"));
  struct Case {
    const char* what;
    std::string jpeg;
    unsigned flat_width = 0, flat_height = 0;  // else a flat grey JPEG of this size
    bool progressive = false;
  } cases[] = {
      // 131,070 bytes a row times 32,769 rows is 2^32 + 65,534: 65,534 in
      // 32 bits, where the first row alone is twice that.
      {"rows that wrap at 2^32", withSize(rgb, 43690, 32769)},
      {"the largest frame libjpeg takes, 12.9 GB", withSize(rgb, 65500, 65500)},
      // 196,500 bytes a row: 21,857 rows fit a BMP, 21,858 do not.
      {"one row past 4 GiB", withSize(rgb, 65500, 21858)},
      {"the largest height the field holds", withSize(grey, 16, 65535)},
      {"a width of 0", withSize(rgb, 0, 16)},
      {"a height of 0", withSize(rgb, 16, 0)},
      // Within the rule but far beyond the data: libjpeg would invent the
      // missing rows; the first one missing ends the read.
      {"more rows than the data", withSize(grey, 16, 65000)},
      // The last height a BMP holds: 4 GiB declared by a few hundred bytes.
      {"4 GiB within the rule", withSize(rgb, 65500, 21857)},
      // Within the rule, and no data at all: the missing data, once made up
      // for every block, took the whole image's coefficients (8 GB for the
      // largest) and minutes before the file was refused.
      {"a progressive frame cut short", ProgressiveGreyCutShort(16384, 16384)},
      {"the largest progressive frame cut short", ProgressiveGreyCutShort(65500, 65500)},
      // Whole and valid, 512 KB: its coefficients alone take 512 MB before
      // the first row (65500 x 65500 takes 8.6 GB for 8.4 MB of file).
      {"a whole progressive frame of DC only", "", 16384, 16384, true},
      // 8,188 x 4,099 blocks of 128 bytes: 2^32 + 1,047,040 bytes of
      // coefficients, which libjpeg's 32-bit sum takes for 1 MB, under its
      // cap; arithmetic coding has no shortest code to bound it by.
      {"an arithmetic-coded progressive frame whose coefficients wrap at 2^32",
       ProgressiveGreyCutShort(65497, 32785, true)},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Whole data for 2 GiB of pixels, within the BMP rule: on 32 bits no
  // vector holds it, and the rows before the refusal would take all the
  // memory there is (growing past 2 GiB throws length_error). On 64 bits
  // it would be decoded and written, so the row is the 32-bit build's.
  if (sizeof(void*) == 4) {
    all.push_back({"2 GiB of whole rows, past a 32-bit vector", "", 65500, 32787});
  }
  for (const Case& c : all) {
    const std::wstring source = dir.Join(L"crafted.jpg");
    const std::wstring target = dir.Join(L"crafted.bmp");
    DeleteFileW(target.c_str());  // a case refused wrongly shows only itself
    ASSERT_TRUE(c.flat_width != 0
                    ? WriteFlatGreyJpeg(source, c.flat_width, c.flat_height, c.progressive)
                                   : qvtest::WriteFileBytes(source, c.jpeg))
        << c.what;
    PROCESS_MEMORY_COUNTERS before = {}, after = {};
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
    size_t largest = 0;
    {
      const LargestMalloc asked;
      ZNImageConvert::JPGToBMP(source, target);
      largest = asked.Largest();
    }
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(target.c_str())) << c.what;
    EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (64u << 20)) << c.what;
    // Memory asked for counts too, touched or not: on 32 bits the address
    // space it takes is gone for every other thread meanwhile. Windows
    // counts it in the pagefile figure; Wine only once it is touched, so
    // the blocks asked of malloc are held to the bound as well.
    EXPECT_LT(after.PeakPagefileUsage, before.PeakPagefileUsage + (300u << 20)) << c.what;
    EXPECT_LT(largest, 300u << 20) << c.what << ": one block asked of malloc";
  }
  // The rule leaves whole images alone, the flat grey ones included.
  ZNImageConvert::JPGToBMP(dir.Join(L"rgb.jpg"), dir.Join(L"whole.bmp"));
  EXPECT_EQ(54u + 48 * 16, qvtest::ReadFileBytes(dir.Join(L"whole.bmp")).size());
  ASSERT_TRUE(WriteFlatGreyJpeg(dir.Join(L"flat.jpg"), 70, 9));
  ZNImageConvert::JPGToBMP(dir.Join(L"flat.jpg"), dir.Join(L"flat.bmp"));
  EXPECT_EQ(1078u + 72 * 9, qvtest::ReadFileBytes(dir.Join(L"flat.bmp")).size());
  ASSERT_TRUE(WriteFlatGreyJpeg(dir.Join(L"flat2.jpg"), 1000, 700, true));
  ZNImageConvert::JPGToBMP(dir.Join(L"flat2.jpg"), dir.Join(L"flat2.bmp"));
  EXPECT_EQ(1078u + 1000 * 700, qvtest::ReadFileBytes(dir.Join(L"flat2.bmp")).size())
      << "a progressive file";
}

// The names in a folder, sorted.
std::vector<std::wstring> FolderNames(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// A conversion writes its target whole or not at all: one that fails leaves
// what was there, the source too when it converts a file onto itself, and
// nothing beside it.
TEST(ZNImageConvertHeaderTest, AFailedConversionLeavesItsTargetAsItWas) {
  qvtest::ScopedTempDir dir;
  // One pixel wider than libjpeg encodes: refused once the target is open.
  const std::string wide = BmpFile(65501, {kRed});
  const std::string rgb = BmpFile(16, Rows(8, kBlue, 8, kRed));
  const std::string old = "what was there";
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"wide.bmp"), wide));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"old.jpg"), old));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"old.bmp"), old));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"cut.jpg"), ProgressiveGreyCutShort(64, 64)));
  ZNImageConvert::BMPToJPG24(dir.Join(L"wide.bmp"), dir.Join(L"wide.bmp"));
  EXPECT_TRUE(qvtest::ReadFileBytes(dir.Join(L"wide.bmp")) == wide) << "onto itself, 24 bits";
  ZNImageConvert::BMPToJPG(dir.Join(L"wide.bmp"), dir.Join(L"wide.bmp"));
  EXPECT_TRUE(qvtest::ReadFileBytes(dir.Join(L"wide.bmp")) == wide) << "onto itself";
  ZNImageConvert::BMPToJPG24(dir.Join(L"wide.bmp"), dir.Join(L"old.jpg"));
  EXPECT_EQ(old, qvtest::ReadFileBytes(dir.Join(L"old.jpg"))) << "onto another file";
  ZNImageConvert::JPGToBMP(dir.Join(L"cut.jpg"), dir.Join(L"old.bmp"));
  EXPECT_EQ(old, qvtest::ReadFileBytes(dir.Join(L"old.bmp"))) << "a JPEG cut short";
  ZNImageConvert::JPGToBMP(dir.Join(L"cut.jpg"), dir.Join(L"cut.jpg"));
  EXPECT_EQ(ProgressiveGreyCutShort(64, 64), qvtest::ReadFileBytes(dir.Join(L"cut.jpg")));

  // One that succeeds replaces its target, its own source included.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"rgb.bmp"), rgb));
  ZNImageConvert::BMPToJPG24(dir.Join(L"rgb.bmp"), dir.Join(L"rgb.bmp"));
  const std::string jpeg = qvtest::ReadFileBytes(dir.Join(L"rgb.bmp"));
  ASSERT_EQ(0u, jpeg.find("\xFF\xD8"));
  ZNImageConvert::JPGToBMP(dir.Join(L"rgb.bmp"), dir.Join(L"rgb.bmp"));
  EXPECT_EQ(54u + 48 * 16, qvtest::ReadFileBytes(dir.Join(L"rgb.bmp")).size());
  ZNImageConvert::BMPToJPG24(dir.Join(L"rgb.bmp"), dir.Join(L"old.jpg"));
  EXPECT_EQ(0u, qvtest::ReadFileBytes(dir.Join(L"old.jpg")).find("\xFF\xD8"));
  const std::vector<std::wstring> names{L"cut.jpg", L"old.bmp", L"old.jpg", L"rgb.bmp",
                                        L"wide.bmp"};
  EXPECT_EQ(names, FolderNames(dir.Path())) << "nothing left beside the targets";
}

// BMP file headers at the edges of their fields: each is refused before it
// sizes anything, and no JPEG is written.
TEST(ZNImageConvertHeaderTest, CraftedBmpHeadersWriteNothing) {
  qvtest::ScopedTempDir dir;
  const std::string rgb = BmpFile(3, Rows(2, kBlue, 2, kRed));
  const std::string grey = BmpFile(4, Rows(2, kRed, 2, kRed), 8);
  const auto with = [](const std::string& bmp, size_t offset, uint32_t value) {
    std::string out = bmp;
    std::memcpy(&out[offset], &value, 4);
    return out;
  };
  const size_t kOffBits = 10, kWidth = 14 + 4, kHeight = 14 + 8, kBits = 14 + 14;
  struct Case {
    const char* what;
    std::string bmp;
    uint64_t fileSize = 0;  // the file grows (sparse) to this size; 0: as it is
  } cases[] = {
      {"a width of 0", with(rgb, kWidth, 0)},
      {"a height of 0", with(rgb, kHeight, 0)},
      {"the largest width", with(rgb, kWidth, 0x7FFFFFFF)},
      {"the largest height", with(rgb, kHeight, 0x7FFFFFFF)},
      {"a negative width", with(rgb, kWidth, 0x80000000)},
      // Rows of 2^30 + 4 bytes, four of them: 2^32 + 16 bytes, 16 in 32 bits.
      {"rows that wrap at 2^32", with(with(grey, kWidth, 0x40000001), kHeight, 4)},
      {"pixels at offset 0, the headers themselves", with(rgb, kOffBits, 0)},
      {"pixels inside the info header", with(rgb, kOffBits, 20)},
      {"pixels past the end", with(rgb, kOffBits, 0xFFFFFFFF)},
      {"a colour table reaching into the headers", with(grey, kOffBits, 1024 + 53)},
      {"32 bits", with(rgb, kBits, 32)},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Sizes that a 32-bit vector cannot hold although a BMP may (the file
  // itself, or the colour pixels of a grey file): refused before they are
  // sized. On 64 bits both would be read and converted.
  if (sizeof(void*) == 4) {
    all.push_back({"a file past 2 GiB", rgb, (1ull << 31) + 1});
    // 65536 x 10923 grey pixels: 716 MB of file, 2 GiB + 64 KiB in colour.
    all.push_back({"grey pixels whose colour passes 2 GiB",
                   with(with(with(grey, kWidth, 65536), kHeight, 10923), kOffBits, 1078),
                   1078 + 65536ull * 10923});
  }
  for (const Case& c : all) {
    const std::wstring source = dir.Join(L"crafted.bmp");
    const std::wstring target = dir.Join(L"crafted.jpg");
    DeleteFileW(target.c_str());  // a case refused wrongly shows only itself
    ASSERT_TRUE(qvtest::WriteFileBytes(source, c.bmp)) << c.what;
    if (c.fileSize != 0) {
      HANDLE file =
          CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, file) << c.what;
      LARGE_INTEGER end;
      end.QuadPart = static_cast<LONGLONG>(c.fileSize);
      const bool grown = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
      CloseHandle(file);
      ASSERT_TRUE(grown) << c.what;
    }
    ZNImageConvert::BMPToJPG24(source, target);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(target.c_str())) << c.what;
  }
  DeleteFileW(dir.Join(L"crafted.bmp").c_str());
}

// A BMP whose header declares what it holds, as JPGToBMP writes one.
bool IsWholeBmp(const std::string& bytes) {
  if (bytes.size() < 54) return false;
  BITMAPFILEHEADER file;
  BITMAPINFOHEADER info;
  std::memcpy(&file, bytes.data(), 14);
  std::memcpy(&info, bytes.data() + 14, 40);
  const uint64_t stride = (static_cast<uint64_t>(info.biWidth) * (info.biBitCount / 8) + 3) / 4 * 4;
  return file.bfType == 0x4D42 && file.bfSize == bytes.size() && info.biWidth > 0 &&
         info.biHeight > 0 && file.bfOffBits + stride * info.biHeight == bytes.size();
}

bool IsWholeJpeg(const std::string& bytes) {
  return bytes.size() > 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 &&
         bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

// A PNG whose chunks follow one another from the header to IEND, which ends
// the file.
bool IsWholePng(const std::string& bytes) {
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1A\n") != 0) return false;
  const auto number = [&bytes](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<unsigned char>(bytes[at + 3]);
  };
  size_t at = 8;
  bool first = true;
  while (at + 12 <= bytes.size()) {
    const uint64_t length = number(at);
    const std::string type = bytes.substr(at + 4, 4);
    if (first && type != "IHDR") return false;
    first = false;
    if (length > bytes.size() - at - 12) return false;
    at += 12 + static_cast<size_t>(length);
    if (type == "IEND") return at == bytes.size();
  }
  return false;
}

// The frame header's height and width (two bytes each, big-endian) of each
// start-of-frame marker: their product sizes the decoder's buffers.
std::vector<std::pair<qvtest::InputSearch::Field, qvtest::InputSearch::Field>> JpegFrameSizes(
    const std::string& jpeg) {
  std::vector<std::pair<qvtest::InputSearch::Field, qvtest::InputSearch::Field>> pairs;
  for (size_t at = jpeg.find('\xFF'); at != std::string::npos && at + 9 <= jpeg.size();
       at = jpeg.find('\xFF', at + 1)) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      pairs.push_back({{at + 5, 2, true}, {at + 7, 2, true}});
    }
  }
  return pairs;
}

// The info header's width and height (four bytes each, little-endian) at
// `info`: 14 in a file, 0 in memory.
std::function<std::vector<std::pair<qvtest::InputSearch::Field, qvtest::InputSearch::Field>>(
    const std::string&)>
BmpSizes(size_t info) {
  return [info](const std::string&) {
    return std::vector<std::pair<qvtest::InputSearch::Field, qvtest::InputSearch::Field>>{
        {{info + 4, 4, false}, {info + 8, 4, false}}};
  };
}

// The size a BMP's pixels take as its header declares them, from `info`.
std::function<uint64_t(const std::string&)> BmpDeclaredSize(size_t info) {
  return [info](const std::string& bmp) -> uint64_t {
    if (bmp.size() < info + 16) return 0;
    int32_t width = 0, height = 0;
    uint16_t bits = 0;
    std::memcpy(&width, &bmp[info + 4], 4);
    std::memcpy(&height, &bmp[info + 8], 4);
    std::memcpy(&bits, &bmp[info + 14], 2);
    const uint64_t stride = (static_cast<uint64_t>(std::abs(static_cast<int64_t>(width))) * bits + 31) / 32 * 4;
    return info + 40 + stride * static_cast<uint64_t>(std::abs(static_cast<int64_t>(height)));
  };
}

// Markers that make a JPEG progressive, arithmetic-coded, restarted or cut.
const std::vector<std::string> kJpegTokens = {
    std::string("\xFF\xC0\x00\x0B\x08", 5), std::string("\xFF\xC2\x00\x0B\x08", 5),
    std::string("\xFF\xCA\x00\x0B\x08", 5), std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10),
    std::string("\xFF\xDD\x00\x04\x00\x01", 6), std::string("\xFF\xD9", 2),
    std::string("\xFF\xD0", 2), std::string("\xFF\xC4\x00\x14\x00\x01", 6),
    std::string("\xFF\xDB\x00\x43\x00", 5), std::string("\xFF\xE1\xFF\xFF", 4)};

// Changed BMP and JPEG files, converted onto another file, onto a file that
// is there already and onto themselves: each call returns in time, within
// memory the file justifies, and leaves either a whole image or what was
// there; the source stays as it was unless it was the target, and nothing
// else is left in the folder. The disk never fails here: the staged write
// under a disk that fills part-way is the image writers' search
// (zn_image_write_search_test.cpp), which runs every one of these
// conversions that way.
TEST(ZNImageConvertSearchTest, ChangedImagesConvertWholeOrLeaveThingsAsTheyWere) {
  qvtest::ScopedTempDir dir;
  const std::wstring source = dir.Join(L"in");
  const std::wstring target = dir.Join(L"out");
  const std::string before = "what was there";
  std::vector<std::string> bmps = {BmpFile(3, Rows(2, kBlue, 2, kRed)),
                                   BmpFile(4, Rows(2, kRed, 2, kRed), 8), NoisyPaddedBmp()};
  std::vector<std::string> jpegs;
  for (size_t i = 0; i < bmps.size(); ++i) {
    ASSERT_TRUE(qvtest::WriteFileBytes(source, bmps[i]));
    if (i == 1) {
      ZNImageConvert::BMPToJPG(source, target);
    } else {
      ZNImageConvert::BMPToJPG24(source, target);
    }
    jpegs.push_back(qvtest::ReadFileBytes(target));
    ASSERT_TRUE(IsWholeJpeg(jpegs.back())) << i;
  }
  for (const bool progressive : {false, true}) {
    ASSERT_TRUE(WriteFlatGreyJpeg(source, 40, 24, progressive));
    jpegs.push_back(qvtest::ReadFileBytes(source));
  }
  DeleteFileW(source.c_str());
  DeleteFileW(target.c_str());

  // How the input is converted: onto a new file, over an old one, onto itself.
  const auto convert = [&](const std::string& input, std::string& why,
                           void (*conversion)(const std::wstring&, const std::wstring&),
                           bool (*whole)(const std::string&)) {
    const size_t way = std::hash<std::string>()(input) % 3;
    const std::wstring& out = way == 2 ? source : target;
    qvtest::WriteFileBytes(source, input);
    if (way == 1) qvtest::WriteFileBytes(target, before);
    conversion(source, out);
    const std::string result = qvtest::ReadFileBytes(out);
    const bool made = GetFileAttributesW(out.c_str()) != INVALID_FILE_ATTRIBUTES;
    const std::string kept = way == 2 ? input : way == 1 ? before : std::string();
    bool held = true;
    if (made && result != kept && !whole(result)) {
      why = "the target holds neither what was there nor a whole image";
      held = false;
    } else if (way == 0 && made && result.empty()) {
      why = "an empty target";
      held = false;
    } else if (way != 2 && qvtest::ReadFileBytes(source) != input) {
      why = "the source changed";
      held = false;
    }
    std::vector<std::wstring> expected{L"in"};
    if (way != 2 && (made || way == 1)) expected.push_back(L"out");
    if (held && FolderNames(dir.Path()) != expected) {
      why = "the folder holds other files";
      held = false;
    }
    DeleteFileW(source.c_str());
    DeleteFileW(target.c_str());
    return held;
  };
  qvtest::InputSearch bmpSearch("BMP files to JPEG", 300, "bmp-files-to-jpeg", 29261244);
  bmpSearch.SetFieldPairs(BmpSizes(14));
  bmpSearch.SetDeclaredSize(BmpDeclaredSize(14), 1u << 20);
  bmpSearch.Run(bmps, [&](const std::string& input, std::string& why) {
    return convert(
        input, why,
        input.size() % 2 ? static_cast<void (*)(const std::wstring&, const std::wstring&)>(
                               &ZNImageConvert::BMPToJPG24)
                         : static_cast<void (*)(const std::wstring&, const std::wstring&)>(
                               &ZNImageConvert::BMPToJPG),
        &IsWholeJpeg);
  });
  qvtest::InputSearch jpegSearch("JPEG files to BMP", 300, "jpeg-files-to-bmp", 30261247);
  jpegSearch.SetBigEndian(true);
  jpegSearch.SetFieldPairs(&JpegFrameSizes);
  jpegSearch.AddTokens(kJpegTokens);
  jpegSearch.Run(jpegs, [&](const std::string& input, std::string& why) {
    return convert(input, why,
                   static_cast<void (*)(const std::wstring&, const std::wstring&)>(
                       &ZNImageConvert::JPGToBMP),
                   &IsWholeBmp);
  });

  // Bitmaps in memory, as a capture hands them over.
  std::vector<std::string> memory = {MemoryBitmap(3, Rows(8, kBlue, 8, kRed)),
                                     MemoryBitmap(3, Rows(8, kBlue, 8, kRed), 32),
                                     NoisyPaddedBmp().substr(14)};
  qvtest::InputSearch memorySearch("bitmaps in memory to JPEG and PNG", 300,
                                   "bitmaps-in-memory-to-jpeg-and-png", 31261250);
  memorySearch.SetFieldPairs(BmpSizes(0));
  memorySearch.SetDeclaredSize(BmpDeclaredSize(0), 1u << 20);
  memorySearch.Run(memory, [&](const std::string& input, std::string& why) {
    const bool png = input.size() % 2 != 0;
    const bool existed = std::hash<std::string>()(input) % 2 != 0;
    if (existed) qvtest::WriteFileBytes(target, before);
    const bool ok = png ? ZNImageConvert::ConvertBmpToPng(
                              input.data(), static_cast<unsigned>(input.size()), target)
                        : ZNImageConvert::ConvertBmpToJpeg(
                              input.data(), static_cast<unsigned>(input.size()), target);
    const std::string result = qvtest::ReadFileBytes(target);
    const bool made = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    DeleteFileW(target.c_str());
    const bool whole = png ? IsWholePng(result) : IsWholeJpeg(result);
    if (!ok && made && result != before) {
      why = "a refused bitmap changed the target";
      return false;
    }
    // A success is a whole new image at the target, nothing less.
    if (ok && !made) {
      why = "a success wrote no target";
      return false;
    }
    if (ok && result == before) {
      why = "a success kept the old target";
      return false;
    }
    if (ok && !whole) {
      why = "the target holds no whole image";
      return false;
    }
    if (FolderNames(dir.Path()) != std::vector<std::wstring>()) {
      why = "the folder holds other files";
      return false;
    }
    return true;
  });
}

}  // namespace
}  // namespace ZnLib
