// What a patch notes in the journal of the installation it patches: the
// copies it keeps of other owners' files, the places whose notes it marks
// stale before it writes them, and what it leaves noted once it is whole or
// has failed.
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_sfx_install_keys.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"

namespace ZnLib {

using sfx_install_keys::PathKey;
using sfx_install_keys::PlaceKey;

void ZNSfxInstall::NameTheirs(bool theirs, const std::wstring& tookPlace, const std::wstring& path,
                              const std::wstring& copy, bool whole) {
  if (!theirs) return;
  if (!tookPlace.empty()) {
    installationJournal_.TookPlace(path, copy, whole, tookPlace);
  } else if (whole) {
    installationJournal_.Taken(path, copy);
  } else {
    installationJournal_.Copied(path, copy);
  }
}

std::wstring ZNSfxInstall::TookInstallationsPlace(const std::wstring& path) const {
  if (tookPlace_.empty()) return std::wstring();
  const auto took = tookPlace_.find(ZNInstallPaths::Lower(PathKey(path)));
  return took == tookPlace_.end() ? std::wstring() : took->second;
}

void ZNSfxInstall::OpenInstallationJournal(const std::vector<std::wstring>& entries) {
  placedAside_.clear();
  notedPlaces_.clear();
  unsettledPlaces_.clear();
  placesJudged_.clear();
  placesMarked_.clear();
  tookNotes_.clear();
  tookPlace_.clear();
  takenSince_.clear();
  installationMade_.Clear();
  passedOver_.Clear();
  installationIni_ = 0;
  for (const std::wstring& entry : entries) installationMade_.Insert(PathKey(PathOfEntry(entry)));
  const std::wstring journalPath = installFolder_ + L"\\" + kRecordName + ZNInstallJournal::kSuffix;
  ZNInstallJournal::Contents journal;
  bool there = false;
  if (!ZNInstallJournal::Read(journalPath, journal, there)) {
    if (there) ZN_LOG_WARN(L"ZNSfxInstall: the patch keeps nothing in a damaged journal: " << journalPath);
    return;
  }
  if (!installationJournal_.OpenToAppend(journalPath)) {
    ZN_LOG_WARN(L"ZNSfxInstall: the patch keeps nothing in a journal it cannot open: " << journalPath);
    return;
  }
  installationIni_ = journal.ini.size();
  placedAside_ = journal.placed;
  for (const auto& copy : journal.copies) {
    if (copy.second.empty() || journal.whole.count(copy) != 0) continue;
    passedOver_.Insert(PathKey(copy.first));
    if (copy.first.find(L'~') != std::wstring::npos) passedOver_.Insert(ZNInstallPaths::Canonical(copy.first));
  }
  // A copy of another owner's file that had taken the installation's place,
  // named by a patch cut short before it was made: its note is stale, and
  // the file is still there (or what took its place since). Only the last
  // copy named of its place says so: one followed by another was not made
  // because that one was (a rename refused, then a copy of its own).
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> lastOfMarked;
  for (const auto& copy : journal.tookPlace) lastOfMarked[ZNInstallPaths::Lower(PathKey(copy.first))] = copy;
  for (const auto& copy : journal.copies) {
    const auto last = lastOfMarked.empty() ? lastOfMarked.end()
                                           : lastOfMarked.find(ZNInstallPaths::Lower(PathKey(copy.first)));
    if (last != lastOfMarked.end()) last->second = copy;
  }
  for (const auto& last : lastOfMarked) {
    const auto& copy = last.second;
    if (journal.tookPlace.count(copy) == 0 ||
        (journal.whole.count(copy) != 0 && ZNFilePathUtils::IsExistsFile(copy.second))) {
      continue;
    }
    unsettledPlaces_[ZNInstallPaths::Lower(PathKey(copy.first))] = copy.first;
    const std::wstring canonical = ZNInstallPaths::Canonical(copy.first);
    if (!canonical.empty()) unsettledPlaces_.emplace(ZNInstallPaths::Lower(canonical), copy.first);
  }
  // The patch spells a place under the install folder as it was given the
  // folder (a short name, another case): a place the journal spells in
  // another form is looked for in the patch's too.
  const std::wstring folder = ZNInstallPaths::Canonical(installFolder_);
  for (const auto& placed : journal.placed) {
    if (placed.second.stale) continue;
    notedPlaces_[ZNInstallPaths::Lower(PathKey(placed.first))] = placed.first;
    const std::wstring canonical = ZNInstallPaths::Canonical(placed.first);
    if (!canonical.empty()) notedPlaces_.emplace(ZNInstallPaths::Lower(canonical), placed.first);
    if (!folder.empty() && canonical.size() > folder.size() && canonical[folder.size()] == L'\\' &&
        _wcsnicmp(canonical.c_str(), folder.c_str(), folder.size()) == 0) {
      notedPlaces_[ZNInstallPaths::Lower(PathKey(installFolder_ + canonical.substr(folder.size())))] = placed.first;
    }
  }
}

bool ZNSfxInstall::KeepsInstallationJournal() {
  if (installationJournal_.IsOpen()) return true;
  // None there yet (the installation kept nothing): made for what the
  // patch keeps.
  const std::wstring journalPath = installFolder_ + L"\\" + kRecordName + ZNInstallJournal::kSuffix;
  return installationJournal_.Create(journalPath);
}

void ZNSfxInstall::BeforePatchWrites(const std::wstring& path, bool writes) {
  if (!patching_ || (notedPlaces_.empty() && unsettledPlaces_.empty())) return;
  const std::wstring lower = ZNInstallPaths::Lower(PathKey(path));
  // A place the patch spells with a short name is looked for as the
  // system spells it long, spelt so once.
  std::wstring longSpelt;
  const auto spelledLong = [&]() -> const std::wstring& {
    if (longSpelt.empty()) longSpelt = ZNInstallPaths::Lower(PlaceKey(path));
    return longSpelt;
  };
  if (!unsettledPlaces_.empty()) {
    // A patch cut short named a copy of another owner's file here and never
    // made it: that file (or what took its place since) is not the
    // installation's either.
    auto unsettled = unsettledPlaces_.find(lower);
    if (unsettled == unsettledPlaces_.end() && path.find(L'~') != std::wstring::npos) {
      unsettled = unsettledPlaces_.find(spelledLong());
    }
    if (unsettled != unsettledPlaces_.end()) {
      // Few: a scan of them all takes each place's spellings away.
      const std::wstring place = unsettled->second;
      for (auto it = unsettledPlaces_.begin(); it != unsettledPlaces_.end();) {
        it = it->second == place ? unsettledPlaces_.erase(it) : std::next(it);
      }
      if (ZNInstallJournal::PlacedAt(path, &serials_).there) {
        tookPlace_[lower] = place;
        return;
      }
    }
  }
  const std::wstring* noted = NotedPlace(path);
  if (noted == nullptr) return;
  const std::wstring place = *noted;
  // Another file than the note names stands there: a task of the
  // installation removed its own, and another owner wrote theirs since.
  // The note stays whole (it keeps the installation's older copy from going
  // back over that file) until the copy of theirs is named with its mark.
  // Judged once, when the patch first comes to the place under whichever
  // spelling; marked stale once, when it first writes there.
  if (placesJudged_.insert(place).second) {
    const auto note = placedAside_.find(place);
    if (note != placedAside_.end() && !note->second.stale) {
      const ZNInstallJournal::Placed now = ZNInstallJournal::PlacedAt(path, &serials_);
      if (now.there && !now.SameFile(note->second)) {
        tookPlace_[lower] = place;
        tookNotes_.insert(place);
      }
    }
  }
  if (!writes || tookNotes_.count(place) != 0 || placesMarked_.count(place) != 0) return;
  // On the disk before the file changes: a patch cut short after it wrote
  // there leaves a note that says nothing, not one naming a file it
  // replaced, which would keep the uninstall from ever giving the copy
  // back. The notes of the places it does not write stay as they are.
  installationJournal_.Stale(place);
  placesMarked_.insert(place);
}

std::vector<std::pair<std::wstring, std::wstring>> ZNSfxInstall::KeepPatchedCopies() {
  std::vector<std::pair<std::wstring, std::wstring>> kept;
  for (const auto& backup : backups_) {
    if (backup.second.empty()) continue;
    const std::wstring key = PathKey(backup.first);
    // Neither the installation's nor the patch's: another owner's, replaced
    // by the walk, or taken by a rename that could not go back.
    if (made_.Contains(key) || (installationMade_.Contains(key) && TookInstallationsPlace(backup.first).empty())) {
      continue;
    }
    if (replaced_.Contains(key) || (moved_.Contains(key) && ZNFilePathUtils::IsExistsFile(backup.second)) ||
        HeldAsCopied(backup.second, backup.first)) {
      kept.push_back(backup);
    }
  }
  if (kept.empty()) return kept;
  for (const auto& backup : backups_) {
    if (backup.second.empty() || std::find(kept.begin(), kept.end(), backup) != kept.end()) continue;
    ZNFilePathUtils::RemoveFile(backup.second);
  }
  return kept;
}

void ZNSfxInstall::NotePatchedPlaces(const std::function<bool(const std::wstring&)>& touched,
                                     const std::wstring& copies,
                                     const std::vector<std::pair<std::wstring, std::wstring>>& kept, bool keepIni,
                                     bool patchWhole) {
  // A failed patch's ini values came back with their files, but for those
  // of files whose copies did not: said first by a few bytes appended, as
  // a journal written whole below may find no room on a full disk, and
  // one that keeps them would put the values the patch found back over
  // what others write later.
  // Only where the patch's values went: a journal it could not open to
  // append to holds the installation's alone, all of which stay.
  const bool appended = installationJournal_.IsOpen();
  if (!patchWhole && appended) {
    std::vector<std::wstring> staying;
    if (keepIni) {
      for (const auto& copy : kept) staying.push_back(copy.first);
    }
    try {
      installationJournal_.Withdraw(installationIni_, staying);
    } catch (const std::exception& error) {
      ZN_LOG_WARN(L"ZNSfxInstall: the values a failed patch gave back are not noted: " << error.what());
    }
  }
  const std::wstring journalPath = installFolder_ + L"\\" + kRecordName + ZNInstallJournal::kSuffix;
  std::map<std::wstring, ZNInstallJournal::Placed> aside;
  aside.swap(placedAside_);
  notedPlaces_.clear();
  unsettledPlaces_.clear();
  placesJudged_.clear();
  placesMarked_.clear();
  tookNotes_.clear();
  // The notes of places where another owner's file had taken the
  // installation's: they keep naming what the installation left, whatever
  // stands there now (that owner's file, put back by a failed patch, or
  // moved back untouched); a copy of theirs kept notes the patch's file.
  std::map<std::wstring, std::wstring> took;
  took.swap(tookPlace_);
  std::set<std::wstring> takenSince;
  takenSince.swap(takenSince_);
  std::set<std::wstring> tookNotes;
  for (const auto& place : took) tookNotes.insert(place.second);
  ZNInstallJournal::Contents journal;
  bool there = false;
  if (!ZNInstallJournal::Read(journalPath, journal, there) && there) {
    installationJournal_.Close();
    ZN_LOG_WARN(L"ZNSfxInstall: what the patch changed is not noted in a damaged journal: " << journalPath);
    return;
  }
  const std::map<std::wstring, ZNInstallJournal::Placed> notedBefore = journal.placed;
  bool changed = false;
  // A stale mark the patch appended gives way to the note it stood for,
  // brought up to date below where the patch changed the place.
  for (const auto& note : aside) {
    ZNInstallJournal::Placed& now = journal.placed[note.first];
    if (now.stale != note.second.stale) changed = true;
    now = note.second;
  }
  const std::wstring folder = ZNInstallPaths::Canonical(installFolder_);
  for (auto& placed : journal.placed) {
    if (tookNotes.count(placed.first) != 0) continue;
    const std::wstring key = PathKey(placed.first);
    bool hit = touched(key);
    if (!hit && !folder.empty()) {
      const std::wstring canonical = ZNInstallPaths::Canonical(placed.first);
      if (canonical.size() > folder.size() && canonical[folder.size()] == L'\\' &&
          _wcsnicmp(canonical.c_str(), folder.c_str(), folder.size()) == 0) {
        hit = touched(PathKey(installFolder_ + canonical.substr(folder.size())));
      }
    }
    if (!hit) continue;
    const ZNInstallJournal::Placed now = ZNInstallJournal::PlacedAt(placed.first);
    if (!placed.second.stale && now.there == placed.second.there &&
        (!now.there || (now.SameFile(placed.second) && now.created == placed.second.created &&
                        now.written == placed.second.written))) {
      continue;
    }
    placed.second = now;
    changed = true;
  }
  // A place the installation passed over that the patch wrote is the
  // patch's from now on: the name of the copy that told so goes, and the
  // uninstall removes the patch's file there as any other of its own.
  // One its walk passed over again (still held) stays the owner's.
  const auto takenOver = [&](const std::pair<std::wstring, std::wstring>& copy) {
    if (!patchWhole || copy.second.empty() || journal.whole.count(copy) != 0) return false;
    const std::wstring key = PathKey(copy.first);
    return touched(key) && !PassedOverByWalk(copy.first);
  };
  const size_t named = journal.copies.size();
  journal.copies.erase(std::remove_if(journal.copies.begin(), journal.copies.end(), takenOver), journal.copies.end());
  if (journal.copies.size() != named) changed = true;
  // The copies the patch named as it went (in its folder of copies) give
  // way to those it keeps: another owner's file it replaced comes back at
  // the uninstall, as one the installation replaced does, from its copy and
  // over what the patch left at its place.
  if (!copies.empty()) {
    const auto ours = [&copies](const std::pair<std::wstring, std::wstring>& copy) {
      return ZNInstallPaths::IsInside(copy.second, copies, true);
    };
    const size_t before = journal.copies.size();
    journal.copies.erase(std::remove_if(journal.copies.begin(), journal.copies.end(), ours), journal.copies.end());
    for (auto it = journal.whole.begin(); it != journal.whole.end();) {
      it = ours(it->first) ? journal.whole.erase(it) : std::next(it);
    }
    const auto folder = std::find(journal.folders.begin(), journal.folders.end(), copies);
    const bool named = folder != journal.folders.end();
    if (named && kept.empty()) journal.folders.erase(folder);
    if (!named && !kept.empty()) journal.folders.push_back(copies);
    changed = changed || before != journal.copies.size() || named || !kept.empty();
  }
  // Each as the installation notes its own: one that is the very file it
  // replaced by what it is.
  for (const auto& copy : kept) {
    journal.copies.push_back(copy);
    NoteKeptCopy(copy, journal);
    // Where another file took the place after a task of the failed patch
    // removed ours, the note names none: the copy waits until the place is
    // empty, and never goes back over that file.
    const ZNInstallJournal::Placed now = takenSince.count(ZNInstallPaths::Lower(PathKey(copy.first))) != 0
                                             ? ZNInstallJournal::Placed()
                                             : ZNInstallJournal::PlacedAt(copy.first);
    journal.placed[copy.first] = now;
    // Under the spelling of the installation's note too: a later patch
    // spelling the place so finds the patch's file there, not another's.
    const auto note = took.find(ZNInstallPaths::Lower(PathKey(copy.first)));
    if (note != took.end() && journal.tookPlace.count(copy) != 0) journal.placed[note->second] = now;
  }
  // The mark of a copy that is not named any longer goes with it.
  const std::set<std::pair<std::wstring, std::wstring>> stillNamed(journal.copies.begin(), journal.copies.end());
  for (auto it = journal.tookPlace.begin(); it != journal.tookPlace.end();) {
    if (stillNamed.count(*it) == 0) {
      it = journal.tookPlace.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // A patch that put every file back leaves no value of its to give back;
  // a failed one only those of ini files whose copies did not go back
  // (the others came back whole with their file: a value kept besides
  // would later be put back over another program's).
  if (appended && !keepIni && journal.ini.size() > installationIni_) {
    journal.ini.resize(installationIni_);
    changed = true;
  } else if (appended && !patchWhole && journal.ini.size() > installationIni_) {
    // Told apart as the journal's reader tells an 'X' entry's files.
    std::set<std::wstring> stayed;
    for (const auto& copy : kept) stayed.insert(ZNInstallPaths::Lower(copy.first));
    const auto cameBack = [&stayed](const ZNInstallJournal::IniValue& value) {
      return stayed.count(ZNInstallPaths::Lower(value.file)) == 0;
    };
    const size_t before = journal.ini.size();
    journal.ini.erase(std::remove_if(journal.ini.begin() + static_cast<std::ptrdiff_t>(installationIni_),
                                     journal.ini.end(), cameBack),
                      journal.ini.end());
    changed = changed || journal.ini.size() != before;
  }
  NoteChangedPlaces(notedBefore, journal.placed);
  installationJournal_.Close();
  if (!changed) return;
  // A journal that names nothing goes (the patch made it, and kept nothing).
  if (journal.copies.empty() && journal.folders.empty() && journal.ini.empty() && journal.placed.empty() &&
      journal.registry.empty() && journal.made.empty()) {
    if (there && !ZNFilePathUtils::RemoveFile(journalPath)) {
      ZN_LOG_WARN(L"ZNSfxInstall: an empty journal stays: " << journalPath);
    }
    return;
  }
  // Not written, the places are noted as appended above (or, were that
  // refused too, the stale marks stay: the uninstall gives each such copy
  // back over whatever stands there, as before places were noted). What the
  // patch kept is then in its folder of copies only, named in the log.
  if (!ZNInstallJournal::Write(journalPath, journal)) {
    ZN_LOG_WARN(L"ZNSfxInstall: what the patch changed where copies are kept was not noted: " << journalPath);
  }
}

void ZNSfxInstall::NoteChangedPlaces(const std::map<std::wstring, ZNInstallJournal::Placed>& before,
                                     const std::map<std::wstring, ZNInstallJournal::Placed>& after) {
  // The notes the journal written whole changes (the places the patch
  // marked stale, wrote, or kept another owner's file of), in a few bytes
  // appended first: a kill before that journal is in place, or a disk that
  // refuses it, would otherwise leave a stale mark or no note at all, and
  // the uninstall would give an older copy back over whatever another
  // program writes there later.
  std::map<std::wstring, ZNInstallJournal::Placed> notes;
  for (const auto& note : after) {
    const auto was = before.find(note.first);
    if (was == before.end() || !(was->second == note.second)) notes.insert(note);
  }
  try {
    installationJournal_.Note(notes);
  } catch (const std::exception& error) {
    ZN_LOG_WARN(L"ZNSfxInstall: the places a patch changed are noted only when its journal is written whole: "
                << error.what());
  }
}

const std::wstring* ZNSfxInstall::NotedPlace(const std::wstring& path) const {
  if (notedPlaces_.empty()) return nullptr;
  auto noted = notedPlaces_.find(ZNInstallPaths::Lower(PathKey(path)));
  if (noted == notedPlaces_.end() && path.find(L'~') != std::wstring::npos) {
    noted = notedPlaces_.find(ZNInstallPaths::Lower(PlaceKey(path)));
  }
  return noted == notedPlaces_.end() ? nullptr : &noted->second;
}

bool ZNSfxInstall::NoteHoldingNone(const std::wstring& place, const std::wstring& path) {
  try {
    installationJournal_.Note(place, ZNInstallJournal::Placed());
    return true;
  } catch (const std::exception& error) {
    ZN_LOG_WARN(L"ZNSfxInstall: a place that holds none of the installation's is not noted: " << path << L" ("
                                                                                               << error.what() << L")");
    return false;
  }
}

void ZNSfxInstall::HoldsNoneOfOurs(const std::wstring& path) {
  takenSince_.insert(ZNInstallPaths::Lower(PathKey(path)));
  // Said at once in the installation's note of the place: the stale mark
  // the patch's write left there would otherwise let its uninstall put the
  // older copy back over that owner's file, were the patch killed before
  // its journal is written whole.
  const std::wstring* place = NotedPlace(path);
  if (place != nullptr) NoteHoldingNone(*place, path);
}

void ZNSfxInstall::EmptiedByTask(const std::wstring& path) {
  if (!patching_ || placesMarked_.empty()) return;
  const std::wstring* place = NotedPlace(path);
  if (place == nullptr || placesMarked_.count(*place) == 0) return;
  // The patch wrote the place (its note marked stale) and its task emptied
  // it: whatever stands there from now on is another owner's, and the
  // installation's older copy goes back only into an empty place, were the
  // patch killed before its journal is written whole. A later write of the
  // patch there marks the note stale again.
  if (NoteHoldingNone(*place, path)) placesMarked_.erase(*place);
}

}  // namespace ZnLib
