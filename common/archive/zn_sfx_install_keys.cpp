#include "common/archive/zn_sfx_install_keys.h"

#include <mutex>

#include "common/archive/zn_install_paths.h"

namespace ZnLib {
namespace sfx_install_keys {

// The spelling made_ and backedUp_ hold, taken without a look at the file
// system: a file is noted as made before it is there. One the system
// cannot complete stays as it is. A file's key is asked several times in a
// row (placed, taken, written, listed), so the last few whole drive paths
// are remembered: their spelling does not depend on the current folder.
// Shared by the threads under a lock, not kept per thread: strings a thread
// keeps would be freed at its exit after the storage that holds them
// (MinGW's emulated TLS).
std::wstring PathKey(const std::wstring& path) {
  struct Known {
    std::wstring path, key;
  };
  static std::mutex lock;
  static Known known[4];
  static unsigned next = 0;
  const bool whole = path.size() > 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  if (whole) {
    std::lock_guard<std::mutex> hold(lock);
    for (const Known& one : known) {
      if (one.path == path) return one.key;
    }
  }
  std::wstring key = ZNInstallPaths::Spelling(path);
  if (key.empty()) key = path;
  if (whole) {
    std::lock_guard<std::mutex> hold(lock);
    known[next++ % 4] = {path, key};
  }
  return key;
}

// The one key of a place among the walk's marks (a file it passed over, one
// left to its holder): its long spelling where it is spelt with a short
// name, so that a mark set, looked up or taken away under either spelling
// is the same mark.
std::wstring PlaceKey(const std::wstring& path) {
  if (path.find(L'~') != std::wstring::npos) {
    std::wstring spelled = ZNInstallPaths::Canonical(path);
    if (!spelled.empty()) return spelled;
  }
  return PathKey(path);
}

}  // namespace sfx_install_keys
}  // namespace ZnLib
