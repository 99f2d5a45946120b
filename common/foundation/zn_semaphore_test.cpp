/*
 * Checks the empty state and the upper limit of the semaphore. Counts are read through its raw
 * handle with plain Win32 calls, so the check does not lean on the Lock and Release under test.
 */
#include "common/foundation/zn_semaphore.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNSemaphore;

// Takes every count there is without waiting and gives them back.
int Count(ZNSemaphore& semaphore) {
  int count = 0;
  while (WaitForSingleObject(static_cast<void*>(semaphore), 0) == WAIT_OBJECT_0) ++count;
  // Skipped at zero because ReleaseSemaphore refuses a count of 0.
  if (count > 0) ReleaseSemaphore(static_cast<void*>(semaphore), count, nullptr);
  return count;
}

TEST(ZNSemaphoreTest, EmptySemaphoreFails) {
  ZNSemaphore semaphore;
  EXPECT_EQ(nullptr, static_cast<void*>(semaphore));
  EXPECT_FALSE(semaphore.Lock());
  EXPECT_FALSE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release(2));
  EXPECT_TRUE(semaphore.Close());
  // An initial count above the maximum is refused, and the object must stay empty.
  EXPECT_FALSE(semaphore.Create(3, 2));
  EXPECT_EQ(nullptr, static_cast<void*>(semaphore));
}

TEST(ZNSemaphoreTest, ReleaseStopsAtTheMaximum) {
  ZNSemaphore semaphore;
  ASSERT_TRUE(semaphore.Create(1, 3));
  EXPECT_EQ(1, Count(semaphore));
  EXPECT_TRUE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release(2));  // 2 + 2 > 3: refused whole
  EXPECT_EQ(2, Count(semaphore));
  EXPECT_TRUE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release());
  EXPECT_EQ(3, Count(semaphore));

  // Taking two of three leaves 1; giving back 2 then lands exactly on the maximum, which is still
  // allowed.
  EXPECT_TRUE(semaphore.Lock());
  EXPECT_TRUE(semaphore.Lock());
  EXPECT_EQ(1, Count(semaphore));
  EXPECT_TRUE(semaphore.Release(2));
  EXPECT_EQ(3, Count(semaphore));

  // Create again replaces the semaphore with a fresh one.
  ASSERT_TRUE(semaphore.Create(0, 1));
  EXPECT_EQ(0, Count(semaphore));
  EXPECT_TRUE(semaphore.Close());
  EXPECT_EQ(nullptr, static_cast<void*>(semaphore));
}

}  // namespace
