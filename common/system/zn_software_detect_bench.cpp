// Each figure has its anchor beside it, measured in the same run:
//   each IsInstalled_* check        against opening one registry key
//   LoadProductList, 2,000 products against a bare RegEnumKeyExW walk of them,
//                                   and against the walk that also opens
//                                   each product and reads its three values
//                                   (what LoadProductList does beyond the walk)
//   DetectVideoCard                 against a bare WMI enumeration of the cards
#include <windows.h>

#include <string>

#include <benchmark/benchmark.h>

#include "common/system/internal/zn_wmi_connection.h"
#include "common/system/zn_hardware_detect.h"
#include "common/system/zn_msi_product_detect.h"
#include "common/system/zn_software_detect.h"

namespace {

using ZnLib::ZNSoftwareDetect;

// The open and the close are both inside the timed loop, so the anchor is the cost of one
// open-and-close pair. If the key can't be opened, the figure is the cost of a failed lookup
// instead.
void BM_RegistryKeyOpen(benchmark::State& state) {
  for (auto _ : state) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Internet Explorer", 0, KEY_QUERY_VALUE,
                      &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_RegistryKeyOpen);

// A row's position is the argument of BM_IsInstalled: 0 is DIRECTX and 31 is VC2012_X64. A row put
// in the middle renumbers those after it, so figures from different runs are better matched by
// label than by number.
const struct {
  const char* name;
  bool (*check)();
} kChecks[] = {
    {"DIRECTX", &ZNSoftwareDetect::IsInstalled_DIRECTX},
    {"DOTNET_10", &ZNSoftwareDetect::IsInstalled_DOTNET_10},
    {"DOTNET_11_SP1", &ZNSoftwareDetect::IsInstalled_DOTNET_11_SP1},
    {"DOTNET_35_SP1", &ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1},
    {"DOTNET_35_SP1_X64", &ZNSoftwareDetect::IsInstalled_DOTNET_35_SP1_X64},
    {"DOTNET_40", &ZNSoftwareDetect::IsInstalled_DOTNET_40},
    {"DOTNET_40_X64", &ZNSoftwareDetect::IsInstalled_DOTNET_40_X64},
    {"FLASH", &ZNSoftwareDetect::IsInstalled_FLASH},
    {"JAVA", &ZNSoftwareDetect::IsInstalled_JAVA},
    {"MSXML_3_0", &ZNSoftwareDetect::IsInstalled_MSXML_3_0},
    {"MSXML_3_0_X64", &ZNSoftwareDetect::IsInstalled_MSXML_3_0_X64},
    {"MSXML_4_0_SP3", &ZNSoftwareDetect::IsInstalled_MSXML_4_0_SP3},
    {"MSXML_6_0", &ZNSoftwareDetect::IsInstalled_MSXML_6_0},
    {"MSXML_6_0_X64", &ZNSoftwareDetect::IsInstalled_MSXML_6_0_X64},
    {"Microsoft_AppLocale", &ZNSoftwareDetect::IsInstalled_Microsoft_AppLocale},
    {"Microsoft_Silverlight", &ZNSoftwareDetect::IsInstalled_Microsoft_Silverlight},
    {"OPENAL", &ZNSoftwareDetect::IsInstalled_OPENAL},
    {"PHYSX", &ZNSoftwareDetect::IsInstalled_PHYSX},
    {"XLIVE", &ZNSoftwareDetect::IsInstalled_XLIVE},
    {"XNA_31", &ZNSoftwareDetect::IsInstalled_XNA_31},
    {"XNA_40", &ZNSoftwareDetect::IsInstalled_XNA_40},
    {"VC2005", &ZNSoftwareDetect::IsInstalled_VC2005},
    {"VC2005_X64", &ZNSoftwareDetect::IsInstalled_VC2005_X64},
    {"VC2008", &ZNSoftwareDetect::IsInstalled_VC2008},
    {"VC2008_X64", &ZNSoftwareDetect::IsInstalled_VC2008_X64},
    {"VC2005_SP1", &ZNSoftwareDetect::IsInstalled_VC2005_SP1},
    {"VC2008_SP1", &ZNSoftwareDetect::IsInstalled_VC2008_SP1},
    {"VC2010_SP1", &ZNSoftwareDetect::IsInstalled_VC2010_SP1},
    {"VC2010", &ZNSoftwareDetect::IsInstalled_VC2010},
    {"VC2010_X64", &ZNSoftwareDetect::IsInstalled_VC2010_X64},
    {"VC2012", &ZNSoftwareDetect::IsInstalled_VC2012},
    {"VC2012_X64", &ZNSoftwareDetect::IsInstalled_VC2012_X64},
};

void BM_IsInstalled(benchmark::State& state) {
  const auto& check = kChecks[state.range(0)];
  state.SetLabel(check.name);
  // The time depends on the machine as well as the code: a file check that stops at the first
  // absent file is cheaper where the runtime isn't installed.
  for (auto _ : state) benchmark::DoNotOptimize(check.check());
}
// DenseRange includes both ends, hence the minus one: 32 rows give the arguments 0 to 31, and 32
// would index past the table.
BENCHMARK(BM_IsInstalled)->DenseRange(0, sizeof(kChecks) / sizeof(kChecks[0]) - 1)->Unit(benchmark::kMicrosecond);

// 2,000 per-user product records under a scratch key that stands in for
// HKEY_CURRENT_USER while the benchmark runs.
class SeededProducts {
 public:
  // The scratch key has to be created while HKEY_CURRENT_USER still means the real user hive. The
  // products are then written relative to scratch_, at the same path WalkProducts opens below
  // HKEY_CURRENT_USER once the override is in place.
  SeededProducts() {
    RegCreateKeyExW(HKEY_CURRENT_USER, kScratch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &scratch_, nullptr);
    for (int i = 0; i < 2000; ++i) {
      wchar_t name[128];
      // The index padded to 32 hexadecimal digits gives each product its own key name, in the
      // length Windows Installer uses for its packed product codes. Index 10 becomes thirty-one
      // zeros and an A.
      swprintf(name, 128, L"Software\\Microsoft\\Installer\\Products\\%032X", i);
      HKEY product = nullptr;
      RegCreateKeyExW(scratch_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &product, nullptr);
      wchar_t title[64];
      swprintf(title, 64, L"Seeded Product %d", i);
      // The registry counts a string in bytes with its terminating null: "Seeded Product 7" has 16
      // characters, so 34 bytes are stored.
      RegSetValueExW(product, L"ProductName", 0, REG_SZ, reinterpret_cast<const BYTE*>(title),
                     static_cast<DWORD>((wcslen(title) + 1) * sizeof(wchar_t)));
      const DWORD version = 0x0A00766F;
      const DWORD language = 1033;
      RegSetValueExW(product, L"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), 4);
      RegSetValueExW(product, L"Language", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&language), 4);
      RegCloseKey(product);
    }
    // This redirects the predefined key for the whole process, so nothing else that needs the real
    // user hive should run while a SeededProducts is alive.
    RegOverridePredefKey(HKEY_CURRENT_USER, scratch_);
  }
  // The override has to go first: with it still in place, the delete would look for kScratch
  // beneath the scratch key itself and leave the seeded products in the user's hive.
  // RegDeleteTreeW removes the named key along with its contents.
  ~SeededProducts() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(scratch_);
    RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
  }

 private:
  static constexpr const wchar_t* kScratch = L"Software\\QuaveraTest\\bench-products";
  HKEY scratch_ = nullptr;
};

// Seeding happens once, outside the timed loop. Each pass builds a new detector, so no list
// carries over from the pass before, and its construction and destruction are part of the figure.
void BM_LoadProductList2000(benchmark::State& state) {
  SeededProducts seeded;
  for (auto _ : state) {
    ZnLib::ZNMSIProductDetect detect;
    detect.LoadProductList();
    // A list longer than 2,000 is accepted; a shorter one means the seeded products weren't all
    // read, and the time would be for less work than the name promises.
    if (detect.GetProductList().size() < 2000) state.SkipWithError("seeded products missing");
    benchmark::DoNotOptimize(detect);
  }
}
BENCHMARK(BM_LoadProductList2000)->Unit(benchmark::kMillisecond);

// The bare RegEnumKeyExW walk of this user's products, each product's key
// name handed to `each`: the count of those it says yes to.
template <typename Each>
int WalkProducts(Each each) {
  // If the open fails the handle stays null, the first enumeration call fails on it, and the
  // result is 0, which the callers report as missing products.
  HKEY products = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Installer\\Products", 0,
                KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &products);
  int count = 0;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // The call takes the buffer size in characters here and overwrites it with the length of the
    // name. Without the reset, a 32-digit name would leave 32, too little for the next name and
    // its null, and the walk would end after one product.
    DWORD length = 256;
    if (RegEnumKeyExW(products, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // The walk goes by index, so `each` must not add or delete keys under `products`; that would
    // shift the indexes and skip or repeat entries.
    if (each(products, name)) ++count;
  }
  RegCloseKey(products);
  return count;
}

// The callback accepts every key without touching it, so the figure holds just the enumeration
// plus one open and close of the Products key per pass.
void BM_BareEnumKeyWalk2000(benchmark::State& state) {
  SeededProducts seeded;
  for (auto _ : state) {
    const int count = WalkProducts([](HKEY, const wchar_t*) { return true; });
    if (count < 2000) state.SkipWithError("seeded products missing");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_BareEnumKeyWalk2000)->Unit(benchmark::kMillisecond);

// The detector is built anew in each pass, so its construction is timed together with the
// detection.
void BM_DetectVideoCard(benchmark::State& state) {
  for (auto _ : state) {
    ZnLib::ZNHardwareDetect detect;
    benchmark::DoNotOptimize(detect.DetectVideoCard());
  }
}
BENCHMARK(BM_DetectVideoCard)->Unit(benchmark::kMillisecond);

// The connection object is built and destroyed inside the timed loop, as the detector is in
// BM_DetectVideoCard. Where no enumerator comes back, the count stays 0 and the pass times just
// the attempt.
void BM_BareWmiVideoEnumeration(benchmark::State& state) {
  for (auto _ : state) {
    ZnLib::internal::WmiConnection wmi;
    IEnumWbemClassObject* cards = wmi.EnumerateInstances(L"Win32_VideoController");
    int count = 0;
    if (cards != nullptr) {
      for (;;) {
        IWbemClassObject* card = nullptr;
        ULONG got = 0;
        // The end of the enumeration is reported with a success code and no object, as is the
        // 10-second timeout, so FAILED alone would not end the loop; `got` has to be tested too.
        if (FAILED(cards->Next(10000, 1, &card, &got)) || got == 0) break;
        card->Release();
        ++count;
      }
      cards->Release();
    }
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_BareWmiVideoEnumeration)->Unit(benchmark::kMillisecond);

}  // namespace

// The walk, and for each product what LoadProductList reads: open, the
// name, version and language, close.
void BM_BareWalkOpenAndRead2000(benchmark::State& state) {
  // A product counts only when all three values could be read, so the check for 2,000 also
  // confirms that each pass did the full work.
  SeededProducts seeded;
  for (auto _ : state) {
    const int count = WalkProducts([](HKEY products, const wchar_t* name) {
      HKEY product = nullptr;
      if (RegOpenKeyExW(products, name, 0, KEY_QUERY_VALUE, &product) != ERROR_SUCCESS) return false;
      wchar_t title[256];
      DWORD size = sizeof(title);
      DWORD number = 0;
      DWORD numberSize = sizeof(number);
      bool read = false;
      if (RegQueryValueExW(product, L"ProductName", nullptr, nullptr, reinterpret_cast<BYTE*>(title), &size) ==
              ERROR_SUCCESS &&
          RegQueryValueExW(product, L"Version", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &numberSize) ==
              ERROR_SUCCESS) {
        // The Version query wrote the number of bytes it returned into numberSize, so the full
        // buffer size is set again before the Language query uses it.
        numberSize = sizeof(number);
        read = RegQueryValueExW(product, L"Language", nullptr, nullptr, reinterpret_cast<BYTE*>(&number),
                                &numberSize) == ERROR_SUCCESS;
      }
      RegCloseKey(product);
      return read;
    });
    if (count < 2000) state.SkipWithError("seeded products missing");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_BareWalkOpenAndRead2000)->Unit(benchmark::kMillisecond);
