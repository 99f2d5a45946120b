#include "common/foundation/zn_version_finder_registry.h"

#include <map>

#include "common/foundation/zn_version_finder_binary.h"
#include "common/foundation/zn_version_finder_function.h"
#include "common/foundation/zn_version_finder_ini.h"
#include "common/foundation/zn_version_finder_main_exe.h"
#include "common/foundation/zn_version_finder_md5.h"
#include "common/foundation/zn_version_finder_txt.h"
#include "common/foundation/zn_version_finder_xml.h"

namespace ZnLib {

namespace {

// Built on first use, so no other static of the library can see it before it
// is filled, whatever the order in which the DLL initialises its globals.
std::map<int, ZNVersionBuilder>& Builders() {
  static std::map<int, ZNVersionBuilder> builders = {
      {1, &ZNVersionFinderIni::BuildFinder},      {2, &ZNVersionFinderXml::BuildFinder},
      {3, &ZNVersionFinderTxt::BuildFinder},      {4, &ZNVersionFinderMainExe::BuildFinder},
      {5, &ZNVersionFinderMD5::BuildFinder},      {6, &ZNVersionFinderBinary::BuildFinder},
      {8, &ZNVersionFinderFunction::BuildFinder},
  };
  return builders;
}

}  // namespace

bool ZNRegisterVersionFinder(int type, ZNVersionBuilder builder) {
  // A null entry would be handed out later as a builder to call.
  if (builder == nullptr) return false;
  return Builders().emplace(type, builder).second;
}

bool ZNGetVersionBuilder(int type, ZNVersionBuilder& builder) {
  const std::map<int, ZNVersionBuilder>& builders = Builders();
  const auto it = builders.find(type);
  if (it == builders.end()) return false;
  builder = it->second;
  return true;
}

}  // namespace ZnLib
