// The media code against outside anchors in the same run:
// - a 4000 x 3000 BMP to JPEG (quality 60) through ZNImageConvert, and that
//   JPEG back to a BMP, against libjpeg-turbo's cjpeg and djpeg doing the
//   same with the same files: the host's (counters "vs_cjpeg", "vs_djpeg")
//   and the dependency build's own ones for Windows, run under the same
//   Wine ("vs_cjpeg_wine", "vs_djpeg_wine"). Each is the anchor's time over
//   ours (1.0: as fast). The outputs are checked after every round: the same
//   JPEG bytes, the same BMP pixels;
// - the game-name database of 20,000 games with three names each built by
//   ZNQueryData from the enciphered list, and the sqlite3 tool inserting
//   the very rows ours stores (checked after each round); then queries
//   for keys of 1 to 8 letters that match nothing (so every part of the key
//   is searched in every mode), against the sqlite3 tool running the same
//   LIKE statements. Counters "vs_sqlite3" as above, against the host's
//   sqlite3; counters "vs_shell_wine" against SQLite's own shell built for
//   Windows from the same source as our engine, run under the same Wine, so
//   that Wine's cost per file read weighs on both alike.
//   The anchors run the queries twice: with the cache our connection sets
//   (32 MiB; "query_vs_sqlite3", "query_vs_shell_wine") and with SQLite's
//   default of 2 MB ("*_default_cache"), where each scan reads the file again.
// Ours and the anchors take turns within each round; the figures are the
// medians of the rounds, "*_min" and "*_max" the lowest and highest of the
// rounds' own ratios. Each anchor's time includes starting its process
// once; "host_start_ms" and "wine_start_ms" say what that alone costs, timed
// in every round, and the "*_codec" ratios take each round's start off its
// anchor's time: the codec work alone.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_sqlite.h"
#include "common/foundation/zn_sqlite_data.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_xml_rapid_parse.h"
#include "common/hooks/zn_image_convert.h"
#include "common/hooks/zn_query_data.h"
#include "testing/bench_rounds.h"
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

// A program built beside this one, or empty when it is not there.
std::wstring ProgramBeside(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + name;
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? path : std::wstring();
}

// Runs a Windows program under this Wine with its standard input from a
// file (or none) and its output thrown away; the wall time including its
// start, or -1 when it did not start or did not exit with 0.
double RunSeconds(std::wstring line, const std::wstring& input = std::wstring()) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE in = CreateFileW(input.empty() ? L"NUL" : input.c_str(), GENERIC_READ, FILE_SHARE_READ,
                          &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return -1;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process = {};
  const auto start = Clock::now();
  const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  DWORD code = 1;
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
  }
  const double seconds = Seconds(start);
  if (started) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(in);
  CloseHandle(out);
  return started && code == 0 ? seconds : -1;
}

// SQLite's shell for Windows built beside this program, or empty.
std::wstring ShellPath() {
#ifdef QV_SQLITE_SHELL
  return ProgramBeside(L"" QV_SQLITE_SHELL);
#else
  return std::wstring();
#endif
}

// Runs the shell on database with its input from a file and its output
// thrown away, as "sqlite3 database < input > /dev/null" does; the wall
// time including its start, or -1.
double ShellSeconds(const std::wstring& shell, const std::wstring& database,
                    const std::wstring& input) {
  return RunSeconds(L"\"" + shell + L"\" \"" + database + L"\"", input);
}

// A 4000 x 3000 24-bit BMP: smooth gradients with some noise, like a photo.
std::string PhotoBmp() {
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
  return bmp;
}

// The frame size a baseline JPEG declares (its SOF0 segment), or false.
bool JpegFrame(const std::string& jpeg, int& width, int& height, int& components) {
  for (size_t at = 2; at + 9 < jpeg.size();) {
    if (static_cast<uint8_t>(jpeg[at]) != 0xFF) return false;
    const uint8_t marker = static_cast<uint8_t>(jpeg[at + 1]);
    const size_t length =
        static_cast<uint8_t>(jpeg[at + 2]) * 256 + static_cast<uint8_t>(jpeg[at + 3]);
    if (marker == 0xC0) {
      height = static_cast<uint8_t>(jpeg[at + 5]) * 256 + static_cast<uint8_t>(jpeg[at + 6]);
      width = static_cast<uint8_t>(jpeg[at + 7]) * 256 + static_cast<uint8_t>(jpeg[at + 8]);
      components = static_cast<uint8_t>(jpeg[at + 9]);
      return true;
    }
    at += 2 + length;
  }
  return false;
}

// The pixel rows of a 24-bit BMP of the given size, or empty.
std::string BmpPixels(const std::string& bmp, int width, int height) {
  BITMAPFILEHEADER file;
  BITMAPINFOHEADER info;
  if (bmp.size() < 54) return std::string();
  memcpy(&file, bmp.data(), 14);
  memcpy(&info, bmp.data() + 14, 40);
  const size_t bytes = static_cast<size_t>((width * 3 + 3) / 4 * 4) * height;
  if (file.bfType != 0x4D42 || info.biWidth != width || info.biHeight != height ||
      info.biBitCount != 24 || file.bfOffBits > bmp.size() || bmp.size() - file.bfOffBits < bytes) {
    return std::string();
  }
  return bmp.substr(file.bfOffBits, bytes);
}

// libjpeg-turbo's programs for Windows from the dependency build, copied
// beside this program, or empty.
std::wstring CjpegPath() {
#ifdef QV_CJPEG
  return ProgramBeside(L"" QV_CJPEG);
#else
  return std::wstring();
#endif
}

std::wstring DjpegPath() {
#ifdef QV_DJPEG
  return ProgramBeside(L"" QV_DJPEG);
#else
  return std::wstring();
#endif
}

// The times of one conversion's rounds: ours, the host's tool and the same
// tool built for Windows under this Wine, and what starting each anchor's
// process alone costs (the host's through /bin/sh as HostSeconds starts it).
struct ConversionTimes {
  std::vector<double> ours, host, wine, hostStart, wineStart;
  int runs = 0;

  // One round, the three taking turns; `program` is empty where no Windows
  // build of the tool exists, and its arguments follow it on the line.
  void Round(const std::wstring& dir, const std::function<void()>& convert,
             const std::string& hostCommand, const std::wstring& program,
             const std::wstring& arguments) {
    std::vector<std::function<void()>> contenders = {
        [&] {
          const auto start = Clock::now();
          convert();
          ours.push_back(Seconds(start));
        },
        [&] { host.push_back(HostSeconds(hostCommand, dir + L"\\done" + std::to_wstring(runs++))); }};
    if (!program.empty()) {
      contenders.push_back([&] { wine.push_back(RunSeconds(L"\"" + program + L"\" " + arguments)); });
    }
    qvtest::TakeTurns(ours.size(), contenders);
    hostStart.push_back(HostSeconds("true", dir + L"\\done" + std::to_wstring(runs++)));
    if (!program.empty()) wineStart.push_back(RunSeconds(L"\"" + program + L"\" -version"));
  }

  // An anchor, or the timing of its start alone, that failed: its -1 would
  // otherwise enter the ratios and the start figures as a time.
  bool AnchorFailed() const {
    auto failed = [](const std::vector<double>& times) {
      return std::any_of(times.begin(), times.end(), [](double t) { return t <= 0; });
    };
    return failed(host) || failed(wine) || failed(hostStart) || failed(wineStart);
  }

  // The median, lowest and highest of the rounds' ratios (anchor less its
  // start) over ours, as counters `name`, `name`_min and `name`_max.
  void Ratios(benchmark::State& state, const std::string& name, const std::vector<double>& anchor,
              const std::vector<double>* start) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < anchor.size(); ++i) {
      ratios.push_back((anchor[i] - (start ? (*start)[i] : 0)) / ours[i]);
    }
    if (ratios.empty()) return;
    state.counters[name] = qvtest::Median(ratios);
    state.counters[name + "_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters[name + "_max"] = *std::max_element(ratios.begin(), ratios.end());
  }

  void Report(benchmark::State& state, const char* anchor) const {
    const double median = qvtest::Median(ours);
    state.counters["ours_ms"] = median * 1000;
    state.counters[std::string("vs_") + anchor] = qvtest::Median(host) / median;
    Ratios(state, std::string("vs_") + anchor + "_each_round", host, nullptr);
    Ratios(state, std::string("vs_") + anchor + "_codec", host, &hostStart);
    state.counters["host_start_ms"] = qvtest::Median(hostStart) * 1000;
    if (!wine.empty()) {
      state.counters[std::string("vs_") + anchor + "_wine"] = qvtest::Median(wine) / median;
      Ratios(state, std::string("vs_") + anchor + "_wine_each_round", wine, nullptr);
      Ratios(state, std::string("vs_") + anchor + "_wine_codec", wine, &wineStart);
      state.counters["wine_start_ms"] = qvtest::Median(wineStart) * 1000;
    } else {
      state.SetLabel(std::string("no ") + anchor + ".exe was built: same-Wine anchor left out");
    }
    state.counters["load1"] = qvtest::MachineLoad();
  }
};

const int kPhotoWidth = 4000, kPhotoHeight = 3000;

void BM_BmpToJpegVsCjpeg(benchmark::State& state) {
  qvtest::ScopedTempDir dir;
  const std::wstring source = dir.Join(L"photo.bmp");
  qvtest::WriteFileBytes(source, PhotoBmp());
  const std::wstring cjpeg = CjpegPath();
  const std::wstring ours = dir.Join(L"ours.jpg"), host = dir.Join(L"host.jpg"),
                     wine = dir.Join(L"wine.jpg");
  ConversionTimes times;
  for (auto _ : state) {
    for (const std::wstring* out : {&ours, &host, &wine}) DeleteFileW(out->c_str());
    times.Round(
        dir.Path(), [&] { ZnLib::ZNImageConvert::BMPToJPG24(source, ours); },
        "cjpeg -quality 60 -baseline -outfile '" + Unix(dir.Path()) + "/host.jpg' '" + Unix(source) + "'", cjpeg,
        L"-quality 60 -baseline -outfile \"" + wine + L"\" \"" + source + L"\"");
    // The same settings in the same library make the same bytes.
    const std::string jpeg = qvtest::ReadFileBytes(ours);
    int width = 0, height = 0, components = 0;
    if (times.AnchorFailed() || !JpegFrame(jpeg, width, height, components) || width != kPhotoWidth ||
        height != kPhotoHeight || components != 3 || qvtest::ReadFileBytes(host) != jpeg ||
        (!cjpeg.empty() && qvtest::ReadFileBytes(wine) != jpeg)) {
      state.SkipWithError(times.AnchorFailed() ? "an anchor or the timing of its start failed"
                                              : "an encoder failed, or the JPEGs differ");
      break;
    }
  }
  times.Report(state, "cjpeg");
}
BENCHMARK(BM_BmpToJpegVsCjpeg)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_JpegToBmpVsDjpeg(benchmark::State& state) {
  qvtest::ScopedTempDir dir;
  const std::wstring photo = dir.Join(L"photo.bmp"), source = dir.Join(L"photo.jpg");
  qvtest::WriteFileBytes(photo, PhotoBmp());
  ZnLib::ZNImageConvert::BMPToJPG24(photo, source);
  const std::wstring djpeg = DjpegPath();
  const std::wstring ours = dir.Join(L"ours.bmp"), host = dir.Join(L"host.bmp"),
                     wine = dir.Join(L"wine.bmp");
  ConversionTimes times;
  for (auto _ : state) {
    for (const std::wstring* out : {&ours, &host, &wine}) DeleteFileW(out->c_str());
    times.Round(
        dir.Path(), [&] { ZnLib::ZNImageConvert::JPGToBMP(source, ours); },
        "djpeg -bmp -outfile '" + Unix(dir.Path()) + "/host.bmp' '" + Unix(source) + "'", djpeg,
        L"-bmp -outfile \"" + wine + L"\" \"" + source + L"\"");
    // The default decoding is exact integer arithmetic: the same pixels.
    const std::string pixels = BmpPixels(qvtest::ReadFileBytes(ours), kPhotoWidth, kPhotoHeight);
    if (times.AnchorFailed() || pixels.empty() ||
        BmpPixels(qvtest::ReadFileBytes(host), kPhotoWidth, kPhotoHeight) != pixels ||
        (!djpeg.empty() &&
         BmpPixels(qvtest::ReadFileBytes(wine), kPhotoWidth, kPhotoHeight) != pixels)) {
      state.SkipWithError(times.AnchorFailed() ? "an anchor or the timing of its start failed"
                                              : "a decoder failed, or the pixels differ");
      break;
    }
  }
  times.Report(state, "djpeg");
}
BENCHMARK(BM_JpegToBmpVsDjpeg)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

std::wstring GameName(int i) {
  static const wchar_t* kWords[] = {L"Piano", L"Rhythm", L"Chorus", L"\u4E2D\u56FD", L"Melody",
                                    L"\u97F3\u4E50", L"Drum", L"Scale"};
  return std::wstring(kWords[i % 8]) + L" " + kWords[(i / 8) % 8] + L" " + std::to_wstring(i);
}

// The rows of the game-name table, or -1.
int Rows(const std::wstring& database) {
  std::string path;
  ZnLib::ZNStringConvert::ConvertUnicodeToUTF8(database.c_str(),
                                               static_cast<unsigned>(database.size()), path);
  ZnLib::ZNSqlite db;
  if (db.Open(path.c_str(), nullptr, 0) != 0) return -1;
  ZnLib::ZNSqliteData grid;
  if (db.Query(grid, "select count(*) from GAME_NAME_SPELL;") != 1) return -1;
  const char* count = grid.GetData(1, 1);
  return count ? std::atoi(count) : -1;
}

// The game-name table's rows in table order, each column as SQL text
// ('' for a quote); empty when the database does not open.
std::vector<std::string> RowLiterals(const std::wstring& database) {
  std::string path;
  ZnLib::ZNStringConvert::ConvertUnicodeToUTF8(database.c_str(),
                                               static_cast<unsigned>(database.size()), path);
  std::vector<std::string> rows;
  ZnLib::ZNSqlite db;
  if (db.Open(path.c_str(), nullptr, 0) != 0) return rows;
  ZnLib::ZNSqliteData grid;
  const int count =
      db.Query(grid, "select id, name, spell, minispell from GAME_NAME_SPELL order by rowid;");
  for (int row = 1; row <= count; ++row) {
    std::string values = grid.GetData(row, 1) ? grid.GetData(row, 1) : "NULL";
    for (int column = 2; column <= 4; ++column) {
      const char* text = grid.GetData(row, column);
      std::string quoted = "'";
      for (const char* c = text ? text : ""; *c != '\0'; ++c) quoted += *c == '\'' ? "''" : std::string(1, *c);
      values += ", " + quoted + "'";
    }
    rows.push_back(values);
  }
  return rows;
}

void BM_GameSearchVsSqlite3(benchmark::State& state) {
  ZnLib::ZNStringConvert::SetDefaultCodePage(936);
  qvtest::ScopedTempDir dir;
  const int games = 20000;
  std::wstring xml = L"<MD5></MD5>\n<DATABASE>";
  for (int i = 0; i < games; ++i) {
    xml += L"<G><I>" + std::to_wstring(i) + L"</I><N>" + GameName(i) + L"</N><P>1</P><GP>101</GP>"
           L"<B>" + GameName(i + 1) + L"|" + GameName(i + 2) + L"</B></G>";
  }
  xml += L"</DATABASE>\n";
  ZnLib::ZNXmlRapidParse document;
  document.ParseXmlBuff(ZnLib::ZNStringConvert::UnicodeStringToMultiByte(xml, 936).c_str());
  const std::wstring list = dir.Join(L"games.dat");
  ZnLib::ZNQueryData writer;
  writer.SaveToFile(list, &document);

  // The shell inserts the very rows ours stores (names, spellings and
  // initials as our build makes them, from a build outside the rounds), one
  // statement each in one transaction, into the same table.
  const std::wstring db = dir.Join(L"ours.db");
  if (!ZnLib::ZNQueryData().CreateDatabase(list, db)) {
    state.SkipWithError("the game database was not built");
    return;
  }
  const std::vector<std::string> rows = RowLiterals(db);
  std::string inserts = "create table GAME_NAME_SPELL (id INTEGER , name VARCHAR(64), "
                        "spell VARCHAR(64), minispell VARCHAR(16));\nbegin transaction;\n";
  for (const std::string& row : rows) {
    inserts += "insert into GAME_NAME_SPELL(id, name, spell, minispell) values(" + row + ");\n";
  }
  inserts += "commit transaction;\n";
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
  // The same with the cache our connection sets.
  qvtest::WriteFileBytes(dir.Join(L"selects-cache.sql"),
                         "pragma cache_size = -32768;\n" + selects);

  // Each round runs ours and both anchors, in an order that turns about, so
  // that the load of a shared machine falls on all of them alike; the
  // figures are the medians of the rounds.
  const std::wstring anchorDb = dir.Join(L"anchor.db");
  const std::wstring shellDb = dir.Join(L"shell.db");
  const std::wstring shell = ShellPath();
  std::vector<double> build, buildNative, buildShell, query, queryNative, queryShell,
      queryNativeCache, queryShellCache;
  int runs = 0;
  for (auto _ : state) {
    const int first = static_cast<int>(build.size() % 3);
    for (int turn = 0; turn < 3; ++turn) {
      const int who = (first + turn) % 3;
      if (who == 0) {
        DeleteFileW(db.c_str());
        const auto start = Clock::now();
        ZnLib::ZNQueryData data;
        const bool built = data.CreateDatabase(list, db);
        build.push_back(built ? Seconds(start) : -1);
      } else if (who == 1) {
        DeleteFileW(anchorDb.c_str());
        qvtest::WriteFileBytes(anchorDb, "");
        buildNative.push_back(HostSeconds(
            "rm -f '" + Unix(anchorDb) + "'; sqlite3 '" + Unix(dir.Path()) + "/anchor.db' < '" +
                Unix(dir.Join(L"inserts.sql")) + "'",
            dir.Join((L"done" + std::to_wstring(runs++)).c_str())));
      } else if (!shell.empty()) {
        DeleteFileW(shellDb.c_str());
        buildShell.push_back(ShellSeconds(shell, shellDb, dir.Join(L"inserts.sql")));
      }
    }
    // Each timed build made the whole table, the same rows on every side.
    if (Rows(db) != 3 * games || RowLiterals(db) != rows || RowLiterals(anchorDb) != rows ||
        (!shell.empty() && RowLiterals(shellDb) != rows)) {
      state.SkipWithError("a database lacks rows or holds others");
      break;
    }
    const int firstQuery = static_cast<int>(query.size() % 5);
    for (int turn = 0; turn < 5; ++turn) {
      const int who = (firstQuery + turn) % 5;
      if (who == 0) {
        const auto start = Clock::now();
        ZnLib::ZNQueryData data;
        std::vector<ZnLib::ZNQueryGame> found;
        bool searched = true;
        for (int n = 1; n <= 8; ++n) searched &= data.QueryData(db, std::wstring(n, L'q'), -1, found);
        query.push_back(Seconds(start));
        if (!searched || !found.empty()) state.SkipWithError("the search did not run as meant");
      } else if (who == 1 || who == 3) {
        const wchar_t* file = who == 1 ? L"selects.sql" : L"selects-cache.sql";
        (who == 1 ? queryNative : queryNativeCache)
            .push_back(HostSeconds(
                "sqlite3 '" + Unix(db) + "' < '" + Unix(dir.Join(file)) + "' > /dev/null",
                dir.Join((L"done" + std::to_wstring(runs++)).c_str())));
      } else if (!shell.empty()) {
        const wchar_t* file = who == 2 ? L"selects.sql" : L"selects-cache.sql";
        (who == 2 ? queryShell : queryShellCache)
            .push_back(ShellSeconds(shell, db, dir.Join(file)));
      }
    }
  }
  // A side that failed gives no time (-1): its ratio would read as a figure.
  for (const std::vector<double>* side : {&build, &buildNative, &buildShell, &query, &queryNative,
                                          &queryShell, &queryNativeCache, &queryShellCache}) {
    if (std::any_of(side->begin(), side->end(), [](double seconds) { return seconds <= 0; })) {
      state.SkipWithError("a build or an anchor failed: no time to compare");
      ZnLib::ZNStringConvert::SetDefaultCodePage(0);
      return;
    }
  }
  const auto median = &qvtest::MedianOfAllRounds;
  // A ratio of medians, with the lowest and highest of the rounds' ratios.
  const auto ratio = [&state, median](const std::string& name, const std::vector<double>& anchor,
                                      const std::vector<double>& ours) {
    state.counters[name] = median(anchor) / median(ours);
    std::vector<double> each;
    for (size_t i = 0; i < anchor.size() && i < ours.size(); ++i) each.push_back(anchor[i] / ours[i]);
    if (each.empty()) return;
    state.counters[name + "_min"] = *std::min_element(each.begin(), each.end());
    state.counters[name + "_max"] = *std::max_element(each.begin(), each.end());
  };
  state.counters["build_s"] = median(build);
  ratio("build_vs_sqlite3", buildNative, build);
  state.counters["query_s"] = median(query);
  ratio("query_vs_sqlite3", queryNativeCache, query);
  ratio("query_vs_sqlite3_default_cache", queryNative, query);
  if (!shell.empty()) {
    ratio("build_vs_shell_wine", buildShell, build);
    ratio("query_vs_shell_wine", queryShellCache, query);
    ratio("query_vs_shell_wine_default_cache", queryShell, query);
  } else {
    state.SetLabel("no SQLite shell for Windows was built: same-Wine anchor left out");
  }
  state.counters["load1"] = qvtest::MachineLoad();
  ZnLib::ZNStringConvert::SetDefaultCodePage(0);
}
BENCHMARK(BM_GameSearchVsSqlite3)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
