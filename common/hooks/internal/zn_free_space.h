#ifndef COMMON_HOOKS_INTERNAL_ZN_FREE_SPACE_H_
#define COMMON_HOOKS_INTERNAL_ZN_FREE_SPACE_H_

#include <cstdint>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {
namespace internal {

// Tells the bytes free to the caller on the volume holding `folder` (a
// folder path ending in a separator). False with the last error set when it
// cannot be told.
using FreeSpaceQuery = bool (*)(const std::wstring& folder, std::uint64_t& free);

// The downloader's reading of a folder's free space, before it sizes a data
// file. A disk shared with other writers moves under a test that needs an
// exact figure; nullptr restores the system's reading.
ZN_API void SetFreeSpaceQueryForTesting(FreeSpaceQuery query);

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_HOOKS_INTERNAL_ZN_FREE_SPACE_H_
