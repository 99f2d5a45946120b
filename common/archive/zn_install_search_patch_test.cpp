// The patch steps: whole, failed, killed, over another program's files and folder links.

#include "common/archive/zn_install_search.h"

namespace install_search {

void InstallSearch::Patch(size_t index, std::mt19937& random) {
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
  // Most often where the installation replaced a file there: the patch
  // then writes over theirs with a copy of the installation's waiting.
  OftenUnderTheNameItsTaskRemoves(x.package, x.folder, 32452843u,
                                  ReplacedAndRemoved(x).empty() ? 2 : 1);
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
    done = RunPlanted(installer, plant,
                      [&installer, &target] { return installer.InstallPatch(target); });
    if (!ok_) return;
  }
  steps_.back() += done ? " -> patched" : " -> failed";
  if (done && plant.how == 3) return Fail("a patch cancelled before it began reported success");
  if (!link.empty() && !LinkedFolderKept(link)) return;
  CheckPatch(x, before, done);
}

std::wstring InstallSearch::LinkIntoTheFolderAPatchRemoves(const Installation& x) {
  const std::wstring folder =
      scratch_ + L"\\" + x.folder + L"\\d" + std::to_wstring(x.package) + L"\\e";
  const std::wstring link = folder + L"\\linked", away = LinkedAway();
  if (!ZnLib::ZNFilePathUtils::IsDirectory(folder) || ZnLib::ZNFilePathUtils::IsExists(link))
    return std::wstring();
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

bool InstallSearch::LinkedFolderKept(const std::wstring& link) {
  const std::wstring away = LinkedAway();
  if (qvtest::ReadFileBytes(away + L"\\theirs.txt") != "linked, theirs" ||
      qvtest::ReadFileBytes(away + L"\\sub\\deeper.txt") != "linked, theirs deeper") {
    Fail("a patch whose task removes a folder changed what a folder link in it leads to");
    // Gone whether or not its target went, so that the next seed starts
    // from nothing.
    qvtest::RemoveFolderLink(link);
    return false;
  }
  if (!qvtest::RemoveFolderLink(link)) {
    Fail("a folder link cannot be taken away");
    return false;
  }
  archive_test::RemoveTree(away);
  return true;
}

void InstallSearch::CheckPatch(Installation& x, const State& before, bool done) {
  const State after = Read();
  if (!done) {
    // The installation's journal notes again what stands where it keeps
    // copies: a file the failed patch put back across volumes is a new one.
    const std::wstring journal = L"F " + x.folder + L"\\" + ZNSfxInstall::kRecordName + L".journal";
    Kept(before, after, {journal}, "a failed patch");
    for (const auto& item : after) {
      if (ok_ && before.count(item.first) == 0)
        Fail("a failed patch: ", Narrow(item.first), " is left behind");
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
  // The patch writes the desktop file before its task removes it: another
  // program's file the installation passed over there is written over all
  // the same, its copy kept for the uninstall to give back.
  const std::wstring desktopFile = L"F desktop\\m" + n + L".txt";
  removed.insert(desktopFile);
  if (x.passedOver.erase(desktopFile) != 0) {
    const auto was = before.find(desktopFile);
    if (was != before.end()) x.before[desktopFile] = was->second;
  }
  for (const auto& item : before) {
    if (item.first.compare(2, removedFolder.size() + 1, removedFolder + L"\\") == 0)
      removed.insert(item.first);
  }
  for (const std::wstring& entry : removed) {
    if (after.count(entry) != 0) return Fail("a patch: ", Narrow(entry), " is not removed");
    x.after.erase(entry);
  }
  // What the patch replaced or added is the installation's from now on:
  // what the installation made, or wrote over (another's file it
  // replaced, which its uninstall gives back).
  std::set<std::wstring> replaced = removed;
  // What the installation replaced and its task removed again: a file the
  // patch writes there is the installation's, and what was replaced comes
  // back over it.
  const std::set<std::wstring> replacedGone = ReplacedAndRemoved(x);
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
    if (before.count(item.first) == 0 || replaced.count(item.first) != 0)
      x.after[item.first] = item.second;
    // What the user deleted since the installation and the patch made
    // again is the patch's now, not what was there before.
    if (before.count(item.first) == 0 && replacedGone.count(item.first) == 0)
      x.before.erase(item.first);
  }
  ++x.patches;
  RecordsRead();
  RecordNamesWhatItMade(x, "a patch");
}

void InstallSearch::ForeignUnderPatchName(const Installation& x, std::mt19937& random) {
  const std::wstring n = std::to_wstring(x.package);
  const bool onDesktop = random() % 2 != 0;
  const std::wstring folder = onDesktop ? desktop_ : scratch_ + L"\\" + x.folder + L"\\d" + n;
  const std::wstring name = onDesktop ? L"pp" + n + L".txt" : L"patch.txt";
  steps_.push_back("another program writes " +
                   Narrow(onDesktop ? L"desktop\\" + name : x.folder + L"\\d" + n + L"\\" + name));
  ZnLib::ZNFilePathUtils::CreateDirectories(folder);
  ForeignFile(folder, name, true);
}

void InstallSearch::PatchKilled(size_t index, std::mt19937& random) {
  Installation& x = live_[index];
  const bool atNode = random() % 2 != 0;
  const unsigned at = atNode ? random() % 8 : 1 + random() % 4;
  steps_.push_back("patch " + std::to_string(x.package) + " in " + Narrow(x.folder) +
                   " killed at " + (atNode ? "node " : "journal step ") + std::to_string(at));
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
  // Killed past the write of its record: the record names what the patch
  // made, and the uninstall takes it as the installation's.
  const std::wstring record = L"F " + x.folder + L"\\" + ZNSfxInstall::kRecordName;
  const auto recordWas = before.find(record), recordNow = after.find(record);
  const bool recorded = recordWas != before.end() && recordNow != after.end() && recordWas->second != recordNow->second;
  // Its entries are in the record with the installation's, as a whole
  // patch's are.
  if (recorded) {
    ++counts_["patches killed past their record's write"];
    ++x.patches;
  }
  for (const std::wstring& entry : PatchWrites(x.package, x.folder)) {
    const auto was = before.find(entry);
    const auto made = x.after.find(entry);
    const auto old = x.before.find(entry);
    const bool ours =
        made != x.after.end() && (old == x.before.end() || old->second != made->second);
    if (entry[0] == L'F' && was != before.end() && !ours)
      x.copiedByKilledPatch[entry] = was->second;
  }
  for (const std::wstring& entry : entries) {
    auto was = before.find(entry), now = after.find(entry);
    if (was != before.end() && now != after.end() && was->second == now->second) continue;
    auto made = x.after.find(entry), old = x.before.find(entry);
    const bool ours =
        made != x.after.end() && (old == x.before.end() || old->second != made->second);
    const bool file = entry[0] == L'F' || entry[0] == L'D' || entry[0] == L'N' || entry[0] == L'K';
    const bool theirs =
        file ? !ours && was != before.end()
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
    } else if (!file && entry[0] == L'I' && !InTheirIni(x, entry) && recorded && now != after.end()) {
      // Recorded, it goes with the ini the patch made, as the installation's.
      x.after[entry] = now->second;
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
      if (file) NowBehindTheirs(x, entry);
      if (!byTask) x.before[entry] = was->second;
      if (now != after.end()) {
        x.after[entry] = now->second;
      } else {
        x.after.erase(entry);
        if (file) x.takenByKilledPatch[entry] = was->second;
      }
      // The folders that held it come back with it.
      for (size_t slash = entry.find_last_of(L'\\');
           file && slash != std::wstring::npos && slash > 2;
           slash = entry.find_last_of(L'\\', slash - 1)) {
        const std::wstring folder = L"D " + entry.substr(2, slash - 2);
        const auto there = before.find(folder);
        if (there != before.end() && after.count(folder) == 0)
          x.takenByKilledPatch[folder] = there->second;
      }
    } else if (!file && was == before.end() && now != after.end()) {
      // A value the patch wrote where none was: its undo takes it.
      x.after[entry] = now->second;
      x.before.erase(entry);
    }
    // Anything else the patch made itself stays, no one's to take.
    if (file && was == before.end() && now != after.end() && recorded) {
      x.after[entry] = now->second;
    } else if (file && was == before.end() && now != after.end()) {
      x.madeByKilledPatch.insert(entry);
      leftByKilledPatches_.insert(entry);
    }
  }
  // What the installation replaced and its task removed again, where the
  // place was empty: a file the patch left there is the installation's,
  // which the copy goes back over. Its note may be left stale: what others
  // write there before the uninstall is the gap that leaves.
  for (const std::wstring& entry : ReplacedAndRemoved(x)) {
    const auto old = x.before.find(entry);
    if (before.count(entry) != 0 || PatchWrites(x.package, x.folder).count(entry) == 0) continue;
    x.takenByKilledPatch[entry] = old->second;
    const auto left = after.find(entry);
    if (left != after.end()) x.after[entry] = left->second;
  }
  // Its uninstall, now and then at once: what others write meanwhile
  // where the installation keeps copies must stay theirs.
  if (random() % 2 != 0) Uninstall(index, random);
}

}  // namespace install_search
