// Inserting 100,000 rows with bound values in one transaction and reading
// them back, on a keyed and on a plain database in the same iteration. The
// counter "keyed_vs_plain" is the ratio of the two times, without opening
// and attaching the key, whose cost (the key derivation) is timed apart in
// BM_OpenWithKey; the aim is at most 1.15.

#include <windows.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_sqlite_cipher.h"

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

// One round on a fresh file: the seconds spent inside the connections,
// opening and keying left out (the writing part also in `writing`).
// Negative when rows went missing.
double InsertAndRead(const std::string& path, bool keyed, double* writing) {
  Remove(path);
  sqlite3* db = Open(path, keyed);
  auto start = Clock::now();
  sqlite3_exec(db, "create table t(id integer primary key, name text, score integer); begin;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into t(name, score) values(?, ?);", -1, &insert, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "student-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, i % 100);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  double seconds = Seconds(start);
  *writing += seconds;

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
  seconds += Seconds(start);
  benchmark::DoNotOptimize(sum);
  return rows == kRows ? seconds : -1;
}

void BM_InsertAndReadRowsKeyedAgainstPlain(benchmark::State& state) {
  const std::string path = BenchPath();
  double keyed_total = 0;
  double plain_total = 0;
  double keyed_writing = 0;
  double plain_writing = 0;
  bool plain_first = true;
  for (auto _ : state) {
    // Turn about, so neither kind always follows the other's file removal.
    double plain = 0;
    double keyed = 0;
    if (plain_first) {
      plain = InsertAndRead(path, false, &plain_writing);
      keyed = InsertAndRead(path, true, &keyed_writing);
    } else {
      keyed = InsertAndRead(path, true, &keyed_writing);
      plain = InsertAndRead(path, false, &plain_writing);
    }
    plain_first = !plain_first;
    if (plain < 0 || keyed < 0) {
      state.SkipWithError("rows went missing");
      break;
    }
    plain_total += plain;
    keyed_total += keyed;
    state.SetIterationTime(keyed);
  }
  Remove(path);
  state.SetItemsProcessed(state.iterations() * kRows);
  if (plain_total > 0) {
    state.counters["keyed_vs_plain"] = keyed_total / plain_total;
    state.counters["plain_ms"] = plain_total * 1000 / state.iterations();
    // Where the difference lies: writing (insert and commit) or reading back.
    state.counters["writing_keyed_vs_plain"] = keyed_writing / plain_writing;
    state.counters["reading_keyed_vs_plain"] =
        (keyed_total - keyed_writing) / (plain_total - plain_writing);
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
