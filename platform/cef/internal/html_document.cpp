#include "platform/cef/internal/html_document.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "platform/cef/cef_string.h"
#include "platform/cef/internal/runtime.h"

namespace cef_internal {
namespace {

std::wstring Wide(const char* text, size_t length) {
  if (text == nullptr || length == 0) return std::wstring();
  return CefString(std::string(text, length)).ToWString();
}

std::wstring Wide(const char* text) { return Wide(text, text != nullptr ? strlen(text) : 0); }

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// The text children of an element, as its raw or escapable raw text.
std::wstring TextOf(const GumboElement& element) {
  std::string text;
  for (unsigned int i = 0; i < element.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
        child->type == GUMBO_NODE_CDATA) {
      text += child->v.text.text;
    }
  }
  return Wide(text.data(), text.size());
}

// Where a script's text begins: its first text child, else the line of its
// start tag (a script with a src has none).
int ScriptLine(const GumboElement& element) {
  for (unsigned int i = 0; i < element.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
      return static_cast<int>(child->v.text.start_pos.line);
    }
  }
  return static_cast<int>(element.start_pos.line);
}

HtmlElement ReadElement(const GumboElement& element) {
  HtmlElement read;
  read.tag = Lower(Wide(element.name));
  for (unsigned int i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    // The parser keeps the first of repeated attributes, as browsers do.
    read.attributes.emplace(Lower(Wide(attribute->name)), Wide(attribute->value));
  }
  if (element.tag_namespace == GUMBO_NAMESPACE_HTML &&
      (element.tag == GUMBO_TAG_SCRIPT || element.tag == GUMBO_TAG_STYLE ||
       element.tag == GUMBO_TAG_TITLE || element.tag == GUMBO_TAG_TEXTAREA)) {
    read.text = TextOf(element);
  }
  return read;
}

class TreeReader {
 public:
  // Visits the elements in document order; an explicit stack, so no page's
  // nesting can run this thread out of stack.
  HtmlDocument Run(const GumboNode* root) {
    std::vector<const GumboNode*> pending{root};
    while (!pending.empty()) {
      const GumboNode* node = pending.back();
      pending.pop_back();
      const GumboVector* children = nullptr;
      if (node->type == GUMBO_NODE_DOCUMENT) {
        children = &node->v.document.children;
      } else if (node->type == GUMBO_NODE_ELEMENT) {
        Visit(node->v.element);
        // The parser builds a noscript element's content as markup, as a
        // browser that runs no script does; one that runs scripts, like
        // this runtime, holds it as text.
        const bool noscript = node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                              node->v.element.tag == GUMBO_TAG_NOSCRIPT;
        if (!noscript) children = &node->v.element.children;
      } else if (node->type == GUMBO_NODE_TEMPLATE) {
        // A template's contents are no part of the document.
        Visit(node->v.element);
      }
      if (children == nullptr) continue;
      for (unsigned int i = children->length; i > 0; --i) {
        pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
      }
    }
    return std::move(document_);
  }

 private:
  void Visit(const GumboElement& element) {
    const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
    // Most elements of a large page are none of these: they are skipped
    // before their attributes are copied.
    const GumboAttribute* id = gumbo_get_attribute(&element.attributes, "id");
    const bool wanted =
        (id != nullptr && id->value[0] != '\0') ||
        (html && (element.tag == GUMBO_TAG_TITLE || element.tag == GUMBO_TAG_SCRIPT ||
                  element.tag == GUMBO_TAG_IFRAME || element.tag == GUMBO_TAG_FRAME));
    if (!wanted) return;
    const HtmlElement read = ReadElement(element);
    if (html && element.tag == GUMBO_TAG_TITLE && !seen_title_) {
      seen_title_ = true;
      document_.title = read.text;
    } else if (html && element.tag == GUMBO_TAG_SCRIPT) {
      const std::wstring type = Lower(read.Attribute(L"type"));
      if (type.empty() || type == L"text/javascript" || type == L"application/javascript") {
        HtmlScript script;
        script.src = read.Attribute(L"src");
        if (script.src.empty()) script.text = read.text;
        script.line = ScriptLine(element);
        document_.scripts.push_back(script);
      }
    } else if (html && (element.tag == GUMBO_TAG_IFRAME || element.tag == GUMBO_TAG_FRAME) &&
               !read.Attribute(L"src").empty()) {
      document_.frames.push_back(read);
    }
    const std::wstring id_text = read.Attribute(L"id");
    if (!id_text.empty()) {
      document_.identified.push_back(read);
      document_.longest_id = std::max(document_.longest_id, id_text.size());
    }
  }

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

HtmlDocument ParseHtml(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the runtime reports none; keeping them costs memory
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return HtmlDocument();
  // A page nested too deeply, or with too many attributes on one element,
  // stops the parser at that point: the runtime keeps what was read up to
  // there and says so in the log.
  if (output->status != GUMBO_STATUS_OK) {
    Log(L"document cut short: " + Wide(gumbo_status_to_string(output->status)));
  }
  HtmlDocument document = TreeReader().Run(output->document);
  gumbo_destroy_output(output);
  return document;
}

std::wstring ResolveUrl(const std::wstring& base, const std::wstring& relative) {
  if (!SchemeOf(relative).empty()) return relative;
  const size_t scheme_end = base.find(L"://");
  if (scheme_end == std::wstring::npos) return relative;
  const size_t path_start = base.find(L'/', scheme_end + 3);
  const std::wstring origin = path_start == std::wstring::npos ? base : base.substr(0, path_start);
  if (relative.compare(0, 2, L"//") == 0) return base.substr(0, scheme_end + 1) + relative;
  if (!relative.empty() && relative[0] == L'/') return origin + relative;
  std::wstring dir = path_start == std::wstring::npos ? L"/" : base.substr(path_start);
  // A query or a fragment alone belongs to the document itself: "?v=2" on
  // /a/b.html is /a/b.html?v=2, "#f" keeps the document's query too.
  if (!relative.empty() && relative[0] == L'#') {
    return origin + dir.substr(0, dir.find(L'#')) + relative;
  }
  if (!relative.empty() && relative[0] == L'?') {
    return origin + dir.substr(0, dir.find_first_of(L"?#")) + relative;
  }
  dir = dir.substr(0, dir.find_first_of(L"?#"));
  dir = dir.substr(0, dir.rfind(L'/') + 1);
  return origin + dir + relative;
}

}  // namespace cef_internal
