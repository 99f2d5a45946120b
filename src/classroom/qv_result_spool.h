#ifndef SRC_CLASSROOM_QV_RESULT_SPOOL_H_
#define SRC_CLASSROOM_QV_RESULT_SPOOL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ZnLib {

// The results that the local server told a student it received, kept on
// disk until they are forwarded: one file per received result in a folder of
// its own, named "<sequence>-<MD5 of the text>.result", the sequence (16
// hexadecimal digits) counting on across runs. The names keep the order the
// results came in, and a result received twice while the first still waits
// has a file of its own, so forwarding one never removes the other's copy.
// Files of older versions ("<MD5>.result") still load, as received before
// any numbered one. Keep returns only once the file is written through and
// in place, so a result answered "received" survives a crash of the client
// before the main window stores it in the database.
//
// Beside the results, one small marker per student ("<student>.sent")
// holds the digest of the student's result forwarded last: written before
// the forwarded result's own file goes, it tells a restart after a crash
// (before the window recorded the forwarding) what already reached the web
// API.
//
// A file is written whole under a temporary name and then moved into place,
// so a crash leaves either the whole text or none; leftovers of an
// interrupted write are ignored and removed by ReadAll.
class QVResultSpool {
 public:
  struct Entry {
    uint64_t sequence = 0;  // 0 for a file of an older version
    std::wstring text;
  };

  QVResultSpool() = default;
  QVResultSpool(const QVResultSpool&) = delete;
  QVResultSpool& operator=(const QVResultSpool&) = delete;

  // The folder; created by the first Keep.
  void SetFolder(const std::wstring& folder);

  // The text under a sequence number after every one in the folder; 0 when
  // it could not be written durably.
  [[nodiscard]] uint64_t Keep(const std::wstring& text);
  // Removes the file of that entry; nothing when there is none.
  void Forget(uint64_t sequence, const std::wstring& text);
  // Every kept text, in the order they were kept (older versions' first).
  std::vector<Entry> ReadAll();

  // The student's marker (see the class comment): written through, or false.
  [[nodiscard]] bool MarkForwarded(const std::wstring& student, const std::wstring& digest);
  // Every marker: (student, digest), the oldest written first.
  std::vector<std::pair<std::wstring, std::wstring>> ReadForwarded();
  // Removes the student's marker (its digest could not be written).
  void ForgetForwarded(const std::wstring& student);
  // Removes the student's marker once the database holds the same, unless
  // it was written again since and holds another digest.
  void ForgetForwarded(const std::wstring& student, const std::wstring& digest);

  // Whether every waiting result has a file here: set once the rows an
  // older version stored (it removed a result's file once its row was
  // stored) have been kept here too. From then on a stored row without a
  // file is one whose result went.
  bool HoldsEveryWaitingResult();
  [[nodiscard]] bool MarkHoldsEveryWaitingResult();

 private:
  std::wstring PathOf(uint64_t sequence, const std::wstring& text) const;
  // The digest the student's marker holds; false when none is readable.
  bool ReadMarker(const std::wstring& student, std::wstring* digest);
  bool WriteThrough(const std::wstring& path, const std::string& bytes);
  // The sequence after the greatest found in the folder's names.
  uint64_t NextSequenceLocked();

  std::wstring folder_;
  uint64_t next_ = 0;  // 0 until the folder was looked at
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_RESULT_SPOOL_H_
