#include "testing/input_search.h"

#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_staged_file.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace qvtest {
namespace {

// The processor time this process spent, all its threads together.
ULONGLONG ProcessorMs() {
  FILETIME created = {}, ended = {}, kernel = {}, user = {};
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  const auto ms = [](const FILETIME& time) {
    return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
  };
  return ms(kernel) + ms(user);
}

std::wstring SearchFolder() {
  wchar_t module[MAX_PATH] = {};
  std::wstring folder(module, GetModuleFileNameW(nullptr, module, MAX_PATH));
  return folder.substr(0, folder.find_last_of(L"\\/") + 1) + L"search_inputs\\";
}

// What to replay is on disk before each input runs, and a failing input is
// kept: a crash or a hang in the reader still leaves its seed, and a failure
// leaves the bytes as a fixture.
QV_STARTS_THREADS("InputSearchTest.EachInputIsNamedBeforeItRunsAndAFailingOneIsKept",
                  "gtest's interception of a failure keeps a thread-local value, whose Windows "
                  "form starts a watcher thread");
TEST(InputSearchTest, EachInputIsNamedBeforeItRunsAndAFailingOneIsKept) {
  const std::wstring running = SearchFolder() + L"harness-search.running";
  std::vector<std::string> named;
  std::string failing;
  const std::vector<std::string> seeds = {"0123456789abcdef"};
  EXPECT_NONFATAL_FAILURE(
      {
        InputSearch search("harness search", 5, "", 1);
        search.Run(seeds, [&](const std::string& input, std::string& why) {
          named.push_back(ReadFileBytes(running));
          if (named.size() < 4) return true;
          failing = input;
          why = "the fourth input";
          return false;
        });
      },
      "harness-search-seed-");
  const uint64_t first = named.empty() ? 0 : std::strtoull(named[0].c_str() + 5, nullptr, 10);
  ASSERT_EQ(4u, named.size());
  for (unsigned i = 0; i < named.size(); ++i) {
    const std::string seed = std::to_string(first + i);
    EXPECT_EQ("seed " + seed + " (input " + std::to_string(i) + "): QV_SEARCH_SEED=" + seed +
                  " QV_SEARCH_INPUTS=1\r\n",
              named[i]);
  }
  const std::wstring kept =
      SearchFolder() + L"harness-search-seed-" + std::to_wstring(first + 3) + L".bin";
  EXPECT_EQ(failing, ReadFileBytes(kept));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(running.c_str()))
      << "the journal outlived the search";
  DeleteFileW(kept.c_str());
}

// The bounds are seen to hold: a reader that runs past the time bound, one
// that asks for more memory than the bound (touched or not, granted or not),
// and one that writes more to disk than its bound, each fail the search at
// their first input.
QV_STARTS_THREADS("InputSearchTest.AReaderPastItsTimeOrMemoryBoundFails",
                  "gtest's interception of a failure keeps a thread-local value, whose Windows "
                  "form starts a watcher thread");
TEST(InputSearchTest, AReaderPastItsTimeOrMemoryBoundFails) {
  const std::vector<std::string> seeds = {"0123456789abcdef"};
  unsigned ran = 0;
  uint64_t slow = 0;
  // A reader that works past the bound, and one that waits past four times
  // the bound (what a hang does), each by the clock the search reads,
  // however coarse.
  struct Slow {
    const char* what;
    bool works;
    const char* message;
  } slows[] = {{"works", true, "ms of processor time"}, {"waits", false, "took "}};
  for (const Slow& s : slows) {
    SCOPED_TRACE(s.what);
    ran = 0;
    EXPECT_NONFATAL_FAILURE(
        {
          InputSearch search("harness slow reader", 3, "", 1);
          slow = search.FirstSeed();
          search.SetTimeBound(50);
          search.Run(seeds, [&](const std::string&, std::string&) {
            ++ran;
            const ULONGLONG start = GetTickCount64();
            const ULONGLONG start_work = ProcessorMs();
            volatile unsigned spin = 0;
            if (s.works) {
              // Past the bound in the processor's time, however loaded the
              // machine (the wall clock only ends a machine that gives none).
              while (ProcessorMs() - start_work <= 200 && GetTickCount64() - start < 60000) ++spin;
            } else {
              while (GetTickCount64() - start <= 300) Sleep(20);
            }
            return true;
          });
        },
        s.message);
    EXPECT_EQ(1u, ran) << "the search goes on after an input past its time bound";
  }
  // A reader that waits for a while, within four times the bound, as a
  // loaded machine makes any reader do, passes.
  {
    InputSearch search("harness slow reader", 2, "", 1);
    search.SetTimeBound(100);
    EXPECT_EQ(2u, search.Run(seeds, [&](const std::string&, std::string&) {
      Sleep(250);
      return true;
    }));
  }

  // Memory the reader reserves and never touches, and a block it asks for
  // and is refused: the bound sees what was asked, not the pages touched.
  struct Greedy {
    const char* what;
    std::function<bool()> ask;
    const char* message;
  } greedy[] = {
      {"reserved, never touched",
       [] {
         void* memory = VirtualAlloc(nullptr, 256u << 20, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
         if (memory == nullptr) return false;
         VirtualFree(memory, 0, MEM_RELEASE);
         return true;
       },
       "asked for a block of"},
      {"refused by malloc",
       [] {
         void* block = std::malloc(static_cast<size_t>(-1) - 4096);
         std::free(block);
         return block == nullptr;
       },
       "asked for a block of"},
      {"many small blocks held at once",
       [] {
         std::vector<void*> blocks;
         for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(64u << 10));
         for (void* block : blocks) std::free(block);
         return true;
       },
       "bytes more at once"},
  };
  std::vector<uint64_t> kept;
  for (const Greedy& g : greedy) {
    SCOPED_TRACE(g.what);
    ran = 0;
    EXPECT_NONFATAL_FAILURE(
        {
          InputSearch search("harness greedy reader", 3, "", 1);
          search.SetMemoryBound(1u << 20, 0);
          kept.push_back(search.FirstSeed());
          search.Run(seeds, [&](const std::string&, std::string& why) {
            ++ran;
            if (!g.ask()) why = "the ask did not go as planned";  // not the failure expected
            return why.empty();
          });
        },
        g.message);
    EXPECT_EQ(1u, ran) << "the search goes on after an input past its memory bound";
  }

  // Bytes written to a disk file, for a search that bounds them.
  ScopedTempDir dir;
  ran = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        InputSearch search("harness writer", 3, "", 1);
        search.SetDiskBound(1u << 20, 0);
        kept.push_back(search.FirstSeed());
        search.Run(seeds, [&](const std::string&, std::string&) {
          ++ran;
          return WriteFileBytes(dir.Join(L"big"), std::string(2u << 20, 'x'));
        });
      },
      "bytes to disk");
  EXPECT_EQ(1u, ran);
  DeleteFileW((SearchFolder() + L"harness-slow-reader-seed-" + std::to_wstring(slow) + L".bin").c_str());
  for (size_t i = 0; i < kept.size(); ++i) {
    const wchar_t* reader = i + 1 < kept.size() ? L"harness-greedy-reader" : L"harness-writer";
    DeleteFileW((SearchFolder() + reader + L"-seed-" + std::to_wstring(kept[i]) + L".bin").c_str());
  }
}

// The test command's run starts from the search's fixed base and runs its
// corpus first; an exploring run starts from a base of its own each time and
// leaves the corpus out; the input of a seed is the same in every run that
// reaches it.
TEST(InputSearchTest, RunsStartFromTheFixedBaseOrExploreAndASeedGivesItsInputAgain) {
  if (std::getenv("QV_SEARCH_SEED") != nullptr) GTEST_SKIP() << "QV_SEARCH_SEED names the base";
  const char* explore = std::getenv("QV_SEARCH_EXPLORE");
  const std::string was = explore == nullptr ? std::string() : explore;
  struct Restore {
    std::string value;
    bool set;
    ~Restore() { _putenv_s("QV_SEARCH_EXPLORE", set ? value.c_str() : ""); }
  } restore{was, explore != nullptr};

  _putenv_s("QV_SEARCH_EXPLORE", "");
  {
    const InputSearch first("harness rotation", 1, "", 4242), second("harness rotation", 1, "", 4242);
    EXPECT_EQ(4242u, first.FirstSeed());
    EXPECT_EQ(4242u, second.FirstSeed());
  }
  {
    // A corpus of the harness's own: its seeds come first, then the base.
    SearchSeeds seeds("harness-corpus", "QV_HARNESS_CORPUS_SEED", 1000, 3);
    std::vector<uint64_t> ran;
    for (const uint64_t seed : seeds) ran.push_back(seed);
    EXPECT_EQ((std::vector<uint64_t>{664221175, 7, 1000, 1001, 1002}), ran);
    EXPECT_EQ(5u, seeds.Tried());
  }
  _putenv_s("QV_SEARCH_EXPLORE", "1");
  const InputSearch first("harness rotation", 1, "", 4242), second("harness rotation", 1, "", 4242);
  EXPECT_NE(first.FirstSeed(), second.FirstSeed());
  EXPECT_NE(4242u, first.FirstSeed());
  {
    SearchSeeds seeds("harness-corpus", "QV_HARNESS_CORPUS_SEED", 1000, 3);
    EXPECT_TRUE(seeds.Corpus().empty()) << "an exploring run ran the corpus";
    EXPECT_NE(1000u, seeds.Base());
  }
  std::vector<std::string> inputs;
  for (int run = 0; run < 2; ++run) {
    std::mt19937_64 random(first.FirstSeed());
    inputs.push_back(first.Mutate("0123456789abcdef", {"0123456789abcdef"}, random));
  }
  EXPECT_EQ(inputs[0], inputs[1]);
}

// The edits the readers' searches rely on reach their targets: a token of
// the dictionary is put in, two fields are set so that their product
// crosses 2^32 (and a cap of 64 MiB), and an input grows to what its header
// declares.
TEST(InputSearchTest, TokensPairedFieldsAndDeclaredSizesAreReached) {
  InputSearch search("harness edits", 1, "", 1);
  search.AddTokens({"Transfer-Encoding: chunked\r\n"});
  // Two 4-byte little-endian fields at 0 and 4; the size declared at 8.
  search.SetFieldPairs([](const std::string&) {
    return std::vector<std::pair<InputSearch::Field, InputSearch::Field>>{
        {{0, 4, false}, {4, 4, false}}};
  });
  search.SetDeclaredSize([](const std::string& input) -> uint64_t {
    return input.size() >= 12 ? static_cast<uint8_t>(input[8]) * 1024u : 0;
  }, 1u << 20);
  std::string seed(16, '\0');
  seed[0] = 3, seed[4] = 5, seed[8] = 100;
  bool token = false, past32 = false, past26 = false, grown = false;
  for (uint64_t s = 1; s <= 4000; ++s) {
    std::mt19937_64 random(s);
    const std::string out = search.Mutate(seed, {seed}, random);
    token |= out.find("Transfer-Encoding: chunked") != std::string::npos;
    grown |= out.size() >= 100 * 1024;
    if (out.size() >= 8) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, out.data(), 4);
      std::memcpy(&b, out.data() + 4, 4);
      const uint64_t product = static_cast<uint64_t>(a) * b;
      past32 |= product > 0xFFFFFFFFull && product < (uint64_t{1} << 34);
      past26 |= product >= (uint64_t{1} << 26) && product < (uint64_t{1} << 27);
    }
  }
  EXPECT_TRUE(token) << "no token put in";
  EXPECT_TRUE(past32) << "no pair whose product crosses 2^32";
  EXPECT_TRUE(past26) << "no pair whose product lands past 64 MiB";
  EXPECT_TRUE(grown) << "no input grown to its declared size";
}

// A token lands in a text field in the field's coding with the frame around
// it kept true (its length field and an offset behind it move with it), and
// a size field is set just under its own value.
TEST(InputSearchTest, TextFieldsTakeTokensInTheirFrameAndSizesAreNudged) {
  InputSearch search("harness text fields", 1, "", 1);
  search.AddTokens({"..\\"});
  // A 4-byte length, that many bytes of UTF-16LE name, and a 4-byte offset
  // of the 'X' behind them.
  const auto frame = [](const std::string& input, uint32_t& length, uint32_t& offset) {
    if (input.size() < 4) return false;
    std::memcpy(&length, input.data(), 4);
    if (length > input.size() - 4 || input.size() - 4 - length < 4) return false;
    std::memcpy(&offset, input.data() + 4 + length, 4);
    return offset < input.size() && input[offset] == 'X';
  };
  search.SetTextFields([&](const std::string& input) {
    uint32_t length = 0, offset = 0;
    std::vector<InputSearch::TextField> texts;
    if (frame(input, length, offset)) {
      texts.push_back({4, length, 2, {{0, 4, false}, {4 + length, 4, false}}, 0});
    }
    return texts;
  });
  search.SetSizeFields([](const std::string&) {
    return std::vector<InputSearch::Field>{{0, 4, false}};
  });
  // A name of four characters, which a token of three changes in size
  // unless it is written over three of them.
  std::string seed("\x08\0\0\0a\0b\0c\0d\0\x10\0\0\0X", 17);
  const std::string wide(".\0.\0\\\0", 6);
  bool landed = false, nudged = false;
  for (uint64_t s = 1; s <= 4000; ++s) {
    std::mt19937_64 random(s);
    const std::string out = search.Mutate(seed, {seed}, random);
    uint32_t length = 0, offset = 0;
    landed |= frame(out, length, offset) && out.substr(4, length).find(wide) != std::string::npos &&
              length != 8 && length % 2 == 0 && offset == 8 + length;
    nudged |= out.size() == seed.size() && out.compare(1, 16, seed, 1, 16) == 0 && out[0] == 7;
  }
  EXPECT_TRUE(landed) << "no token in the name, grown or shrunk with its frame kept";
  EXPECT_TRUE(nudged) << "no size field set one under its value";
}

// A total and its parts (SetTotals) are moved apart and together: the total
// alone, a part with the total, a part against another; and a text in a
// fixed slot is set to another's text spelled otherwise, in place, the
// input's size kept.
TEST(InputSearchTest, TotalsMoveAndTextsTakeAnothersNameRespelled) {
  InputSearch search("harness totals", 1, "", 1);
  search.AddTokens({"..\\"});
  // A total at 0 of the parts at 4 and 8; two names in slots of 8 bytes at
  // 12 and 20.
  search.SetTotals([](const std::string&) {
    return std::vector<InputSearch::Total>{{{0, 4, false}, {{4, 4, false}, {8, 4, false}}}};
  });
  search.SetTextFields([](const std::string& input) {
    std::vector<InputSearch::TextField> texts;
    for (size_t at : {12u, 20u}) {
      if (input.size() < at + 8) continue;
      size_t size = 0;
      while (size < 8 && input[at + size] != '\0') ++size;
      texts.push_back({at, size, 1, {}, 8});
    }
    return texts;
  });
  std::string seed(28, '\0');
  seed[0] = 30, seed[4] = 10, seed[8] = 20;
  seed.replace(12, 4, "name");
  seed.replace(20, 5, "other");
  bool alone = false, together = false, against = false, recased = false;
  for (uint64_t s = 1; s <= 4000; ++s) {
    std::mt19937_64 random(s);
    const std::string out = search.Mutate(seed, {seed}, random);
    if (out.size() != seed.size()) continue;
    uint32_t total = 0, a = 0, b = 0;
    std::memcpy(&total, out.data(), 4);
    std::memcpy(&a, out.data() + 4, 4);
    std::memcpy(&b, out.data() + 8, 4);
    alone |= total != 30 && a == 10 && b == 20;
    together |= total != 30 && total - 30 == a + b - 30 && (a != 10) != (b != 20);
    against |= total == 30 && a + b == 30 && a != 10;
    const std::string second = out.substr(20, 8);
    recased |= out.compare(12, 8, seed, 12, 8) == 0 && second != seed.substr(12, 8) &&
               _stricmp(second.c_str(), "name") == 0;
  }
  EXPECT_TRUE(alone) << "no total moved alone";
  EXPECT_TRUE(together) << "no part moved with its total";
  EXPECT_TRUE(against) << "no part moved against another";
  EXPECT_TRUE(recased) << "no name given another's in another case";
  // A folder in a path takes a trailing dot as well, not only the name.
  bool folder_dotted = false;
  for (uint64_t s = 1; s <= 400 && !folder_dotted; ++s) {
    std::mt19937_64 random(s);
    const std::string out = InputSearch::RespelledPath("ab\\cd\\ef", 1, random);
    folder_dotted = out == "ab.\\cd\\ef" || out == "ab\\cd.\\ef";
  }
  EXPECT_TRUE(folder_dotted) << "no folder in a path given a trailing dot";
}

// A writer through the C library under the failing folder now and then
// meets a full disk or a short write part-way, from then on or once; a file
// elsewhere never does. The C library reports each: by a count, by a flush
// that fails, or, where one write failed and the ones after it went
// through, by the stream's error flag alone.
TEST(InputSearchTest, DiskFailuresReachCStreamsUnderTheFolderOnly) {
  {
    ResourceMeter probe;
    if (!probe.Active()) GTEST_SKIP() << "this process cannot patch its modules' imports";
  }
  ScopedTempDir dir;
  const std::wstring folder = dir.Join(L"target");
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::string bytes(64 << 10, 'w');
  // Whether all of `bytes` reached `path` through a C stream, written in
  // pieces of a buffer's size and going on past a piece that failed, as a
  // writer that leaves the checking to the end does. `counted`: every
  // piece's count was whole; `flushed`: the last flush went through;
  // `flagged`: the stream's error flag was set before it closed.
  struct Said {
    bool counted = false, flushed = false, flagged = false, closed = false;
  };
  const auto write = [&](const std::wstring& path, Said& said) {
    said = Said();
    FILE* file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr) return false;
    said.counted = true;
    for (size_t at = 0; at < bytes.size(); at += 4096) {
      said.counted &= std::fwrite(bytes.data() + at, 1, 4096, file) == 4096;
    }
    said.flushed = std::fflush(file) == 0;
    said.flagged = std::ferror(file) != 0;
    said.closed = std::fclose(file) == 0;
    return ReadFileBytes(path) == bytes;
  };
  const auto sound = [](const Said& said) {
    return said.counted && said.flushed && !said.flagged && said.closed;
  };
  // Every input has a failure, so that the fifth of the inputs a qemu-user
  // run takes still meets all four kinds.
  InputSearch search("harness disk failures", 400, "", 1);
  search.InjectDiskFailures(folder, 1);
  std::set<std::string> seen;
  bool elsewhere_whole = true, denied = true, flag_alone = false;
  search.Run({std::string(40000, 'i')}, [&](const std::string&, std::string&) {
    Said inside_said, outside_said;
    const bool inside = write(folder + L"\\x", inside_said);
    elsewhere_whole &= write(dir.Join(L"y"), outside_said) && sound(outside_said);
    const std::string& injected = search.InjectedFailure();
    if (!injected.empty() && !inside) {
      seen.insert(injected.substr(0, 12));
      denied &= !sound(inside_said);  // the C library reports what the disk refused
      flag_alone |= inside_said.counted == false && inside_said.flushed && inside_said.flagged &&
                    injected.compare(0, 9, "one write") == 0;
    }
    return true;
  });
  EXPECT_TRUE(elsewhere_whole) << "a write outside the folder failed";
  EXPECT_EQ(1u, seen.count("writes faili")) << "no full disk met";
  EXPECT_EQ(1u, seen.count("writes short")) << "no short write met";
  EXPECT_EQ(1u, seen.count("one write fa")) << "no full disk met once";
  EXPECT_EQ(1u, seen.count("one write sh")) << "no short write met once";
  EXPECT_TRUE(denied) << "a C stream took a failed write for a whole one";
  EXPECT_TRUE(flag_alone) << "no write failing once behind a flush that went through";
}

// A staged write under the failing folder now and then has its commit fail
// at the flush or at the move, and is then refused with the target kept;
// one elsewhere always commits.
TEST(InputSearchTest, CommitFailuresReachStagedWritesUnderTheFolderOnly) {
  ScopedTempDir dir;
  const std::wstring folder = dir.Join(L"target");
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::string bytes(4096, 's');
  // Whether the commit said it put `bytes` at `path`; `kept` whether the
  // file holds what it held before when it did not.
  const auto stage = [&](const std::wstring& path, bool& kept) {
    const std::string before = ReadFileBytes(path);
    ZnLib::ZNStagedFile staged(path);
    FILE* file = staged.Open();
    const bool said = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) ==
                                              bytes.size() &&
                      staged.Commit();
    kept = said ? ReadFileBytes(path) == bytes : ReadFileBytes(path) == before;
    return said;
  };
  const std::wstring older = dir.Join(L"older");
  ASSERT_TRUE(WriteFileBytes(older, "older"));
  InputSearch search("harness commit failures", 200, "", 1);
  search.InjectDiskFailures(folder, 1);
  std::set<std::string> seen;
  bool elsewhere = true, refusals_kept = true;
  search.Run({std::string(64, 'i')}, [&](const std::string&, std::string& why) {
    // Copied in by the system, below the writes that fail.
    if (!CopyFileW(older.c_str(), (folder + L"\\x").c_str(), FALSE)) {
      why = "the older file could not be written";
      return false;
    }
    bool kept_inside = false, kept_outside = false;
    const bool inside = stage(folder + L"\\x", kept_inside);
    elsewhere &= stage(dir.Join(L"y"), kept_outside) && kept_outside;
    refusals_kept &= kept_inside;
    const std::string& injected = search.InjectedFailure();
    if (!inside && injected.find("at the commit") != std::string::npos) {
      seen.insert(injected.substr(0, 14));
    }
    return true;
  });
  EXPECT_TRUE(elsewhere) << "a staged write outside the folder failed";
  EXPECT_TRUE(refusals_kept) << "a staged write left a target neither old nor new";
  EXPECT_EQ(1u, seen.count("the flush to d")) << "no failing flush met";
  EXPECT_EQ(1u, seen.count("the move into ")) << "no failing move met";
}

// An injected failure fires only where the call meets it: a room past all
// that is written, or a seeming end past the file's own, changes nothing.
// The search counts as fired exactly the failures a reader saw, and a
// failing input's report says which its failure was.
QV_STARTS_THREADS("InputSearchTest.AnInjectedFailureIsCountedAndToldAsFiredOrNot",
                  "gtest's interception of a failure keeps a thread-local value, whose Windows "
                  "form starts a watcher thread");
TEST(InputSearchTest, AnInjectedFailureIsCountedAndToldAsFiredOrNot) {
  ScopedTempDir dir;
  const std::string bytes(100, 'r');
  const std::wstring source = dir.Join(L"source");
  ASSERT_TRUE(WriteFileBytes(source, bytes));
  // Whether reading the 100 bytes in one call, or writing them in one, went
  // otherwise than the disk would have had it.
  const auto met = [&] {
    bool otherwise = false;
    char buffer[200];
    DWORD got = 0;
    ZnLib::ZNFile in;
    if (in.Create(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
      otherwise |= !in.Read(buffer, sizeof(buffer), got) || got != bytes.size();
    }
    DWORD wrote = 0;
    ZnLib::ZNFile out;
    if (out.Create(dir.Join(L"target"), GENERIC_WRITE, 0, CREATE_ALWAYS,
                   FILE_ATTRIBUTE_NORMAL)) {
      otherwise |= !out.Write(bytes.data(), static_cast<DWORD>(bytes.size()), wrote);
    }
    return otherwise;
  };
  InputSearch search("harness fired failures", 200, "", 1);
  search.InjectFileFailures(true, 1);
  unsigned ran = 0, seen = 0;
  search.Run({std::string(16, 'i')}, [&](const std::string&, std::string&) {
    ++ran;
    seen += met() ? 1 : 0;
    return true;
  });
  EXPECT_EQ(ran, search.FailuresDrawn());
  EXPECT_EQ(seen, search.FailuresFired());
  EXPECT_GT(seen, 0u) << "no failure fired";
  EXPECT_LT(seen, ran) << "every failure fired";

  // A reader that touches no file meets none of them; one that fails where
  // it met one is told so.
  EXPECT_NONFATAL_FAILURE(
      {
        InputSearch untouched("harness unfired failure", 1, "", 1);
        untouched.InjectFileFailures(true, 1);
        untouched.Run({"i"}, [](const std::string&, std::string& why) {
          why = "failed";
          return false;
        });
      },
      "; injected, did not fire: ");
  EXPECT_NONFATAL_FAILURE(
      {
        InputSearch touched("harness fired failure", 200, "", 1);
        touched.InjectFileFailures(true, 1);
        touched.Run({std::string(16, 'i')}, [&](const std::string&, std::string& why) {
          why = "met";
          return !met();
        });
      },
      "; injected and fired: ");
  for (const wchar_t* name : {L"harness-unfired-failure", L"harness-fired-failure"}) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = SearchFolder() + name + L"-seed-*.bin";
    const HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      DeleteFileW((SearchFolder() + found.cFileName).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
}

// A fault inside the reader keeps the input before anything else runs.
LONG CALLBACK ResumeRaised(EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
                 pointers->ExceptionRecord->ExceptionFlags == 0
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

TEST(InputSearchTest, AFaultInTheReaderKeepsItsInput) {
  // Called after the search's own handler, it resumes the raised fault.
  PVOID resume = AddVectoredExceptionHandler(0, &ResumeRaised);
  ASSERT_NE(nullptr, resume);
  std::string faulting;
  InputSearch search("harness fault", 2, "", 1);
  search.Run({"fedcba9876543210"}, [&](const std::string& input, std::string&) {
    if (faulting.empty()) {
      faulting = input;
      RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    }
    return true;
  });
  RemoveVectoredExceptionHandler(resume);
  const std::wstring kept =
      SearchFolder() + L"harness-fault-seed-" + std::to_wstring(search.FirstSeed()) + L".bin";
  EXPECT_EQ(faulting, ReadFileBytes(kept));
  DeleteFileW(kept.c_str());
}

}  // namespace
}  // namespace qvtest
