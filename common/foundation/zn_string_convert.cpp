/*
 * Converts text between UTF-16 and 8-bit code pages, recognises byte-order marks and names
 * encodings. The conversions meet in two private workers, each of which asks Windows for the size,
 * converts into a buffer of its own and reports success. A layer above them tries
 * s_defaultCodePage first when the ANSI or OEM page is asked for, and goes on to the requested
 * page if that attempt fails. The remaining conversion functions fix the code page or the length
 * and hand over to that layer, so the override reaches those that pass CP_ACP and not the UTF-8
 * ones.
 */
#include "common/foundation/zn_string_convert.h"

#include <windows.h>

#include <vector>

namespace ZnLib {

namespace {

// Windows refuses a default character for these code pages: passing one makes
// WideCharToMultiByte fail, so every conversion to them would come back empty.
bool TakesNoDefaultChar(unsigned codePage) {
  // CP_ACP and CP_OEMCP are aliases, so they are resolved first: a system whose ANSI page is UTF-8
  // must match the test below too.
  if (codePage == CP_ACP) codePage = GetACP();
  if (codePage == CP_OEMCP) codePage = GetOEMCP();
  return codePage == CP_UTF8 || codePage == CP_UTF7 || codePage == 42 ||
         (codePage >= 50220 && codePage <= 50229) || (codePage >= 57002 && codePage <= 57011);
}

}  // namespace

// 0 means no override; it is also the value of CP_ACP, so the ANSI page cannot itself be set as
// one.
unsigned ZNStringConvert::s_defaultCodePage = 0;

std::wstring ZNStringConvert::DoMultiByteToUnicodeString(const char* text, int length,
                                                         unsigned codePage, bool& success) {
  success = true;
  // Null counts as a success with empty text, so the caller above does not try a second code page
  // for it.
  if (text == nullptr) return std::wstring();
  // Windows takes -1 as "up to the NUL"; every negative length is brought to that. A length of 0
  // is refused by the sizing call and ends as a failure.
  if (length < 0) length = -1;
  const int needed = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
  if (needed <= 0) {
    success = false;
    return std::wstring();
  }
  // The extra element holds the terminator when the length left it out: "abc" with length 3 needs
  // 3, the buffer has 4, and the NUL goes to index 3. With -1 the 3 characters and their NUL are
  // counted already, so needed is 4.
  std::vector<wchar_t> buffer(static_cast<size_t>(needed) + 1);
  const int size = needed + 1;
  const int converted = MultiByteToWideChar(codePage, 0, text, length, buffer.data(), size);
  // Keeps buffer[converted] inside the buffer, since size is one past its last index.
  if (converted < 1 || converted >= size) {
    success = false;
    return std::wstring();
  }
  buffer[converted] = L'\0';
  // Built from the pointer, not the count, which drops the terminator counted under -1 and cuts
  // the text at an embedded NUL.
  return std::wstring(buffer.data());
}

std::string ZNStringConvert::DoUnicodeStringToMultiByte(const std::wstring& text,
                                                        unsigned codePage, char replacement,
                                                        bool& replacementUsed, bool& success) {
  success = true;
  replacementUsed = false;
  const int length = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  // Empty text lands here as well, because Windows refuses a length of 0.
  if (needed <= 0) {
    success = false;
    return std::string();
  }
  // One of the 8 spare bytes is for the terminator; the others leave room should the second call,
  // which may pass another default character, need more than the first reported.
  const int size = needed + 8;
  std::vector<char> buffer(static_cast<size_t>(size));
  const char defaultChar[2] = {replacement, '\0'};
  // The used flag is held back together with the character, since these pages refuse either one.
  // For them replacementUsed therefore stays false.
  const bool passDefault = replacement != '\0' && !TakesNoDefaultChar(codePage);
  BOOL used = FALSE;
  const int converted =
      WideCharToMultiByte(codePage, 0, text.data(), length, buffer.data(), size,
                          passDefault ? defaultChar : nullptr, passDefault ? &used : nullptr);
  if (converted < 1 || converted >= size) {
    success = false;
    return std::string();
  }
  buffer[converted] = '\0';
  replacementUsed = used != FALSE;
  return std::string(buffer.data());
}

std::wstring ZNStringConvert::MultiByteToUnicodeString(const char* text, int length,
                                                       unsigned codePage) {
  bool success = false;
  // Only the two aliases are redirected; a page asked for by its number is used as given.
  if (s_defaultCodePage != 0 && (codePage == CP_ACP || codePage == CP_OEMCP)) {
    std::wstring result = DoMultiByteToUnicodeString(text, length, s_defaultCodePage, success);
    if (success) return result;
  }
  return DoMultiByteToUnicodeString(text, length, codePage, success);
}

std::wstring ZNStringConvert::MultiByteToUnicodeString(const std::string& text,
                                                       unsigned codePage) {
  return MultiByteToUnicodeString(text.data(), static_cast<int>(text.size()), codePage);
}

std::string ZNStringConvert::UnicodeStringToMultiByte(const std::wstring& text,
                                                      unsigned codePage) {
  bool used = false;
  // The flag is dropped: callers of this overload are not told that a '_' was put in.
  return UnicodeStringToMultiByte(text, codePage, '_', used);
}

std::string ZNStringConvert::UnicodeStringToMultiByte(const std::wstring& text,
                                                      unsigned codePage, char replacement,
                                                      bool& replacementUsed) {
  bool success = false;
  if (s_defaultCodePage != 0 && (codePage == CP_ACP || codePage == CP_OEMCP)) {
    std::string result =
        DoUnicodeStringToMultiByte(text, s_defaultCodePage, replacement, replacementUsed, success);
    // On a failure the second attempt resets replacementUsed, so the flag describes the attempt
    // whose text is returned.
    if (success) return result;
  }
  return DoUnicodeStringToMultiByte(text, codePage, replacement, replacementUsed, success);
}

std::wstring ZNStringConvert::CharToZNString(const char* text) {
  return MultiByteToUnicodeString(text, -1, CP_ACP);
}

std::string ZNStringConvert::ZNStringToZNStringA(const std::wstring& text) {
  return UnicodeStringToMultiByte(text, CP_ACP);
}

std::wstring ZNStringConvert::Utf8ToZNString(const char* text) {
  return MultiByteToUnicodeString(text, -1, CP_UTF8);
}

bool ZNStringConvert::ConvertUTF8ToUnicode(const char* bytes, unsigned length, std::wstring& out) {
  // Cleared before the early return, so null or empty input does not leave the caller's old text
  // behind.
  out.clear();
  if (bytes == nullptr || length == 0) return true;
  out = MultiByteToUnicodeString(bytes, static_cast<int>(length), CP_UTF8);
  return true;
}

std::string ZNStringConvert::ToUtf8(const std::wstring& text) {
  std::string out;
  if (!text.empty()) ConvertUnicodeToUTF8(text.data(), static_cast<unsigned>(text.size()), out);
  return out;
}

std::wstring ZNStringConvert::FromUtf8(const std::string& text) {
  std::wstring out;
  if (!text.empty()) ConvertUTF8ToUnicode(text.data(), static_cast<unsigned>(text.size()), out);
  return out;
}

bool ZNStringConvert::ConvertUnicodeToUTF8(const wchar_t* text, unsigned length, std::string& out) {
  out.clear();
  if (text == nullptr || length == 0) return true;
  // The copy takes exactly `length` units, so `text` needs no terminator.
  out = UnicodeStringToMultiByte(std::wstring(text, length), CP_UTF8);
  return true;
}

std::wstring ZNStringConvert::ZNStringToZNStringW(const std::wstring& text) { return text; }

std::wstring ZNStringConvert::ZNStringWToZNString(const std::wstring& text) { return text; }

bool ZNStringConvert::GetEncodingType(const char* bytes, unsigned length, ZNEncodingType& type,
                                      unsigned* markLength) {
  if (bytes == nullptr || length < 2) return false;
  // Compared as unsigned: where char is signed, a 0xFF byte would be -1 and never equal 0xFF.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  ZNEncodingType found;
  unsigned mark;
  if (b[0] == 0xFF && b[1] == 0xFE) {
    // The UTF-32 LE mark begins with the UTF-16 LE one, so the longer is tested first. FF FE 00 00
    // gives a mark of 4 bytes, FF FE 41 00 one of 2. UTF-16 LE text whose first character after
    // the mark is U+0000 is taken for UTF-32.
    if (length >= 4 && b[2] == 0x00 && b[3] == 0x00) {
      found = EncodingUtf32LE;
      mark = 4;
    } else {
      found = EncodingUtf16LE;
      mark = 2;
    }
  } else if (b[0] == 0xFE && b[1] == 0xFF) {
    found = EncodingUtf16BE;
    mark = 2;
  } else if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    found = EncodingUtf8;
    mark = 3;
  } else if (length >= 4 && b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xFE && b[3] == 0xFF) {
    found = EncodingUtf32BE;
    mark = 4;
  } else {
    return false;
  }
  // The outputs are written only here, once a mark has matched.
  type = found;
  if (markLength != nullptr) *markLength = mark;
  return true;
}

std::string ZNStringConvert::GetEncodingString(ZNEncodingType type) {
  // Types without a stated byte order share the little-endian name, and UCS-2 shares its names
  // with UTF-16. A value that is no enumerator falls through to the empty string.
  switch (type) {
    case EncodingGb2312:
    case EncodingGbk:
      return "ANSI/OEM - Simplified Chinese (PRC, Singapore)";
    case EncodingGb18030:
      return "Windows XP: GB18030 Simplified Chinese (4 Byte)";
    case EncodingBig5:
      return "ANSI/OEM - Traditional Chinese";
    case EncodingUtf7:
      return "UTF-7";
    case EncodingUtf8:
      return "UTF-8";
    case EncodingUtf16:
    case EncodingUtf16LE:
    case EncodingUcs2:
    case EncodingUcs2LE:
      return "UCS-2-LE";
    case EncodingUtf16BE:
    case EncodingUcs2BE:
      return "UCS-2-BE";
    case EncodingUtf32:
    case EncodingUtf32LE:
    case EncodingUcs4:
    case EncodingUcs4LE:
      return "UTF-32-LE";
    case EncodingUtf32BE:
    case EncodingUcs4BE:
      return "UTF-32-BE";
  }
  return std::string();
}

bool ZNStringConvert::IsLittleEndian() { return true; }

// Takes effect from the next conversion; 0 turns the override off.
void ZNStringConvert::SetDefaultCodePage(unsigned codePage) { s_defaultCodePage = codePage; }

}  // namespace ZnLib
