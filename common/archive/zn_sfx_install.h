#ifndef COMMON_ARCHIVE_ZN_SFX_INSTALL_H_
#define COMMON_ARCHIVE_ZN_SFX_INSTALL_H_

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_path_set.h"
#include "common/archive/zn_reg_install_type.h"
#include "common/archive/zn_special_folder_map.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_reg_key.h"

namespace ZnLib {

class ZNFile;
class ZNPackerPolicy;

// Installs a package: a ZNZ archive (or its first volume ".part0") or a
// plain source folder. Placeholder folders (##my_desktop##, ##install##)
// land in the machine's folders, the package's registry content is applied,
// its task list runs, and "ZNUnistall.dat" in the install folder records
// what was made so that Uninstall can undo it and RepackByUninstall can
// build a new package from it.
//
// What it guarantees: a failed or cancelled installation removes the files
// it made, inside the install folder and outside it, and the folders it
// made once they are empty, and rolls its registry changes back; so does
// one whose record could not be written, since it could never be undone.
// A file it replaces, or its tasks change or remove (an ini written into,
// a shortcut written over), is copied beside the record before it changes;
// a failed or cancelled installation puts the copy back. A whole one keeps
// the copies of the files it replaced (the uninstall gives them back in
// place of its own) and drops the rest. A file someone holds open unshared
// is passed over, not copied. Before each change it makes, the
// installation writes what it is about to make, copy or change in the
// registry to a journal beside the record ("ZNUnistall.dat.journal") and
// flushes it: an installation killed or cut off by a power loss is undone
// from it by an uninstall, or by a run into the same folder before it
// installs. That undo takes a file at a path the run named only while it
// is the one the run wrote (its size and times, said in the same flush as
// the name): one someone saved there after the run ended stays. A journal
// that can never be read (damaged, or another program's file under its
// name) is set aside beside it with its bytes; the uninstall then takes
// what the record names and fails (what the journal kept is not given
// back), and an installation into a folder with no record goes on. Not covered: the few moments between making the install folder
// and its journal (an empty folder stays), a patch (it keeps no journal),
// and the temporary of a record being written. A folder that already
// holds a record is refused before anything changes, and the record is put in place only where none has
// appeared since: one record per folder, never replaced. A patch needs the
// record it patches, readable, before it changes anything; it keeps copies
// of the files it replaces or its tasks remove and puts them back when it
// fails, with the folders its tasks removed, empty ones too, while what it
// made itself goes (a copy that cannot go back stays, named in an error);
// a whole one names in the record a copy it cannot remove (a library still
// loaded from it), which the uninstall then removes.
// Temporary files and folders beside the record have names of their own,
// made exclusively. No exception leaves Load, Extract or InstallPatch.
// Uninstall reads the whole record before it removes anything and refuses
// a damaged one as a whole. It removes the files the record names (one the
// installation replaced gets the copy it kept back instead, over the file
// the installation or a patch of it left there or over nothing: a file
// that took that place since is someone else's, and the copy then stays
// and the uninstall fails until it is gone) and the folders the
// installation made once they are empty: what others put there since
// stays. A file it cannot remove makes it report failure and keep a
// record of what remains, which a later uninstall finishes; so does a
// kept copy that cannot go back (its place reached through a folder link
// now, or a folder standing there), and the copy stays. A copy kept by
// identity (a second name of the replaced file) goes back as that file is
// now, changed since through another of its names perhaps. It decides by
// what the system opens for an entry (ZNInstallPaths::FinalPath: a
// junction, symbolic link or subst drive on the way resolved) and never
// removes a drive or share root, a built-in special folder, the Windows,
// System32, SysWOW64 or Program Files folders, or an ancestor of one;
// nothing in another user's profile (a shared special folder there aside);
// what a relative entry reaches through a link out of the install folder;
// nor an entry with "." or ".." elements. That is decided when the entry is
// met: a link changed between the decision and the removal is not seen. An
// entry on the network or through the device namespace, as spelled or as
// the system opens it (a mapped drive), is removed only inside this user's
// own desktop, start menu, application data or documents folders (a school
// redirects them to a server); any other stays untouched and in the record
// of what remains, and the uninstall reports failure. A record that lies
// in a folder on the network (an admin share, a mapped drive) is refused
// as a whole, and an installation into such a folder fails before it
// writes a file; one onto a redirected desktop is made. It takes relative
// entries from the folder of the record's complete path and walks every
// entry, a patch's entries outside the folder included. Tasks run programs
// the package names: a
// package is trusted as much as a program is.
class ZN_API ZNSfxInstall : public ZNUnpacker {
 public:
  using UninstallCallback = void (*)(std::wstring path, int index, int count, void* user);

  ZNSfxInstall(const std::wstring& path, ZNRegInstallType type);
  // The file stays the caller's.
  ZNSfxInstall(ZNFile* file, bool ignoreFileErrors, ZNRegInstallType type);
  ~ZNSfxInstall() override;

  static bool IsSfxFile(const std::wstring& path, unsigned gmid, bool volumes);

  bool Load(bool volumes) override;
  bool Extract(const std::wstring& target) override;
  virtual bool InstallPatch(const std::wstring& target);

  // The value with its placeholders resolved; an absent key is added empty.
  std::wstring GetGameMetaData(const std::wstring& key);
  bool HasGameMetaData(const std::wstring& key) const;
  void GetAllGameMetaData(std::map<std::wstring, std::wstring>& out) const;
  ZNRegInstallType GetInstallType() const { return type_; }

  static bool Uninstall(const std::wstring& recordPath, UninstallCallback callback, void* user);
  static bool RepackByUninstall(ZNTocNode& root, std::shared_ptr<ZNPackerPolicy> policy,
                                const std::wstring& recordPath, const std::wstring& installFolder);
  static void ParseShortCuts(std::vector<std::wstring>& lines, const std::wstring& folder,
                             const std::wstring& installFolder);

  // 1 or 2; 0 asks the system again. A 32-bit Windows installs into the
  // default registry view only.
  static void SetWindowsBitsForTesting(int bits);
  // Told of each look the per-file hooks take at a path (kLook), of each
  // copy whose bytes were flushed to the disk (kCopyFlushed) and of each
  // file linked into the copies and taken from its place through the one
  // open that found it held by no one (kTakenByOpen), and of each copy a
  // failed run is about to move back to its place (kGivingBack); null ends
  // it.
  enum class Probe { kLook, kCopyFlushed, kTakenByOpen, kLeftToItsHolder, kGivingBack };
  using ProbeHook = void (*)(Probe probe, const std::wstring& path);
  static void SetProbeHookForTesting(ProbeHook hook);
  static constexpr const wchar_t* kRecordName = L"ZNUnistall.dat";
  // Task lines above this many bytes go into a data node when repacked.
  static constexpr unsigned kInlineLimit = 4096;

 protected:
  bool BeforeNodeExtract(ZNTocNode& node, std::wstring& folder, std::wstring& name, bool& skip) override;
  // Where a top-level node of a mapped folder lands.
  void PlaceNode(ZNTocNode& node, std::wstring& folder, std::wstring& name, bool& skip);
  // Decides a file node's target by what stands there (`attributes`, as
  // GetFileAttributesW gives them): a copy of a file there is kept, a new
  // one listed. `removedNext`: the target is removed right after, before
  // the package's file is created (a hard link then keeps the very file).
  void PlaceFile(const ZNTocNode& node, const std::wstring& target, DWORD attributes, bool removedNext);
  // The registry text or the task list: read and removed once written.
  static bool IsReadAndRemoved(const ZNTocNode& node);
  void DuringNodeExtract(const ZNTocNode& node, unsigned long long progress) override;
  bool OutputExamined(const ZNTocNode& node, const std::wstring& target, DWORD attributes) override;
  void OutputWritten(const ZNTocNode& node, const std::wstring& target, HANDLE file) override;
  void OutputNotRemoved(const ZNTocNode& node, const std::wstring& target) override;
  bool RemoveOutput(const ZNTocNode& node, const std::wstring& target) override;
  bool AfterNodeExtract(const ZNTocNode& node) override;
  bool MakeDir(const std::wstring& path) override;
  bool CheckIgnoreWhenFilesystemError(DWORD error, const std::wstring& path) override;

 private:
  enum SourceKind { kNoSource = -1, kArchiveSource = 0, kFolderSource = 1 };

  void FixParams();
  bool ExtractZNZ(const std::wstring& target);
  bool ExtractFolder(const std::wstring& target);
  bool LoadMetaDataFromIni();
  void ReadMetaNodes();
  void SetInstallFolder(const std::wstring& target);
  void AnchorFolderTasks();
  void RecordRegistryView(ZNRegInstallType type);

  bool ParseTasks(const std::wstring& path);
  bool RunList();
  bool ExecuteCommand(const std::wstring& command, unsigned long& exitCode);
  void ProcessIni(const std::wstring& arguments);
  void CreateShotCut(const std::wstring& arguments);
  void DeleteFileW(const std::wstring& arguments);
  // What this installation made and a task of it removed again (`path`, or
  // what lay in it) is no longer listed: it is not there, and a file
  // another program makes under that name later is theirs, which the
  // uninstall would otherwise take.
  void ForgetRemoved(const std::wstring& path);
  // The same for the entries of the installation a patch patches and the
  // patch's own (each of `lists`; the record at `recordPath`): what lay at
  // or in a path the patch's tasks removed and is gone is dropped, but not
  // a file whose copy the installation keeps to give back.
  void ForgetRemovedByPatch(const std::wstring& recordPath,
                            const std::vector<std::vector<std::wstring>*>& lists) const;
  void ProcessLink(const std::wstring& linkPath);
  // A file of this run's own that a task (or a shortcut's rewrite) wrote
  // in place: noted in the journal as the run left it, so that the undo of
  // a run cut short still knows it for the run's.
  void NoteLeft(const std::wstring& path);
  // `path` lies at or in a path a task of this run removed.
  bool RemovedByTasks(const std::wstring& path) const;

  void AddToUninstallList(const std::wstring& path);
  // Notes `path` among what this installation made (made_).
  void Made(const std::wstring& path);
  bool WasMade(const std::wstring& path) const;
  // `path` is a file the package replaced whose copy the uninstall gives
  // back (replaced_ and backedUp_).
  bool ComesBackWhole(const std::wstring& path) const;
  // Removes what the record lists of this installation, newest first;
  // `foldersOnly` takes just the folders that have become empty.
  void DeleteFiles(bool foldersOnly);
  // A failed installation or patch: what it made goes, what it replaced
  // comes back, and then the folders it made that the copies held.
  void RollBackFiles();
  // What BackUp is asked to keep: whatever is at the path (a task's change;
  // a folder with all it holds), a file about to be written (a folder
  // there is left alone), a file the walk removes and creates anew, never
  // writing it in place (kept by a hard link where it can be), or one the
  // walk removes right after (taken into the copies by a rename where it
  // can be), or one the walk replaces that the copy may take away (kept by
  // a hard link, its own name then removed through the same open, so that
  // the walk has nothing left to remove: BackUp returns true).
  enum class Keep { kAny, kFile, kFileReplacedByWalk, kFileRemovedNext, kFileReplacedByWalkOrTaken };
  // While an installation or a patch runs: keeps a copy of a file it is
  // about to change, so that a failed one puts it back (RestoreBackups) and
  // a whole one drops the copies (DropBackups). True when it took the file
  // away (renamed into the copies, or linked there and its name removed).
  // `seen`: the file's attributes as looked at right before (the walk's own
  // look), so that they are not asked again; INVALID_FILE_ATTRIBUTES to ask.
  bool BackUp(const std::wstring& path, Keep keep = Keep::kAny, DWORD seen = INVALID_FILE_ATTRIBUTES);
  // What the installation left at `path` (a file it replaced; `key` its
  // PathKey), for the note the uninstall judges its copy by.
  ZNInstallJournal::Placed LeftAt(const std::wstring& path, const std::wstring& key);
  // A file of someone's under the task list's or the registry text's name
  // (`path`) whose copy was kept when the package wrote its own there: back
  // in place once that is read and removed, and its copy no longer kept.
  // Without `path`, every one still held (a node never finished). Throws
  // when one cannot go back (something stands there): the run then fails
  // and the rollback puts it back.
  void GiveBackHeldAside(const std::wstring* path);
  // The task list or registry text at `path`, read and removed: what stands
  // there from then on is not the run's to remove when it fails.
  void ForgetUnlisted(const std::wstring& path);
  // What now stands where the installation a patch patches keeps copies
  // and `touched` says the patch changed (spelt as made_: wrote, removed,
  // or put back when it failed, a copy across volumes being a new file) is
  // noted in that installation's journal: the uninstall puts copies back
  // over it. With it go the copies the patch keeps for the uninstall to
  // give back (`kept`, in the folder of copies `copies`), and, without
  // `keepIni`, the ini values the patch named are dropped again (a failed
  // patch put the files back). A whole patch (`patchWhole`) takes over the
  // places the installation passed over that it wrote.
  void NotePatchedPlaces(const std::function<bool(const std::wstring&)>& touched, const std::wstring& copies,
                         const std::vector<std::pair<std::wstring, std::wstring>>& kept, bool keepIni,
                         bool patchWhole);
  // Appends to that journal the notes of places `after` gives otherwise
  // than `before` (the journal as read).
  void NoteChangedPlaces(const std::map<std::wstring, ZNInstallJournal::Placed>& before,
                         const std::map<std::wstring, ZNInstallJournal::Placed>& after);
  // Before a patch changes anything: what the record it patches names
  // (`entries`), and the journal of that installation, opened to append
  // what the patch is about to change.
  void OpenInstallationJournal(const std::vector<std::wstring>& entries);
  // The installation's journal is open for the patch to append to; made
  // when there was none. False when it cannot be.
  bool KeepsInstallationJournal();
  // A patch is about to write at `path`: a note of what stands there is
  // marked stale in the journal first, on the disk. A patch cut short
  // (killed) after it wrote there leaves a note that says nothing, rather
  // than one naming the file it replaced, which would keep the uninstall
  // from ever giving the copy back; the notes of places it does not write
  // stay whole. NotePatchedPlaces brings them up to date when it ends.
  // A place where the note names another file than stands there now (a
  // task of the installation removed its own, and another owner wrote
  // theirs since) is that owner's: its note stays whole until the copy of
  // their file is named, with its mark (TookInstallationsPlace).
  // A task that only removes the file (`writes` false) marks nothing stale:
  // what its note names is gone, and nothing stands in the copy's way.
  void BeforePatchWrites(const std::wstring& path, bool writes = true);
  // The note's spelling of `path`'s place where the file there took the
  // installation's place since (judged when the patch first came to it);
  // empty otherwise.
  std::wstring TookInstallationsPlace(const std::wstring& path) const;
  // Names in the installation's journal a copy the patch takes of a file
  // of another owner's (`theirs`): as Taken (`whole`) or Copied names it,
  // and with its mark where the file took the installation's place (the
  // note's spelling, `tookPlace`).
  void NameTheirs(bool theirs, const std::wstring& tookPlace, const std::wstring& path, const std::wstring& copy,
                  bool whole);
  // `path` is named in the record of the installation a patch patches.
  bool InstallationMade(const std::wstring& path) const;
  // A whole patch: the copies of files neither the installation nor the
  // patch made (another owner's, which the walk replaced or took by a
  // rename that could not go back) stay, for the uninstall to give back;
  // every other copy goes. Those kept.
  std::vector<std::pair<std::wstring, std::wstring>> KeepPatchedCopies();
  // A failed installation whose copies did not all go back (left_, in the
  // folder `copies`): its journal names those alone, and what stands at
  // their places, for an uninstall or the next run to give back.
  void NameLeftBehind(const std::wstring& copies);
  // The folder of copies, made on first use.
  void MakeCopyFolder();
  // The name of the next copy in it.
  std::wstring NextCopyName();
  // A copy of `key` that is a hard link to the file still in place at
  // `path` goes, so that a real copy can be taken: something is about to
  // write the file in place. False when the copy is not such a link.
  bool DropLinkedCopy(const std::wstring& key, const std::wstring& path);
  // The copy of a file the walk could not remove goes as soon as the
  // removal fails: the file stays its owner's, who may write it any moment
  // with leave to, and the undo of a run cut short from then on must find
  // no copy to put back over that. Its name is kept (passedOverCopies_); a
  // later node or task of the same place takes a copy of its own.
  void DropPassedOverCopy(const std::wstring& key);
  // The copy at `index` of backups_ goes, file and all, for a file that did
  // not change after all; false (logged) when its file stays.
  bool DropCopy(size_t index);
  // Whether the walk passed over the file at `path` (it could not remove it).
  bool PassedOverByWalk(const std::wstring& path) const;
  // A task's change of `path` was refused, and the file is as it was: the
  // copy the task took (among backups_ past the first `copies`) goes, and
  // a file the walk passed over is passed over still.
  void LeftAsItWas(const std::wstring& path, size_t copies, bool passedOver);
  // Whether BackUp last found `path` held sharing nothing and kept no copy.
  bool LeftToHolder(const std::wstring& path) const;
  // A file of the walk taken into the copies by a rename whose node was
  // never written (its write failed and was passed over): back in place.
  void ReturnUnwrittenMoves();
  // False when a file could not be put back: the copies then stay where
  // they are, named in the log and in an error to the progress.
  // Another owner's file stands where a task of the failed patch removed
  // the installation's: the copy of the place waits until it is empty.
  void HoldsNoneOfOurs(const std::wstring& path);
  // Appends the note that `place` (the journal's spelling of `path`) holds
  // none of the installation's; false, logged, where the journal refused.
  bool NoteHoldingNone(const std::wstring& place, const std::wstring& path);
  // A task of the patch removed the file at `path`, a place the patch
  // wrote before: its note says the place holds none of the installation's.
  void EmptiedByTask(const std::wstring& path);
  // The spelling of the installation's note of `path`, or null.
  const std::wstring* NotedPlace(const std::wstring& path) const;
  bool RestoreBackups();
  void DropBackups();
  // Forgets every copy, leaving the files.
  void ForgetBackups();
  // A whole patch: what is left of its folder of copies (`folder`) after
  // DropBackups is added to the record at `recordPath`, written again; the
  // copies `kept` for the uninstall to give back are not.
  void NameLeftCopies(const std::wstring& folder, const std::wstring& recordPath,
                      const std::vector<std::pair<std::wstring, std::wstring>>& kept);
  // Whether the file at `path` is still what `copy` was made of.
  static bool StillAsCopied(const std::wstring& copy, const std::wstring& path);
  // The walk copied the file at `path` to write over it, and it is still as
  // copied while someone holds it open: the walk's removal may only have
  // marked it (Wine), and its name goes when they close it. Not one whose
  // removal the holder refused: that file stays, untouched.
  bool HeldAsCopied(const std::wstring& copy, const std::wstring& path) const;
  // Whether the installation passed over the file at `path` (its owner held
  // it then), as its journal tells: a copy named there and never made whole.
  bool PassedOverByInstallation(const std::wstring& path) const;
  // Notes a copy kept for the uninstall in `journal`: one that is the very
  // file it was taken from (a second name of it, or the file renamed) by
  // what it is, for another of its names may change it any day; a real
  // copy by its size.
  void NoteKeptCopy(const std::pair<std::wstring, std::wstring>& backup, ZNInstallJournal::Contents& journal);
  // A whole installation: the copies of other owners' files it replaced
  // stay, named in the journal beside the record, for the uninstall to
  // give back; every other copy goes.
  void KeepReplacedCopies();
  // The record's spelling of `path`: relative inside the install folder.
  std::wstring EntryOf(const std::wstring& path) const;
  // The path an entry names: EntryOf undone.
  std::wstring PathOfEntry(const std::wstring& entry) const;
  // Names in the journal, in one flush, a folder about to be walked and
  // those of its sons not there yet, and all that a son folder not there
  // yet holds.
  void AnnounceFolder(const ZNTocNode& node, const std::wstring& target);
  // Appends the entries of what `node`'s folder at `target`, which is not
  // there yet, holds, and what each of its files will be once written.
  void NameNewFolder(const ZNTocNode& node, const std::wstring& target, std::vector<std::wstring>& entries,
                     std::vector<std::pair<std::wstring, ZNInstallJournal::Written>>& files);
  // Whether a son of that name is walked under its folder's target.
  static bool WalkedUnderItsFolder(const std::wstring& name);
  // Without `replace`, a record found at `path` by then fails the save
  // rather than being overwritten.
  bool SaveUninstallData(const std::wstring& path, bool replace);
  bool LoadUninstallFile(const std::wstring& path, std::vector<std::wstring>& entries,
                         ZNBuffer<unsigned char>& registry, std::map<std::wstring, std::wstring>& metadata,
                         std::vector<std::wstring>& tasks, ZNBuffer<unsigned char>& regText);
  bool MergeToUninstallBuffer(const std::vector<std::wstring>& entries, ZNBuffer<unsigned char>& list);
  void ReportException(const std::exception& error);
  void ReportEnd();

  ZNSpecialFolderMap folderMap_;
  // The map's shared and system folders, where a file that cannot be
  // changed is passed over (read once, by CheckIgnoreWhenFilesystemError).
  std::vector<std::wstring> sharedFolders_;
  bool sharedFoldersKnown_ = false;
  std::wstring installFolder_;
  std::wstring sourceFolder_;
  ZNBuffer<unsigned char> regUndo_;
  ZNBuffer<unsigned char> entries_;
  std::vector<std::wstring> tasks_;
  ZNBuffer<unsigned char> regText_;
  std::deque<ZNRegKey> regKeys_;
  std::map<std::wstring, std::wstring> metadata_;
  // The stored names of the top-level nodes placed into a mapped folder:
  // the unpacker renames a placed node, and the solid pass asks again.
  std::map<const ZNTocNode*, std::wstring> placedNames_;
  // Files the package writes that the record does not list.
  std::vector<std::wstring> unlisted_;
  // The files a failed patch put back (spelt as made_).
  std::vector<std::wstring> putBack_;
  // Someone's files under the task list's or registry text's name, copied
  // aside while the package's own stands there (spelt as made_).
  std::vector<std::wstring> heldAside_;
  // The installation's notes of its kept copies' places while a patch runs,
  // as they were when it began.
  std::map<std::wstring, ZNInstallJournal::Placed> placedAside_;
  // Of those, the places not marked stale, by the patch's spellings of
  // them in lower case: the note's own spelling.
  std::map<std::wstring, std::wstring> notedPlaces_;
  // Of those, the places where another owner's file stood in place of what
  // the note names when the patch came to them (by PathKey in lower case):
  // the note's spelling.
  std::map<std::wstring, std::wstring> tookPlace_;
  // The places of copies a patch cut short named with that mark and never
  // made (by both spellings in lower case): the copy's spelling.
  std::map<std::wstring, std::wstring> unsettledPlaces_;
  // The noted places (spelt as their note) a patch judged already, those
  // whose note it marked stale, and those judged another owner's.
  std::set<std::wstring> placesJudged_, placesMarked_, tookNotes_;
  // The places (by PathKey in lower case) where a failed patch's copy did
  // not go back because another file took the place after a task of the
  // patch removed ours.
  std::set<std::wstring> takenSince_;
  // While a patch runs: its installation's journal, open to append to.
  ZNInstallJournal installationJournal_;
  // What the record of the installation a patch patches names (spelt as
  // made_).
  ZNPathSet installationMade_;
  // The ini values that journal held when the patch began.
  size_t installationIni_ = 0;
  // The copies a failed run could not put back.
  std::vector<std::pair<std::wstring, std::wstring>> left_;
  // Nodes whose file was there before: listed once written.
  std::set<const ZNTocNode*> overwrites_;
  // The file node whose target the walk is about to look at, and that
  // target as this installer names it.
  const ZNTocNode* examined_ = nullptr;
  std::wstring examinedTarget_;
  // The solid pass's files, placed and not yet written: their targets, as
  // this installer names them, decided when their bytes come.
  std::map<const ZNTocNode*, std::wstring> solidPlaced_;
  // The folders named in the journal with what they hold, each by its node
  // and target: the solid pass places again the folders the walk placed,
  // and a second look at every file of each found nothing to name.
  std::set<std::pair<const ZNTocNode*, std::wstring>> announced_;
  // The folders NameNewFolder named whole, with all they hold: one still
  // not there when the walk reaches it has nothing left to name.
  std::set<std::pair<const ZNTocNode*, std::wstring>> namedWhole_;
  // The patch's copies of the files it changes: path, copy. A folder its
  // tasks remove has no copy: it is made again.
  std::vector<std::pair<std::wstring, std::wstring>> backups_;
  // The paths in backups_, to find one without walking them all.
  ZNPathSet backedUp_;
  // Those of them taken by a real copy for the walk (spelt as made_).
  ZNPathSet walkCopies_;
  // Files the walk could not remove (each by its long spelling where it is
  // spelt with a short name, one key per place): it passed over them,
  // and no task of the run wrote them since. Each stays the owner's as it
  // is, whatever its owner wrote meanwhile: its copy is not needed.
  ZNPathSet notRemoved_;
  // Files a copy could not be taken of (held sharing nothing, keyed as
  // notRemoved_): neither the walk nor a task removes or writes one afterwards,
  // even once its holder has let go, as nothing would bring it back.
  ZNPathSet leftToHolder_;
  // The copies of those dropped (DropPassedOverCopy): path, copy. A whole
  // run names each in its journal, never made whole.
  std::vector<std::pair<std::wstring, std::wstring>> passedOverCopies_;
  // The places the installation passed over, by its journal (spelt as
  // made_): the owner's files there are none of the patch's to remove.
  ZNPathSet passedOver_;
  // Those of them taken by a rename (spelt as made_).
  ZNPathSet moved_;
  // Those of them kept by a hard link to the file (spelt as made_): until
  // the walk removes the file, the copy is the file in place.
  ZNPathSet linked_;
  // What each folder of copies holds, by folder and name in lower case,
  // told once the copies kept are noted (NoteKeptCopy).
  std::map<std::wstring, std::map<std::wstring, ZNInstallJournal::Placed>> copiesListed_;
  // The volumes of the folders this run looked in (ZNInstallJournal::PlacedAt).
  ZNInstallJournal::VolumeSerials serials_;
  // Copies named in the journal ahead (AnnounceFolder) for files the walk
  // may take whole, by the path's spelling in lower case: the name to make
  // each under.
  std::map<std::wstring, std::wstring> announcedCopies_;
  // The number of the next copy's name in the folder of copies.
  size_t nextCopy_ = 0;
  // What this installation made (files, folders, task files): a patch
  // keeps no copy of it, as a failed patch removes it and a copy put back
  // would stay behind. Both sets hold paths in one spelling (Spelling): a
  // task names a path its own way ("##install##/a.txt", a trailing
  // backslash), the unpacker another.
  ZNPathSet made_;
  std::wstring backupFolder_;
  // The package files that replaced a file there before (spelt as made_).
  ZNPathSet replaced_;
  // Which file the walk left at each of those places, told through its
  // output before it was closed (spelt as made_): the note of what stands
  // there once the installation is whole, where nothing wrote it since.
  std::map<std::wstring, ZNInstallJournal::Placed> writtenAs_;
  // Open while an archive installation runs.
  ZNInstallJournal journal_;
  // What the tasks wrote into ini files that were there, with what each
  // key held: kept in the journal for the uninstall.
  std::vector<ZNInstallJournal::IniValue> iniValues_;
  // What the tasks of a running installation or patch removed, as
  // Canonical spells it.
  std::vector<std::wstring> removedByTasks_;
  // Copies are kept (an archive installation or a patch runs).
  bool keepCopies_ = false;
  bool patching_ = false;
  int sourceKind_;
  ZNRegInstallType type_;
  bool ignoreFileErrors_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_SFX_INSTALL_H_
