#include "src/classroom/qv_paper_cache.h"
#include "testing/search_seed.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ZnLib {
namespace {

using Key = QVPaperCache::Key;

Key KeyOf(const std::wstring& school, int64_t record) {
  Key key;
  key.school_id = school;
  key.classroom_id = L"c1";
  key.record_id = record;
  return key;
}

std::string Address(const Key& key) {
  char text[160];
  std::snprintf(text, sizeof(text), "/api2/get_exam_question?school_id=%ls&classroom_id=%ls&record_id=%lld",
                key.school_id.c_str(), key.classroom_id.c_str(),
                static_cast<long long>(key.record_id));
  return text;
}

// The web API's paper of a record, as the class fetches it: the questions
// of record 77 are the teacher's (101) at every school, so only the school
// and classroom tell the class's record from another school's.
std::string WebApiPaper(const Key& key) {
  const std::string question = key.record_id == 77 ? "101" : std::to_string(key.record_id);
  char text[256];
  std::snprintf(text, sizeof(text),
                R"({"code":0,"data":{"paper":{"1":[{"question":[{"id":"%s"}]}]},"school":"%ls"}})",
                question.c_str(), key.school_id.c_str());
  return text;
}

// A request as the local server answers it: the address known to match, the
// cached paper, or a fetch handed in.
std::string Ask(QVPaperCache& cache, const Key& key) {
  const std::string uri = Address(key);
  std::string paper = cache.ForAddress(uri);
  if (paper.empty()) paper = cache.Find(key, uri);
  if (!paper.empty()) return paper;
  const std::string reply = WebApiPaper(key);
  paper = cache.Take(key, reply, QVPaperCache::IsServable(reply));
  return paper.empty() ? reply : paper;
}

// Random orders of the requests around an exam started after a login with
// no exam running: the class (record 77), a stale client of the same class
// (record 7), machines of other schools, and the teacher's paper given at a
// random step. Whatever the order, the stale client never gets the teacher's
// paper, and once the teacher's paper was given the class always does.
// QV_LEARN_SEED replays a run, QV_LEARN_ROUNDS makes it longer.
TEST(QVPaperCacheTest, AnyOrderOfRequestsLearnsOnlyTheClassesRecord) {
  const char* more = std::getenv("QV_LEARN_ROUNDS");
  const int rounds = more ? atoi(more) : 64;
  qvtest::SearchSeeds seeds("paper-cache-request-orders", "QV_LEARN_SEED", 1217012, 1,
                            "runs of " + std::to_string(rounds) + " rounds");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    const std::string teacher =
        R"({"code":0,"data":{"1":[{"question":[{"id":"101"}]}],"2":[],"3":[]}})";
    std::mt19937 random(seed);
    const int kSteps = 12;
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
      QVPaperCache cache;
      cache.Begin(KeyOf(L"s1", 0));
      const int exam_starts = static_cast<int>(random() % kSteps);
      bool started = false;
      for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                     ", step " + std::to_string(step));
        if (step == exam_starts) {
          ASSERT_TRUE(cache.Give(teacher));
          started = true;
        }
        switch (random() % 4) {
          case 0: {
            const std::string paper = Ask(cache, KeyOf(L"s1", 77));
            if (started) {
              EXPECT_EQ(teacher, paper) << "the class did not get the teacher's paper";
            }
            break;
          }
          case 1:
            EXPECT_NE(teacher, Ask(cache, KeyOf(L"s1", 7)))
                << "the stale client got the teacher's paper";
            break;
          default:  // another school's machine
            EXPECT_NE(teacher, Ask(cache, KeyOf(L"x" + std::to_wstring(random() % 6),
                                                random() % 2 ? 7 : 77)))
                << "another school got the teacher's paper";
            break;
        }
      }
      if (!started) {
        ASSERT_TRUE(cache.Give(teacher));
      }
      EXPECT_EQ(teacher, Ask(cache, KeyOf(L"s1", 77)));
      EXPECT_EQ(77, cache.RecordId());
      EXPECT_NE(teacher, Ask(cache, KeyOf(L"s1", 7)));
    }
  }
}

// The request manager hands over every paper-by-id reply: one that is an
// error must not become what late or restarted students download.
TEST(QVPaperCacheTest, APaperReplyThatIsAnErrorLeavesTheServedPaper) {
  QVPaperCache cache;
  const Key context = KeyOf(L"s1", 77);
  cache.Begin(context);
  const std::string good = "{\"code\":0,\"paper\":\"given\"}";
  ASSERT_TRUE(cache.Give(good));
  const std::string errors[] = {
      "<html><body><h1>502 Bad Gateway</h1></body></html>",
      "{\"code\":1,\"msg\":\"exam not found\"}",
      "{\"code\":\"0\",\"data\":{}}",  // a code that is no integer
      "{\"data\":{}}",
      "[{\"code\":0}]",
      "",
  };
  for (const std::string& reply : errors) {
    EXPECT_FALSE(cache.Give(reply)) << reply;
    EXPECT_FALSE(QVPaperCache::IsServable(reply)) << reply;
    EXPECT_EQ(good, cache.Paper()) << reply;
    EXPECT_EQ(good, cache.Find(context, Address(context))) << "served from the kept paper";
  }
}

}  // namespace
}  // namespace ZnLib
