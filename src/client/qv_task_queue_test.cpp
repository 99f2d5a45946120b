#include "src/client/qv_task_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace ZnLib {
namespace {

struct Request {
  int type = 0;
  std::wstring url;
};

bool Same(const Request& a, const Request& b) { return a.type == b.type && a.url == b.url; }

// A page asking for the same paper again and again while the first request
// waits queues it once; whatever it asks, the queue holds no more than its
// bound, and a request taken out makes room again.
TEST(QVTaskQueueTest, EqualWaitingRequestsQueueOnceAndTheQueueIsBounded) {
  QVTaskQueue<Request> queue(3);
  EXPECT_TRUE(queue.PushUnique({10, L"/paper?id=1"}, Same));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(queue.PushUnique({10, L"/paper?id=1"}, Same));
  EXPECT_EQ(1u, queue.size());
  EXPECT_TRUE(queue.PushUnique({10, L"/paper?id=2"}, Same));
  EXPECT_TRUE(queue.PushUnique({11, L"/paper?id=1"}, Same));
  EXPECT_FALSE(queue.PushUnique({12, L"/other"}, Same));
  EXPECT_FALSE(queue.Push({12, L"/other"}));
  EXPECT_EQ(3u, queue.size());

  Request taken;
  ASSERT_TRUE(queue.Pop(taken));
  EXPECT_EQ(L"/paper?id=1", taken.url);
  // Taken out, it waits no more: asking again queues it.
  EXPECT_TRUE(queue.PushUnique({10, L"/paper?id=1"}, Same));
  EXPECT_EQ(3u, queue.size());
}

}  // namespace
}  // namespace ZnLib
