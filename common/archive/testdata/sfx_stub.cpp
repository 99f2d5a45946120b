// A self-extracting installer for the tests: the offline record sits right
// behind this program's image and the package archive right behind the
// record. "sfx_stub <target folder>" installs the package there and exits 0
// on success. Ships nowhere.
#include <windows.h>

#include <string>

#include "common/archive/zn_offline_package.h"
#include "common/archive/zn_reg_install_type.h"
#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_unpacker_handler.h"
#include "common/foundation/zn_file.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  wchar_t self[MAX_PATH + 1] = {0};
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 3;
  ZnLib::ZNFile file;
  if (!file.Create(self, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return 3;
  ZnLib::ZNOfflinePackage::VersionOne record;
  unsigned long long start = 0;
  if (!ZnLib::ZNOfflinePackage::GetVersion1(&file, record, start)) return 4;
  unsigned long long position = 0;
  if (!file.Seek(static_cast<long long>(start + sizeof(record)), FILE_BEGIN, position)) return 4;
  ZnLib::ZNUnpackerHandler handler(new ZnLib::ZNSfxInstall(&file, false, ZnLib::kRegInstallDefaultView),
                                   argv[1], false);
  if (!handler.Start()) return 5;
  handler.Wait();
  return handler.Result() ? 0 : 1;
}
