#ifndef PLATFORM_CEF_CEF_STRING_H_
#define PLATFORM_CEF_CEF_STRING_H_

#include <string>

// The runtime's text: UTF-16 inside, built from and read as UTF-16 or UTF-8.
// Invalid UTF-8 becomes U+FFFD; nothing here fails.
class CefString {
 public:
  CefString() = default;
  CefString(const wchar_t* text) : text_(text != nullptr ? text : L"") {}
  CefString(const std::wstring& text) : text_(text) {}
  CefString(std::wstring&& text) : text_(std::move(text)) {}
  CefString(const char* utf8);
  CefString(const std::string& utf8);

  const std::wstring& ToWString() const { return text_; }
  std::string ToString() const;  // UTF-8
  operator const std::wstring&() const { return text_; }
  const wchar_t* c_str() const { return text_.c_str(); }
  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }

  bool operator==(const CefString& other) const { return text_ == other.text_; }
  bool operator!=(const CefString& other) const { return text_ != other.text_; }
  bool operator<(const CefString& other) const { return text_ < other.text_; }

 private:
  std::wstring text_;
};

#endif  // PLATFORM_CEF_CEF_STRING_H_
