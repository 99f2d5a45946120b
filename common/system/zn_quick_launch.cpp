/*
 * Writes and reads Windows shell links through the COM shell link object. The creating calls end
 * in the longest CreateQuickLaunch, which settles the working directory, folder and file name,
 * fills the link in memory and saves it last. The reading calls check the file, load it and copy
 * its fields out, either into a ZNShortCutInfo with paths as stored or into strings with
 * environment variables expanded. COM must be initialised on the calling thread first, which the
 * ZNQuickLaunch constructor sees to and its destructor undoes.
 */
#include "common/system/zn_quick_launch.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_staged_file.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_shell_utils.h"

namespace ZnLib {

namespace {

const wchar_t kLinkExtension[] = L".lnk";
// Read access with sharing mode 0x30, as the link readers have always opened links.
const DWORD kLoadMode = 0x30;

// The two interfaces of one shell link object, released together.
class ShellLink {
 public:
  // Needs COM initialised on this thread. A failure is not reported here: it leaves a null
  // pointer, so callers test ok() before they use either interface.
  ShellLink() {
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link_))) ||
        link_ == nullptr) {
      link_ = nullptr;
      return;
    }
    // When this fails, link_ stays set and the destructor still releases it.
    if (FAILED(link_->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file_)))) {
      file_ = nullptr;
    }
  }
  ~ShellLink() {
    if (file_ != nullptr) file_->Release();
    if (link_ != nullptr) link_->Release();
  }
  // A copy would release the same two references a second time.
  ShellLink(const ShellLink&) = delete;
  ShellLink& operator=(const ShellLink&) = delete;

  bool ok() const { return link_ != nullptr && file_ != nullptr; }
  // Both getters lend the pointer without adding a reference: callers must not release it or keep
  // it longer than this object.
  IShellLinkW* link() const { return link_; }
  IPersistFile* file() const { return file_; }

 private:
  IShellLinkW* link_ = nullptr;
  IPersistFile* file_ = nullptr;
};

// Both readers call this before they create a COM object, so a missing file or another extension
// fails early. The case of the extension doesn't matter: "Tool.LNK" passes.
bool IsLinkFile(const std::wstring& path) {
  if (!ZNFilePathUtils::IsExistsFile(path)) return false;
  const std::wstring extension = ZNFilePathUtils::Extension(path);
  return !extension.empty() && ZNStringUtils::CompareNoCase(extension, kLinkExtension) == 0;
}

}  // namespace

ZNQuickLaunch::ZNQuickLaunch() : comInitialized_(false) {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE still counts one initialisation to undo; RPC_E_CHANGED_MODE (a
  // caller's multi-threaded apartment) counts none.
  comInitialized_ = result == S_OK || result == S_FALSE;
}

// COM counts initialisations per thread, so the object has to be destroyed on the thread that made
// it.
ZNQuickLaunch::~ZNQuickLaunch() {
  if (comInitialized_) CoUninitialize();
}

// Returns true only when the link has been saved. The path and folder checks come before the COM
// object is made, but a folder created on the way stays even if a later step fails.
bool ZNQuickLaunch::CreateQuickLaunch(const std::wstring& target, const std::wstring& arguments,
                                      const std::wstring& description, const std::wstring& linkPath,
                                      const std::wstring& iconPath, int iconIndex,
                                      const wchar_t* workingDirectory, bool overwrite) {
  (void)overwrite;  // the save replaces an existing link either way
  if (target.empty() || linkPath.empty()) return false;
  std::wstring workDir;
  // Null means the folder of the target, while an empty string is taken as given and stores an
  // empty working directory.
  if (workingDirectory != nullptr) {
    workDir = workingDirectory;
  } else if (!ZNFileSystemUtils::GetOnlyDirPrefix(target, workDir)) {
    return false;
  }
  std::wstring name;
  std::wstring folder;
  if (!ZNFileSystemUtils::GetOnlyName(linkPath, name) || name.empty() ||
      !ZNFileSystemUtils::GetOnlyDirPrefix(linkPath, folder)) {
    return false;
  }
  // Trimmed so that the join below puts exactly one delimiter between folder and name.
  ZNFileName::NormalizePath(folder, ZNFileName::kTrimTrailingDelimiters);
  if (!ZNFilePathUtils::IsExists(folder)) ZNFileSystemUtils::CreateComplexDirectory(folder);
  // Decides for the creation above as well, whose result is not looked at, and refuses a path
  // where something other than a folder already stands.
  if (!ZNFilePathUtils::IsDirectory(folder)) return false;
  std::wstring path = folder + ZNFileName::GetDirDelimiter() + name;

  ShellLink shell;
  if (!shell.ok()) return false;
  IShellLinkW* link = shell.link();
  link->SetPath(target.c_str());
  link->SetWorkingDirectory(workDir.c_str());
  if (!iconPath.empty()) {
    // With no icon file given, the icon comes from the target itself; a negative index then leaves
    // the link's icon unset.
    link->SetIconLocation(iconPath.c_str(), 0);
  } else if (iconIndex >= 0) {
    link->SetIconLocation(target.c_str(), iconIndex);
  }
  link->SetArguments(arguments.c_str());
  link->SetDescription(description.c_str());

  // The search covers the whole path, so the dot may lie in a folder name. For "D:\my.apps\Tool"
  // the tail is ".apps\Tool", which differs from ".lnk", and the extension is added; "Tool.v2"
  // likewise becomes "Tool.v2.lnk".
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos ||
      ZNStringUtils::CompareNoCase(path.substr(dot), kLinkExtension) != 0) {
    path += kLinkExtension;
  }
  // With nothing at the path there is no old link to preserve, so the save goes straight to the
  // final name.
  if (!ZNFilePathUtils::IsExists(path)) {
    return SUCCEEDED(shell.file()->Save(path.c_str(), TRUE));
  }
  // The old link stays until the new one is complete. The shell saves the
  // side file by its name and closes it, so between the steps nobody holds
  // it: another writer's could not be told from a leftover, and taking one
  // over would let that writer put this one's empty file in place. Each
  // writer has a side name of its own; the last to finish leaves its link.
  ZNStagedFile fresh(path, ZNStagedFile::Name::kOwn, L".new");
  return fresh.CreateEmpty() && SUCCEEDED(shell.file()->Save(fresh.StagedPath().c_str(), TRUE)) &&
         fresh.Commit();
}

// The working directory is passed as a non-null pointer, so an empty one in info stays empty and
// is not replaced by the target's folder.
bool ZNQuickLaunch::CreateQuickLaunch(const std::wstring& linkPath, ZNShortCutInfo& info) {
  return CreateQuickLaunch(info.targetPath, info.arguments, info.description, linkPath,
                           info.iconPath, info.iconIndex, info.workingDirectory.c_str(), true);
}

bool ZNQuickLaunch::CreateSpecialQuickLaunch(const std::wstring& target,
                                             const std::wstring& arguments,
                                             const std::wstring& description,
                                             const std::wstring& linkName, int csidl, int iconIndex,
                                             const std::wstring& subFolder,
                                             const wchar_t* workingDirectory) {
  std::wstring folder = ZNShellUtils::GetSpecialFolderPath(csidl);
  if (folder.empty()) return false;
  // Names are appended directly, so each part must end in a delimiter first: "C:\Menu" with
  // subfolder "Tools" and link name "App" gives "C:\Menu\Tools\App". CreateQuickLaunch then
  // creates a missing subfolder and adds the extension.
  ZNFileName::NormalizePath(folder, ZNFileName::kAddTrailingDelimiter);
  if (!subFolder.empty()) {
    folder += subFolder;
    ZNFileName::NormalizePath(folder, ZNFileName::kAddTrailingDelimiter);
  }
  return CreateQuickLaunch(target, arguments, description, folder + linkName, std::wstring(),
                           iconIndex, workingDirectory, true);
}

// Only the target is cleared up front; any other field the link does not yield keeps the value the
// caller had in info. The result is true only when a target was found.
bool ZNQuickLaunch::ParseLinkFile(const std::wstring& linkPath, ZNShortCutInfo& info) {
  info.targetPath.clear();
  if (!IsLinkFile(linkPath)) return false;
  ShellLink shell;
  if (!shell.ok()) return false;
  if (FAILED(shell.file()->Load(linkPath.c_str(), kLoadMode))) return false;
  IShellLinkW* link = shell.link();
  // Shared by all the text fields and sized for the longest, 1024 characters. It is emptied before
  // each call so that a call which writes nothing can't pass on the previous field's text.
  wchar_t text[1024];
  text[0] = L'\0';
  // The raw form keeps environment variables such as %windir% unexpanded, and they reach info that
  // way.
  if (SUCCEEDED(link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) info.targetPath = text;
  text[0] = L'\0';
  if (link->GetWorkingDirectory(text, MAX_PATH) == S_OK) info.workingDirectory = text;
  text[0] = L'\0';
  if (link->GetArguments(text, 1024) == S_OK) info.arguments = text;
  text[0] = L'\0';
  if (link->GetDescription(text, 1024) == S_OK) info.description = text;
  text[0] = L'\0';
  int icon = 0;
  if (link->GetIconLocation(text, MAX_PATH, &icon) == S_OK) {
    info.iconPath = text;
    info.iconIndex = icon;
  }
  WORD hotkey = 0;
  if (link->GetHotkey(&hotkey) == S_OK) info.hotkey = hotkey;
  int show = 0;
  if (link->GetShowCmd(&show) == S_OK) info.showCommand = show;
  return !info.targetPath.empty();
}

bool ZNQuickLaunch::ParseLinkFile(const std::wstring& linkPath, std::wstring& target,
                                  std::wstring& arguments, std::wstring& workingDirectory) {
  unsigned long attributes = 0;
  return ParseLinkFile(linkPath, target, arguments, workingDirectory, attributes);
}

bool ZNQuickLaunch::ParseLinkFile(const std::wstring& linkPath, std::wstring& target) {
  std::wstring arguments;
  std::wstring workingDirectory;
  unsigned long attributes = 0;
  return ParseLinkFile(linkPath, target, arguments, workingDirectory, attributes);
}

bool ZNQuickLaunch::ParseLinkFile(const std::wstring& linkPath, std::wstring& target,
                                  unsigned long& attributes) {
  std::wstring arguments;
  std::wstring workingDirectory;
  return ParseLinkFile(linkPath, target, arguments, workingDirectory, attributes);
}

// The other string overloads end here. The three strings are cleared even on failure, but
// attributes is written only when the path is read, so callers should set it beforehand.
bool ZNQuickLaunch::ParseLinkFile(const std::wstring& linkPath, std::wstring& target,
                                  std::wstring& arguments, std::wstring& workingDirectory,
                                  unsigned long& attributes) {
  target.clear();
  arguments.clear();
  workingDirectory.clear();
  if (!IsLinkFile(linkPath)) return false;
  ShellLink shell;
  if (!shell.ok()) return false;
  if (FAILED(shell.file()->Load(linkPath.c_str(), kLoadMode))) return false;
  IShellLinkW* link = shell.link();
  wchar_t text[MAX_PATH];
  text[0] = L'\0';
  WIN32_FIND_DATAW found;
  ZeroMemory(&found, sizeof(found));
  if (link->GetPath(text, MAX_PATH, &found, SLGP_RAWPATH) == S_OK) {
    target = ZNShellUtils::GetEnvironmentRealPath(text);
    // These attributes come from the data stored in the link, not from a look at the target on
    // disk.
    attributes = found.dwFileAttributes;
  }
  text[0] = L'\0';
  if (link->GetWorkingDirectory(text, MAX_PATH) == S_OK)
    workingDirectory = ZNShellUtils::GetEnvironmentRealPath(text);
  text[0] = L'\0';
  if (link->GetArguments(text, MAX_PATH) == S_OK) arguments = text;
  return !target.empty();
}

}  // namespace ZnLib
