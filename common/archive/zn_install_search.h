#ifndef COMMON_ARCHIVE_ZN_INSTALL_SEARCH_H_
#define COMMON_ARCHIVE_ZN_INSTALL_SEARCH_H_

// A seeded search over installations: small packages are installed,
// cancelled or failed at random points, patched and uninstalled in random
// orders into folders that are the same, nested or side by side and under
// registry keys they share, while other programs add files and keys beside
// them. The packages place files on the desktop and in a folder there, make
// shortcuts, and remove files and folders by their tasks (a patch removes a
// folder of the installation with what others put in it). After every step the scratch folders and
// the scratch key are read whole and held against what must be true whatever the order:
//   - a failed or cancelled installation leaves everything as it was;
//   - a successful one changes nothing that was there before it;
//   - an uninstall removes every file, value, folder and key its
//     installation added (a folder or key only while nothing else lives in
//     it), leaves everything else byte for byte and makes nothing again
//     that was deleted since (a key the user deleted stays gone);
//   - one that cannot remove a file says so and keeps a record that a later
//     uninstall finishes;
//   - every record on disk reads back, and read from its bytes by the
//     test's own reader of its layout (not the product's), names each file,
//     folder, key and value its installation made or replaced, and nothing
//     that was another's or was never there.
// Other programs also put files under the very names a package writes: a
// whole installation may replace them, a failed or cancelled one gives them
// back, and an uninstall removes what its installation wrote there (but
// not a file written under a name the installation's own task removed
// again: that one is theirs); a file of theirs it replaced and a task of it
// or of a patch removed comes back where its place is still empty; where
// another program wrote its own there since (in bytes of its own), the
// uninstall keeps theirs and the copy, fails, and finishes once they take
// their file away. Another program also writes under the names a package
// writes its task list and registry text by (read and removed): a patch
// leaves those as they are. The
// packages come in the stored, deflate and solid codecs; failures are
// planted at every phase (a task that fails, a record that cannot be saved,
// a registry key, a cancel at a node, from another thread at a random
// moment or before the extraction starts, a write that fails in a file
// already open (a full disk), a registry undo that fails during
// an uninstall, which must then keep its record for a later one), and an
// installation is killed at a random step of its journal, then uninstalled
// (which must leave everything as before it) or run again (which must
// install whole, and whose uninstall must leave everything as before the
// killed run). An uninstall gives back what its installation replaced of
// other programs. The packages also write values into an ini on the
// desktop that other programs write into (under the same sections and keys
// too); an ini is read value by value, and an uninstall must give each
// value back as it was before the installation, or take it where there was
// none, except where another program wrote over it since: that value stays.
// The packages' tasks also remove a key and a whole section others wrote
// there: an uninstall gives each back where it is still absent.
// Another program gives a file a second name (a hard link): the packages
// write over the first, and the second keeps its bytes.
// Another program plants a journal where an installation's would be, its
// folder of copies a link to a folder of its own: an uninstall run on it
// takes nothing through the link, and sets the journal aside with its bytes.
// Other programs also write around an installation's own moments: files
// under names a package writes appear while it runs (after the solid pass
// placed its files), and between a kill and its undo (names the killed run
// had only announced, its task list's once read and removed): none is the
// run's to take. Before an uninstall, a place where a copy of another's
// file goes back is out of reach (its folder moved away behind a folder
// link, a folder standing there): the uninstall fails, takes nothing there,
// and gives the copy back once the place is as it was. A file the
// installation replaced that had a second name of another program's is
// written through that name before the uninstall, which gives it back as
// it is then.
// Another program links a folder of its own into the folder a patch's task
// removes, the patch failing past its tasks: what the link leads to stays
// as it was.
// A patch writes under names of its own where another program's file may
// stand (in the folder, on the desktop), and again the registry and ini
// values every package writes: a whole one's uninstall gives back what
// each undo found, newest first, and a value another program wrote over
// ours since stays theirs, in the registry as in an ini. A patch is also
// killed at a random node of its walk or step of its journal: the
// uninstall then keeps to the notes of the places it did not write, and
// gives back what it took of others'. A patch also writes under the name the
// installation's own task removed: where another program's file took that
// place, the uninstall gives theirs back, and what the installation
// replaced there once they take theirs away. Another program holds open a file the
// package writes while an installation runs, marked read-only or not,
// letting others remove it or not: the file keeps its bytes and marks, or
// comes back from a copy that stays named until an undo gives it back.
// A run that passed over such a file may be killed once its walk is over;
// the owner then writes its file again, and the undo leaves it as written.

#include <windows.h>
#include <shlobj.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_install_search_state.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file_path_utils.h"
#include "testing/failing_writes.h"
#include "testing/folder_link.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"

namespace install_search {

using archive_test::Desktop;
using archive_test::Narrow;
using archive_test::Recorder;
using ZnLib::ZNSfxInstall;

// An installation stopped at a step the way a kill stops it: the journal's
// hook throws past every handler, so no rollback runs.
struct Killed {};
inline unsigned g_killAt = 0;
inline void KillAtStep(unsigned step) {
  if (step == g_killAt) throw Killed();
}

// The holder of a file that shares nothing lets go of it once the run
// finds it so (and leaves it to its holder).
inline HANDLE g_letGoOf = INVALID_HANDLE_VALUE;
inline void LetGoOnceLeftToIt(ZNSfxInstall::Probe probe, const std::wstring&) {
  if (probe != ZNSfxInstall::Probe::kLeftToItsHolder || g_letGoOf == INVALID_HANDLE_VALUE) return;
  CloseHandle(g_letGoOf);
  g_letGoOf = INVALID_HANDLE_VALUE;
}

// Stops a run the same way once its extraction is over: past the walk,
// before its tasks, registry and record. A run that never began its walk
// (refused) ends as it would.
class KilledAtTheEnd : public Recorder {
 public:
  void End(bool cancelled) override {
    if (nodeBegins != 0) throw Killed();
    Recorder::End(cancelled);
  }
};

// Stops a run the same way at the first error it reports past its walk's
// beginning (a task that fails, after those before it ran).
class KilledAtAnError : public Recorder {
 public:
  bool OnError(const ZNError& error) override {
    if (nodeBegins != 0) throw Killed();
    return Recorder::OnError(error);
  }
};

struct Installation {
  int package;
  std::wstring folder;  // relative to the scratch folder
  State before, after;  // the whole state around its installation (and patch)
  int patches = 0;
  // What a patch cut short took of other owners' (and the folders that
  // held it), for the uninstall to give back: its copies have no note.
  State takenByKilledPatch = State();
  // Places of others' files a patch cut short may have copied to write
  // over, with what stood there: the copy has no note, and another
  // program's write there before the uninstall gives way to it.
  State copiedByKilledPatch = State();
  // Files a patch cut short made under its own names and left: a later
  // patch writes the same bytes over them, and keeps them as others'.
  std::set<std::wstring> madeByKilledPatch = std::set<std::wstring>();
  // Files of others its walk passed over (held without leave to remove
  // them): its patches' tasks leave them too.
  std::set<std::wstring> passedOver = std::set<std::wstring>();
  // Files of others the installation replaced whose place its own task
  // emptied, another program's file took, and a patch wrote over: the
  // uninstall gives that program's file back first, and these only once
  // the place is empty again.
  State heldBehind = State();
};

class InstallSearch {
 public:
  InstallSearch(const qvtest::ScopedTempDir& packages, const qvtest::ScopedTempDir& scratch,
                const qvtest::ScopedRegKey& reg, const std::wstring& desktopFolder);

  // Runs one seed; false (with the failure reported) when an invariant broke.
  bool Run(unsigned seed);

  static constexpr int kPackages = 3;

 private:
  // A package as it is, or one whose last task fails, or one whose record
  // cannot be saved (a task writes a file under the record's name).
  enum Trap { kNoTrap, kFailingTask, kFailingRecord };

  std::wstring Build(const qvtest::ScopedTempDir& packages, int p, bool patch, Trap trap);

  std::string UserIni() const { return "##my_desktop##\\" + Narrow(DesktopName()) + "\\user.ini"; }
  std::wstring DesktopName() const { return desktop_.substr(desktop_.find_last_of(L'\\') + 1); }
  std::string DesktopLink(int p) const;
  // The files on the desktop itself that the packages place, as
  // "F desktop:name" -> bytes.
  void ReadDesktopFiles(State& out) const;

  State Read() const;

  // The path a state entry ("F name") names.
  std::wstring PathOf(const std::wstring& entry) const;

  void Wipe();

  // Whether nothing of an earlier seed is left where this one looks.
  bool Wiped() const;

  template <typename... Parts>
  void Fail(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    std::ostringstream list;
    for (const std::string& step : steps_) list << "  " << step << "\n";
    ADD_FAILURE() << "seed " << seed_ << " (QV_INSTALL_SEARCH_SEED=" << seed_
                  << " QV_INSTALL_SEARCH_SEEDS=1): " << text.str() << "\nsteps:\n"
                  << list.str();
    ok_ = false;
  }

  // Everything in `before` is in `after` unchanged, but for `allowed`.
  void Kept(const State& before, const State& after, const std::set<std::wstring>& allowed,
            const char* what);

  // Nothing is in `after` that was not in `before`.
  // Nothing is in `after` that was not in `before`, but for an old value
  // of `installed` (the state before an installation) going back into its
  // key, which is there: a key the user deleted and another program made
  // again cannot be told from the one the installation changed.
  // Nor an ini value the installation's tasks removed (`removed`, with
  // what it held) coming back as it was.
  void NothingNew(const State& before, const State& after, const char* what,
                  const State& installed = State(), const State& removed = State());

  void Same(const State& before, const State& after, const char* what);

  // Same, but for the folders above the install folder `folder`: made for
  // the caller, who named it, they are no installation's.
  void SameButFoldersAbove(const State& before, State after, const std::wstring& folder,
                           const char* what);

  void RecordsRead();

  // The state name of what a record entry of `x` names ("F ...", "D ...",
  // "N ..." as it is or was there), or "? entry" for a place the search
  // does not read, which no installation of its packages reaches.
  std::wstring NameOfEntry(const Installation& x, const std::wstring& entry) const;

  // What the record of `x` names, read from its bytes (ReadRecordBytes),
  // held against what the search saw the installation (and its patches)
  // make or replace: each of those is named, once for an installation no
  // patch changed (a patch names again what it writes, so at most once per
  // run then), and nothing else is: no file, folder, key or value that was
  // there before and is unchanged (another's, which the uninstall would
  // take), nor a place that neither was nor is there (one another program
  // then writes would be taken).
  void RecordNamesWhatItMade(const Installation& x, const char* what);

  std::wstring RecordPath(const Installation& x) const;

  bool IsLive(int package) const;

  // The failures a step plants: a cancel at a random node, before the
  // extraction starts or from another thread at a random node, a
  // registry key that fails, a task that fails, a record that cannot be
  // saved, or none. The installer is made for the package the plant picks.
  struct Planted {
    unsigned how = 0;
    int cancelAt = -1;
    std::wstring failingKey;
    // Bytes the process's writes take before one fails, as a full disk
    // fails a write into a file already open, or takes fewer bytes and
    // reports success; from then on, or that one write only, after which
    // the installation goes on with a disk that takes its writes again.
    unsigned long long writeRoom = 0;
    qvtest::WriteFailure writeFailure = qvtest::WriteFailure::kDiskFull;
  };

  Planted PickPlant(const std::vector<std::wstring>& keys, bool patch, std::mt19937& random,
                    std::string& said);

  // Runs `extract` on `installer` with the plant in place; its result.
  template <typename Extract>
  bool RunPlanted(ZNSfxInstall& installer, const Planted& plant, Extract extract) {
    Recorder progress;
    installer.SetProgress(&progress);
    int seen = 0;
    if (plant.how == 1) {
      const int at = plant.cancelAt;
      progress.onNodeBegin = [&installer, &seen, at](const ZnLib::ZNTocNode&) {
        if (seen++ == at) installer.Cancel();
      };
    }
    // A cancel from another thread: the installation's thread waits at the
    // node the seed picked until the other thread's cancel is made. A
    // cancel after a delay in time came wherever the machine's load put it,
    // and a seed replayed alone did not meet it where it had in a run.
    std::mutex handover;
    std::condition_variable turn;
    bool reached = false, cancelled = false, finished = false;
    if (plant.how == 4) {
      const int at = plant.cancelAt;
      progress.onNodeBegin = [&, at](const ZnLib::ZNTocNode&) {
        if (seen++ != at) return;
        std::unique_lock<std::mutex> lock(handover);
        reached = true;
        turn.notify_all();
        turn.wait(lock, [&] { return cancelled; });
      };
    }
    WhileItRuns(progress);
    if (!plant.failingKey.empty())
      ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(plant.failingKey, ERROR_INVALID_HANDLE);
    if (!installer.Load(false)) {
      ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
      installer.SetProgress(nullptr);
      Fail("package does not load");
      return false;
    }
    if (plant.how == 3) installer.Cancel();
    bool done = false;
    if (plant.how == 4) {
      std::thread canceller([&] {
        std::unique_lock<std::mutex> lock(handover);
        turn.wait(lock, [&] { return reached || finished; });
        if (!reached) return;
        installer.Cancel();
        cancelled = true;
        turn.notify_all();
      });
      done = extract();
      {
        std::lock_guard<std::mutex> lock(handover);
        finished = true;
        turn.notify_all();
      }
      canceller.join();
    } else if (plant.how == 7) {
      qvtest::ScopedWriteFailureAfter full(plant.writeRoom, plant.writeFailure);
      done = extract();
    } else {
      done = extract();
    }
    ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
    installer.SetProgress(nullptr);
    return done;
  }

  // What a package writes in its folder and on the desktop, as state
  // entries: a file of another program there is the package's to replace.
  std::set<std::wstring> Writes(int package, const std::wstring& folder) const;

  // The files a package places that stay after its tasks ran, as state
  // entries, with the bytes the package holds for them.
  State PackageFiles(int package, const std::wstring& folder) const;
  // What a patch places.
  State PatchFiles(int package, const std::wstring& folder) const;
  // A success leaves each file whole, however the disk took the writes.
  void WholeFiles(const State& after, const State& files, const char* what);

  void Install(std::mt19937& random);
  // What an installation that ended, whole (`done`) or failed, left: held
  // against `before`; a whole one joins the live installations.
  void CheckInstalled(int package, const std::wstring& folder, const State& before,
                      const State& after, bool done);

  // Another program holds open a file of its own the package writes, while
  // the installation runs, marked read-only or not: without leave to remove
  // it (the walk cannot, and passes over it), or with it (the walk's
  // removal only marks it, under Wine, and its name goes when the holder
  // closes it). A file passed over keeps its bytes and marks; a failed run
  // leaves everything as it was, the copy of a file still held named for
  // the next undo (here an uninstall on its record), which gives back what
  // went and drops what stayed; a whole run's uninstall gives it back.
  void InstallHolding(int package, const std::wstring& folder, std::mt19937& random);

  // A whole installation, and its patch killed part way: most installations
  // here fail by a plant, and few would meet one. Now and then another
  // program's file stands where the installation writes a file its own task
  // removes again: the note of that place is what the kill must leave, for
  // the uninstall to keep what another program writes there since.
  void InstallThenKillPatch(int package, const std::wstring& folder, std::mt19937& random);

  // Installs `archive` into `target`, killed at journal step `step` (0: not
  // at all); whether it was killed, and in `done` what it said otherwise.
  static bool InstallKilledAt(const std::wstring& archive, const std::wstring& target,
                              unsigned step, bool& done);

  // An installation killed at a random step, then undone by an uninstall
  // or by a run again, which must first undo what the killed one began: the
  // uninstall leaves everything as before the killed run, the run again
  // installs whole, and that installation's own uninstall later leaves
  // everything as before the killed run too.
  void InstallKilled(int package, const std::wstring& folder, std::mt19937& random);

  void Patch(size_t index, std::mt19937& random);

  // Once the state before a patch is read, another program links a folder
  // of its own (beside the scratch folder) into the folder the patch's task
  // removes, where that folder is there: the link's path, or none. Nothing
  // is drawn from the seed's stream, which stays as it was.
  std::wstring LinkIntoTheFolderAPatchRemoves(const Installation& x);

  std::wstring LinkedAway() const {
    return scratch_.substr(0, scratch_.find_last_of(L'\\')) + L"\\linked";
  }

  // After the patch: what the link led to is as it was, whatever the patch
  // did. The link then goes, from the Unix side under Wine.
  bool LinkedFolderKept(const std::wstring& link);

  // What a patch that ended (whole or failed) left, held against `before`.
  void CheckPatch(Installation& x, const State& before, bool done);

  void Uninstall(size_t index, std::mt19937& random);

  // Another program adds a file to a folder, a value or a key beside ours,
  // or the user deletes a key (ours or not) with all below it.
  void Other(std::mt19937& random);

  // Another program gives a file in the scratch folder a second name of
  // its own (a hard link beside it): what a package writes under the first
  // name must never reach the second, as it would through a file written
  // in place, nor the file the installation keeps to give back. A shortcut
  // or an ini is written in place by whoever writes it: left out.
  void SecondName(const State& state, std::mt19937& random);

  // Another program or the user marks a file or folder in the scratch
  // folder read-only: an installation that replaces or removes it gives it
  // back with its mark when it fails, and so does an uninstall.
  void MarkReadOnly(const State& state, std::mt19937& random);

  // Another program puts a journal where an installation's would be, in a
  // folder no installation lives in (the folder is often the user's to
  // write): its folder of copies, named like an installation's, is a link
  // to a folder of that program's with numbered files, and now and then it
  // names a copy through the link to go back to a file beside the journal.
  // An uninstall run on it takes and removes nothing through the link.
  void PlantJournal(const State& state, const std::vector<std::wstring>& folders,
                    std::mt19937& random);

  // --- Other programs around an installation's own moments ---

  // The folders above a state entry that the search reads ("D ..."), from
  // the nearest out.
  static std::vector<std::wstring> FoldersAbove(const std::wstring& entry);

  // `theirs` (files another program wrote, by state entry) joins `before`,
  // with the folders that hold them now: an undo or a failed run must leave
  // them as they are (a folder the run made too, as it holds theirs), a
  // whole run may replace them and its uninstall gives them back. `whole`:
  // the folders the run made stay the run's.
  void JoinTheirs(const State& theirs, State& before, bool whole) const;

  // The names a package writes its own files under, as state entries, that
  // another program may write under too (an ini the package's task makes,
  // its task list and registry text read and removed among them): those
  // an installation may replace, as Writes says, and its task list's.
  std::vector<std::wstring> NamesItWrites(int package, const std::wstring& folder) const;

  // Writes a file of another program's under `entry` (a state name), in a
  // folder that is there: the bytes it holds.
  std::string WriteTheirs(const std::wstring& entry, const char* when);

  // Between a kill and its undo (an uninstall, or a run again that undoes
  // first), another program, or the user, saves files of its own under
  // names the killed run writes that hold nothing: names it had only
  // announced, its task list's once read and removed, a file of its that
  // its task removed. None of them is the run's to take.
  void WriteUnderTheNamesOfAKilledRun(int package, const std::wstring& folder, std::mt19937& random,
                                      State& before);

  // Before an installation, another program writes a file of its own under
  // a name the package writes into a folder of its (where the uninstall's
  // copy may find the folder moved away, or another folder in its place),
  // and now and then gives it a second name of its own (a hard link), which
  // later writes through while the installation keeps the file.
  void BeforeItRuns(int package, const std::wstring& folder, std::mt19937& random);
  // Now and then (one time in `in`, drawn from a stream of its own, `stream`
  // apart, so that the seed's own stays as it was) another program writes
  // under the name the package's own task removes again, in `folder`: before
  // an installation, a file it replaces; before a patch, one that takes the
  // place the installation's task emptied.
  void OftenUnderTheNameItsTaskRemoves(int package, const std::wstring& folder, unsigned stream,
                                       unsigned in);

  // While an installation runs (at its first file, long before the solid
  // pass writes its last), another program writes files of its own under
  // names the package writes that hold nothing yet, in folders that are
  // there: the walk and the solid pass find them where they write.
  void AppearWhileItRuns(int package, const std::wstring& folder, std::mt19937& random);

  // Called by RunPlanted with the run's progress: the first file to begin
  // (the solid pass has placed all of its files by then) lets what
  // AppearWhileItRuns planned happen.
  void WhileItRuns(Recorder& progress);

  void WithWhatAppeared(State& before, bool done);

  // The files of others `x` replaced that hold its own bytes now: the
  // places where its copies go back.
  std::vector<std::wstring> KeptPlaces(const Installation& x, const State& now) const;

  // Before `x` is uninstalled, a place where its copy of another's file
  // goes back is out of reach: the user moved its folder to another drive
  // and left a folder link, or a folder (someone else's, empty or not)
  // stands there now. The uninstall must fail, keep the copy and take
  // nothing through the link nor the folder; once the place is as it was
  // (the folder back, their folder gone) the last uninstall gives the
  // copy back. True when an uninstall was tried.
  bool KeptPlaceOutOfReach(const Installation& x, std::mt19937& random, State& replacedGone);

  // Before `x` is uninstalled, where a patch wrote over another program's
  // file that had taken the place of one the installation replaced: the
  // uninstall gives that program's file back, keeps the older copy and
  // fails; the program then takes its file away, and the older one is to
  // come back (`replacedGone`). True when an uninstall was tried.
  bool TheirsComeBackFirst(const Installation& x, State& replacedGone);

  // Before an uninstall, another program writes through a name of its own
  // of a file the installation replaced and keeps by identity (the user's
  // very file, a second name of it among the copies): the file is still
  // the user's, as it is now, and the uninstall gives it back so.
  void WriteThroughASecondName(Installation& x, std::mt19937& random);

  // Journals an uninstall set aside in `folder` (another program's, or one
  // that cannot be read): beside it with `bytes`, out of the state, and gone.
  void TakeSetAsideJournals(const std::wstring& folder, const std::string& bytes, State& after,
                            const char* what);

  // The patch also writes a file of its own on the desktop, and again the
  // value every package writes in the registry and in the user's ini: the
  // undo of the installation and that of its patch must each give back what
  // it found, newest first. Its task lines; the registry text gets its key.
  std::string PatchWritesAgain(int p, const std::wstring& staging, std::string& reg) const;

  // What a patch writes that may be another owner's by then, as state
  // entries: files under its own names, and the values it writes again.
  std::set<std::wstring> PatchWrites(int package, const std::wstring& folder) const;

  // A place a patch cut short may have copied, written since by another
  // program, may hold what stood there before the patch after the
  // uninstall (the gap a copy of no note leaves): allowed to change, to that.
  void GaveWayToKilledPatchCopies(const Installation& x, const State& before, const State& after,
                                  std::set<std::wstring>& allowed);

  // Another program's file under a name the patch writes and the
  // installation never did (in its folder, on the desktop): a whole patch
  // replaces it and the uninstall gives it back; a failed one leaves it.
  void ForeignUnderPatchName(const Installation& x, std::mt19937& random);

  // Whether `entry` (an ini value) lies in an ini that was there before the
  // installation: one the installation made goes with it, values and all,
  // and keeps no value of anyone's to give back.
  bool InTheirIni(const Installation& x, const std::wstring& entry) const;

  // What a patch wrote over that was another owner's by then: a file under
  // its own names the installation never wrote, a value another program
  // wrote over ours since (in the registry, or in an ini that was there
  // before the installation). It may change, and the uninstall gives it
  // back as the patch found it.
  // A patch wrote over (or took) another program's file at `entry` where
  // the installation had replaced one and its task removed ours again: what
  // the installation replaced waits behind theirs (heldBehind).
  void NowBehindTheirs(Installation& x, const std::wstring& entry);
  // The files of others the installation replaced under names it writes
  // and its own task removed again: the record keeps naming them, for
  // their copies to come back.
  std::set<std::wstring> ReplacedAndRemoved(const Installation& x) const;
  void TheirsThePatchReplaced(Installation& x, const State& before, const State& after,
                              std::set<std::wstring>& replaced);

  // A patch killed where it stands (past every handler: no rollback runs),
  // at a random node of its walk or step of what it appends to its
  // installation's journal (the copies of others' files it takes, the
  // notes it marks stale, the ini values it writes over). The installation's
  // uninstall later gives back what the patch took of other owners', keeps
  // to the notes of the places the patch did not write, and takes the
  // installation's files as the patch left them. What the patch made
  // itself stays: it has no record until it is whole.
  void PatchKilled(size_t index, std::mt19937& random);

  void Foreign(const std::wstring& folder, std::mt19937& random);

  // Another program's value under a name a package writes, in a shape of
  // its own: a number of another size, a text without its terminator.
  void ForeignValueUnderOurName(std::mt19937& random);

  // Another program writes a value into the user's ini on the desktop,
  // under a section or key the packages write or one of its own.
  void ForeignIniValue(std::mt19937& random, const wchar_t* inSection = nullptr);

  // `since`: written after the installations began, in bytes of its own, so
  // that a copy of the file of that name from before, put back over it,
  // shows. Each such write differs from every other (the step names it):
  // a copy of an earlier one put back over a later one shows too.
  void ForeignFile(const std::wstring& folder, const std::wstring& name, bool since = false);

  void ForeignKey(const std::wstring& key, std::mt19937& random);

  const std::wstring scratch_;
  const std::wstring reg_;
  const std::wstring desktop_;
  std::vector<std::wstring> archives_, patches_, failingTask_, failingRecord_;
  std::map<int, std::vector<std::wstring>> keys_, patchKeys_;
  std::vector<Installation> live_;
  // What AppearWhileItRuns does at a run's first file, and what it wrote.
  std::function<void()> duringRun_;
  State appeared_;
  // Files given a second name in this seed, by both names.
  std::set<std::wstring> secondNamed_;
  // Files patches cut short made and left (in no record): no one's, also
  // once their installation is gone. A later patch of another installation
  // that writes the same bytes there keeps them as another's.
  std::set<std::wstring> leftByKilledPatches_;
  std::vector<std::string> steps_;
  unsigned seed_ = 0;
  bool ok_ = true;

 public:
  // How the installations ended, over all seeds run.
  std::map<std::string, unsigned> counts_;
};

}  // namespace install_search

#endif  // COMMON_ARCHIVE_ZN_INSTALL_SEARCH_H_
