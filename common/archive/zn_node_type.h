#ifndef COMMON_ARCHIVE_ZN_NODE_TYPE_H_
#define COMMON_ARCHIVE_ZN_NODE_TYPE_H_

namespace ZnLib {

// The kind of a table-of-contents record (its first byte).
enum ZNNodeType : unsigned char {
  ZN_NODE_FOLDER = 0,
  ZN_NODE_FILE = 1,
  // Bytes the program supplies and receives in memory; never a file.
  ZN_NODE_DATA = 2,
  // At most 4096 bytes inside the record itself.
  ZN_NODE_INLINE = 3,
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_NODE_TYPE_H_
