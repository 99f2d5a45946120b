#include "src/classroom/qv_paper_cache.h"

#include <algorithm>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

bool IsJsonObject(const std::string& text, ZNJsonValue& root) {
  return !text.empty() && ZNJsonReader().Parse(text, root, false) && root.IsObject();
}

// The ids of a paper reply's questions, sorted, which name the paper: the
// teacher's paper holds its groups in "data", the class's reply in
// "data"."paper"; a group is an array of sections, each with a "question"
// array. Empty for a reply that holds no question.
std::vector<std::string> QuestionIds(const std::string& reply) {
  std::vector<std::string> ids;
  ZNJsonValue root;
  if (!IsJsonObject(reply, root)) return ids;
  ZNJsonValue data = root["data"];
  if (data.Type() != ZNJsonValue::kObject) return ids;
  const bool nested = data.IsMember("paper") && data["paper"].Type() == ZNJsonValue::kObject;
  ZNJsonValue groups = nested ? data["paper"] : data;
  for (const std::string& name : groups.GetMemberNames()) {
    ZNJsonValue group = groups[name.c_str()];
    if (group.Type() != ZNJsonValue::kArray) continue;
    for (unsigned i = 0; i < group.Size(); ++i) {
      ZNJsonValue section = group[i];
      if (section.Type() != ZNJsonValue::kObject || !section.IsMember("question")) continue;
      ZNJsonValue questions = section["question"];
      if (questions.Type() != ZNJsonValue::kArray) continue;
      for (unsigned j = 0; j < questions.Size(); ++j) {
        ZNJsonValue question = questions[j];
        ZNJsonValue id = question.IsMember("id") ? question["id"] : ZNJsonValue();
        switch (id.Type()) {
          case ZNJsonValue::kInt:
            ids.push_back(std::to_string(id.AsInt()));
            break;
          case ZNJsonValue::kUInt:
            ids.push_back(std::to_string(id.AsUInt()));
            break;
          case ZNJsonValue::kString:
            ids.push_back(id.AsString());
            break;
          default:  // counted, so that a question without an id still differs
            ids.push_back(std::string());
            break;
        }
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

bool QVPaperCache::Key::operator==(const Key& other) const {
  return record_id == other.record_id &&
         ZNStringUtils::Compare(school_id, other.school_id) == 0 &&
         ZNStringUtils::Compare(classroom_id, other.classroom_id) == 0;
}

bool QVPaperCache::IsServable(const std::string& reply) {
  ZNJsonValue root;
  return IsJsonObject(reply, root) && root.IsMember("code") && root["code"].IsInt() &&
         root["code"].AsInt() == 0;
}

void QVPaperCache::Begin(const Key& context) {
  ZNMutexLock lock(&mutex_);
  hit_uri_.clear();
  other_papers_.clear();
  // A login to another exam: the cached paper was the last exam's and is
  // not served under the new exam's ids.
  if (!IsContextLocked(context)) paper_.clear();
  // A login with no exam running names record 0: the class asks with the
  // record of the exam started later, learnt from the teacher's paper.
  learn_record_ = context.record_id == 0;
  given_questions_.clear();
  context_ = context;
}

bool QVPaperCache::Give(const std::string& paper) {
  if (!IsServable(paper)) return false;
  std::vector<std::string> questions = QuestionIds(paper);
  ZNMutexLock lock(&mutex_);
  paper_ = paper;
  hit_uri_.clear();
  given_questions_ = std::move(questions);
  // The class may have asked before the exam started: its kept paper names
  // the record at once.
  for (auto it = other_papers_.begin(); learn_record_ && it != other_papers_.end(); ++it) {
    const Key key = it->first;
    const std::string reply = it->second;
    if (LearnRecordLocked(key, reply)) break;  // its entry is gone now
  }
  return true;
}

std::string QVPaperCache::Paper() {
  ZNMutexLock lock(&mutex_);
  return paper_;
}

int64_t QVPaperCache::RecordId() {
  ZNMutexLock lock(&mutex_);
  return context_.record_id;
}

bool QVPaperCache::IsContext(const Key& key) {
  ZNMutexLock lock(&mutex_);
  return IsContextLocked(key);
}

std::string QVPaperCache::ForAddress(const std::string& uri) {
  ZNMutexLock lock(&mutex_);
  return !hit_uri_.empty() && hit_uri_ == uri ? paper_ : std::string();
}

std::string QVPaperCache::Find(const Key& key, const std::string& uri) {
  ZNMutexLock lock(&mutex_);
  if (!IsContextLocked(key)) return OtherPaperLocked(key);
  if (!paper_.empty()) hit_uri_ = uri;
  return paper_;
}

std::string QVPaperCache::Take(const Key& key, const std::string& reply, bool servable) {
  ZNMutexLock lock(&mutex_);
  if (IsContextLocked(key)) {
    // Give may have named the context's paper meanwhile: the teacher's
    // paper is kept and served.
    if (servable && paper_.empty()) {
      paper_ = reply;
      hit_uri_.clear();
    }
    return paper_;
  }
  // The class's record, whose paper has the teacher's questions: the
  // teacher's paper is served under it.
  if (servable && LearnRecordLocked(key, reply)) return paper_;
  if (servable) {
    // Other ids' paper is kept apart: the context and its paper stay.
    auto same = std::find_if(other_papers_.begin(), other_papers_.end(),
                             [&](const std::pair<Key, std::string>& kept) {
                               return kept.first == key;
                             });
    if (same != other_papers_.end()) other_papers_.erase(same);
    other_papers_.emplace_front(key, reply);
    if (other_papers_.size() > kMaxOtherPapers) other_papers_.pop_back();
  }
  return std::string();
}

bool QVPaperCache::IsContextLocked(const Key& key) const {
  return ZNStringUtils::Compare(key.school_id, context_.school_id) == 0 &&
         ZNStringUtils::Compare(key.classroom_id, context_.classroom_id) == 0 &&
         key.record_id == context_.record_id;
}

bool QVPaperCache::LearnRecordLocked(const Key& key, const std::string& reply) {
  if (!learn_record_ || given_questions_.empty() || key.record_id == 0 ||
      ZNStringUtils::Compare(key.school_id, context_.school_id) != 0 ||
      ZNStringUtils::Compare(key.classroom_id, context_.classroom_id) != 0 ||
      QuestionIds(reply) != given_questions_) {
    return false;
  }
  // Once: later records are kept apart like any other ids, so the class's
  // paper is never among those that can be pushed out.
  learn_record_ = false;
  context_.record_id = key.record_id;
  hit_uri_.clear();
  other_papers_.erase(std::remove_if(other_papers_.begin(), other_papers_.end(),
                                     [&](const std::pair<Key, std::string>& kept) {
                                       return kept.first == key;
                                     }),
                      other_papers_.end());
  ZN_LOG_INFO(L"HttpLocalServer: the class's exam is record " << context_.record_id);
  return true;
}

std::string QVPaperCache::OtherPaperLocked(const Key& key) {
  for (auto it = other_papers_.begin(); it != other_papers_.end(); ++it) {
    if (it->first == key) {
      std::pair<Key, std::string> used = std::move(*it);
      other_papers_.erase(it);
      other_papers_.push_front(std::move(used));
      return other_papers_.front().second;
    }
  }
  return std::string();
}

}  // namespace ZnLib
