#ifndef COMMON_HOOKS_TESTDATA_GAME_LIST_MODEL_H_
#define COMMON_HOOKS_TESTDATA_GAME_LIST_MODEL_H_

// The rows a game list's text gives, read by the tests' own small reader of
// that text rather than the library's: a search checks what a build stored
// against it. It reads a plain subset of XML and says "undecided" for the
// rest (NUL bytes, other sections, references past ASCII, closing tags that do not
// match, names or attributes out of the ordinary, text that is no GB2312),
// where the search checks everything but the rows.
//
// What a list gives, as its reader has always read it:
//  - every node directly in DATABASE is a game: an element, and also a run
//    of text (not only blanks) or a CDATA section beside the games, which
//    has no fields and so repeats the game before it;
//  - a game's fields are its child elements I, N, P, GP and B, each the
//    first run of text directly in it, wherever it stands (references
//    read; a CDATA section or a child element ends a run, and blanks
//    before markup are no run); a later field of the same name takes the place of an earlier
//    one, but B's names add up;
//  - I, N, P and GP carry over from the game before, B does not; numbers
//    are their leading digits (I as 32 bits, GP as 16);
//  - a game is kept when P is 1 and GP's hundreds are 1 to 5, GP not 504;
//    it gives a row for N and one for each name in B ("|" between, one
//    trailing "|" ignored), each name with "/" put before / [ ] % & _ ( ).

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ZnLib {
namespace game_list_model {

class Reader {
 public:
  // Rows as "id|name" (name in UTF-8) for the text inside DATABASE; false
  // when the text is beyond this reader.
  static bool Rows(const std::string& games, std::vector<std::string>& rows) {
    // The list's text ends at a NUL, wherever it stands.
    if (games.find('\0') != std::string::npos) return false;
    Reader reader(games);
    std::vector<Node> top;
    if (!reader.Content(top, std::string(), 0) || reader.at_ != games.size()) return false;
    rows.clear();
    uint64_t id = 0, p = 0, gp = 0;
    std::wstring main;
    for (const Node& game : top) {
      std::vector<std::wstring> others;
      for (const Node& field : game.children) {
        if (field.kind != Node::kElement) continue;
        std::wstring value;
        if (!Wide(field.value, value)) return false;
        if (field.name == "B") {
          Split(value, others);
        } else if (field.name == "I") {
          id = Number(value);
        } else if (field.name == "N") {
          main = value;
        } else if (field.name == "P") {
          p = Number(value);
        } else if (field.name == "GP") {
          gp = Number(value);
        }
      }
      const unsigned group = static_cast<uint16_t>(gp) / 100u;
      if (p != 1 || group < 1 || group > 5 || static_cast<uint16_t>(gp) == 504) continue;
      std::vector<std::wstring> names(1, main);
      names.insert(names.end(), others.begin(), others.end());
      for (const std::wstring& name : names) {
        std::string utf8;
        if (!Utf8(Escaped(name), utf8)) return false;
        rows.push_back(std::to_string(static_cast<int32_t>(static_cast<uint32_t>(id))) + "|" +
                       utf8);
      }
    }
    return true;
  }

 private:
  struct Node {
    enum Kind { kElement, kText, kCdata } kind;
    std::string name;
    std::string value;  // an element's first run of text, read
    std::vector<Node> children;
  };

  explicit Reader(const std::string& text) : text_(text) {}

  bool Starts(const char* with) const { return text_.compare(at_, std::strlen(with), with) == 0; }
  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool NameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  static bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  std::string Name() {
    const size_t from = at_;
    if (at_ < text_.size() && NameStart(text_[at_])) {
      while (at_ < text_.size() && NameChar(text_[at_])) ++at_;
    }
    return text_.substr(from, at_ - from);
  }

  // Nodes up to the closing tag of `parent` (or the end of the text, for
  // the games' list, whose closing tag is not in it); `value` gets the
  // first run of text, even past a CDATA section or an element.
  bool Content(std::vector<Node>& nodes, const std::string& parent, unsigned depth,
               std::string* value = nullptr) {
    if (depth > 32) return false;
    bool first = true;
    while (at_ < text_.size()) {
      if (text_[at_] != '<') {
        size_t end = text_.find('<', at_);
        if (end == std::string::npos) end = text_.size();
        const std::string raw = text_.substr(at_, end - at_);
        at_ = end;
        if (raw.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        std::string read;
        if (!Read(raw, read)) return false;
        Node node{Node::kText, std::string(), std::string(), {}};
        nodes.push_back(node);
        if (first && value != nullptr) *value = read;
        first = false;
        continue;
      }
      if (Starts("<!--")) {
        const size_t end = text_.find("-->", at_ + 4);
        if (end == std::string::npos) return false;
        at_ = end + 3;
      } else if (Starts("<![CDATA[")) {
        const size_t end = text_.find("]]>", at_ + 9);
        if (end == std::string::npos) return false;
        at_ = end + 3;
        nodes.push_back(Node{Node::kCdata, std::string(), std::string(), {}});
      } else if (Starts("</")) {
        if (parent.empty()) return false;
        at_ += 2;
        if (Name() != parent) return false;
        while (at_ < text_.size() && Blank(text_[at_])) ++at_;
        if (at_ >= text_.size() || text_[at_] != '>') return false;
        ++at_;
        return true;
      } else {
        ++at_;
        Node node{Node::kElement, Name(), std::string(), {}};
        if (node.name.empty()) return false;
        for (;;) {  // attributes: name="value" or name='value', plain
          const size_t before = at_;
          while (at_ < text_.size() && Blank(text_[at_])) ++at_;
          if (at_ == before || at_ >= text_.size() || !NameStart(text_[at_])) break;
          Name();
          if (at_ + 1 >= text_.size() || text_[at_] != '=' ||
              (text_[at_ + 1] != '"' && text_[at_ + 1] != '\'')) {
            return false;
          }
          const char quote = text_[at_ + 1];
          const size_t end = text_.find(quote, at_ + 2);
          if (end == std::string::npos ||
              text_.find_first_of(std::string("<&\0", 3), at_ + 2) < end) {
            return false;
          }
          at_ = end + 1;
        }
        if (Starts("/>")) {
          at_ += 2;
        } else if (Starts(">")) {
          ++at_;
          if (!Content(node.children, node.name, depth + 1, &node.value)) return false;
        } else {
          return false;
        }
        nodes.push_back(node);
      }
    }
    return parent.empty();
  }

  // A run of text with its references read: the five named ones and
  // numbered ones for ASCII; anything else is beyond this reader.
  static bool Read(const std::string& raw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') return false;
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const size_t end = raw.find(';', i);
      if (end == std::string::npos) return false;
      const std::string name = raw.substr(i + 1, end - i - 1);
      static const char* const kNamed[][2] = {
          {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}};
      bool named = false;
      for (const auto& entity : kNamed) {
        if (name == entity[0]) {
          out += entity[1];
          named = true;
        }
      }
      if (!named) {
        if (name.empty() || name[0] != '#') return false;
        const bool hex = name.size() > 2 && name[1] == 'x';
        const std::string digits = name.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                std::string::npos) {
          return false;
        }
        const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
        if (code < 1 || code > 127) return false;
        out += static_cast<char>(code);
      }
      i = end;
    }
    return true;
  }

  static bool Wide(const std::string& text, std::wstring& out) {
    out.clear();
    if (text.empty()) return true;
    const int size = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return false;
    out.resize(static_cast<size_t>(size));
    return MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), &out[0], size) == size;
  }
  static bool Utf8(const std::wstring& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out.resize(static_cast<size_t>(size));
    return WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0],
                               size, nullptr, nullptr) == size;
  }
  static uint64_t Number(const std::wstring& text) {
    uint64_t value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
      value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    }
    return value;
  }
  static void Split(const std::wstring& text, std::vector<std::wstring>& names) {
    std::wstring name;
    for (wchar_t c : text) {
      if (c == L'|') {
        names.push_back(name);
        name.clear();
      } else {
        name += c;
      }
    }
    if (!text.empty() && text.back() != L'|') names.push_back(name);
  }
  static std::wstring Escaped(const std::wstring& name) {
    std::wstring out;
    for (wchar_t c : name) {
      if (std::wstring(L"/[]%&_()").find(c) != std::wstring::npos) out += L'/';
      out += c;
    }
    return out;
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace game_list_model
}  // namespace ZnLib

#endif  // COMMON_HOOKS_TESTDATA_GAME_LIST_MODEL_H_
