// The search's packages, what each writes, the failures a step plants, and one seed's run.

#include "common/archive/zn_install_search.h"

namespace install_search {

InstallSearch::InstallSearch(const qvtest::ScopedTempDir& packages,
                             const qvtest::ScopedTempDir& scratch, const qvtest::ScopedRegKey& reg,
                             const std::wstring& desktopFolder)
    : scratch_(scratch.Path() + L"\\s"), reg_(reg.SubPath()), desktop_(desktopFolder) {
  for (int p = 0; p < kPackages; ++p) {
    archives_.push_back(Build(packages, p, false, kNoTrap));
    patches_.push_back(Build(packages, p, true, kNoTrap));
    failingTask_.push_back(Build(packages, p, false, kFailingTask));
    failingRecord_.push_back(Build(packages, p, false, kFailingRecord));
  }
}

bool InstallSearch::Run(unsigned seed) {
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
    steps_.push_back("another program writes " +
                     Narrow(folder.substr(scratch_.size() + 1) + L"\\" + name));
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

std::wstring InstallSearch::Build(const qvtest::ScopedTempDir& packages, int p, bool patch,
                                  Trap trap) {
  const std::wstring n = std::to_wstring(p);
  const std::wstring staging = packages.Join(
      (patch ? L"patch" : L"pkg") + n + (trap == kNoTrap ? L"" : L"-trap" + std::to_wstring(trap)));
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
    qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + DesktopName() + L"\\m" + n + L".txt",
                           "m");
    // A file on the desktop itself, an empty folder, and a file its own
    // task removes again.
    qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + DesktopName() + L"-p" + n + L".txt",
                           "top " + Narrow(n));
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
    tasks += "CreateShortCut \"##install##\\p" + Narrow(n) + ".lnk\" \"##install##\\p" + Narrow(n) +
             ".txt\"\r\n";
    tasks +=
        "CreateShortCut \"" + DesktopLink(p) + "\" \"##install##\\p" + Narrow(n) + ".txt\"\r\n";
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
    // And writes again under the name the installation's task removed.
    qvtest::WriteFileBytes(install + L"\\tmp" + n + L".txt", "patched tmp " + Narrow(n));
    // And writes the desktop file its own task then removes: a patch cut
    // short after that leaves the place to whoever writes there next.
    qvtest::WriteFileBytes(staging + L"\\##my_desktop##\\" + DesktopName() + L"\\m" + n + L".txt",
                           "patched m " + Narrow(n));
    reg += "[" + k + "\\Acme\\P" + Narrow(n) + "\\Patch]\r\n\"w\"=\"##install##\"\r\n\r\n";
    tasks = "ini WriteINIStr \"##install##\\p" + Narrow(n) + ".ini\" s patch v\r\n";
    tasks += PatchWritesAgain(p, staging, reg);
    // The installation's shortcut made again: a failed patch gives it back.
    tasks += "CreateShortCut \"##install##\\p" + Narrow(n) + ".lnk\" \"##install##\\p" + Narrow(n) +
             ".txt\"\r\n";
    // Removes a folder of the installation (a file, an empty folder and
    // whatever others put there) and a desktop file; a failed patch gives
    // all back, a whole one removes no more.
    tasks += "DeleteFile \"##install##\\d" + Narrow(n) + "\\e\"\r\n";
    tasks +=
        "DeleteFile \"##my_desktop##\\" + Narrow(DesktopName()) + "\\m" + Narrow(n) + ".txt\"\r\n";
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
  keys_[p] = {L"Acme", L"Acme\\P" + n, L"Acme\\Bare", L"Acme\\Bare\\N" + n,
              L"Acme\\Bare\\N" + n + L"\\Deep"};
  // The patch's key is written after its tasks ran: a failure there
  // takes back what they removed.
  patchKeys_[p] = {L"Acme\\P" + n + L"\\Patch"};
  return archive;
}

std::string InstallSearch::DesktopLink(int p) const {
  return "##my_desktop##\\" + Narrow(DesktopName()) + "\\p" + std::to_string(p) + ".lnk";
}

InstallSearch::Planted InstallSearch::PickPlant(const std::vector<std::wstring>& keys, bool patch,
                                                std::mt19937& random, std::string& said) {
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

std::set<std::wstring> InstallSearch::Writes(int package, const std::wstring& folder) const {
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

State InstallSearch::PackageFiles(int package, const std::wstring& folder) const {
  const std::wstring n = std::to_wstring(package);
  return {{L"F " + folder + L"\\p" + n + L".txt", archive_test::Pattern(3000 + package, package)},
          {L"F " + folder + L"\\d" + n + L"\\f1", "f1 of " + Narrow(n)},
          {L"F " + folder + L"\\d" + n + L"\\e\\f2", archive_test::Pattern(700, package + 7)},
          {L"F " + folder + L"\\shared\\s" + n + L".txt", "shared " + Narrow(n)},
          {L"F desktop\\m" + n + L".txt", "m"},
          {L"F desktop:" + DesktopName() + L"-p" + n + L".txt", "top " + Narrow(n)}};
}

State InstallSearch::PatchFiles(int package, const std::wstring& folder) const {
  const std::wstring n = std::to_wstring(package);
  return {{L"F " + folder + L"\\p" + n + L".txt", "patched " + Narrow(n)},
          {L"F " + folder + L"\\d" + n + L"\\patch.txt", "patch"},
          {L"F " + folder + L"\\tmp" + n + L".txt", "patched tmp " + Narrow(n)},
          {L"F desktop\\pp" + n + L".txt", "patched desktop " + Narrow(n)}};
}

std::vector<std::wstring> InstallSearch::NamesItWrites(int package,
                                                       const std::wstring& folder) const {
  const std::wstring n = std::to_wstring(package);
  std::vector<std::wstring> names;
  for (const std::wstring& entry : Writes(package, folder)) {
    if (entry[0] == L'F') names.push_back(entry);
  }
  names.push_back(L"F " + folder + L"\\##tasks##.txt");
  names.push_back(L"F " + folder + L"\\##reg##.reg");
  return names;
}

std::string InstallSearch::PatchWritesAgain(int p, const std::wstring& staging,
                                            std::string& reg) const {
  const std::string n = std::to_string(p);
  qvtest::WriteFileBytes(
      staging + L"\\##my_desktop##\\" + DesktopName() + L"\\pp" + std::to_wstring(p) + L".txt",
      "patched desktop " + n);
  reg += "[" + Narrow(L"HKEY_CURRENT_USER\\" + reg_) + "\\Acme]\r\n\"v" + n + "\"=\"patched " + n +
         "\"\r\n\r\n";
  return "ini WriteINIStr \"" + UserIni() + "\" shared who patched" + n + "\r\n";
}

std::set<std::wstring> InstallSearch::PatchWrites(int package, const std::wstring& folder) const {
  const std::wstring n = std::to_wstring(package);
  return {L"F " + folder + L"\\p" + n + L".txt", L"F " + folder + L"\\d" + n + L"\\patch.txt",
          L"F " + folder + L"\\tmp" + n + L".txt", L"F desktop\\pp" + n + L".txt", L"F desktop\\m" + n + L".txt", L"V R\\Acme|v" + n, L"I desktop\\user.ini\\shared|who"};
}

}  // namespace install_search
