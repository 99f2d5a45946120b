// Inserting 100,000 rows with bound values in one transaction and reading
// them back, on a keyed and on a plain database in the same iteration, taking
// turns at going first. The counter "keyed_vs_plain" is the ratio of the two
// kinds' median times, without opening and attaching the key, whose cost (the
// key derivation) is timed apart in BM_OpenWithKey; the aim is at most 1.15.
// "load_max" is the highest 1-minute load of the machine seen meanwhile.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_sqlite_cipher.h"
#include "testing/bench_rounds.h"

namespace {

const int kRows = 100000;

std::string BenchPath() {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  std::wstring path = std::wstring(folder) + L"zn_sqlite_bench.db";
  return std::string(path.begin(), path.end());
}

void Remove(const std::string& path) {
  DeleteFileA(path.c_str());
  DeleteFileA((path + "-journal").c_str());
}

sqlite3* Open(const std::string& path, bool keyed) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  if (keyed) sqlite3_key(db, "benchmark key", 13);
  return db;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether the file starts as a plain SQLite file does; a keyed one must not,
// or the keyed figure timed a plain database.
bool StartsPlain(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char header[16] = {};
  DWORD got = 0;
  ReadFile(file, header, sizeof(header), &got, nullptr);
  CloseHandle(file);
  return got == sizeof(header) && std::memcmp(header, "SQLite format 3", 16) == 0;
}

// One round on a fresh file: the seconds spent inside the connections,
// opening and keying left out (the writing part in `writing`). Negative when
// the file is not of the kind asked for or the rows read back are not the
// rows written.
double InsertAndRead(const std::string& path, bool keyed, double* writing) {
  Remove(path);
  sqlite3* db = Open(path, keyed);
  auto start = Clock::now();
  sqlite3_exec(db, "create table t(id integer primary key, name text, score integer); begin;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into t(name, score) values(?, ?);", -1, &insert, nullptr);
  long long written = 0;
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "student-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, i % 100);
    if (sqlite3_step(insert) == SQLITE_DONE) {
      written += i % 100 + static_cast<long long>(name.size());
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  *writing = Seconds(start);
  if (StartsPlain(path) == keyed) return -1;

  // Read back through a new connection, so every page comes from the file.
  db = Open(path, keyed);
  start = Clock::now();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "select id, name, score from t;", -1, &select, nullptr);
  long long sum = 0;
  int rows = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    sum += sqlite3_column_int(select, 2) + sqlite3_column_bytes(select, 1);
    ++rows;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  const double seconds = *writing + Seconds(start);
  return rows == kRows && sum == written ? seconds : -1;
}

void BM_InsertAndReadRowsKeyedAgainstPlain(benchmark::State& state) {
  const std::string path = BenchPath();
  std::vector<double> keyed_times;
  std::vector<double> plain_times;
  std::vector<double> keyed_writing;
  std::vector<double> plain_writing;
  double load_max = qvtest::MachineLoad();
  for (auto _ : state) {
    // Turn about, so neither kind always follows the other's file removal.
    double plain = 0;
    double keyed = 0;
    double plain_write = 0;
    double keyed_write = 0;
    if (plain_times.size() % 2 == 0) {
      plain = InsertAndRead(path, false, &plain_write);
      keyed = InsertAndRead(path, true, &keyed_write);
    } else {
      keyed = InsertAndRead(path, true, &keyed_write);
      plain = InsertAndRead(path, false, &plain_write);
    }
    load_max = std::max(load_max, qvtest::MachineLoad());
    if (plain < 0 || keyed < 0) {
      state.SkipWithError("a file was not of its kind, or rows read back were not those written");
      break;
    }
    plain_times.push_back(plain);
    keyed_times.push_back(keyed);
    plain_writing.push_back(plain_write);
    keyed_writing.push_back(keyed_write);
    state.SetIterationTime(keyed);
  }
  Remove(path);
  state.SetItemsProcessed(state.iterations() * kRows);
  const double plain_median = qvtest::Median(plain_times);
  if (plain_median > 0) {
    state.counters["keyed_vs_plain"] = qvtest::Median(keyed_times) / plain_median;
    state.counters["keyed_ms_median"] = qvtest::Median(keyed_times) * 1000;
    state.counters["plain_ms_median"] = plain_median * 1000;
    // Where the difference lies: writing (insert and commit) or reading back.
    state.counters["writing_keyed_vs_plain"] =
        qvtest::Median(keyed_writing) / qvtest::Median(plain_writing);
    std::vector<double> keyed_reading;
    std::vector<double> plain_reading;
    for (size_t i = 0; i < plain_times.size(); ++i) {
      keyed_reading.push_back(keyed_times[i] - keyed_writing[i]);
      plain_reading.push_back(plain_times[i] - plain_writing[i]);
    }
    state.counters["reading_keyed_vs_plain"] =
        qvtest::Median(keyed_reading) / qvtest::Median(plain_reading);
    state.counters["load_max"] = load_max;
  }
}
BENCHMARK(BM_InsertAndReadRowsKeyedAgainstPlain)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Opening a keyed file up to its first read: the key derivation the rows
// above leave out.
void BM_OpenWithKey(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  const std::string path = BenchPath();
  Remove(path);
  sqlite3* db = Open(path, keyed);
  sqlite3_exec(db, "create table t(id integer primary key);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (auto _ : state) {
    db = Open(path, keyed);
    const int ok = sqlite3_exec(db, "select count(*) from t;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (ok != SQLITE_OK) {
      state.SkipWithError("the file did not open");
      break;
    }
  }
  Remove(path);
}
BENCHMARK(BM_OpenWithKey)->ArgName("keyed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
