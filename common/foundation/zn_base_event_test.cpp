/*
 * Exercises the event wrapper against real kernel events: the empty state, both reset modes, named
 * events shared by several objects, re-creation and waking a waiting thread. Results are compared
 * as Win32 codes, with the thread's last error checked where Create reports an existing name
 * through it. Named tests build their names with UniqueName and rely on the lifetime of the local
 * objects, since a named event vanishes with its last handle.
 */
#include "common/foundation/zn_base_event.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"

namespace {

using ZnLib::ZNBaseEvent;

// Typed as unsigned long, like the results of the event's methods, so that EXPECT_EQ compares
// values of one type.
constexpr unsigned long kTimeout = WAIT_TIMEOUT;
constexpr unsigned long kFailed = WAIT_FAILED;

// Named objects live in the session the test programs share: keep names apart.
std::wstring UniqueName(const wchar_t* what) {
  // The process id keeps simultaneous runs apart, and `what` separates the events within one run.
  return L"QVTest-ZNBaseEvent-" + std::to_wstring(GetCurrentProcessId()) + L"-" + what +
         L"-a-name-long-enough-to-need-heap-storage";
}

TEST(ZNBaseEventTest, EmptyEvent) {
  ZNBaseEvent event;
  EXPECT_FALSE(event.IsCreated());
  EXPECT_EQ(nullptr, static_cast<void*>(event));
  EXPECT_STREQ(L"", event.Name());
  EXPECT_EQ(kFailed, event.TimeLock(0));
  // With no handle, Lock must return an error at once; a real wait without time-out would hang the
  // test here.
  EXPECT_EQ(kFailed, event.Lock());
  EXPECT_NE(0ul, event.Set());
  EXPECT_EQ(0ul, event.Close());
}

TEST(ZNBaseEventTest, ManualAndAutoReset) {
  struct Case {
    bool manual_reset;
    bool initial_state;
    unsigned long first_wait;
    unsigned long second_wait;  // after the first one succeeded, or after Set
  };
  const Case cases[] = {
      {true, false, kTimeout, 0},  // manual, unsignalled: Set then stays set
      {true, true, 0, 0},
      {false, false, kTimeout, 0},  // auto: Set releases exactly one wait
      {false, true, 0, kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "manual " << c.manual_reset << " initial " << c.initial_state);
    ZNBaseEvent event;
    ASSERT_EQ(0ul, event.Create(c.manual_reset, c.initial_state, nullptr, nullptr));
    EXPECT_TRUE(event.IsCreated());
    EXPECT_STREQ(L"", event.Name());
    EXPECT_EQ(c.first_wait, event.TimeLock(20));
    // Only an event that began unsignalled is set here. One that began signalled goes straight to
    // the second wait, which shows whether the first wait used up the signal: auto-reset times
    // out, manual-reset gives 0.
    if (c.first_wait == kTimeout) {
      EXPECT_EQ(0ul, event.Set());
    }
    EXPECT_EQ(c.second_wait, event.TimeLock(20));

    EXPECT_EQ(0ul, event.Set());
    EXPECT_EQ(0ul, event.Lock());
    // Lock consumed the signal of an auto-reset event, while a manual-reset event stays signalled
    // until the Reset below.
    EXPECT_EQ(c.manual_reset ? 0ul : kTimeout, event.TimeLock(0));
    EXPECT_EQ(0ul, event.Reset());
    EXPECT_EQ(kTimeout, event.TimeLock(0));

    EXPECT_EQ(0ul, event.Close());
    EXPECT_FALSE(event.IsCreated());
    EXPECT_EQ(kFailed, event.TimeLock(0));
  }
}

TEST(ZNBaseEventTest, NamedEventAlreadyExistsShowsInLastError) {
  const std::wstring name = UniqueName(L"instance");
  ZNBaseEvent first;
  // Plants an unrelated error so that a value left by earlier code cannot decide the check after
  // Create.
  SetLastError(ERROR_INVALID_DATA);
  ASSERT_EQ(0ul, first.Create(true, false, name.c_str(), nullptr));
  EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(name, first.Name());

  ZNBaseEvent second;
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_EQ(0ul, second.Create(true, false, name.c_str(), nullptr));
  // Create returned 0 here too, so only the last error tells the second instance from the first.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_TRUE(second.IsCreated());

  // One kernel object behind both.
  EXPECT_EQ(0ul, first.Set());
  EXPECT_EQ(0ul, second.TimeLock(0));

  ZNBaseEvent opened;
  EXPECT_EQ(0ul, opened.Open(EVENT_ALL_ACCESS, false, name.c_str()));
  EXPECT_EQ(name, opened.Name());
  EXPECT_EQ(0ul, opened.Reset());
  // The Reset made through `opened` shows in `first`, as all three handles refer to one event.
  EXPECT_EQ(kTimeout, first.TimeLock(0));

  ZNBaseEvent missing;
  EXPECT_EQ(static_cast<unsigned long>(ERROR_FILE_NOT_FOUND),
            missing.Open(EVENT_ALL_ACCESS, false, UniqueName(L"missing").c_str()));
  EXPECT_FALSE(missing.IsCreated());
}

TEST(ZNBaseEventTest, CreatingAgainClosesTheOldHandle) {
  const std::wstring old_name = UniqueName(L"old");
  const std::wstring new_name = UniqueName(L"new");
  ZNBaseEvent holder;  // keeps the new name alive before the re-create
  ASSERT_EQ(0ul, holder.Create(true, false, new_name.c_str(), nullptr));

  ZNBaseEvent event;
  ASSERT_EQ(0ul, event.Create(true, false, old_name.c_str(), nullptr));
  // Replaces the only handle to the old name, while `holder` makes the new name one that already
  // exists.
  ASSERT_EQ(0ul, event.Create(true, false, new_name.c_str(), nullptr));
  // Closing the old handle did not hide the new one's ERROR_ALREADY_EXISTS.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(new_name, event.Name());

  // Nothing holds the old event any more, so it is gone.
  ZNBaseEvent probe;
  EXPECT_EQ(static_cast<unsigned long>(ERROR_FILE_NOT_FOUND),
            probe.Open(EVENT_ALL_ACCESS, false, old_name.c_str()));
}

QV_STARTS_THREADS("ZNBaseEventTest.SetOnAnotherThreadWakesLock", "calls from a second thread");
TEST(ZNBaseEventTest, SetOnAnotherThreadWakesLock) {
  ZNBaseEvent event;
  ASSERT_EQ(0ul, event.Create(false, false, nullptr, nullptr));
  std::thread setter([&] {
    // Gives the main thread time to enter Lock. Should Set come first all the same, the event
    // stays signalled and Lock returns at once, so the test does not depend on timing.
    Sleep(50);
    event.Set();
  });
  EXPECT_EQ(0ul, event.Lock());
  // Joined before `event` goes out of scope, because the thread uses it by reference.
  setter.join();
}

}  // namespace
