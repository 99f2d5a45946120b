// The installation steps: whole, planted, holding a file, killed, or followed by a killed patch.

#include "common/archive/zn_install_search.h"

namespace install_search {

// Each draw decides the step in turn: a quarter of the runs are killed, a fifth of the rest meet a
// held file, a fifth of what is left go on to a killed patch. The remainder, 3/4 * 4/5 * 4/5 = 48
// in 100, take the planted path below. A package already live is not installed twice; Other takes
// the step instead.
void InstallSearch::Install(std::mt19937& random) {
  const int package = static_cast<int>(random() % kPackages);
  if (IsLive(package)) return Other(random);
  // These folders overlap on purpose of the checks: A holds A\B and A\d0, and A\d0 is also where
  // BeforeItRuns puts f1 for package 0 when the target is A.
  static const wchar_t* const kFolders[] = {L"A", L"A\\B", L"C", L"A\\B\\D", L"A\\d0"};
  const std::wstring folder = kFolders[random() % 5];
  if (random() % 4 == 0) return InstallKilled(package, folder, random);
  if (random() % 5 == 0) return InstallHolding(package, folder, random);
  if (random() % 5 == 0) return InstallThenKillPatch(package, folder, random);
  std::string said = "install " + std::to_string(package) + " into " + Narrow(folder);
  const Planted plant = PickPlant(keys_[package], false, random, said);
  // Plants 5 and 6 lie in the archive itself, so they are made by choosing another archive.
  const std::wstring& archive = plant.how == 5   ? failingTask_[package]
                                : plant.how == 6 ? failingRecord_[package]
                                                 : archives_[package];
  BeforeItRuns(package, folder, random);
  OftenUnderTheNameItsTaskRemoves(package, folder, 15485863u, 2);
  // Read after the foreign writes above, so that their files count as there before the run.
  State before = Read();
  // The run must be the last step while it goes on: a write made during it is inserted just ahead
  // of the last step, and the outcome is appended to steps_.back().
  steps_.push_back(said);
  // This only arms duringRun_; the files are written once the run begins its first file node.
  AppearWhileItRuns(package, folder, random);
  bool done = false;
  {
    // The block ends the installer's life before the folder and registry are read again.
    ZNSfxInstall installer(archive, ZnLib::kRegInstallDefaultView);
    const std::wstring target = scratch_ + L"\\" + folder;
    done =
        RunPlanted(installer, plant, [&installer, &target] { return installer.Extract(target); });
    if (!ok_) return;
  }
  // Folds the files written during the run into before. It has to come ahead of the checks, which
  // would otherwise take those files for the installation's own doing.
  WithWhatAppeared(before, done);
  steps_.back() += done ? " -> installed" : " -> failed";
  ++counts_[std::string(done ? "installed" : "failed") + (plant.how != 7 ? ""
                                                          : qvtest::FailsOnce(plant.writeFailure)
                                                              ? " with a write failing once"
                                                              : " with writes failing")];
  State after = Read();
  // A cancel given before the extraction began, a failing task and a
  // record that cannot be saved each leave nothing to report but failure.
  if (done && (plant.how == 3 || plant.how == 5 || plant.how == 6)) {
    return Fail("an installation with a planted failure reported success");
  }
  CheckInstalled(package, folder, before, after, done);
}

// A failed run must leave the state as it was, and nothing joins live_. A successful one may
// change only what Writes lists, must have its files whole, and is then added to live_ for later
// steps to work on.
void InstallSearch::CheckInstalled(int package, const std::wstring& folder, const State& before,
                                   const State& after, bool done) {
  if (!done) {
    return SameButFoldersAbove(before, after, folder, "a failed installation");
  }
  Kept(before, after, Writes(package, folder), "an installation");
  WholeFiles(after, PackageFiles(package, folder), "an installation");
  if (!ok_) return;
  // Both states are kept with the installation, as later steps compare them: ForeignIniValue finds
  // the ini keys a task removed as those in before but not in after.
  live_.push_back({package, folder, before, after});
  RecordsRead();
  RecordNamesWhatItMade(live_.back(), "an installation");
}

// Holds open a file that the package is about to write, then installs over it. A held file that
// others may remove can be replaced; one that they may not is passed over and must stay as it was.
// With no such file in the folder the step does nothing and logs nothing.
void InstallSearch::InstallHolding(int package, const std::wstring& folder, std::mt19937& random) {
  const State state = Read();
  std::vector<std::wstring> theirs;
  for (const std::wstring& entry : Writes(package, folder)) {
    // An entry is a kind letter, a space and a path, so entry[0] tells a file and substr(2) gives
    // its path. Files with a second name are left out, as a hold on one name is a hold on both.
    if (entry[0] == L'F' && state.count(entry) != 0 && secondNamed_.count(entry) == 0)
      theirs.push_back(entry);
  }
  if (theirs.empty()) return;
  const std::wstring entry = theirs[random() % theirs.size()];
  const std::wstring path = PathOf(entry);
  // Each declarator is a full expression, so the three draws happen left to right and a seed gives
  // the same run again.
  const bool shared = random() % 2 != 0, marked = random() % 2 != 0, failing = random() % 2 != 0;
  if (marked)
    SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_READONLY);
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
  // Serves only to ask RecordPath where this run's record would be, before there is an entry in
  // live_.
  const Installation x{package, folder, state, State()};
  // Not into a folder that holds a record: the run is refused there.
  const bool killing =
      !shared && aside() % 2 == 0 && !ZnLib::ZNFilePathUtils::IsExists(RecordPath(x));
  // Now and then, in a run not killed, one who shares nothing at all lets
  // go of it the moment the run finds it so (and keeps no copy): it stays
  // theirs all the same. Drawn from a stream of its own too.
  std::mt19937 letGo(seed_ + static_cast<unsigned>(steps_.size()) * 104729u);
  const bool lettingGo = !shared && !killing && letGo() % 2 == 0;
  if (lettingGo) steps_.back() += " nor read it, until the run finds it so";
  // Taken after the read-only mark, which belongs to what must be kept, and before the file is
  // opened: a holder that shares nothing would shut out a later read as well.
  const State before = Read();
  // Windows removes or renames an open file only if its handles share deletion, so
  // FILE_SHARE_DELETE alone parts the shared case from the unshared one.
  const DWORD share =
      lettingGo ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | (shared ? FILE_SHARE_DELETE : 0);
  const HANDLE holder =
      CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (holder == INVALID_HANDLE_VALUE) return Fail("a file cannot be held open");
  if (lettingGo) {
    g_letGoOf = holder;
    ZNSfxInstall::SetProbeHookForTesting(LetGoOnceLeftToIt);
  }
  bool done = false, killed = false;
  const std::wstring target = scratch_ + L"\\" + folder;
  {
    ZNSfxInstall installer(failing ? failingTask_[package] : archives_[package],
                           ZnLib::kRegInstallDefaultView);
    KilledAtTheEnd atTheEnd;
    KilledAtAnError atTheError;
    // The two recorders have different types, so one arm is cast to Recorder* to give the
    // conditional a common type.
    if (killing) installer.SetProgress(failing ? static_cast<Recorder*>(&atTheError) : &atTheEnd);
    try {
      done = installer.Load(false) && installer.Extract(target);
    } catch (const Killed&) {
      // The exception cuts off the assignment above, so done is still false here.
      killed = true;
    }
  }
  ZNSfxInstall::SetProbeHookForTesting(nullptr);
  // An invalid g_letGoOf means that the hook has closed the handle. This has to be read before the
  // reset below, and it decides whether the handle is still ours to close.
  const bool letGoOf = lettingGo && g_letGoOf == INVALID_HANDLE_VALUE;
  g_letGoOf = INVALID_HANDLE_VALUE;
  if (!letGoOf) CloseHandle(holder);
  if (letGoOf) {
    steps_.back() += " (let go of)";
    ++counts_
        ["installations while a file is held sharing nothing, let go of as the run found it so"];
  }
  if (killed) {
    steps_.back() += failing ? " -> killed at the task that fails" : " -> killed past its walk";
    ++counts_[failing ? "installations while a file is held unshared, killed at the task that fails"
                      : "installations while a file is held unshared, killed past the walk"];
    const bool anew = aside() % 2 != 0;
    steps_.push_back("another program writes " + Narrow(entry.substr(2)) +
                     (anew ? " anew" : " in place") + " before the undo");
    // The file may be marked read-only from above, and Windows neither deletes nor overwrites such
    // a file. The holder is closed by now, so it does not stand in the way either.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (anew && !DeleteFileW(path.c_str())) return Fail("a file passed over cannot be made anew");
    qvtest::WriteFileBytes(
        path, "theirs, written again after a kill at step " + std::to_string(steps_.size()));
    // Everything must come back as before the run except this one entry, which is taken from the
    // disk as its owner has just left it.
    State expected = before;
    expected[entry] = Read().at(entry);
    if (!ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr)) {
      return Fail("the uninstall of an installation killed past a file it passed over failed");
    }
    return SameButFoldersAbove(expected, Read(), folder,
                               "the undo of an installation killed past a file it passed over");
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
      // Only the journal is there, yet the undo is asked for by the path of the record.
      if (!ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr)) {
        return Fail("the undo of a failed run whose copy stayed named failed");
      }
    }
    return SameButFoldersAbove(before, Read(), folder,
                               "a failed installation while a file was held");
  }
  const State after = Read();
  std::set<std::wstring> writes = Writes(package, folder);
  // Passed over: theirs as it was, marks and all.
  if (!shared) writes.erase(entry);
  Kept(before, after, writes, "an installation while a file was held");
  State files = PackageFiles(package, folder);
  // Left out whether shared or not, so WholeFiles does not ask for the package's bytes under the
  // held name.
  files.erase(entry);
  WholeFiles(after, files, "an installation while a file was held");
  if (!ok_) return;
  live_.push_back({package, folder, before, after});
  if (!shared) live_.back().passedOver.insert(entry);
  RecordsRead();
  RecordNamesWhatItMade(live_.back(), "an installation while a file was held");
}

// Installs without a plant, checks the result as Install does, and then has PatchKilled work on
// the installation just added at the end of live_. Half the time a foreign file already lies under
// the tmp name.
void InstallSearch::InstallThenKillPatch(int package, const std::wstring& folder,
                                         std::mt19937& random) {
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
  // A failure: another installation's record in the folder refuses it.
  CheckInstalled(package, folder, before, after, done);
  if (!done || !ok_) return;
  // A last argument of 1 makes the write certain, as any number modulo 1 is 0. It is 2, an even
  // chance, when ReplacedAndRemoved gives nothing for this installation.
  OftenUnderTheNameItsTaskRemoves(package, folder, 49979687u,
                                  ReplacedAndRemoved(live_.back()).empty() ? 2 : 1);
  PatchKilled(live_.size() - 1, random);
}

// Runs one installation and returns whether the kill came; done tells whether it succeeded. Step 0
// sets no hook, so the run goes to its end. The hook is cleared on both ways out, or it would
// still be set for later runs.
bool InstallSearch::InstallKilledAt(const std::wstring& archive, const std::wstring& target,
                                    unsigned step, bool& done) {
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

void InstallSearch::InstallKilled(int package, const std::wstring& folder, std::mt19937& random) {
  // From 1 to 32, and not 0, which InstallKilledAt takes to mean no kill.
  const unsigned step = 1 + random() % 32;
  const bool rerun = random() % 2 != 0;
  steps_.push_back("install " + std::to_string(package) + " into " + Narrow(folder) +
                   " killed at step " + std::to_string(step) +
                   (rerun ? ", then run again" : ", then uninstalled"));
  State before = Read();
  const std::wstring target = scratch_ + L"\\" + folder;
  bool done = false;
  const bool killed = InstallKilledAt(archives_[package], target, step, done);
  ++counts_[killed ? "killed" : "not reached by the kill"];
  // Takes before by reference and adds the foreign files to it, so both the run again and the
  // uninstall are held to keeping them.
  if (killed) WriteUnderTheNamesOfAKilledRun(package, folder, random, before);
  if (killed && rerun) {
    if (InstallKilledAt(archives_[package], target, 0, done)) return Fail("a run again was killed");
    if (!done) return Fail("a run again after one killed failed");
  } else if (killed || !done) {
    // Not killed, a run can still fail: the folder holds another
    // installation's record.
    Installation cut{package, folder, before, State()};
    // Only after a kill: when the run was refused, the record at this path is another
    // installation's, and an uninstall would remove that one.
    if (killed && !ZNSfxInstall::Uninstall(RecordPath(cut), nullptr, nullptr)) {
      return Fail("the uninstall of an installation killed failed");
    }
    return SameButFoldersAbove(
        before, Read(), folder,
        killed ? "an uninstall after an installation killed" : "a failed installation");
  }
  steps_.back() += " -> installed";
  const State after = Read();
  Kept(before, after, Writes(package, folder), "an installation run again after one killed");
  live_.push_back({package, folder, before, after});
  RecordsRead();
  RecordNamesWhatItMade(live_.back(), "an installation run again after one killed");
}

}  // namespace install_search
