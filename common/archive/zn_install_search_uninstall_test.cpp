// The uninstall step, and the places another program or the user changes before it.

#include "common/archive/zn_install_search.h"

namespace install_search {

void InstallSearch::Uninstall(size_t index, std::mt19937& random) {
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
        GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES ||
        x.takenByKilledPatch.count(item.first) != 0) {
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
      if (entry[0] == L'F' && there != now.end() && left != x.after.end() &&
          there->second != left->second) {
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
      if (done && !retaken.empty())
        return Fail("an uninstall that could not give a copy back reported success");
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
  if (TheirsComeBackFirst(x, replacedGone)) attempted = true;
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
    said += !locked.empty()
                ? " with " + Narrow(locked.substr(scratch_.size() + 1)) + " open"
                : " with key " + Narrow(failingKey.substr(18 + reg_.size())) + " refused";
    steps_.push_back(said);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!locked.empty()) {
      file = CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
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
    if (!record.Read(RecordPath(x)))
      return Fail("an uninstall that failed kept no record to finish it");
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
      return Fail("the uninstall did not give back ", Narrow(item.first),
                  ", which it replaced and a task removed");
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
    if ((entry[0] != L'I' && entry[0] != L'V') || now == before.end() || then == x.after.end() ||
        now->second == then->second)
      continue;
    stillOurs.erase(entry);
    auto left = after.find(entry);
    if (left == after.end() || left->second != now->second) {
      return Fail("the uninstall took ", Narrow(entry), "=", now->second,
                  ", written by another since");
    }
  }
  for (const std::wstring& entry : stillOurs) {
    if (!ok_) return;
    if (after.count(entry) == 0 || IsAncestor(entry, x.folder)) continue;
    if (!IsContainer(entry)) return Fail("the uninstall left ", Narrow(entry), "=", after.find(entry)->second);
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

bool InstallSearch::KeptPlaceOutOfReach(const Installation& x, std::mt19937& random,
                                        State& replacedGone) {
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
    const ::testing::AssertionResult linked =
        qvtest::CreateFolderLink(scratch_ + L"\\" + folder, away);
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
    if (theirFile)
      qvtest::WriteFileBytes(path + L"\\theirs.txt", "theirs, in a folder at a kept place");
    steps_.push_back("another program puts a folder" +
                     std::string(theirFile ? " with a file" : "") + " at " + Narrow(name));
  }
  ++counts_[byLink ? "kept places behind a folder link" : "folders at a kept place"];
  const State before = Read();
  steps_.push_back("uninstall " + std::to_string(x.package) + " from " + Narrow(x.folder) +
                   " with a kept place out of reach");
  const bool done = ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr);
  const State after = Read();
  if (done)
    Fail("an uninstall whose copy of ", Narrow(name), " could not go back reported success");
  // Nothing behind the link, nor in their folder, changed.
  const std::wstring held = byLink ? folder + L"\\" : name;
  for (const auto& item : before) {
    if (!ok_) break;
    const std::wstring entry = item.first.substr(2);
    if (entry.compare(0, held.size(), held) != 0) continue;
    const auto left = after.find(item.first);
    if (left == after.end() || left->second != item.second) {
      Fail("an uninstall took ", Narrow(item.first),
           left == after.end() ? ", which it reached through " : " ",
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

bool InstallSearch::TheirsComeBackFirst(const Installation& x, State& replacedGone) {
  if (x.heldBehind.empty()) return false;
  ++counts_["uninstalls where another program's file a patch wrote over waits to come back"];
  steps_.push_back("uninstall " + std::to_string(x.package) + " from " + Narrow(x.folder) +
                   " where a patch wrote over another program's file");
  const bool done = ZNSfxInstall::Uninstall(RecordPath(x), nullptr, nullptr);
  const State after = Read();
  if (done) {
    Fail("an uninstall that kept a copy waiting behind another program's file reported success");
    return true;
  }
  for (const auto& item : x.heldBehind) {
    const auto back = after.find(item.first);
    const std::string& theirs = x.before.at(item.first);
    if (back == after.end() || back->second != theirs) {
      Fail("the uninstall did not give back ", Narrow(item.first),
           ", another program's file a patch wrote over");
      return true;
    }
    steps_.push_back("another program removes " + Narrow(item.first));
    ZnLib::ZNFilePathUtils::RemoveFile(PathOf(item.first));
    replacedGone[item.first] = item.second;
  }
  return true;
}

void InstallSearch::WriteThroughASecondName(Installation& x, std::mt19937& random) {
  const State now = Read();
  const std::vector<std::wstring> places = KeptPlaces(x, now);
  if (places.empty()) return;
  ZnLib::ZNInstallJournal::Contents journal;
  bool there = false;
  if (!ZnLib::ZNInstallJournal::Read(RecordPath(x) + ZnLib::ZNInstallJournal::kSuffix, journal,
                                     there))
    return;
  for (const std::wstring& place : places) {
    std::wstring copy;
    for (const auto& kept : journal.copies) {
      if (_wcsicmp(kept.first.c_str(), PathOf(place).c_str()) == 0 && !kept.second.empty())
        copy = kept.second;
    }
    if (copy.empty()) continue;
    for (const auto& item : now) {
      if (item.first[0] != L'F' || item.first == place || item.first.find(L"desktop") == 2 ||
          item.first.find(ZNSfxInstall::kRecordName) != std::wstring::npos ||
          !ZnLib::ZNFilePathUtils::IsSameFile(copy, PathOf(item.first))) {
        continue;
      }
      const std::string bytes = "the user's file, written since through another name (" +
                                std::to_string(random() % 1000) + ")";
      steps_.push_back("another program writes through " + Narrow(item.first.substr(2)) +
                       ", a name of " + Narrow(place.substr(2)) +
                       " as it was before the installation");
      if (!qvtest::WriteFileBytes(PathOf(item.first), bytes))
        return Fail("a second name cannot be written");
      ++counts_["writes through a second name of a kept file"];
      x.before[place] = bytes;
      return;
    }
  }
}

}  // namespace install_search
