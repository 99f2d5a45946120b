#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_REGISTRY_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_REGISTRY_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

class IVersionFinder;
class IXmlParse;

// Makes a finder from an XML description: `element`'s child elements carry
// the parameters. Returns a new finder that the caller owns and deletes, or
// null when a required parameter is missing. Keeps and frees nothing of the
// reader.
typedef IVersionFinder* (*ZNVersionBuilder)(IXmlParse*& reader, void* element);

// The process-wide map from finder type numbers to builders. It holds the
// built-in builders (1 INI, 2 XML, 3 text, 4 main executable, 5 MD5, 6 binary,
// 8 function) from its first use on; callers add their own for other types.
// Builders are never removed. No lock: register during start-up, before
// other threads look builders up.

// False, changing nothing, when the type already has a builder or `builder`
// is null.
ZN_API bool ZNRegisterVersionFinder(int type, ZNVersionBuilder builder);
// False, `builder` untouched, when the type is unknown.
ZN_API bool ZNGetVersionBuilder(int type, ZNVersionBuilder& builder);

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_REGISTRY_H_
