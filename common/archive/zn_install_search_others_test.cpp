// Other programs and the user around the installations: files, keys, values, links and journals of
// their own.
#include "common/archive/zn_install_search.h"

namespace install_search {

// One draw out of 13 picks the deed: 0 to 2 write a file, 3 and 4 write a key, 5 deletes a key, 6
// writes a file under a package's name, 7 writes a registry value, 8 marks something read-only, 9
// and 11 write an ini value, 10 plants a journal and 12 gives a file a second name.
void InstallSearch::Other(std::mt19937& random) {
  const State state = Read();
  // These are there from the start, so there is a choice even in an empty state. A folder that
  // exists too is listed twice and is picked more often.
  std::vector<std::wstring> folders = {L"", L"A", L"A\\B"}, keys = {L"Acme", L"Acme\\Bare"};
  for (const auto& item : state) {
    // The desktop is left out here, as it has cases of its own. The path begins after two
    // characters in a folder's entry and after four in a key's.
    if (item.first[0] == L'D' && item.first.compare(2, 7, L"desktop") != 0)
      folders.push_back(item.first.substr(2));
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
    // With nothing live, 2 and 3 fall through to the last branch along with 0.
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
      // Goes into the folder that holds desktop_, found by cutting the path at its last backslash.
      ForeignFile(desktop_.substr(0, desktop_.find_last_of(L'\\')), name);
    }
  } else if (pick < 5) {
    ForeignKey(keys[random() % keys.size()], random);
  } else {
    const std::wstring key = keys[random() % keys.size()];
    steps_.push_back("the user deletes key " + Narrow(key));
    // Neither result is checked: Acme and Acme\Bare are on the list whether they exist or not, and
    // deleting a missing key changes nothing.
    RegDeleteTreeW(HKEY_CURRENT_USER, (reg_ + L"\\" + key).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, (reg_ + L"\\" + key).c_str());
  }
}

// Gives a file a second name with a hard link, so that one file is reached by two paths. Names in
// the desktop folder, shortcuts and whatever has the record's name in its path, its journal
// included, are not picked.
void InstallSearch::SecondName(const State& state, std::mt19937& random) {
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
  // The new name, such as f1-2nd42 for f1, may be taken from an earlier step; then the step is
  // dropped.
  if (state.count(L"F " + second) != 0) return;
  // Not one that is read-only, nor marked so later (MarkReadOnly): an
  // uninstall that removes a read-only file of its own lifts the mark
  // first, from the second name too (a finding of this search, not
  // mended yet).
  if (state.at(L"F " + file).compare(0, 2, "r:") == 0) return;
  steps_.push_back("another program names " + Narrow(file) + " also " + Narrow(second));
  // Two names of one file share its bytes and attributes, so a change through one shows under the
  // other. MarkReadOnly and InstallHolding therefore pass over the names in this set.
  secondNamed_.insert(L"F " + file);
  secondNamed_.insert(L"F " + second);
  if (!CreateHardLinkW((scratch_ + L"\\" + second).c_str(), (scratch_ + L"\\" + file).c_str(),
                       nullptr)) {
    ++counts_["second names not made (no hard links here)"];
    return;
  }
  ++counts_["second names made"];
}

// Marks one file or folder outside the desktop. Records and journals are not marked, nor are files
// with two names, where the mark would show under both.
void InstallSearch::MarkReadOnly(const State& state, std::mt19937& random) {
  std::vector<std::wstring> entries;
  for (const auto& item : state) {
    if ((item.first[0] == L'F' || item.first[0] == L'D') &&
        item.first.compare(2, 7, L"desktop") != 0 &&
        item.first.find(ZNSfxInstall::kRecordName) == std::wstring::npos &&
        secondNamed_.count(item.first) == 0) {
      entries.push_back(item.first);
    }
  }
  if (entries.empty()) return;
  const std::wstring entry = entries[random() % entries.size()];
  steps_.push_back("another program marks " + Narrow(entry) + " read-only");
  const std::wstring path = scratch_ + L"\\" + entry.substr(2);
  // The flag is added to the attributes already there, so the others stay set.
  SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_READONLY);
}

// Writes a journal that no installation made, runs an uninstall over it and checks that nothing
// else changed. Its folder of copies is a link to O, a folder of the other program, so an undo
// that followed the link would reach the file in O. The plant is taken away again at the end.
void InstallSearch::PlantJournal(const State& state, const std::vector<std::wstring>& folders,
                                 std::mt19937& random) {
  const std::wstring folder = folders[random() % folders.size()];
  const bool named = random() % 2 != 0;
  const std::wstring path = folder.empty() ? scratch_ : scratch_ + L"\\" + folder;
  const std::wstring record = path + L"\\" + ZNSfxInstall::kRecordName;
  const std::wstring journal = record + ZnLib::ZNInstallJournal::kSuffix;
  const std::wstring link = record + L".9.patch";
  const std::wstring theirs = scratch_ + L"\\O";
  // The plant needs a folder that exists and free names for all it makes. A journal already there
  // would belong to an installation and be overwritten.
  if (!ZnLib::ZNFilePathUtils::IsDirectory(path) || ZnLib::ZNFilePathUtils::IsExists(record) ||
      ZnLib::ZNFilePathUtils::IsExists(journal) || ZnLib::ZNFilePathUtils::IsExists(link) ||
      ZnLib::ZNFilePathUtils::IsExists(theirs) || state.count(L"D O") != 0) {
    return;
  }
  ZnLib::ZNFilePathUtils::CreateDirectories(theirs + L"\\0");
  qvtest::WriteFileBytes(theirs + L"\\0\\0", "theirs, numbered");
  // Where no link can be made, O is removed again and no step is logged, so the state stays as it
  // was.
  if (!qvtest::CreateFolderLink(link, theirs)) {
    ++counts_["journals planted with no folder link (none can be made here)"];
    archive_test::RemoveTree(theirs);
    return;
  }
  steps_.push_back("another program plants a journal in " + Narrow(folder) +
                   ", its folder of copies a link to O" +
                   (named ? ", naming a copy through it" : ""));
  ZnLib::ZNInstallJournal::Contents planted;
  planted.folders.push_back(link);
  if (named) {
    // The pair gives the place to fill and the copy to fill it from, here reached through the
    // link. The entry in whole is keyed by that same pair.
    planted.copies.emplace_back(path + L"\\planted.txt", link + L"\\0\\0");
    planted.whole[planted.copies.back()] = ZnLib::ZNInstallJournal::kAnySize;
  }
  if (!ZnLib::ZNInstallJournal::Write(journal, planted)) return Fail("a journal cannot be planted");
  // Read once the plant is complete, so the link, O and the journal are all part of what is
  // compared.
  const State before = Read();
  // Kept so that a journal set aside under another name can be known by its bytes.
  const std::string plantedBytes = qvtest::ReadFileBytes(journal);
  // The result is not looked at: the uninstall may refuse or succeed, and only what it leaves
  // behind is checked.
  ZNSfxInstall::Uninstall(record, nullptr, nullptr);
  State after = Read();
  ++counts_["journals planted"];
  // Set aside beside it with its bytes, the way out of a journal no
  // installation made: it goes with the plant.
  TakeSetAsideJournals(path, plantedBytes, after, "an uninstall over a planted journal");
  // Entries are relative to the scratch folder, so a journal at its top has no folder before its
  // name.
  const std::wstring journalEntry = L"F " + (folder.empty() ? std::wstring() : folder + L"\\") +
                                    ZNSfxInstall::kRecordName + ZnLib::ZNInstallJournal::kSuffix;
  Kept(before, after, {journalEntry}, "an uninstall over a planted journal");
  NothingNew(before, after, "an uninstall over a planted journal");
  // The link goes first and by itself, and O is removed under its own path. The journal may be
  // gone by now, so the outcome of deleting it does not matter.
  qvtest::RemoveFolderLink(link);
  DeleteFileW(journal.c_str());
  archive_test::RemoveTree(theirs);
}

// Takes a state entry, not a path, and returns the bytes written so that the caller can add them
// to the expected state. For "F A\p1.txt" and "after a kill" they are "theirs, after a kill:
// A\p1.txt".
std::string InstallSearch::WriteTheirs(const std::wstring& entry, const char* when) {
  const std::wstring path = PathOf(entry);
  const std::string bytes = std::string("theirs, ") + when + ": " + Narrow(entry.substr(2));
  qvtest::WriteFileBytes(path, bytes);
  return bytes;
}

// Half the time, writes files under names the killed run would have written and adds them to
// before, so that the undo or the run again must keep them.
void InstallSearch::WriteUnderTheNamesOfAKilledRun(int package, const std::wstring& folder,
                                                   std::mt19937& random, State& before) {
  if (random() % 2 != 0) return;
  const State now = Read();
  State theirs;
  for (const std::wstring& entry : NamesItWrites(package, folder)) {
    const std::wstring path = PathOf(entry);
    const std::wstring parent = path.substr(0, path.find_last_of(L'\\'));
    // The draw comes first, so each name uses up exactly one number whatever is on the disk. A
    // name in before is skipped even if it is free now: the killed run may have moved that file
    // away, and the undo has to put it back.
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

// Puts a foreign file where the coming installation writes, so that the run finds the name taken.
// Half of those files get a second name as well.
void InstallSearch::BeforeItRuns(int package, const std::wstring& folder, std::mt19937& random) {
  if (random() % 2 != 0) return;
  const std::wstring n = std::to_wstring(package);
  const std::wstring names[] = {folder + L"\\shared\\s" + n + L".txt",
                                folder + L"\\d" + n + L"\\f1", folder + L"\\p" + n + L".txt"};
  const std::wstring name = names[random() % 3];
  const std::wstring path = scratch_ + L"\\" + name;
  // A file already there, perhaps another installation's, is left alone.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  ZnLib::ZNFilePathUtils::CreateDirectories(path.substr(0, path.find_last_of(L'\\')));
  steps_.push_back("another program writes " + Narrow(name));
  WriteTheirs(L"F " + name, "before it ran");
  if (random() % 2 != 0) return;
  const std::wstring second = name + L"-2nd" + std::to_wstring(random() % 1000);
  // This fails too if the second name is taken. Then no step is logged and the file counts as
  // having one name.
  if (!CreateHardLinkW((scratch_ + L"\\" + second).c_str(), path.c_str(), nullptr)) return;
  steps_.push_back("another program names " + Narrow(name) + " also " + Narrow(second));
  secondNamed_.insert(L"F " + name);
  secondNamed_.insert(L"F " + second);
}

// Writes the tmp file once in so many calls, as given by in, which must not be 0. The draw has its
// own generator, so the main sequence of a seed is unchanged, and the callers pass different
// values of stream to keep their draws apart.
void InstallSearch::OftenUnderTheNameItsTaskRemoves(int package, const std::wstring& folder,
                                                     unsigned stream, unsigned in) {
  // The product may wrap, which is well defined for unsigned: 100 steps times 49979687 is
  // 4997968700, which becomes 703001404 in 32 bits. The same seed and step still give the same
  // draw.
  std::mt19937 aside(seed_ + static_cast<unsigned>(steps_.size()) * stream);
  if (aside() % in != 0) return;
  const std::wstring name = L"tmp" + std::to_wstring(package) + L".txt";
  const std::wstring path = scratch_ + L"\\" + folder + L"\\" + name;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  steps_.push_back("another program writes " + Narrow(folder + L"\\" + name));
  ZnLib::ZNFilePathUtils::CreateDirectories(scratch_ + L"\\" + folder);
  ForeignFile(scratch_ + L"\\" + folder, name, true);
}

// Two times in three nothing is armed. Otherwise duringRun_ is set to write foreign files under
// all but one of the package's names, and WhileItRuns lets it loose.
void InstallSearch::AppearWhileItRuns(int package, const std::wstring& folder,
                                      std::mt19937& random) {
  // Cleared before the draw, so files of an earlier run are not counted for this one.
  appeared_.clear();
  if (random() % 3 != 0) return;
  std::vector<std::wstring> names = NamesItWrites(package, folder);
  // The list must not be empty, as its size is the divisor here.
  names.erase(names.begin() + static_cast<long>(random() % names.size()));
  // The names are captured by value, since the function runs long after this call has returned.
  duringRun_ = [this, names] {
    for (const std::wstring& entry : names) {
      const std::wstring path = PathOf(entry);
      const std::wstring parent = path.substr(0, path.find_last_of(L'\\'));
      // A name already taken is not overwritten, and a missing parent folder is not made: its file
      // is just left out.
      if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
          GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES) {
        continue;
      }
      // Put ahead of the last step, which is the run itself, so that the run stays last and takes
      // the outcome.
      steps_.insert(steps_.end() - 1,
                    "another program writes " + Narrow(entry.substr(2)) + " while it runs");
      appeared_[entry] = WriteTheirs(entry, "while it ran");
    }
  };
}

// Wraps the recorder's onNodeBegin so that the armed function runs when the first file node
// begins, ahead of the recorder's own handler. The old handler is still called for each node, so a
// plant that works through it goes on working.
void InstallSearch::WhileItRuns(Recorder& progress) {
  if (!duringRun_) return;
  const auto inner = progress.onNodeBegin;
  progress.onNodeBegin = [this, inner](const ZnLib::ZNTocNode& node) {
    if (duringRun_ && node.IsFile()) {
      // Moved to a local and disarmed before the call, so it runs once. The copy also keeps the
      // captured names alive while they are being walked.
      const std::function<void()> once = duringRun_;
      duringRun_ = nullptr;
      once();
    }
    if (inner) inner(node);
  };
}

// Disarms the function even if the run ended before its first file node, or a later run would set
// it off. JoinTheirs then gets the outcome of the run along with the files.
void InstallSearch::WithWhatAppeared(State& before, bool done) {
  duringRun_ = nullptr;
  if (appeared_.empty()) return;
  ++counts_["files that appeared while an installation ran"];
  JoinTheirs(appeared_, before, done);
  appeared_.clear();
}

// Writes a foreign file in a folder, making the folder if need be. A single draw gives both the
// kind of name and its number.
void InstallSearch::Foreign(const std::wstring& folder, std::mt19937& random) {
  const std::wstring path = folder.empty() ? scratch_ : scratch_ + L"\\" + folder;
  // Now and then under a name the installer once gave its temporaries
  // beside the record.
  const unsigned pick = random() % 1000;
  // Or under a name a package writes there.
  static const wchar_t* const kPackageNames[] = {L"p", L"tmp", L"s"};
  const std::wstring n = std::to_wstring(pick % kPackages);
  // For example 9 leaves 2 modulo 7 and 0 modulo 3, giving a p name; 16 gives a tmp name and 2 an
  // s name. A draw of 4 gives theirs4.dat, as do 5 and 6 with their own numbers.
  const std::wstring name = pick % 7 == 0   ? std::wstring(L"ZNUnistall.dat.new")
                            : pick % 7 == 1 ? std::wstring(L"ZNUnistall.dat.patch")
                            : pick % 7 == 2 ? kPackageNames[pick % 3] + n + L".txt"
                            : pick % 7 == 3 ? std::wstring(L"f1")
                                            : L"theirs" + std::to_wstring(pick) + L".dat";
  steps_.push_back("another program writes " + Narrow(folder + L"\\" + name));
  ZnLib::ZNFilePathUtils::CreateDirectories(path);
  ForeignFile(path, name);
}

// Writes a value where a package has its own, v with the number in Acme or x in the package's key,
// with a type and a length that need not fit each other.
void InstallSearch::ForeignValueUnderOurName(std::mt19937& random) {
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
  steps_.push_back("another program writes value " + Narrow(name) + " of type " +
                   std::to_string(shape.type) + " in " + Narrow(path.substr(reg_.size())));
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &handle, nullptr) != ERROR_SUCCESS) {
    return Fail("the scratch key cannot be written");
  }
  RegSetValueExW(handle, name.c_str(), 0, shape.type, reinterpret_cast<const BYTE*>(shape.bytes),
                 shape.size);
  RegCloseKey(handle);
}

// Writes one value to user.ini on the desktop. A caller that names a section gets that section,
// and the search for removed keys is skipped.
void InstallSearch::ForeignIniValue(std::mt19937& random, const wchar_t* inSection) {
  static const wchar_t* const kSections[] = {L"shared", L"s0", L"s1", L"s2", L"theirs", L"theirs"};
  static const wchar_t* const kKeys[] = {L"who", L"k", L"x"};
  std::wstring section = kSections[random() % 6];
  // The draw above is made even when its result is replaced, so the sequence of random numbers
  // does not depend on it.
  if (inSection != nullptr) section = inSection;
  std::wstring key = kKeys[random() % 3];
  // Now and then under a key a task of a live installation removed.
  if (inSection == nullptr && random() % 2 != 0 && !live_.empty()) {
    const Installation& x = live_[random() % live_.size()];
    const std::wstring prefix = L"I desktop\\user.ini\\";
    std::vector<std::wstring> removed;
    for (const auto& item : x.before) {
      // A key that was there before the installation and not after it was removed by it. An
      // uninstall has to deal with a foreign value written there since.
      if (item.first.compare(0, prefix.size(), prefix) == 0 && x.after.count(item.first) == 0) {
        removed.push_back(item.first.substr(prefix.size()));
      }
    }
    if (!removed.empty()) {
      const std::wstring pick = removed[random() % removed.size()];
      // The rest of the entry is section|key, so "s1|k" gives section s1 and key k.
      section = pick.substr(0, pick.find(L'|'));
      key = pick.substr(pick.find(L'|') + 1);
    }
  }
  const std::wstring value = L"theirs" + std::to_wstring(random() % 1000);
  steps_.push_back("another program writes " + Narrow(section) + "|" + Narrow(key) + "=" +
                   Narrow(value) + " into desktop\\user.ini");
  // The profile call makes the file but not its folder. That the folder exists already is no error
  // here.
  CreateDirectoryW(desktop_.c_str(), nullptr);
  const std::wstring ini = desktop_ + L"\\user.ini";
  WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), ini.c_str());
  // With all three names null, this call flushes the cached ini file, so that what is read next is
  // on the disk.
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, ini.c_str());
}

// Takes a full folder path. With since set, the bytes carry the step number, as in "theirs
// tmp1.txt since step 7", so a file written again under the same name differs from the one before
// and a check can tell them apart.
void InstallSearch::ForeignFile(const std::wstring& folder, const std::wstring& name, bool since) {
  const std::string when = since ? " since step " + std::to_string(steps_.size()) : std::string();
  qvtest::WriteFileBytes(folder + L"\\" + name, "theirs " + Narrow(name) + when);
}

// Writes a value into the key itself or into a new subkey of it. RegCreateKeyExW opens the key or
// makes it with its parents, so a key the user deleted earlier can come back through this step.
void InstallSearch::ForeignKey(const std::wstring& key, std::mt19937& random) {
  const std::wstring n = std::to_wstring(random() % 1000);
  const bool sub = random() % 2 != 0;
  const std::wstring path = reg_ + L"\\" + key + (sub ? L"\\Theirs" + n : std::wstring());
  steps_.push_back("another program writes value theirs" + Narrow(n) + " in " +
                   Narrow(path.substr(reg_.size())));
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &handle, nullptr) != ERROR_SUCCESS) {
    return Fail("the scratch key cannot be written");
  }
  const std::wstring value = L"theirs" + n;
  // The size is in bytes and includes the closing zero: theirs42 has 8 characters, so (8 + 1) * 2
  // = 18.
  RegSetValueExW(handle, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(handle);
}

}  // namespace install_search
