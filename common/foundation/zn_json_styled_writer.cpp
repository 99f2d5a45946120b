/*
 * Lays out a jsoncpp tree as indented text. The walk appends to one growing document; only for
 * arrays that may fit on one line are the elements' texts first gathered aside, so that their
 * length can be measured. Where a line break is needed is decided from the last character already
 * written. Each call of the public writer uses a new StyledText, because the document is not
 * cleared between trees.
 */
#include "common/foundation/zn_json_styled_writer.h"

#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "common/foundation/internal/zn_json_kinds.h"

namespace ZnLib {

namespace {

// jsoncpp's styled layout, with strings written byte for byte.
class StyledText {
 public:
  std::string Write(const Json::Value& root) {
    WriteCommentBeforeValue(root);
    WriteValue(root);
    WriteCommentAfterValueOnSameLine(root);
    document_ += '\n';
    return document_;
  }

 private:
  // An array whose one-line text would have this many characters or more is split; its indentation
  // and the name before it are not counted.
  static const size_t kRightMargin = 74;
  static const size_t kIndentSize = 3;

  // Scalars and empty containers go through PushValue, so they land in the document or in
  // childValues_; containers with content write to the document directly.
  void WriteValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue:
        PushValue("null");
        break;
      case Json::intValue:
        PushValue(Json::valueToString(value.asLargestInt()));
        break;
      case Json::uintValue:
        PushValue(Json::valueToString(value.asLargestUInt()));
        break;
      case Json::realValue:
        PushValue(Json::valueToString(value.asDouble()));
        break;
      case Json::stringValue:
        PushValue(internal::QuoteJsonString(value));
        break;
      case Json::booleanValue:
        PushValue(value.asBool() ? "true" : "false");
        break;
      case Json::arrayValue:
        WriteArrayValue(value);
        break;
      case Json::objectValue: {
        if (value.empty()) {
          PushValue("{}");
          break;
        }
        // After a name the document ends with the blank of " : ", so WriteIndent does nothing and
        // the brace stays on the name's line.
        WriteWithIndent("{");
        Indent();
        Json::Value::const_iterator it = value.begin();
        for (;;) {
          const Json::Value& child = *it;
          WriteCommentBeforeValue(child);
          WriteWithIndent(internal::QuoteJson(it.name()));
          document_ += " : ";
          WriteValue(child);
          if (++it == value.end()) {
            WriteCommentAfterValueOnSameLine(child);
            break;
          }
          // The comma goes before the same-line comment; after a // comment it would become part
          // of it.
          document_ += ',';
          WriteCommentAfterValueOnSameLine(child);
        }
        Unindent();
        WriteWithIndent("}");
        break;
      }
    }
  }

  void WriteArrayValue(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    if (size == 0) {
      PushValue("[]");
      return;
    }
    if (IsMultilineArray(value)) {
      WriteWithIndent("[");
      Indent();
      // Texts are there when IsMultilineArray measured the elements and found them too long or
      // commented; they are reused instead of written again. It is read before the loop because
      // nested arrays written there refill childValues_.
      const bool hasChildValue = !childValues_.empty();
      Json::ArrayIndex index = 0;
      for (;;) {
        const Json::Value& child = value[index];
        WriteCommentBeforeValue(child);
        if (hasChildValue) {
          WriteWithIndent(childValues_[index]);
        } else {
          WriteIndent();
          WriteValue(child);
        }
        if (++index == size) {
          WriteCommentAfterValueOnSameLine(child);
          break;
        }
        document_ += ',';
        WriteCommentAfterValueOnSameLine(child);
      }
      Unindent();
      WriteWithIndent("]");
    } else {
      document_ += "[ ";
      for (Json::ArrayIndex index = 0; index < size; ++index) {
        if (index > 0) document_ += ", ";
        document_ += childValues_[index];
      }
      document_ += " ]";
    }
  }

  // Whether the array goes on several lines; when not, childValues_ holds its
  // elements' texts.
  bool IsMultilineArray(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    // Each element needs at least one character and a separator, so 25 elements (75) are split
    // without measuring, while 24 (72) are looked at further.
    bool multiLine = size * 3 >= kRightMargin;
    childValues_.clear();
    for (Json::ArrayIndex index = 0; index < size && !multiLine; ++index) {
      const Json::Value& child = value[index];
      // A child container with content always splits the array. Those that pass are scalars or
      // empty containers, and each of them pushes exactly one text.
      multiLine = (child.isArray() || child.isObject()) && !child.empty();
    }
    if (!multiLine) {
      childValues_.reserve(size);
      // While this is set PushValue collects instead of writing, so childValues_[index] is the
      // text just produced. It must be cleared again before anything is written to the document.
      addChildValues_ = true;
      // For [1, 2, 3] this is 4 + 2 * 2 = 8, and the three digits make 11, the length of "[ 1, 2,
      // 3 ]". The caller has handled size 0, for which size - 1 would wrap.
      size_t lineLength = 4 + (size - 1) * 2;  // "[ " + ", " * n + " ]"
      for (Json::ArrayIndex index = 0; index < size; ++index) {
        // A comment needs its own place beside the element, but the texts are still gathered for
        // reuse.
        if (HasCommentForValue(value[index])) multiLine = true;
        WriteValue(value[index]);
        lineLength += childValues_[index].length();
      }
      addChildValues_ = false;
      multiLine = multiLine || lineLength >= kRightMargin;
    }
    return multiLine;
  }

  void PushValue(const std::string& text) {
    if (addChildValues_) {
      childValues_.push_back(text);
    } else {
      document_ += text;
    }
  }

  // Starts a new line unless one has just begun; an empty document gets no leading line feed.
  void WriteIndent() {
    if (!document_.empty()) {
      const char last = document_[document_.length() - 1];
      if (last == ' ') return;  // already indented
      if (last != '\n') document_ += '\n';
    }
    document_ += indentString_;
  }

  void WriteWithIndent(const std::string& text) {
    WriteIndent();
    document_ += text;
  }

  void Indent() { indentString_ += std::string(kIndentSize, ' '); }

  // Must pair with an earlier Indent, or the size would wrap below zero.
  void Unindent() { indentString_.resize(indentString_.size() - kIndentSize); }

  void WriteCommentBeforeValue(const Json::Value& value) {
    if (!value.hasComment(Json::commentBefore)) return;
    document_ += '\n';
    WriteIndent();
    const std::string comment = value.getComment(Json::commentBefore);
    for (std::string::const_iterator it = comment.begin(); it != comment.end(); ++it) {
      document_ += *it;
      // Only comment lines that start with a slash are indented again; the inner lines of a block
      // comment keep their own layout.
      if (*it == '\n' && (it + 1) != comment.end() && *(it + 1) == '/') WriteIndent();
    }
    // Comments are kept without their trailing line feed.
    document_ += '\n';
  }

  void WriteCommentAfterValueOnSameLine(const Json::Value& value) {
    if (value.hasComment(Json::commentAfterOnSameLine)) {
      document_ += " " + value.getComment(Json::commentAfterOnSameLine);
    }
    if (value.hasComment(Json::commentAfter)) {
      document_ += '\n';
      document_ += value.getComment(Json::commentAfter);
      document_ += '\n';
    }
  }

  static bool HasCommentForValue(const Json::Value& value) {
    return value.hasComment(Json::commentBefore) ||
           value.hasComment(Json::commentAfterOnSameLine) || value.hasComment(Json::commentAfter);
  }

  std::vector<std::string> childValues_;
  std::string document_;
  std::string indentString_;
  bool addChildValues_ = false;
};

}  // namespace

std::string ZNJsonStyledWriter::Write(IJonParseValue& value) { return std::string(); }

std::string ZNJsonStyledWriter::Write(const ZNJsonValue& value) {
  return StyledText().Write(value.GetObjectReference());
}

}  // namespace ZnLib
