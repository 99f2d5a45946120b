#include "common/hooks/internal/zn_patched_tables.h"

#include <windows.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"

namespace ZnLib {
namespace internal {
namespace {

// A stand-in COM object: its first member is its function table, whose
// methods take the object. Each "real" method answers its own number; the
// replacement answers 1000 more than the real method it finds for the table.
struct FakeObject {
  void** table;
};
using Method = int (*)(FakeObject*);

template <size_t N>
int RealMethod(FakeObject*) {
  return static_cast<int>(N);
}
template <size_t... N>
constexpr std::array<Method, sizeof...(N)> MakeRealMethods(std::index_sequence<N...>) {
  return {{&RealMethod<N>...}};
}
constexpr size_t kRealMethods = 64;
constexpr std::array<Method, kRealMethods> kReal = MakeRealMethods(std::make_index_sequence<kRealMethods>());

PatchedTables* g_calledTables = nullptr;

int Replacement(FakeObject* self) {
  auto real = reinterpret_cast<Method>(g_calledTables->RealFor(self->table));
  return real != nullptr ? 1000 + real(self) : -1;
}
void* const kReplacement = reinterpret_cast<void*>(&Replacement);

constexpr size_t kSlots = 24;

// A fresh heap table whose slot i holds real method first + i.
std::unique_ptr<void*[]> NewTable(size_t first) {
  std::unique_ptr<void*[]> table(new void*[kSlots]);
  for (size_t i = 0; i < kSlots; ++i) table[i] = reinterpret_cast<void*>(kReal[(first + i) % kRealMethods]);
  return table;
}

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
}

QV_STARTS_THREADS("ZNPatchedTablesTest.ThreadsMeetingANewTableRecordItsRealMethodOnce",
                  "threads released together patch one table");

// Several threads released together meet one new table (as audio threads
// creating buffers of a new class do), in a set that holds a few tables
// already. Each round: the table is recorded once, with the method it had,
// and only its slot now holds the replacement. The seed picks the slot, how
// many tables came before and how long each thread waits after the release.
// QV_PATCH_RACE_SEED and QV_PATCH_RACE_ROUNDS replay the choices or run more.
TEST(ZNPatchedTablesTest, ThreadsMeetingANewTableRecordItsRealMethodOnce) {
  const unsigned seed = EnvNumber("QV_PATCH_RACE_SEED", 1);
  const unsigned rounds = EnvNumber("QV_PATCH_RACE_ROUNDS", 2000);
  std::mt19937 random(seed);
  constexpr int kThreads = 4;
  struct Round {
    PatchedTables* tables = nullptr;
    void** table = nullptr;
    size_t index = 0;
    unsigned delay[kThreads] = {};
  } round;
  std::atomic<unsigned> go{0};
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned expected = 1;; ++expected) {
        for (unsigned spins = 0; go.load(std::memory_order_acquire) != expected; ++spins) {
          if (stop.load()) return;
          if (spins % 4096 == 4095) SwitchToThread();  // a shared machine
          YieldProcessor();
        }
        for (volatile unsigned i = 0; i < round.delay[t]; i = i + 1) {
        }
        round.tables->PatchOnce(round.table, round.index, kReplacement);
        done.fetch_add(1, std::memory_order_release);
      }
    });
  }

  for (unsigned r = 0; r < rounds; ++r) {
    auto tables = std::make_unique<PatchedTables>();
    std::vector<std::unique_ptr<void*[]>> before;
    const size_t index = random() % kSlots;
    for (size_t n = random() % 4; n > 0; --n) {
      before.push_back(NewTable(before.size() + 1));
      tables->PatchOnce(before.back().get(), index, kReplacement);
    }
    const size_t first = random() % kRealMethods;
    std::unique_ptr<void*[]> table = NewTable(first);
    const std::unique_ptr<void*[]> original = NewTable(first);
    round.tables = tables.get();
    round.table = table.get();
    round.index = index;
    for (unsigned& d : round.delay) d = random() % 3 == 0 ? 0 : random() % 300;
    done.store(0);
    go.store(r + 1, std::memory_order_release);
    for (unsigned spins = 0; done.load(std::memory_order_acquire) != kThreads; ++spins) {
      if (spins % 4096 == 4095) SwitchToThread();
      YieldProcessor();
    }

    std::string broken;
    const auto note = [&broken](const std::string& what) { broken += (broken.empty() ? "" : "; ") + what; };
    if (tables->size() != before.size() + 1) {
      note(std::to_string(tables->size()) + " tables recorded, not " + std::to_string(before.size() + 1));
    }
    void* const real = tables->RealFor(table.get());
    if (real != original[index]) {
      note(real == kReplacement ? "the replacement recorded as the real method" : "another method recorded");
    }
    if (table[index] != kReplacement) note("the slot does not hold the replacement");
    for (size_t i = 0; i < kSlots; ++i) {
      if (i != index && table[i] != original[i]) note("slot " + std::to_string(i) + " changed");
    }
    for (size_t b = 0; b < before.size(); ++b) {
      if (tables->RealFor(before[b].get()) != NewTable(b + 1)[index]) note("an earlier table's record changed");
    }
    if (!broken.empty()) {
      ADD_FAILURE() << "seed " << seed << ", round " << r << " (QV_PATCH_RACE_SEED=" << seed
                    << " QV_PATCH_RACE_ROUNDS=" << r + 1 << " replays its choices), slot " << index << ", "
                    << before.size() << " tables before: " << broken;
      break;
    }
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

// A set holding as many tables as it can leaves a further table as it is,
// and its objects reach their real method; the tables it holds keep theirs.
// A slot that already holds the replacement when first seen is never taken
// for the real method.
TEST(ZNPatchedTablesTest, AFullSetAndASlotHoldingTheReplacementLeaveTheTableAsItIs) {
  constexpr size_t kIndex = 19;
  PatchedTables tables;
  g_calledTables = &tables;

  std::unique_ptr<void*[]> patchedElsewhere = NewTable(0);
  patchedElsewhere[kIndex] = kReplacement;
  tables.PatchOnce(patchedElsewhere.get(), kIndex, kReplacement);
  EXPECT_EQ(0u, tables.size());
  EXPECT_EQ(nullptr, tables.RealFor(patchedElsewhere.get()));
  EXPECT_EQ(kReplacement, patchedElsewhere[kIndex]);

  std::vector<std::unique_ptr<void*[]>> all;
  for (size_t i = 0; i < PatchedTables::kMaxTables + 2; ++i) all.push_back(NewTable(i));
  for (int pass = 0; pass < 2; ++pass) {  // the second pass meets each table again
    for (auto& table : all) tables.PatchOnce(table.get(), kIndex, kReplacement);
    ASSERT_EQ(PatchedTables::kMaxTables, tables.size());
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE("pass " + std::to_string(pass) + ", table " + std::to_string(i));
      const bool held = i < PatchedTables::kMaxTables;
      const int real = static_cast<int>((i + kIndex) % kRealMethods);
      EXPECT_EQ(held ? reinterpret_cast<void*>(kReal[real]) : nullptr, tables.RealFor(all[i].get()));
      EXPECT_EQ(held ? kReplacement : reinterpret_cast<void*>(kReal[real]), all[i][kIndex]);
      FakeObject object{all[i].get()};
      EXPECT_EQ(held ? 1000 + real : real, reinterpret_cast<Method>(object.table[kIndex])(&object));
    }
  }
  g_calledTables = nullptr;
}

}  // namespace
}  // namespace internal
}  // namespace ZnLib
