#ifndef COMMON_FOUNDATION_ZN_RESULT_PROCESSOR_H_
#define COMMON_FOUNDATION_ZN_RESULT_PROCESSOR_H_

namespace ZnLib {

// Receives the pieces of .reg text line by line, as the line scanner finds
// them. Ranges point into the scanned text. Not deleted through this type.
class ZNResultProcessor {
 public:
  virtual void OnKeyFound(const wchar_t* begin, const wchar_t* end) = 0;
  virtual void OnValueNameFound(const wchar_t* begin, const wchar_t* end) = 0;
  virtual void OnValueDataFound(const wchar_t* begin, const wchar_t* end) = 0;

 protected:
  ~ZNResultProcessor() = default;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_RESULT_PROCESSOR_H_
