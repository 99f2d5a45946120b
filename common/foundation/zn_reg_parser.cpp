/*
 * Loads .reg text from a file or a buffer into a flat list of keys. The bytes are decoded and
 * their header checked, then ZNRegFileParser walks the rest and reports keys and values back to
 * this object. The callbacks depend on order: a value belongs to the key reported last, and
 * m_current records whether that key is in the list, was dropped for an unknown root, or has not
 * come yet. Load does not empty the list, so a second one adds to it.
 */
#include "common/foundation/zn_reg_parser.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_reg_file_parser.h"
#include "common/foundation/zn_reg_value.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_text_reader.h"

namespace ZnLib {

namespace {

const wchar_t kHeaderRegedit4[] = L"REGEDIT4";
const wchar_t kHeaderVersion5[] = L"Windows Registry Editor Version 5.00";

std::wstring ValueName(const wchar_t* begin, const wchar_t* end) {
  std::wstring name(begin, end);
  // Only a bare @ is the default value; "@" in quotes is a value named @.
  if (name == L"@") return std::wstring();
  // The size test keeps a lone quote, which is both first and last character, from making size() -
  // 2 wrap.
  if (name.size() >= 2 && name.front() == L'"' && name.back() == L'"') name = name.substr(1, name.size() - 2);
  ZNStringUtils::Replace(name, L"\\\\", L"\\");
  ZNStringUtils::Replace(name, L"\\\"", L"\"");
  return name;
}

}  // namespace

ZNRegParser::ZNRegParser() : m_current(kNoKeyYet) {}

ZNRegParser::~ZNRegParser() = default;

bool ZNRegParser::ReadFile(const std::wstring& path, ZNBuffer<unsigned char>& out) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return false;
  unsigned long long size = 0;
  // An empty file counts as a failure, and the upper limit keeps length + 3 within 32 bits.
  if (!file.GetSize(size) || size == 0 || size > 0xFFFFFFFFull - 3) return false;
  const unsigned length = static_cast<unsigned>(size);
  out.SetCapacity(length + 3);
  unsigned done = 0;
  while (done < length) {
    DWORD got = 0;
    if (!file.Read(out.data() + done, length - done, got)) return false;
    done += got;
  }
  // The three extra bytes are zeroed but stay outside the data length.
  out.SetDataLength(length);
  std::memset(out.data() + length, 0, 3);
  return true;
}

// Returns 1 or 2, the numbers of ZNRegFileType, or 0 when the bytes cannot be decoded or start
// with neither header; text is set only with 1 or 2.
unsigned ZNRegParser::GetRegVersion(const ZNBuffer<unsigned char>& bytes, std::wstring& text) {
  std::wstring decoded;
  if (!ZNTextReader::LoadContentFromFileBuffer(bytes, decoded)) return 0;
  ZNStringUtils::TrimLeft(decoded, L" \t");
  if (ZNStringUtils::BeginWith(decoded, kHeaderRegedit4)) {
    text = decoded.substr(std::wcslen(kHeaderRegedit4));
    return 1;
  }
  if (ZNStringUtils::BeginWith(decoded, kHeaderVersion5)) {
    text = decoded.substr(std::wcslen(kHeaderVersion5));
    return 2;
  }
  return 0;
}

void ZNRegParser::Load(const ZNBuffer<unsigned char>& bytes) {
  // The path overload passes m_bytes itself, which needs no copy.
  if (&bytes != &m_bytes) m_bytes = bytes;
  std::wstring text;
  const unsigned version = GetRegVersion(m_bytes, text);
  if (version != 1 && version != 2) throw std::runtime_error("Wrong file format");
  // Values at the top of this text belong to no key, whatever an earlier
  // Load left as the last key.
  m_current = kNoKeyYet;
  ZNRegFileParser parser(this);
  parser.Parse(text.c_str());
}

void ZNRegParser::Load(const std::wstring& path) {
  if (!ReadFile(path, m_bytes)) throw std::runtime_error("Load file failed");
  Load(m_bytes);
}

void ZNRegParser::OnKeyFound(const wchar_t* begin, const wchar_t* end) {
  std::wstring path(begin, end);
  const bool remove = !path.empty() && path[0] == L'-';
  if (remove) path.erase(0, 1);
  HKEY root = HKEY_CURRENT_USER;
  std::wstring subPath;
  if (!ZNRegKey::SplitRegKey(path, root, subPath)) {
    ZN_LOG_WARN(L"ZNRegParser: key [" << std::wstring(begin, end) << L"] has no known root; dropped with its values");
    // Without this state the values that follow would land in the key before the dropped one.
    m_current = kKeyDropped;
    return;
  }
  ZNRegKey key(root, subPath);
  key.SetRemoveFlag(remove);
  m_keys.push_back(key);
  m_current = kKeyInList;
}

void ZNRegParser::OnValueFound(const wchar_t* nameBegin, const wchar_t* nameEnd, const wchar_t* dataBegin,
                               const wchar_t* dataEnd) {
  if (m_current == kNoKeyYet) throw std::runtime_error("Keys list is empty");
  if (m_current == kKeyDropped) return;
  ZNRegValue value(REG_SZ, ValueName(nameBegin, nameEnd));
  // A malformed literal is no error: the value keeps what could be made of it.
  value.ParseValue(std::wstring(dataBegin, dataEnd));
  // back() is the key reported last, because kKeyInList is set only right after a push.
  m_keys.back().GetValues().push_back(value);
}

}  // namespace ZnLib
