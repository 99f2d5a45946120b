// The video part of ZNHardwareDetect: the controller list, the vendor clocks
// and the graphics score.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/internal/zn_wmi_connection.h"
#include "common/system/zn_hardware_detect.h"
#include "common/system/zn_shell_utils.h"
#include "platform/gpuvendor/adl_interface.h"
#include "platform/gpuvendor/nvapi_interface.h"

namespace ZnLib {

namespace {

// Vendor libraries run code in this process: they are found in the
// program's folder and the system folders, never in the current folder.
const DWORD kVendorLibrarySearch = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// More adapters than any machine has: a larger count is a driver fault and
// must not size an allocation.
const int kMaxAdlAdapters = 256;

// The cast checks nothing: Function must match the export's real signature and calling convention.
// Callers test each result for null before the first call.
template <typename Function>
Function Resolve(const ZNSharedLibrary& library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(library.GetSharedLibProc(name)));
}

// Callback handed to ADL_Main_Control_Create, so its signature and __stdcall must stay as ADL
// expects. The size is signed; without the check a negative one would turn into a huge size_t
// request.
void* __stdcall AdlAllocate(int size) { return size > 0 ? malloc(static_cast<size_t>(size)) : nullptr; }

// The ADL library stays loaded for the process once found: drivers do not
// expect to be unloaded between queries.
ZNSharedLibrary* AdlLibrary() {
  static std::mutex lock;
  // Allocated once and never deleted, so no destructor unloads the DLL at exit and the returned
  // pointer stays valid after the lock is released. The lock keeps two threads from loading at
  // once; a failed load is tried again on the next call.
  static ZNSharedLibrary* library = new ZNSharedLibrary;
  std::lock_guard<std::mutex> hold(lock);
  // The second name is the one 32-bit programs find on 64-bit Windows, so it is tried only when
  // the first doesn't load.
  if (!library->IsLoaded() && !library->LoadSharedLibEx(L"atiadlxx.dll", kVendorLibrarySearch)) {
    library->LoadSharedLibEx(L"atiadlxy.dll", kVendorLibrarySearch);
  }
  return library->IsLoaded() ? library : nullptr;
}

// NVAPI stays loaded too: once initialised it expects NvAPI_Unload before
// its library goes, and the driver's state outlives one query.
ZNSharedLibrary* NvapiLibrary() {
  static std::mutex lock;
  static ZNSharedLibrary* library = new ZNSharedLibrary;
  std::lock_guard<std::mutex> hold(lock);
  if (!library->IsLoaded()) library->LoadSharedLibEx(QV_NVAPI_LIBRARY, kVendorLibrarySearch);
  return library->IsLoaded() ? library : nullptr;
}

const std::wstring kVideoControllerClass = L"Win32_VideoController";

}  // namespace

// Fills cards_ from WMI, then video_ from the vendor libraries. The list is emptied first, so a
// failed query leaves no cards from an earlier run. The result tells only whether a controller was
// listed.
bool ZNHardwareDetect::DetectVideoCard() {
  cards_.clear();
  {
    // The inner block ends the connection's life before the vendor libraries are loaded and
    // called.
    internal::WmiConnection wmi;
    if (!wmi.IsOpen()) return false;
    IEnumWbemClassObject* instances = wmi.EnumerateInstances(kVideoControllerClass.c_str());
    if (instances == nullptr) return false;
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      const HRESULT next = instances->Next(10000, 1, &object, &returned);
      // A ten second timeout is a success code with nothing returned, as is the end of the list,
      // so FAILED alone would not stop the loop. Cards read before a failure are kept.
      if (FAILED(next) || returned == 0 || object == nullptr) break;
      ZNVideoCardInfo card;
      internal::WmiConnection::ReadText(object, L"Name", card.name);
      internal::WmiConnection::ReadText(object, L"PNPDeviceID", card.deviceId);
      internal::WmiConnection::ReadUInt32(object, L"AdapterRAM", card.adapterRam);
      internal::WmiConnection::ReadUInt32(object, L"MinRefreshRate", card.minRefreshRate);
      internal::WmiConnection::ReadUInt32(object, L"MaxRefreshRate", card.maxRefreshRate);
      object->Release();
      cards_.push_back(card);
    }
    instances->Release();
  }
  if (cards_.empty()) return false;
  // The clocks only refine the score; a card without readable clocks is
  // still a card.
  DetectGPUFrequency();
  return true;
}

// NVAPI is asked only when no ADL library could be loaded (result 1). With ADL present, whether it
// read the clocks (0) or failed (2), the answer is false and NVAPI is left alone. True means that
// NVAPI was tried, not that it gave clocks.
bool ZNHardwareDetect::DetectGPUFrequency() {
  if (DetectATIGpuFrequency() != 1) return false;
  DetectNVIDIAGpuFrequency();
  return true;
}

// Returns 0 when clocks were stored, 1 when the library is absent and 2 for every other outcome.
// DetectGPUFrequency relies on 1 being kept for absence alone.
int ZNHardwareDetect::DetectATIGpuFrequency() {
  ZNSharedLibrary* library = AdlLibrary();
  if (library == nullptr) return 1;
  QvAdlMainControlCreate create = Resolve<QvAdlMainControlCreate>(*library, "ADL_Main_Control_Create");
  QvAdlMainControlDestroy destroy =
      Resolve<QvAdlMainControlDestroy>(*library, "ADL_Main_Control_Destroy");
  QvAdlAdapterNumberOfAdaptersGet adapterCount =
      Resolve<QvAdlAdapterNumberOfAdaptersGet>(*library, "ADL_Adapter_NumberOfAdapters_Get");
  QvAdlAdapterAdapterInfoGet adapterInfo =
      Resolve<QvAdlAdapterAdapterInfoGet>(*library, "ADL_Adapter_AdapterInfo_Get");
  QvAdlAdapterActiveGet activeGet = Resolve<QvAdlAdapterActiveGet>(*library, "ADL_Adapter_Active_Get");
  QvAdlOverdriveCaps overdriveCaps = Resolve<QvAdlOverdriveCaps>(*library, "ADL_Overdrive_Caps");
  QvAdlDisplayODClockInfoGet clockInfo =
      Resolve<QvAdlDisplayODClockInfoGet>(*library, "ADL_Display_ODClockInfo_Get");
  if (create == nullptr || destroy == nullptr || adapterCount == nullptr || adapterInfo == nullptr ||
      activeGet == nullptr || overdriveCaps == nullptr || clockInfo == nullptr) {
    return 2;
  }
  // From here on each path must reach destroy() below, which is why later failures leave result at
  // 2 instead of returning.
  if (create(&AdlAllocate, 1) != QV_ADL_OK) return 2;
  int result = 2;
  int count = 0;
  // The count comes from the driver and sizes the vector, so zero, negative and oversized values
  // are refused before the allocation.
  if (adapterCount(&count) == QV_ADL_OK && count > 0 && count <= kMaxAdlAdapters) {
    std::vector<QvAdlAdapterInfo> adapters(static_cast<size_t>(count));
    memset(adapters.data(), 0, adapters.size() * sizeof(QvAdlAdapterInfo));
    if (adapterInfo(adapters.data(), static_cast<int>(adapters.size() * sizeof(QvAdlAdapterInfo))) ==
        QV_ADL_OK) {
      for (const QvAdlAdapterInfo& adapter : adapters) {
        int active = 0;
        if (activeGet(adapter.iAdapterIndex, &active) != QV_ADL_OK || active == 0) continue;
        if (adapter.iVendorID != QV_ADL_VENDOR_AMD) continue;
        // The first active AMD adapter decides, whether or not its clocks read.
        QvAdlAdapterODClockInfo clocks;
        memset(&clocks, 0, sizeof(clocks));
        // ADL reads iSize to learn which structure it was given, so it has to be set after the
        // memset and before the call.
        clocks.iSize = sizeof(clocks);
        // An active AMD adapter with index -1 also ends the search, leaving the clocks untouched
        // and the result at 2.
        if (adapter.iAdapterIndex != -1 && clockInfo(adapter.iAdapterIndex, &clocks) == QV_ADL_OK) {
          // ADL counts in units of 10 kHz; a negative figure is a driver
          // fault and reads as unknown.
          video_.memoryClock =
              clocks.sMemoryClock.iMax > 0 ? static_cast<uint64_t>(clocks.sMemoryClock.iMax) * 10 : 0;
          video_.engineClock =
              clocks.sEngineClock.iMax > 0 ? static_cast<uint64_t>(clocks.sEngineClock.iMax) * 10 : 0;
          result = 0;
        }
        break;
      }
    }
  }
  destroy();
  return result;
}

// Reads the clocks of the first GPU through NVAPI. Each step returns false on failure, and video_
// is written only in the last loop, so a failed call leaves the earlier figures in place.
bool ZNHardwareDetect::DetectNVIDIAGpuFrequency() {
  const ZNSharedLibrary* library = NvapiLibrary();
  if (library == nullptr) return false;
  // NVAPI functions are not resolved by name here: one export hands out a pointer for each numeric
  // id. The error text function may be missing, so it is left out of the null check below and
  // tested where it is used.
  QvNvQueryInterface query = Resolve<QvNvQueryInterface>(*library, QV_NVAPI_ENTRY);
  if (query == nullptr) return false;
  QvNvInitialize initialize = reinterpret_cast<QvNvInitialize>(query(QV_NVAPI_ID_INITIALIZE));
  QvNvGetErrorMessage errorMessage =
      reinterpret_cast<QvNvGetErrorMessage>(query(QV_NVAPI_ID_GET_ERROR_MESSAGE));
  QvNvGetInterfaceVersionString versionString = reinterpret_cast<QvNvGetInterfaceVersionString>(
      query(QV_NVAPI_ID_GET_INTERFACE_VERSION_STRING));
  QvNvEnumPhysicalGPUs enumGpus =
      reinterpret_cast<QvNvEnumPhysicalGPUs>(query(QV_NVAPI_ID_ENUM_PHYSICAL_GPUS));
  QvNvGpuGetFullName fullName =
      reinterpret_cast<QvNvGpuGetFullName>(query(QV_NVAPI_ID_GPU_GET_FULL_NAME));
  QvNvGpuGetPstatesInfoEx pstatesInfo =
      reinterpret_cast<QvNvGpuGetPstatesInfoEx>(query(QV_NVAPI_ID_GPU_GET_PSTATES_INFO_EX));
  QvNvGpuGetPstates20 pstates20 =
      reinterpret_cast<QvNvGpuGetPstates20>(query(QV_NVAPI_ID_GPU_GET_PSTATES20));
  if (initialize == nullptr || versionString == nullptr || enumGpus == nullptr ||
      fullName == nullptr || pstatesInfo == nullptr || pstates20 == nullptr) {
    return false;
  }
  // Asks the driver for the status text, as a debugger would see it; the
  // detection itself only needs to know that the call failed.
  auto failed = [errorMessage](int status) {
    if (status == QV_NVAPI_OK) return false;
    if (errorMessage != nullptr) {
      QvNvShortString text = {0};
      errorMessage(status, text);
    }
    return true;
  };
  if (failed(initialize())) return false;
  QvNvShortString text = {0};
  if (failed(versionString(text))) return false;
  QvNvPhysicalGpuHandle gpus[QV_NVAPI_MAX_PHYSICAL_GPUS] = {nullptr};
  uint32_t gpuCount = 0;
  if (failed(enumGpus(gpus, &gpuCount))) return false;
  // The count is checked before gpus[0] is used, so a driver that reports no GPU, or more than the
  // array holds, ends the detection.
  if (gpuCount == 0 || gpuCount > QV_NVAPI_MAX_PHYSICAL_GPUS) return false;
  QvNvShortString name = {0};
  if (failed(fullName(gpus[0], name))) return false;
  std::vector<QvNvPstatesInfoV2> info(1);
  memset(info.data(), 0, sizeof(QvNvPstatesInfoV2));
  // The version field tells NVAPI the layout and size of the structure, so it must be filled in
  // before the call, and after the memset that would erase it.
  info[0].version = QV_NVAPI_PSTATES_INFO_VER2;
  if (failed(pstatesInfo(gpus[0], info.data(), 2))) return false;
  std::vector<QvNvPstates20InfoV1> states(1);
  memset(states.data(), 0, sizeof(QvNvPstates20InfoV1));
  states[0].version = QV_NVAPI_PSTATES20_INFO_VER1;
  if (failed(pstates20(gpus[0], states.data()))) return false;
  const QvNvPstates20InfoV1& pstates = states[0];
  if (pstates.numPstates == 0) return false;
  uint32_t clockCount = pstates.numClocks;
  // An excessive count is cut to the array size rather than refused: entries within the array are
  // still used, and the loop can't read past it.
  if (clockCount > QV_NVAPI_MAX_PSTATES20_CLOCKS) clockCount = QV_NVAPI_MAX_PSTATES20_CLOCKS;
  for (uint32_t i = 0; i < clockCount; ++i) {
    const QvNvPstates20ClockEntry& clock = pstates.pstates[0].clocks[i];
    // Stored in kHz, the unit the ADL path produces too, so CheckGPUInfo can treat both alike.
    // Entries of other domains are passed over.
    if (clock.domainId == QV_NVAPI_CLOCK_MEMORY) video_.memoryClock = clock.data[0];
    if (clock.domainId == QV_NVAPI_CLOCK_PROCESSOR) video_.engineClock = clock.data[0];
  }
  return true;
}

std::wstring ZNHardwareDetect::GetVideoCardName(bool squeeze) const {
  if (cards_.empty()) return std::wstring();
  std::wstring name = cards_.front().name;
  // Runs of blanks become one, so that "NVIDIA  GeForce" can equal a table name written with a
  // single blank.
  if (squeeze) ZNStringUtils::TrimDupChar(name, L' ');
  return name;
}

// The largest card's memory in MiB, not the first card's: 536870912 bytes gives 512. Without cards
// it is 0.
unsigned ZNHardwareDetect::GetVideoCardRAW() const {
  uint32_t largest = 0;
  for (const ZNVideoCardInfo& card : cards_) {
    if (card.adapterRam > largest) largest = card.adapterRam;
  }
  return largest >> 20;
}

// Brings video_ into the ranges the score formula expects, in place. Running it again changes
// nothing: 1400000 and 1600000 kHz become 1400 and 1600 MHz, which pass every check untouched.
void ZNHardwareDetect::CheckGPUInfo() {
  // One missing clock replaces both, so a measured figure is never paired with a default.
  if (video_.memoryClock == 0 || video_.engineClock == 0) {
    video_.memoryClock = 500000;
    video_.engineClock = 800000;
  }
  // One clock over its limit lifts both to the top: 1600000 and 900000 become 1500000 and 8000000.
  if (video_.memoryClock > 1500000 || video_.engineClock > 8000000) {
    video_.memoryClock = 1500000;
    video_.engineClock = 8000000;
  }
  // Figures above the MHz limits are taken as kHz. The caps above divide to exactly 1500 and 8000,
  // so they are not divided again.
  if (video_.memoryClock > 1500 || video_.engineClock > 8000) {
    video_.memoryClock /= 1000;
    video_.engineClock /= 1000;
  }
  // WMI reports bytes, so any real card lands on 4096 here; scores made so
  // stay comparable with the ones already collected.
  uint32_t ram = cards_.empty() ? 1024 : cards_.front().adapterRam;
  if (ram == 0) ram = 1024;
  if (ram > 4096) ram = 4096;
  video_.adapterRam = ram;
}

// Looks the first card up in the table, by whole name or by shared words, and computes a score
// from clocks and memory when that yields nothing.
void ZNHardwareDetect::MakeGPUScore(unsigned& score) {
  std::wstring name = GetVideoCardName(true);
  ZNStringUtils::MakeLower(name);
  std::vector<std::wstring> nameTokens;
  ZNStringToken::StringToArray(name, L' ', nameTokens);
  score = 0;
  size_t best = 0;
  bool exact = false;
  for (const auto& entry : scores_) {
    std::wstring key = entry.first;
    ZNStringUtils::MakeLower(key);
    if (key == name) {
      score = entry.second * 10;
      exact = true;
      break;
    }
    std::vector<std::wstring> keyTokens;
    ZNStringToken::StringToArray(key, L' ', keyTokens);
    size_t shared = 0;
    // Word order doesn't matter: "gtx 660 geforce" shares three words with "geforce gtx 660".
    for (const std::wstring& token : nameTokens) {
      if (IndexOfString(keyTokens, token) != -1) ++shared;
    }
    // Strictly greater, so on a tie the earlier entry stays. The loop goes on after a partial
    // match because a later exact one overrides it.
    if (shared > best) {
      best = shared;
      score = entry.second * 10;
    }
  }
  // A partial match needs at least three shared words and at most three unmatched ones. Four
  // shared of seven is accepted (7 < 8), four of eight is not.
  if (!exact && (best <= 2 || nameTokens.size() >= best + 4)) score = 0;
  if (score != 0) return;
  // Must come before the formula, which divides by the MHz limits. An exact entry worth 0 gets
  // here as well.
  CheckGPUInfo();
  // The parts reach at most 350, 300 and 350, so the score tops out at 500. Each division rounds
  // down: 850 MHz engine, 1200 MHz memory and 4096 give 37 + 240 + 350 = 627, halved to 313.
  const uint64_t engine = video_.engineClock * 350 / 8000;
  const uint64_t memory = video_.memoryClock * 300 / 1500;
  const uint32_t ram = video_.adapterRam * 350u / 4096u;
  score = static_cast<unsigned>((engine + memory + ram) / 2);
}

}  // namespace ZnLib
