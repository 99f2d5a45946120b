/*
 * Feeds altered JSON replies to the product's reader and holds each parsed tree against a second,
 * independent reading of the same text. ModelReader turns the text into a Model, keeping numbers
 * as text, and Differs walks the Model and the jsoncpp tree side by side until the first mismatch.
 * An input is compared only when both readers accept it, so being stricter or laxer than the
 * product is not an error by itself.
 */
#include "common/foundation/zn_json_reader.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/foundation/zn_json_value.h"
#include "testing/utf8_append.h"
#include "testing/input_search.h"

namespace {

using ZnLib::ZNJsonReader;
using ZnLib::ZNJsonValue;

// What a reply's text says, read apart from the product's reader: standard
// JSON with comments, the last of two equal names kept. Strings hold their
// UTF-8 bytes; a number keeps its text.
struct Model {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // a number's text, a string's bytes, "true"/"false"
  bool surrogate = false;  // a \u escape in D800..DFFF: decoded either way
  // Names holding such an escape: the product may spell them otherwise, so
  // they are not looked up, and the object's size is not held to the text.
  std::vector<std::string> loose_names;
  // Array elements have an empty name; object members keep the order in which their names first
  // appeared.
  std::vector<std::pair<std::string, Model>> items;
};

// Recursive descent over the text with at_ as the only position. It keeps a reference, so the text
// must outlive the reader, and one reader serves one Read.
class ModelReader {
 public:
  explicit ModelReader(const std::string& text) : s_(text) {}
  bool Read(Model& out) {
    if (!Value(out, 0)) return false;
    Space();
    // Anything left after the root value, other than blanks and comments, refuses the text.
    return at_ == s_.size();
  }

 private:
  // Loops because blanks and comments can follow each other in any order. The separate NUL test is
  // needed because strchr also finds the terminator of its own list, which would make a NUL in the
  // text count as a blank.
  void Space() {
    for (;;) {
      while (at_ < s_.size() && std::strchr(" \t\r\n", s_[at_]) != nullptr && s_[at_] != '\0') ++at_;
      if (s_.compare(at_, 2, "//") == 0) {
        while (at_ < s_.size() && s_[at_] != '\n' && s_[at_] != '\r') ++at_;
      } else if (s_.compare(at_, 2, "/*") == 0) {
        const size_t close = s_.find("*/", at_ + 2);
        // An unclosed comment leaves at_ on its slash, which no value, comma or closing bracket
        // matches, so the caller refuses the text.
        if (close == std::string::npos) return;
        at_ = close + 2;
      } else {
        return;
      }
    }
  }
  bool Value(Model& out, int depth) {
    // Bounds the recursion: the root is depth 0, and a value at depth 201 makes the text refused
    // and so not compared.
    if (depth > 200) return false;
    Space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      out.kind = c == '{' ? Model::kObject : Model::kArray;
      ++at_;
      Space();
      const char close = c == '{' ? '}' : ']';
      // Empty containers end here. Inside the loop a closing bracket is accepted only after an
      // item, so "[1,]" is refused.
      if (at_ < s_.size() && s_[at_] == close) {
        ++at_;
        return true;
      }
      for (;;) {
        std::string name;
        if (c == '{') {
          Space();
          Model key;
          if (at_ >= s_.size() || s_[at_] != '"' || !String(key)) return false;
          name = key.text;
          if (key.surrogate) out.loose_names.push_back(name);
          Space();
          if (at_ >= s_.size() || s_[at_] != ':') return false;
          ++at_;
        }
        Model item;
        if (!Value(item, depth + 1)) return false;
        auto same = std::find_if(out.items.begin(), out.items.end(),
                                 [&](const std::pair<std::string, Model>& i) { return i.first == name; });
        if (c == '{' && same != out.items.end()) {
          // Replaced in place: {"a":1,"a":2} leaves one item, a with 2, so the count still matches
          // an object that holds each name once. Array items skip this, as they all share the
          // empty name.
          same->second = item;
        } else {
          out.items.emplace_back(name, item);
        }
        Space();
        if (at_ >= s_.size()) return false;
        if (s_[at_] == close) {
          ++at_;
          return true;
        }
        if (s_[at_] != ',') return false;
        ++at_;
      }
    }
    if (c == '"') return String(out);
    for (const char* word : {"true", "false", "null"}) {
      // Only the word's own length is compared; for "truex" the x is left over and the caller
      // refuses it.
      if (s_.compare(at_, std::strlen(word), word) == 0) {
        at_ += std::strlen(word);
        out.kind = word[0] == 'n' ? Model::kNull : Model::kBool;
        out.text = word;
        return true;
      }
    }
    return Number(out);
  }
  // Follows the JSON number grammar and stops at the first character that does not fit, which the
  // caller then judges.
  bool Number(Model& out) {
    const size_t from = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    const size_t digits = at_;
    while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
    // Refuses a missing integer part and leading zeros: "012" has three digits starting with 0,
    // while "0" and "-0" pass.
    if (at_ == digits || (s_[digits] == '0' && at_ - digits > 1)) return false;
    if (at_ < s_.size() && s_[at_] == '.') {
      const size_t fraction = ++at_;
      while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
      if (at_ == fraction) return false;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      const size_t exponent = at_;
      while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
      if (at_ == exponent) return false;
    }
    out.kind = Model::kNumber;
    // Kept as text so that Differs can choose an exact or a rounded comparison.
    out.text = s_.substr(from, at_ - from);
    return true;
  }
  static void Utf8(uint32_t code, std::string& out) { qvtest::AppendUtf8(code, out); }
  // Expects at_ on the opening quote and leaves it just past the closing one.
  bool String(Model& out) {
    out.kind = Model::kString;
    ++at_;
    while (at_ < s_.size() && s_[at_] != '"') {
      if (s_[at_] != '\\') {
        out.text += s_[at_++];
        continue;
      }
      if (++at_ >= s_.size()) return false;
      const char e = s_[at_++];
      const char* plain = std::strchr("\"\\/bfnrt", e);
      if (e != '\0' && plain != nullptr) {
        // Both lists run in parallel: 'n' stands at index 5 of the first, and index 5 of the
        // second is the line feed. The test for NUL keeps strchr's match on the terminator out.
        out.text += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
      } else if (e == 'u') {
        if (at_ + 4 > s_.size()) return false;
        const std::string hex = s_.substr(at_, 4);
        // Checked first because strtoul would also take blanks and a sign, as in "+123".
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        const unsigned code = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
        at_ += 4;
        // Each half of a pair is encoded by itself here, so the bytes can differ from a reader
        // that joins the halves; the flag turns the byte comparison off.
        if (code >= 0xD800 && code <= 0xDFFF) out.surrogate = true;
        Utf8(code, out.text);
      } else {
        return false;
      }
    }
    if (at_ >= s_.size()) return false;
    ++at_;
    return true;
  }

  const std::string& s_;
  size_t at_ = 0;
};

// The number the product holds, whatever kind it holds it as.
bool HeldNumber(const Json::Value& v, long double& out) {
  switch (v.type()) {
    case Json::intValue: out = static_cast<long double>(v.asLargestInt()); return true;
    case Json::uintValue: out = static_cast<long double>(v.asLargestUInt()); return true;
    case Json::realValue: out = v.asDouble(); return true;
    default: return false;
  }
}

// Where the product's value differs from what the text says; "" where it
// does not.
std::string Differs(const Model& model, const Json::Value& v, const std::string& where) {
  switch (model.kind) {
    case Model::kNull:
      return v.isNull() ? "" : where + ": null read as something else";
    case Model::kBool:
      return v.isBool() && v.asBool() == (model.text == "true") ? "" : where + ": " + model.text + " read otherwise";
    case Model::kString:
      if (!v.isString()) return where + ": a string read as another kind";
      return model.surrogate || v.asString() == model.text ? "" : where + ": a string read as other bytes";
    case Model::kNumber: {
      long double held = 0;
      if (!HeldNumber(v, held)) return where + ": the number " + model.text + " read as another kind";
      const bool integer = model.text.find_first_of(".eE") == std::string::npos;
      // An integer a double holds exactly must come back exactly; others to
      // the nearest double the text names.
      const double nearest = std::strtod(model.text.c_str(), nullptr);
      // (Past 2^53 in either direction the product keeps reals, by design.)
      if (integer && std::fabs(nearest) < 9007199254740992.0) {
        // Below 2^53 strtoll gives the exact value, so 4294967301 must be held as just that, not
        // cut to 32 bits.
        if (held != static_cast<long double>(std::strtoll(model.text.c_str(), nullptr, 10))) {
          return where + ": the number " + model.text + " read as " + std::to_string(static_cast<double>(held));
        }
        return "";
      }
      if (std::isinf(nearest)) {
        // Text such as 1e999 overflows a double; infinity or the largest finite double is
        // accepted, whatever the sign.
        return std::fabs(static_cast<double>(held)) >= DBL_MAX ? "" : where + ": " + model.text + " read as a finite number";
      }
      const long double error = std::fabs(held - static_cast<long double>(nearest));
      // The tolerance is relative: for -1.5e3 it is 1.5e-12. Where the nearest double is 0, the
      // held value must be 0 too.
      if (error > std::fabs(static_cast<long double>(nearest)) * 1e-15L) {
        return where + ": the number " + model.text + " read as " + std::to_string(static_cast<double>(held));
      }
      return "";
    }
    case Model::kArray: {
      // The sizes must agree before the loop, which indexes both sides with i.
      if (!v.isArray() || v.size() != model.items.size()) return where + ": an array of " + std::to_string(model.items.size()) + " items read otherwise";
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        const std::string d = Differs(model.items[i].second, v[i], where + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case Model::kObject: {
      if (!v.isObject()) return where + ": an object read as another kind";
      if (model.loose_names.empty() && v.size() != model.items.size()) {
        return where + ": an object of " + std::to_string(model.items.size()) + " names read otherwise";
      }
      for (const auto& item : model.items) {
        const auto& loose = model.loose_names;
        if (std::find(loose.begin(), loose.end(), item.first) != loose.end()) continue;
        // Asked first because jsoncpp's const lookup gives a null value for an absent name, which
        // would pass for a member whose text says null.
        if (!v.isMember(item.first)) return where + ": the name \"" + item.first + "\" lost";
        const std::string d = Differs(item.second, v[item.first], where + "." + item.first);
        if (!d.empty()) return d;
      }
      return "";
    }
  }
  return "";
}

// Changed replies of the web API: each parse returns in time and memory,
// and a reply that parses holds what its text says, read apart from the
// product (every name, string and number, numbers past 32 and 64 bits
// among them) wherever the text is plain JSON.
TEST(ZNJsonReaderSearchTest, ChangedRepliesParseToWhatTheirTextSays) {
  // The last seed sits at the edges of the number kinds: one below the smallest int, 2^64 - 1, one
  // above the largest int, and 2^53 + 1, which no double holds.
  const std::vector<std::string> seeds = {
      "{\"code\":0,\"msg\":\"ok\",\"data\":{\"list\":[{\"id\":4294967301,\"name\":\"\\u4e2d\","
      "\"score\":-1.5e3,\"ok\":true,\"none\":null}],\"total\":1}}",
      "[1, 2.5, \"a\\\"b\\\\c\\n\", [], {}, false] // a comment\n",
      "{\"img_path\":\"\"}",
      "{\"size\":8589934591,\"neg\":-2147483649,\"big\":18446744073709551615,\"n\":[2147483648,9007199254740993]}",
  };
  qvtest::InputSearch search("JSON replies", 3000, "json-replies", 22261223);
  search.AddTokens(qvtest::search_tokens::Json());
  unsigned compared = 0;
  search.Run(seeds, [&compared](const std::string& input, std::string& why) {
    ZNJsonValue value;
    // A text the product refuses counts as passed, and so does one that ModelReader refuses below.
    if (!ZNJsonReader().Parse(input, value, false)) return true;
    Model model;
    if (!ModelReader(input).Read(model)) return true;
    ++compared;
    why = Differs(model, value.GetObjectReference(), "$");
    return why.empty();
  });
  // Shows how many inputs were really compared, since skipped ones pass silently.
  std::printf("JSON replies held to their own text: %u\n", compared);
}

}  // namespace
