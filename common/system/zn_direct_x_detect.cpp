/*
 * Finds the installed DirectX version by two routes and maps its major number to a flag. Detect
 * calls GetDXVersion, which asks the DxDiag COM provider first and, when that gives no full
 * answer, compares the versions of system DLLs with a table. The result lands in the object's
 * three fields, which stay zero until Detect or the test setter runs. The routes are static and
 * share nothing but the folder override for tests, which a mutex guards.
 */
#include "common/system/zn_direct_x_detect.h"

#include <dxdiag.h>
#include <objbase.h>
#include <oleauto.h>
#include <wchar.h>
#include <wctype.h>

#include <mutex>

#include "common/foundation/zn_file_certificate.h"

namespace ZnLib {

namespace {

// Spelled out here, so linking doesn't depend on a library that defines the ids dxdiag.h declares.
const CLSID kDxDiagProviderClass = {
    0xA65B8071, 0x3BFE, 0x4213, {0x9A, 0x5B, 0x49, 0x1D, 0xA4, 0x46, 0x1C, 0xA7}};
const IID kDxDiagProviderInterface = {
    0x9C6B4CB0, 0x23F8, 0x49CC, {0xA3, 0xED, 0x45, 0xA5, 0x50, 0x00, 0xA6, 0xD2}};

std::mutex g_folderLock;
std::wstring g_folderForTesting;

// Returns a copy, so the lock is released before the caller reads files. An empty text means that
// no folder is known.
std::wstring SystemFolder() {
  {
    std::lock_guard<std::mutex> hold(g_folderLock);
    if (!g_folderForTesting.empty()) return g_folderForTesting;
  }
  wchar_t folder[MAX_PATH] = {0};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // When the buffer is too small, the call returns the size it needs and not 0, so both ends have
  // to be checked.
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return folder;
}

// Accepts VT_UI4 alone; a property of another type counts as absent. On false `value` keeps what
// the caller put there.
bool ReadUInt4(IDxDiagContainer* container, const wchar_t* name, uint32_t& value) {
  VARIANT v;
  VariantInit(&v);
  bool ok = false;
  if (SUCCEEDED(container->GetProp(name, &v)) && v.vt == VT_UI4) {
    value = v.ulVal;
    ok = true;
  }
  VariantClear(&v);
  return ok;
}

// True guarantees at least one character, which lets the caller take text[0] without a check.
bool ReadText(IDxDiagContainer* container, const wchar_t* name, std::wstring& text) {
  VARIANT v;
  VariantInit(&v);
  bool ok = false;
  if (SUCCEEDED(container->GetProp(name, &v)) && v.vt == VT_BSTR && v.bstrVal != nullptr &&
      SysStringLen(v.bstrVal) > 0) {
    text.assign(v.bstrVal, SysStringLen(v.bstrVal));
    ok = true;
  }
  // Frees the BSTR that GetProp handed over, also when its type or length was refused.
  VariantClear(&v);
  return ok;
}

// "DirectX 11.1" and the like: the two numbers after the name, read
// digit by digit so no text of the provider's is copied anywhere.
bool ScanLongVersion(const std::wstring& text, uint32_t& major, uint32_t& minor) {
  const std::wstring prefix = L"DirectX ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  // Reads one run of digits and leaves `at` on the first character after it, where the next step
  // goes on. A run of no digits fails.
  auto number = [&text, &at](uint32_t& out) {
    if (at >= text.size() || !iswdigit(text[at])) return false;
    uint32_t value = 0;
    for (; at < text.size() && iswdigit(text[at]); ++at) {
      // Tested before the multiplication: the largest value let through is 100000, which grows to
      // at most 1000009, so 32 bits can't wrap. A long row of nines fails at its seventh digit,
      // when the value is 999999.
      if (value > 100000) return false;
      value = value * 10 + static_cast<uint32_t>(text[at] - L'0');
    }
    out = value;
    return true;
  };
  uint32_t first = 0;
  uint32_t second = 0;
  if (!number(first) || at >= text.size() || text[at] != L'.') return false;
  ++at;
  if (!number(second)) return false;
  // Written only once both numbers are read: "DirectX 12" fails at the missing dot and leaves the
  // caller's values alone.
  major = first;
  minor = second;
  return true;
}

}  // namespace

bool ZNDirectXDetect::ScanLongVersionForTesting(const std::wstring& text, uint32_t& major,
                                                uint32_t& minor) {
  return ScanLongVersion(text, major, minor);
}

void ZNDirectXDetect::SetSystemFolderForTesting(const std::wstring& folder) {
  std::lock_guard<std::mutex> hold(g_folderLock);
  g_folderForTesting = folder;
}

void ZNDirectXDetect::Detect() {
  uint32_t major = 0;
  uint32_t minor = 0;
  wchar_t letter = L' ';
  if (SUCCEEDED(GetDXVersion(major, minor, letter))) {
    major_ = major;
    minor_ = minor;
    letter_ = letter;
  }
}

uint32_t ZNDirectXDetect::GetDirectXVersion() const {
  switch (major_) {
    case 0:
      return 0;
    case 9:
      return 2;
    case 10:
      return 4;
    case 11:
      return 8;
    default:
      return 1;
  }
}

HRESULT ZNDirectXDetect::GetDXVersion(uint32_t& major, uint32_t& minor, wchar_t& letter) {
  major = 0;
  minor = 0;
  letter = L' ';
  HRESULT result = GetDirectXVersionViaDxDiag(major, minor, letter);
  // The provider may have filled some outputs before failing, for example major and minor but no
  // letter. The file route resets all three first, so the two answers never mix.
  if (FAILED(result)) result = GetDirectXVersionViaFileVersions(major, minor, letter);
  letter = static_cast<wchar_t>(towlower(letter));
  return FAILED(result) ? E_FAIL : S_OK;
}

HRESULT ZNDirectXDetect::ViaDxDiagForTesting(uint32_t& major, uint32_t& minor, wchar_t& letter) {
  return GetDirectXVersionViaDxDiag(major, minor, letter);
}

HRESULT ZNDirectXDetect::ViaFileVersionsForTesting(uint32_t& major, uint32_t& minor, wchar_t& letter) {
  return GetDirectXVersionViaFileVersions(major, minor, letter);
}

HRESULT ZNDirectXDetect::GetDirectXVersionViaDxDiag(uint32_t& major, uint32_t& minor, wchar_t& letter) {
  // S_FALSE, COM already initialized on this thread, also succeeds and needs its own
  // CoUninitialize. A failure because of another threading mode leaves COM usable, so the work
  // goes on, but then nothing may be undone at the end.
  const HRESULT init = CoInitialize(nullptr);
  bool gotMajor = false;
  bool gotMinor = false;
  bool gotLetter = false;
  IDxDiagProvider* provider = nullptr;
  if (SUCCEEDED(CoCreateInstance(kDxDiagProviderClass, nullptr, CLSCTX_INPROC_SERVER,
                                 kDxDiagProviderInterface, reinterpret_cast<void**>(&provider)))) {
    DXDIAG_INIT_PARAMS params;
    ZeroMemory(&params, sizeof(params));
    // The record's own size: 16 bytes in 32-bit programs, 24 in 64-bit ones.
    params.dwSize = sizeof(params);
    params.dwDxDiagHeaderVersion = DXDIAG_DX9_SDK_VERSION;
    // TRUE would allow driver signature checks, which may go to the Internet for certificates.
    params.bAllowWHQLChecks = FALSE;
    IDxDiagContainer* root = nullptr;
    IDxDiagContainer* system = nullptr;
    if (SUCCEEDED(provider->Initialize(&params)) && SUCCEEDED(provider->GetRootContainer(&root)) &&
        SUCCEEDED(root->GetChildContainer(L"DxDiag_SystemInfo", &system))) {
      gotMajor = ReadUInt4(system, L"dwDirectXVersionMajor", major);
      gotMinor = ReadUInt4(system, L"dwDirectXVersionMinor", minor);
      std::wstring text;
      if (ReadText(system, L"szDirectXVersionLetter", text)) {
        letter = text[0];
        gotLetter = true;
      }
      std::wstring longText;
      uint32_t longMajor = 0;
      uint32_t longMinor = 0;
      // Only a major above 9 is refined by the long text: with 11 and 0 read and "DirectX 11.1" as
      // the text, minor becomes 1. A text that doesn't parse changes nothing.
      if (gotMajor && major > 9 && ReadText(system, L"szDirectXVersionLongEnglish", longText) &&
          ScanLongVersion(longText, longMajor, longMinor)) {
        if (longMajor > major) major = longMajor;
        if (longMinor > minor) minor = longMinor;
      }
    }
    // The chain above stops at its first failure, so either pointer can still be null here. The
    // releases have to come before CoUninitialize.
    if (system != nullptr) system->Release();
    if (root != nullptr) root->Release();
    provider->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return gotMajor && gotMinor && gotLetter ? S_OK : E_FAIL;
}

// The number comes from GetProductVersion, whatever this method's name suggests. `*version` is
// written on success alone.
HRESULT ZNDirectXDetect::GetFileVersion(const wchar_t* path, ULARGE_INTEGER* version) {
  if (path == nullptr || version == nullptr) return E_INVALIDARG;
  ZNFileCertificate file(path);
  ULARGE_INTEGER read;
  read.QuadPart = 0;
  if (!file.GetProductVersion(read)) return E_FAIL;
  *version = read;
  return S_OK;
}

ULARGE_INTEGER ZNDirectXDetect::MakeInt64(WORD a, WORD b, WORD c, WORD d) {
  ULARGE_INTEGER value;
  value.HighPart = (static_cast<DWORD>(a) << 16) | b;
  value.LowPart = (static_cast<DWORD>(c) << 16) | d;
  return value;
}

int ZNDirectXDetect::CompareLargeInts(ULARGE_INTEGER first, ULARGE_INTEGER second) {
  if (first.QuadPart > second.QuadPart) return 1;
  if (first.QuadPart < second.QuadPart) return -1;
  return 0;
}

HRESULT ZNDirectXDetect::GetDirectXVersionViaFileVersions(uint32_t& major, uint32_t& minor,
                                                          wchar_t& letter) {
  major = 0;
  minor = 0;
  letter = L' ';
  const std::wstring folder = SystemFolder();
  if (folder.empty()) return S_OK;
  // Later rows override earlier ones. Rows whose version depends on the
  // file's first part give both forms.
  static const struct {
    const wchar_t* file;
    WORD four[4];  // the least version when the first part is 4 (or any)
    WORD five[4];  // when the first part is 5; all 0: the row has one form
    uint32_t major;
    uint32_t minor;
    wchar_t letter;
  } kRows[] = {
      {L"\\ddraw.dll", {4, 2, 0, 95}, {0, 0, 0, 0}, 1, 0, L' '},
      {L"\\ddraw.dll", {4, 3, 0, 1096}, {0, 0, 0, 0}, 2, 0, L' '},
      {L"\\ddraw.dll", {4, 4, 0, 68}, {0, 0, 0, 0}, 3, 0, L' '},
      {L"\\d3drg8x.dll", {4, 4, 0, 70}, {0, 0, 0, 0}, 3, 0, L'a'},
      {L"\\ddraw.dll", {4, 5, 0, 155}, {0, 0, 0, 0}, 5, 0, L' '},
      {L"\\ddraw.dll", {4, 6, 0, 318}, {0, 0, 0, 0}, 6, 0, L' '},
      {L"\\ddraw.dll", {4, 6, 0, 436}, {0, 0, 0, 0}, 6, 1, L' '},
      {L"\\dplayx.dll", {4, 6, 3, 518}, {0, 0, 0, 0}, 6, 1, L'a'},
      {L"\\ddraw.dll", {4, 7, 0, 700}, {0, 0, 0, 0}, 7, 0, L' '},
      {L"\\dinput.dll", {4, 7, 0, 716}, {0, 0, 0, 0}, 7, 0, L'a'},
      {L"\\ddraw.dll", {4, 8, 0, 400}, {5, 1, 2258, 400}, 8, 0, L' '},
      {L"\\d3d8.dll", {4, 8, 1, 881}, {5, 1, 2600, 881}, 8, 1, L' '},
      {L"\\d3d8.dll", {4, 8, 1, 901}, {5, 1, 2600, 901}, 8, 1, L'a'},
      {L"\\mpg2splt.ax", {6, 3, 1, 885}, {0, 0, 0, 0}, 8, 1, L'b'},
      {L"\\dpnet.dll", {4, 9, 0, 134}, {5, 2, 3677, 134}, 8, 2, L' '},
  };
  for (const auto& row : kRows) {
    ULARGE_INTEGER version;
    if (FAILED(GetFileVersion((folder + row.file).c_str(), &version))) continue;
    const WORD first = HIWORD(version.HighPart);
    const bool twoForms = row.five[0] != 0;
    ULARGE_INTEGER least;
    if (!twoForms) {
      least = MakeInt64(row.four[0], row.four[1], row.four[2], row.four[3]);
    } else if (first == 4) {
      least = MakeInt64(row.four[0], row.four[1], row.four[2], row.four[3]);
    } else if (first == 5) {
      least = MakeInt64(row.five[0], row.five[1], row.five[2], row.five[3]);
    } else {
      continue;
    }
    if (CompareLargeInts(version, least) >= 0) {
      major = row.major;
      minor = row.minor;
      letter = row.letter;
    }
  }
  // The version isn't compared: a d3d9.dll with a readable one is enough and overrides every row.
  // This route therefore never answers more than 9.0.
  ULARGE_INTEGER d3d9;
  if (SUCCEEDED(GetFileVersion((folder + L"\\d3d9.dll").c_str(), &d3d9))) {
    major = 9;
    minor = 0;
    letter = L' ';
  }
  return S_OK;
}

}  // namespace ZnLib
