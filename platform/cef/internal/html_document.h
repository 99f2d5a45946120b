#ifndef PLATFORM_CEF_INTERNAL_HTML_DOCUMENT_H_
#define PLATFORM_CEF_INTERNAL_HTML_DOCUMENT_H_

#include <map>
#include <string>
#include <vector>

namespace cef_internal {

// What the runtime reads of a page: its title, its frame elements, its
// scripts in document order and its elements with an id. The document is
// parsed by an HTML5 tree builder (Gumbo), so the elements are those a
// browser's tree holds: misplaced markup is moved or dropped as a browser
// does, and nothing inside comments, raw text or template contents counts.
// Nothing is laid out.
struct HtmlElement {
  std::wstring tag;                                 // lower case
  std::map<std::wstring, std::wstring> attributes;  // lower-case names
  std::wstring text;                                // for raw-text and title elements

  std::wstring Attribute(const std::wstring& name) const;
};

struct HtmlScript {
  std::wstring src;    // as written; empty for an inline script
  std::wstring text;   // the inline text, or the fetched source
  int line = 1;        // of the script's first character in the document
  bool loaded = true;  // false: the source could not be fetched
};

struct HtmlDocument {
  std::wstring title;
  std::vector<HtmlElement> frames;  // iframe and frame elements with a src
  std::vector<HtmlScript> scripts;
  std::vector<HtmlElement> identified;  // elements with an id, in order
  size_t longest_id = 0;                 // characters of the longest of their ids

  const HtmlElement* FindById(const std::wstring& id) const;
};

// `html` is the document's bytes as UTF-8.
HtmlDocument ParseHtml(const std::string& html);

// `relative` resolved against the document address `base`.
std::wstring ResolveUrl(const std::wstring& base, const std::wstring& relative);

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_HTML_DOCUMENT_H_
