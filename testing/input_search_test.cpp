#include "testing/input_search.h"

#include <windows.h>

#include <psapi.h>

#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"

namespace qvtest {
namespace {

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
        InputSearch search("harness search", 5);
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

// The bounds are seen to hold: a reader that runs past the time bound, and
// one whose touched memory passes the memory bound, each fail the search at
// their first input.
QV_STARTS_THREADS("InputSearchTest.AReaderPastItsTimeOrMemoryBoundFails",
                  "gtest's interception of a failure keeps a thread-local value, whose Windows "
                  "form starts a watcher thread");
TEST(InputSearchTest, AReaderPastItsTimeOrMemoryBoundFails) {
  const std::vector<std::string> seeds = {"0123456789abcdef"};
  unsigned ran = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        InputSearch search("harness slow reader", 3);
        search.SetTimeBound(50);
        search.Run(seeds, [&](const std::string&, std::string&) {
          ++ran;
          // Past the bound by the clock the search reads, however coarse.
          const ULONGLONG start = GetTickCount64();
          while (GetTickCount64() - start <= 200) Sleep(20);
          return true;
        });
      },
      "took ");
  EXPECT_EQ(1u, ran) << "the search goes on after an input past its time bound";

  // Memory the reader touches, well past the process's peak so far: the
  // bound sees the peak working set, not what was only reserved.
  ran = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        InputSearch search("harness greedy reader", 3);
        search.SetMemoryBound(1u << 20, 0);
        search.Run(seeds, [&](const std::string&, std::string& why) {
          ++ran;
          PROCESS_MEMORY_COUNTERS counters = {};
          GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
          const size_t size = counters.PeakWorkingSetSize + (64u << 20);
          char* memory = static_cast<char*>(
              VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
          if (memory == nullptr) {
            why = "no memory to touch";  // a failure, but not the one expected
            return false;
          }
          for (size_t at = 0; at < size; at += 4096) memory[at] = 1;
          VirtualFree(memory, 0, MEM_RELEASE);
          return true;
        });
      },
      "the peak working set grew by");
  EXPECT_EQ(1u, ran) << "the search goes on after an input past its memory bound";
  for (const wchar_t* reader : {L"harness-slow-reader", L"harness-greedy-reader"}) {
    const char* env = std::getenv("QV_SEARCH_SEED");
    DeleteFileW((SearchFolder() + reader + L"-seed-" +
                 std::to_wstring(env != nullptr ? std::strtoull(env, nullptr, 10) : 1) + L".bin")
                    .c_str());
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
  InputSearch search("harness fault", 2);
  search.Run({"fedcba9876543210"}, [&](const std::string& input, std::string&) {
    if (faulting.empty()) {
      faulting = input;
      RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    }
    return true;
  });
  RemoveVectoredExceptionHandler(resume);
  const char* env = std::getenv("QV_SEARCH_SEED");
  const std::wstring kept = SearchFolder() + L"harness-fault-seed-" +
                            std::to_wstring(env != nullptr ? std::strtoull(env, nullptr, 10) : 1) +
                            L".bin";
  EXPECT_EQ(faulting, ReadFileBytes(kept));
  DeleteFileW(kept.c_str());
}

}  // namespace
}  // namespace qvtest
