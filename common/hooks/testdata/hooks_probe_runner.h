/*
 * Starts a child program from the test executable's own folder, captures its output and turns that
 * text into a table the tests query by key. RunProbe fills the result; Get and Number read it
 * afterwards.
 */
#ifndef COMMON_HOOKS_TESTDATA_HOOKS_PROBE_RUNNER_H_
#define COMMON_HOOKS_TESTDATA_HOOKS_PROBE_RUNNER_H_

// Runs the hook tests' child program (testdata/hooks_probe.cpp) and reads
// its "key=value" lines. Test-only.

#include <windows.h>

#include <map>
#include <string>

#include "testing/scoped_reg_key.h"

namespace ZnLib {
namespace testing_probe {

inline std::wstring TestFolder() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1);
}

struct ProbeResult {
  int exitCode = -1;
  std::map<std::string, std::string> values;
  std::string output;

  std::string Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string("(missing)") : it->second;
  }
  // The leading zero keeps std::stol from throwing on a missing key: "0(missing)" parses as 0,
  // while "42" becomes "042" and still gives 42.
  long Number(const std::string& key) const { return std::stol("0" + Get(key)); }
};

inline ProbeResult RunProbe(const std::wstring& program, const std::wstring& scenario) {
  ProbeResult result;
  result.exitCode =
      qvtest::RunProcess(L"\"" + TestFolder() + program + L"\" " + scenario, &result.output, 120000);
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    std::string line = result.output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    // Splits at the first '=', so "a=b=c" stores "b=c" under "a". A repeated key keeps its last
    // value, and a line without '=' stays only in output.
    if (eq != std::string::npos) result.values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return result;
}

}  // namespace testing_probe
}  // namespace ZnLib

#endif  // COMMON_HOOKS_TESTDATA_HOOKS_PROBE_RUNNER_H_
