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
// Beside the results, small markers of forwardings, one per forwarded result,
// written before the result's own file goes: it tells a restart after a crash
// (before the window recorded the forwarding) what already reached the web
// API. Its name says everything: "<student>-<number>-<digest>[-<machine>]
// .sent" (the forwarding's number in 16 hexadecimal digits, the digest of
// the result's text, the key of the machine it came from), the file is
// empty, so a start takes thousands of them up from the folder's listing.
// A marker is never written over: another program holding an older one
// open (a virus scanner reading it) keeps it from going but not the new one
// from being written, and the numbers say which is newer, also against the
// database's record. Markers of older versions ("<student>.sent", the
// digest inside) still load, under number 0.
//
// A file is written whole under a temporary name and then moved into place,
// so a crash leaves either the whole text or none; leftovers of an
// interrupted write are ignored and removed by ReadAll.
class QVResultSpool {
 public:
  struct Entry {
    uint64_t sequence = 0;  // 0 for a file of an older version
    std::wstring text;
    bool refused = false;   // the web API refused it (MarkRefused)
  };

  QVResultSpool() = default;
  QVResultSpool(const QVResultSpool&) = delete;
  QVResultSpool& operator=(const QVResultSpool&) = delete;

  // The folder; created by the first Keep.
  void SetFolder(const std::wstring& folder);

  // The text under a sequence number after every one in the folder; 0 when
  // it could not be written durably.
  [[nodiscard]] uint64_t Keep(const std::wstring& text);
  // Removes the file of that entry (and its refused mark); nothing when
  // there is none. A file another program holds open is marked gone
  // ("<sequence>-<MD5>.gone" beside it, empty) and removed by a later read.
  void Forget(uint64_t sequence, const std::wstring& text);
  // Marks that entry as refused by the web API: kept, but owed to no one,
  // also after a restart ("<sequence>-<MD5>.refused" beside it, empty).
  [[nodiscard]] bool MarkRefused(uint64_t sequence, const std::wstring& text);
  // Every kept text, in the order they were kept (older versions' first).
  std::vector<Entry> ReadAll();

  // One forwarding's marker (see the class comment).
  struct Marker {
    std::wstring student;
    std::wstring digest;   // empty for an older version's marker left unread
    std::wstring machine;  // the key of the machine it came from; empty when unknown
    uint64_t number = 0;   // the forwarding's; 0 for an older version's marker
  };
  // Writes the marker through; false when it could not be.
  [[nodiscard]] bool MarkForwarded(const Marker& marker);
  // Every marker, the oldest first: an older version's (by when written;
  // all but the newest few unread, without a digest), then by number.
  std::vector<Marker> ReadForwarded();
  // ReadAll and ReadForwarded at once, from one listing of the folder.
  void Read(std::vector<Entry>* entries, std::vector<Marker>* markers);
  // Removes that one marker; nothing when it is gone or another program
  // holds it.
  void ForgetForwarded(const Marker& marker);

  // Whether every waiting result has a file here: set once the rows an
  // older version stored (it removed a result's file once its row was
  // stored) have been kept here too. From then on a stored row without a
  // file is one whose result went.
  bool HoldsEveryWaitingResult();
  [[nodiscard]] bool MarkHoldsEveryWaitingResult();

 private:
  std::wstring PathOf(uint64_t sequence, const std::wstring& text) const;
  std::wstring RefusedPathOf(uint64_t sequence, const std::wstring& text) const;
  static std::wstring MarkerName(const Marker& marker);
  // What the marker named `name` says (an older version's: its student);
  // false when it is none of ours.
  static bool ParseMarkerName(const std::wstring& name, Marker* marker);
  bool WriteThrough(const std::wstring& path, const std::string& bytes);
  // The sequence after the greatest found in the folder's names.
  uint64_t NextSequenceLocked();

  std::wstring folder_;
  uint64_t next_ = 0;  // 0 until the folder was looked at
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_RESULT_SPOOL_H_
