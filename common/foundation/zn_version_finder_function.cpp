/*
 * Gets a version by loading a library and calling a function it exports. GetVersion resolves the
 * path, insists that it is absolute, loads the library, looks the function up by its narrow name
 * and calls it as wide or ANSI according to m_wide. A failure at one of these steps, or a null
 * text, gives an empty result.
 */
#include "common/foundation/zn_version_finder_function.h"

#include <windows.h>

#include <utility>

#include "common/foundation/internal/zn_version_finder_description.h"
#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

typedef const wchar_t* (*WideVersionFunction)();
typedef const char* (*AnsiVersionFunction)();

// GetProcAddress knows no signatures; going through the generic function
// type tells the compiler the cast is meant.
template <typename Function>
Function AsFunction(FARPROC proc) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

// Accepts a drive letter with ":\" or a network path starting with two backslashes. "C:a.dll" and
// "\a.dll" are refused, since both still depend on the current drive or folder. This is stricter
// than ResolvePath, which passes on unchanged a path with ":\" anywhere in it.
bool IsAbsolutePath(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
    const wchar_t drive = path[0];
    return (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
  }
  return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\\';
}

}  // namespace

ZNVersionFinderFunction::ZNVersionFinderFunction(std::wstring path, std::wstring functionName,
                                                 bool wide)
    : IVersionFinder(std::move(path), L"Function"),
      m_functionName(std::move(functionName)),
      m_wide(wide) {}

ZNVersionFinderFunction::~ZNVersionFinderFunction() = default;

std::wstring ZNVersionFinderFunction::GetVersion(std::wstring baseFolder) {
  const std::wstring path = ResolvePath(baseFolder);
  // A relative name would go through the DLL search order and could load
  // whatever library of that name sits in the current folder.
  if (!IsAbsolutePath(path)) return std::wstring();
  // Must outlive the call and the copying below: the returned pointer may refer to memory inside
  // the library, so the text is copied into a std::wstring before this local is destroyed.
  ZNSharedLibrary library;
  if (!library.LoadSharedLibEx(path, LOAD_WITH_ALTERED_SEARCH_PATH)) return std::wstring();
  const std::string name = ZNStringConvert::ZNStringToZNStringA(m_functionName);
  if (name.empty()) return std::wstring();
  ZNSharedLibrary::SharedLibProc proc = library.GetSharedLibProc(name.c_str());
  if (proc == nullptr) return std::wstring();
  // Nothing in the export reveals its character type, so the flag has to match the function; a
  // wrong one would read the text with the wrong character width.
  if (m_wide) {
    const wchar_t* text = AsFunction<WideVersionFunction>(proc)();
    return text != nullptr ? std::wstring(text) : std::wstring();
  }
  const char* text = AsFunction<AnsiVersionFunction>(proc)();
  return text != nullptr ? ZNStringConvert::CharToZNString(text) : std::wstring();
}

// Without an FNC parameter wide stays false. The caller owns the returned finder; null means the
// path or the function name was missing.
IVersionFinder* ZNVersionFinderFunction::BuildFinder(IXmlParse*& reader, void* element) {
  std::wstring path, functionName;
  bool wide = false;
  internal::ForEachDescriptionParameter(
      reader, element, [&](const std::wstring& name, const std::wstring& text, bool) {
        if (name == L"FP")
          path = text;
        else if (name == L"FN")
          functionName = text;
        else if (name == L"FNC")
          wide = ZNStringUtils::ConvertStringToInt32(text.c_str()) == 0;
      });
  if (path.empty() || functionName.empty()) return nullptr;
  return new ZNVersionFinderFunction(path, functionName, wide);
}

}  // namespace ZnLib
