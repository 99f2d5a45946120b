// Inserting and reading 100,000 rows with and without a page key. The ratio
// of the two times is the price of the page cipher; the aim is at most 1.5.

#include <windows.h>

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

void BM_InsertAndReadRows(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  const std::string path = BenchPath();
  for (auto _ : state) {
    Remove(path);
    sqlite3* db = Open(path, keyed);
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

    // Read back through a new connection, so every page comes from the file.
    db = Open(path, keyed);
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
    if (rows != kRows) state.SkipWithError("rows went missing");
    benchmark::DoNotOptimize(sum);
  }
  Remove(path);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertAndReadRows)->ArgName("keyed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
