/*
 * Turns tables of product codes into a bit mask of installed runtimes. Detect picks the
 * architecture and asks one question per release and service pack level; AnyInstalled selects the
 * table rows that match, and CheckVC answers for a single code. The name of the installer library
 * is shared by the whole process, so it is read and written under a lock.
 */
#include "common/system/zn_vc_redist_detect.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_shared_library.h"

namespace ZnLib {

namespace {

std::mutex g_msiLock;
std::wstring g_msiLibrary = L"msi.dll";

// Returns a copy, so the lock is not held while the library loads.
std::wstring MsiLibrary() {
  std::lock_guard<std::mutex> hold(g_msiLock);
  return g_msiLibrary;
}

typedef int(WINAPI* MsiQueryProductStateFn)(const wchar_t*);
const int kInstallStateDefault = 5;

// A row holds up to four codes, and unused places are null. The architecture numbers are those of
// ZNArchitectureType.
struct ProductCodes {
  int architecture;
  bool servicePack;
  const wchar_t* codes[4];
};

// One installed code is enough, and the search stops there. With kX86 and nothing installed, a
// full Detect asks 1 + 2 + 3 + 4 + 1 + 1 = 12 times.
bool AnyInstalled(const ProductCodes* table, size_t rows, int architecture, bool servicePack,
                  bool (*check)(const wchar_t*)) {
  for (size_t i = 0; i < rows; ++i) {
    if (table[i].architecture != architecture || table[i].servicePack != servicePack) continue;
    for (const wchar_t* code : table[i].codes) {
      // Rows with fewer than four codes end in null pointers, which CheckVC must not get: it joins
      // the code into a string.
      if (code != nullptr && check(code)) return true;
    }
  }
  return false;
}

const ProductCodes k2005[] = {
    {1, false, {L"A49F249F-0C91-497F-86DF-B2585E8E76B7"}},
    {1, true, {L"7299052B-02A4-4627-81F2-1818DA5D550D", L"837B34E3-7C30-493C-8F6A-2B0F04E2912C"}},
    {2, false, {L"6E8E85E8-CE4B-4FF5-91F7-04999C9FAE6A"}},
    {2, true, {L"071C9B48-7C32-4621-A0AC-3F809523288F", L"6CE5BAE9-D3CA-4B99-891A-1DC6C118A5FC"}},
    {3, false, {L"03ED71EA-F531-4927-AABD-1C31BCE8E187"}},
    {3, true, {L"0F8FB34E-675E-42ED-850B-29D98C2ECE08", L"85025851-A784-46D8-950D-05CB3CA43A13"}},
};

const ProductCodes k2008[] = {
    {1, false,
     {L"FF66E9F6-83E7-3A3E-AF14-8DE9A809A6A4", L"A09D5493-0D9F-3211-B3BF-DD7ABBB318C1",
      L"E503B4BF-F7BB-3D5F-8BC8-F694B1CFF942"}},
    {1, true,
     {L"86CE1746-9EFF-3C9C-8755-81EA8903AC34", L"9A25302D-30C0-39D9-BD6F-21E6EC160475",
      L"1F1C2DFC-2D24-3E06-BCB8-725134ADF989", L"9BE518E6-ECC6-35A9-88E4-87755C07200F"}},
    {2, false, {L"350AA351-21FA-3270-8B7A-835434E766AD"}},
    {2, true,
     {L"8220EEFE-38CD-377E-8595-13398D740ACE", L"4B6C7001-C7D6-3710-913E-5BC23FCE91E6",
      L"5FCE6D76-F5DC-37AB-B2B8-22AB8CEDB1D4"}},
    {3, false, {L"2B547B43-DB50-3139-9EBE-37D419E0F5FA"}},
    {3, true,
     {L"5827ECE1-AEB0-328E-B813-6FC68622C1F9", L"977AD349-C2A8-39DD-9273-285C08987C7B",
      L"515643D1-4E9E-342F-A75A-D1F16448DC04"}},
};

const ProductCodes k2010[] = {
    {1, false, {L"196BB40D-1578-3D01-B289-BEFC77A11A1E"}},
    {1, true, {L"F0C3E5D1-1ADE-321E-8167-68EF0DE699A5"}},
    {2, false, {L"DA5E371C-6333-3D8A-93A4-6FD5B20BCC6E"}},
    {2, true, {L"1D8E6291-B0D5-35EC-8441-6616F567A0F7"}},
    {3, false, {L"C1A35166-4301-38E9-BA67-02823AD72A1B"}},
    {3, true, {L"88C73C1C-2DE5-3B01-AFB8-B46EF4AB41CD"}},
};

}  // namespace

void ZNVCRedistDetect::SetMsiLibraryForTesting(const std::wstring& name) {
  std::lock_guard<std::mutex> hold(g_msiLock);
  g_msiLibrary = name.empty() ? L"msi.dll" : name;
}

bool ZNVCRedistDetect::CheckVC(const wchar_t* code) {
  // Windows Installer and the uninstall key both name a product by its code in braces, while the
  // tables leave them out.
  const std::wstring braced = std::wstring(L"{") + code + L"}";
  ZNSharedLibrary msi;
  if (msi.LoadSharedLibEx(MsiLibrary(), LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
    MsiQueryProductStateFn query = reinterpret_cast<MsiQueryProductStateFn>(
        reinterpret_cast<void*>(msi.GetSharedLibProc("MsiQueryProductStateW")));
    // Once the function is found its answer is final: any state but 5 means not installed, and the
    // uninstall key is not consulted.
    if (query != nullptr) return query(braced.c_str()) == kInstallStateDefault;
  }
  // Reached when the library doesn't load or lacks the function. The key's existence alone counts;
  // no value in it is read.
  ZNRegFile key;
  return key.OpenKey(HKEY_LOCAL_MACHINE,
                     (L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + braced).c_str(),
                     KEY_READ, false);
}

bool ZNVCRedistDetect::CheckVC2005(int architecture, bool servicePack) {
  return AnyInstalled(k2005, sizeof(k2005) / sizeof(k2005[0]), architecture, servicePack, &CheckVC);
}

bool ZNVCRedistDetect::CheckVC2008(int architecture, bool servicePack) {
  return AnyInstalled(k2008, sizeof(k2008) / sizeof(k2008[0]), architecture, servicePack, &CheckVC);
}

bool ZNVCRedistDetect::CheckVC2010(int architecture, bool servicePack) {
  return AnyInstalled(k2010, sizeof(k2010) / sizeof(k2010[0]), architecture, servicePack, &CheckVC);
}

void ZNVCRedistDetect::Detect() {
  // Starts from nothing, so a repeated call drops the bits of products removed since.
  versions_ = 0;
  // Held for the whole detection, so each product's question finds the
  // library loaded instead of loading and unloading it a dozen times.
  ZNSharedLibrary msi;
  // A failed load needs no handling here, since CheckVC tries for itself and falls back to the
  // registry.
  msi.LoadSharedLibEx(MsiLibrary(), LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  // GetSystemInfo, not the native one: a 32-bit process on 64-bit Windows
  // checks the x86 codes, the runtimes it can use.
  int architecture = kX86;
  // Processors other than these two keep the x86 codes.
  if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
    architecture = kX64;
  } else if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64) {
    architecture = kItanium;
  }
  // The plain release and the service pack have separate bits, and neither implies the other.
  // Plain 2005 with 2008 SP1 gives 0x1 | 0x8 = 0x9.
  if (CheckVC2005(architecture, false)) versions_ |= 0x1;
  if (CheckVC2005(architecture, true)) versions_ |= 0x2;
  if (CheckVC2008(architecture, false)) versions_ |= 0x4;
  if (CheckVC2008(architecture, true)) versions_ |= 0x8;
  if (CheckVC2010(architecture, false)) versions_ |= 0x10;
  if (CheckVC2010(architecture, true)) versions_ |= 0x20;
}

}  // namespace ZnLib
