#ifndef COMMON_FOUNDATION_ZN_JSON_VALUE_H_
#define COMMON_FOUNDATION_ZN_JSON_VALUE_H_

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace Json {
class Value;
}

namespace ZnLib {

// A JSON value seen through the system's lenient rules: conversions never
// fail, an unsuitable kind gives 0, false or "".
class ZN_API IJonParseValue {
 public:
  virtual ~IJonParseValue() {}

  virtual int AsInt() const = 0;
  virtual unsigned int AsUInt() const = 0;
  virtual bool AsBool() const = 0;
  // A string's bytes (UTF-8 as received) up to the first NUL; "true" or
  // "false" for a bool; "" for every other kind.
  virtual std::string AsString() const = 0;
  // AsString's bytes read in the ANSI code page.
  virtual std::wstring AsUIString() const = 0;
  // True for an array and for null.
  virtual bool IsArray() const = 0;
  // True for an object and for null.
  virtual bool IsObject() const = 0;
  virtual bool IsString() const = 0;
  virtual bool IsUIString() const = 0;
  // True only for a signed 32-bit integer.
  virtual bool IsInt() const = 0;
  virtual bool IsBool() const = 0;
  // Elements of an array (highest index + 1), members of an object, else 0.
  virtual unsigned int Size() const = 0;
  // Size() == 0 for null, arrays and objects; false for every other kind.
  virtual bool Empty() const = 0;
  // Removes all elements or members; other kinds stay as they are.
  virtual void Clear() = 0;
  // Whether the value is an object with a member of that name.
  virtual bool IsMember(const char* name) const = 0;
  // The same with a name converted to the ANSI code page.
  virtual bool IsMember(const std::wstring& name) const = 0;
};

// A handle on a JSON value that either owns its tree (made by any constructor
// but the copy constructor) or points at a node in another handle's tree
// (made by copying, indexing or Append). A pointing handle is valid while the
// owner lives and the node is not removed (by Clear, or by assigning to an
// ancestor). Member names are used as given (UTF-8 by convention).
//
// Kinds, as Type() numbers them: 0 null, 1 int (signed 32-bit), 2 uint
// (unsigned 32-bit), 3 real, 4 string, 5 bool, 6 array, 7 object. Parsed
// integer literals follow the rule the stored replies were read with:
// non-negative ones up to 2147483647 are int, up to 4294967289 uint, larger
// ones real; negative ones are int down to -2147483639 and real below.
//
//   ZNJsonValue root;
//   if (ZNJsonReader().Parse(reply, root, true) && root.IsObject() &&
//       root.IsMember("code") && root["code"].IsInt()) {
//     int code = root["code"].AsInt();
//   }
class ZN_API ZNJsonValue : public IJonParseValue {
 public:
  enum ZNJsonValueType {
    kNull = 0,
    kInt = 1,
    kUInt = 2,
    kReal = 3,
    kString = 4,
    kBool = 5,
    kArray = 6,
    kObject = 7,
  };

  ZNJsonValue();
  ZNJsonValue(int value);
  ZNJsonValue(unsigned int value);
  ZNJsonValue(double value);
  ZNJsonValue(bool value);
  // The bytes as passed; a null pointer gives an empty string.
  ZNJsonValue(const char* value);
  // The text converted to the ANSI code page.
  ZNJsonValue(const std::wstring& value);
  // The same; without it a wide literal would turn into a bool.
  ZNJsonValue(const wchar_t* value);
  // A handle on the same node: no copy, no share in its ownership.
  ZNJsonValue(const ZNJsonValue& other);
  ~ZNJsonValue() override;

  // Replaces this node's value by a deep copy of other's, even when other is
  // this node's ancestor or descendant.
  ZNJsonValue& operator=(const ZNJsonValue& other);

  // Handle on the element; a null node becomes an array first, a missing
  // element is created as null. On an object or a scalar: a handle owning a
  // new null value.
  ZNJsonValue operator[](unsigned int index);
  ZNJsonValue operator[](unsigned int index) const;
  // Handle on the member (a null name means ""); a null node becomes an
  // object first, a missing member is created as null. On an array or a
  // scalar: a handle owning a new null value.
  ZNJsonValue operator[](const char* name);
  ZNJsonValue operator[](const char* name) const;
  // Stores a deep copy of value's node at index Size() (a null node becomes
  // an array) and returns a handle on it. On an object or a scalar nothing is
  // stored and the handle owns a new null value.
  ZNJsonValue Append(const ZNJsonValue& value);

  // An object's member names in the tree's key order; empty for other kinds.
  std::vector<std::string> GetMemberNames() const;
  Json::Value& GetObjectReference();
  const Json::Value& GetObjectReference() const;
  // A deep copy of the node.
  operator Json::Value() const;
  ZNJsonValueType Type() const;

  int AsInt() const override;
  unsigned int AsUInt() const override;
  bool AsBool() const override;
  std::string AsString() const override;
  std::wstring AsUIString() const override;
  bool IsArray() const override;
  bool IsObject() const override;
  bool IsString() const override;
  bool IsUIString() const override;
  bool IsInt() const override;
  bool IsBool() const override;
  unsigned int Size() const override;
  bool Empty() const override;
  void Clear() override;
  bool IsMember(const char* name) const override;
  bool IsMember(const std::wstring& name) const override;
  virtual bool IsNull() const;

 private:
  struct TImpl;
  explicit ZNJsonValue(Json::Value* node);

  TImpl* impl_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_JSON_VALUE_H_
