/*
 * Answers, one yes-or-no function per component, whether a runtime or library is installed. Most
 * questions build a detector, run its scan and test a flag or its overall verdict; the rest create
 * a COM object, look for a file or search the installed products. Nothing found is kept between
 * calls, so a repeated question scans again and sees a new installation. The exception is whether
 * this process runs under WOW64, which is asked once. Questions about 64-bit components first
 * check that the system is 64-bit.
 */
#include "common/system/zn_software_detect.h"

#include <windows.h>

#include <objbase.h>
#include <stdio.h>

#include <atomic>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_version_utils.h"
#include "common/system/zn_direct_x_detect.h"
#include "common/system/zn_dot_net_detect.h"
#include "common/system/zn_dot_net_detect_x64.h"
#include "common/system/zn_flash_detect.h"
#include "common/system/zn_java_detect.h"
#include "common/system/zn_msi_product_detect.h"
#include "common/system/zn_open_al_detect.h"
#include "common/system/zn_physx_detect.h"
#include "common/system/zn_vc_redist_detect.h"
#include "common/system/zn_wow_fs_redirection_helper.h"
#include "common/system/zn_xlive_detect.h"
#include "common/system/zn_xna_detect.h"

namespace ZnLib {

namespace {

// IXMLDOMDocument.
const IID kDomDocumentInterface = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// Goes beyond the registration: the document is really created, so an entry whose library is gone
// counts as missing. The document is released before COM is uninitialised.
bool CanCreateDomDocument(const wchar_t* progId) {
  const HRESULT init = CoInitialize(nullptr);
  bool created = false;
  CLSID clsid;
  if (SUCCEEDED(CLSIDFromProgID(progId, &clsid))) {
    IUnknown* document = nullptr;
    if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kDomDocumentInterface,
                                   reinterpret_cast<void**>(&document))) &&
        document != nullptr) {
      document->Release();
      created = true;
    }
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return created;
}

// The file description of the version resource's first translation.
bool FirstFileDescription(const std::wstring& path, std::wstring& description) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return false;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
  WORD* translation = nullptr;
  UINT length = 0;
  // The length is in bytes here, and one entry is a language and a code page of two bytes each.
  // Less than four bytes means there is no entry to read.
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                      &length) ||
      translation == nullptr || length < 2 * sizeof(WORD)) {
    return false;
  }
  wchar_t block[64] = {0};
  // The block's name is both numbers in four hex digits: 0x0409 and 0x04b0 give
  // \StringFileInfo\040904b0\FileDescription.
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\FileDescription", translation[0], translation[1]);
  wchar_t* text = nullptr;
  if (!VerQueryValueW(data.data(), block, reinterpret_cast<void**>(&text), &length) || text == nullptr) {
    return false;
  }
  // For a string the length counts characters and may include the NUL, where wcsnlen stops. The
  // text points into the local buffer, so it is copied before that goes away.
  description.assign(text, wcsnlen(text, length));
  return true;
}

// In a 32-bit process Windows maps system32 to SysWOW64, where a file of the same name would be
// the 32-bit one. The redirection helper lives until the return, so it spans the check.
bool X64SystemFileExists(const wchar_t* name) {
  if (!ZNSoftwareDetect::Is64BitSystem()) return false;
  ZNWowFsRedirectionHelper redirection;
  wchar_t windows[MAX_PATH] = {0};
  const DWORD length = GetEnvironmentVariableW(L"WINDIR", windows, MAX_PATH);
  // Zero means the variable is missing or empty; a value that doesn't fit returns the size it
  // needs, which is at least MAX_PATH.
  if (length == 0 || length >= MAX_PATH) return false;
  return ZNFilePathUtils::IsExistsFile(std::wstring(windows) + L"\\system32\\" + name);
}

// The flags are single bits tested one at a time, so several versions can be present at once.
bool DotNetFlag(uint32_t flag) {
  ZNDotNetDetect detect;
  detect.Detect();
  return (detect.GetDotNetVersion() & flag) != 0;
}

// A 32-bit system answers false without running the 64-bit detector.
bool DotNetX64Flag(uint32_t flag) {
  if (!ZNSoftwareDetect::Is64BitSystem()) return false;
  ZNDotNetDetectX64 detect;
  detect.Detect();
  return (detect.GetDotNetVersion() & flag) != 0;
}

bool XnaFlag(uint32_t flag) {
  ZNXNADetect detect;
  detect.Detect();
  return (detect.GetXNAVersion() & flag) != 0;
}

bool MsiProduct(const wchar_t* name) {
  ZNMSIProductDetect detect;
  detect.LoadProductList();
  ZNMSIProductDetect::ZNProductInfo info(name, 0, 0);
  return detect.DetectProduct(info);
}

bool VCRedistBit(uint32_t bit) {
  ZNVCRedistDetect detect;
  detect.Detect();
  return (detect.GetVCRedistVersion() & bit) != 0;
}

}  // namespace

// A std::wstring must not be built from a null pointer, so a null name becomes an empty one.
ZNSoftwareDetect::ZNSoftwareDetect(ZNDependSoftLib::ZNLibs libs, unsigned firstValue,
                                   unsigned secondValue, const wchar_t* name, bool (*check)())
    : firstValue_(firstValue),
      name_(name != nullptr ? name : L""),
      secondValue_(secondValue),
      check_(check),
      libs_(libs) {}

// The minimum itself is enough. A file whose version can't be read fails the check, whatever the
// minimum.
bool ZNSoftwareDetect::CheckVersion(const std::wstring& path, const std::wstring& minimum) {
  std::wstring version;
  return ZNVersionUtils::GetFileVersion(path, version) &&
         ZNVersionUtils::VersionCompare(version, minimum) >= 0;
}

// The lambda runs once, on the first call, and its answer can't change while the process lives.
// IsWow64Process is looked up at run time; without it the answer is false.
bool ZNSoftwareDetect::IsWow64() {
  static const bool wow64 = [] {
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    IsWow64ProcessFn query = kernel == nullptr
                                 ? nullptr
                                 : reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(
                                       GetProcAddress(kernel, "IsWow64Process")));
    BOOL answer = FALSE;
    return query != nullptr && query(GetCurrentProcess(), &answer) && answer;
  }();
  return wow64;
}

namespace {
// Negative means no override, zero forces "no" and a positive number forces "yes".
std::atomic<int> g_64BitForTesting(-1);
}  // namespace

// Affects the whole process until it is called again; a negative number brings back the real
// answer.
void ZNSoftwareDetect::Set64BitSystemForTesting(int answer) { g_64BitForTesting = answer; }

bool ZNSoftwareDetect::Is64BitSystem() {
  // Loaded once, so the test and the returned answer use the same number even if another thread
  // changes it.
  const int forced = g_64BitForTesting.load();
  if (forced >= 0) return forced != 0;
#if defined(_WIN64)
  // A 64-bit program runs only on a 64-bit system, while a 32-bit one has to ask whether it runs
  // under WOW64.
  return true;
#else
  return IsWow64();
#endif
}

bool ZNSoftwareDetect::IsInstalled_DIRECTX() {
  uint32_t major = 0;
  uint32_t minor = 0;
  wchar_t letter = L' ';
  // Providers of 12 and later have 9 to 11 too.
  return SUCCEEDED(ZNDirectXDetect::GetDXVersion(major, minor, letter)) && major >= 9;
}

bool ZNSoftwareDetect::IsInstalled_DOTNET_10() { return DotNetFlag(ZNDotNetDetect::kDotNet10); }
bool ZNSoftwareDetect::IsInstalled_DOTNET_11_SP1() { return DotNetFlag(ZNDotNetDetect::kDotNet11Sp1); }
bool ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1() { return DotNetFlag(ZNDotNetDetect::kDotNet35Sp1); }
// Tests the same flag as the 32-bit question, but on the result of the 64-bit detector.
bool ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1_X64() {
  return DotNetX64Flag(ZNDotNetDetect::kDotNet35Sp1);
}
bool ZNSoftwareDetect::IsInstalled_DOTNET_40() { return DotNetFlag(ZNDotNetDetect::kDotNet40Full); }
bool ZNSoftwareDetect::IsInstalled_DOTNET_40_X64() {
  return DotNetX64Flag(ZNDotNetDetect::kDotNet40Full);
}

bool ZNSoftwareDetect::IsInstalled_FLASH() {
  ZNFlashDetect detect;
  detect.Detect();
  return detect.IsInstalled();
}

bool ZNSoftwareDetect::IsInstalled_JAVA() {
  ZNJavaDetect detect;
  detect.Detect();
  return detect.IsInstalled();
}

bool ZNSoftwareDetect::IsInstalled_MSXML_3_0() { return CanCreateDomDocument(L"msxml2.DOMDocument.3.0"); }
// Looks for the file instead of creating the document, because a 32-bit process can't load a
// 64-bit in-process library.
bool ZNSoftwareDetect::IsInstalled_MSXML_3_0_X64() { return X64SystemFileExists(L"msxml3.dll"); }
bool ZNSoftwareDetect::IsInstalled_MSXML_6_0() { return CanCreateDomDocument(L"msxml2.DOMDocument.6.0"); }
bool ZNSoftwareDetect::IsInstalled_MSXML_6_0_X64() { return X64SystemFileExists(L"msxml6.dll"); }

// Creating the document shows only that some MSXML 4.0 is there. The service pack is told by the
// library's file description, which must match the whole text, so another service pack answers
// false.
bool ZNSoftwareDetect::IsInstalled_MSXML_4_0_SP3() {
  if (!CanCreateDomDocument(L"msxml2.DOMDocument.4.0")) return false;
  std::wstring system;
  std::wstring description;
  return ZNFileSystemUtils::MyGetSystemDirectory(system) &&
         FirstFileDescription(system + L"\\msxml4.dll", description) && description == L"MSXML 4.0 SP3";
}

bool ZNSoftwareDetect::IsInstalled_Microsoft_AppLocale() { return MsiProduct(L"Microsoft AppLocale"); }
bool ZNSoftwareDetect::IsInstalled_Microsoft_Silverlight() {
  return MsiProduct(L"Microsoft Silverlight");
}

bool ZNSoftwareDetect::IsInstalled_OPENAL() {
  ZNOpenALDetect detect;
  detect.Detect();
  return detect.IsInstalled();
}

bool ZNSoftwareDetect::IsInstalled_PHYSX() {
  ZNPhysXDetect detect;
  detect.Detect();
  return detect.IsInstalled();
}

bool ZNSoftwareDetect::IsInstalled_XLIVE() {
  ZNXLiveDetect detect;
  detect.Detect();
  return detect.IsInstalled();
}

// The masks 8 and 16 are separate bits: a result of 24 means both versions are present.
bool ZNSoftwareDetect::IsInstalled_XNA_31() { return XnaFlag(8); }
bool ZNSoftwareDetect::IsInstalled_XNA_40() { return XnaFlag(16); }

// These three masks must stay in step with the bits the detector reports: a result of 0x22 answers
// yes here and for 2010, but no for 2008.
bool ZNSoftwareDetect::IsInstalled_VC2005_SP1() { return VCRedistBit(0x2); }
bool ZNSoftwareDetect::IsInstalled_VC2008_SP1() { return VCRedistBit(0x8); }
bool ZNSoftwareDetect::IsInstalled_VC2010_SP1() { return VCRedistBit(0x20); }

}  // namespace ZnLib
