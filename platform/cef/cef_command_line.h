#ifndef PLATFORM_CEF_CEF_COMMAND_LINE_H_
#define PLATFORM_CEF_CEF_COMMAND_LINE_H_

#include <map>
#include <string>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

// A parsed command line. Switches are "--name" or "--name=value" (also with a
// single dash or a slash); names compare without case. Everything else is an
// argument.
class CefCommandLine : public virtual CefBase {
 public:
  static CefRefPtr<CefCommandLine> CreateCommandLine();
  // The process's own command line, parsed once. Read-only by convention.
  static CefRefPtr<CefCommandLine> GetGlobalCommandLine();
  // Makes the global command line read `command_line` from now on (an empty
  // text goes back to the process's own).
  static void SetGlobalCommandLineForTesting(const CefString& command_line);

  void InitFromString(const CefString& command_line);
  CefString GetProgram() const { return program_; }
  bool HasSwitch(const CefString& name) const;
  CefString GetSwitchValue(const CefString& name) const;
  void AppendSwitch(const CefString& name);
  void AppendSwitchWithValue(const CefString& name, const CefString& value);
  std::vector<CefString> GetArguments() const { return arguments_; }

 private:
  CefString program_;
  std::map<std::wstring, std::wstring> switches_;  // lower-case names
  std::vector<CefString> arguments_;
};

#endif  // PLATFORM_CEF_CEF_COMMAND_LINE_H_
