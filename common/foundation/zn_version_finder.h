#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Finds which version of some software is installed in a folder by looking at
// one file of it. Each subclass knows one place where software keeps its
// version (an INI value, an XML element, a line of text, a version resource,
// a digest table, bytes at an offset, an exported function).
//
// The finder's path is relative to the folder given to GetVersion, or
// absolute when it holds ":\". A relative path with an empty folder names no
// file. GetVersion reads the file anew on every call, keeps nothing and never
// throws; an empty text means "not found", without a reason.
class ZN_API IVersionFinder {
 public:
  IVersionFinder(std::wstring path, std::wstring type);
  IVersionFinder(const IVersionFinder&) = default;
  IVersionFinder& operator=(const IVersionFinder&) = default;
  virtual ~IVersionFinder();

  virtual std::wstring GetVersion(std::wstring baseFolder);
  std::wstring GetType() const { return m_type; }

 protected:
  // The file to look at; empty when a relative path meets an empty folder.
  std::wstring ResolvePath(const std::wstring& baseFolder) const;

  std::wstring m_path;
  std::wstring m_type;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_H_
