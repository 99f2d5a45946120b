#include "common/archive/zn_sfx_install.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_sfx_install_keys.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_reg_parser.h"
#include "common/foundation/zn_string_convert.h"
#include "common/system/zn_hardware_detect.h"

namespace ZnLib {

using sfx_install_keys::PathKey;
using sfx_install_keys::PlaceKey;

namespace {

std::atomic<int> g_windowsBits(0);
std::atomic<ZNSfxInstall::ProbeHook> g_probeHook(nullptr);

void Probed(ZNSfxInstall::Probe probe, const std::wstring& path) {
  const ZNSfxInstall::ProbeHook hook = g_probeHook.load();
  if (hook != nullptr) hook(probe, path);
}

// A look at a path by the per-file hooks: under Wine each costs a scan of
// the folder when the name is missing, the usual case.
DWORD LookAt(const std::wstring& path) {
  Probed(ZNSfxInstall::Probe::kLook, path);
  return GetFileAttributesW(path.c_str());
}

const wchar_t kMetaNode[] = L"znmeta";
const wchar_t kRegBinNode[] = L"##reg##.bin";
const wchar_t kRegTextNode[] = L"##reg##.reg";
const wchar_t kTasksNode[] = L"##tasks##.txt";
const wchar_t kMetaIni[] = L"##metadata##.ini";

bool HasData(const ZNTocNode& node) {
  return node.GetType() == ZN_NODE_DATA || node.GetType() == ZN_NODE_INLINE;
}

bool ReadWholeFile(const std::wstring& path, ZNBuffer<unsigned char>& out) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return false;
  unsigned long long size = 0;
  if (!file.GetSize(size) || size > ZNUninstallRecord::kMaxBlock) return false;
  out.SetCapacity(static_cast<unsigned>(size));
  out.SetDataLength(0);
  unsigned done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!file.Read(out.data() + done, static_cast<DWORD>(size - done), got) || got == 0) return false;
    done += got;
  }
  out.SetDataLength(done);
  return true;
}

// The size and last write time the unpacker gives the file of a node: its
// node's times, and its raw length but for the carrier of a solid stream,
// which holds what the other solid files leave of the stream's length.
ZNInstallJournal::Written WrittenOf(const ZNTocNode& node) {
  ZNInstallJournal::Written file;
  file.written = (static_cast<unsigned long long>(node.lastWriteTime.dwHighDateTime) << 32) |
                 node.lastWriteTime.dwLowDateTime;
  const bool carrier = node.codec == ZN_CODEC_SOLID_LZMA && node.compressLength != 0;
  file.size = carrier ? ZNInstallJournal::kAnySize : node.rawLength;
  return file;
}

// Whether the existence tests look at `path` as spelt (they drop enclosing
// quotes and trailing delimiters).
bool SeenAsSpelt(const std::wstring& path) {
  std::wstring normalized = path;
  ZNFileName::NormalizePath(normalized, ZNFileName::kRemoveQuotes | ZNFileName::kTrimTrailingDelimiters);
  return normalized == path;
}

// A task may spell by a short name a place the walk and the journal spell
// long, or the other way round: both spellings count.
class Spellings {
 public:
  explicit Spellings(const std::wstring& path)
      : key_(PathKey(path)),
        long_(path.find(L'~') != std::wstring::npos ? ZNInstallPaths::Canonical(path) : std::wstring()) {}
  bool In(const ZNPathSet& set) const { return set.Contains(key_) || (!long_.empty() && set.Contains(long_)); }

 private:
  std::wstring key_, long_;
};

}  // namespace

ZNSfxInstall::ZNSfxInstall(const std::wstring& path, ZNRegInstallType type)
    : ZNUnpacker(path), sourceKind_(kNoSource), type_(type), ignoreFileErrors_(false) {
  if (ZNFilePathUtils::IsDirectory(path)) {
    sourceKind_ = kFolderSource;
    sourceFolder_ = path;
    ZNFileName::NormalizePath(sourceFolder_, ZNFileName::kTrimTrailingDelimiters);
  } else if (ZNFilePathUtils::IsExistsFile(path)) {
    sourceKind_ = kArchiveSource;
  }
  FixParams();
}

ZNSfxInstall::ZNSfxInstall(ZNFile* file, bool ignoreFileErrors, ZNRegInstallType type)
    : ZNUnpacker(file, false), sourceKind_(kArchiveSource), type_(type), ignoreFileErrors_(ignoreFileErrors) {
  SetIgnoreFileError(ignoreFileErrors);
  FixParams();
}

ZNSfxInstall::~ZNSfxInstall() = default;

void ZNSfxInstall::SetWindowsBitsForTesting(int bits) { g_windowsBits = bits; }

void ZNSfxInstall::SetProbeHookForTesting(ProbeHook hook) { g_probeHook = hook; }

void ZNSfxInstall::FixParams() {
  int bits = g_windowsBits.load();
  if (bits == 0) {
    ZNHardwareDetect detect;
    detect.DetectOS();
    bits = detect.GetOSBit();
  }
  if (bits != 2) type_ = kRegInstallDefaultView;
}

bool ZNSfxInstall::IsSfxFile(const std::wstring& path, unsigned gmid, bool volumes) {
  const std::wstring extension = ZNInstallPaths::Lower(ZNFilePathUtils::Extension(path));
  if (extension != L".znz" && extension != L".part0") return false;
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  char magic[3] = {0};
  DWORD got = 0;
  if (!file.Read(magic, 3, got) || got != 3 || std::memcmp(magic, "ZNZ", 3) != 0) return false;
  if (!file.SeekBeginOfFile()) return false;
  ZNSfxInstall installer(&file, false, kRegInstallDefaultView);
  if (!installer.Load(volumes)) return false;
  if (gmid == 0xFFFFFFFFu) return true;
  if (!installer.HasGameMetaData(L"gmid")) return false;
  const std::wstring value = installer.metadata_[L"gmid"];
  unsigned long long number = 0;
  for (wchar_t c : value) {
    if (c < L'0' || c > L'9') break;
    number = number * 10 + static_cast<unsigned>(c - L'0');
  }
  return static_cast<unsigned>(number & 0xFFFFFFFFu) == gmid;
}

void ZNSfxInstall::ReadMetaNodes() {
  for (const auto& node : Toc().GetSubNodes()) {
    if (node->name != kMetaNode) continue;
    ZNUninstallRecord::ReadMap(node->buffer.data(), node->buffer.GetDataLength(), metadata_);
  }
}

bool ZNSfxInstall::Load(bool volumes) {
  try {
    if (sourceKind_ == kFolderSource) return LoadMetaDataFromIni();
    if (sourceKind_ != kArchiveSource) return false;
    placedNames_.clear();
    if (!ZNUnpacker::Load(volumes)) return false;
    ReadMetaNodes();
    return true;
  } catch (const std::exception& error) {
    ZN_LOG_ERROR(L"ZNSfxInstall: package metadata unreadable: " << error.what());
    return false;
  }
}

bool ZNSfxInstall::LoadMetaDataFromIni() {
  static const wchar_t* const kKeys[] = {L"znexe",  L"znver_patch_from", L"znver_patch_to",
                                         L"znargs", L"gmid",             L"znviewname"};
  const std::wstring ini = sourceFolder_ + L"\\" + kMetaIni;
  for (const wchar_t* key : kKeys) {
    wchar_t buffer[1024] = {0};
    GetPrivateProfileStringW(L"znmeta", key, L"", buffer, 1024, ini.c_str());
    if (buffer[0] != L'\0') metadata_[key] = buffer;
  }
  return true;
}

bool ZNSfxInstall::Extract(const std::wstring& target) {
  if (sourceKind_ == kArchiveSource) return ExtractZNZ(target);
  if (sourceKind_ == kFolderSource) return ExtractFolder(target);
  return false;
}

void ZNSfxInstall::SetInstallFolder(const std::wstring& target) {
  std::wstring base = target;
  if (base.size() > 1 && (base.back() == L'\\')) base.pop_back();
  const std::wstring folder = GetGameMetaData(L"znfolder");
  installFolder_ = folder.empty() ? base : ZNFileName::JoinFileName(base, folder);
}

void ZNSfxInstall::ReportException(const std::exception& error) {
  ZN_LOG_ERROR(L"ZNSfxInstall: installation stopped: " << error.what());
  if (Progress() == nullptr) return;
  ZNCompressProgress::ZNError record;
  record.type = ZNCompressProgress::ERROR_EXCEPTION;
  record.text1 = ZNStringConvert::Utf8ToZNString(error.what());
  Progress()->OnError(record);
}

void ZNSfxInstall::ReportEnd() {
  if (Progress()) Progress()->End(IsCancelled());
}

bool ZNSfxInstall::ExtractZNZ(const std::wstring& target) {
  tasks_.clear();
  solidPlaced_.clear();
  announced_.clear();
  namedWhole_.clear();
  serials_ = ZNInstallJournal::VolumeSerials();
  made_.Clear();
  replaced_.Clear();
  notRemoved_.Clear();
  leftToHolder_.Clear();
  writtenAs_.clear();
  iniValues_.clear();
  heldAside_.clear();
  removedByTasks_.clear();
  // What the installation replaces or its tasks change is someone's: a
  // copy of each is kept until the installation is whole.
  keepCopies_ = true;
  ZNRegInstall registry(type_);
  bool registryWritten = false;
  ZNBuffer<unsigned char> undo;
  try {
    ReadMetaNodes();
    SetInstallFolder(target);
    // One record per folder: another installation's would be overwritten
    // and that installation could no longer be undone.
    if (ZNFilePathUtils::IsExists(installFolder_ + L"\\" + kRecordName)) {
      throw std::runtime_error("the folder holds the record of another installation");
    }
    // Uninstall refuses a folder on the network (no local comparison can
    // tell an admin share of a system folder): such an installation could
    // never be undone.
    if (ZNInstallPaths::IsNetworkOrDevice(installFolder_) ||
        ZNInstallPaths::IsNetworkOrDevice(ZNInstallPaths::FinalPath(ZNInstallPaths::Canonical(installFolder_)))) {
      throw std::runtime_error("the install folder is on the network or a device path");
    }
    const std::wstring recordPath = installFolder_ + L"\\" + kRecordName;
    const std::wstring journalPath = recordPath + ZNInstallJournal::kSuffix;
    // An installation cut short here (killed, a power loss) is undone first:
    // what it made is no other product's, and would otherwise be taken for
    // what was there before.
    // One whose journal can never be read is set aside by the uninstall
    // (kept beside it): nothing of that run is known, and what it left
    // stands as anyone's, copied before it is written over.
    if (ZNFilePathUtils::IsExists(journalPath) && !Uninstall(recordPath, nullptr, nullptr) &&
        ZNFilePathUtils::IsExists(journalPath)) {
      throw std::runtime_error("an installation cut short in this folder cannot be undone");
    }
    // The journal lives in the install folder: the folder is made first,
    // and listed as soon as the journal can name it.
    const bool folderThere = ZNFilePathUtils::IsDirectory(installFolder_);
    if (!folderThere && !ZNFilePathUtils::CreateDirectories(installFolder_)) {
      throw std::runtime_error("the install folder cannot be made");
    }
    if (!journal_.Create(journalPath)) {
      if (!folderThere) ZNInstallPaths::RemoveEmptyFolder(installFolder_);
      throw std::runtime_error("the installation journal cannot be made");
    }
    if (!folderThere) {
      AddToUninstallList(installFolder_);
      Made(installFolder_);
    }
    registry.SetBeforeEachKey([this](const ZNRegKey& inverse, DWORD view) { journal_.Registry(inverse, view); });
    folderMap_.AddCustom(L"install", installFolder_);
    AnnounceFolder(Toc(), installFolder_);
    if (!ZNUnpacker::Extract(installFolder_)) {
      RollBackFiles();
      return false;
    }
    GiveBackHeldAside(nullptr);
    if (!registry.Install(regKeys_, ignoreFileErrors_ || IgnoreFileError())) {
      if (Progress()) {
        const ZNRegException failure = registry.GetLastExcption();
        ZNCompressProgress::ZNError record;
        record.type = failure.GetFlag() ? ZNCompressProgress::ERROR_REG_OPEN_WRITE
                                        : ZNCompressProgress::ERROR_REG_OPEN_READ;
        record.text1 = failure.GetMessage();
        record.text2 = failure.GetSecondText();
        record.number1 = static_cast<unsigned>(failure.GetNumber());
        record.number2 = failure.GetCode();
        record.systemError = failure.GetCode();
        Progress()->OnError(record);
      }
      RollBackFiles();
      ReportEnd();
      return false;
    }
    registryWritten = true;
    registry.GetUninstallData(undo);
    if (!RunList() || IsCancelled()) {
      ZNRegInstall::Uninstall(undo, type_);
      RollBackFiles();
      ReportEnd();
      return false;
    }
    regUndo_ = undo;
    RecordRegistryView(type_);
    // An installation that could not be undone has not succeeded. The
    // record is put in place only where none is: one that appeared since
    // the check above is another installation's.
    if (!SaveUninstallData(recordPath, false)) {
      throw std::runtime_error("the uninstall record could not be written");
    }
    KeepReplacedCopies();
    keepCopies_ = false;
    return true;
  } catch (const std::exception& error) {
    ReportException(error);
  }
  try {
    if (registryWritten) ZNRegInstall::Uninstall(undo, type_);
  } catch (const std::exception& error) {
    ZN_LOG_ERROR(L"ZNSfxInstall: registry rollback stopped: " << error.what());
  }
  RollBackFiles();
  ReportEnd();
  return false;
}

void ZNSfxInstall::AnchorFolderTasks() {
  const std::wstring folder = sourceFolder_ + L"\\";
  for (std::wstring& line : tasks_) {
    size_t programAt = std::wstring::npos;
    if (line.compare(0, 9, L"runcheck ") == 0) {
      programAt = line.find(L' ', 9);
      if (programAt != std::wstring::npos) ++programAt;
    } else if (line.compare(0, 4, L"run ") == 0) {
      programAt = 4;
    }
    if (programAt == std::wstring::npos || programAt >= line.size()) continue;
    size_t programEnd = 0;
    std::wstring program;
    if (line[programAt] == L'"') {
      programEnd = line.find(L'"', programAt + 1);
      programEnd = programEnd == std::wstring::npos ? line.size() : programEnd + 1;
      program = line.substr(programAt + 1, programEnd - programAt - 2 + (programEnd == line.size() ? 1 : 0));
    } else {
      programEnd = line.find(L' ', programAt);
      if (programEnd == std::wstring::npos) programEnd = line.size();
      program = line.substr(programAt, programEnd - programAt);
    }
    if (ZNFileName::IsCompletedPath(program) || program.compare(0, 2, L"##") == 0) continue;
    std::wstring anchored = folder + program;
    // The command line is split at blanks: a folder with blanks needs quotes.
    if (anchored.find(L' ') != std::wstring::npos) anchored = L"\"" + anchored + L"\"";
    line = line.substr(0, programAt) + anchored + line.substr(programEnd);
  }
}

bool ZNSfxInstall::ExtractFolder(const std::wstring& target) {
  try {
    tasks_.clear();
    if (!ParseTasks(sourceFolder_ + L"\\" + kTasksNode)) return false;
    AnchorFolderTasks();
    installFolder_ = target;
    folderMap_.AddCustom(L"install", target);
    if (IsCancelled()) {
      ReportEnd();
      return false;
    }
    if (RunList() && !IsCancelled()) return true;
  } catch (const std::exception& error) {
    ReportException(error);
  }
  ReportEnd();
  return false;
}

bool ZNSfxInstall::InstallPatch(const std::wstring& target) {
  tasks_.clear();
  solidPlaced_.clear();
  announced_.clear();
  namedWhole_.clear();
  serials_ = ZNInstallJournal::VolumeSerials();
  made_.Clear();
  notRemoved_.Clear();
  leftToHolder_.Clear();
  removedByTasks_.clear();
  heldAside_.clear();
  ZNBuffer<unsigned char> undo;
  bool registryWritten = false;
  ZNRegInstallType recordType = kRegInstallDefaultView;
  // The patch's own entries: a failed patch removes these, never those of
  // the installation it patched.
  ZNBuffer<unsigned char> ownEntries;
  bool merged = false;
  try {
    ReadMetaNodes();
    SetInstallFolder(target);
    const std::wstring recordPath = installFolder_ + L"\\" + kRecordName;
    std::vector<std::wstring> oldEntries, oldTasks;
    ZNBuffer<unsigned char> oldRegistry, oldText;
    std::map<std::wstring, std::wstring> oldMeta;
    // Nothing changes for a patch that could not be undone with the rest.
    if (!LoadUninstallFile(recordPath, oldEntries, oldRegistry, oldMeta, oldTasks, oldText)) {
      ZN_LOG_ERROR(L"ZNSfxInstall: no readable record to patch in " << installFolder_);
      return false;
    }
    keepCopies_ = true;
    patching_ = true;
    // The patch's keys go into the views of the installation it patches.
    auto view = oldMeta.find(L"znregview");
    if (view != oldMeta.end()) recordType = static_cast<ZNRegInstallType>(_wtoi(view->second.c_str()));
    if (recordType != kRegInstall64BitView && recordType != kRegInstallBothViews) recordType = kRegInstallDefaultView;
    ZNRegInstall registry(recordType);
    folderMap_.AddCustom(L"install", installFolder_);
    AnnounceFolder(Toc(), installFolder_);
    OpenInstallationJournal(oldEntries);
    if (!ZNUnpacker::Extract(installFolder_)) {
      RollBackFiles();
      return false;
    }
    GiveBackHeldAside(nullptr);
    if (!RunList() || IsCancelled() || !registry.Install(regKeys_, ignoreFileErrors_ || IgnoreFileError())) {
      RollBackFiles();
      ReportEnd();
      return false;
    }
    registryWritten = true;
    registry.GetUninstallData(undo);
    regUndo_ = undo;
    ownEntries = entries_;
    merged = true;
    // What the patch's tasks removed is no longer the installation's, nor
    // the patch's own where it wrote over a file its task then removed: the
    // uninstall would take whatever another program writes there later.
    std::vector<std::wstring> patchEntries;
    const bool patchParsed = ZNUninstallRecord::ParseEntries(entries_, patchEntries);
    const size_t named = patchEntries.size();
    std::vector<std::vector<std::wstring>*> lists = {&oldEntries};
    if (patchParsed) lists.push_back(&patchEntries);
    ForgetRemovedByPatch(recordPath, lists);
    if (patchParsed && patchEntries.size() != named) {
      ZNBuffer<unsigned char> kept;
      for (const std::wstring& entry : patchEntries) ZNUninstallRecord::AppendEntry(kept, entry);
      entries_.Swap(kept);
    }
    MergeToUninstallBuffer(oldEntries, entries_);
    ZNRegInstall::MergeRegListBuffer(oldRegistry, regUndo_);
    tasks_.insert(tasks_.begin(), oldTasks.begin(), oldTasks.end());
    ZNRegInstall::MergeRegContentBuffer(oldText, regText_);
    for (const auto& pair : oldMeta) {
      if (!pair.second.empty()) metadata_[pair.first] = pair.second;
    }
    RecordRegistryView(recordType);
    if (!SaveUninstallData(recordPath, true)) throw std::runtime_error("the uninstall record could not be written");
    ReturnUnwrittenMoves();
    const std::wstring copies = backupFolder_;
    const std::vector<std::pair<std::wstring, std::wstring>> kept = KeepPatchedCopies();
    NotePatchedPlaces([this](const std::wstring& key) { return backedUp_.Contains(key) || made_.Contains(key); },
                      copies, kept, true, true);
    if (kept.empty()) {
      DropBackups();
    } else {
      ForgetBackups();
    }
    NameLeftCopies(copies, recordPath, kept);
    keepCopies_ = false;
    patching_ = false;
    return true;
  } catch (const std::exception& error) {
    ZN_LOG_ERROR(L"ZNSfxInstall: patch stopped: " << error.what());
  }
  if (merged) entries_ = ownEntries;
  try {
    if (registryWritten) ZNRegInstall::Uninstall(undo, recordType);
  } catch (const std::exception& error) {
    ZN_LOG_ERROR(L"ZNSfxInstall: registry rollback stopped: " << error.what());
  }
  RollBackFiles();
  return false;
}

// The view the record's inverses were taken in. A package repacked from an
// installation into another view carries that installation's value; left in
// place it would send this installation's inverses into the wrong view.
void ZNSfxInstall::RecordRegistryView(ZNRegInstallType type) {
  if (type == kRegInstallDefaultView) {
    metadata_.erase(L"znregview");
  } else {
    metadata_[L"znregview"] = std::to_wstring(static_cast<int>(type));
  }
}

std::wstring ZNSfxInstall::GetGameMetaData(const std::wstring& key) {
  auto found = metadata_.find(key);
  if (found == metadata_.end()) {
    metadata_[key] = std::wstring();
    return std::wstring();
  }
  return folderMap_.GetRealPath(found->second);
}

bool ZNSfxInstall::HasGameMetaData(const std::wstring& key) const { return metadata_.count(key) != 0; }

void ZNSfxInstall::GetAllGameMetaData(std::map<std::wstring, std::wstring>& out) const { out = metadata_; }

bool ZNSfxInstall::BeforeNodeExtract(ZNTocNode& node, std::wstring& folder, std::wstring& name, bool& skip) {
  PlaceNode(node, folder, name, skip);
  const bool slash = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
  const std::wstring target = slash ? folder + name : folder + L"\\" + name;
  if (!node.IsFile()) {
    if (!skip) AnnounceFolder(node, target);
    return true;
  }
  BeforePatchWrites(target);
  // A new file is listed before a byte is written: one cut short by a
  // cancel or an error is taken back with the rest. A file that is there
  // already is someone's until the installation has written it: passed
  // over (held open), or not reached when a cancel ends the pass, it stays
  // theirs. The registry text and the task list are read and removed as
  // soon as they are whole, and never are in the record: a file another
  // program puts under that name later is theirs.
  examined_ = nullptr;
  if (node.codec == ZN_CODEC_SOLID_LZMA && SeenAsSpelt(target)) {
    // The solid pass places every file before it writes any, the last
    // minutes after the first for a large package: each is decided when
    // its bytes come (OutputExamined), as the walk decides its own, and a
    // file that appeared under its name since is kept as any other.
    solidPlaced_[&node] = target;
    return true;
  }
  if (SeenAsSpelt(target)) {
    // The walk looks at the target right before it creates the file and
    // says what it found (OutputExamined): the copy of a file there is
    // taken then, still before a byte is written, with no look of ours.
    examined_ = &node;
    examinedTarget_ = target;
    return true;
  }
  // One look: most targets are not there yet. A node of data is never
  // written: the file stays, and a link to it would not be a copy of what
  // was there.
  PlaceFile(node, target, LookAt(target), node.IsFile() && SeenAsSpelt(target));
  return true;
}

bool ZNSfxInstall::IsReadAndRemoved(const ZNTocNode& node) {
  return node.GetLevel() == 1 && (node.name == kRegTextNode || node.name == kTasksNode);
}

void ZNSfxInstall::PlaceFile(const ZNTocNode& node, const std::wstring& target, DWORD attributes, bool removedNext) {
  const bool readAndRemoved = IsReadAndRemoved(node);
  const bool there = attributes != INVALID_FILE_ATTRIBUTES;
  // A folder under the file's name is not written over: nothing to keep.
  // The walk (and the solid pass) removes a file there right after this,
  // before it creates its own, never writing it in place: a link keeps it.
  if (keepCopies_ && there && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    BackUp(target, removedNext ? Keep::kFileReplacedByWalk : Keep::kFile);
  }
  if (readAndRemoved && there && keepCopies_ && backedUp_.Contains(PathKey(target))) {
    // One that was there is someone's: its copy goes back as soon as the
    // package's own is read and removed (a patch drops its copies when
    // whole). Never listed, nor named as made: what stands there until
    // then is the package's, which the copy goes back over when the run
    // fails or is cut short.
    heldAside_.push_back(PathKey(target));
  } else if (readAndRemoved && !there) {
    // Named with what the file will be: a file someone puts under that
    // name once the run read and removed its own is theirs.
    journal_.Announce({target}, {}, {{target, WrittenOf(node)}});
    unlisted_.push_back(target);
  } else if (there) {
    overwrites_.insert(&node);
  } else {
    AddToUninstallList(target);
    Made(target);
  }
}

bool ZNSfxInstall::OutputExamined(const ZNTocNode& node, const std::wstring& target, DWORD attributes) {
  const bool found = attributes != INVALID_FILE_ATTRIBUTES;
  // Another node of the same target tries again: what it does decides.
  if (!notRemoved_.Empty()) notRemoved_.Erase(PlaceKey(target));
  std::wstring named;
  if (&node == examined_) {
    examined_ = nullptr;
    named = examinedTarget_;
  } else {
    const auto placed = solidPlaced_.find(&node);
    if (placed == solidPlaced_.end()) return found;
    named = placed->second;
    solidPlaced_.erase(placed);
  }
  // The task list and the registry text, decided now that they are about
  // to be written: a file of someone's that stands there by then is held
  // aside and goes back once they are read and removed.
  if (IsReadAndRemoved(node)) {
    PlaceFile(node, named, found ? LookAt(named) : INVALID_FILE_ATTRIBUTES, true);
    return found;
  }
  // The walk's target is the one named above unless a hook made the name
  // absolute: then ours is looked at, and the walk removes nothing of it.
  const bool ours = target == named;
  const bool there = ours ? found : ZNFilePathUtils::IsExists(named);
  if (there) {
    // Moved aside only where a file that cannot be removed would fail the
    // installation: where that is passed over (shared and system folders, a
    // program's loaded library there), the rename would take the file from
    // under whoever holds it, so it is copied and the walk's removal decides.
    // A hard link leaves the file to its holder as well, and the walk
    // removes it before it creates its own: the link keeps the very file.
    const bool rename = ours && !CheckIgnoreWhenFilesystemError(ERROR_ACCESS_DENIED, named);
    const Keep keep = rename ? Keep::kFileRemovedNext : ours ? Keep::kFileReplacedByWalkOrTaken : Keep::kFile;
    const bool taken = keepCopies_ && BackUp(named, keep, ours ? attributes : INVALID_FILE_ATTRIBUTES);
    overwrites_.insert(&node);
    // Taken into the copies by a rename: nothing is left to remove.
    if (taken) return false;
  } else {
    AddToUninstallList(named);
    Made(named);
  }
  return found;
}

void ZNSfxInstall::OutputWritten(const ZNTocNode& node, const std::wstring& target, HANDLE file) {
  if (!keepCopies_ || patching_ || overwrites_.count(&node) == 0) return;
  writtenAs_[PathKey(target)] = ZNInstallJournal::PlacedBy(file, target, &serials_);
}

bool ZNSfxInstall::PassedOverByInstallation(const std::wstring& path) const {
  if (passedOver_.Empty()) return false;
  // Not once the patch wrote there itself: the file is then the patch's.
  // One its walk passed over again is still the owner's.
  const Spellings place(path);
  return place.In(passedOver_) && !place.In(made_) && (!place.In(backedUp_) || PassedOverByWalk(path));
}

void ZNSfxInstall::OutputNotRemoved(const ZNTocNode& node, const std::wstring& target) {
  if (!keepCopies_) return;
  // Not where the run took or replaced the file before (an earlier node of
  // the same target): what stands there now is not the one its copy is of.
  const std::wstring key = PathKey(target);
  if (moved_.Contains(key) || replaced_.Contains(key)) return;
  notRemoved_.Insert(PlaceKey(target));
  DropPassedOverCopy(key);
  // Under the name of the package's task list or registry text: the run
  // cannot read its own, and must not go on as if the package had none.
  if (IsReadAndRemoved(node)) {
    throw std::runtime_error("a file under the name of the package's task list or registry text cannot be removed");
  }
}

void ZNSfxInstall::DropPassedOverCopy(const std::wstring& key) {
  for (size_t i = backups_.size(); i-- > 0;) {
    if (backups_[i].second.empty() || _wcsicmp(PathKey(backups_[i].first).c_str(), key.c_str()) != 0) continue;
    const std::pair<std::wstring, std::wstring> copy = backups_[i];
    if (DropCopy(i)) passedOverCopies_.push_back(copy);
    return;
  }
}

bool ZNSfxInstall::RemoveOutput(const ZNTocNode& node, const std::wstring& target) {
  // Refused as the holder refused the copy: passed over, or failing the
  // run, as the removal would have been had the holder not let go since.
  if (LeftToHolder(target)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  return ZNUnpacker::RemoveOutput(node, target);
}

bool ZNSfxInstall::LeftToHolder(const std::wstring& path) const {
  return !leftToHolder_.Empty() && leftToHolder_.Contains(PlaceKey(path));
}

bool ZNSfxInstall::PassedOverByWalk(const std::wstring& path) const {
  return !notRemoved_.Empty() && notRemoved_.Contains(PlaceKey(path));
}

void ZNSfxInstall::LeftAsItWas(const std::wstring& path, size_t copies, bool passedOver) {
  const std::wstring key = PathKey(path);
  for (size_t i = backups_.size(); i-- > copies;) {
    if (_wcsicmp(PathKey(backups_[i].first).c_str(), key.c_str()) != 0) continue;
    if (!backups_[i].second.empty()) DropCopy(i);
    break;
  }
  if (passedOver) notRemoved_.Insert(PlaceKey(path));
}

bool ZNSfxInstall::DropCopy(size_t index) {
  const std::wstring copy = backups_[index].second;
  // A second name of the file goes alone: the file keeps its marks.
  if (ZNFilePathUtils::IsExists(copy) && !ZNFilePathUtils::RemoveFile(copy)) {
    ZN_LOG_WARN(L"ZNSfxInstall: a copy of a file that did not change stays until the run ends: " << copy);
    return false;
  }
  const std::wstring key = PathKey(backups_[index].first);
  backups_.erase(backups_.begin() + static_cast<std::ptrdiff_t>(index));
  backedUp_.Erase(key);
  walkCopies_.Erase(key);
  linked_.Erase(key);
  return true;
}

void ZNSfxInstall::PlaceNode(ZNTocNode& node, std::wstring& folder, std::wstring& name, bool& skip) {
  skip = false;
  if (node.GetLevel() != 1) return;
  auto placed = placedNames_.find(&node);
  const std::wstring own = placed != placedNames_.end() ? placed->second : node.name;
  if (own.size() <= 4 || own.compare(0, 2, L"##") != 0 ||
      own.compare(own.size() - 2, 2, L"##") != 0) {
    return;
  }
  const std::wstring key = own.substr(2, own.size() - 4);
  if (!folderMap_.IsSpecial(key)) return;
  const std::wstring real = folderMap_.RedirectPath(key);
  if (real.empty()) return;
  const size_t slash = real.find_last_of(L'\\');
  if (slash == std::wstring::npos) return;
  folder = real.substr(0, slash + 1);
  name = real.substr(slash + 1);
  placedNames_.emplace(&node, own);
}

void ZNSfxInstall::DuringNodeExtract(const ZNTocNode& node, unsigned long long progress) {
  ZNUnpacker::DuringNodeExtract(node, progress);
}

bool ZNSfxInstall::AfterNodeExtract(const ZNTocNode& node) {
  // The unpacker reports NodeEnd itself right after this hook.
  if (overwrites_.erase(&node) != 0) {
    const std::wstring key = PathKey(node.fullPath);
    if (keepCopies_) replaced_.Insert(key);
    if (keepCopies_ && backedUp_.Contains(key)) {
      // Its copy is in the journal already, and an installation cut short
      // puts every copy the journal names back over what it wrote: naming
      // the file as made would only cost a flush per replaced file.
      ZNUninstallRecord::AppendEntry(entries_, EntryOf(node.fullPath));
    } else {
      AddToUninstallList(node.fullPath);
    }
  }
  if (node.name == kRegBinNode && HasData(node)) {
    std::deque<ZNRegKey> keys;
    if (!ZNRegInstall::DeserialRegFromBuffer(node.buffer, keys)) {
      throw std::runtime_error("registry list of the package is damaged");
    }
    for (ZNRegKey& key : keys) {
      folderMap_.ResolveKey(key);
      regKeys_.push_back(key);
    }
  } else if (node.name == kRegTextNode) {
    ZNBuffer<unsigned char> bytes;
    if (HasData(node)) {
      bytes = node.buffer;
    } else if (!ReadWholeFile(node.fullPath, bytes)) {
      throw std::runtime_error("registry text of the package is unreadable");
    }
    if (!HasData(node)) {
      if (ZNFilePathUtils::RemoveFile(node.fullPath)) ForgetUnlisted(node.fullPath);
      GiveBackHeldAside(&node.fullPath);
    }
    regText_ = bytes;
    // A package whose registry text does not parse must not install as if
    // it had none: the parser's error ends the installation.
    ZNRegParser parser;
    parser.Load(bytes);
    for (ZNRegKey key : parser.GetRegList()) {
      folderMap_.ResolveKey(key);
      regKeys_.push_back(key);
    }
    return true;
  } else if (node.name == kTasksNode) {
    if (HasData(node)) {
      ZNUninstallRecord::ReadLines(node.buffer.data(), node.buffer.GetDataLength(), tasks_);
    } else if (node.IsFile()) {
      // As for registry text: a list that cannot be read must not install
      // as if the package had no tasks.
      const bool parsed = node.rawLength == 0 || ParseTasks(node.fullPath);
      if (ZNFilePathUtils::RemoveFile(node.fullPath)) ForgetUnlisted(node.fullPath);
      GiveBackHeldAside(&node.fullPath);
      if (!parsed) throw std::runtime_error("task list of the package is unreadable");
    }
  }
  if (node.IsFile() && ZNInstallPaths::Lower(ZNFilePathUtils::Extension(node.name)) == L".lnk") {
    ProcessLink(node.fullPath);
  }
  return true;
}

bool ZNSfxInstall::MakeDir(const std::wstring& path) {
  AddToUninstallList(path);
  Made(path);
  return ZNUnpacker::MakeDir(path);
}

bool ZNSfxInstall::CheckIgnoreWhenFilesystemError(DWORD error, const std::wstring& path) {
  if (ignoreFileErrors_ || IgnoreFileError()) return true;
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
  // Asked for every file the walk replaces: the folders are read from the
  // map once (it changes only by the install folder, which is not one).
  if (!sharedFoldersKnown_) {
    static const wchar_t* const kKeys[] = {
        L"windows",   L"fonts",     L"cookies",       L"all_users", L"all_appdata", L"all_programs_menu",
        L"all_docs",  L"all_desktop", L"all_menu",    L"all_startup", L"all_favorites", L"my_user",
        L"my_desktop", L"my_menu",  L"my_programs_menu", L"my_startup"};
    std::map<std::wstring, std::wstring> folders;
    folderMap_.GetMap(folders);
    for (const wchar_t* key : kKeys) {
      if (!folders[key].empty()) sharedFolders_.push_back(folders[key]);
    }
    sharedFoldersKnown_ = true;
  }
  for (const std::wstring& folder : sharedFolders_) {
    if (ZNInstallPaths::IsInside(path, folder, false)) return true;
  }
  return false;
}

std::wstring ZNSfxInstall::PathOfEntry(const std::wstring& entry) const {
  return ZNFileName::IsCompletedPath(entry) ? entry : installFolder_ + L"\\" + entry;
}

std::wstring ZNSfxInstall::EntryOf(const std::wstring& path) const {
  std::wstring entry = path;
  if (ZNInstallPaths::IsInside(path, installFolder_, true)) {
    entry = path.substr(installFolder_.size());
    if (!entry.empty() && (entry[0] == L'\\' || entry[0] == L'/')) entry.erase(0, 1);
  }
  return entry;
}

void ZNSfxInstall::AddToUninstallList(const std::wstring& path) {
  // An entry may lie on the network (a desktop redirected to a server): the
  // uninstall removes such an entry only inside this user's own folders.
  const std::wstring entry = EntryOf(path);
  journal_.Made(entry);
  ZNUninstallRecord::AppendEntry(entries_, entry);
}

void ZNSfxInstall::AnnounceFolder(const ZNTocNode& node, const std::wstring& target) {
  if (!journal_.IsOpen()) return;
  // Named once: what it held then is named, and what appeared in it since
  // is someone else's, found by the walk right before it writes there and
  // kept as any file it replaces.
  if (!announced_.emplace(&node, target).second) return;
  // The folder and what it holds that is not there yet are named in one
  // flush before any of them is made. One named that then appears (someone
  // else's) is found there by the walk and copied as any file it replaces.
  // A file that is there gets the name of its copy in the same flush: the
  // walk takes it whole (a hard link or a rename) with no flush of its own,
  // where two flushes and a copy made and flushed cost far more than the
  // file's own write. A read-only one is copied: the walk lifts its mark to
  // remove it, and would lift it from a link too.
  std::vector<std::wstring> entries;
  std::vector<std::pair<std::wstring, std::wstring>> taken;
  std::vector<std::pair<std::wstring, ZNInstallJournal::Written>> files;
  const bool folderThere = ZNFilePathUtils::IsExists(target);
  if (!folderThere) {
    // Named whole with its parent already: listed again, each folder of a
    // deep tree would cost a walk of all below it.
    if (namedWhole_.count({&node, target}) != 0) return;
    NameNewFolder(node, target, entries, files);
    journal_.Announce(entries, taken, files);
    return;
  }
  for (const auto& child : node.GetSubNodes()) {
    const std::wstring& name = child->name;
    if (!WalkedUnderItsFolder(name)) continue;
    const std::wstring path = target + L"\\" + name;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      NameNewFolder(*child, path, entries, files);
      continue;
    }
    if (!keepCopies_ || !child->IsFile() || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
      continue;
    }
    // Named once: the solid pass places the folders the walk placed again.
    const std::wstring key = PathKey(path);
    if (made_.Contains(key) || backedUp_.Contains(key) || announcedCopies_.count(ZNInstallPaths::Lower(key)) != 0) {
      continue;
    }
    MakeCopyFolder();
    const std::wstring copy = NextCopyName();
    announcedCopies_[ZNInstallPaths::Lower(key)] = copy;
    taken.emplace_back(path, copy);
  }
  journal_.Announce(entries, taken, files);
}

bool ZNSfxInstall::WalkedUnderItsFolder(const std::wstring& name) {
  // A name the folder map places elsewhere ("##key##") is named when placed.
  const bool placed = name.size() > 4 && name.compare(0, 2, L"##") == 0;
  return !placed && !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos && name != L"." &&
         name != L"..";
}

void ZNSfxInstall::NameNewFolder(const ZNTocNode& node, const std::wstring& target,
                                 std::vector<std::wstring>& entries,
                                 std::vector<std::pair<std::wstring, ZNInstallJournal::Written>>& files) {
  entries.push_back(EntryOf(target));
  // What the file will be once written, in the same flush: an undo of a
  // run cut short takes a file at that name only while it is the run's,
  // never one someone saved there since. The unpacker gives each file its
  // node's times; the carrier of a solid stream holds what the other files
  // leave of the stream's length.
  if (node.IsFile()) {
    files.emplace_back(EntryOf(target), WrittenOf(node));
    return;
  }
  namedWhole_.emplace(&node, target);
  // Nothing below a folder that is not there is there either: it is named
  // whole, with no look, and the flush its folders would each cost when
  // walked is spared (a fresh installation then costs one). What someone
  // puts there meanwhile is found by the walk right before it writes there
  // and copied as any file it replaces, as in a folder named on its own.
  // The undo of a run killed before its walk got there takes what stands
  // under these names as it takes what stands under a folder's own names:
  // a folder once empty, a file only while it is what the run would write.
  for (const auto& child : node.GetSubNodes()) {
    if (WalkedUnderItsFolder(child->name)) NameNewFolder(*child, target + L"\\" + child->name, entries, files);
  }
}

namespace {


// Whether the file could be removed or written now, the way the
// extraction and the tasks would.
bool CanBeChanged(const std::wstring& path) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (const DWORD access : {static_cast<DWORD>(DELETE), static_cast<DWORD>(GENERIC_WRITE)}) {
    const HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return true;
    }
  }
  return false;
}

}  // namespace

// Only while copies are kept is it asked: a folder source spends nothing here.
void ZNSfxInstall::Made(const std::wstring& path) {
  if (keepCopies_) made_.Insert(PathKey(path));
}

bool ZNSfxInstall::WasMade(const std::wstring& path) const { return made_.Contains(PathKey(path)); }

bool ZNSfxInstall::InstallationMade(const std::wstring& path) const {
  return installationMade_.Contains(PathKey(path));
}

bool ZNSfxInstall::ComesBackWhole(const std::wstring& path) const {
  const std::wstring key = PathKey(path);
  return replaced_.Contains(key) && backedUp_.Contains(key);
}

namespace {

// The copy's bytes on the disk before the journal calls it whole: a power
// loss would otherwise leave a copy named whole that is not, and the
// uninstall would put it back over the file. A read-only copy (it keeps
// the file's marks, which go back with it) is opened for the flush with
// its mark lifted a moment.
bool FlushCopy(const std::wstring& copy) {
  const DWORD attributes = GetFileAttributesW(copy.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !SetFileAttributesW(copy.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) return false;
  const HANDLE file = CreateFileW(copy.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  bool flushed = false;
  if (file != INVALID_HANDLE_VALUE) {
    flushed = FlushFileBuffers(file) != FALSE;
    CloseHandle(file);
  }
  if (readOnly && !SetFileAttributesW(copy.c_str(), attributes)) flushed = false;
  if (flushed) Probed(ZNSfxInstall::Probe::kCopyFlushed, copy);
  return flushed;
}

// Whether no one else holds the file open. The walk's removal of a file
// someone holds (shared for removal) only marks it: its name stays until
// they close it, and goes then, with whatever was put back under it. A
// link to such a file would be put back under a name about to go.
bool HeldByNoOne(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// A second name `copy` for the file open as `file`, through that handle: the
// file cannot be opened by anyone else between the look at who holds it
// and the link (the handle shares nothing). False where the system has no
// such call or refuses it; the caller then links by the names.
bool LinkByHandle(HANDLE file, const std::wstring& copy) {
  struct UnicodeString {
    USHORT Length, MaximumLength;
    PWSTR Buffer;
  };
  struct IoStatus {
    union {
      LONG Status;
      PVOID Pointer;
    };
    ULONG_PTR Information;
  };
  using SetInformation = LONG(WINAPI*)(HANDLE, IoStatus*, PVOID, ULONG, int);
  using ToNtPath = BOOLEAN(WINAPI*)(PCWSTR, UnicodeString*, PWSTR*, PVOID);
  using FreeString = void(WINAPI*)(UnicodeString*);
  static const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  static const auto set =
      ntdll ? reinterpret_cast<SetInformation>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")))
            : nullptr;
  static const auto toNt = ntdll ? reinterpret_cast<ToNtPath>(reinterpret_cast<void*>(
                                       GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U")))
                                 : nullptr;
  static const auto release =
      ntdll ? reinterpret_cast<FreeString>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlFreeUnicodeString")))
            : nullptr;
  if (set == nullptr || toNt == nullptr || release == nullptr) return false;
  UnicodeString name = {};
  if (!toNt(copy.c_str(), &name, nullptr, nullptr)) return false;
  // FILE_LINK_INFORMATION: replace nothing, no root, the name's length in
  // bytes, then the name.
  struct LinkInformation {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
  };
  std::vector<unsigned char> buffer(offsetof(LinkInformation, FileName) + name.Length + sizeof(WCHAR));
  auto* info = reinterpret_cast<LinkInformation*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = name.Length;
  std::memcpy(info->FileName, name.Buffer, name.Length);
  release(&name);
  IoStatus status = {};
  const int kFileLinkInformation = 11;
  return set(file, &status, buffer.data(), static_cast<ULONG>(buffer.size()), kFileLinkInformation) >= 0;
}

}  // namespace

void ZNSfxInstall::MakeCopyFolder() {
  if (!backupFolder_.empty()) return;
  // A folder this installation makes under a name of its own: one of a
  // fixed name beside the record could be someone else's, and would be
  // removed.
  std::wstring folder;
  for (unsigned attempt = 0; attempt < 100 && backupFolder_.empty(); ++attempt) {
    folder = ZNUninstallRecord::UniqueName(installFolder_ + L"\\" + kRecordName, L".patch");
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
      backupFolder_ = folder;
      nextCopy_ = 0;
      // Named once it is ours: a name taken by someone else is not. A
      // patch's is named in its installation's journal: cut short, the
      // patch leaves none the uninstall does not clear.
      journal_.CopyFolder(folder);
      if (patching_ && KeepsInstallationJournal()) installationJournal_.CopyFolder(folder);
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (backupFolder_.empty()) throw std::runtime_error("no room to keep the files the patch changes");
}

// At most 256 copies a folder: a new name is looked for in the whole folder
// first (Wine compares every name there, ignoring case), which grew with
// every copy where a task removed a large folder.
std::wstring ZNSfxInstall::NextCopyName() {
  const std::wstring group = backupFolder_ + L"\\" + std::to_wstring(nextCopy_ / 256);
  if (nextCopy_ % 256 == 0 && !ZNFilePathUtils::IsDirectory(group)) CreateDirectoryW(group.c_str(), nullptr);
  return group + L"\\" + std::to_wstring(nextCopy_++);
}

bool ZNSfxInstall::DropLinkedCopy(const std::wstring& key, const std::wstring& path) {
  if (!linked_.Contains(key)) return false;
  for (size_t i = backups_.size(); i-- > 0;) {
    if (backups_[i].second.empty() || _wcsicmp(PathKey(backups_[i].first).c_str(), key.c_str()) != 0) continue;
    const std::wstring copy = backups_[i].second;
    // The walk replaced the file: the link is all there is of the old one.
    if (!ZNFilePathUtils::IsSameFile(copy, path)) return false;
    // Its name alone goes (no mark of the file is touched). The journal
    // still names it: a copy that is not there stands for a file never
    // taken, and the real copy is named after it.
    if (!::DeleteFileW(copy.c_str())) throw std::runtime_error("a file the installation changes cannot be kept");
    backups_.erase(backups_.begin() + static_cast<std::ptrdiff_t>(i));
    backedUp_.Erase(key);
    linked_.Erase(key);
    return true;
  }
  return false;
}

bool ZNSfxInstall::BackUp(const std::wstring& path, Keep keep, DWORD seen) {
  const std::wstring key = PathKey(path);
  // A task is about to change it: from now on its copy is what goes back.
  if (keep == Keep::kAny && !notRemoved_.Empty()) notRemoved_.Erase(PlaceKey(path));
  if (!leftToHolder_.Empty()) leftToHolder_.Erase(PlaceKey(path));
  // What the patch made itself goes with a failed patch: a copy of it put
  // back would stay behind.
  if (made_.Contains(key)) return false;
  // A file kept by a link that is still in place (the walk passed over it,
  // or the package's node was its own data, never written there): a task
  // that writes it in place would write the copy too, so a real one is
  // taken instead.
  if (backedUp_.Contains(key) && (keep != Keep::kAny || !DropLinkedCopy(key, path))) return false;
  // A copy named ahead is made under its name, or under none.
  std::wstring announced;
  const auto named = announcedCopies_.find(ZNInstallPaths::Lower(key));
  if (named != announcedCopies_.end()) {
    announced = named->second;
    announcedCopies_.erase(named);
  }
  const DWORD attributes = seen != INVALID_FILE_ATTRIBUTES ? seen : GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A file written over no folder: the write fails, nothing to keep.
    if (keep != Keep::kAny) return false;
    // A folder link goes alone (the link, not what it leads to): nothing
    // where it leads is the task's to copy, nor to remove.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    // A folder a task removes: the folder itself (it may be empty, or hold
    // empty folders) and every file in it, so that all come back. It has no
    // copy; listed before what it holds, it is made again after them.
    if (backedUp_.Insert(key)) {
      journal_.Copied(path, std::wstring());
      backups_.emplace_back(path, std::wstring());
    }
    std::vector<std::wstring> sons;
    ZNFilePathUtils::GetAllSons(path, sons);
    for (const std::wstring& son : sons) BackUp(son);
    return false;
  }
  MakeCopyFolder();
  // A patch names the copy of another owner's file the walk writes over in
  // its installation's journal too, as the installation names its own: a
  // patch cut short (killed) then leaves it for the uninstall to give back.
  // What a task changes is not named: an ini it writes into comes back by
  // its values, not whole over what others wrote since.
  // One that took the place of the installation's own (TookInstallationsPlace)
  // is another owner's too, though the record names the place.
  const std::wstring tookPlace = patching_ && keep != Keep::kAny ? TookInstallationsPlace(path) : std::wstring();
  const bool theirs = patching_ && keep != Keep::kAny &&
                      (!installationMade_.Contains(key) || !tookPlace.empty()) && installationJournal_.IsOpen();
  std::wstring copy;
  if (keep == Keep::kFileRemovedNext) {
    // The walk removes the file right after: renamed into the copies it is
    // the very file that comes back (its links, security and streams), and
    // no byte is copied. Named whole before the rename: a run cut short
    // before it finds no copy, which stands for a file never taken, and
    // one cut short after it finds the file's own bytes, as durable as
    // they were in place.
    copy = announced.empty() ? NextCopyName() : announced;
    if (announced.empty()) journal_.Taken(path, copy);
    NameTheirs(theirs, tookPlace, path, copy, true);
    if (MoveFileW(path.c_str(), copy.c_str())) {
      backups_.emplace_back(path, copy);
      backedUp_.Insert(key);
      moved_.Insert(key);
      return true;
    }
    // Held open without leave to rename, or on another volume: copied as
    // any other, under a name of its own, as this one is named whole.
  } else if ((keep == Keep::kFileReplacedByWalk || keep == Keep::kFileReplacedByWalkOrTaken) &&
             (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    // The walk removes the file before it creates its own and never writes
    // it in place: a second name of it is the very file, its bytes as
    // durable as they were in place, and none is copied. A read-only file
    // is copied: the walk lifts the mark to remove it, from the link too.
    // So is one held open: the copy is taken as it is now, or the file is
    // passed over where it cannot be read. Opened here alone, with leave
    // to remove it: held by no one, and by no one until it is closed. A
    // symbolic link at the place is opened itself, as a link by names
    // takes it: what it points at is another's, in a folder of theirs.
    // Closed however this ends: a journal that cannot be flushed throws
    // while it is open, and the user's file must not stay held by us.
    struct Open {
      HANDLE handle;
      ~Open() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
      }
    } open{CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    const HANDLE file = open.handle;
    if (file != INVALID_HANDLE_VALUE) {
      // Named whole before the link, as a rename is.
      copy = announced.empty() ? NextCopyName() : announced;
      if (announced.empty()) journal_.Taken(path, copy);
      NameTheirs(theirs, tookPlace, path, copy, true);
      bool linked = LinkByHandle(file, copy);
      // Where the caller lets the copy take the file away, its name goes
      // through the same handle once the link stands: the file then lives
      // under the copy's name alone, as after a rename, and the walk has
      // nothing left to remove (a look, an open and a removal of its own
      // each file spared). The removal is refused for a program's loaded
      // image: the file then stays under both names, and the walk's own
      // removal decides, as for any link.
      FILE_DISPOSITION_INFO removal = {TRUE};
      const bool taken = linked && keep == Keep::kFileReplacedByWalkOrTaken &&
                         SetFileInformationByHandle(file, FileDispositionInfo, &removal, sizeof(removal)) != FALSE;
      CloseHandle(file);
      open.handle = INVALID_HANDLE_VALUE;
      // No such call (or no leave for it): linked by the names, as the
      // file was held by no one a moment ago.
      if (!linked) linked = CreateHardLinkW(copy.c_str(), path.c_str(), nullptr) != FALSE;
      if (linked) {
        backups_.emplace_back(path, copy);
        backedUp_.Insert(key);
        // Taken away, it is kept as a file renamed into the copies is: one
        // the walk then does not write over goes back to its place.
        if (taken) {
          moved_.Insert(key);
          Probed(ZNSfxInstall::Probe::kTakenByOpen, path);
        } else {
          linked_.Insert(key);
        }
        return taken;
      }
    }
    // No links on this file system, another volume, no leave to link it:
    // copied, under a name of its own.
  }
  copy = NextCopyName();
  // Named before it is made, whole once made and on the disk: a run cut
  // short while copying leaves no copy the journal does not name, and none
  // that goes back half made.
  journal_.Copied(path, copy);
  NameTheirs(theirs, tookPlace, path, copy, false);
  if (!CopyFileW(path.c_str(), copy.c_str(), TRUE)) {
    const DWORD error = GetLastError();
    // A file someone holds open, not even shared for reading, is passed
    // over by the write too (an installation goes on without it): nothing
    // of it changes, so there is nothing to keep. One its holder lets
    // others remove or write could still be taken, with no copy to put back.
    if (!patching_ && (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) && !CanBeChanged(path)) {
      // The walk passes over it: the copy's name, never made, tells a
      // patch so, as that of a file whose copy went when its removal failed.
      if (keep != Keep::kAny) passedOverCopies_.emplace_back(path, copy);
      // Left to its holder from now on: one who lets go a moment later
      // would otherwise see the walk or the task take it with no copy.
      leftToHolder_.Insert(PlaceKey(path));
      Probed(ZNSfxInstall::Probe::kLeftToItsHolder, path);
      return false;
    }
    throw std::runtime_error("a file the installation changes cannot be kept");
  }
  if (!FlushCopy(copy)) throw std::runtime_error("a copy of a file the installation changes cannot be flushed");
  if (keep != Keep::kAny) walkCopies_.Insert(key);
  const unsigned long long size = ZNFilePathUtils::FileSize(copy);
  journal_.CopyWhole(path, copy, size);
  if (theirs) installationJournal_.CopyWhole(path, copy, size);
  backups_.emplace_back(path, copy);
  backedUp_.Insert(key);
  return false;
}

void ZNSfxInstall::ForgetUnlisted(const std::wstring& path) {
  const std::wstring key = PathKey(path);
  for (size_t i = unlisted_.size(); i-- > 0;) {
    if (_wcsicmp(PathKey(unlisted_[i]).c_str(), key.c_str()) == 0) {
      unlisted_.erase(unlisted_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void ZNSfxInstall::GiveBackHeldAside(const std::wstring* path) {
  const std::wstring only = path != nullptr ? PathKey(*path) : std::wstring();
  for (size_t held = heldAside_.size(); held-- > 0;) {
    const std::wstring key = heldAside_[held];
    if (path != nullptr && _wcsicmp(key.c_str(), only.c_str()) != 0) continue;
    heldAside_.erase(heldAside_.begin() + static_cast<std::ptrdiff_t>(held));
    for (size_t i = backups_.size(); i-- > 0;) {
      if (backups_[i].second.empty() || _wcsicmp(PathKey(backups_[i].first).c_str(), key.c_str()) != 0) continue;
      // Over nothing: what stands there (the package's own, which could not
      // be removed, or a file someone put there meanwhile) is not the file
      // the copy is of. The copy then stays kept, and the run fails.
      if (!MoveFileExW(backups_[i].second.c_str(), backups_[i].first.c_str(), MOVEFILE_COPY_ALLOWED)) {
        throw std::runtime_error("a file under the name of the package's task list or registry text cannot be "
                                 "given back");
      }
      // The journal still names the copy: one that is not there went back.
      backups_.erase(backups_.begin() + static_cast<std::ptrdiff_t>(i));
      backedUp_.Erase(key);
      break;
    }
  }
}

void ZNSfxInstall::NameLeftBehind(const std::wstring& copies) {
  journal_.Close();
  ZNInstallJournal::Contents kept;
  kept.folders.push_back(copies);
  // The install folder the run made goes with the undo, once empty.
  if (WasMade(installFolder_)) kept.made.push_back(std::wstring());
  for (const auto& copy : left_) {
    kept.copies.push_back(copy);
    kept.whole[copy] = ZNFilePathUtils::FileSize(copy.second);
    kept.placed[copy.first] = ZNInstallJournal::PlacedAt(copy.first);
  }
  if (!ZNInstallJournal::Write(journal_.Path(), kept)) {
    ZN_LOG_ERROR(L"ZNSfxInstall: the copies that did not go back are named by no journal; they stay at " << copies);
  }
}

void ZNSfxInstall::ReturnUnwrittenMoves() {
  for (const auto& backup : backups_) {
    if (backup.second.empty()) continue;
    const std::wstring key = PathKey(backup.first);
    if (!moved_.Contains(key) || replaced_.Contains(key)) continue;
    // Nothing took its place; one that did is someone's since, and the
    // file stays among the copies the journal names.
    if (!MoveFileW(backup.second.c_str(), backup.first.c_str())) {
      ZN_LOG_ERROR(L"ZNSfxInstall: a file not written over was not put back: " << backup.first
                                                                              << L"; it stays at " << backup.second);
    }
  }
}

bool ZNSfxInstall::RestoreBackups() {
  bool whole = true;
  for (size_t i = backups_.size(); i-- > 0;) {
    const std::wstring& path = backups_[i].first;
    if (backups_[i].second.empty()) {
      if (ZNFilePathUtils::IsDirectory(path) || ZNFilePathUtils::CreateDirectories(path)) continue;
      const DWORD error = GetLastError();
      whole = false;
      ZN_LOG_ERROR(L"ZNSfxInstall: a folder the patch removed was not made again: " << path);
      if (Progress()) {
        ZNCompressProgress::ZNError record;
        record.type = ZNCompressProgress::ERROR_FILE_WRITE;
        record.text1 = path;
        record.systemError = error;
        record.number1 = error;
        Progress()->OnError(record);
      }
      continue;
    }
    const size_t slash = path.find_last_of(L'\\');
    // A DeleteFile task may have taken the file's folder too.
    if (slash != std::wstring::npos && !ZNFilePathUtils::IsDirectory(path.substr(0, slash))) {
      ZNFilePathUtils::CreateDirectories(path.substr(0, slash));
    }
    // A link to a file the walk never got to remove (passed over, or not
    // reached) is that file: nothing to put back, and its marks stay. Its
    // name alone goes; the move of two names of one file does nothing
    // under Wine (rename(2)), and both would stay.
    if (linked_.Contains(PathKey(path)) && ZNFilePathUtils::IsSameFile(backups_[i].second, path)) {
      ::DeleteFileW(backups_[i].second.c_str());
      continue;
    }
    // Where a task of the run removed the file, and no later one made it
    // again, whatever stands there now is someone else's since: the copy
    // goes back only where nothing does.
    const bool ours = !RemovedByTasks(path) || WasMade(path);
    const bool taken = !ours && ZNFilePathUtils::IsExists(path);
    // Marked before the copy goes back over or into the place; a full disk
    // that refuses the mark does not stop the rest of the undo (the note
    // then names what stood there, and the uninstall waits on it).
    if (!taken) {
      try {
        BeforePatchWrites(path);
      } catch (const std::exception& error) {
        ZN_LOG_WARN(L"ZNSfxInstall: a place a failed patch gives back is not marked: " << path << L" ("
                                                                                      << error.what() << L")");
      }
    }
    // A file the walk could not remove, and no task changed, is its owner's
    // as it stands (they may have written it since, with leave to): the copy
    // alone goes.
    if (ours && PassedOverByWalk(path) && ZNFilePathUtils::RemoveFile(backups_[i].second)) continue;
    // A file still in place as it was copied (the walk could not remove it,
    // held open, or never got to it) is the user's as it was: the copy alone
    // goes, and the file keeps its marks. Lifted for a move its holder then
    // refuses, they would be lost.
    if (ours && !moved_.Contains(PathKey(path)) && StillAsCopied(backups_[i].second, path)) {
      // Unless someone holds the file the walk removed: under Wine the
      // removal of a file held open with leave to remove it only marks it,
      // and its name goes when its holder closes it. Such a copy stays,
      // named with what stands there, for the next undo to drop or give
      // back once the holder is done.
      if (HeldAsCopied(backups_[i].second, path)) {
        left_.push_back(backups_[i]);
        continue;
      }
      if (ZNFilePathUtils::RemoveFile(backups_[i].second)) continue;
    }
    const DWORD marks = ours ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (ours) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // The copy is beside the record; the file may be on another volume (a
    // desktop, a folder a task named): there the move is a copy.
    const DWORD flags = ours ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED : MOVEFILE_COPY_ALLOWED;
    Probed(ZNSfxInstall::Probe::kGivingBack, path);
    if (MoveFileExW(backups_[i].second.c_str(), path.c_str(), flags)) {
      putBack_.push_back(PathKey(path));
    } else {
      const DWORD error = GetLastError();
      // What stays in place keeps its marks.
      if (marks != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path.c_str(), marks);
      left_.push_back(backups_[i]);
      // Looked at again: a file that came between the look and the move is
      // as much another owner's as one that was there before. Not the copy
      // itself, left whole by a move across volumes that could not remove
      // its source: that is the installation's file back in place.
      if (taken || (!ours && ZNFilePathUtils::IsExists(path) && !StillAsCopied(backups_[i].second, path))) {
        HoldsNoneOfOurs(path);
      }
      whole = false;
      ZN_LOG_ERROR(L"ZNSfxInstall: a file the patch changed was not put back: " << path << L"; its copy stays at "
                                                                               << backups_[i].second);
      if (Progress()) {
        ZNCompressProgress::ZNError record;
        record.type = ZNCompressProgress::ERROR_FILE_WRITE;
        record.text1 = path;
        record.text2 = backups_[i].second;
        record.systemError = error;
        record.number1 = error;
        Progress()->OnError(record);
      }
    }
  }
  // The copies of files that did not come back are all the user has of
  // them: they stay.
  if (whole && left_.empty()) {
    DropBackups();
  } else {
    ForgetBackups();
  }
  return whole;
}

void ZNSfxInstall::DropBackups() {
  if (!backupFolder_.empty()) ZNFilePathUtils::RemoveAll(backupFolder_);
  ForgetBackups();
}

bool ZNSfxInstall::HeldAsCopied(const std::wstring& copy, const std::wstring& path) const {
  const std::wstring key = PathKey(path);
  return walkCopies_.Contains(key) && !PassedOverByWalk(path) && !HeldByNoOne(path) && StillAsCopied(copy, path);
}

void ZNSfxInstall::ForgetBackups() {
  walkCopies_.Clear();
  notRemoved_.Clear();
  passedOverCopies_.clear();
  leftToHolder_.Clear();
  backups_.clear();
  backedUp_.Clear();
  moved_.Clear();
  linked_.Clear();
  copiesListed_.clear();
  announcedCopies_.clear();
  backupFolder_.clear();
}

void ZNSfxInstall::NameLeftCopies(const std::wstring& folder, const std::wstring& recordPath,
                                  const std::vector<std::pair<std::wstring, std::wstring>>& kept) {
  if (folder.empty() || !ZNFilePathUtils::IsExists(folder)) return;
  // What could not be removed (a library still loaded from the copy the
  // patch took it into) is named in the record, the folder first, so that
  // the uninstall removes it once it is free and fails while it is not.
  // The copies kept for the uninstall to give back are the journal's.
  std::vector<std::wstring> left{folder};
  bool anyFile = false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (!ZNFilePathUtils::IsDirectory(left[i])) continue;
    std::vector<std::wstring> sons;
    ZNFilePathUtils::GetAllSons(left[i], sons);
    for (const std::wstring& son : sons) {
      const bool keptCopy = std::find_if(kept.begin(), kept.end(), [&son](const std::pair<std::wstring, std::wstring>& copy) {
                              return _wcsicmp(copy.second.c_str(), son.c_str()) == 0;
                            }) != kept.end();
      if (keptCopy) continue;
      anyFile = anyFile || !ZNFilePathUtils::IsDirectory(son);
      left.push_back(son);
    }
  }
  if (!kept.empty() && !anyFile) return;
  for (const std::wstring& path : left) ZNUninstallRecord::AppendEntry(entries_, EntryOf(path));
  ZN_LOG_WARN(L"ZNSfxInstall: copies the patch could not remove stay, named in the record: " << folder);
  if (!SaveUninstallData(recordPath, true)) {
    ZN_LOG_ERROR(L"ZNSfxInstall: the record naming the copies left was not written; they stay at " << folder);
  }
}

void ZNSfxInstall::NoteKeptCopy(const std::pair<std::wstring, std::wstring>& backup,
                                ZNInstallJournal::Contents& journal) {
  // A second name of the file, or the file itself renamed, is the user's
  // very file: another of its names (a program's own link to it) may change
  // it any day, and it is still theirs to give back. It is noted by what it
  // is; a real copy by its size.
  // Told by one listing of each folder of copies (up to 256 of them), not
  // by an open of each when it was taken (the dearest step of a replaced
  // file after the link). The folder is this run's own: a program that
  // puts a file of its own under a copy's name meanwhile could as well
  // write the journal, which the uninstall reads as a file others can
  // write (it gives back only where an entry of the record could lead).
  const std::wstring key = PathKey(backup.first);
  ZNInstallJournal::Placed identity;
  if (linked_.Contains(key) || moved_.Contains(key)) {
    const size_t slash = backup.second.find_last_of(L'\\');
    const std::wstring folder = backup.second.substr(0, slash);
    const std::wstring folderKey = ZNInstallPaths::Lower(folder);
    auto listed = copiesListed_.find(folderKey);
    if (listed == copiesListed_.end()) {
      listed = copiesListed_.emplace(folderKey, ZNInstallJournal::PlacedIn(folder, &serials_)).first;
    }
    const auto found = listed->second.find(ZNInstallPaths::Lower(backup.second.substr(slash + 1)));
    identity = found != listed->second.end() ? found->second : ZNInstallJournal::PlacedAt(backup.second, &serials_);
  }
  if (identity.there) {
    journal.whole[backup] = ZNInstallJournal::kAnySize;
    journal.keptAs[backup.second] = identity;
  } else {
    journal.whole[backup] = ZNFilePathUtils::FileSize(backup.second);
  }
}

ZNInstallJournal::Placed ZNSfxInstall::LeftAt(const std::wstring& path, const std::wstring& key) {
  // Told when the walk wrote it, unless something of the run may have
  // written it since: a shortcut is rewritten once whole, and a task may
  // write any file. Otherwise it is looked at now.
  const auto written = writtenAs_.find(key);
  if (written != writtenAs_.end() && written->second.there && tasks_.empty() &&
      ZNInstallPaths::Lower(ZNFilePathUtils::Extension(path)) != L".lnk") {
    return written->second;
  }
  return ZNInstallJournal::PlacedAt(path, &serials_);
}

void ZNSfxInstall::KeepReplacedCopies() {
  ReturnUnwrittenMoves();
  ZNInstallJournal::Contents kept;
  for (const auto& backup : backups_) {
    if (backup.second.empty()) continue;
    const std::wstring key = PathKey(backup.first);
    // A file taken by a rename that could not go back is the only one of
    // it there is: it stays, named. So does the copy of one the walk passed
    // over that someone holds: its removal may only have marked it.
    const bool held = !replaced_.Contains(key) && HeldAsCopied(backup.second, backup.first);
    if (replaced_.Contains(key) || (moved_.Contains(key) && ZNFilePathUtils::IsExistsFile(backup.second)) || held) {
      kept.copies.push_back(backup);
      NoteKeptCopy(backup, kept);
      // What the installation leaves at the place: the uninstall puts the
      // copy back over that file only, or where nothing stands. A file
      // taken by a rename and never written over left nothing of ours.
      kept.placed[backup.first] = replaced_.Contains(key) || held ? LeftAt(backup.first, key)
                                                                  : ZNInstallJournal::Placed();
    } else {
      ::DeleteFileW(backup.second.c_str());
      if (PassedOverByWalk(backup.first)) kept.copies.push_back(backup);
    }
  }
  // A file the walk could not remove stays its owner's, and no copy of it
  // is kept. The copy's name stays, never made whole (the uninstall passes
  // over such a copy): a patch tells by it that the place was passed over,
  // and leaves that file to its owner.
  for (const auto& copy : passedOverCopies_) {
    if (PassedOverByWalk(copy.first)) kept.copies.push_back(copy);
  }
  passedOverCopies_.clear();
  kept.ini = iniValues_;
  iniValues_.clear();
  if (kept.copies.empty()) {
    DropBackups();
    if (kept.ini.empty()) {
      if (!journal_.Remove()) ZN_LOG_WARN(L"ZNSfxInstall: the installation journal stays: " << journal_.Path());
      return;
    }
  } else {
    kept.folders.push_back(backupFolder_);
  }
  journal_.Close();
  // Left as it was, the journal names the same copies among the rest: the
  // uninstall reads it alike.
  if (!ZNInstallJournal::Write(journal_.Path(), kept)) {
    ZN_LOG_WARN(L"ZNSfxInstall: the installation journal was not shortened: " << journal_.Path());
  }
  backups_.clear();
  backedUp_.Clear();
  moved_.Clear();
  linked_.Clear();
  copiesListed_.clear();
  announcedCopies_.clear();
  backupFolder_.clear();
}

void ZNSfxInstall::RollBackFiles() {
  iniValues_.clear();
  heldAside_.clear();
  putBack_.clear();
  DeleteFiles(false);
  left_.clear();
  const std::wstring copies = backupFolder_;
  RestoreBackups();
  if (patching_) {
    // A copy that did not go back is named in the installation's journal,
    // with the ini values the patch wrote: its uninstall gives them back.
    NotePatchedPlaces(
        [this](const std::wstring& key) {
          for (const std::wstring& back : putBack_) {
            if (_wcsicmp(back.c_str(), key.c_str()) == 0) return true;
          }
          return false;
        },
        copies, left_, !left_.empty(), false);
  }
  if (!patching_ && !left_.empty()) {
    // A copy that did not go back (its place held by someone) is all there
    // is of that file: the journal names it, and what stands there, so that
    // an uninstall or the next run into this folder gives it back.
    NameLeftBehind(copies);
  } else if (!journal_.Remove()) {
    // Undone: nothing of the run is left for the journal to name. It held
    // the install folder until now.
    ZN_LOG_WARN(L"ZNSfxInstall: the installation journal stays: " << journal_.Path());
  }
  left_.clear();
  // The copies were kept in a folder this installation may have made: it
  // held it until now.
  DeleteFiles(true);
  keepCopies_ = false;
  patching_ = false;
}

void ZNSfxInstall::DeleteFiles(bool foldersOnly) {
  if (!foldersOnly) {
    for (const std::wstring& path : unlisted_) ZNFilePathUtils::RemoveFile(path);
    unlisted_.clear();
  }
  std::vector<std::wstring> entries;
  if (!ZNUninstallRecord::ParseEntries(entries_, entries)) return;
  for (size_t i = entries.size(); i-- > 0;) {
    std::wstring path = entries[i];
    if (ZNInstallPaths::HasDotElement(path)) continue;
    if (!ZNFileName::IsCompletedPath(path)) path = path.empty() ? installFolder_ : installFolder_ + L"\\" + path;
    // Outside the folder too: desktop files and shortcuts must not point at
    // an installation that is not there.
    if (!ZNFileName::IsCompletedPath(path) || !ZNFilePathUtils::IsExists(path)) continue;
    ZNFileName::NormalizePath(path, ZNFileName::kTrimTrailingDelimiters);
    if (ZNFilePathUtils::IsDirectory(path)) {
      // Listed before what it holds, so reached after it: a folder goes
      // only once empty, and what others put there meanwhile (a record of
      // another installation) stays.
      ZNInstallPaths::RemoveEmptyFolder(path);
    } else if (!foldersOnly && (!RemovedByTasks(path) || WasMade(path))) {
      // A file a task of the run removed, and no later one made again, is
      // someone else's since: it stays.
      ZNFilePathUtils::RemoveFile(path);
    }
  }
}

}  // namespace ZnLib
