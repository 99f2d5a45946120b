#ifndef COMMON_SYSTEM_TESTDATA_SEEDED_CARD_KEYS_H_
#define COMMON_SYSTEM_TESTDATA_SEEDED_CARD_KEYS_H_

#include <windows.h>

#include <string>

namespace qvtest {

// The registry keys a Windows installation has for one network card with a
// connection and a TCP/IP interface, seeded for the adapter `guid` and
// removed again. Wine names no card so: tests that need the machine's
// adapter taken as a physical one seed them.
class SeededCardKeys {
 public:
  explicit SeededCardKeys(const std::wstring& guid) : guid_(guid) {
    card_ = std::wstring(kCards) + L"\\" + kCardName;
    connection_ = std::wstring(kNetwork) + L"\\" + guid + L"\\Connection";
    tcpip_ = std::wstring(kTcpip) + L"\\" + guid;
  }
  ~SeededCardKeys() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, card_.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kNetwork) + L"\\" + guid_).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, tcpip_.c_str());
  }
  SeededCardKeys(const SeededCardKeys&) = delete;
  SeededCardKeys& operator=(const SeededCardKeys&) = delete;

  bool WriteCard(const std::wstring& connectionName) {
    return SetText(card_, L"ServiceName", guid_) && SetText(card_, L"Description", L"qv test") &&
           SetText(connection_, L"Name", connectionName);
  }
  bool WriteTcpip() { return SetText(tcpip_, L"EnableDHCP", L"0"); }
  bool Untouched() const {
    HKEY key = nullptr;
    for (const std::wstring& path : {card_, connection_, tcpip_}) {
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return false;
      }
    }
    return true;
  }

 private:
  static bool SetText(const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    // Wine keeps its card list in a volatile key, which takes only volatile
    // sub keys.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    const LONG result =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
  }

  static constexpr const wchar_t* kCards =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
  static constexpr const wchar_t* kCardName = L"9917";
  static constexpr const wchar_t* kNetwork =
      L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
  static constexpr const wchar_t* kTcpip =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
  std::wstring guid_;
  std::wstring card_;
  std::wstring connection_;
  std::wstring tcpip_;
};

}  // namespace qvtest

#endif  // COMMON_SYSTEM_TESTDATA_SEEDED_CARD_KEYS_H_
