#ifndef SRC_CLASSROOM_QV_PAPER_CACHE_H_
#define SRC_CLASSROOM_QV_PAPER_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_mutex.h"

namespace ZnLib {

// The exam papers the local server answers "/api2/get_exam_question" from:
// the exam context a login names (school, classroom, record), its cached
// paper, and a few papers of other ids. No HTTP and no fetching: the server
// looks a request up here, fetches what is missing and hands the reply in.
//
// The context's paper is the one the teacher gave (Give) or the first
// servable one fetched for it. A login with no exam running names record 0:
// the class then asks with the record of the exam started later, which is
// learnt once, until the next Begin: after Give named the teacher's paper,
// the first record of the login's school and classroom whose fetched paper
// has the same question ids becomes the context and is answered with the
// teacher's paper (a paper of those ids kept before Give is learnt from at
// once). A paper of other ids never moves the context or its paper: it is
// kept apart, at most kMaxOtherPapers of them, the one used least recently
// going first.
//
// Any thread; one lock inside.
class QVPaperCache {
 public:
  // The ids a paper request names.
  struct Key {
    std::wstring school_id;
    std::wstring classroom_id;
    int64_t record_id = 0;
    bool operator==(const Key& other) const;
  };

  static constexpr size_t kMaxOtherPapers = 4;

  QVPaperCache() = default;
  QVPaperCache(const QVPaperCache&) = delete;
  QVPaperCache& operator=(const QVPaperCache&) = delete;

  // Whether `reply` is a paper worth serving: a JSON object whose "code" is
  // the integer 0 (a proxy's error page, a "code" 1 is none).
  static bool IsServable(const std::string& reply);

  // A login: `context` is the exam context from now on. The kept papers of
  // other ids go; the context's paper goes unless the context is the same.
  void Begin(const Key& context);
  // The teacher's paper for the context; false (and nothing changes) for a
  // reply that is not servable.
  bool Give(const std::string& paper);
  // The context's paper; empty when none is cached.
  std::string Paper();
  // The context's record (learnt, or as Begin named it).
  int64_t RecordId();
  bool IsContext(const Key& key);

  // The paper for a request to `uri`, once a request to the same address was
  // found to match the context's paper; empty otherwise.
  std::string ForAddress(const std::string& uri);
  // The paper cached for `key` (the context's, remembering `uri` as matching
  // it, or one of other ids, then used most recently); empty when none is.
  std::string Find(const Key& key, const std::string& uri);
  // A fetched reply for `key`, `servable` when it came whole and
  // IsServable: caches it as the rules above say and gives the paper the
  // requests for `key` are to be answered with (empty: the reply itself).
  std::string Take(const Key& key, const std::string& reply, bool servable);

 private:
  bool IsContextLocked(const Key& key) const;
  // While the record is still to be learnt, makes `key` the context when it
  // names the login's school and classroom and `reply` has the question ids
  // of the paper Give named since Begin; whether it did.
  bool LearnRecordLocked(const Key& key, const std::string& reply);
  std::string OtherPaperLocked(const Key& key);

  ZNMutex mutex_;
  Key context_;
  // Set by a login that named no exam (record 0) until the class's record is
  // learnt.
  bool learn_record_ = false;
  // The sorted question ids of the paper Give named since Begin; empty when
  // none was given (or it has none), and then nothing is learnt.
  std::vector<std::string> given_questions_;
  std::string paper_;
  // The request address last found to match the cached paper; cleared
  // whenever the paper or the context changes.
  std::string hit_uri_;
  // Papers of other ids, most recently used first.
  std::deque<std::pair<Key, std::string>> other_papers_;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_PAPER_CACHE_H_
