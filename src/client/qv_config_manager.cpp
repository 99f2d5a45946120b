/*
 * Holds the settings in memory between a load and a save, and reaches two stores: the INI file
 * through small read and write helpers, and the Run key through RegKey. LoadFrom remembers the
 * path and fills the fields, the typed getters and setters map a (section, key) pair to a field,
 * and Save writes to the remembered path. A load must come before Save: without one the path is
 * empty and auto_run_ is 0, so Save would write no file and delete the Run value.
 */
#include "src/client/qv_config_manager.h"

#include <windows.h>

#include <vector>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_utils.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {

namespace {

// Below HKEY_CURRENT_USER, so changing it needs no administrator rights.
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kRunValueName[] = L"QVTeacher.exe";
const wchar_t kDefaultVersion[] = L"0.0.0.0";

constexpr int kDefaultAgentPort1 = 9500;
constexpr int kDefaultAgentPort2 = 9501;
constexpr int kDefaultAgentPort3 = 9502;
constexpr int kDefaultLocalServerPort = 9183;
constexpr int kDefaultUdpPort1 = 9400;
constexpr int kDefaultUdpPort2 = 9401;

// Owns one registry handle and closes it on every way out of a function. Copying is off because
// two owners would close the same handle twice.
class RegKey {
 public:
  RegKey() : key_(nullptr) {}
  ~RegKey() {
    if (key_) RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  // For the out parameter of an open or create call. Use it once per object: a second handle
  // stored here would overwrite the first, which then is never closed.
  HKEY* Receive() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_;
};

// The quotes keep a path with spaces together when Windows runs the value as a command line.
// SetAutoRun writes this text and IsAutoRun compares with it, so both must take it from here.
std::wstring QuotedProgramPath() {
  return ZNFileName::GetQuotedFilePath(ZNSharedLibrary::GetModuleFullName(nullptr));
}

// Opens the key, or creates it if it is missing. The rights cover reading the present value and
// writing a new one.
LONG OpenRunKeyCreating(RegKey& key) {
  return RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0,
                         KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.Receive(), nullptr);
}

// Asks twice: first for type and size, then for the data. A missing value, a type that isn't one
// of the two string types, or a value that grew between the calls gives false and leaves `value`
// as it was. A REG_EXPAND_SZ text is returned as stored, with its variables not expanded.
bool ReadStringValue(HKEY key, const std::wstring& name, std::wstring& value) {
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  // The registry doesn't promise a terminating null, so one more zeroed character follows the
  // data: 20 bytes get 20 / 2 + 1 = 11 characters, and the last stays zero.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer.data()), &bytes) != ERROR_SUCCESS) {
    return false;
  }
  // Copies up to the first null, so a stored terminator doesn't become part of the text and spoil
  // the comparison with the program path.
  value.assign(buffer.data());
  return true;
}

std::wstring ReadText(const std::wstring& path, const wchar_t* section, const wchar_t* key,
                      const wchar_t* fallback) {
  // Without a data folder there is no file: an empty path would send the INI
  // functions to the Windows folder.
  if (path.empty()) return fallback;
  // Room for kTextMax characters and the null; a text of 300 characters is cut to 259.
  wchar_t text[QVConfigManager::kTextMax + 1] = {};
  GetPrivateProfileStringW(section, key, fallback, text, QVConfigManager::kTextMax + 1,
                           path.c_str());
  return text;
}

// Windows parses the number: leading digits count and the rest is dropped, so "12abc" gives 12.
// The result comes back unsigned, and the cast makes a stored -5 negative again.
int ReadInt(const std::wstring& path, const wchar_t* section, const wchar_t* key,
            int fallback) {
  if (path.empty()) return fallback;
  return static_cast<int>(GetPrivateProfileIntW(section, key, fallback, path.c_str()));
}

// A port of 0 means "not chosen": the default takes its place.
int ReadPort(const std::wstring& path, const wchar_t* section, const wchar_t* key,
             int fallback) {
  const int port = ReadInt(path, section, key, fallback);
  return port == 0 ? fallback : port;
}

// Replaces or adds this one key and leaves the rest of the file, so keys the class doesn't know
// survive a Save. Save checks for an empty path before it calls this.
void WriteText(const std::wstring& path, const wchar_t* section, const wchar_t* key,
               const std::wstring& value) {
  WritePrivateProfileStringW(section, key, value.c_str(), path.c_str());
}

void WriteInt(const std::wstring& path, const wchar_t* section, const wchar_t* key, int value) {
  WriteText(path, section, key, std::to_wstring(value));
}

bool Is(const std::wstring& section, const std::wstring& key, const wchar_t* want_section,
        const wchar_t* want_key) {
  return section == want_section && key == want_key;
}

}  // namespace

// The zeros only mean that nothing was loaded yet; the real defaults come with LoadFrom, even when
// there is no file.
QVConfigManager::QVConfigManager()
    : auto_update_(0),
      auto_run_(0),
      topmost_(0),
      exit_type_(0),
      dev_tools_(0),
      agent_enable_(0),
      agent_need_update_(0),
      agent_port1_(0),
      agent_port2_(0),
      agent_port3_(0),
      local_server_port_(0),
      udp_port1_(0),
      udp_port2_(0),
      run_value_name_(kRunValueName) {}

QVConfigManager::~QVConfigManager() = default;

QVConfigManager& QVConfigManager::Instance() {
  static QVConfigManager instance;
  return instance;
}

bool QVConfigManager::Load() { return LoadFrom(QVPathUtils::GetConfigFilePath()); }

// Refills every setting, so changes that were not saved are lost.
bool QVConfigManager::LoadFrom(const std::wstring& path_to_read) {
  file_path_ = path_to_read;
  const std::wstring& path = file_path_;
  cur_version_ = ReadText(path, L"VERSION", L"CurVersion", kDefaultVersion);
  auto_update_ = ReadInt(path, L"SETTING", L"AutoUpdate", 1);
  // Comes from the registry, so a Save without changes keeps the state found here. A Run value
  // with another program's path counts as 0, and a later Save deletes it unless auto-run is
  // switched on first.
  auto_run_ = IsAutoRun() ? 1 : 0;
  topmost_ = ReadInt(path, L"SETTING", L"Topmost", 0);
  exit_type_ = ReadInt(path, L"SETTING", L"ExitType", 1);
  dev_tools_ = ReadInt(path, L"DEVTOOLS", L"Enable", 0);
  agent_enable_ = ReadInt(path, L"AGENT", L"Enable", 1);
  agent_version_ = ReadText(path, L"AGENT", L"Version", kDefaultVersion);
  agent_need_update_ = ReadInt(path, L"AGENT", L"NeedUpdate", 0);
  agent_port1_ = ReadPort(path, L"AGENT", L"Port1", kDefaultAgentPort1);
  agent_port2_ = ReadPort(path, L"AGENT", L"Port2", kDefaultAgentPort2);
  agent_port3_ = ReadPort(path, L"AGENT", L"Port3", kDefaultAgentPort3);
  local_server_port_ = ReadPort(path, L"LOCALSERVER", L"Port", kDefaultLocalServerPort);
  udp_port1_ = ReadPort(path, L"UDP", L"Port1", kDefaultUdpPort1);
  udp_port2_ = ReadPort(path, L"UDP", L"Port2", kDefaultUdpPort2);
  udp_max_sessions_ = ReadInt(path, L"UDP", L"MaxSessions", 0);
  udp_max_sessions_per_address_ = ReadInt(path, L"UDP", L"MaxSessionsPerAddress", 0);
  return true;
}

bool QVConfigManager::Save() {
  const std::wstring& path = file_path_;
  const bool writable = !path.empty();
  if (writable) {
    // The INI functions don't make folders; a fresh profile has none yet.
    const std::wstring folder = ZNFileName::GetDirectory(path);
    if (!ZNFilePathUtils::IsDirectory(folder)) ZNFilePathUtils::CreateDirectories(folder);
    WriteText(path, L"VERSION", L"CurVersion", cur_version_);
    WriteInt(path, L"SETTING", L"AutoUpdate", auto_update_);
  }
  // Outside the file checks because this choice lives in the registry: it is applied even when
  // there is no path to write to.
  SetAutoRun(auto_run_ != 0);
  if (writable) {
    WriteInt(path, L"SETTING", L"Topmost", topmost_);
    WriteInt(path, L"SETTING", L"ExitType", exit_type_);
    WriteInt(path, L"DEVTOOLS", L"Enable", dev_tools_);
    WriteText(path, L"AGENT", L"Version", agent_version_);
    WriteInt(path, L"AGENT", L"Enable", agent_enable_);
    WriteInt(path, L"AGENT", L"NeedUpdate", agent_need_update_);
    WriteInt(path, L"AGENT", L"Port1", agent_port1_);
    WriteInt(path, L"AGENT", L"Port2", agent_port2_);
    WriteInt(path, L"AGENT", L"Port3", agent_port3_);
    WriteInt(path, L"LOCALSERVER", L"Port", local_server_port_);
    WriteInt(path, L"UDP", L"Port1", udp_port1_);
    WriteInt(path, L"UDP", L"Port2", udp_port2_);
  }
  return true;
}

std::wstring QVConfigManager::GetStringValue(const std::wstring& section,
                                             const std::wstring& key) const {
  if (Is(section, key, L"VERSION", L"CurVersion")) return cur_version_;
  if (Is(section, key, L"AGENT", L"Version")) return agent_version_;
  return std::wstring();
}

bool QVConfigManager::GetBoolValue(const std::wstring& section, const std::wstring& key) const {
  if (Is(section, key, L"SETTING", L"AutoUpdate")) return auto_update_ != 0;
  // Asked of the registry, not of auto_run_: after SetBoolValue switches auto-run on, the old
  // answer stays until Save has written the Run value.
  if (Is(section, key, L"SETTING", L"AutoRun")) return IsAutoRun();
  if (Is(section, key, L"SETTING", L"Topmost")) return topmost_ != 0;
  if (Is(section, key, L"DEVTOOLS", L"Enable")) return dev_tools_ != 0;
  if (Is(section, key, L"AGENT", L"Enable")) return agent_enable_ != 0;
  return false;
}

// An unknown pair also gives 0, so a caller can't tell a misspelt key from a stored 0.
int QVConfigManager::GetIntValue(const std::wstring& section, const std::wstring& key) const {
  if (Is(section, key, L"SETTING", L"ExitType")) return exit_type_;
  if (Is(section, key, L"AGENT", L"Port1")) return agent_port1_;
  if (Is(section, key, L"AGENT", L"Port2")) return agent_port2_;
  if (Is(section, key, L"AGENT", L"Port3")) return agent_port3_;
  if (Is(section, key, L"LOCALSERVER", L"Port")) return local_server_port_;
  if (Is(section, key, L"UDP", L"Port1")) return udp_port1_;
  if (Is(section, key, L"UDP", L"Port2")) return udp_port2_;
  if (Is(section, key, L"UDP", L"MaxSessions")) return udp_max_sessions_;
  if (Is(section, key, L"UDP", L"MaxSessionsPerAddress")) return udp_max_sessions_per_address_;
  // Read as a number here, but set through SetBoolValue.
  if (Is(section, key, L"AGENT", L"NeedUpdate")) return agent_need_update_;
  return 0;
}

// The pairs differ, so at most one of them matches; for any other pair `field` stays null and
// nothing changes.
bool QVConfigManager::SetStringValue(const std::wstring& section, const std::wstring& key,
                                     const std::wstring& value) {
  std::wstring* field = nullptr;
  if (Is(section, key, L"VERSION", L"CurVersion")) field = &cur_version_;
  if (Is(section, key, L"AGENT", L"Version")) field = &agent_version_;
  if (!field) return false;
  *field = value;
  return true;
}

// A port set to 0 is kept and saved as 0, and the next load turns it into its default.
bool QVConfigManager::SetIntValue(const std::wstring& section, const std::wstring& key,
                                  int value) {
  int* field = nullptr;
  if (Is(section, key, L"SETTING", L"ExitType")) field = &exit_type_;
  if (Is(section, key, L"AGENT", L"Port1")) field = &agent_port1_;
  if (Is(section, key, L"AGENT", L"Port2")) field = &agent_port2_;
  if (Is(section, key, L"AGENT", L"Port3")) field = &agent_port3_;
  // The settings window sets the local server port under this pair.
  if (Is(section, key, L"AGENT", L"Port")) field = &local_server_port_;
  if (!field) return false;
  *field = value;
  return true;
}

// Flags are kept as 1 or 0, the form Save writes to the file.
bool QVConfigManager::SetBoolValue(const std::wstring& section, const std::wstring& key,
                                   bool value) {
  int* field = nullptr;
  if (Is(section, key, L"SETTING", L"AutoUpdate")) field = &auto_update_;
  if (Is(section, key, L"SETTING", L"AutoRun")) field = &auto_run_;
  if (Is(section, key, L"SETTING", L"Topmost")) field = &topmost_;
  if (Is(section, key, L"AGENT", L"NeedUpdate")) field = &agent_need_update_;
  if (Is(section, key, L"AGENT", L"Enable")) field = &agent_enable_;
  if (!field) return false;
  *field = value ? 1 : 0;
  return true;
}

// Opening creates a missing Run key, so a user without one gets an empty key and the answer false.
bool QVConfigManager::IsAutoRun() const {
  RegKey key;
  if (OpenRunKeyCreating(key) != ERROR_SUCCESS) return false;
  std::wstring value;
  return ReadStringValue(key.Get(), run_value_name_, value) &&
         ZNStringUtils::CompareNoCase(value, QuotedProgramPath()) == 0;
}

// Changes the registry at once but not auto_run_, which the next Save applies again; a direct call
// lasts only if the two agree.
bool QVConfigManager::SetAutoRun(bool on) const {
  RegKey key;
  if (on) {
    if (OpenRunKeyCreating(key) != ERROR_SUCCESS) return false;
    const std::wstring wanted = QuotedProgramPath();
    std::wstring value;
    // A value that already names this program, in whatever case, is left as it is.
    if (ReadStringValue(key.Get(), run_value_name_, value) &&
        ZNStringUtils::CompareNoCase(value, wanted) == 0) {
      return true;
    }
    // The size is in bytes and includes the null: a quoted path of 10 characters takes (10 + 1) *
    // 2 = 22.
    const DWORD bytes = static_cast<DWORD>((wanted.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.Get(), run_value_name_.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wanted.c_str()), bytes) == ERROR_SUCCESS;
  }
  // Opens without creating, so that switching off never leaves a new key behind.
  const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.Receive());
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  // A value that isn't there is as off as a deleted one.
  const LONG deleted = RegDeleteValueW(key.Get(), run_value_name_.c_str());
  return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}

void QVConfigManager::SetRunValueNameForTesting(const std::wstring& name) {
  run_value_name_ = name;
}

}  // namespace ZnLib
