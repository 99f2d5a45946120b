#ifndef COMMON_ARCHIVE_ZN_INSTALL_JOURNAL_H_
#define COMMON_ARCHIVE_ZN_INSTALL_JOURNAL_H_

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_reg_key.h"

namespace ZnLib {

// What an installation is about to change, written beside its uninstall
// record ("<record>.journal") and flushed to the disk before each change:
// an installation cut short (killed, a power loss) leaves in it everything
// needed to undo what it did, where the record is written only at the end.
// Form: "ZNUJ", a version byte, then entries {u8 tag, u32 length, bytes}:
//   'E' an entry of the record's form (a path made, relative to the
//       install folder or whole);
//   'C' a file about to be changed and its copy: u32 length in UTF-16
//       units and the path, then the copy (empty for a folder that is
//       about to be removed and is made again). Named before the copy is
//       made: a run cut short leaves no copy no journal names;
//   'K' the copy of a 'C' entry made whole, before the file changes: the
//       payload of that 'C' entry, then the copy's size (u64). A copy
//       named and never made whole (the run ended while it was being made)
//       stands for a file that never changed, and is never put back.
//       A copy that is whole the moment it exists (the file itself renamed
//       into the copies, or a second name of it, a hard link, made where
//       the walk removes the file right after) has its 'C' and 'K' written
//       together, with no size (kAnySize), before the copy is made, often
//       long before: for every file of a folder that is there when the
//       folder is named. A copy so named that does not exist stands for a
//       file never taken (the run ended first, the file was gone, or its
//       link failed and a real copy was made under another name, the last
//       'C' of the path);
//   'F' a folder of copies the installation made;
//   'R' a registry inverse: u32 view access, then ZNRegKey::Serial;
//   'I' a value about to be written into an ini that was there, or a key
//       about to be removed from it: u32 flags (1 the key held a value, 2
//       the section was there, 4 the key is removed, nothing written),
//       then the file, the section, the key, the value to be written
//       (empty for a key removed) and the value it held, each a u32 length
//       in UTF-16 units and the units;
//   'W' what stands at the place of a kept copy once the installation (or
//       a patch of it) is whole: u32 flags (1 a file is there), u32 volume
//       serial, u32 file index high and low, u64 creation time, u64 last
//       write time, then the path. Only in a journal written whole (Write),
//       or flag 2 alone, appended: a patch is about to change what stands
//       there (a later 'W' of the path stands for an earlier one). A copy
//       without one, or with one a patch cut short left stale (a journal of
//       an older installation, or of a run cut short) goes back over
//       whatever stands there, as it always did.
// An entry cut short at the end is one whose change never began: it is
// dropped. Anything else damaged makes the whole journal unreadable.
//
// Once the record is in place the journal only keeps the copies of other
// owners' files the installation replaced ('F' and 'C') and the values its
// tasks wrote into ini files that were there ('I'), so that an uninstall
// gives them back. The record keeps the form every uninstaller reads.
class ZN_API ZNInstallJournal {
 public:
  static constexpr const wchar_t* kSuffix = L".journal";
  // The journal's size bound: a larger one is refused, not read.
  static constexpr unsigned long long kMaxSize = 64ull * 1024 * 1024;
  static constexpr unsigned long long kAnySize = ~0ull;

  // A value a task wrote into an ini that was there (or a key it removed
  // from one), and what the key held before it.
  struct IniValue {
    std::wstring file, section, key, written, old;
    bool existed = false;
    bool sectionExisted = false;
    // The task removed the key: `written` means nothing.
    bool removed = false;
  };

  // What stands at a path: a file and which one. The uninstall puts a copy
  // back over a file only while it is the one the installation left there;
  // one that took its place (a task removed ours, another program wrote its
  // own) is theirs.
  struct Placed {
    bool there = false;
    // A patch was about to change what stands there: what the note names
    // may be gone for good, and the note says nothing.
    bool stale = false;
    DWORD volume = 0, indexHigh = 0, indexLow = 0;
    unsigned long long created = 0, written = 0;
    // The same file: its number on the same volume, and made at the same
    // time (edited in place since it is still that file) or, where the
    // creation time is not kept (Wine gives the time of the last change),
    // not written since. A file system that gives a removed file's number
    // to the next one (Wine on Linux) is told by its times.
    bool SameFile(const Placed& other) const {
      return there && other.there && volume == other.volume && indexHigh == other.indexHigh &&
             indexLow == other.indexLow && (created == other.created || written == other.written);
    }
  };
  // What stands at `path` now; not there when it cannot be told (a folder,
  // nothing, a file that cannot be opened).
  static Placed PlacedAt(const std::wstring& path);

  struct Contents {
    std::vector<std::wstring> made;
    // Path, copy; in the order they were taken.
    std::vector<std::pair<std::wstring, std::wstring>> copies;
    // The copies made whole, by path and copy: their size. A copy whole
    // the moment it exists (a rename, a hard link) has none (kAnySize), as
    // has each copy of a journal written before copies were named ahead.
    std::map<std::pair<std::wstring, std::wstring>, unsigned long long> whole;
    std::vector<std::wstring> folders;
    // Inverse, view access; in the order they were taken.
    std::vector<std::pair<ZNRegKey, DWORD>> registry;
    // In the order they were written.
    std::vector<IniValue> ini;
    // By a copy's path ('W'): what the installation left at its place.
    std::map<std::wstring, Placed> placed;
  };

  ZNInstallJournal() = default;
  ~ZNInstallJournal();
  ZNInstallJournal(const ZNInstallJournal&) = delete;
  ZNInstallJournal& operator=(const ZNInstallJournal&) = delete;

  // Creates the journal at `path`, where none may be; false when one is
  // there or it cannot be made.
  bool Create(const std::wstring& path);
  // Opens the journal at `path` to append entries behind what it holds (a
  // patch adds to its installation's); false when none is there or it
  // cannot be opened.
  bool OpenToAppend(const std::wstring& path);
  bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
  const std::wstring& Path() const { return path_; }
  // Closes the journal, leaving the file.
  void Close();
  // Closes and removes it; false when it stays.
  bool Remove();

  // Each returns once the entry is on the disk; std::runtime_error when it
  // cannot be (the change must then not be made). Without an open journal
  // they do nothing.
  void Made(const std::wstring& entry);
  // Names a batch of paths about to be made ('E' entries) in one write and
  // one flush; Made of one of them later writes nothing more. A path named
  // and never made is passed over by the uninstall, as one made and gone.
  // With them, copies to be made whole at once (path, copy): each named
  // as Taken names it.
  void Announce(const std::vector<std::wstring>& entries,
                const std::vector<std::pair<std::wstring, std::wstring>>& taken = {});
  void Copied(const std::wstring& path, const std::wstring& copy);
  // A copy whole the moment it exists ('C' and 'K' of no size, one flush),
  // named before it is made: a rename of the file or a hard link to it.
  void Taken(const std::wstring& path, const std::wstring& copy);
  // The copy Copied named is made and whole, `size` bytes.
  void CopyWhole(const std::wstring& path, const std::wstring& copy, unsigned long long size);
  void CopyFolder(const std::wstring& folder);
  void Registry(const ZNRegKey& inverse, DWORD view);
  void IniWrite(const IniValue& value);
  // The note of what stands at `path` (a 'W' entry, spelled as the note it
  // stands for) is stale from now on.
  void Stale(const std::wstring& path);

  // False when the file is there but damaged or too large; `exists` says
  // whether it is there at all.
  static bool Read(const std::wstring& path, Contents& out, bool& exists);
  // Writes `contents` whole in place of `path` (written beside it, then
  // moved); false leaves the file that was there.
  static bool Write(const std::wstring& path, const Contents& contents);

  // Called with the number of each entry once it is on the disk, before
  // its change is made: a test stops an installation there as a kill
  // would. Null ends it.
  using StepHook = void (*)(unsigned step);
  static void SetStepHookForTesting(StepHook hook);

 private:
  // The whole file, up to kMaxSize.
  static bool ReadBytes(const std::wstring& path, std::vector<unsigned char>& bytes);
  void Append(unsigned char tag, const std::vector<unsigned char>& payload);
  void Put(const std::vector<unsigned char>& bytes);

  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  unsigned steps_ = 0;
  // The 'E' entries on the disk already: each is written once, and a flush
  // per file would cost more than the file.
  std::set<std::wstring> named_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_INSTALL_JOURNAL_H_
