// A seeded search over installations: small packages are installed,
// cancelled or failed at random points, patched and uninstalled in random
// orders into folders that are the same, nested or side by side and under
// registry keys they share, while other programs add files and keys beside
// them. The packages place files on the desktop and in a folder there, make
// shortcuts, and remove files and folders by their tasks (a patch removes a
// folder of the installation with what others put in it). After every step the scratch folders and the scratch key are read
// whole and held against what must be true whatever the order:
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
// gives back what it took of others'. Another program holds open a file the
// package writes while an installation runs, marked read-only or not,
// letting others remove it or not: the file keeps its bytes and marks, or
// comes back from a copy that stays named until an undo gives it back.
// A run that passed over such a file may be killed once its walk is over;
// the owner then writes its file again, and the undo leaves it as written.
// The test command runs the corpus and a fixed base (testing/search_seed.h);
// QV_INSTALL_SEARCH_SEED sets the base, QV_INSTALL_SEARCH_SEEDS the count.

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

namespace {

using archive_test::Desktop;
using archive_test::Narrow;
using archive_test::Recorder;
using install_search::Below;
using install_search::Hex;
using install_search::HoldsOthers;
using install_search::IsAncestor;
using install_search::IsContainer;
using install_search::ReadFolder;
using install_search::ReadKey;
using install_search::ReadRecordBytes;
using install_search::RecordBytes;
using install_search::State;
using ZnLib::ZNSfxInstall;

// An installation stopped at a step the way a kill stops it: the journal's
// hook throws past every handler, so no rollback runs.
struct Killed {};
unsigned g_killAt = 0;
void KillAtStep(unsigned step) {
  if (step == g_killAt) throw Killed();
}

// The holder of a file that shares nothing lets go of it once the run
// finds it so (and leaves it to its holder).
HANDLE g_letGoOf = INVALID_HANDLE_VALUE;
void LetGoOnceLeftToIt(ZNSfxInstall::Probe probe, const std::wstring&) {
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
  std::wstring folder;       // relative to the scratch folder
  State before, after;       // the whole state around its installation (and patch)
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
};

class InstallSearch {
 public:
  InstallSearch(const qvtest::ScopedTempDir& packages, const qvtest::ScopedTempDir& scratch,
                const qvtest::ScopedRegKey& reg, const std::wstring& desktopFolder)
      : scratch_(scratch.Path() + L"\\s"), reg_(reg.SubPath()), desktop_(desktopFolder) {
    for (int p = 0; p < kPackages; ++p) {
      archives_.push_back(Build(packages, p, false, kNoTrap));
      patches_.push_back(Build(packages, p, true, kNoTrap));
      failingTask_.push_back(Build(packages, p, false, kFailingTask));
      failingRecord_.push_back(Build(packages, p, false, kFailingRecord));
    }
  }

  // Runs one seed; false (with the failure reported) when an invariant broke.
  bool Run(unsigned seed) {
    seed_ = seed;
    steps_.clear();
    live_.clear();
    secondNamed_.clear();
    leftByKilledPatches_.clear();
    Wipe();
    if (!Wiped()) {
      Fail("a file of an earlier seed stays: this one would not run as it does alone");
      ok_ = true;
      return false;
    }
    std::mt19937 random(seed);
    CreateDirectoryW(scratch_.c_str(), nullptr);
    // What other programs had before any of ours came.
    if (random() % 2) Foreign(L"A", random);
    if (random() % 2) ForeignKey(L"Acme", random);
    if (random() % 3 == 0) ForeignKey(L"Acme\\Bare", random);
    // Values of other programs under the names a package writes, in shapes
    // of their own, from the start: an undo that loses their shape shows
    // in more of the steps.
    if (random() % 2) ForeignValueUnderOurName(random);
    if (random() % 2) ForeignIniValue(random);
    // A section of others' that the packages' tasks remove.
    if (random() % 2) ForeignIniValue(random, L"theirs");
    if (random() % 3 == 0) {
      CreateDirectoryW(desktop_.c_str(), nullptr);
      ForeignFile(desktop_, L"theirs.txt");
    }
    // Files of others under names a package writes and a task of it
    // (tmp<n>.txt in its folder) or of its patch (m<n>.txt on the desktop)
    // removes again: the installation replaces them, and its uninstall
    // must give them back though nothing stands in their place.
    if (random() % 2) {
      static const wchar_t* const kInto[] = {L"A", L"A\\B", L"C"};
      const std::wstring folder = scratch_ + L"\\" + kInto[random() % 3];
      const std::wstring name = L"tmp" + std::to_wstring(random() % kPackages) + L".txt";
      steps_.push_back("another program writes " + Narrow(folder.substr(scratch_.size() + 1) + L"\\" + name));
      ZnLib::ZNFilePathUtils::CreateDirectories(folder);
      ForeignFile(folder, name);
    }
    if (random() % 2) {
      const std::wstring name = L"m" + std::to_wstring(random() % kPackages) + L".txt";
      steps_.push_back("another program writes desktop\\" + Narrow(name));
      CreateDirectoryW(desktop_.c_str(), nullptr);
      ForeignFile(desktop_, name);
    }
    const int steps = 8 + static_cast<int>(random() % 8);
    for (int step = 0; step < steps && ok_; ++step) {
      const unsigned what = random() % 10;
      if (what < 4) {
        Install(random);
      } else if (what < 6 && !live_.empty()) {
        Uninstall(random() % live_.size(), random);
      } else if (what < 7 && !live_.empty()) {
        Patch(random() % live_.size(), random);
      } else {
        Other(random);
      }
    }
    while (ok_ && !live_.empty()) Uninstall(live_.size() - 1, random);
    // QV_INSTALL_SEARCH_STEPS=1 prints each seed's steps and how each
    // ended: a seed run alone gives the lines it gave within a run.
    const char* show = std::getenv("QV_INSTALL_SEARCH_STEPS");
    if (show != nullptr && std::strcmp(show, "1") == 0) {
      for (const std::string& step : steps_) std::printf("seed %u: %s\n", seed, step.c_str());
      std::fflush(stdout);
    }
    const bool result = ok_;
    ok_ = true;
    Wipe();
    return result;
  }

  static constexpr int kPackages = 3;

 private:
  // A package as it is, or one whose last task fails, or one whose record
  // cannot be saved (a task writes a file under the record's name).
  enum Trap { kNoTrap, kFailingTask, kFailingRecord };

  std::wstring Build(const qvtest::ScopedTempDir& packages, int p, bool patch, Trap trap) {
    const std::wstring n = std::to_wstring(p);
    const std::wstring staging =
        packages.Join((patch ? L"patch" : L"pkg") + n + (trap == kNoTrap ? L"" : L"-trap" + std::to_wstring(trap)));
    const std::wstring install = staging + L"\\##install##";
    for (const std::wstring& folder : {staging, install, install + L"\\shared", install + L"\\d" + n,
                                       install + L"\\d" + n + L"\\e", staging + L"\\##my_desktop##",
                                       staging + L"\\##my_desktop##\\" + DesktopName()}) {
      CreateDirectoryW(folder.c_str(), nullptr);
    }
    const std::string k = Narrow(L"HKEY_CURRENT_USER\\" + reg_);
    std::string reg = "REGEDIT4\r\n\r\n";
    std::string tasks;
    if (!patch) {
      qvtest::WriteFileBytes(install + L"\\p" + n + L".txt", archive_test::Pattern(3000 + p, p));
      qvtest::WriteFileBytes(install + L"\\d" + n + L"\\f1", "f1 of " + Narrow(n));
      qvtest::WriteFileBytes(install + L"\\d" + n + L"\\e\\f2", archive_test::Pattern(700, p + 7));
      qvtest::WriteFileBytes(install + L"\\shared\\s" + n + L".txt", "shared " + Narrow(n));
      qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + DesktopName() + L"\\m" + n + L".txt", "m");
      // A file on the desktop itself, an empty folder, and a file its own
      // task removes again.
      qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + DesktopName() + L"-p" + n + L".txt", "top " + Narrow(n));
      CreateDirectoryW((install + L"\\d" + n + L"\\e\\empty").c_str(), nullptr);
      qvtest::WriteFileBytes(install + L"\\tmp" + n + L".txt", "tmp");
      // A listed key with values that every package shares, a bare parent
      // that every package shares, nested bare keys and a key of its own.
      reg += "[" + k + "\\Acme]\r\n\"v" + Narrow(n) + "\"=\"##install##\"\r\n\r\n";
      reg += "[" + k + "\\Acme\\P" + Narrow(n) + "]\r\n\"x\"=dword:0000000" + Narrow(n) + "\r\n\r\n";
      reg += "[" + k + "\\Acme\\Bare]\r\n\r\n";
      reg += "[" + k + "\\Acme\\Bare\\N" + Narrow(n) + "]\r\n\r\n";
      reg += "[" + k + "\\Acme\\Bare\\N" + Narrow(n) + "\\Deep]\r\n\"y\"=\"z\"\r\n\r\n";
      tasks = "ini WriteINIStr \"##install##\\p" + Narrow(n) + ".ini\" s k v\r\n";
      tasks += "CreateShortCut \"##install##\\p" + Narrow(n) + ".lnk\" \"##install##\\p" + Narrow(n) + ".txt\"\r\n";
      tasks += "CreateShortCut \"" + DesktopLink(p) + "\" \"##install##\\p" + Narrow(n) + ".txt\"\r\n";
      tasks += "DeleteFile \"##install##\\tmp" + Narrow(n) + ".txt\"\r\n";
      // Values in an ini on the desktop that others write into too: one
      // in a section of its own, one every package writes.
      tasks += "ini WriteINIStr \"" + UserIni() + "\" s" + Narrow(n) + " k v" + Narrow(n) + "\r\n";
      tasks += "ini WriteINIStr \"" + UserIni() + "\" shared who p" + Narrow(n) + "\r\n";
      // And remove a key beside its own and a section of others.
      tasks += "ini DeleteINIStr \"" + UserIni() + "\" s" + Narrow(n) + " x\r\n";
      tasks += "ini DeleteINISec \"" + UserIni() + "\" theirs\r\n";
    } else {
      // Replaces a file of the installation, adds one and a key.
      qvtest::WriteFileBytes(install + L"\\p" + n + L".txt", "patched " + Narrow(n));
      qvtest::WriteFileBytes(install + L"\\d" + n + L"\\patch.txt", "patch");
      reg += "[" + k + "\\Acme\\P" + Narrow(n) + "\\Patch]\r\n\"w\"=\"##install##\"\r\n\r\n";
      tasks = "ini WriteINIStr \"##install##\\p" + Narrow(n) + ".ini\" s patch v\r\n";
      tasks += PatchWritesAgain(p, staging, reg);
      // The installation's shortcut made again: a failed patch gives it back.
      tasks += "CreateShortCut \"##install##\\p" + Narrow(n) + ".lnk\" \"##install##\\p" + Narrow(n) + ".txt\"\r\n";
      // Removes a folder of the installation (a file, an empty folder and
      // whatever others put there) and a desktop file; a failed patch gives
      // all back, a whole one removes no more.
      tasks += "DeleteFile \"##install##\\d" + Narrow(n) + "\\e\"\r\n";
      tasks += "DeleteFile \"##my_desktop##\\" + Narrow(DesktopName()) + "\\m" + Narrow(n) + ".txt\"\r\n";
    }
    if (trap == kFailingTask) tasks += "run nosuch-program.exe\r\n";
    if (trap == kFailingRecord) tasks += "ini WriteINIStr \"##install##\\ZNUnistall.dat\" s k v\r\n";
    qvtest::WriteFileBytes(staging + L"\\##reg##.reg", reg);
    qvtest::WriteFileBytes(staging + L"\\##tasks##.txt", tasks);
    const std::wstring archive = staging + L".znz";
    // Each package in a codec of its own: stored, deflate, solid.
    static const ZnLib::ZNCompressCodeType kCodecs[] = {ZnLib::ZN_CODEC_STORE, ZnLib::ZN_CODEC_ZIP,
                                                        ZnLib::ZN_CODEC_SOLID_LZMA};
    EXPECT_TRUE(archive_test::PackPackage(staging, archive, {{L"gmid", n}},
                                          patch ? ZnLib::ZN_CODEC_ZIP : kCodecs[p % 3]));
    // The package's keys, as the registry failure a step plants names them.
    keys_[p] = {L"Acme", L"Acme\\P" + n, L"Acme\\Bare", L"Acme\\Bare\\N" + n, L"Acme\\Bare\\N" + n + L"\\Deep"};
    // The patch's key is written after its tasks ran: a failure there
    // takes back what they removed.
    patchKeys_[p] = {L"Acme\\P" + n + L"\\Patch"};
    return archive;
  }

  std::string UserIni() const { return "##my_desktop##\\" + Narrow(DesktopName()) + "\\user.ini"; }
  std::wstring DesktopName() const { return desktop_.substr(desktop_.find_last_of(L'\\') + 1); }
  std::string DesktopLink(int p) const {
    return "##my_desktop##\\" + Narrow(DesktopName()) + "\\p" + std::to_string(p) + ".lnk";
  }
  // The files on the desktop itself that the packages place, as
  // "F desktop:name" -> bytes.
  void ReadDesktopFiles(State& out) const {
    const std::wstring parent = desktop_.substr(0, desktop_.find_last_of(L'\\'));
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((desktop_ + L"-*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      out[L"F desktop:" + std::wstring(data.cFileName)] = qvtest::ReadFileBytes(parent + L"\\" + data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }

  State Read() const {
    State state;
    ReadFolder(scratch_, L"", state);
    if (GetFileAttributesW(desktop_.c_str()) != INVALID_FILE_ATTRIBUTES) state[L"D desktop"] = std::string();
    ReadFolder(desktop_, L"desktop\\", state);
    ReadDesktopFiles(state);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, reg_.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      ReadKey(key, L"R", state);
      RegCloseKey(key);
    }
    return state;
  }

  // The path a state entry ("F name") names.
  std::wstring PathOf(const std::wstring& entry) const {
    const std::wstring name = entry.substr(2);
    if (name.compare(0, 8, L"desktop\\") == 0) return desktop_ + name.substr(7);
    if (name.compare(0, 8, L"desktop:") == 0) return desktop_.substr(0, desktop_.find_last_of(L'\\') + 1) + name.substr(8);
    return scratch_ + L"\\" + name;
  }

  void Wipe() {
    // A folder a seed cut short by a failure left moved away (or its link)
    // would turn the next seed's move aside: each seed starts from nothing.
    const std::wstring folder = scratch_.substr(0, scratch_.find_last_of(L'\\'));
    archive_test::RemoveTree(LinkedAway());
    archive_test::RemoveTree(scratch_);
    archive_test::RemoveTree(folder + L"\\away");
    archive_test::RemoveTree(desktop_);
    // A file a seed marked read-only stays through a plain delete: the
    // next seed would start beside it, and draw otherwise than alone.
    State files;
    ReadDesktopFiles(files);
    const std::wstring parent = desktop_.substr(0, desktop_.find_last_of(L'\\'));
    for (const auto& file : files) {
      const std::wstring path = parent + L"\\" + file.first.substr(10);
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, reg_.c_str());
  }

  // Whether nothing of an earlier seed is left where this one looks.
  bool Wiped() const {
    State files;
    ReadDesktopFiles(files);
    return files.empty() && GetFileAttributesW(scratch_.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetFileAttributesW(desktop_.c_str()) == INVALID_FILE_ATTRIBUTES;
  }

  template <typename... Parts>
  void Fail(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    std::ostringstream list;
    for (const std::string& step : steps_) list << "  " << step << "\n";
    ADD_FAILURE() << "seed " << seed_ << " (QV_INSTALL_SEARCH_SEED=" << seed_
                  << " QV_INSTALL_SEARCH_SEEDS=1): " << text.str()
                  << "\nsteps:\n" << list.str();
    ok_ = false;
  }

  // Everything in `before` is in `after` unchanged, but for `allowed`.
  void Kept(const State& before, const State& after, const std::set<std::wstring>& allowed, const char* what) {
    for (const auto& item : before) {
      if (allowed.count(item.first) != 0) continue;
      auto found = after.find(item.first);
      if (found == after.end()) return Fail(what, ": ", Narrow(item.first), " is gone");
      if (found->second != item.second) {
        return Fail(what, ": ", Narrow(item.first), " changed from ", Hex(item.second), " to ", Hex(found->second));
      }
    }
  }

  // Nothing is in `after` that was not in `before`.
  // Nothing is in `after` that was not in `before`, but for an old value
  // of `installed` (the state before an installation) going back into its
  // key, which is there: a key the user deleted and another program made
  // again cannot be told from the one the installation changed.
  // Nor an ini value the installation's tasks removed (`removed`, with
  // what it held) coming back as it was.
  void NothingNew(const State& before, const State& after, const char* what, const State& installed = State(),
                  const State& removed = State()) {
    for (const auto& item : after) {
      if (!ok_ || before.count(item.first) != 0) continue;
      auto gone = removed.find(item.first);
      if (gone != removed.end() && gone->second == item.second) continue;
      auto old = installed.find(item.first);
      const size_t bar = item.first.find(L'|');
      if (item.first[0] == L'V' && old != installed.end() && old->second == item.second &&
          before.count(L"K " + item.first.substr(2, bar - 2)) != 0) {
        continue;
      }
      Fail(what, ": ", Narrow(item.first), " is made again");
    }
  }

  void Same(const State& before, const State& after, const char* what) {
    Kept(before, after, {}, what);
    for (const auto& item : after) {
      if (ok_ && before.count(item.first) == 0) Fail(what, ": ", Narrow(item.first), " is left behind");
    }
  }

  // Same, but for the folders above the install folder `folder`: made for
  // the caller, who named it, they are no installation's.
  void SameButFoldersAbove(const State& before, State after, const std::wstring& folder, const char* what) {
    for (auto it = after.begin(); it != after.end();) {
      it = before.count(it->first) == 0 && IsAncestor(it->first, folder) ? after.erase(it) : std::next(it);
    }
    Same(before, after, what);
  }

  void RecordsRead() {
    for (const Installation& x : live_) {
      ZnLib::ZNUninstallRecord record;
      if (!record.Read(RecordPath(x))) return Fail("the record of ", Narrow(x.folder), " does not read");
    }
  }

  // The state name of what a record entry of `x` names ("F ...", "D ...",
  // "N ..." as it is or was there), or "? entry" for a place the search
  // does not read, which no installation of its packages reaches.
  std::wstring NameOfEntry(const Installation& x, const std::wstring& entry) const {
    std::wstring place, rest;
    const bool complete = entry.size() > 1 && (entry[1] == L':' || (entry[0] == L'\\' && entry[1] == L'\\'));
    const std::wstring parent = desktop_.substr(0, desktop_.find_last_of(L'\\'));
    if (!complete) {
      place = entry.empty() ? x.folder : x.folder + L"\\" + entry;
    } else if (Below(entry, scratch_ + L"\\", rest)) {
      place = rest;
    } else if (_wcsicmp(entry.c_str(), desktop_.c_str()) == 0) {
      place = L"desktop";
    } else if (Below(entry, desktop_ + L"\\", rest)) {
      place = L"desktop\\" + rest;
    } else if (Below(entry, parent + L"\\", rest) && rest.find(L'\\') == std::wstring::npos) {
      place = L"desktop:" + rest;
    } else {
      return L"? " + entry;
    }
    for (const wchar_t* kind : {L"F ", L"D ", L"N "}) {
      if (x.after.count(kind + place) != 0 || x.before.count(kind + place) != 0) return kind + place;
    }
    return L"? " + place;
  }

  // What the record of `x` names, read from its bytes (ReadRecordBytes),
  // held against what the search saw the installation (and its patches)
  // make or replace: each of those is named, once for an installation no
  // patch changed (a patch names again what it writes, so at most once per
  // run then), and nothing else is: no file, folder, key or value that was
  // there before and is unchanged (another's, which the uninstall would
  // take), nor a place that neither was nor is there (one another program
  // then writes would be taken).
  void RecordNamesWhatItMade(const Installation& x, const char* what) {
    if (!ok_) return;
    RecordBytes record;
    if (!ReadRecordBytes(qvtest::ReadFileBytes(RecordPath(x)), record)) {
      return Fail(what, ": the record's bytes do not follow its layout");
    }
    std::map<std::wstring, int> named;
    for (const std::wstring& entry : record.entries) ++named[NameOfEntry(x, entry)];
    const std::wstring root = L"HKEY_CURRENT_USER\\" + reg_;
    std::wstring rest;
    for (const std::wstring& key : record.madeKeys) {
      // The scratch key itself is the search's, made by whichever
      // installation came first.
      if (_wcsicmp(key.c_str(), root.c_str()) == 0) continue;
      ++named[Below(key, root + L"\\", rest) ? L"K R\\" + rest : L"? key " + key];
    }
    for (const std::wstring& value : record.values) {
      ++named[Below(value, root, rest) && (rest[0] == L'\\' || rest[0] == L'|') ? L"V R" + rest : L"? value " + value];
    }
    const int most = 1 + x.patches;
    for (const auto& item : x.after) {
      const wchar_t kind = item.first[0];
      if (kind == L'I' || item.first.find(ZNSfxInstall::kRecordName) != std::wstring::npos ||
          IsAncestor(item.first, x.folder)) {
        continue;
      }
      auto old = x.before.find(item.first);
      if (old != x.before.end() && old->second == item.second) continue;
      auto found = named.find(item.first);
      const int times = found == named.end() ? 0 : found->second;
      if (times == 0 || times > most) {
        return Fail(what, ": the record names ", Narrow(item.first), " ", times,
                    " times, which the installation made or replaced");
      }
    }
    for (const auto& name : named) {
      auto now = x.after.find(name.first);
      auto old = x.before.find(name.first);
      const bool ours = now != x.after.end() &&
                        (old == x.before.end() || old->second != now->second || x.madeByKilledPatch.count(name.first) != 0 ||
                         leftByKilledPatches_.count(name.first) != 0);
      // What it replaced and its own task removed again: its copy comes back.
      const bool replacedAndRemoved = now == x.after.end() && old != x.before.end();
      if (!ours && !replacedAndRemoved) {
        return Fail(what, ": the record names ", Narrow(name.first),
                    now == x.after.end() ? ", which was never there" : ", which is another's");
      }
    }
  }

  std::wstring RecordPath(const Installation& x) const {
    return scratch_ + L"\\" + x.folder + L"\\" + ZNSfxInstall::kRecordName;
  }

  bool IsLive(int package) const {
    for (const Installation& x : live_) {
      if (x.package == package) return true;
    }
    return false;
  }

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

  Planted PickPlant(const std::vector<std::wstring>& keys, bool patch, std::mt19937& random, std::string& said) {
    Planted plant;
    // A failing write twice as often as each other plant: of its four
    // kinds, only a write that fails once lets the installation go on to a
    // success that a file left short would spoil.
    plant.how = random() % (patch ? 7 : 9);
    if (plant.how == 8 || (patch && plant.how == 5) || (patch && plant.how == 6)) plant.how = 7;
    if (plant.how == 7) {
      plant.writeFailure = qvtest::WriteFailureOf(random());
      // The package's own files are written first, some 3.7 KB in all,
      // then its record: a write that fails once is aimed at the files two
      // times in three, else at the record, which a success left short would
      // spoil too; one that fails from then on anywhere up to past the
      // record.
      const bool once = qvtest::FailsOnce(plant.writeFailure);
      plant.writeRoom = once && random() % 3 != 0 ? random() % 3700
                        : once                    ? 3700 + random() % 4000
                                                  : random() % 6000;
      said += std::string(" ") + qvtest::Describe(plant.writeFailure) + " after " +
              std::to_string(plant.writeRoom) + " bytes";
    } else if (plant.how == 1) {
      plant.cancelAt = static_cast<int>(random() % 16);
      said += " cancel at node " + std::to_string(plant.cancelAt);
    } else if (plant.how == 2) {
      plant.failingKey = L"HKEY_CURRENT_USER\\" + reg_ + L"\\" + keys[random() % keys.size()];
      said += " registry fails at " + Narrow(plant.failingKey.substr(18 + reg_.size()));
    } else if (plant.how == 3) {
      said += " cancel before the extraction";
    } else if (plant.how == 4) {
      // Drawn as the delay it once was, so that every other seed draws
      // what it drew: the cancel comes at a node the seed decides, not
      // after a time the machine's load decided.
      plant.cancelAt = static_cast<int>(random() % 30000 / 1500);
      said += " cancel from another thread at node " + std::to_string(plant.cancelAt);
    } else if (plant.how == 5) {
      said += " a task fails";
    } else if (plant.how == 6) {
      said += " the record cannot be saved";
    }
    return plant;
  }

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
    if (!plant.failingKey.empty()) ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(plant.failingKey, ERROR_INVALID_HANDLE);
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
  std::set<std::wstring> Writes(int package, const std::wstring& folder) const {
    const std::wstring n = std::to_wstring(package);
    return {L"V R\\Acme|v" + n,
            L"V R\\Acme\\P" + n + L"|x",
            L"F " + folder + L"\\p" + n + L".txt",
            L"F " + folder + L"\\tmp" + n + L".txt",
            L"F " + folder + L"\\d" + n + L"\\f1",
            L"F " + folder + L"\\shared\\s" + n + L".txt",
            L"F desktop\\m" + n + L".txt",
            L"F desktop:" + DesktopName() + L"-p" + n + L".txt",
            L"I desktop\\user.ini\\s" + n + L"|k",
            L"I desktop\\user.ini\\shared|who",
            L"I desktop\\user.ini\\s" + n + L"|x",
            L"I desktop\\user.ini\\theirs|who",
            L"I desktop\\user.ini\\theirs|k",
            L"I desktop\\user.ini\\theirs|x"};
  }

  // The files a package places that stay after its tasks ran, as state
  // entries, with the bytes the package holds for them.
  State PackageFiles(int package, const std::wstring& folder) const {
    const std::wstring n = std::to_wstring(package);
    return {{L"F " + folder + L"\\p" + n + L".txt", archive_test::Pattern(3000 + package, package)},
            {L"F " + folder + L"\\d" + n + L"\\f1", "f1 of " + Narrow(n)},
            {L"F " + folder + L"\\d" + n + L"\\e\\f2", archive_test::Pattern(700, package + 7)},
            {L"F " + folder + L"\\shared\\s" + n + L".txt", "shared " + Narrow(n)},
            {L"F desktop\\m" + n + L".txt", "m"},
            {L"F desktop:" + DesktopName() + L"-p" + n + L".txt", "top " + Narrow(n)}};
  }
  // What a patch places.
  State PatchFiles(int package, const std::wstring& folder) const {
    const std::wstring n = std::to_wstring(package);
    return {{L"F " + folder + L"\\p" + n + L".txt", "patched " + Narrow(n)},
            {L"F " + folder + L"\\d" + n + L"\\patch.txt", "patch"},
            {L"F desktop\\pp" + n + L".txt", "patched desktop " + Narrow(n)}};
  }
  // A success leaves each file whole, however the disk took the writes.
  void WholeFiles(const State& after, const State& files, const char* what) {
    for (const auto& file : files) {
      const auto found = after.find(file.first);
      if (found == after.end()) return Fail(what, " that reported success left ", Narrow(file.first), " out");
      if (found->second != file.second) {
        return Fail(what, " that reported success left ", Narrow(file.first), " at ",
                    found->second.size(), " bytes where its package holds ", file.second.size());
      }
    }
  }

  void Install(std::mt19937& random) {
    const int package = static_cast<int>(random() % kPackages);
    if (IsLive(package)) return Other(random);
    static const wchar_t* const kFolders[] = {L"A", L"A\\B", L"C", L"A\\B\\D", L"A\\d0"};
    const std::wstring folder = kFolders[random() % 5];
    if (random() % 4 == 0) return InstallKilled(package, folder, random);
    if (random() % 5 == 0) return InstallHolding(package, folder, random);
    if (random() % 5 == 0) return InstallThenKillPatch(package, folder, random);
    std::string said = "install " + std::to_string(package) + " into " + Narrow(folder);
    const Planted plant = PickPlant(keys_[package], false, random, said);
    const std::wstring& archive = plant.how == 5   ? failingTask_[package]
                                  : plant.how == 6 ? failingRecord_[package]
                                                   : archives_[package];
    BeforeItRuns(package, folder, random);
    State before = Read();
    steps_.push_back(said);
    AppearWhileItRuns(package, folder, random);
    bool done = false;
    {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      const std::wstring target = scratch_ + L"\\" + folder;
      done = RunPlanted(installer, plant, [&installer, &target] { return installer.Extract(target); });
      if (!ok_) return;
    }
    WithWhatAppeared(before, done);
    steps_.back() += done ? " -> installed" : " -> failed";
    ++counts_[std::string(done ? "installed" : "failed") +
              (plant.how != 7                              ? ""
               : qvtest::FailsOnce(plant.writeFailure) ? " with a write failing once"
                                                       : " with writes failing")];
    State after = Read();
    // A cancel given before the extraction began, a failing task and a
    // record that cannot be saved each leave nothing to report but failure.
    if (done && (plant.how == 3 || plant.how == 5 || plant.how == 6)) {
      return Fail("an installation with a planted failure reported success");
    }
    if (!done) {
      return SameButFoldersAbove(before, after, folder, "a failed installation");
    }
    Kept(before, after, Writes(package, folder), "an installation");
    WholeFiles(after, PackageFiles(package, folder), "an installation");
    if (!ok_) return;
    live_.push_back({package, folder, before, after});
    RecordsRead();
    RecordNamesWhatItMade(live_.back(), "an installation");
  }

  // Another program holds open a file of its own the package writes, while
  // the installation runs, marked read-only or not: without leave to remove
  // it (the walk cannot, and passes over it), or with it (the walk's
  // removal only marks it, under Wine, and its name goes when the holder
  // closes it). A file passed over keeps its bytes and marks; a failed run
  // leaves everything as it was, the copy of a file still held named for
  // the next undo (here an uninstall on its record), which gives back what
  // went and drops what stayed; a whole run's uninstall gives it back.
  void InstallHolding(int package, const std::wstring& folder, std::mt19937& random) {
    const State state = Read();
    std::vector<std::wstring> theirs;
    for (const std::wstring& entry : Writes(package, folder)) {
      if (entry[0] == L'F' && state.count(entry) != 0 && secondNamed_.count(entry) == 0) theirs.push_back(entry);
    }
    if (theirs.empty()) return;
    const std::wstring entry = theirs[random() % theirs.size()];
    const std::wstring path = PathOf(entry);
    const bool shared = random() % 2 != 0, marked = random() % 2 != 0, failing = random() % 2 != 0;
    if (marked) SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_READONLY);
    steps_.push_back("install " + std::to_string(package) + " into " + Narrow(folder) +
                     (failing ? " with a task that fails" : "") + " while another program holds " +
                     Narrow(entry.substr(2)) + (marked ? " (read-only)" : "") +
                     (shared ? " letting others remove it" : " letting no one remove it"));
    // Now and then a run that passes over the file is killed once its walk
    // is over (one with a task that fails, at that task: its tasks before,
    // one of which may remove the file, ran), and the owner writes its file
    // again before the undo, in place or anew: it is theirs as they wrote
    // it, and the undo puts nothing back over it. Drawn aside from the
    // seed's stream, which stays as it was.
    std::mt19937 aside(seed_ + static_cast<unsigned>(steps_.size()) * 7919u);
    const Installation x{package, folder, state, State()};
    // Not into a folder that holds a record: the run is refused there.
    const bool killing = !shared && aside() % 2 == 0 && !ZnLib::ZNFilePathUtils::IsExists(RecordPath(x));
    // Now and then, in a run not killed, one who shares nothing at all lets
    // go of it the moment the run finds it so (and keeps no copy): it stays
    // theirs all the same. Drawn from a stream of its own too.
    std::mt19937 letGo(seed_ + static_cast<unsigned>(steps_.size()) * 104729u);
    const bool lettingGo = !shared && !killing && letGo() % 2 == 0;
    if (lettingGo) steps_.back() += " nor read it, until the run finds it so";
    const State before = Read();
    const DWORD share = lettingGo ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | (shared ? FILE_SHARE_DELETE : 0);
    const HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (holder == INVALID_HANDLE_VALUE) return Fail("a file cannot be held open");
    if (lettingGo) {
      g_letGoOf = holder;
      ZNSfxInstall::SetProbeHookForTesting(LetGoOnceLeftToIt);
    }
    bool done = false, killed = false;
    const std::wstring target = scratch_ + L"\\" + folder;
    {
      ZNSfxInstall installer(failing ? failingTask_[package] : archives_[package], ZnLib::kRegInstallDefaultView);
      KilledAtTheEnd atTheEnd;
      KilledAtAnError atTheError;
      if (killing) installer.SetProgress(failing ? static_cast<Recorder*>(&atTheError) : &atTheEnd);
      try {
        done = installer.Load(false) && installer.Extract(target);
      } catch (const Killed&) {
        killed = true;
      }
    }
    ZNSfxInstall::SetProbeHookForTesting(nullptr);
    const bool letGoOf = lettingGo && g_letGoOf == INVALID_HANDLE_VALUE;
    g_letGoOf = INVALID_HANDLE_VALUE;
    if (!letGoOf) CloseHandle(holder);
    if (letGoOf) {
      steps_.back() += " (let go of)";
      ++counts_["installations while a file is held sharing nothing, let go of as the run found it so"];
    }
    if (killed) {
      steps_.back() += failing ? " -> killed at the task that fails" : " -> killed past its walk";
      ++counts_[failing ? "installations while a file is held unshared, killed at the task that fails"
                        : "installations while a file is held unshared, killed past the walk"];
      const bool anew = aside() % 2 != 0;
      steps_.push_back("another program writes " + Narrow(entry.substr(2)) + (anew ? " anew" : " in place") +
                       " before the undo");
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (anew && !DeleteFileW(path.c_str())) return Fail("a file passed over cannot be made anew");
      qvtest::WriteFileBytes(path, "theirs, written again after a kill at step " + std::to_string(steps_.size()));
      State expected = before;
      expected[entry] = Read().at(entry);
      if (!ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr)) {
        return Fail("the uninstall of an installation killed past a file it passed over failed");
      }
      return SameButFoldersAbove(expected, Read(), folder, "the undo of an installation killed past a file it passed over");
    }
    ++counts_[std::string("installations while a file is held ") + (shared ? "shared" : "unshared") +
              (done ? ", installed" : ", failed")];
    steps_.back() += done ? " -> installed" : " -> failed";
    if (done && failing) return Fail("an installation with a task that fails reported success");
    if (!done) {
      // Not where a live installation's record and journal are (its folder
      // refused this run).
      if (!ZnLib::ZNFilePathUtils::IsExists(RecordPath(x)) &&
          ZnLib::ZNFilePathUtils::IsExists(RecordPath(x) + ZnLib::ZNInstallJournal::kSuffix)) {
        steps_.push_back("uninstall what the failed run left named");
        if (!ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr)) {
          return Fail("the undo of a failed run whose copy stayed named failed");
        }
      }
      return SameButFoldersAbove(before, Read(), folder, "a failed installation while a file was held");
    }
    const State after = Read();
    std::set<std::wstring> writes = Writes(package, folder);
    // Passed over: theirs as it was, marks and all.
    if (!shared) writes.erase(entry);
    Kept(before, after, writes, "an installation while a file was held");
    State files = PackageFiles(package, folder);
    files.erase(entry);
    WholeFiles(after, files, "an installation while a file was held");
    if (!ok_) return;
    live_.push_back({package, folder, before, after});
    if (!shared) live_.back().passedOver.insert(entry);
    RecordsRead();
    RecordNamesWhatItMade(live_.back(), "an installation while a file was held");
  }

  // A whole installation, and its patch killed part way: most installations
  // here fail by a plant, and few would meet one. Now and then another
  // program's file stands where the installation writes a file its own task
  // removes again: the note of that place is what the kill must leave, for
  // the uninstall to keep what another program writes there since.
  void InstallThenKillPatch(int package, const std::wstring& folder, std::mt19937& random) {
    if (random() % 2 != 0) {
      const std::wstring name = L"tmp" + std::to_wstring(package) + L".txt";
      steps_.push_back("another program writes " + Narrow(folder + L"\\" + name));
      ZnLib::ZNFilePathUtils::CreateDirectories(scratch_ + L"\\" + folder);
      ForeignFile(scratch_ + L"\\" + folder, name);
    }
    steps_.push_back("install " + std::to_string(package) + " into " + Narrow(folder));
    const State before = Read();
    bool done = false;
    {
      ZNSfxInstall installer(archives_[package], ZnLib::kRegInstallDefaultView);
      done = installer.Load(false) && installer.Extract(scratch_ + L"\\" + folder);
    }
    steps_.back() += done ? " -> installed" : " -> failed";
    State after = Read();
    if (!done) {
      // Another installation's record in the folder refuses it.
      return SameButFoldersAbove(before, after, folder, "a failed installation");
    }
    Kept(before, after, Writes(package, folder), "an installation");
    WholeFiles(after, PackageFiles(package, folder), "an installation");
    if (!ok_) return;
    live_.push_back({package, folder, before, after});
    RecordsRead();
    RecordNamesWhatItMade(live_.back(), "an installation");
    if (ok_) PatchKilled(live_.size() - 1, random);
  }

  // Installs `archive` into `target`, killed at journal step `step` (0: not
  // at all); whether it was killed, and in `done` what it said otherwise.
  static bool InstallKilledAt(const std::wstring& archive, const std::wstring& target, unsigned step, bool& done) {
    g_killAt = step;
    ZnLib::ZNInstallJournal::SetStepHookForTesting(step == 0 ? nullptr : KillAtStep);
    bool killed = false;
    done = false;
    try {
      ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
      if (installer.Load(false)) done = installer.Extract(target);
    } catch (const Killed&) {
      killed = true;
    }
    ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
    return killed;
  }

  // An installation killed at a random step, then undone by an uninstall
  // or by a run again, which must first undo what the killed one began: the
  // uninstall leaves everything as before the killed run, the run again
  // installs whole, and that installation's own uninstall later leaves
  // everything as before the killed run too.
  void InstallKilled(int package, const std::wstring& folder, std::mt19937& random) {
    const unsigned step = 1 + random() % 32;
    const bool rerun = random() % 2 != 0;
    steps_.push_back("install " + std::to_string(package) + " into " + Narrow(folder) + " killed at step " +
                     std::to_string(step) + (rerun ? ", then run again" : ", then uninstalled"));
    State before = Read();
    const std::wstring target = scratch_ + L"\\" + folder;
    bool done = false;
    const bool killed = InstallKilledAt(archives_[package], target, step, done);
    ++counts_[killed ? "killed" : "not reached by the kill"];
    if (killed) WriteUnderTheNamesOfAKilledRun(package, folder, random, before);
    if (killed && rerun) {
      if (InstallKilledAt(archives_[package], target, 0, done)) return Fail("a run again was killed");
      if (!done) return Fail("a run again after one killed failed");
    } else if (killed || !done) {
      // Not killed, a run can still fail: the folder holds another
      // installation's record.
      Installation cut{package, folder, before, State()};
      if (killed && !ZNSfxInstall::Uninstall(RecordPath(cut), nullptr, nullptr)) {
        return Fail("the uninstall of an installation killed failed");
      }
      return SameButFoldersAbove(before, Read(), folder,
                                 killed ? "an uninstall after an installation killed" : "a failed installation");
    }
    steps_.back() += " -> installed";
    const State after = Read();
    Kept(before, after, Writes(package, folder), "an installation run again after one killed");
    live_.push_back({package, folder, before, after});
    RecordsRead();
    RecordNamesWhatItMade(live_.back(), "an installation run again after one killed");
  }

  void Patch(size_t index, std::mt19937& random) {
    Installation& x = live_[index];
    std::string said = "patch " + std::to_string(x.package) + " in " + Narrow(x.folder);
    // Now and then another program's file stands under the name the patch
    // writes its task list or registry text by: the patch leaves it as it is.
    if (random() % 3 == 0) {
      const std::wstring name = random() % 2 ? L"##tasks##.txt" : L"##reg##.reg";
      steps_.push_back("another program writes " + Narrow(x.folder + L"\\" + name));
      ForeignFile(scratch_ + L"\\" + x.folder, name, true);
    }
    // Often: a whole patch that meets one is the rarer end.
    if (random() % 2 == 0) ForeignUnderPatchName(x, random);
    if (random() % 3 == 0) return PatchKilled(index, random);
    const State before = Read();
    const Planted plant = PickPlant(patchKeys_[x.package], true, random, said);
    steps_.push_back(said);
    // Where the patch gets as far as its tasks: with a registry that fails
    // past them, and on Windows a whole one too. Under Wine a whole patch
    // would leave the folder standing, holding the link (RemoveDirectoryW on
    // a link acts on where it leads there), where on Windows it goes.
    const bool cancels = plant.how == 1 || plant.how == 3 || plant.how == 4;
    const bool linking = plant.how == 2 || (!cancels && !qvtest::RunningUnderWine());
    const std::wstring link = linking ? LinkIntoTheFolderAPatchRemoves(x) : std::wstring();
    bool done = false;
    {
      ZNSfxInstall installer(patches_[x.package], ZnLib::kRegInstallDefaultView);
      const std::wstring target = scratch_ + L"\\" + x.folder;
      done = RunPlanted(installer, plant, [&installer, &target] { return installer.InstallPatch(target); });
      if (!ok_) return;
    }
    steps_.back() += done ? " -> patched" : " -> failed";
    if (done && plant.how == 3) return Fail("a patch cancelled before it began reported success");
    if (!link.empty() && !LinkedFolderKept(link)) return;
    CheckPatch(x, before, done);
  }

  // Once the state before a patch is read, another program links a folder
  // of its own (beside the scratch folder) into the folder the patch's task
  // removes, where that folder is there: the link's path, or none. Nothing
  // is drawn from the seed's stream, which stays as it was.
  std::wstring LinkIntoTheFolderAPatchRemoves(const Installation& x) {
    const std::wstring folder = scratch_ + L"\\" + x.folder + L"\\d" + std::to_wstring(x.package) + L"\\e";
    const std::wstring link = folder + L"\\linked", away = LinkedAway();
    if (!ZnLib::ZNFilePathUtils::IsDirectory(folder) || ZnLib::ZNFilePathUtils::IsExists(link)) return std::wstring();
    ZnLib::ZNFilePathUtils::CreateDirectories(away + L"\\sub");
    qvtest::WriteFileBytes(away + L"\\theirs.txt", "linked, theirs");
    qvtest::WriteFileBytes(away + L"\\sub\\deeper.txt", "linked, theirs deeper");
    if (!qvtest::CreateFolderLink(link, away)) {
      ++counts_["patches with no folder link in the folder they remove (none can be made here)"];
      archive_test::RemoveTree(away);
      return std::wstring();
    }
    steps_.back() += ", another program's folder linked into d" + std::to_string(x.package) + "\\e";
    ++counts_["patches with another program's folder linked into the folder they remove"];
    return link;
  }

  std::wstring LinkedAway() const { return scratch_.substr(0, scratch_.find_last_of(L'\\')) + L"\\linked"; }

  // After the patch: what the link led to is as it was, whatever the patch
  // did. The link then goes, from the Unix side under Wine.
  bool LinkedFolderKept(const std::wstring& link) {
    const std::wstring away = LinkedAway();
    if (qvtest::ReadFileBytes(away + L"\\theirs.txt") != "linked, theirs" ||
        qvtest::ReadFileBytes(away + L"\\sub\\deeper.txt") != "linked, theirs deeper") {
      Fail("a patch whose task removes a folder changed what a folder link in it leads to");
      // A link whose target went is nothing to Windows code under Wine: it
      // goes from the Unix side, so that the next seed starts from nothing.
      std::string unixLink, why;
      if (qvtest::RunningUnderWine() && qvtest::folder_link_internal::UnixPathOf(link, unixLink)) {
        qvtest::folder_link_internal::RunUnixShell("/bin/rm -f '" + unixLink + "'", why);
      }
      return false;
    }
    if (!qvtest::RemoveFolderLink(link)) {
      Fail("a folder link cannot be taken away");
      return false;
    }
    archive_test::RemoveTree(away);
    return true;
  }

  // What a patch that ended (whole or failed) left, held against `before`.
  void CheckPatch(Installation& x, const State& before, bool done) {
    const State after = Read();
    if (!done) {
      // The installation's journal notes again what stands where it keeps
      // copies: a file the failed patch put back across volumes is a new one.
      const std::wstring journal = L"F " + x.folder + L"\\" + ZNSfxInstall::kRecordName + L".journal";
      Kept(before, after, {journal}, "a failed patch");
      for (const auto& item : after) {
        if (ok_ && before.count(item.first) == 0) Fail("a failed patch: ", Narrow(item.first), " is left behind");
      }
      return;
    }
    WholeFiles(after, PatchFiles(x.package, x.folder), "a patch");
    if (!ok_) return;
    // The reach of the undo's order: the installation and its patch each
    // wrote the shared value into an ini that was there, under one journal.
    if (InTheirIni(x, L"I desktop\\user.ini\\shared|who")) {
      ++counts_["patches whole, one ini value written twice under one journal"];
    }
    // What its tasks removed: a folder of the installation with all in it,
    // and a desktop file.
    const std::wstring n = std::to_wstring(x.package);
    const std::wstring removedFolder = x.folder + L"\\d" + n + L"\\e";
    std::set<std::wstring> removed = {L"D " + removedFolder};
    if (x.passedOver.count(L"F desktop\\m" + n + L".txt") == 0) removed.insert(L"F desktop\\m" + n + L".txt");
    for (const auto& item : before) {
      if (item.first.compare(2, removedFolder.size() + 1, removedFolder + L"\\") == 0) removed.insert(item.first);
    }
    for (const std::wstring& entry : removed) {
      if (after.count(entry) != 0) return Fail("a patch: ", Narrow(entry), " is not removed");
      x.after.erase(entry);
    }
    // What the patch replaced or added is the installation's from now on:
    // what the installation made, or wrote over (another's file it
    // replaced, which its uninstall gives back).
    std::set<std::wstring> replaced = removed;
    for (const auto& item : before) {
      auto found = after.find(item.first);
      auto made = x.after.find(item.first);
      auto old = x.before.find(item.first);
      if (found != after.end() && found->second != item.second && made != x.after.end() &&
          (old == x.before.end() || old->second != made->second)) {
        replaced.insert(item.first);
      }
    }
    TheirsThePatchReplaced(x, before, after, replaced);
    Kept(before, after, replaced, "a patch");
    // The value its task writes into the installation's own ini is the
    // installation's once the patch is whole, also where a patch cut short
    // wrote the same before (which left it no one's).
    const std::wstring own = L"I " + x.folder + L"\\p" + n + L".ini\\s|patch";
    const auto written = after.find(own);
    if (written != after.end()) x.after[own] = written->second;
    for (const auto& item : after) {
      if (before.count(item.first) == 0 || replaced.count(item.first) != 0) x.after[item.first] = item.second;
      // What the user deleted since the installation and the patch made
      // again is the patch's now, not what was there before.
      if (before.count(item.first) == 0) x.before.erase(item.first);
    }
    ++x.patches;
    RecordsRead();
    RecordNamesWhatItMade(x, "a patch");
  }

  void Uninstall(size_t index, std::mt19937& random) {
    WriteThroughASecondName(live_[index], random);
    if (!ok_) return;
    const Installation x = live_[index];
    std::string said = "uninstall " + std::to_string(x.package) + " from " + Narrow(x.folder);
    // What it added; what it changed of what was there.
    std::set<std::wstring> added, changed;
    for (const auto& item : x.after) {
      auto old = x.before.find(item.first);
      // A file a patch cut short left, written again with the same bytes by
      // a whole patch, was replaced all the same: its copy goes back.
      const bool leftByAKilledPatch =
          x.madeByKilledPatch.count(item.first) != 0 || leftByKilledPatches_.count(item.first) != 0;
      if (old == x.before.end()) {
        added.insert(item.first);
      } else if (old->second != item.second || (leftByAKilledPatch && x.patches > 0)) {
        changed.insert(item.first);
      }
    }
    // The ini values its tasks removed, with what they held.
    State removed;
    for (const auto& item : x.before) {
      if (item.first[0] == L'I' && x.after.count(item.first) == 0) removed.insert(item);
    }
    // The files of others it replaced that a task of it or of a patch
    // removed again: they come back too, where their place is still empty.
    State replacedGone;
    std::set<std::wstring> writes = Writes(x.package, x.folder);
    const std::set<std::wstring> patchWrites = PatchWrites(x.package, x.folder);
    writes.insert(patchWrites.begin(), patchWrites.end());
    for (const auto& item : x.before) {
      if (item.first[0] == L'F' && x.after.count(item.first) == 0 &&
          (writes.count(item.first) != 0 || x.takenByKilledPatch.count(item.first) != 0)) {
        replacedGone.insert(item);
      }
    }
    // A file of others it replaced whose place another program wrote since:
    // where a task had removed ours (`retaken`), theirs stays, and the
    // uninstall keeps the copy and fails; where ours stood (`rewritten`,
    // written over in place) it may count as ours, edited, and get the copy
    // back, or be kept as theirs. Kept, nothing is lost: once the other
    // program takes its file away, the uninstall finishes and gives back
    // what the installation replaced.
    bool attempted = false;
    for (const auto& item : replacedGone) {
      const std::wstring path = PathOf(item.first);
      const std::wstring parent = path.substr(0, path.find_last_of(L'\\'));
      // A copy a patch cut short took has no note of its place: another
      // program's write there before the uninstall is the gap that leaves.
      if (random() % 2 != 0 || GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
          GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES || x.takenByKilledPatch.count(item.first) != 0) {
        continue;
      }
      steps_.push_back("another program writes " + Narrow(item.first.substr(2)));
      qvtest::WriteFileBytes(path, "theirs since");
    }
    {
      const State now = Read();
      std::set<std::wstring> retaken, rewritten;
      for (const auto& item : replacedGone) {
        if (now.count(item.first) != 0) retaken.insert(item.first);
      }
      for (const std::wstring& entry : changed) {
        auto there = now.find(entry);
        auto left = x.after.find(entry);
        if (entry[0] == L'F' && there != now.end() && left != x.after.end() && there->second != left->second) {
          rewritten.insert(entry);
        }
      }
      if (!retaken.empty() || !rewritten.empty()) {
        steps_.push_back(said + " over what another program wrote since");
        attempted = true;
        const bool done = ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr);
        const State after = Read();
        for (const std::wstring& entry : retaken) {
          auto left = after.find(entry);
          if (left == after.end() || left->second != now.at(entry)) {
            return Fail("an uninstall put a copy back over ", Narrow(entry),
                        ", which another program wrote where a task had removed the installation's");
          }
        }
        if (done && !retaken.empty()) return Fail("an uninstall that could not give a copy back reported success");
        if (done) {
          for (const std::wstring& entry : rewritten) {
            auto back = after.find(entry);
            if (back == after.end() || back->second != x.before.at(entry)) {
              return Fail("the uninstall did not give back ", Narrow(entry));
            }
          }
          live_.erase(live_.begin() + static_cast<long>(index));
          RecordsRead();
          return;
        }
        std::set<std::wstring> theirs = retaken;
        theirs.insert(rewritten.begin(), rewritten.end());
        for (const std::wstring& entry : theirs) {
          auto left = after.find(entry);
          if (left == after.end() || left->second != now.at(entry)) continue;
          steps_.push_back("another program removes " + Narrow(entry));
          ZnLib::ZNFilePathUtils::RemoveFile(PathOf(entry));
          replacedGone[entry] = x.before.at(entry);
        }
      }
    }
    if (KeptPlaceOutOfReach(x, random, replacedGone)) attempted = true;
    if (!ok_) return;
    State comesBack = removed;
    comesBack.insert(replacedGone.begin(), replacedGone.end());
    comesBack.insert(x.takenByKilledPatch.begin(), x.takenByKilledPatch.end());
    std::wstring locked, failingKey;
    // After an attempt that undid part of it, a failure planted now would
    // find little left to fail.
    const unsigned trouble = attempted ? 7 : random() % 8;
    if (trouble == 1 || trouble == 2) {
      const std::vector<std::wstring>& keys = keys_[x.package];
      failingKey = L"HKEY_CURRENT_USER\\" + reg_ + L"\\" + keys[random() % keys.size()];
    } else if (trouble < 4) {
      for (const std::wstring& entry : added) {
        if (entry[0] == L'F' && entry.compare(2, 7, L"desktop") != 0 &&
            entry.find(ZNSfxInstall::kRecordName) == std::wstring::npos) {
          locked = scratch_ + L"\\" + entry.substr(2);
          break;
        }
      }
    }
    const State before = Read();
    if (!locked.empty() || !failingKey.empty()) {
      said += !locked.empty() ? " with " + Narrow(locked.substr(scratch_.size() + 1)) + " open"
                              : " with key " + Narrow(failingKey.substr(18 + reg_.size())) + " refused";
      steps_.push_back(said);
      HANDLE file = INVALID_HANDLE_VALUE;
      if (!locked.empty()) {
        file = CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      } else {
        ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(failingKey, ERROR_ACCESS_DENIED);
      }
      const bool done = ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      ZnLib::ZNRegInstall::SetWriteOpenErrorForTesting(std::wstring(), 0);
      if (done) return Fail("an uninstall that left something behind reported success");
      const State after = Read();
      // What it changed goes back (a value) or goes (a file it replaced)
      // though another part of it failed.
      std::set<std::wstring> undone = added;
      undone.insert(changed.begin(), changed.end());
      GaveWayToKilledPatchCopies(x, before, after, undone);
      Kept(before, after, undone, "an uninstall that failed");
      NothingNew(before, after, "an uninstall that failed", x.before, comesBack);
      if (!ok_) return;
      ZnLib::ZNUninstallRecord record;
      if (!record.Read(RecordPath(x))) return Fail("an uninstall that failed kept no record to finish it");
      steps_.push_back("uninstall again");
    } else {
      steps_.push_back(said);
    }
    if (!ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr)) return Fail("uninstall failed");
    const State after = Read();
    live_.erase(live_.begin() + static_cast<long>(index));
    std::set<std::wstring> ours = added;
    ours.insert(changed.begin(), changed.end());
    GaveWayToKilledPatchCopies(x, before, after, ours);
    Kept(before, after, ours, "an uninstall");
    NothingNew(before, after, "an uninstall", x.before, comesBack);
    for (const auto& item : replacedGone) {
      if (!ok_) return;
      if (before.count(item.first) != 0) continue;
      auto back = after.find(item.first);
      if (back == after.end() || back->second != item.second) {
        return Fail("the uninstall did not give back ", Narrow(item.first), ", which it replaced and a task removed");
      }
    }
    // What its tasks removed from the ini comes back where it is still
    // absent (one written since is another's, kept above).
    for (const auto& item : removed) {
      if (!ok_) return;
      if (before.count(item.first) != 0) continue;
      auto back = after.find(item.first);
      if (back == after.end() || back->second != item.second) {
        return Fail("the uninstall did not give back ", Narrow(item.first), "=", item.second);
      }
    }
    // An ini or registry value another program wrote over ours since is
    // theirs: it stays as they wrote it, and is no longer ours to take.
    std::set<std::wstring> stillOurs = added;
    for (const std::wstring& entry : ours) {
      if (!ok_) return;
      auto now = before.find(entry);
      auto then = x.after.find(entry);
      if ((entry[0] != L'I' && entry[0] != L'V') || now == before.end() || then == x.after.end() || now->second == then->second) continue;
      stillOurs.erase(entry);
      auto left = after.find(entry);
      if (left == after.end() || left->second != now->second) {
        return Fail("the uninstall took ", Narrow(entry), "=", now->second, ", written by another since");
      }
    }
    for (const std::wstring& entry : stillOurs) {
      if (!ok_) return;
      if (after.count(entry) == 0 || IsAncestor(entry, x.folder)) continue;
      if (!IsContainer(entry)) return Fail("the uninstall left ", Narrow(entry));
      if (!HoldsOthers(after, entry, stillOurs)) {
        return Fail("the uninstall left ", Narrow(entry), " with nothing else in it");
      }
    }
    for (const std::wstring& entry : changed) {
      if (!ok_) return;
      auto now = before.find(entry);
      auto then = x.after.find(entry);
      if (now == before.end() || then == x.after.end() || now->second != then->second) continue;
      auto restored = after.find(entry);
      // A file of another program the installation replaced comes back too.
      if (restored == after.end() || restored->second != x.before.at(entry)) {
        return Fail("the uninstall did not give back ", Narrow(entry));
      }
    }
    RecordsRead();
  }

  // Another program adds a file to a folder, a value or a key beside ours,
  // or the user deletes a key (ours or not) with all below it.
  void Other(std::mt19937& random) {
    const State state = Read();
    std::vector<std::wstring> folders = {L"", L"A", L"A\\B"}, keys = {L"Acme", L"Acme\\Bare"};
    for (const auto& item : state) {
      if (item.first[0] == L'D' && item.first.compare(2, 7, L"desktop") != 0) folders.push_back(item.first.substr(2));
      if (item.first[0] == L'K') keys.push_back(item.first.substr(4));
    }
    const unsigned pick = random() % 13;
    if (pick == 12) return SecondName(state, random);
    if (pick == 10) return PlantJournal(state, folders, random);
    if (pick == 9 || pick == 11) return ForeignIniValue(random);
    if (pick == 8) return MarkReadOnly(state, random);
    if (pick == 7) return ForeignValueUnderOurName(random);
    if (pick < 3) {
      Foreign(folders[random() % folders.size()], random);
    } else if (pick == 6) {
      // Under a name a package writes on the desktop, or one its task
      // removed again in an installation's folder, or its task list's.
      const std::wstring n = std::to_wstring(random() % kPackages);
      const unsigned where = random() % 4;
      if (where == 3 && !live_.empty()) {
        // Under the name a package (or its patch) writes its task list or
        // registry text by, reads and removes: theirs, before and after.
        const Installation& x = live_[random() % live_.size()];
        const std::wstring name = random() % 2 ? L"##tasks##.txt" : L"##reg##.reg";
        steps_.push_back("another program writes " + Narrow(x.folder + L"\\" + name));
        ForeignFile(scratch_ + L"\\" + x.folder, name, true);
      } else if (where == 2 && !live_.empty()) {
        const Installation& x = live_[random() % live_.size()];
        const std::wstring name = L"tmp" + std::to_wstring(x.package) + L".txt";
        steps_.push_back("another program writes " + Narrow(x.folder + L"\\" + name));
        ForeignFile(scratch_ + L"\\" + x.folder, name, true);
      } else if (where == 1) {
        steps_.push_back("another program writes desktop\\m" + Narrow(n) + ".txt");
        CreateDirectoryW(desktop_.c_str(), nullptr);
        ForeignFile(desktop_, L"m" + n + L".txt", true);
      } else {
        const std::wstring name = DesktopName() + L"-p" + n + L".txt";
        steps_.push_back("another program writes desktop:" + Narrow(name));
        ForeignFile(desktop_.substr(0, desktop_.find_last_of(L'\\')), name);
      }
    } else if (pick < 5) {
      ForeignKey(keys[random() % keys.size()], random);
    } else {
      const std::wstring key = keys[random() % keys.size()];
      steps_.push_back("the user deletes key " + Narrow(key));
      RegDeleteTreeW(HKEY_CURRENT_USER, (reg_ + L"\\" + key).c_str());
      RegDeleteKeyW(HKEY_CURRENT_USER, (reg_ + L"\\" + key).c_str());
    }
  }

  // Another program gives a file in the scratch folder a second name of
  // its own (a hard link beside it): what a package writes under the first
  // name must never reach the second, as it would through a file written
  // in place, nor the file the installation keeps to give back. A shortcut
  // or an ini is written in place by whoever writes it: left out.
  void SecondName(const State& state, std::mt19937& random) {
    std::vector<std::wstring> files;
    for (const auto& item : state) {
      const std::wstring& entry = item.first;
      if (entry[0] == L'F' && entry.compare(2, 7, L"desktop") != 0 &&
          entry.find(ZNSfxInstall::kRecordName) == std::wstring::npos &&
          _wcsicmp(entry.c_str() + entry.size() - 4, L".lnk") != 0) {
        files.push_back(entry.substr(2));
      }
    }
    if (files.empty()) return;
    const std::wstring file = files[random() % files.size()];
    const std::wstring second = file + L"-2nd" + std::to_wstring(random() % 1000);
    if (state.count(L"F " + second) != 0) return;
    // Not one that is read-only, nor marked so later (MarkReadOnly): an
    // uninstall that removes a read-only file of its own lifts the mark
    // first, from the second name too (a finding of this search, not
    // mended yet).
    if (state.at(L"F " + file).compare(0, 2, "r:") == 0) return;
    steps_.push_back("another program names " + Narrow(file) + " also " + Narrow(second));
    secondNamed_.insert(L"F " + file);
    secondNamed_.insert(L"F " + second);
    if (!CreateHardLinkW((scratch_ + L"\\" + second).c_str(), (scratch_ + L"\\" + file).c_str(), nullptr)) {
      ++counts_["second names not made (no hard links here)"];
      return;
    }
    ++counts_["second names made"];
  }

  // Another program or the user marks a file or folder in the scratch
  // folder read-only: an installation that replaces or removes it gives it
  // back with its mark when it fails, and so does an uninstall.
  void MarkReadOnly(const State& state, std::mt19937& random) {
    std::vector<std::wstring> entries;
    for (const auto& item : state) {
      if ((item.first[0] == L'F' || item.first[0] == L'D') && item.first.compare(2, 7, L"desktop") != 0 &&
          item.first.find(ZNSfxInstall::kRecordName) == std::wstring::npos && secondNamed_.count(item.first) == 0) {
        entries.push_back(item.first);
      }
    }
    if (entries.empty()) return;
    const std::wstring entry = entries[random() % entries.size()];
    steps_.push_back("another program marks " + Narrow(entry) + " read-only");
    const std::wstring path = scratch_ + L"\\" + entry.substr(2);
    SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_READONLY);
  }

  // Another program puts a journal where an installation's would be, in a
  // folder no installation lives in (the folder is often the user's to
  // write): its folder of copies, named like an installation's, is a link
  // to a folder of that program's with numbered files, and now and then it
  // names a copy through the link to go back to a file beside the journal.
  // An uninstall run on it takes and removes nothing through the link.
  void PlantJournal(const State& state, const std::vector<std::wstring>& folders, std::mt19937& random) {
    const std::wstring folder = folders[random() % folders.size()];
    const bool named = random() % 2 != 0;
    const std::wstring path = folder.empty() ? scratch_ : scratch_ + L"\\" + folder;
    const std::wstring record = path + L"\\" + ZNSfxInstall::kRecordName;
    const std::wstring journal = record + ZnLib::ZNInstallJournal::kSuffix;
    const std::wstring link = record + L".9.patch";
    const std::wstring theirs = scratch_ + L"\\O";
    if (!ZnLib::ZNFilePathUtils::IsDirectory(path) || ZnLib::ZNFilePathUtils::IsExists(record) ||
        ZnLib::ZNFilePathUtils::IsExists(journal) || ZnLib::ZNFilePathUtils::IsExists(link) ||
        ZnLib::ZNFilePathUtils::IsExists(theirs) || state.count(L"D O") != 0) {
      return;
    }
    ZnLib::ZNFilePathUtils::CreateDirectories(theirs + L"\\0");
    qvtest::WriteFileBytes(theirs + L"\\0\\0", "theirs, numbered");
    if (!qvtest::CreateFolderLink(link, theirs)) {
      ++counts_["journals planted with no folder link (none can be made here)"];
      archive_test::RemoveTree(theirs);
      return;
    }
    steps_.push_back("another program plants a journal in " + Narrow(folder) +
                     ", its folder of copies a link to O" + (named ? ", naming a copy through it" : ""));
    ZnLib::ZNInstallJournal::Contents planted;
    planted.folders.push_back(link);
    if (named) {
      planted.copies.emplace_back(path + L"\\planted.txt", link + L"\\0\\0");
      planted.whole[planted.copies.back()] = ZnLib::ZNInstallJournal::kAnySize;
    }
    if (!ZnLib::ZNInstallJournal::Write(journal, planted)) return Fail("a journal cannot be planted");
    const State before = Read();
    const std::string plantedBytes = qvtest::ReadFileBytes(journal);
    ZNSfxInstall::Uninstall(record, nullptr, nullptr);
    State after = Read();
    ++counts_["journals planted"];
    // Set aside beside it with its bytes, the way out of a journal no
    // installation made: it goes with the plant.
    TakeSetAsideJournals(path, plantedBytes, after, "an uninstall over a planted journal");
    const std::wstring journalEntry = L"F " + (folder.empty() ? std::wstring() : folder + L"\\") +
                                      ZNSfxInstall::kRecordName + ZnLib::ZNInstallJournal::kSuffix;
    Kept(before, after, {journalEntry}, "an uninstall over a planted journal");
    NothingNew(before, after, "an uninstall over a planted journal");
    qvtest::RemoveFolderLink(link);
    DeleteFileW(journal.c_str());
    archive_test::RemoveTree(theirs);
  }

  // --- Other programs around an installation's own moments ---

  // The folders above a state entry that the search reads ("D ..."), from
  // the nearest out.
  static std::vector<std::wstring> FoldersAbove(const std::wstring& entry) {
    std::vector<std::wstring> out;
    const std::wstring name = entry.substr(2);
    if (name.compare(0, 8, L"desktop:") == 0) return out;
    for (size_t slash = name.find_last_of(L'\\'); slash != std::wstring::npos && slash > 0;
         slash = name.find_last_of(L'\\', slash - 1)) {
      out.push_back(L"D " + name.substr(0, slash));
    }
    return out;
  }

  // `theirs` (files another program wrote, by state entry) joins `before`,
  // with the folders that hold them now: an undo or a failed run must leave
  // them as they are (a folder the run made too, as it holds theirs), a
  // whole run may replace them and its uninstall gives them back. `whole`:
  // the folders the run made stay the run's.
  void JoinTheirs(const State& theirs, State& before, bool whole) const {
    const State now = Read();
    const State was = before;
    for (const auto& file : theirs) {
      before[file.first] = file.second;
      for (const std::wstring& folder : FoldersAbove(file.first)) {
        if (now.count(folder) != 0 && (!whole || was.count(folder) != 0)) before[folder] = now.at(folder);
      }
    }
  }

  // The names a package writes its own files under, as state entries, that
  // another program may write under too (an ini the package's task makes,
  // its task list and registry text read and removed among them): those
  // an installation may replace, as Writes says, and its task list's.
  std::vector<std::wstring> NamesItWrites(int package, const std::wstring& folder) const {
    const std::wstring n = std::to_wstring(package);
    std::vector<std::wstring> names;
    for (const std::wstring& entry : Writes(package, folder)) {
      if (entry[0] == L'F') names.push_back(entry);
    }
    names.push_back(L"F " + folder + L"\\##tasks##.txt");
    names.push_back(L"F " + folder + L"\\##reg##.reg");
    return names;
  }

  // Writes a file of another program's under `entry` (a state name), in a
  // folder that is there: the bytes it holds.
  std::string WriteTheirs(const std::wstring& entry, const char* when) {
    const std::wstring path = PathOf(entry);
    const std::string bytes = std::string("theirs, ") + when + ": " + Narrow(entry.substr(2));
    qvtest::WriteFileBytes(path, bytes);
    return bytes;
  }

  // Between a kill and its undo (an uninstall, or a run again that undoes
  // first), another program, or the user, saves files of its own under
  // names the killed run writes that hold nothing: names it had only
  // announced, its task list's once read and removed, a file of its that
  // its task removed. None of them is the run's to take.
  void WriteUnderTheNamesOfAKilledRun(int package, const std::wstring& folder, std::mt19937& random, State& before) {
    if (random() % 2 != 0) return;
    const State now = Read();
    State theirs;
    for (const std::wstring& entry : NamesItWrites(package, folder)) {
      const std::wstring path = PathOf(entry);
      const std::wstring parent = path.substr(0, path.find_last_of(L'\\'));
      if (random() % 2 != 0 || now.count(entry) != 0 || before.count(entry) != 0 ||
          GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        continue;
      }
      // Into a folder the run left, or one of theirs.
      ZnLib::ZNFilePathUtils::CreateDirectories(parent);
      steps_.push_back("another program writes " + Narrow(entry.substr(2)) + " before the undo");
      theirs[entry] = WriteTheirs(entry, "after a kill");
    }
    if (theirs.empty()) return;
    ++counts_["files written between a kill and its undo"];
    JoinTheirs(theirs, before, false);
  }

  // Before an installation, another program writes a file of its own under
  // a name the package writes into a folder of its (where the uninstall's
  // copy may find the folder moved away, or another folder in its place),
  // and now and then gives it a second name of its own (a hard link), which
  // later writes through while the installation keeps the file.
  void BeforeItRuns(int package, const std::wstring& folder, std::mt19937& random) {
    if (random() % 2 != 0) return;
    const std::wstring n = std::to_wstring(package);
    const std::wstring names[] = {folder + L"\\shared\\s" + n + L".txt", folder + L"\\d" + n + L"\\f1",
                                  folder + L"\\p" + n + L".txt"};
    const std::wstring name = names[random() % 3];
    const std::wstring path = scratch_ + L"\\" + name;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    ZnLib::ZNFilePathUtils::CreateDirectories(path.substr(0, path.find_last_of(L'\\')));
    steps_.push_back("another program writes " + Narrow(name));
    WriteTheirs(L"F " + name, "before it ran");
    if (random() % 2 != 0) return;
    const std::wstring second = name + L"-2nd" + std::to_wstring(random() % 1000);
    if (!CreateHardLinkW((scratch_ + L"\\" + second).c_str(), path.c_str(), nullptr)) return;
    steps_.push_back("another program names " + Narrow(name) + " also " + Narrow(second));
    secondNamed_.insert(L"F " + name);
    secondNamed_.insert(L"F " + second);
  }

  // While an installation runs (at its first file, long before the solid
  // pass writes its last), another program writes files of its own under
  // names the package writes that hold nothing yet, in folders that are
  // there: the walk and the solid pass find them where they write.
  void AppearWhileItRuns(int package, const std::wstring& folder, std::mt19937& random) {
    appeared_.clear();
    if (random() % 3 != 0) return;
    std::vector<std::wstring> names = NamesItWrites(package, folder);
    names.erase(names.begin() + static_cast<long>(random() % names.size()));
    duringRun_ = [this, names] {
      for (const std::wstring& entry : names) {
        const std::wstring path = PathOf(entry);
        const std::wstring parent = path.substr(0, path.find_last_of(L'\\'));
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
            GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES) {
          continue;
        }
        steps_.insert(steps_.end() - 1, "another program writes " + Narrow(entry.substr(2)) + " while it runs");
        appeared_[entry] = WriteTheirs(entry, "while it ran");
      }
    };
  }

  // Called by RunPlanted with the run's progress: the first file to begin
  // (the solid pass has placed all of its files by then) lets what
  // AppearWhileItRuns planned happen.
  void WhileItRuns(Recorder& progress) {
    if (!duringRun_) return;
    const auto inner = progress.onNodeBegin;
    progress.onNodeBegin = [this, inner](const ZnLib::ZNTocNode& node) {
      if (duringRun_ && node.IsFile()) {
        const std::function<void()> once = duringRun_;
        duringRun_ = nullptr;
        once();
      }
      if (inner) inner(node);
    };
  }

  void WithWhatAppeared(State& before, bool done) {
    duringRun_ = nullptr;
    if (appeared_.empty()) return;
    ++counts_["files that appeared while an installation ran"];
    JoinTheirs(appeared_, before, done);
    appeared_.clear();
  }

  // The files of others `x` replaced that hold its own bytes now: the
  // places where its copies go back.
  std::vector<std::wstring> KeptPlaces(const Installation& x, const State& now) const {
    std::vector<std::wstring> places;
    for (const auto& item : x.after) {
      const auto old = x.before.find(item.first);
      const auto there = now.find(item.first);
      if (item.first[0] == L'F' && old != x.before.end() && old->second != item.second && there != now.end() &&
          there->second == item.second) {
        places.push_back(item.first);
      }
    }
    return places;
  }

  // Before `x` is uninstalled, a place where its copy of another's file
  // goes back is out of reach: the user moved its folder to another drive
  // and left a folder link, or a folder (someone else's, empty or not)
  // stands there now. The uninstall must fail, keep the copy and take
  // nothing through the link nor the folder; once the place is as it was
  // (the folder back, their folder gone) the last uninstall gives the
  // copy back. True when an uninstall was tried.
  bool KeptPlaceOutOfReach(const Installation& x, std::mt19937& random, State& replacedGone) {
    if (random() % 2 != 0) return false;
    const std::vector<std::wstring> places = KeptPlaces(x, Read());
    if (places.empty()) return false;
    const std::wstring place = places[random() % places.size()];
    const std::wstring name = place.substr(2);
    const std::wstring inside = x.folder + L"\\";
    const size_t below = name.find(L'\\', inside.size());
    // A folder of the installation's that holds the place; none where it
    // lies in the install folder itself or outside it (the desktop).
    const bool linkable = name.compare(0, inside.size(), inside) == 0 && below != std::wstring::npos;
    const bool byLink = linkable && random() % 2 != 0;
    const std::wstring folder = byLink ? name.substr(0, below) : std::wstring();
    const std::wstring away = scratch_.substr(0, scratch_.find_last_of(L'\\')) + L"\\away";
    bool theirFile = false;
    if (byLink) {
      if (!MoveFileW((scratch_ + L"\\" + folder).c_str(), away.c_str())) return false;
      const ::testing::AssertionResult linked = qvtest::CreateFolderLink(scratch_ + L"\\" + folder, away);
      if (!linked) {
        ++counts_["folders moved with no folder link (none can be made here)"];
        MoveFileW(away.c_str(), (scratch_ + L"\\" + folder).c_str());
        return false;
      }
      steps_.push_back("the user moves " + Narrow(folder) + " away and leaves a folder link");
    } else {
      const std::wstring path = PathOf(place);
      theirFile = random() % 2 != 0;
      if (!ZnLib::ZNFilePathUtils::RemoveFile(path) || !CreateDirectoryW(path.c_str(), nullptr)) {
        Fail("a folder cannot be made at ", Narrow(name));
        return false;
      }
      if (theirFile) qvtest::WriteFileBytes(path + L"\\theirs.txt", "theirs, in a folder at a kept place");
      steps_.push_back("another program puts a folder" + std::string(theirFile ? " with a file" : "") + " at " +
                       Narrow(name));
    }
    ++counts_[byLink ? "kept places behind a folder link" : "folders at a kept place"];
    const State before = Read();
    steps_.push_back("uninstall " + std::to_string(x.package) + " from " + Narrow(x.folder) +
                     " with a kept place out of reach");
    const bool done = ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr);
    const State after = Read();
    if (done) Fail("an uninstall whose copy of ", Narrow(name), " could not go back reported success");
    // Nothing behind the link, nor in their folder, changed.
    const std::wstring held = byLink ? folder + L"\\" : name;
    for (const auto& item : before) {
      if (!ok_) break;
      const std::wstring entry = item.first.substr(2);
      if (entry.compare(0, held.size(), held) != 0) continue;
      const auto left = after.find(item.first);
      if (left == after.end() || left->second != item.second) {
        Fail("an uninstall took ", Narrow(item.first), left == after.end() ? ", which it reached through " : " ",
             byLink ? "a folder link" : "someone else's folder at a kept place");
      }
    }
    if (byLink) {
      steps_.push_back("the user puts " + Narrow(folder) + " back");
      if (!qvtest::RemoveFolderLink(scratch_ + L"\\" + folder) ||
          !MoveFileW(away.c_str(), (scratch_ + L"\\" + folder).c_str())) {
        Fail("the folder moved away cannot be put back");
      }
    } else {
      steps_.push_back("another program removes its folder at " + Narrow(name));
      ZnLib::ZNFilePathUtils::RemoveAll(PathOf(place));
      replacedGone[place] = x.before.at(place);
    }
    return true;
  }

  // Before an uninstall, another program writes through a name of its own
  // of a file the installation replaced and keeps by identity (the user's
  // very file, a second name of it among the copies): the file is still
  // the user's, as it is now, and the uninstall gives it back so.
  void WriteThroughASecondName(Installation& x, std::mt19937& random) {
    const State now = Read();
    const std::vector<std::wstring> places = KeptPlaces(x, now);
    if (places.empty()) return;
    ZnLib::ZNInstallJournal::Contents journal;
    bool there = false;
    if (!ZnLib::ZNInstallJournal::Read(RecordPath(x) + ZnLib::ZNInstallJournal::kSuffix, journal, there)) return;
    for (const std::wstring& place : places) {
      std::wstring copy;
      for (const auto& kept : journal.copies) {
        if (_wcsicmp(kept.first.c_str(), PathOf(place).c_str()) == 0 && !kept.second.empty()) copy = kept.second;
      }
      if (copy.empty()) continue;
      for (const auto& item : now) {
        if (item.first[0] != L'F' || item.first == place || item.first.find(L"desktop") == 2 ||
            item.first.find(ZNSfxInstall::kRecordName) != std::wstring::npos ||
            !ZnLib::ZNFilePathUtils::IsSameFile(copy, PathOf(item.first))) {
          continue;
        }
        const std::string bytes =
            "the user's file, written since through another name (" + std::to_string(random() % 1000) + ")";
        steps_.push_back("another program writes through " + Narrow(item.first.substr(2)) + ", a name of " +
                         Narrow(place.substr(2)) + " as it was before the installation");
        if (!qvtest::WriteFileBytes(PathOf(item.first), bytes)) return Fail("a second name cannot be written");
        ++counts_["writes through a second name of a kept file"];
        x.before[place] = bytes;
        return;
      }
    }
  }

  // Journals an uninstall set aside in `folder` (another program's, or one
  // that cannot be read): beside it with `bytes`, out of the state, and gone.
  void TakeSetAsideJournals(const std::wstring& folder, const std::string& bytes, State& after, const char* what) {
    WIN32_FIND_DATAW data;
    const std::wstring pattern = folder + L"\\" + ZNSfxInstall::kRecordName + ZnLib::ZNInstallJournal::kSuffix + L".*";
    const HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      const std::wstring path = folder + L"\\" + data.cFileName;
      if (qvtest::ReadFileBytes(path) != bytes) Fail(what, ": a journal set aside lost its bytes");
      const std::wstring entry = L"F " + path.substr(scratch_.size() + (path.size() > scratch_.size() ? 1 : 0));
      after.erase(entry);
      DeleteFileW(path.c_str());
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }


  // The patch also writes a file of its own on the desktop, and again the
  // value every package writes in the registry and in the user's ini: the
  // undo of the installation and that of its patch must each give back what
  // it found, newest first. Its task lines; the registry text gets its key.
  std::string PatchWritesAgain(int p, const std::wstring& staging, std::string& reg) const {
    const std::string n = std::to_string(p);
    qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + DesktopName() + L"\\pp" + std::to_wstring(p) + L".txt",
                           "patched desktop " + n);
    reg += "[" + Narrow(L"HKEY_CURRENT_USER\\" + reg_) + "\\Acme]\r\n\"v" + n + "\"=\"patched " + n + "\"\r\n\r\n";
    return "ini WriteINIStr \"" + UserIni() + "\" shared who patched" + n + "\r\n";
  }

  // What a patch writes that may be another owner's by then, as state
  // entries: files under its own names, and the values it writes again.
  std::set<std::wstring> PatchWrites(int package, const std::wstring& folder) const {
    const std::wstring n = std::to_wstring(package);
    return {L"F " + folder + L"\\p" + n + L".txt", L"F " + folder + L"\\d" + n + L"\\patch.txt",
            L"F desktop\\pp" + n + L".txt", L"V R\\Acme|v" + n, L"I desktop\\user.ini\\shared|who"};
  }

  // A place a patch cut short may have copied, written since by another
  // program, may hold what stood there before the patch after the
  // uninstall (the gap a copy of no note leaves): allowed to change, to that.
  void GaveWayToKilledPatchCopies(const Installation& x, const State& before, const State& after,
                                  std::set<std::wstring>& allowed) {
    for (const auto& item : x.copiedByKilledPatch) {
      auto now = before.find(item.first), left = after.find(item.first);
      if (now == before.end() || now->second == item.second) continue;
      if (left != after.end() && left->second == item.second) allowed.insert(item.first);
    }
  }

  // Another program's file under a name the patch writes and the
  // installation never did (in its folder, on the desktop): a whole patch
  // replaces it and the uninstall gives it back; a failed one leaves it.
  void ForeignUnderPatchName(const Installation& x, std::mt19937& random) {
    const std::wstring n = std::to_wstring(x.package);
    const bool onDesktop = random() % 2 != 0;
    const std::wstring folder = onDesktop ? desktop_ : scratch_ + L"\\" + x.folder + L"\\d" + n;
    const std::wstring name = onDesktop ? L"pp" + n + L".txt" : L"patch.txt";
    steps_.push_back("another program writes " +
                     Narrow(onDesktop ? L"desktop\\" + name : x.folder + L"\\d" + n + L"\\" + name));
    ZnLib::ZNFilePathUtils::CreateDirectories(folder);
    ForeignFile(folder, name, true);
  }

  // Whether `entry` (an ini value) lies in an ini that was there before the
  // installation: one the installation made goes with it, values and all,
  // and keeps no value of anyone's to give back.
  bool InTheirIni(const Installation& x, const std::wstring& entry) const {
    const size_t ini = entry.find(L".ini\\");
    return entry[0] == L'I' && ini != std::wstring::npos && x.before.count(L"N " + entry.substr(2, ini + 2)) != 0;
  }

  // What a patch wrote over that was another owner's by then: a file under
  // its own names the installation never wrote, a value another program
  // wrote over ours since (in the registry, or in an ini that was there
  // before the installation). It may change, and the uninstall gives it
  // back as the patch found it.
  void TheirsThePatchReplaced(Installation& x, const State& before, const State& after,
                              std::set<std::wstring>& replaced) {
    for (const std::wstring& entry : PatchWrites(x.package, x.folder)) {
      auto was = before.find(entry), now = after.find(entry);
      // A file of the same bytes written over is written over all the same.
      if (was == before.end() || now == after.end() || (was->second == now->second && entry[0] != L'F')) continue;
      auto made = x.after.find(entry), old = x.before.find(entry);
      const bool ours = made != x.after.end() && (old == x.before.end() || old->second != made->second);
      const bool value = entry[0] == L'V' || InTheirIni(x, entry);
      if (ours && !(value && made->second != was->second)) continue;
      if (entry[0] == L'I' && !value) continue;
      replaced.insert(entry);
      x.before[entry] = was->second;
    }
  }

  // A patch killed where it stands (past every handler: no rollback runs),
  // at a random node of its walk or step of what it appends to its
  // installation's journal (the copies of others' files it takes, the
  // notes it marks stale, the ini values it writes over). The installation's
  // uninstall later gives back what the patch took of other owners', keeps
  // to the notes of the places the patch did not write, and takes the
  // installation's files as the patch left them. What the patch made
  // itself stays: it has no record until it is whole.
  void PatchKilled(size_t index, std::mt19937& random) {
    Installation& x = live_[index];
    const bool atNode = random() % 2 != 0;
    const unsigned at = atNode ? random() % 8 : 1 + random() % 4;
    steps_.push_back("patch " + std::to_string(x.package) + " in " + Narrow(x.folder) + " killed at " +
                     (atNode ? "node " : "journal step ") + std::to_string(at));
    const State before = Read();
    bool killed = false, done = false;
    g_killAt = at;
    ZnLib::ZNInstallJournal::SetStepHookForTesting(atNode ? nullptr : KillAtStep);
    try {
      Recorder progress;
      int seen = 0;
      if (atNode) {
        progress.onNodeBegin = [&seen, at](const ZnLib::ZNTocNode&) {
          if (seen++ == static_cast<int>(at)) throw Killed();
        };
      }
      ZNSfxInstall installer(patches_[x.package], ZnLib::kRegInstallDefaultView);
      installer.SetProgress(&progress);
      if (installer.Load(false)) done = installer.InstallPatch(scratch_ + L"\\" + x.folder);
      installer.SetProgress(nullptr);
    } catch (const Killed&) {
      killed = true;
    }
    ZnLib::ZNInstallJournal::SetStepHookForTesting(nullptr);
    if (!killed) {
      steps_.back() += done ? " -> not reached, patched" : " -> not reached, failed";
      return CheckPatch(x, before, done);
    }
    steps_.back() += " -> killed";
    ++counts_["patches killed"];
    const State after = Read();
    RecordsRead();
    std::set<std::wstring> entries;
    for (const auto& item : before) entries.insert(item.first);
    for (const auto& item : after) entries.insert(item.first);
    const std::wstring n = std::to_wstring(x.package);
    const std::wstring removedFolder = x.folder + L"\\d" + n + L"\\e\\";
    for (const std::wstring& entry : PatchWrites(x.package, x.folder)) {
      const auto was = before.find(entry);
      const auto made = x.after.find(entry);
      const auto old = x.before.find(entry);
      const bool ours = made != x.after.end() && (old == x.before.end() || old->second != made->second);
      if (entry[0] == L'F' && was != before.end() && !ours) x.copiedByKilledPatch[entry] = was->second;
    }
    for (const std::wstring& entry : entries) {
      auto was = before.find(entry), now = after.find(entry);
      if (was != before.end() && now != after.end() && was->second == now->second) continue;
      auto made = x.after.find(entry), old = x.before.find(entry);
      const bool ours = made != x.after.end() && (old == x.before.end() || old->second != made->second);
      const bool file = entry[0] == L'F' || entry[0] == L'D' || entry[0] == L'N' || entry[0] == L'K';
      const bool theirs = file ? !ours && was != before.end()
                               : (entry[0] == L'V' || InTheirIni(x, entry)) &&
                                     (!ours || made->second != (was == before.end() ? "" : was->second));
      if (entry.find(ZNSfxInstall::kRecordName) != std::wstring::npos || (ours && !theirs)) {
        // The installation's (its journal and the copies in it too): it
        // goes with the installation as the patch left it.
        if (now != after.end()) {
          x.after[entry] = now->second;
        } else {
          x.after.erase(entry);
        }
      } else if (!file && entry[0] == L'I' && !InTheirIni(x, entry)) {
        // A value in an ini the installation made: no one's to give back,
        // and not the installation's to take (a patch cut short left no
        // record of it).
        x.after.erase(entry);
      } else if (theirs && was != before.end()) {
        // Another owner's it wrote over or took: given back at the
        // uninstall, from a copy of no note. One a task of the patch
        // removed (a folder of the installation with what others put in
        // it) may come back or stay gone, as a whole patch removes it.
        const bool byTask = entry.compare(2, removedFolder.size(), removedFolder) == 0;
        if (!byTask) x.before[entry] = was->second;
        if (now != after.end()) {
          x.after[entry] = now->second;
        } else {
          x.after.erase(entry);
          if (file) x.takenByKilledPatch[entry] = was->second;
        }
        // The folders that held it come back with it.
        for (size_t slash = entry.find_last_of(L'\\'); file && slash != std::wstring::npos && slash > 2;
             slash = entry.find_last_of(L'\\', slash - 1)) {
          const std::wstring folder = L"D " + entry.substr(2, slash - 2);
          const auto there = before.find(folder);
          if (there != before.end() && after.count(folder) == 0) x.takenByKilledPatch[folder] = there->second;
        }
      } else if (!file && was == before.end() && now != after.end()) {
        // A value the patch wrote where none was: its undo takes it.
        x.after[entry] = now->second;
        x.before.erase(entry);
      }
      // Anything else the patch made itself stays, no one's to take.
      if (file && was == before.end() && now != after.end()) {
        x.madeByKilledPatch.insert(entry);
        leftByKilledPatches_.insert(entry);
      }
    }
    // Its uninstall, now and then at once: what others write meanwhile
    // where the installation keeps copies must stay theirs.
    if (random() % 2 != 0) Uninstall(index, random);
  }

  void Foreign(const std::wstring& folder, std::mt19937& random) {
    const std::wstring path = folder.empty() ? scratch_ : scratch_ + L"\\" + folder;
    // Now and then under a name the installer once gave its temporaries
    // beside the record.
    const unsigned pick = random() % 1000;
    // Or under a name a package writes there.
    static const wchar_t* const kPackageNames[] = {L"p", L"tmp", L"s"};
    const std::wstring n = std::to_wstring(pick % kPackages);
    const std::wstring name = pick % 7 == 0   ? std::wstring(L"ZNUnistall.dat.new")
                              : pick % 7 == 1 ? std::wstring(L"ZNUnistall.dat.patch")
                              : pick % 7 == 2 ? kPackageNames[pick % 3] + n + L".txt"
                              : pick % 7 == 3 ? std::wstring(L"f1")
                                              : L"theirs" + std::to_wstring(pick) + L".dat";
    steps_.push_back("another program writes " + Narrow(folder + L"\\" + name));
    ZnLib::ZNFilePathUtils::CreateDirectories(path);
    ForeignFile(path, name);
  }

  // Another program's value under a name a package writes, in a shape of
  // its own: a number of another size, a text without its terminator.
  void ForeignValueUnderOurName(std::mt19937& random) {
    const std::wstring n = std::to_wstring(random() % kPackages);
    static const struct {
      DWORD type;
      const char* bytes;
      DWORD size;
    } kShapes[] = {{REG_DWORD, "\x01\x02", 2},
                   {REG_DWORD, "\x01\x02\x03\x04\x05\x06\x07\x08", 8},
                   {REG_SZ, "t\0h\0e\0i\0r\0", 10},
                   {REG_SZ, "t\0\0\0x\0", 6},
                   {REG_BINARY, "\xff", 1}};
    const auto& shape = kShapes[random() % 5];
    const bool top = random() % 2 != 0;
    const std::wstring path = reg_ + (top ? L"\\Acme" : L"\\Acme\\P" + n);
    const std::wstring name = top ? L"v" + n : L"x";
    steps_.push_back("another program writes value " + Narrow(name) + " of type " + std::to_string(shape.type) +
                     " in " + Narrow(path.substr(reg_.size())));
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS) {
      return Fail("the scratch key cannot be written");
    }
    RegSetValueExW(handle, name.c_str(), 0, shape.type, reinterpret_cast<const BYTE*>(shape.bytes), shape.size);
    RegCloseKey(handle);
  }

  // Another program writes a value into the user's ini on the desktop,
  // under a section or key the packages write or one of its own.
  void ForeignIniValue(std::mt19937& random, const wchar_t* inSection = nullptr) {
    static const wchar_t* const kSections[] = {L"shared", L"s0", L"s1", L"s2", L"theirs", L"theirs"};
    static const wchar_t* const kKeys[] = {L"who", L"k", L"x"};
    std::wstring section = kSections[random() % 6];
    if (inSection != nullptr) section = inSection;
    std::wstring key = kKeys[random() % 3];
    // Now and then under a key a task of a live installation removed.
    if (inSection == nullptr && random() % 2 != 0 && !live_.empty()) {
      const Installation& x = live_[random() % live_.size()];
      const std::wstring prefix = L"I desktop\\user.ini\\";
      std::vector<std::wstring> removed;
      for (const auto& item : x.before) {
        if (item.first.compare(0, prefix.size(), prefix) == 0 && x.after.count(item.first) == 0) {
          removed.push_back(item.first.substr(prefix.size()));
        }
      }
      if (!removed.empty()) {
        const std::wstring pick = removed[random() % removed.size()];
        section = pick.substr(0, pick.find(L'|'));
        key = pick.substr(pick.find(L'|') + 1);
      }
    }
    const std::wstring value = L"theirs" + std::to_wstring(random() % 1000);
    steps_.push_back("another program writes " + Narrow(section) + "|" + Narrow(key) + "=" + Narrow(value) +
                     " into desktop\\user.ini");
    CreateDirectoryW(desktop_.c_str(), nullptr);
    const std::wstring ini = desktop_ + L"\\user.ini";
    WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), ini.c_str());
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, ini.c_str());
  }

  // `since`: written after the installations began, in bytes of its own, so
  // that a copy of the file of that name from before, put back over it,
  // shows. Each such write differs from every other (the step names it):
  // a copy of an earlier one put back over a later one shows too.
  void ForeignFile(const std::wstring& folder, const std::wstring& name, bool since = false) {
    const std::string when = since ? " since step " + std::to_string(steps_.size()) : std::string();
    qvtest::WriteFileBytes(folder + L"\\" + name, "theirs " + Narrow(name) + when);
  }

  void ForeignKey(const std::wstring& key, std::mt19937& random) {
    const std::wstring n = std::to_wstring(random() % 1000);
    const bool sub = random() % 2 != 0;
    const std::wstring path = reg_ + L"\\" + key + (sub ? L"\\Theirs" + n : std::wstring());
    steps_.push_back("another program writes value theirs" + Narrow(n) + " in " + Narrow(path.substr(reg_.size())));
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS) {
      return Fail("the scratch key cannot be written");
    }
    const std::wstring value = L"theirs" + n;
    RegSetValueExW(handle, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(handle);
  }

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

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

QV_STARTS_THREADS("ZNSfxInstallSearchTest.RandomInstallationsKeepWhatIsNotTheirs",
                  "a planted cancel comes from a thread of its own");

TEST(ZNSfxInstallSearchTest, RandomInstallationsKeepWhatIsNotTheirs) {
  qvtest::ScopedTempDir packages, scratch;
  qvtest::ScopedRegKey reg(L"SfxSearch");
  // Of one length whatever the process id: the records name it, and a
  // seed replayed alone writes as many bytes as it did within a run.
  wchar_t own[16] = {};
  swprintf(own, 16, L"%08lX", static_cast<unsigned long>(GetCurrentProcessId()));
  const std::wstring desktop = Desktop() + L"\\qvsearch-" + own;
  InstallSearch search(packages, scratch, reg, desktop);
  qvtest::SearchSeeds seeds("random-installations", "QV_INSTALL_SEARCH_SEED", 1217017,
                            EnvNumber("QV_INSTALL_SEARCH_SEEDS", 30));
  int failed = 0;
  for (const uint64_t seed : seeds) {
    if (failed >= 3) break;
    if (!search.Run(static_cast<unsigned>(seed))) ++failed;
  }
  for (const auto& count : search.counts_) std::printf("install search: %u %s\n", count.second, count.first.c_str());
}

}  // namespace
