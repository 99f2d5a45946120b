#include "common/hooks/internal/zn_patched_tables.h"

#include <windows.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_api_hook.h"
#include "testing/search_seed.h"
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

// How a failed round of a seeded race names itself: where it failed and the
// settings that run its choices again.
std::string Replay(unsigned seed, unsigned round) {
  return "seed " + std::to_string(seed) + ", round " + std::to_string(round) +
         " (QV_PATCH_RACE_SEED=" + std::to_string(seed) +
         " QV_PATCH_RACE_ROUNDS=" + std::to_string(round + 1) + " replays its choices)";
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
  const unsigned rounds = EnvNumber("QV_PATCH_RACE_ROUNDS", 2000);
  qvtest::SearchSeeds seeds("patched-tables-new-table-race", "QV_PATCH_RACE_SEED", 1217004, 1,
                            "runs of " + std::to_string(rounds) + " rounds");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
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
        ADD_FAILURE() << Replay(seed, r) << ", slot " << index << ", "
                      << before.size() << " tables before: " << broken;
        break;
      }
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
  }
}

// Two writers released together, each after its own delay, round after
// round; Run returns once both have written.
class TwoAtOnce {
 public:
  TwoAtOnce() {
    for (int w = 0; w < 2; ++w) {
      threads_[w] = std::thread([this, w] {
        for (unsigned expected = 1;; ++expected) {
          for (unsigned spins = 0; go_.load(std::memory_order_acquire) != expected; ++spins) {
            if (stop_.load()) return;
            if (spins % 4096 == 4095) SwitchToThread();  // a shared machine
            YieldProcessor();
          }
          for (volatile unsigned i = 0; i < delay_[w]; i = i + 1) {
          }
          write_[w]();
          done_.fetch_add(1, std::memory_order_release);
        }
      });
    }
  }
  ~TwoAtOnce() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  TwoAtOnce(const TwoAtOnce&) = delete;
  TwoAtOnce& operator=(const TwoAtOnce&) = delete;

  void Run(std::function<void()> first, unsigned firstDelay, std::function<void()> second, unsigned secondDelay) {
    write_[0] = std::move(first);
    write_[1] = std::move(second);
    delay_[0] = firstDelay;
    delay_[1] = secondDelay;
    done_.store(0);
    go_.store(++round_, std::memory_order_release);
    for (unsigned spins = 0; done_.load(std::memory_order_acquire) != 2; ++spins) {
      if (spins % 4096 == 4095) SwitchToThread();
      YieldProcessor();
    }
  }

 private:
  std::function<void()> write_[2];
  unsigned delay_[2] = {};
  unsigned round_ = 0;
  std::atomic<unsigned> go_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> stop_{false};
  std::thread threads_[2];
};

// A write that meets the watched page read-only is counted, and the page
// made writable so that the write completes and the round reports it.
std::atomic<char*> g_watchedPage{nullptr};
std::atomic<int> g_writesOnReadOnlyPage{0};
constexpr size_t kPage = 4096;

LONG CALLBACK LetAWriteThrough(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  char* const page = g_watchedPage.load();
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2 || page == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  char* const at = reinterpret_cast<char*>(record->ExceptionInformation[1]);
  if (record->ExceptionInformation[0] != 1 || at < page || at >= page + kPage) return EXCEPTION_CONTINUE_SEARCH;
  g_writesOnReadOnlyPage.fetch_add(1);
  DWORD old = 0;
  VirtualProtect(page, kPage, PAGE_READWRITE, &old);
  return EXCEPTION_CONTINUE_EXECUTION;
}

int AnotherLibrarysHook(FakeObject*) { return -2; }

// Another hooking library's write of one slot: its own protection change
// around the write, without our lock.
void WriteAsAnotherLibrary(void** slot, void* hook) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) return;
  InterlockedExchangePointer(slot, hook);
  VirtualProtect(slot, sizeof(void*), old, &old);
}

QV_STARTS_THREADS("ZNPatchedTablesTest.TwoWritersOfOnePageAtOnceKeepEachOthersWork",
                  "two threads write one page at once");

// Two writers go through the tables of one page at once, in opposite orders
// and each after a seeded delay, so that they meet at some table:
//  - the two sets of the mute, which patch tables of one DLL, patch tables
//    of their own on one read-only page: no write meets the page read-only
//    (which would be a crash), every slot is patched and the page ends
//    read-only;
//  - another hooking library writes its hook into the slots a set patches,
//    without our lock: its hook is never lost. A slot holds it (it came
//    last) or holds the replacement with its hook recorded as the method.
TEST(ZNPatchedTablesTest, TwoWritersOfOnePageAtOnceKeepEachOthersWork) {
  const unsigned rounds = EnvNumber("QV_PATCH_RACE_ROUNDS", 300);
  qvtest::SearchSeeds seeds("patched-tables-two-writers", "QV_PATCH_RACE_SEED", 1217005, 1,
                            "runs of " + std::to_string(rounds) + " rounds");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    constexpr size_t kTablesEach = 8;
    constexpr size_t kStride = kPage / (2 * kTablesEach);
    static_assert(kSlots * sizeof(void*) <= kStride, "the tables fit the page");
    PVOID handler = AddVectoredExceptionHandler(1, &LetAWriteThrough);
    ASSERT_NE(nullptr, handler);
    void* const theirs = reinterpret_cast<void*>(&AnotherLibrarysHook);
    TwoAtOnce writers;
    for (const bool otherLibrary : {false, true}) {
      SCOPED_TRACE(otherLibrary ? "another library writes the slots" : "two sets on one read-only page");
      std::mt19937 random(seed);
      for (unsigned r = 0; r < rounds; ++r) {
        char* const page = static_cast<char*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(nullptr, page);
        // Set s patches tables[s][i]; the two sets' tables alternate on the page.
        void** tables[2][kTablesEach];
        const std::unique_ptr<void*[]> original = NewTable(r % kRealMethods);
        for (size_t i = 0; i < 2 * kTablesEach; ++i) {
          tables[i % 2][i / 2] = reinterpret_cast<void**>(page + i * kStride);
          std::copy(original.get(), original.get() + kSlots, tables[i % 2][i / 2]);
        }
        DWORD old = 0;
        if (!otherLibrary) {
          ASSERT_TRUE(VirtualProtect(page, kPage, PAGE_READONLY, &old));
        }
        g_writesOnReadOnlyPage.store(0);
        g_watchedPage.store(page);
        PatchedTables sets[2];
        const size_t index = random() % kSlots;
        const unsigned delays[2] = {static_cast<unsigned>(random() % 2000), static_cast<unsigned>(random() % 2000)};
        const auto second = [&] {
          for (size_t i = kTablesEach; i-- > 0;) {
            if (otherLibrary) {
              WriteAsAnotherLibrary(&tables[0][i][index], theirs);
            } else {
              sets[1].PatchOnce(tables[1][i], index, kReplacement);
            }
          }
        };
        writers.Run([&] { for (void** table : tables[0]) sets[0].PatchOnce(table, index, kReplacement); }, delays[0],
                    second, delays[1]);
        g_watchedPage.store(nullptr);

        std::string broken;
        const auto note = [&broken](const std::string& what) { broken += (broken.empty() ? "" : "; ") + what; };
        if (g_writesOnReadOnlyPage.load() != 0) note("a write met the page read-only");
        MEMORY_BASIC_INFORMATION info = {};
        VirtualQuery(page, &info, sizeof(info));
        if (!otherLibrary && info.Protect != PAGE_READONLY) {
          note("the page was left with protection " + std::to_string(info.Protect));
        }
        for (int s = 0; s < (otherLibrary ? 1 : 2); ++s) {
          for (size_t i = 0; i < kTablesEach; ++i) {
            void** const table = tables[s][i];
            void* const real = sets[s].RealFor(table);
            const std::string which = "set " + std::to_string(s) + "'s table " + std::to_string(i);
            if (!otherLibrary && (table[index] != kReplacement || real != original[index])) {
              note(which + " was not patched with its method recorded");
            }
            if (otherLibrary && table[index] == kReplacement && real != theirs) {
              note("the other library's hook on " + which + " was lost");
            }
            if (otherLibrary && table[index] == theirs && real != original[index]) {
              note(which + " has another method recorded than the one it had");
            }
          }
        }
        VirtualFree(page, 0, MEM_RELEASE);
        if (!broken.empty()) {
          ADD_FAILURE() << Replay(seed, r) << ", slot " << index << ", delays "
                        << delays[0] << " and " << delays[1] << ": " << broken;
          break;
        }
      }
    }
    RemoveVectoredExceptionHandler(handler);
  }
}

QV_STARTS_THREADS("ZNPatchedTablesTest.CallsThroughTablesBeingPatchedReachTheirRealMethod",
                  "one thread calls through the tables another patches");

// One thread patches the tables of a read-only page (as a device's tables
// sit in its DLL) while another calls through them, from the other end, as
// an audio thread calls a buffer another thread's device call is patching.
// Each call reaches the real method, straight or through the replacement:
// the replacement never runs before its table's method is recorded.
TEST(ZNPatchedTablesTest, CallsThroughTablesBeingPatchedReachTheirRealMethod) {
  const unsigned rounds = EnvNumber("QV_PATCH_RACE_ROUNDS", 300);
  qvtest::SearchSeeds seeds("patched-tables-calls-through", "QV_PATCH_RACE_SEED", 1217006, 1,
                            "runs of " + std::to_string(rounds) + " rounds");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    constexpr size_t kTables = 16;
    constexpr size_t kStride = kPage / kTables;
    std::mt19937 random(seed);
    TwoAtOnce threads;
    for (unsigned r = 0; r < rounds; ++r) {
      char* const page = static_cast<char*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      ASSERT_NE(nullptr, page);
      const std::unique_ptr<void*[]> original = NewTable(r % kRealMethods);
      void** tables[kTables];
      for (size_t i = 0; i < kTables; ++i) {
        tables[i] = reinterpret_cast<void**>(page + i * kStride);
        std::copy(original.get(), original.get() + kSlots, tables[i]);
      }
      DWORD old = 0;
      ASSERT_TRUE(VirtualProtect(page, kPage, PAGE_READONLY, &old));
      PatchedTables set;
      g_calledTables = &set;
      const size_t index = random() % kSlots;
      const int real = static_cast<int>((r % kRealMethods + index) % kRealMethods);
      std::atomic<bool> patched{false};
      long calls = 0;
      int wrong = 0;
      const unsigned delays[2] = {static_cast<unsigned>(random() % 2000), static_cast<unsigned>(random() % 2000)};
      threads.Run(
          [&] {
            for (void** table : tables) set.PatchOnce(table, index, kReplacement);
            patched.store(true);
          },
          delays[0],
          [&] {
            for (size_t i = kTables; i-- > 0;) {
              FakeObject object{tables[i]};
              // Until this table is patched, and once after.
              for (bool last = false; !last;) {
                last = patched.load() || *static_cast<void* volatile*>(&tables[i][index]) == kReplacement;
                const int result = reinterpret_cast<Method>(object.table[index])(&object);
                ++calls;
                if (result != real && result != 1000 + real && wrong == 0) wrong = result;
              }
            }
          },
          delays[1]);
      g_calledTables = nullptr;
      VirtualFree(page, 0, MEM_RELEASE);
      if (wrong != 0) {
        ADD_FAILURE() << Replay(seed, r) << ", slot " << index << ", delays "
                      << delays[0] << " and " << delays[1] << ": a call answered " << wrong << ", not " << real
                      << " or " << 1000 + real << " (" << calls << " calls)";
        break;
      }
    }
  }
}

// The moment a slot of a watched read-only page is written: asked to make the
// page writable, VirtualProtect says it did and leaves it read-only, so the
// write itself faults; the handler runs `onWrite` at that moment, makes the
// page writable and lets the write go through. What a test checks then does
// not depend on meeting a narrow window by chance.
class WriteWatch {
 public:
  explicit WriteWatch(char* page)
      : hook_(L"kernel32.dll", L"VirtualProtect",
              reinterpret_cast<PROC>(reinterpret_cast<void*>(&Protect)), true, false) {
    Watched() = this;
    page_ = page;
    real_ = reinterpret_cast<decltype(real_)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "VirtualProtect")));
    handler_ = AddVectoredExceptionHandler(1, &OnFault);
    hook_.Hook();
  }
  ~WriteWatch() {
    hook_.UnHook();
    RemoveVectoredExceptionHandler(handler_);
    Watched() = nullptr;
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  bool Hooked() const { return hook_.GetOrgProc() != nullptr && handler_ != nullptr; }
  int writes = 0;
  std::function<void()> onWrite;

 private:
  static WriteWatch*& Watched() {
    static WriteWatch* watched = nullptr;
    return watched;
  }
  bool OnPage(const void* at) const {
    return static_cast<const char*>(at) >= page_ && static_cast<const char*>(at) < page_ + kPage;
  }
  static BOOL WINAPI Protect(LPVOID at, SIZE_T size, DWORD protection, PDWORD old) {
    WriteWatch* const watch = Watched();
    const DWORD writable = PAGE_READWRITE | PAGE_EXECUTE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_WRITECOPY;
    if (watch != nullptr && watch->OnPage(at) && (protection & writable) != 0) {
      return watch->real_(at, size, PAGE_READONLY, old);
    }
    return watch != nullptr ? watch->real_(at, size, protection, old) : FALSE;
  }
  static LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
    WriteWatch* const watch = Watched();
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (watch == nullptr || record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
        record->NumberParameters < 2 || record->ExceptionInformation[0] != 1 ||
        !watch->OnPage(reinterpret_cast<void*>(record->ExceptionInformation[1]))) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    ++watch->writes;
    if (watch->onWrite) watch->onWrite();
    DWORD old = 0;
    watch->real_(watch->page_, kPage, PAGE_READWRITE, &old);
    return EXCEPTION_CONTINUE_EXECUTION;
  }

  ZnLib::ZNAPIHook hook_;
  char* page_ = nullptr;
  BOOL(WINAPI* real_)(LPVOID, SIZE_T, DWORD, PDWORD) = nullptr;
  PVOID handler_ = nullptr;
};

// The slot changes only once its real method is recorded: a call through
// the table on another thread meets the replacement as soon as the slot
// changes, and the replacement then asks for the method. Checked at the
// very write, for every slot of a table on a read-only page, as a DLL's
// tables sit.
QV_NOT_UNDER_QEMU("ZNPatchedTablesTest.TheSlotChangesOnlyOnceItsMethodIsRecorded",
                  "its write to a page kept read-only must fault into the process's own handler; "
                  "under qemu-user the 32-bit Wine process ends there with an illegal instruction");
TEST(ZNPatchedTablesTest, TheSlotChangesOnlyOnceItsMethodIsRecorded) {
  char* const page = static_cast<char*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(nullptr, page);
  void** const table = reinterpret_cast<void**>(page);
  WriteWatch watch(page);
  if (!watch.Hooked()) {
    VirtualFree(page, 0, MEM_RELEASE);
    GTEST_SKIP() << "this process cannot hook its own imports";
  }
  for (size_t index = 0; index < kSlots; ++index) {
    SCOPED_TRACE("slot " + std::to_string(index));
    const std::unique_ptr<void*[]> original = NewTable(index);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page, kPage, PAGE_READWRITE, &old));
    std::copy(original.get(), original.get() + kSlots, table);
    ASSERT_TRUE(VirtualProtect(page, kPage, PAGE_READONLY, &old));
    PatchedTables set;
    void* recorded = reinterpret_cast<void*>(&watch);
    watch.writes = 0;
    watch.onWrite = [&] { recorded = set.RealFor(table); };
    set.PatchOnce(table, index, kReplacement);
    EXPECT_EQ(1, watch.writes) << "writes to the page";
    EXPECT_EQ(original[index], recorded) << "the method recorded when the slot changed";
    EXPECT_EQ(kReplacement, table[index]);
  }
  watch.onWrite = nullptr;
  VirtualFree(page, 0, MEM_RELEASE);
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
