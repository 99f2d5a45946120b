#include "platform/cef/internal/html_document.h"

#include <cwctype>

#include "platform/cef/internal/runtime.h"

namespace cef_internal {
namespace {

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f';
}

void AppendCodePoint(unsigned long code, std::wstring* out) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code >= 0x10000 && sizeof(wchar_t) == 2) {
    code -= 0x10000;
    *out += static_cast<wchar_t>(0xD800 + (code >> 10));
    *out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
  } else {
    *out += static_cast<wchar_t>(code);
  }
}

// The character references pages use in titles and attribute values; an
// unknown one stays as written, as browsers leave it.
std::wstring DecodeReferences(const std::wstring& text) {
  static const struct {
    const wchar_t* name;
    wchar_t value;
  } kNamed[] = {{L"amp", L'&'},  {L"lt", L'<'},    {L"gt", L'>'},
                {L"quot", L'"'}, {L"apos", L'\''}, {L"nbsp", 0xA0}};
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(L';', i);
    if (semi == std::wstring::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    const std::wstring name = text.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!name.empty() && name[0] == L'#') {
      const bool hex = name.size() > 1 && (name[1] == L'x' || name[1] == L'X');
      const std::wstring digits = name.substr(hex ? 2 : 1);
      if (!digits.empty() && digits.find_first_not_of(hex ? L"0123456789abcdefABCDEF"
                                                          : L"0123456789") == std::wstring::npos) {
        AppendCodePoint(wcstoul(digits.c_str(), nullptr, hex ? 16 : 10), &out);
        done = true;
      }
    } else {
      for (const auto& entry : kNamed) {
        if (name == entry.name) {
          out += entry.value;
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi;
    } else {
      out += text[i];
    }
  }
  return out;
}

class Tokenizer {
 public:
  explicit Tokenizer(const std::wstring& html) : html_(html) {}

  HtmlDocument Run() {
    while (at_ < html_.size()) {
      const size_t open = html_.find(L'<', at_);
      if (open == std::wstring::npos) break;
      at_ = open;
      if (html_.compare(at_, 4, L"<!--") == 0) {
        const size_t end = html_.find(L"-->", at_ + 4);
        at_ = end == std::wstring::npos ? html_.size() : end + 3;
      } else if (at_ + 1 < html_.size() && (html_[at_ + 1] == L'!' || html_[at_ + 1] == L'?')) {
        const size_t end = html_.find(L'>', at_);
        at_ = end == std::wstring::npos ? html_.size() : end + 1;
      } else if (at_ + 1 < html_.size() && iswalpha(html_[at_ + 1])) {
        StartTag();
      } else {
        ++at_;  // an end tag or a lone '<': nothing the runtime reads
      }
    }
    return std::move(document_);
  }

 private:
  int LineAt(size_t position) {
    for (; line_counted_ < position && line_counted_ < html_.size(); ++line_counted_) {
      if (html_[line_counted_] == L'\n') ++line_;
    }
    return line_;
  }

  void StartTag() {
    HtmlElement element;
    size_t i = at_ + 1;
    while (i < html_.size() && !IsSpace(html_[i]) && html_[i] != L'/' && html_[i] != L'>') ++i;
    element.tag = Lower(html_.substr(at_ + 1, i - at_ - 1));
    // Attributes up to the tag's '>'.
    for (;;) {
      while (i < html_.size() && (IsSpace(html_[i]) || html_[i] == L'/')) ++i;
      if (i >= html_.size() || html_[i] == L'>') break;
      const size_t name_start = i;
      while (i < html_.size() && !IsSpace(html_[i]) && html_[i] != L'/' && html_[i] != L'>' &&
             html_[i] != L'=') {
        ++i;
      }
      const std::wstring name = Lower(html_.substr(name_start, i - name_start));
      while (i < html_.size() && IsSpace(html_[i])) ++i;
      std::wstring value;
      if (i < html_.size() && html_[i] == L'=') {
        ++i;
        while (i < html_.size() && IsSpace(html_[i])) ++i;
        if (i < html_.size() && (html_[i] == L'"' || html_[i] == L'\'')) {
          const wchar_t quote = html_[i];
          const size_t end = html_.find(quote, i + 1);
          const size_t stop = end == std::wstring::npos ? html_.size() : end;
          value = html_.substr(i + 1, stop - i - 1);
          i = end == std::wstring::npos ? html_.size() : end + 1;
        } else {
          const size_t start = i;
          while (i < html_.size() && !IsSpace(html_[i]) && html_[i] != L'>') ++i;
          value = html_.substr(start, i - start);
        }
      }
      if (!name.empty() && element.attributes.count(name) == 0) {
        element.attributes[name] = DecodeReferences(value);
      }
    }
    at_ = i < html_.size() ? i + 1 : html_.size();

    const bool raw_text = element.tag == L"script" || element.tag == L"style" ||
                          element.tag == L"title" || element.tag == L"textarea";
    size_t content_start = at_;
    if (raw_text) {
      const std::wstring close = L"</" + element.tag;
      size_t end = content_start;
      for (;;) {
        end = html_.find(L"</", end);
        if (end == std::wstring::npos) break;
        if (Lower(html_.substr(end, close.size())) == close) {
          const size_t after = end + close.size();
          if (after >= html_.size() || IsSpace(html_[after]) || html_[after] == L'>' ||
              html_[after] == L'/') {
            break;
          }
        }
        end += 2;
      }
      const size_t stop = end == std::wstring::npos ? html_.size() : end;
      element.text = html_.substr(content_start, stop - content_start);
      if (element.tag == L"title" || element.tag == L"textarea") {
        element.text = DecodeReferences(element.text);
      }
      const size_t gt = end == std::wstring::npos ? std::wstring::npos : html_.find(L'>', end);
      at_ = gt == std::wstring::npos ? html_.size() : gt + 1;
    }

    if (element.tag == L"title" && !seen_title_) {
      seen_title_ = true;
      document_.title = element.text;
    } else if (element.tag == L"script") {
      HtmlScript script;
      script.src = element.Attribute(L"src");
      if (script.src.empty()) script.text = element.text;
      script.line = LineAt(content_start);
      const std::wstring type = Lower(element.Attribute(L"type"));
      if (type.empty() || type == L"text/javascript" || type == L"application/javascript") {
        document_.scripts.push_back(script);
      }
    } else if ((element.tag == L"iframe" || element.tag == L"frame") &&
               !element.Attribute(L"src").empty()) {
      document_.frames.push_back(element);
    }
    if (!element.Attribute(L"id").empty()) document_.identified.push_back(element);
  }

  const std::wstring& html_;
  size_t at_ = 0;
  size_t line_counted_ = 0;
  int line_ = 1;
  bool seen_title_ = false;
  HtmlDocument document_;
};

}  // namespace

std::wstring HtmlElement::Attribute(const std::wstring& name) const {
  auto found = attributes.find(name);
  return found != attributes.end() ? found->second : std::wstring();
}

const HtmlElement* HtmlDocument::FindById(const std::wstring& id) const {
  for (const HtmlElement& element : identified) {
    if (element.Attribute(L"id") == id) return &element;
  }
  return nullptr;
}

HtmlDocument ParseHtml(const std::wstring& html) { return Tokenizer(html).Run(); }

std::wstring ResolveUrl(const std::wstring& base, const std::wstring& relative) {
  if (!SchemeOf(relative).empty()) return relative;
  const size_t scheme_end = base.find(L"://");
  if (scheme_end == std::wstring::npos) return relative;
  const size_t path_start = base.find(L'/', scheme_end + 3);
  const std::wstring origin = path_start == std::wstring::npos ? base : base.substr(0, path_start);
  if (relative.compare(0, 2, L"//") == 0) return base.substr(0, scheme_end + 1) + relative;
  if (!relative.empty() && relative[0] == L'/') return origin + relative;
  std::wstring dir = path_start == std::wstring::npos ? L"/" : base.substr(path_start);
  dir = dir.substr(0, dir.find_first_of(L"?#"));
  dir = dir.substr(0, dir.rfind(L'/') + 1);
  return origin + dir + relative;
}

}  // namespace cef_internal
