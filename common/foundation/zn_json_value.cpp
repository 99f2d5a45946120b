/*
 * A handle class over jsoncpp trees. A handle either owns the root it created or points at a node
 * inside another handle's tree, and every operation goes through that node, so changes made
 * through a child show in the whole tree. Indexing and Append turn a null node into a container,
 * and give a detached null value when the node is of another kind. The As and Is methods go by the
 * kind KindOf reports and convert without throwing on a mismatch. Wide text crosses to stored
 * bytes and back through the ANSI code page.
 */
#include "common/foundation/zn_json_value.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <json/value.h>

#include "common/foundation/internal/zn_json_kinds.h"

namespace ZnLib {

using internal::KindOf;

// When owned is empty, the node belongs to another tree and must not be used after that tree is
// destroyed or the node removed from it.
struct ZNJsonValue::TImpl {
  std::unique_ptr<Json::Value> owned;  // the tree this handle created, if any
  Json::Value* node;                   // what every operation acts on
};

namespace {

// The first call asks for the size, the second converts. The length is passed explicitly, so no
// terminator is added to the count; characters the code page lacks become "_".
std::string ToAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, "_", nullptr);
  if (needed <= 0) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), size, &out[0], needed, "_", nullptr);
  return out;
}

// Sized and converted in two calls like ToAnsi; empty when nothing can be converted.
std::wstring FromAnsi(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, &out[0], needed);
  return out;
}

// A string value's bytes up to the first NUL.
std::string TextOf(const Json::Value& v) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // Fails for a value that is not a string, which then reads as empty.
  if (!v.getString(&begin, &end)) return std::string();
  return std::string(begin, std::find(begin, end, '\0'));
}

// C atoi, with the platform's clamping at the ends of the int range.
int AtoI(const std::string& text) {
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Truncation toward zero; out-of-range values saturate, NaN gives 0.
int RealToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT_MAX;
  if (x <= -2147483648.0) return INT_MIN;
  return static_cast<int>(x);
}

// Truncation toward zero through a 64-bit conversion, low 32 bits kept;
// beyond the 64-bit range the value saturates, NaN gives 0.
unsigned int RealToUInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 0) {
    if (x >= 18446744073709551616.0) return UINT_MAX;
    return static_cast<unsigned int>(static_cast<unsigned long long>(x));
  }
  if (x <= -9223372036854775808.0) return 0;
  return static_cast<unsigned int>(static_cast<long long>(x));
}

}  // namespace

ZNJsonValue::ZNJsonValue() : impl_(new TImpl) {
  impl_->owned.reset(new Json::Value());
  impl_->node = impl_->owned.get();
}

ZNJsonValue::ZNJsonValue(int value) : impl_(new TImpl) {
  impl_->owned.reset(new Json::Value(static_cast<Json::Int>(value)));
  impl_->node = impl_->owned.get();
}

ZNJsonValue::ZNJsonValue(unsigned int value) : impl_(new TImpl) {
  impl_->owned.reset(new Json::Value(static_cast<Json::UInt>(value)));
  impl_->node = impl_->owned.get();
}

ZNJsonValue::ZNJsonValue(double value) : impl_(new TImpl) {
  impl_->owned.reset(new Json::Value(value));
  impl_->node = impl_->owned.get();
}

ZNJsonValue::ZNJsonValue(bool value) : impl_(new TImpl) {
  impl_->owned.reset(new Json::Value(value));
  impl_->node = impl_->owned.get();
}

ZNJsonValue::ZNJsonValue(const char* value) : impl_(new TImpl) {
  // A null pointer is stored as an empty string, not as a JSON null.
  impl_->owned.reset(new Json::Value(value != nullptr ? value : ""));
  impl_->node = impl_->owned.get();
}

ZNJsonValue::ZNJsonValue(const std::wstring& value) : impl_(new TImpl) {
  impl_->owned.reset(new Json::Value(ToAnsi(value)));
  impl_->node = impl_->owned.get();
}

ZNJsonValue::ZNJsonValue(const wchar_t* value)
    : ZNJsonValue(std::wstring(value != nullptr ? value : L"")) {}

// Copying a handle shares the node and not the ownership: a change through either shows in both,
// and the tree still ends with its owner.
ZNJsonValue::ZNJsonValue(const ZNJsonValue& other) : impl_(new TImpl) {
  impl_->node = other.impl_->node;
}

ZNJsonValue::ZNJsonValue(Json::Value* node) : impl_(new TImpl) { impl_->node = node; }

ZNJsonValue::~ZNJsonValue() { delete impl_; }

// Unlike copy construction this replaces the node's content and leaves the handle where it points,
// which is what lets root["a"] = x write into root.
ZNJsonValue& ZNJsonValue::operator=(const ZNJsonValue& other) {
  // Copy first: other may live inside the value being replaced, or contain it.
  Json::Value copy(*other.impl_->node);
  *impl_->node = std::move(copy);
  return *this;
}

// jsoncpp adds a missing element as null: index 5 on an empty array makes its size 6. On a node of
// another kind the result is detached, so writing to it does not reach this tree.
ZNJsonValue ZNJsonValue::operator[](unsigned int index) {
  Json::Value& node = *impl_->node;
  if (node.isNull()) node = Json::Value(Json::arrayValue);
  if (!node.isArray()) return ZNJsonValue();
  return ZNJsonValue(&node[static_cast<Json::ArrayIndex>(index)]);
}

ZNJsonValue ZNJsonValue::operator[](unsigned int index) const {
  // Runs the non-const version, so even a const handle adds a missing element or turns null into
  // an array.
  return const_cast<ZNJsonValue&>(*this)[index];
}

ZNJsonValue ZNJsonValue::operator[](const char* name) {
  Json::Value& node = *impl_->node;
  if (node.isNull()) node = Json::Value(Json::objectValue);
  if (!node.isObject()) return ZNJsonValue();
  // An absent name is added with a null value; IsMember asks without adding.
  return ZNJsonValue(&node[name != nullptr ? name : ""]);
}

ZNJsonValue ZNJsonValue::operator[](const char* name) const {
  return const_cast<ZNJsonValue&>(*this)[name];
}

// The value is copied before the node changes, since it may be this very node or contain it. The
// returned handle points at the new element, not at the value passed in.
ZNJsonValue ZNJsonValue::Append(const ZNJsonValue& value) {
  Json::Value copy(*value.impl_->node);
  Json::Value& node = *impl_->node;
  if (node.isNull()) node = Json::Value(Json::arrayValue);
  if (!node.isArray()) return ZNJsonValue();
  Json::Value& slot = node[node.size()];
  slot = std::move(copy);
  return ZNJsonValue(&slot);
}

std::vector<std::string> ZNJsonValue::GetMemberNames() const {
  // jsoncpp accepts this call only on objects and null, so other kinds are answered here.
  if (!impl_->node->isObject()) return std::vector<std::string>();
  return impl_->node->getMemberNames();
}

Json::Value& ZNJsonValue::GetObjectReference() { return *impl_->node; }

const Json::Value& ZNJsonValue::GetObjectReference() const { return *impl_->node; }

// Gives a deep copy, independent of the tree; GetObjectReference gives the node itself.
ZNJsonValue::operator Json::Value() const { return *impl_->node; }

ZNJsonValue::ZNJsonValueType ZNJsonValue::Type() const {
  // The cast relies on both enumerations numbering the kinds alike.
  return static_cast<ZNJsonValueType>(KindOf(*impl_->node));
}

int ZNJsonValue::AsInt() const {
  const Json::Value& v = *impl_->node;
  switch (KindOf(v)) {
    case internal::kJsonInt:
      return static_cast<int>(v.asLargestInt());
    case internal::kJsonUInt:
      // Keeps the 32 bits, so 4294967295 comes out as -1.
      return static_cast<int>(static_cast<unsigned int>(v.asLargestUInt()));
    case internal::kJsonReal:
      return RealToInt(internal::NumberOf(v));
    case internal::kJsonString:
      return AtoI(TextOf(v));
    case internal::kJsonBool:
      return v.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

unsigned int ZNJsonValue::AsUInt() const {
  const Json::Value& v = *impl_->node;
  switch (KindOf(v)) {
    case internal::kJsonInt:
      return static_cast<unsigned int>(static_cast<int>(v.asLargestInt()));
    case internal::kJsonUInt:
      return static_cast<unsigned int>(v.asLargestUInt());
    case internal::kJsonReal:
      return RealToUInt(internal::NumberOf(v));
    case internal::kJsonString:
      // Goes through the int range: "3000000000" gives 2147483647 and "-1" gives 4294967295.
      return static_cast<unsigned int>(AtoI(TextOf(v)));
    case internal::kJsonBool:
      return v.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

bool ZNJsonValue::AsBool() const {
  const Json::Value& v = *impl_->node;
  switch (KindOf(v)) {
    case internal::kJsonInt:
    case internal::kJsonUInt:
    case internal::kJsonReal:
      return internal::NumberOf(v) != 0.0;
    case internal::kJsonString:
      // Only emptiness counts, so "false" and "0" are both true.
      return !TextOf(v).empty();
    case internal::kJsonBool:
      return v.asBool();
    case internal::kJsonArray:
    case internal::kJsonObject:
      return v.size() > 0;
    default:
      return false;
  }
}

std::string ZNJsonValue::AsString() const {
  const Json::Value& v = *impl_->node;
  switch (KindOf(v)) {
    case internal::kJsonString:
      return TextOf(v);
    case internal::kJsonBool:
      return v.asBool() ? "true" : "false";
    // Numbers are not formatted: they give an empty string, as null and containers do.
    default:
      return std::string();
  }
}

std::wstring ZNJsonValue::AsUIString() const { return FromAnsi(AsString()); }

bool ZNJsonValue::IsArray() const {
  const internal::JsonKind kind = KindOf(*impl_->node);
  // Null counts as an array, and in IsObject as an object, because it becomes either on first use.
  // Code that needs real elements must check Size too.
  return kind == internal::kJsonArray || kind == internal::kJsonNull;
}

bool ZNJsonValue::IsObject() const {
  const internal::JsonKind kind = KindOf(*impl_->node);
  return kind == internal::kJsonObject || kind == internal::kJsonNull;
}

bool ZNJsonValue::IsString() const { return KindOf(*impl_->node) == internal::kJsonString; }

bool ZNJsonValue::IsUIString() const { return IsString(); }

bool ZNJsonValue::IsInt() const { return KindOf(*impl_->node) == internal::kJsonInt; }

bool ZNJsonValue::IsBool() const { return KindOf(*impl_->node) == internal::kJsonBool; }

bool ZNJsonValue::IsNull() const { return KindOf(*impl_->node) == internal::kJsonNull; }

unsigned int ZNJsonValue::Size() const {
  const Json::Value& v = *impl_->node;
  return v.isArray() || v.isObject() ? v.size() : 0;
}

bool ZNJsonValue::Empty() const {
  const Json::Value& v = *impl_->node;
  // Null and containers without content are empty; a scalar never is, not even the string "".
  if (v.isNull() || v.isArray() || v.isObject()) return Size() == 0;
  return false;
}

void ZNJsonValue::Clear() {
  Json::Value& v = *impl_->node;
  // The container keeps its kind, and scalars stay unchanged. Handles to its former children must
  // not be used afterwards.
  if (v.isArray() || v.isObject()) v.clear();
}

bool ZNJsonValue::IsMember(const char* name) const {
  // The name is looked up as given: a trip through the ANSI code page would
  // lose UTF-8 names that the code page cannot hold.
  if (name == nullptr || !impl_->node->isObject()) return false;
  return impl_->node->isMember(name);
}

bool ZNJsonValue::IsMember(const std::wstring& name) const {
  if (!impl_->node->isObject()) return false;
  // Finds only names whose stored bytes equal the ANSI form of the wide name.
  return impl_->node->isMember(ToAnsi(name));
}

}  // namespace ZnLib
