/*
 * Parses a command line into a program name, switches and plain arguments, and keeps one shared
 * copy for the process. The text is split into parts first, then each part is sorted by its
 * prefix. Switch names are lowered both when stored and when looked up, which is what makes them
 * compare without case. The shared copy is built on first request, under a lock that covers its
 * creation and replacement but not later changes to its contents.
 */
#include "platform/cef/cef_command_line.h"

#include <windows.h>

#include <cwctype>
#include <mutex>

#include "platform/cef/cef_task.h"
#include "platform/cef/internal/runtime.h"

namespace {

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// Splits as the C runtime does: blanks separate, double quotes group, a
// backslash before a quote escapes it.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> parts;
  std::wstring current;
  bool in_quotes = false;
  bool have = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const wchar_t c = line[i];
    if (c == L'\\' && i + 1 < line.size() && line[i + 1] == L'"') {
      current += L'"';
      ++i;
      have = true;
    } else if (c == L'"') {
      in_quotes = !in_quotes;
      // Quotes alone make a part, so a "" b gives three parts, the middle one empty.
      have = true;
    } else if ((c == L' ' || c == L'\t') && !in_quotes) {
      if (have) parts.push_back(current);
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (have) parts.push_back(current);
  return parts;
}

std::mutex g_global_lock;
CefRefPtr<CefCommandLine> g_global;
std::wstring g_override;

}  // namespace

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() { return new CefCommandLine(); }

CefRefPtr<CefCommandLine> CefCommandLine::GetGlobalCommandLine() {
  // The render side's "process" has the command line it was started with.
  if (CefCurrentlyOn(TID_RENDERER)) {
    CefRefPtr<CefCommandLine> render = cef_internal::Runtime::Get().render_command_line;
    if (render) return render;
  }
  std::lock_guard<std::mutex> hold(g_global_lock);
  if (!g_global) {
    g_global = new CefCommandLine();
    g_global->InitFromString(g_override.empty() ? GetCommandLineW() : g_override);
  }
  return g_global;
}

void CefCommandLine::SetGlobalCommandLineForTesting(const CefString& command_line) {
  std::lock_guard<std::mutex> hold(g_global_lock);
  g_override = command_line;
  // Dropping the copy makes the next request parse again; callers that still hold the old object
  // keep its old contents.
  g_global = nullptr;
}

void CefCommandLine::InitFromString(const CefString& command_line) {
  program_.clear();
  switches_.clear();
  arguments_.clear();
  std::vector<std::wstring> parts = SplitCommandLine(command_line);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::wstring& part = parts[i];
    if (i == 0) {
      program_ = part;
      continue;
    }
    size_t start = 0;
    // For app --Mode=A=b /x file - the switches are mode with "A=b" and x with an empty value, and
    // the arguments are "file" and the lone dash.
    if (part.compare(0, 2, L"--") == 0) {
      start = 2;
    } else if (part.size() > 1 && (part[0] == L'-' || part[0] == L'/')) {
      start = 1;
    }
    if (start == 0) {
      arguments_.push_back(part);
      continue;
    }
    // Only the first equals sign splits, and a repeated switch keeps its last value.
    const size_t equals = part.find(L'=', start);
    if (equals == std::wstring::npos) {
      switches_[Lower(part.substr(start))] = std::wstring();
    } else {
      switches_[Lower(part.substr(start, equals - start))] = part.substr(equals + 1);
    }
  }
}

bool CefCommandLine::HasSwitch(const CefString& name) const {
  return switches_.count(Lower(name)) != 0;
}

CefString CefCommandLine::GetSwitchValue(const CefString& name) const {
  auto found = switches_.find(Lower(name));
  // An absent switch and one without a value both read as empty; HasSwitch tells them apart.
  return found != switches_.end() ? CefString(found->second) : CefString();
}

// A switch already present keeps its value here, while AppendSwitchWithValue overwrites it.
void CefCommandLine::AppendSwitch(const CefString& name) { switches_[Lower(name)]; }

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value) {
  switches_[Lower(name)] = value;
}
