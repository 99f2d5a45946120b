/*
 * Lists the subkeys of two Windows Installer registry keys, then opens each one to fill a
 * ZNProductInfo. LoadProductList has to run before DetectProduct, which searches the loaded
 * products_ and doesn't touch the registry. A record that can't be opened keeps its place in the
 * list with an empty name and zeros.
 */
#include "common/system/zn_msi_product_detect.h"

#include <windows.h>

#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_soft_probe.h"

namespace ZnLib {

namespace {

const wchar_t kMachineProducts[] = L"Installer\\Products";
const wchar_t kUserProducts[] = L"Software\\Microsoft\\Installer\\Products";

bool ListProducts(HKEY root, const wchar_t* path, std::vector<std::wstring>& names) {
  ZNRegFile key;
  std::vector<std::wstring> values;
  return key.OpenKey(root, path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, false) &&
         key.EnumKeyValueName(names, values);
}

void ReadProduct(HKEY root, const std::wstring& path, ZNMSIProductDetect::ZNProductInfo& info) {
  ZNRegFile key;
  if (!key.OpenKey(root, path.c_str(), KEY_QUERY_VALUE, false)) return;
  soft_probe::ReadText(key, L"ProductName", info.name);
  DWORD number = 0;
  if (soft_probe::ReadDword(key, L"Version", number)) info.version = number;
  number = 0;
  if (soft_probe::ReadDword(key, L"Language", number)) info.language = number;
}

}  // namespace

bool ZNMSIProductDetect::LoadProductList() {
  products_.clear();
  std::vector<std::wstring> machine;
  std::vector<std::wstring> user;
  // A machine without machine-wide products may still have the user's.
  const bool machineListed = ListProducts(HKEY_CLASSES_ROOT, kMachineProducts, machine);
  const bool userListed = ListProducts(HKEY_CURRENT_USER, kUserProducts, user);
  // Sized up front so that ReadProduct fills the slots in place: with 2 machine and 3 user names,
  // the machine's take slots 0 and 1, the user's 2 to 4.
  products_.resize(machine.size() + user.size());
  size_t at = 0;
  for (const std::wstring& name : machine) {
    ReadProduct(HKEY_CLASSES_ROOT, std::wstring(kMachineProducts) + L"\\" + name, products_[at++]);
  }
  for (const std::wstring& name : user) {
    ReadProduct(HKEY_CURRENT_USER, std::wstring(kUserProducts) + L"\\" + name, products_[at++]);
  }
  return machineListed || userListed;
}

bool ZNMSIProductDetect::DetectProduct(ZNProductInfo& info) {
  for (const ZNProductInfo& product : products_) {
    // Zero is a wildcard only on the asking side: a stored version of 0 doesn't match an asked
    // 0x01020003. A match leaves info as it was.
    if (product.name == info.name && (info.language == 0 || info.language == product.language) &&
        (info.version == 0 || info.version == product.version)) {
      return true;
    }
  }
  return false;
}

}  // namespace ZnLib
