#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_TXT_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_TXT_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_version_finder.h"

namespace ZnLib {

class IXmlParse;

// The version is one line of a text file (UTF-16LE with byte-order mark, or
// the ANSI code page), or a piece of it. Lines end at CR or CR LF; a lone LF
// stays inside the line, as the files this reads were written on Windows.
//
// The format picks the piece, as a small JSON object (\" may stand for "):
//   {"type":"offset","begin":8,"count":3}  count characters from begin; a
//       count of 0 or past the end takes the rest of the line
//   {"type":"split","char":"=","index":1}  the index-th piece between the
//       occurrences of char's first character
// An empty format takes the whole line. Negative numbers and formats that do
// not parse give an empty text.
class ZN_API ZNVersionFinderTxt : public IVersionFinder {
 public:
  // `offset` is kept for the description's sake; the search does not use it.
  ZNVersionFinderTxt(std::wstring path, unsigned lineIndex, unsigned long long offset,
                     const std::wstring& format);
  ZNVersionFinderTxt(const ZNVersionFinderTxt&) = default;
  ZNVersionFinderTxt& operator=(const ZNVersionFinderTxt&) = default;
  ~ZNVersionFinderTxt() override;

  // An empty folder gives an empty text, even for an absolute path.
  std::wstring GetVersion(std::wstring baseFolder) override;

  // Type 3: FP, and an LN or OS element with a readable text; FMT optional.
  static IVersionFinder* BuildFinder(IXmlParse*& reader, void* element);

 private:
  unsigned m_lineIndex;
  unsigned long long m_offset;
  std::wstring m_format;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_TXT_H_
