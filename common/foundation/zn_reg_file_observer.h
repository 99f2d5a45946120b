#ifndef COMMON_FOUNDATION_ZN_REG_FILE_OBSERVER_H_
#define COMMON_FOUNDATION_ZN_REG_FILE_OBSERVER_H_

namespace ZnLib {

// Receives what ZNRegFileParser finds in .reg text. Every range points into
// the text being parsed and is valid only during the call.
class ZNRegFileObserver {
 public:
  virtual ~ZNRegFileObserver() = default;

  // The text between the brackets of a key line.
  virtual void OnKeyFound(const wchar_t* begin, const wchar_t* end) = 0;
  // The text before the value line's "=" and the data behind it (continued
  // hex lists with their inner backslashes and line ends).
  virtual void OnValueFound(const wchar_t* nameBegin, const wchar_t* nameEnd, const wchar_t* dataBegin,
                            const wchar_t* dataEnd) = 0;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_FILE_OBSERVER_H_
