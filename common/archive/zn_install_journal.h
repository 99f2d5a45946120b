#ifndef COMMON_ARCHIVE_ZN_INSTALL_JOURNAL_H_
#define COMMON_ARCHIVE_ZN_INSTALL_JOURNAL_H_

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_file.h"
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
//       there (a later 'W' of the path stands for an earlier one), or
//       no flag, appended: a failed patch found another owner's file
//       where its task had removed the installation's, and the note names
//       none (a copy then goes back only into an empty place). A copy
//       without one, or with one a patch cut short left stale (a journal of
//       an older installation, or of a run cut short) goes back over
//       whatever stands there, as it always did;
//   'T' a file the run is about to write at a path it names ('E' or 'C'),
//       in the same flush: u64 size (kAnySize where the size is not known
//       ahead), u64 the last write time it gives the file, then the path.
//       The undo of a run cut short removes a file at a path the run named
//       only while it is the run's: of that size and written then;
//   'M' a file the run left at a path it named once the run has written
//       it otherwise (a task's file, a shortcut it rewrote): u32 flags, u32
//       volume serial, u32 file index high and low, u64 creation time, u64
//       last write time, then the path (as 'W');
//   'L' a copy kept by identity (a second name of the file it replaced, or
//       the file itself renamed into the copies), in a journal written whole:
//       u32 volume serial, u32 file index high and low, then the copy's
//       path. It is the user's very file, changed since perhaps through
//       another of its names: the uninstall judges it by what it is, not by
//       its size;
//   'X' the ini values ('I') a failed patch wrote that came back with their
//       file: u32 the number of entries that were there before it, then
//       u32 count and the files whose values stay (each a u32 length in
//       UTF-16 units and the units); every later 'I' of another file goes.
//       Appended as the patch ends, where a journal written whole in its
//       place may find no room;
//   'O' a copy a patch took of a file that stood where the installation's
//       note named another (another owner's, written there since the
//       installation left the place): the payload of its 'C' entry. The
//       copies of that place named before it hold what stood there earlier,
//       which gave way to that owner: one goes back only into an empty place.
// A journal that holds a 'T' or an 'M' names every file its run wrote: its
// undo leaves a file at a named path that matches none (someone else's,
// saved there after the run ended), where an older one removes it.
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
    // The same note, every field alike (a note rewritten is one that is not).
    bool operator==(const Placed& other) const {
      return there == other.there && stale == other.stale && volume == other.volume &&
             indexHigh == other.indexHigh && indexLow == other.indexLow && created == other.created &&
             written == other.written;
    }
  };
  // The volume serial numbers of the folders one operation looks in, each
  // asked of the system once: under Wine the question costs near a
  // millisecond (most of a whole look at a file), and every file of a
  // folder lies on that folder's volume. Kept for one operation only: a
  // folder replaced by a link to another volume meanwhile is asked again
  // by the next.
  class VolumeSerials {
   public:
    // The serial of the volume `file` (open, lying in `folder`; or none,
    // INVALID_HANDLE_VALUE) is on, as it is told for a file there: Wine
    // tells it by the path, not by the file (a second name of one file in
    // another folder may be told another).
    bool Of(const std::wstring& folder, HANDLE file, DWORD& serial);

   private:
    std::map<std::wstring, DWORD> known_;
  };
  // What stands at `path` now; not there when it cannot be told (a folder,
  // nothing, a file that cannot be opened). With `serials`, the volume's
  // serial is asked once per folder.
  static Placed PlacedAt(const std::wstring& path, VolumeSerials* serials = nullptr);
  // The same of a file open as `file` at `path`.
  static Placed PlacedBy(HANDLE file, const std::wstring& path, VolumeSerials* serials);
  // The same of every file in `folder`, by its name in lower case (as
  // CharLowerBuff makes it, as ZNInstallPaths::Lower does), told by
  // one listing of the folder: for a folder of many files far cheaper than
  // opening each (under Wine each open and each first question of a file
  // is a trip to the server). Empty when the folder cannot be listed.
  static std::map<std::wstring, Placed> PlacedIn(const std::wstring& folder, VolumeSerials* serials);

  // The size and last write time the run gives a file it writes ('T').
  struct Written {
    unsigned long long size = kAnySize, written = 0;
    // Whether the file at `path` now is this one.
    static bool Is(const std::wstring& path, const Written& expected);
  };

  struct Contents {
    std::vector<std::wstring> made;
    // By a path the run named: the files it writes there ('T') and those it
    // left there ('M'), in the order noted.
    std::map<std::wstring, std::vector<Written>> written;
    std::map<std::wstring, std::vector<Placed>> left;
    // By a copy's path ('L'): the file a copy kept by identity is.
    std::map<std::wstring, Placed> keptAs;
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
    // Path, copy ('O'): a copy a patch took of a file that had taken the
    // installation's place.
    std::set<std::pair<std::wstring, std::wstring>> tookPlace;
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
  bool IsOpen() const { return file_.IsOpen(); }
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
  // With them, the files the run writes at paths so named ('T'): each
  // noted once.
  void Announce(const std::vector<std::wstring>& entries,
                const std::vector<std::pair<std::wstring, std::wstring>>& taken = {},
                const std::vector<std::pair<std::wstring, Written>>& files = {});
  // A file the run left at `path` (a path it named) after writing it
  // otherwise than its announce said ('M').
  void Left(const std::wstring& path, const Placed& placed);
  void Copied(const std::wstring& path, const std::wstring& copy);
  // A copy whole the moment it exists ('C' and 'K' of no size, one flush),
  // named before it is made: a rename of the file or a hard link to it.
  void Taken(const std::wstring& path, const std::wstring& copy);
  // A copy of a file that took the installation's place, named as Taken
  // names one (`whole`) or as Copied does, with its 'O' and the stale mark
  // of its place's note (spelt `note`), in one flush: a patch cut short
  // before it leaves the note whole, which keeps the older copies from
  // going back over that file; one cut short after it leaves the mark.
  void TookPlace(const std::wstring& path, const std::wstring& copy, bool whole, const std::wstring& note);
  // The copy Copied named is made and whole, `size` bytes.
  void CopyWhole(const std::wstring& path, const std::wstring& copy, unsigned long long size);
  void CopyFolder(const std::wstring& folder);
  void Registry(const ZNRegKey& inverse, DWORD view);
  void IniWrite(const IniValue& value);
  // The ini values named after the first `from` that were not written into
  // one of `staying` came back with their file ('X').
  void Withdraw(size_t from, const std::vector<std::wstring>& staying);
  // The note of what stands at `path` (a 'W' entry, spelled as the note it
  // stands for) is stale from now on.
  void Stale(const std::wstring& path);
  // The note of what stands at `path` is `placed` from now on.
  void Note(const std::wstring& path, const Placed& placed);
  // The same for each of `notes`, in one write and one flush: cut short, it
  // is taken off again where it can be (each entry read back is whole).
  void Note(const std::map<std::wstring, Placed>& notes);

  // Why a journal that is there was not read.
  enum class Unread {
    kRead,
    // It could not be opened or read now (held by someone): a later read
    // may take it.
    kHeld,
    // Its bytes were read and are no journal: another program's file under
    // that name, or one cut to nothing.
    kNotAJournal,
    // A journal whose entries are damaged, or one too large to be read.
    kDamaged,
  };
  // False when the file is there but damaged or too large; `exists` says
  // whether it is there at all, `why` (when given) why it was not read.
  static bool Read(const std::wstring& path, Contents& out, bool& exists, Unread* why = nullptr);
  // Moves an unreadable journal at `path` aside, beside it under a name of
  // its own ("<path>.<id>.unreadable"), its bytes untouched: the way out
  // of a journal that can never be read. False when it stays.
  static bool SetAside(const std::wstring& path, std::wstring& aside);
  // Writes `contents` whole in place of `path` (written beside it, then
  // moved); false leaves the file that was there.
  static bool Write(const std::wstring& path, const Contents& contents);

  // Called with the number of each entry once it is on the disk, before
  // its change is made: a test stops an installation there as a kill
  // would. Null ends it.
  using StepHook = void (*)(unsigned step);
  static void SetStepHookForTesting(StepHook hook);
  // Replaces WriteFile for the journal's own writes (null restores it), so
  // a test can cut an entry short as a full disk does. Apart from
  // ZNFile's: a disk that fills under the files the run writes leaves the
  // journal's few bytes to the tests that fill it on purpose.
  static void SetWriteFunctionForTesting(ZNFile::WriteFunction write);

 private:
  static bool ReadWhole(const std::wstring& path, Contents& out, bool& exists, Unread& why);
  // The whole file, up to kMaxSize; `why` says why not (held, or too large).
  static bool ReadBytes(const std::wstring& path, std::vector<unsigned char>& bytes, Unread& why);
  void Append(unsigned char tag, const std::vector<unsigned char>& payload);
  void Put(const std::vector<unsigned char>& bytes);
  // Writes and flushes `count` bytes; `written` says how many were written.
  bool WriteFlushed(const void* data, DWORD count, DWORD& written);

  std::wstring path_;
  ZNFile file_;
  unsigned steps_ = 0;
  // A write cut short left part of an entry that could not be taken off:
  // an entry behind it would be read as part of it, so none is written.
  bool torn_ = false;
  // The 'E' entries on the disk already: each is written once, and a flush
  // per file would cost more than the file.
  std::set<std::wstring> named_;
  // The paths whose 'T' is on the disk already.
  std::set<std::wstring> noted_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_INSTALL_JOURNAL_H_
