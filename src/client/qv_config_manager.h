#ifndef SRC_CLIENT_QV_CONFIG_MANAGER_H_
#define SRC_CLIENT_QV_CONFIG_MANAGER_H_

#include <string>

namespace ZnLib {

// The teacher client's settings: the per-user INI file config.cfg read once
// into memory, typed questions by (section, key), changes in memory, and one
// write-back by Save. Section and key names compare exactly (case matters).
// Start-with-Windows is not kept in the file but as the value "QVTeacher.exe"
// of the current user's Run key.
//
// File layout and defaults (a missing key takes its default; a port stored
// as 0 also does, other numbers keep 0):
//   [VERSION] CurVersion "0.0.0.0"
//   [SETTING] AutoUpdate 1, Topmost 0, ExitType 1 (1 tray, 2 quit)
//   [DEVTOOLS] Enable 0
//   [AGENT] Enable 1, Version "0.0.0.0", NeedUpdate 0,
//           Port1 9500, Port2 9501, Port3 9502
//   [LOCALSERVER] Port 9183
//   [UDP] Port1 9400, Port2 9401, MaxSessions 0, MaxSessionsPerAddress 0
//         (the session caps of the classroom service, read only, never
//         written back; 0 leaves the service's own defaults)
//
// The local server port is set with ("AGENT", "Port") but read with
// ("LOCALSERVER", "Port"): the settings window relies on that pair.
//
// No lock: the UI thread changes values, workers read ports at their start.
// File errors are not reported: a missing file gives the defaults and Save
// answers true whatever the disk said.
class QVConfigManager {
 public:
  static constexpr int kTextMax = 259;

  // Tests make their own stores; the programs use Instance.
  QVConfigManager();
  ~QVConfigManager();
  QVConfigManager(const QVConfigManager&) = delete;
  QVConfigManager& operator=(const QVConfigManager&) = delete;

  static QVConfigManager& Instance();

  // Reads QVPathUtils::GetConfigFilePath; always true.
  bool Load();
  // Reads the file at `path` (Save writes there); always true.
  bool LoadFrom(const std::wstring& path);
  // Writes every managed key back and applies AutoRun; always true. Nothing
  // is written when the data folder is unknown.
  bool Save();

  std::wstring GetStringValue(const std::wstring& section, const std::wstring& key) const;
  bool GetBoolValue(const std::wstring& section, const std::wstring& key) const;
  int GetIntValue(const std::wstring& section, const std::wstring& key) const;
  // Setters change memory only; false for a pair they don't manage.
  bool SetStringValue(const std::wstring& section, const std::wstring& key,
                      const std::wstring& value);
  bool SetIntValue(const std::wstring& section, const std::wstring& key, int value);
  bool SetBoolValue(const std::wstring& section, const std::wstring& key, bool value);

  // The Run value exists and equals the quoted program path (no case).
  bool IsAutoRun() const;
  // Writes or deletes the Run value; true on success (deleting from a
  // missing key succeeds).
  bool SetAutoRun(bool on) const;

  // Uses another Run value name, so parallel tests don't share one value.
  void SetRunValueNameForTesting(const std::wstring& name);

 private:
  std::wstring file_path_;
  std::wstring cur_version_;
  int auto_update_;
  int auto_run_;
  int topmost_;
  int exit_type_;
  int dev_tools_;
  int agent_enable_;
  std::wstring agent_version_;
  int agent_need_update_;
  int agent_port1_;
  int agent_port2_;
  int agent_port3_;
  int local_server_port_;
  int udp_port1_;
  int udp_port2_;
  int udp_max_sessions_ = 0;
  int udp_max_sessions_per_address_ = 0;
  std::wstring run_value_name_;
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_CONFIG_MANAGER_H_
