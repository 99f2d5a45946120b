// The media code against outside anchors in the same run:
// - a 4000 x 3000 BMP to JPEG (quality 60) through ZNImageConvert, and by
//   libjpeg-turbo's cjpeg on the same file; counter "vs_cjpeg" is cjpeg's
//   time over ours (1.0: as fast);
// - the game-name database of 20,000 games with three names each built by
//   ZNQueryData, and the sqlite3 tool inserting the same rows; then queries
//   for keys of 1 to 8 letters that match nothing (so every part of the key
//   is searched in every mode), against the sqlite3 tool running the same
//   LIKE statements. Counters "vs_sqlite3" as above.
// Each anchor's time includes starting its process once.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_xml_rapid_parse.h"
#include "common/hooks/zn_image_convert.h"
#include "common/hooks/zn_query_data.h"
#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs a host command and returns its wall time, or -1.
double HostSeconds(const std::string& command, const std::wstring& marker) {
  const auto start = Clock::now();
  std::string why;
  if (!qvtest::HostTool::Run(command, marker, why, 600000)) return -1;
  return Seconds(start);
}

std::string Unix(const std::wstring& path) { return qvtest::HostTool::UnixPath(path); }

void BM_BmpToJpegVsCjpeg(benchmark::State& state) {
  qvtest::ScopedTempDir dir;
  const int width = 4000, height = 3000, stride = width * 3;
  std::string bmp(54 + static_cast<size_t>(stride) * height, '\0');
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = 54;
  file.bfSize = static_cast<DWORD>(bmp.size());
  BITMAPINFOHEADER info = {};
  info.biSize = 40;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  memcpy(&bmp[0], &file, 14);
  memcpy(&bmp[14], &info, 40);
  uint32_t seed = 12345;
  for (size_t i = 54; i < bmp.size(); ++i) {
    const size_t pixel = (i - 54) / 3;
    seed = seed * 1103515245 + 12345;
    bmp[i] = static_cast<char>((pixel % width) / 16 + (pixel / width) / 12 + (seed >> 28));
  }
  const std::wstring source = dir.Join(L"photo.bmp");
  qvtest::WriteFileBytes(source, bmp);
  int runs = 0;
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ZnLib::ZNImageConvert::BMPToJPG24(source, dir.Join(L"ours.jpg"));
    ours += Seconds(start);
    anchor += HostSeconds("cjpeg -quality 60 -baseline -outfile '" + Unix(dir.Path()) +
                              "/anchor.jpg' '" + Unix(source) + "'",
                          dir.Join((L"done" + std::to_wstring(runs++)).c_str()));
  }
  state.counters["vs_cjpeg"] = anchor / ours;
}
BENCHMARK(BM_BmpToJpegVsCjpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::wstring GameName(int i) {
  static const wchar_t* kWords[] = {L"Piano", L"Rhythm", L"Chorus", L"\u4E2D\u56FD", L"Melody",
                                    L"\u97F3\u4E50", L"Drum", L"Scale"};
  return std::wstring(kWords[i % 8]) + L" " + kWords[(i / 8) % 8] + L" " + std::to_wstring(i);
}

void BM_GameSearchVsSqlite3(benchmark::State& state) {
  ZnLib::ZNStringConvert::SetDefaultCodePage(936);
  qvtest::ScopedTempDir dir;
  const int games = 20000;
  std::wstring xml = L"<MD5></MD5>\n<DATABASE>";
  std::string inserts = "create table GAME_NAME_SPELL (id INTEGER , name VARCHAR(64), "
                        "spell VARCHAR(64), minispell VARCHAR(16));\nbegin transaction;\n";
  for (int i = 0; i < games; ++i) {
    xml += L"<G><I>" + std::to_wstring(i) + L"</I><N>" + GameName(i) + L"</N><P>1</P><GP>101</GP>"
           L"<B>" + GameName(i + 1) + L"|" + GameName(i + 2) + L"</B></G>";
    for (int k = 0; k < 3; ++k) {
      std::string name;
      ZnLib::ZNStringConvert::ConvertUnicodeToUTF8(GameName(i + k).c_str(),
                                                   static_cast<unsigned>(GameName(i + k).size()),
                                                   name);
      inserts += "insert into GAME_NAME_SPELL(id, name, spell, minispell) values(" +
                 std::to_string(i) + ", '" + name + "', '" + name + "', 'x');\n";
    }
  }
  xml += L"</DATABASE>\n";
  inserts += "commit transaction;\n";
  ZnLib::ZNXmlRapidParse document;
  document.ParseXmlBuff(ZnLib::ZNStringConvert::UnicodeStringToMultiByte(xml, 936).c_str());
  const std::wstring list = dir.Join(L"games.dat");
  ZnLib::ZNQueryData writer;
  writer.SaveToFile(list, &document);
  qvtest::WriteFileBytes(dir.Join(L"inserts.sql"), inserts);

  // The statements a key that finds nothing runs: every part of every
  // searched length, in the four modes.
  std::string selects;
  for (int n = 1; n <= 8; ++n) {
    const std::string key(static_cast<size_t>(n), 'q');
    const int shortest = n == 2 ? 2 : (n + 1) / 2;
    for (int length = n; length >= shortest && length > 0; --length) {
      for (int start = 0; start + length <= n; ++start) {
        const std::string part = key.substr(start, length);
        std::string upper = part;
        for (char& c : upper) c = static_cast<char>(toupper(c));
        for (const char* column : {"name", "name", "spell", "minispell"}) {
          selects += std::string("select * from GAME_NAME_SPELL where ") + column + " like '%" +
                     (column == std::string("name") ? upper : part) + "%';\n";
        }
      }
    }
  }
  qvtest::WriteFileBytes(dir.Join(L"selects.sql"), selects);

  int runs = 0;
  double build = 0, buildAnchor = 0, query = 0, queryAnchor = 0;
  for (auto _ : state) {
    const std::wstring db = dir.Join(L"ours.db");
    auto start = Clock::now();
    ZnLib::ZNQueryData data;
    data.CreateDatabase(list, db);
    build += Seconds(start);
    const std::wstring anchorDb = dir.Join(L"anchor.db");
    DeleteFileW(anchorDb.c_str());
    qvtest::WriteFileBytes(anchorDb, "");
    buildAnchor += HostSeconds("rm -f '" + Unix(anchorDb) + "'; sqlite3 '" + Unix(dir.Path()) +
                                   "/anchor.db' < '" + Unix(dir.Join(L"inserts.sql")) + "'",
                               dir.Join((L"done" + std::to_wstring(runs++)).c_str()));
    start = Clock::now();
    std::vector<ZnLib::ZNQueryGame> found;
    for (int n = 1; n <= 8; ++n) data.QueryData(db, std::wstring(n, L'q'), -1, found);
    query += Seconds(start);
    queryAnchor += HostSeconds("sqlite3 '" + Unix(db) + "' < '" + Unix(dir.Join(L"selects.sql")) +
                                   "' > /dev/null",
                               dir.Join((L"done" + std::to_wstring(runs++)).c_str()));
  }
  state.counters["build_s"] = build / state.iterations();
  state.counters["build_vs_sqlite3"] = buildAnchor / build;
  state.counters["query_s"] = query / state.iterations();
  state.counters["query_vs_sqlite3"] = queryAnchor / query;
  ZnLib::ZNStringConvert::SetDefaultCodePage(0);
}
BENCHMARK(BM_GameSearchVsSqlite3)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
