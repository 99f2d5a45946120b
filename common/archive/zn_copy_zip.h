#ifndef COMMON_ARCHIVE_ZN_COPY_ZIP_H_
#define COMMON_ARCHIVE_ZN_COPY_ZIP_H_

#include <memory>
#include <string>
#include <vector>

#include "common/archive/zn_file_item.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// The UIZ container: "UIZ", a 32-bit entry count, the entries, then every
// file's bytes uncompressed in entry order.
//
// Extract checks the whole table before it writes anything: a path with "."
// or ".." elements, a ":", or no terminator, a file with no name, named
// twice or where another entry needs a folder, a count whose table runs
// past the file, and sizes the bytes after it cannot hold, refuse the
// container. Each file gets exactly its entry's size (a source that shrank
// fails packing). Every failure is a plain false and leaves the target as
// it was, a read or write that fails part-way and a target that refuses a
// file (read-only, or a folder where a file goes) included: the files are
// written beside their places and moved in only once all are whole, and the
// folders created and files replaced are put back on a failure. A crash
// part-way is not covered: it can leave files named "<name>.<n>-<n>.part"
// or ".old" beside their places.
class ZN_API ZNCopyZip {
 public:
  using ItemList = std::vector<std::shared_ptr<ZNFileItem>>;

  ZNCopyZip();
  ~ZNCopyZip();
  ZNCopyZip(const ZNCopyZip&) = delete;
  ZNCopyZip& operator=(const ZNCopyZip&) = delete;

  // Paths of 260 characters or more are refused.
  bool Compress(const std::wstring& source, const std::wstring& container, bool includeFolder);
  // From the given entries in their order; a file found under alternative
  // is taken from there instead of from source.
  bool Compress(const std::wstring& source, const ItemList& items, const std::wstring& container,
                const std::wstring& alternative);
  bool Extract(const std::wstring& container, const std::wstring& target);
  // The last ".swf" file Extract wrote.
  std::wstring GetFlashPath() const { return flashPath_; }

 private:
  bool SaveToFile(const std::wstring& container, const std::wstring& base,
                  const std::wstring& alternative);
  bool Update(const std::wstring& folder, const std::wstring& prefix);

  std::wstring flashPath_;
  ZNBuffer<char> magic_;
  ItemList items_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_COPY_ZIP_H_
