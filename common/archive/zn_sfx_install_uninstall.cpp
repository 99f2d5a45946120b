// The uninstall record: writing it, merging a patch into it, undoing an
// installation from it, and building a new package from it.

#include <windows.h>
#include <shlobj.h>
#include <sddl.h>
#include <userenv.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "common/archive/zn_install_ini.h"
#include "common/archive/zn_install_journal.h"
#include "common/archive/zn_install_paths.h"
#include "common/archive/zn_packer_policy.h"
#include "common/archive/zn_reg_install.h"
#include "common/archive/zn_reverse_special_map.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_uninstall_record.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_token.h"

namespace ZnLib {

namespace {

// Whether the file at `path` is still what `copy` was made of: the same
// marks, write time and bytes (a copy keeps all three). A run that ended
// after its copy was whole and before the walk removed the file left it so.
bool UnchangedSinceCopied(const std::wstring& copy, const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA kept = {}, now = {};
  if (!GetFileAttributesExW(copy.c_str(), GetFileExInfoStandard, &kept) ||
      !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &now)) {
    return false;
  }
  if (kept.dwFileAttributes != now.dwFileAttributes || kept.nFileSizeHigh != now.nFileSizeHigh ||
      kept.nFileSizeLow != now.nFileSizeLow || CompareFileTime(&kept.ftLastWriteTime, &now.ftLastWriteTime) != 0) {
    return false;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE a = CreateFileW(copy.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  const HANDLE b = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  bool same = a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE;
  std::vector<char> left(1 << 16), right(1 << 16);
  while (same) {
    DWORD gotLeft = 0, gotRight = 0;
    if (!ReadFile(a, left.data(), static_cast<DWORD>(left.size()), &gotLeft, nullptr) ||
        !ReadFile(b, right.data(), static_cast<DWORD>(right.size()), &gotRight, nullptr) || gotLeft != gotRight) {
      same = false;
      break;
    }
    if (gotLeft == 0) break;
    same = std::memcmp(left.data(), right.data(), gotLeft) == 0;
  }
  if (a != INVALID_HANDLE_VALUE) CloseHandle(a);
  if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
  return same;
}

struct IniWrite {
  std::wstring section, key, value;
};
using IniWrites = std::map<std::wstring, std::vector<IniWrite>>;

std::wstring WithoutQuotes(const std::wstring& token) {
  std::wstring text = token;
  if (!text.empty() && text.front() == L'"') text.erase(0, 1);
  if (!text.empty() && text.back() == L'"') text.pop_back();
  return text;
}

// The values the installation's ini tasks wrote, by the file's canonical
// path in lower case: section, key, value.
IniWrites IniWritesOf(const std::vector<std::wstring>& tasks, const std::wstring& installFolder) {
  ZNSpecialFolderMap map;
  map.AddCustom(L"install", installFolder);
  IniWrites writes;
  for (const std::wstring& line : tasks) {
    if (line.compare(0, 4, L"ini ") != 0) continue;
    std::vector<std::wstring> tokens;
    ZNStringToken::SplitLine(line.substr(4), tokens);
    if (tokens.size() < 5 || tokens[0] != L"WriteINIStr") continue;
    const std::wstring file = ZNInstallPaths::Canonical(map.GetRealPath(WithoutQuotes(tokens[1])));
    if (file.empty()) continue;
    writes[ZNInstallPaths::Lower(file)].push_back(
        {WithoutQuotes(tokens[2]), WithoutQuotes(tokens[3]), map.GetRealPath(WithoutQuotes(tokens[4]))});
  }
  return writes;
}

bool HoldsNothing(const std::wstring& path) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return false;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!file.Read(buffer, sizeof(buffer), got)) return GetLastError() == ERROR_HANDLE_EOF;
    for (DWORD i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0') return false;
    }
  }
}

// An ini the installation made may have taken others' sections since: only
// the values it wrote go, where they still hold what it wrote (one another
// program wrote over is theirs), and a section of them left empty. True
// when nothing else is left in the file, which may then go.
bool TakeOwnIniValues(const std::wstring& path, const std::vector<IniWrite>& values) {
  for (const IniWrite& value : values) {
    std::wstring now;
    if (!ZNInstallIni::Read(path, value.section, value.key, now) || now != value.value) continue;
    WritePrivateProfileStringW(value.section.c_str(), value.key.c_str(), nullptr, path.c_str());
  }
  for (const IniWrite& value : values) ZNInstallIni::DropSectionIfEmpty(path, value.section);
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, path.c_str());
  return HoldsNothing(path);
}

bool AllDigits(const std::wstring& name) {
  if (name.empty()) return false;
  for (wchar_t c : name) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

bool IsLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A folder of copies the installation made: its copies ("<group>\<n>",
// numbers both) go, and the folder once empty. What another program put
// there since stays, and the folder with it. `whereSpelt` says whether the
// folder is opened where it is spelled: one that is a link (someone else's,
// under our name) leads elsewhere, and nothing in it is ours.
void RemoveCopyFolder(const std::wstring& folder, bool whereSpelt) {
  if (!whereSpelt) return;
  std::vector<std::wstring> groups;
  ZNFilePathUtils::GetAllSons(folder, groups);
  for (const std::wstring& group : groups) {
    if (!ZNFilePathUtils::IsDirectory(group) || IsLink(group) || !AllDigits(ZNFilePathUtils::FileName(group))) {
      continue;
    }
    std::vector<std::wstring> copies;
    ZNFilePathUtils::GetAllSons(group, copies);
    for (const std::wstring& copy : copies) {
      if (!ZNFilePathUtils::IsDirectory(copy) && AllDigits(ZNFilePathUtils::FileName(copy))) {
        SetFileAttributesW(copy.c_str(), FILE_ATTRIBUTE_NORMAL);
        ZNFilePathUtils::RemoveFile(copy);
      }
    }
    ZNInstallPaths::RemoveEmptyFolder(group);
  }
  ZNInstallPaths::RemoveEmptyFolder(folder);
}

ZNRegInstallType RecordType(const std::map<std::wstring, std::wstring>& metadata) {
  auto found = metadata.find(L"znregview");
  if (found == metadata.end()) return kRegInstallDefaultView;
  const int type = _wtoi(found->second.c_str());
  return type == 1 || type == 2 ? static_cast<ZNRegInstallType>(type) : kRegInstallDefaultView;
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The folders of copies an installation makes lie beside its record, named
// after it ("<record>.<id>.patch"), and their copies are "<group>\\<n>",
// numbers both. A journal that names any other (one put there by another
// program: the install folder is often the user's to write) is not ours.
bool IsCopyFolder(const std::wstring& folder, const std::wstring& installFolder) {
  if (!ZNFileName::IsCompletedPath(folder) || ZNInstallPaths::HasDotElement(folder)) return false;
  const std::wstring canonical = ZNInstallPaths::Canonical(folder);
  if (canonical.empty() || _wcsicmp(FolderOf(canonical).c_str(), installFolder.c_str()) != 0) return false;
  const std::wstring name = ZNInstallPaths::Lower(ZNFilePathUtils::FileName(canonical));
  const std::wstring head = ZNInstallPaths::Lower(ZNSfxInstall::kRecordName) + L".";
  const std::wstring tail = L".patch";
  return name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsCopyIn(const std::wstring& copy, const std::vector<std::wstring>& folders, const std::wstring& installFolder) {
  if (!ZNFileName::IsCompletedPath(copy) || ZNInstallPaths::HasDotElement(copy)) return false;
  const std::wstring canonical = ZNInstallPaths::Canonical(copy);
  const std::wstring group = FolderOf(canonical);
  if (canonical.empty() || !AllDigits(ZNFilePathUtils::FileName(canonical)) ||
      !AllDigits(ZNFilePathUtils::FileName(group))) {
    return false;
  }
  for (const std::wstring& folder : folders) {
    if (IsCopyFolder(folder, installFolder) &&
        _wcsicmp(FolderOf(group).c_str(), ZNInstallPaths::Canonical(folder).c_str()) == 0) {
      return true;
    }
  }
  return false;
}

bool KeepsToItsFolder(const ZNInstallJournal::Contents& journal, const std::wstring& installFolder) {
  for (const std::wstring& folder : journal.folders) {
    if (!IsCopyFolder(folder, installFolder)) return false;
  }
  for (const auto& copy : journal.copies) {
    if (!copy.second.empty() && !IsCopyIn(copy.second, journal.folders, installFolder)) return false;
  }
  return true;
}

// What the system opens for `path`, in the spelling ZNInstallPaths::Canonical
// gives; empty when it cannot be completed.
std::wstring Resolved(const std::wstring& path) {
  const std::wstring canonical = ZNInstallPaths::Canonical(path);
  return canonical.empty() ? canonical : ZNInstallPaths::FinalPath(canonical);
}

std::wstring ShellFolder(int id) {
  wchar_t buffer[MAX_PATH + 1] = {0};
  if (FAILED(SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, buffer))) return std::wstring();
  return buffer;
}

// The places an uninstall never removes, whatever a record says, each as
// the system opens it (a junction, a subst drive or another spelling of one
// comes to the same final path).
struct Protection {
  // Removed neither they nor a folder that holds one: drive roots aside,
  // the built-in special folders, the system folders, Program Files and
  // the profiles folder.
  std::vector<std::wstring> folders;
  // Nothing inside the profiles folder is removed but what lies in this
  // user's profile or in a shared special folder there (the public
  // desktop): the other users' profiles are theirs.
  std::wstring profiles, ownProfile;
  // The other users' profiles the system lists, wherever they are (an
  // administrator can move one away from the profiles folder by its own
  // setting): nothing in them is removed, nor they, nor a folder that
  // holds one.
  std::vector<std::wstring> otherProfiles;
  // This user's own folders the installer writes to (desktop, start menu,
  // application data, documents), each in its spelling and as the system
  // opens it: a school redirects them to a server, and only inside them is
  // an entry on the network removed.
  std::vector<std::wstring> ownSpelled, ownResolved;
};

// A drive root, a share's root, or no complete path.
bool IsShareRootOrDrive(const std::wstring& path) {
  if (path.size() <= 3 || path.find(L'\\') == std::wstring::npos) return true;
  return path.compare(0, 2, L"\\\\") == 0 && path.find(L'\\', path.find(L'\\', 2) + 1) == std::wstring::npos;
}

// The folder that holds the users' profiles, as the system names it. It is
// not always the parent of this user's profile: the system's setting can
// put the profiles elsewhere, and this user's profile can be moved or
// redirected away from the others. That parent stands in only where the
// system names no folder.
std::wstring ProfilesFolder(const std::wstring& ownProfile) {
  std::vector<wchar_t> buffer(MAX_PATH + 1, L'\0');
  DWORD size = MAX_PATH;
  bool named = GetProfilesDirectoryW(buffer.data(), &size) != FALSE;
  // Windows counts the terminating zero in the size it asks for, Wine does
  // not: a spare one stays behind the buffer either way.
  if (!named && GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > MAX_PATH && size < 32768) {
    buffer.assign(static_cast<size_t>(size) + 2, L'\0');
    size = static_cast<DWORD>(buffer.size() - 1);
    named = GetProfilesDirectoryW(buffer.data(), &size) != FALSE;
  }
  buffer.back() = L'\0';
  // Only a whole path names a folder: a relative one (a variable the
  // system could not expand, a drive without its root) would be taken
  // from wherever this process happens to run.
  const std::wstring answer = named ? std::wstring(buffer.data()) : std::wstring();
  const bool whole = ZNFileName::IsCompletedPath(answer) && answer.size() > 2;
  const std::wstring resolved = whole ? Resolved(answer) : std::wstring();
  if (!resolved.empty() && !IsShareRootOrDrive(resolved)) return resolved;
  const size_t slash = ownProfile.find_last_of(L'\\');
  if (ownProfile.empty() || slash == std::wstring::npos || slash <= 2) return std::wstring();
  return ownProfile.substr(0, slash);
}

// This user's name in the system's list of profiles; empty where it cannot
// be told.
std::wstring OwnSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  std::vector<unsigned char> buffer(256);
  DWORD size = 0;
  bool got = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size) != FALSE;
  if (!got && GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > buffer.size() && size < 65536) {
    buffer.assign(size, 0);
    got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != FALSE;
  }
  CloseHandle(token);
  wchar_t* text = nullptr;
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return std::wstring();
  }
  const std::wstring sid = text;
  LocalFree(text);
  return sid;
}

std::vector<std::wstring> OtherProfiles(const std::wstring& ownProfile) {
  std::vector<std::wstring> out;
  HKEY list = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                    KEY_READ, &list) != ERROR_SUCCESS) {
    return out;
  }
  const std::wstring own = OwnSid();
  for (DWORD i = 0;; ++i) {
    wchar_t name[256] = {0};
    DWORD length = 255;
    const LONG result = RegEnumKeyExW(list, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) continue;
    if (result != ERROR_SUCCESS) break;
    if (!own.empty() && _wcsicmp(name, own.c_str()) == 0) continue;
    HKEY entry = nullptr;
    if (RegOpenKeyExW(list, name, 0, KEY_QUERY_VALUE, &entry) != ERROR_SUCCESS) continue;
    std::vector<wchar_t> raw(1024, L'\0');
    DWORD size = static_cast<DWORD>((raw.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    const LONG read =
        RegQueryValueExW(entry, L"ProfileImagePath", nullptr, &type, reinterpret_cast<BYTE*>(raw.data()), &size);
    RegCloseKey(entry);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    raw.back() = L'\0';
    std::vector<wchar_t> expanded(1024, L'\0');
    const DWORD needed = ExpandEnvironmentStringsW(raw.data(), expanded.data(), static_cast<DWORD>(expanded.size() - 1));
    if (needed == 0 || needed > expanded.size() - 1) continue;
    const std::wstring path = expanded.data();
    // Only a whole path names a folder; a drive or a share's root is no
    // one's profile.
    if (!ZNFileName::IsCompletedPath(path) || path.size() <= 2) continue;
    const std::wstring resolved = Resolved(path);
    if (resolved.empty() || IsShareRootOrDrive(resolved) || _wcsicmp(resolved.c_str(), ownProfile.c_str()) == 0) {
      continue;
    }
    out.push_back(resolved);
  }
  RegCloseKey(list);
  return out;
}

bool InsideAny(const std::wstring& path, const std::vector<std::wstring>& folders) {
  for (const std::wstring& folder : folders) {
    if (ZNInstallPaths::IsInside(path, folder, true)) return true;
  }
  return false;
}

Protection Protect() {
  Protection out;
  ZNSpecialFolderMap builtIns;
  std::map<std::wstring, std::wstring> folders;
  builtIns.GetMap(folders);
  std::vector<std::wstring> paths;
  for (const auto& entry : folders) paths.push_back(entry.second);
  for (int id : {CSIDL_WINDOWS, CSIDL_SYSTEM, CSIDL_SYSTEMX86, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86,
                 CSIDL_PROGRAM_FILES_COMMON, CSIDL_PROGRAM_FILES_COMMONX86}) {
    paths.push_back(ShellFolder(id));
  }
  wchar_t buffer[MAX_PATH + 1] = {0};
  // A 32-bit process is shown the 32-bit folders under the 64-bit names:
  // the system's own System32 it reaches as Sysnative (through another
  // spelling, a drive or a link to the Windows folder, it opens it as it is).
  const std::wstring windows = ShellFolder(CSIDL_WINDOWS);
  if (!windows.empty()) paths.push_back(windows + L"\\Sysnative");
  if (GetSystemWow64DirectoryW(buffer, MAX_PATH) != 0) paths.push_back(buffer);
  buffer[0] = L'\0';
  if (GetEnvironmentVariableW(L"ProgramW6432", buffer, MAX_PATH) != 0) paths.push_back(buffer);
  for (const std::wstring& path : paths) {
    if (path.empty()) continue;
    const std::wstring resolved = Resolved(path);
    if (!resolved.empty()) out.folders.push_back(resolved);
  }
  for (const wchar_t* key : {L"my_desktop", L"my_programs_menu", L"my_menu", L"my_startup", L"my_appdata",
                             L"my_local_appdata", L"my_doc"}) {
    const auto found = folders.find(key);
    if (found == folders.end() || found->second.empty()) continue;
    const std::wstring spelled = ZNInstallPaths::Canonical(found->second);
    const std::wstring resolved = Resolved(found->second);
    // A share's root is no user's folder.
    if (spelled.empty() || resolved.empty() || IsShareRootOrDrive(spelled) || IsShareRootOrDrive(resolved)) continue;
    out.ownSpelled.push_back(spelled);
    out.ownResolved.push_back(resolved);
  }
  out.ownProfile = Resolved(ShellFolder(CSIDL_PROFILE));
  out.profiles = ProfilesFolder(out.ownProfile);
  out.otherProfiles = OtherProfiles(out.ownProfile);
  // A folder that holds the profiles is protected as one that holds a
  // special folder.
  if (!out.profiles.empty()) out.folders.push_back(out.profiles);
  return out;
}

// `resolved` as Resolved gives it.
bool IsProtected(const std::wstring& resolved, const Protection& protection) {
  if (IsShareRootOrDrive(resolved)) return true;
  for (const std::wstring& other : protection.otherProfiles) {
    if (ZNInstallPaths::IsInside(resolved, other, true) || ZNInstallPaths::IsInside(other, resolved, true)) return true;
  }
  for (const std::wstring& folder : protection.folders) {
    if (ZNInstallPaths::IsInside(folder, resolved, true)) return true;
  }
  if (!protection.profiles.empty() && ZNInstallPaths::IsInside(resolved, protection.profiles, true) &&
      !ZNInstallPaths::IsInside(resolved, protection.ownProfile, true)) {
    for (const std::wstring& folder : protection.folders) {
      const bool shared = folder.size() > protection.profiles.size() &&
                          ZNInstallPaths::IsInside(folder, protection.profiles, true);
      if (shared && ZNInstallPaths::IsInside(resolved, folder, true)) return false;
    }
    return true;
  }
  return false;
}

// Whether a copy named by the journal may go back to `path`: the checks the
// walk gives a record's entry that is there (a place no link or spelling
// leads to a protected one, on the network only inside this user's own
// folders; spelled inside the install folder, it stays inside).
bool MayGiveBackTo(const std::wstring& path, const Protection& protection, const std::wstring& installCanonical,
                   const std::wstring& installResolved) {
  if (!ZNFileName::IsCompletedPath(path) || ZNInstallPaths::HasDotElement(path)) return false;
  const std::wstring canonical = ZNInstallPaths::Canonical(path);
  if (canonical.size() <= 3 || canonical.find(L':', 2) != std::wstring::npos) return false;
  const bool networkSpelled = ZNInstallPaths::IsNetworkOrDevice(path);
  if (networkSpelled && !InsideAny(canonical, protection.ownSpelled) && !InsideAny(canonical, protection.ownResolved)) {
    return false;
  }
  const std::wstring resolved = ZNInstallPaths::FinalPath(canonical);
  if ((networkSpelled || ZNInstallPaths::IsNetworkOrDevice(resolved)) && !InsideAny(resolved, protection.ownResolved)) {
    return false;
  }
  if (IsProtected(resolved, protection)) return false;
  return !ZNInstallPaths::IsInside(canonical, installCanonical, true) ||
         ZNInstallPaths::IsInside(resolved, installResolved, true);
}

// Whether the system opens `copy` (spelled inside the install folder) where
// it is spelled: no junction or link on the way, nor the copy one itself.
bool LiesWhereSpelt(const std::wstring& copy, const std::wstring& installCanonical,
                    const std::wstring& installResolved) {
  const std::wstring canonical = ZNInstallPaths::Canonical(copy);
  if (!ZNInstallPaths::IsInside(canonical, installCanonical, true) || canonical.size() <= installCanonical.size()) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(canonical.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  std::wstring tail = canonical.substr(installCanonical.size());
  if (tail[0] == L'\\') tail.erase(0, 1);
  const std::wstring expected = installResolved + (installResolved.back() == L'\\' ? L"" : L"\\") + tail;
  return _wcsicmp(ZNInstallPaths::FinalPath(canonical).c_str(), expected.c_str()) == 0;
}

FILETIME Time(const FILETIME& time) { return time; }

bool Describe(const std::wstring& path, ZNTocNode& node) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  node.attributes = data.dwFileAttributes;
  node.creationTime = Time(data.ftCreationTime);
  node.lastAccessTime = Time(data.ftLastAccessTime);
  node.lastWriteTime = Time(data.ftLastWriteTime);
  node.rawLength = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

std::shared_ptr<ZNTocNode> DataNode(ZNTocNode& root, const wchar_t* name, const ZNBuffer<unsigned char>& bytes,
                                    ZNNodeType type, ZNCompressCodeType codec) {
  auto node = std::make_shared<ZNTocNode>(&root, type);
  node->name = name;
  node->buffer = bytes;
  node->rawLength = bytes.GetDataLength();
  node->codec = type == ZN_NODE_INLINE ? ZN_CODEC_STORE : codec;
  node->attributes = FILE_ATTRIBUTE_NORMAL;
  return node;
}

void AddEntry(ZNTocNode& root, ZNPackerPolicy& policy, const ZNSpecialFolderMap& map, const std::wstring& key,
              const std::wstring& rest) {
  const std::wstring top = L"##" + key + L"##";
  std::shared_ptr<ZNTocNode> current;
  for (const auto& child : root.GetSubNodes()) {
    if (child->GetType() == ZN_NODE_FOLDER && child->name == top) current = child;
  }
  std::wstring real = map.RedirectPath(key);
  if (!current) {
    if (!ZNFilePathUtils::IsDirectory(real)) return;
    current = std::make_shared<ZNTocNode>(&root, ZN_NODE_FOLDER);
    current->name = top;
    current->fullPath = real;
    if (!Describe(real, *current)) return;
    current->rawLength = 0;
    root.GetSubNodes().push_back(current);
  }
  std::vector<std::wstring> elements;
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find(L'\\', start);
    if (end == std::wstring::npos) end = rest.size();
    if (end > start) elements.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  for (const std::wstring& element : elements) {
    if (current->IsLeaf()) return;
    real += L"\\" + element;
    std::shared_ptr<ZNTocNode> next;
    for (const auto& child : current->GetSubNodes()) {
      if (child->name == element) next = child;
    }
    if (!next) {
      const DWORD attributes = GetFileAttributesW(real.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return;
      const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      next = std::make_shared<ZNTocNode>(current.get(), folder ? ZN_NODE_FOLDER : ZN_NODE_FILE);
      next->name = element;
      next->fullPath = real;
      if (!Describe(real, *next)) return;
      if (folder) next->rawLength = 0;
      next->codec = policy.GetDefaultCodec();
      bool skip = false;
      policy.applyPolicy(*next, skip);
      if (skip) return;
      current->GetSubNodes().push_back(next);
    }
    current = next;
  }
}

// Keys of no path that hold nothing, or are marked for removal: the marks
// undo data carries (a key that was there before, a key made with nothing
// in it, what was written into the values beside it). They mean nothing in
// a package's key list, and an installer that knows no marks would take
// one for the whole root ("remove HKEY_CURRENT_USER") and copy all of it
// into its undo data. Only such keys go: a root's own values stay.
template <typename Keys>
void DropMarks(Keys& keys) {
  for (auto it = keys.begin(); it != keys.end();) {
    DropMarks(it->GetSubKeys());
    if (it->GetSubPath().empty() && it->GetSubKeys().empty() && (it->GetValues().empty() || it->GetRemoveFlag())) {
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool ZNSfxInstall::StillAsCopied(const std::wstring& copy, const std::wstring& path) {
  return UnchangedSinceCopied(copy, path);
}

bool ZNSfxInstall::SaveUninstallData(const std::wstring& path, bool replace) {
  ZNUninstallRecord record;
  ZNUninstallRecord::WriteLines(tasks_, record.tasks);
  ZNUninstallRecord::WriteMap(metadata_, record.metadata);
  // The lists are lent to the record, not copied (a large installation's
  // entries are megabytes), and come back however the write ends: a failed
  // save rolls the installation back by them.
  struct Lent {
    ZNBuffer<unsigned char>& ours;
    ZNBuffer<unsigned char>& record;
    ~Lent() { ours.Swap(record); }
  };
  entries_.Swap(record.entries);
  const Lent entries{entries_, record.entries};
  regUndo_.Swap(record.registry);
  const Lent registry{regUndo_, record.registry};
  regText_.Swap(record.regText);
  const Lent text{regText_, record.regText};
  return record.Write(path, replace);
}

bool ZNSfxInstall::LoadUninstallFile(const std::wstring& path, std::vector<std::wstring>& entries,
                                     ZNBuffer<unsigned char>& registry,
                                     std::map<std::wstring, std::wstring>& metadata,
                                     std::vector<std::wstring>& tasks, ZNBuffer<unsigned char>& regText) {
  ZNUninstallRecord record;
  if (!record.Read(path)) return false;
  ZNUninstallRecord::ParseEntries(record.entries, entries);
  registry = record.registry;
  if (record.version == 1) return true;
  if (record.tasks.GetDataLength() != 0) {
    ZNUninstallRecord::ReadLines(record.tasks.data(), record.tasks.GetDataLength(), tasks);
  }
  regText = record.regText;
  if (record.metadata.GetDataLength() != 0) {
    ZNUninstallRecord::ReadMap(record.metadata.data(), record.metadata.GetDataLength(), metadata);
  }
  return true;
}

bool ZNSfxInstall::MergeToUninstallBuffer(const std::vector<std::wstring>& entries, ZNBuffer<unsigned char>& list) {
  for (const std::wstring& entry : entries) ZNUninstallRecord::AppendEntry(list, entry);
  return true;
}

bool ZNSfxInstall::Uninstall(const std::wstring& recordPath, UninstallCallback callback, void* user) {
  // Relative entries hang on the record's folder: a record path without one
  // (or a relative one) must not turn them into paths at a drive's root.
  const std::wstring fullRecordPath = ZNInstallPaths::Canonical(recordPath);
  const std::wstring installFolder = FolderOf(fullRecordPath);
  if (installFolder.empty() || !ZNFileName::IsCompletedPath(installFolder)) return false;
  // A folder reached over the network (an admin share, a mapped drive) is
  // one no local comparison can place: "\\localhost\C$\Windows" is the
  // system's folder.
  const std::wstring installResolved = Resolved(installFolder + L"\\");
  if (ZNInstallPaths::IsNetworkOrDevice(installFolder) || installResolved.empty() ||
      ZNInstallPaths::IsNetworkOrDevice(installResolved)) {
    ZN_LOG_ERROR(L"ZNSfxInstall: an installation on the network is not uninstalled: " << installFolder);
    return false;
  }
  // The journal beside the record: the copies of other owners' files the
  // installation replaced, to give back; or, with no record, all an
  // installation cut short had begun, to undo.
  const std::wstring journalPath = fullRecordPath + ZNInstallJournal::kSuffix;
  ZNInstallJournal::Contents journal;
  bool journalThere = false;
  ZNInstallJournal::Unread unread = ZNInstallJournal::Unread::kRead;
  bool journalRead = ZNInstallJournal::Read(journalPath, journal, journalThere, &unread);
  if (!journalRead && journalThere && unread == ZNInstallJournal::Unread::kHeld) {
    // Held by someone now: a later uninstall reads it.
    ZN_LOG_ERROR(L"ZNSfxInstall: the installation journal cannot be read now: " << journalPath);
    return false;
  }
  if (journalRead && !KeepsToItsFolder(journal, ZNInstallPaths::Canonical(installFolder))) {
    ZN_LOG_ERROR(L"ZNSfxInstall: the installation journal names copies no installation made: " << journalPath);
    journalRead = false;
    unread = ZNInstallJournal::Unread::kDamaged;
  }
  // A journal that can never be read (damaged, or another program's file
  // under its name) would fail every uninstall and refuse every later
  // installation into the folder. It is set aside, its bytes kept beside
  // it, and the uninstall goes on with what the record names: the folders
  // of copies it may have named stay as they are (nothing in them is
  // removed), and the uninstall of a journal that was one reports failure,
  // as what it kept (copies, ini values) is not given back.
  bool journalSetAside = false;
  if (!journalRead && journalThere) {
    std::wstring aside;
    if (!ZNInstallJournal::SetAside(journalPath, aside)) {
      ZN_LOG_ERROR(L"ZNSfxInstall: an unreadable installation journal could not be set aside: " << journalPath);
      return false;
    }
    ZN_LOG_ERROR(L"ZNSfxInstall: the installation journal could not be read; it is kept at "
                 << aside << L", and what it names is not given back");
    journal = ZNInstallJournal::Contents();
    journalThere = false;
    journalSetAside = unread == ZNInstallJournal::Unread::kDamaged;
  }
  const bool cutShort = journalThere && !ZNFilePathUtils::IsExists(fullRecordPath);
  ZNUninstallRecord record;
  if (cutShort) {
    for (const std::wstring& entry : journal.made) ZNUninstallRecord::AppendEntry(record.entries, entry);
  } else if (!record.Read(fullRecordPath)) {
    return false;
  }
  // The copies by the path they go back to, as the walk spells it. A path
  // named twice (a copy named whole and never made, then made under a name
  // of its own; a file given back at once and copied again later) goes
  // back from the oldest copy made whole still there, which holds what
  // stood there before: every loop below gives back that one. One never
  // made whole (a run cut short while making it, or a file passed over)
  // stands for a file that did not change then.
  std::map<std::wstring, size_t> copyOf;
  const auto standsFor = [&journal](size_t i) {
    return journal.whole.count(journal.copies[i]) != 0 && ZNFilePathUtils::IsExistsFile(journal.copies[i].second);
  };
  // Each copy's place, spelt one way, asked of the file system once: the
  // copies of one place are found among its own, not among all the others
  // (a package that replaced thousands of files asked it millions of times).
  std::vector<std::wstring> places(journal.copies.size());
  std::map<std::wstring, std::vector<size_t>> copiesOfPlace;
  // A patch found another owner's file where the installation had left
  // another (or none), and copied it (an 'O' copy): the copies of the place
  // named before it hold what stood there earlier, which gave way to that
  // owner. Each such copy begins a new generation of its place's copies;
  // by place, the indices of those copies.
  std::map<std::wstring, std::vector<size_t>> marksOf;
  std::vector<bool> choosable(journal.copies.size(), false);
  for (size_t i = 0; i < journal.copies.size(); ++i) {
    const std::wstring path = ZNInstallPaths::Canonical(journal.copies[i].first);
    places[i] = ZNInstallPaths::Lower(path);
    copiesOfPlace[places[i]].push_back(i);
    choosable[i] = !path.empty() && !journal.copies[i].second.empty();
    if (choosable[i] && journal.tookPlace.count(journal.copies[i]) != 0) marksOf[places[i]].push_back(i);
  }
  // A copy's generation (the marks at or before it), and its place's last.
  const auto generationOf = [&marksOf, &places](size_t i) -> size_t {
    const auto marks = marksOf.find(places[i]);
    if (marks == marksOf.end()) return 0;
    return static_cast<size_t>(std::upper_bound(marks->second.begin(), marks->second.end(), i) -
                               marks->second.begin());
  };
  // Of an older generation than its place's last: what stood there gave
  // way to another owner's file since, and goes back only where nothing
  // stands.
  const auto heldBack = [&marksOf, &places, &generationOf](size_t i) {
    const auto marks = marksOf.find(places[i]);
    return marks != marksOf.end() && generationOf(i) < marks->second.size();
  };
  // The newest generation with a copy still there goes back first, from its
  // oldest copy still there; an older one only once none of the newer
  // stands any longer. Where none is there, the last copy (it went back).
  for (size_t i = 0; i < journal.copies.size(); ++i) {
    if (!choosable[i]) continue;
    const auto chosen = copyOf.emplace(places[i], i);
    if (chosen.second) continue;
    const size_t j = chosen.first->second;
    const bool jStands = standsFor(j);
    if (!jStands || (generationOf(i) > generationOf(j) && standsFor(i))) chosen.first->second = i;
  }
  const auto isChosen = [&copyOf, &places](size_t i) {
    const auto found = copyOf.find(places[i]);
    return found != copyOf.end() && found->second == i;
  };
  // A copy of an older generation than the one that goes back now waits.
  const auto waits = [&](size_t i) {
    const auto chosen = copyOf.find(places[i]);
    return chosen != copyOf.end() && generationOf(i) < generationOf(chosen->second);
  };
  std::vector<bool> givenBack(journal.copies.size(), false), tried(journal.copies.size(), false);
  bool copiesWhole = true;
  // The volumes of the places and copies looked at, each asked once.
  ZNInstallJournal::VolumeSerials serials;
  const Protection protection = Protect();
  const std::wstring installCanonical = ZNInstallPaths::Canonical(installFolder);
  // The later copies of the place a copy goes back to, of its generation
  // (what stood there after it was taken: a file a patch cut short wrote,
  // taken again by the next one) never go back once it did. They go first: an uninstall that
  // fails after this one went back would otherwise find the next copy of the
  // place the oldest still there, and put it back over what came back. One
  // that stays (someone holds it) keeps this copy from going back for now.
  const auto dropLaterCopies = [&](size_t i) {
    bool dropped = true;
    for (const size_t j : copiesOfPlace[places[i]]) {
      const std::wstring& later = journal.copies[j].second;
      if (j <= i || later.empty() || generationOf(j) != generationOf(i) ||
          !ZNFilePathUtils::IsExistsFile(later) || !LiesWhereSpelt(later, installCanonical, installResolved)) {
        continue;
      }
      // Its marks stay with any other name it has (a copy kept by identity).
      if (!ZNFilePathUtils::RemoveFile(later)) {
        ZN_LOG_WARN(L"ZNSfxInstall: uninstall could not remove a later copy of " << journal.copies[i].first << L": "
                                                                                << later);
        dropped = false;
      }
    }
    return dropped;
  };
  const auto giveBack = [&](size_t i) {
    tried[i] = true;
    const std::wstring& path = journal.copies[i].first;
    const std::wstring& copy = journal.copies[i].second;
    // A copy never made whole: the run ended while making it, before the
    // file changed, or a whole one passed over the file (which stayed its
    // owner's, and kept only the copy's name). Nothing goes back: what
    // there is of it goes with its folder, wherever the place lies.
    const auto whole = journal.whole.find(journal.copies[i]);
    if (!copy.empty() && whole == journal.whole.end()) return givenBack[i] = true;
    // The journal is a file others can write: what it names goes back only
    // where an entry of the record could lead, and only from the folder of
    // copies itself.
    if (!MayGiveBackTo(path, protection, installCanonical, installResolved)) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall gives nothing back to a place it may not change: " << path);
      return givenBack[i] = false;
    }
    if (copy.empty()) {
      // A folder a task removed: made again.
      givenBack[i] = ZNFilePathUtils::IsDirectory(path) || ZNFilePathUtils::CreateDirectories(path);
      return givenBack[i];
    }
    // A copy already gone went back in an earlier run.
    if (!ZNFilePathUtils::IsExistsFile(copy)) return givenBack[i] = true;
    if (whole->second != ZNInstallJournal::kAnySize && ZNFilePathUtils::FileSize(copy) != whole->second) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall puts back no copy that changed since it was made: " << copy);
      return givenBack[i] = false;
    }
    // A copy kept by identity is the user's file: changed through another
    // of its names it is still theirs, and goes back while it is that file.
    const auto identity = journal.keptAs.find(copy);
    if (identity != journal.keptAs.end()) {
      const ZNInstallJournal::Placed now = ZNInstallJournal::PlacedAt(copy, &serials);
      if (!now.there || now.volume != identity->second.volume || now.indexHigh != identity->second.indexHigh ||
          now.indexLow != identity->second.indexLow) {
        ZN_LOG_WARN(L"ZNSfxInstall: uninstall puts back no copy that is no longer the file it kept: " << copy);
        return givenBack[i] = false;
      }
    }
    if (!LiesWhereSpelt(copy, installCanonical, installResolved)) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall takes no copy reached through a link: " << copy);
      return givenBack[i] = false;
    }
    // A copy that is a hard link to the file in place (the run ended before
    // the walk removed it) is that file: its name alone goes, the file's
    // marks untouched. Moved, two names of one file would both stay. Only a
    // run cut short leaves one: a whole one keeps copies of the files the
    // walk replaced, and the look costs two opens a file.
    if (cutShort && ZNFilePathUtils::IsSameFile(copy, path)) {
      if (!dropLaterCopies(i)) return givenBack[i] = false;
      givenBack[i] = ::DeleteFileW(copy.c_str()) != FALSE;
      return givenBack[i];
    }
    // A copy of a file still in place as it was: the copy alone goes. Moved
    // over it, the file's marks would be lifted first, and with them those
    // of every other name it has (a third program's).
    if (UnchangedSinceCopied(copy, path)) {
      if (!dropLaterCopies(i)) return givenBack[i] = false;
      givenBack[i] = ZNFilePathUtils::RemoveFile(copy);
      return givenBack[i];
    }
    // Over a file only while it is the one the installation (or a patch of
    // it) left there: one that took its place since (a task removed ours,
    // another program wrote its own) is theirs. The copy then stays, named
    // in the journal, and the uninstall fails: neither is lost. A journal
    // that names nothing (older, or of a run cut short) puts it back over
    // whatever stands there; so does one a patch cut short left stale.
    const auto left = journal.placed.find(path);
    bool over = true;
    if (heldBack(i)) {
      // What stood there before another owner's file took the place goes
      // back only where nothing stands: the note speaks of what came later.
      if (ZNFilePathUtils::IsExists(path)) {
        ZN_LOG_WARN(L"ZNSfxInstall: uninstall puts no copy back over a file that took the installation's place: "
                    << path << L"; the copy stays at " << copy);
        return givenBack[i] = false;
      }
      over = false;
    } else if (left != journal.placed.end() && !left->second.stale) {
      const ZNInstallJournal::Placed now = ZNInstallJournal::PlacedAt(path, &serials);
      if (now.there && !now.SameFile(left->second)) {
        ZN_LOG_WARN(L"ZNSfxInstall: uninstall puts no copy back over a file that took the installation's place: "
                    << path << L"; the copy stays at " << copy);
        return givenBack[i] = false;
      }
      over = now.there || ZNFilePathUtils::IsExists(path);
    }
    const size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos && !ZNFilePathUtils::IsDirectory(path.substr(0, slash))) {
      ZNFilePathUtils::CreateDirectories(path.substr(0, slash));
    }
    if (!dropLaterCopies(i)) return givenBack[i] = false;
    const DWORD marks = over ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (over) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    const DWORD flags = over ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED : MOVEFILE_COPY_ALLOWED;
    givenBack[i] = MoveFileExW(copy.c_str(), path.c_str(), flags) != FALSE;
    if (!givenBack[i]) {
      const DWORD error = GetLastError();
      // What stays in place (held by someone) keeps its marks.
      if (marks != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path.c_str(), marks);
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall could not give back " << path << L" (" << error << L")");
    }
    return givenBack[i];
  };
  std::vector<std::wstring> entries;
  ZNUninstallRecord::ParseEntries(record.entries, entries);
  // The whole record is read before anything goes: a damaged block found
  // after the files would leave an installation half undone.
  std::map<std::wstring, std::wstring> metadata;
  std::vector<std::wstring> tasks;
  try {
    if (record.metadata.GetDataLength() != 0) {
      ZNUninstallRecord::ReadMap(record.metadata.data(), record.metadata.GetDataLength(), metadata);
    }
    if (record.tasks.GetDataLength() != 0) {
      ZNUninstallRecord::ReadLines(record.tasks.data(), record.tasks.GetDataLength(), tasks);
    }
  } catch (const std::exception&) {
    return false;
  }
  std::deque<ZNRegKey> keys;
  if (record.registry.GetDataLength() != 0 && !ZNRegInstall::DeserialRegFromBuffer(record.registry, keys)) {
    return false;
  }
  const IniWrites iniWrites = IniWritesOf(tasks, installFolder);
  // The files a run cut short wrote, by the path as the walk below spells
  // it: what it said it would write there ('T') and what it left there
  // ('M'). A journal that notes any names every file its run wrote: a file
  // at a named path that matches none is someone else's, saved there after
  // the run ended, and stays. An older journal notes none: what stands at
  // its paths goes, as it always did.
  const bool noted = cutShort && (!journal.written.empty() || !journal.left.empty());
  std::map<std::wstring, std::vector<ZNInstallJournal::Written>> runWrote;
  std::map<std::wstring, std::vector<ZNInstallJournal::Placed>> runLeft;
  const auto keyOf = [&installFolder](const std::wstring& path) {
    const std::wstring full = ZNFileName::IsCompletedPath(path) ? path : installFolder + L"\\" + path;
    return ZNInstallPaths::Lower(ZNInstallPaths::Canonical(full));
  };
  if (noted) {
    for (const auto& file : journal.written) {
      auto& notes = runWrote[keyOf(file.first)];
      notes.insert(notes.end(), file.second.begin(), file.second.end());
    }
    for (const auto& file : journal.left) {
      auto& notes = runLeft[keyOf(file.first)];
      notes.insert(notes.end(), file.second.begin(), file.second.end());
    }
  }
  const auto writtenByRun = [&](const std::wstring& path) {
    const std::wstring key = ZNInstallPaths::Lower(path);
    const auto wrote = runWrote.find(key);
    if (wrote != runWrote.end()) {
      for (const ZNInstallJournal::Written& file : wrote->second) {
        if (ZNInstallJournal::Written::Is(path, file)) return true;
      }
    }
    const auto left = runLeft.find(key);
    if (left == runLeft.end()) return false;
    const ZNInstallJournal::Placed now = ZNInstallJournal::PlacedAt(path, &serials);
    for (const ZNInstallJournal::Placed& placed : left->second) {
      if (now.SameFile(placed)) return true;
    }
    return false;
  };
  bool removeFolder = false;
  // Entries that could not be removed, newest first, with the path each
  // names: they stay in the record for a later uninstall.
  std::vector<std::pair<std::wstring, std::wstring>> remaining;
  // Entries that lead out of the folder through a link now: left alone.
  // Where the uninstall fails for another reason (a kept copy among them
  // that cannot go back) they stay listed with what remains, so that the
  // uninstall that finishes once the folder is back takes them too.
  std::vector<std::pair<std::wstring, std::wstring>> ledOut;
  struct Folder {
    std::wstring entry, path;
    int index;
  };
  std::vector<Folder> folders;
  const int count = static_cast<int>(entries.size());
  int index = 0;
  // Every entry is walked: a patch's own entries stand in front of the
  // folder's entry of the installation it patched, and those outside the
  // folder (shortcuts, start-up files) would stay behind otherwise.
  for (size_t i = entries.size(); i-- > 0; ++index) {
    std::wstring path = entries[i];
    const bool networkSpelled = ZNInstallPaths::IsNetworkOrDevice(path);
    if (ZNInstallPaths::HasDotElement(path)) {
      // "\\.\" is one too: a device path is never gone through.
      if (networkSpelled) remaining.emplace_back(entries[i], path);
      continue;
    }
    if (!ZNFileName::IsCompletedPath(path)) path = path.empty() ? installFolder : installFolder + L"\\" + path;
    // "C:" alone is the drive's current folder, not a path of the record's.
    if (path.size() == 2) continue;
    const bool relative = !ZNFileName::IsCompletedPath(entries[i]);
    // Decided and removed in the one spelling the system resolves it to.
    path = ZNInstallPaths::Canonical(path);
    // A path on another machine or through the device namespace reaches
    // places no local comparison knows (an admin share is the drive
    // itself). Only this user's own folders (redirected to a server) are
    // gone through there; anything else is not even looked at, stays in
    // the record and fails the uninstall.
    if (networkSpelled && (path.empty() || (!InsideAny(path, protection.ownSpelled) &&
                                            !InsideAny(path, protection.ownResolved)))) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall leaves an entry on the network alone: " << entries[i]);
      remaining.emplace_back(entries[i], path);
      continue;
    }
    // A ":" past the drive names a stream, and "folder::$INDEX_ALLOCATION"
    // is the folder itself: no installation makes such an entry.
    if (path.empty() || path.find(L':', 2) != std::wstring::npos || !ZNFilePathUtils::IsExists(path)) continue;
    // Decided by what the system opens: a junction or a subst drive on the
    // way leads somewhere else than the spelling says.
    const std::wstring resolved = ZNInstallPaths::FinalPath(path);
    // A mapped drive or a link can lead to the network too: what the
    // system opens decides again.
    if ((networkSpelled || ZNInstallPaths::IsNetworkOrDevice(resolved)) &&
        !InsideAny(resolved, protection.ownResolved)) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall leaves an entry on the network alone: " << path);
      remaining.emplace_back(entries[i], path);
      continue;
    }
    if (_wcsicmp(resolved.c_str(), installResolved.c_str()) == 0) {
      removeFolder = true;
      continue;
    }
    if (IsProtected(resolved, protection)) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall leaves a protected folder alone: " << path);
      continue;
    }
    // What the installation made in its folder is in its folder: an entry
    // that leads out of it through a link is someone else's.
    // A place where a kept copy goes back: the installation wrote a file
    // there, which the copy goes back over. Reached through a link now (the
    // user moved the folder to another drive and left a link), or with a
    // folder standing there (someone else's, empty or not), the copy cannot
    // go back: it stays, and the entry stays listed for a later uninstall.
    auto kept = copyOf.find(ZNInstallPaths::Lower(path));
    const bool keptPlace = kept != copyOf.end() && !journal.copies[kept->second].second.empty();
    if (relative && !ZNInstallPaths::IsInside(resolved, installResolved, true)) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall leaves what a link leads to alone: " << path);
      if (keptPlace && !givenBack[kept->second]) {
        copiesWhole = false;
        remaining.emplace_back(entries[i], path);
      } else {
        ledOut.emplace_back(entries[i], path);
      }
      continue;
    }
    if (ZNFilePathUtils::IsDirectory(path)) {
      if (keptPlace && !givenBack[kept->second]) {
        ZN_LOG_WARN(L"ZNSfxInstall: uninstall gives no copy back where a folder stands now: " << path);
        copiesWhole = false;
        remaining.emplace_back(entries[i], path);
        continue;
      }
      folders.push_back({entries[i], path, index});
      continue;
    }
    // A file of another owner the installation replaced: its copy goes
    // back in place of ours (once, though a patched record lists it twice).
    if (kept != copyOf.end()) {
      if (!givenBack[kept->second] && !giveBack(kept->second)) {
        copiesWhole = false;
        remaining.emplace_back(entries[i], path);
      }
      if (callback) callback(path, index, count, user);
      continue;
    }
    if (noted && !writtenByRun(path)) {
      ZN_LOG_WARN(L"ZNSfxInstall: the undo of a run cut short leaves a file it did not write: " << path);
      continue;
    }
    auto written = iniWrites.find(ZNInstallPaths::Lower(path));
    if (written != iniWrites.end() && !TakeOwnIniValues(path, written->second)) {
      if (callback) callback(path, index, count, user);
      continue;
    }
    if (!ZNFilePathUtils::RemoveFile(path) && ZNFilePathUtils::IsExists(path)) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall could not remove " << path << L" (" << GetLastError() << L")");
      remaining.emplace_back(entries[i], path);
    }
    if (callback) callback(path, index, count, user);
  }
  // A file of another owner the installation replaced, whose place is
  // empty now (a task of the installation or of a patch removed what stood
  // there): its copy goes back too, before the folders are taken. Nothing
  // is overwritten; a file someone put there since is theirs and stays. So
  // does a copy whose place the walk never went to (no entry of the record
  // names it: another owner's file a patch cut short replaced, or one a
  // failed patch could not put back, its place held): it goes back as any
  // copy does, over the file its note names (or, with none, over what the
  // patch left there), or the uninstall fails and keeps it. It is never
  // dropped with the folder of copies.
  for (size_t i = 0; i < journal.copies.size(); ++i) {
    if (givenBack[i] || tried[i] || journal.copies[i].second.empty() || !isChosen(i)) continue;
    if (!giveBack(i)) copiesWhole = false;
  }
  // A kept copy that did not go back by now (its place leads out through a
  // link, or is protected, or names no entry of the record) is all there
  // is of that file: the uninstall fails and keeps it, named in the
  // journal, which stays.
  for (size_t i = 0; i < journal.copies.size() && !cutShort; ++i) {
    if (givenBack[i] || journal.copies[i].second.empty() || (!isChosen(i) && !waits(i)) ||
        journal.whole.count(journal.copies[i]) == 0 || !ZNFilePathUtils::IsExistsFile(journal.copies[i].second)) {
      continue;
    }
    ZN_LOG_WARN(L"ZNSfxInstall: uninstall keeps a copy that did not go back: " << journal.copies[i].second
                                                                             << L" of " << journal.copies[i].first);
    copiesWhole = false;
  }
  // Folders after every file, the deepest first: a patch's files stand in
  // front of the folders of the installation it patched. A folder we made
  // goes only once empty: what others put in it since (another product
  // installed inside, a user's file) is theirs.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.path.size() > b.path.size(); });
  for (const Folder& folder : folders) {
    if (!ZNInstallPaths::RemoveEmptyFolder(folder.path) && ZNFilePathUtils::IsExists(folder.path)) {
      for (const auto& left : remaining) {
        if (ZNInstallPaths::IsInside(left.second, folder.path, true)) {
          remaining.emplace_back(folder.entry, folder.path);
          break;
        }
      }
    }
    if (callback) callback(folder.path, folder.index, count, user);
  }
  // What the tasks wrote into ini files that were there goes back, newest
  // first, where no one wrote over it since.
  bool iniWhole = true;
  for (size_t i = journal.ini.size(); i-- > 0;) {
    // Written back only where a copy could go back: the entry names the
    // file, the value and what the key must hold, all of its writer's
    // choosing.
    if (!MayGiveBackTo(journal.ini[i].file, protection, installCanonical, installResolved)) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall gives no value back into an ini it may not change: "
                  << journal.ini[i].file);
      iniWhole = false;
      continue;
    }
    if (!ZNInstallIni::Undo(journal.ini[i])) {
      ZN_LOG_WARN(L"ZNSfxInstall: uninstall could not give back a value in " << journal.ini[i].file);
      iniWhole = false;
    }
  }
  if (cutShort) {
    // What the run had replaced, or its tasks removed, comes back; then its
    // registry changes go back, newest first.
    for (size_t i = journal.copies.size(); i-- > 0;) {
      if (!givenBack[i] && !giveBack(i)) copiesWhole = false;
    }
    bool registryWhole = true;
    for (size_t i = journal.registry.size(); i-- > 0;) {
      registryWhole = ZNRegInstall::UndoKey(journal.registry[i].first, journal.registry[i].second) && registryWhole;
    }
    // Anything left keeps the journal whole for a later run: undoing again
    // what went already changes nothing.
    if (!remaining.empty() || !copiesWhole || !registryWhole || !iniWhole) return false;
    for (const std::wstring& folder : journal.folders) {
      RemoveCopyFolder(folder, LiesWhereSpelt(folder, installCanonical, installResolved));
    }
    if (!ZNFilePathUtils::RemoveFile(journalPath) && ZNFilePathUtils::IsExists(journalPath)) return false;
    if (removeFolder && !IsProtected(installResolved, protection)) ZNInstallPaths::RemoveEmptyFolder(installFolder);
    return true;
  }
  // The inverses not wholly undone stay in the record, as files do.
  ZNBuffer<unsigned char> registryLeft;
  try {
    if (!keys.empty() && !ZNRegInstall::Uninstall(record.registry, RecordType(metadata), registryLeft) &&
        registryLeft.GetDataLength() == 0) {
      return false;
    }
  } catch (const std::exception& error) {
    // The record stays whole: a later uninstall undoes the registry again
    // (what was undone already comes to the same) and finishes.
    ZN_LOG_ERROR(L"ZNSfxInstall: uninstall stopped in the registry: " << error.what());
    return false;
  }
  if (!remaining.empty() || registryLeft.GetDataLength() != 0 || !iniWhole || !copiesWhole) {
    // What stays is kept for a later uninstall (the ini values in the
    // journal, which stays too).
    remaining.insert(remaining.end(), ledOut.begin(), ledOut.end());
    ZNUninstallRecord rest = record;
    rest.entries.SetDataLength(0);
    if (removeFolder) ZNUninstallRecord::AppendEntry(rest.entries, std::wstring());
    for (size_t i = remaining.size(); i-- > 0;) ZNUninstallRecord::AppendEntry(rest.entries, remaining[i].first);
    rest.registry = registryLeft;
    if (!rest.Write(fullRecordPath)) ZN_LOG_ERROR(L"ZNSfxInstall: the record of what remains was not written");
    return false;
  }
  // The copies went back; the journal goes before the record, which a run
  // would otherwise take for an installation cut short.
  if (journalThere) {
    for (const std::wstring& folder : journal.folders) {
      RemoveCopyFolder(folder, LiesWhereSpelt(folder, installCanonical, installResolved));
    }
    if (!ZNFilePathUtils::RemoveFile(journalPath) && ZNFilePathUtils::IsExists(journalPath)) return false;
  }
  if (!ZNFilePathUtils::RemoveFile(fullRecordPath) && ZNFilePathUtils::IsExists(fullRecordPath)) return false;
  if (removeFolder && !IsProtected(installResolved, protection)) ZNInstallPaths::RemoveEmptyFolder(installFolder);
  // Done as far as the record goes; what an unreadable journal kept (the
  // journal set aside names it) did not go back.
  return !journalSetAside;
}

bool ZNSfxInstall::RepackByUninstall(ZNTocNode& root, std::shared_ptr<ZNPackerPolicy> policy,
                                     const std::wstring& recordPath, const std::wstring& installFolder) {
  if (!policy) policy = std::make_shared<ZNPackerPolicy>();
  ZNUninstallRecord record;
  if (!record.Read(recordPath)) return false;
  // Inline data holds at most 4096 bytes; metadata has no other place, so
  // too much of it fails the repack before anything is appended.
  if (record.version >= 2 && record.metadata.GetDataLength() > kInlineLimit) return false;
  std::vector<std::wstring> entries;
  ZNUninstallRecord::ParseEntries(record.entries, entries);
  ZNSpecialFolderMap map;
  map.AddCustom(L"install", installFolder);
  const ZNReverseSpecialMap reverse(map);
  std::wstring install = installFolder;
  ZNFileName::NormalizePath(install, ZNFileName::kTrimTrailingDelimiters);
  for (size_t i = entries.size(); i-- > 0;) {
    std::wstring path = entries[i];
    if (ZNInstallPaths::HasDotElement(path)) continue;
    if (!ZNFileName::IsCompletedPath(path)) path = path.empty() ? install : install + L"\\" + path;
    std::wstring key, rest;
    if (!reverse.MaxMatchSplit(path, key, rest)) continue;
    AddEntry(root, *policy, map, key, rest);
  }
  const ZNCompressCodeType codec = policy->GetDefaultCodec();
  if (record.version == 1) {
    if (record.registry.GetDataLength() == 0) return true;
    std::deque<ZNRegKey> keys;
    if (!ZNRegInstall::DeserialRegFromBuffer(record.registry, keys)) return false;
    for (ZNRegKey& key : keys) {
      try {
        key = ZNRegInstall::GenerateAntiReg(key, false, false, kRegInstallDefaultView);
        reverse.MarkKey(key);
      } catch (const std::exception& error) {
        ZN_LOG_WARN(L"ZNSfxInstall: repack keeps a key as recorded: " << error.what());
      }
    }
    DropMarks(keys);
    ZNBuffer<unsigned char> list;
    ZNRegInstall::SerialRegToBuffer(keys, list);
    root.GetSubNodes().push_back(DataNode(root, L"##reg##.bin", list, ZN_NODE_DATA, codec));
    return true;
  }
  if (record.metadata.GetDataLength() != 0) {
    root.GetSubNodes().push_back(DataNode(root, L"znmeta", record.metadata, ZN_NODE_INLINE, codec));
  }
  if (record.tasks.GetDataLength() != 0) {
    const bool inlined = record.tasks.GetDataLength() <= kInlineLimit;
    root.GetSubNodes().push_back(
        DataNode(root, L"##tasks##.txt", record.tasks, inlined ? ZN_NODE_INLINE : ZN_NODE_DATA, codec));
  }
  if (record.regText.GetDataLength() != 0) {
    root.GetSubNodes().push_back(DataNode(root, L"##reg##.reg", record.regText, ZN_NODE_DATA, codec));
  }
  return true;
}

}  // namespace ZnLib
