/*
 * Turns trees of registry keys into .reg text, one section per key, through a text writer that
 * appends either to a caller's buffer or to a file opened here. Both constructors set up the
 * writer first and then write the header, so sections can only follow it. Sections come out parent
 * first, each under its full path. Failures surface as exceptions, and nothing takes back the
 * lines written before one.
 */
#include "common/archive/zn_reg_file_writer.h"

#include <new>
#include <stdexcept>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_reg_value.h"
#include "common/foundation/zn_text_writer.h"

namespace ZnLib {

namespace {

const char kCreateObjectFailed[] = "\xe5\x88\x9b\xe5\xbb\xba\xe5\xaf\xb9\xe8\xb1\xa1\xe5\xa4\xb1\xe8\xb4\xa5";
const char kRegFileCreateFailed[] =
    "\xe6\xb3\xa8\xe5\x86\x8c\xe8\xa1\xa8\xe6\x96\x87\xe4\xbb\xb6\xe5\x88\x9b\xe5\xbb\xba\xe5\xa4\xb1\xe8\xb4\xa5";
const char kSaveValueFailed[] =
    "\xe4\xbf\x9d\xe5\xad\x98\xe6\xb3\xa8\xe5\x86\x8c\xe8\xa1\xa8\xe5\x80\xbc\xe5\x87\xba\xe9\x94\x99";

// One pass over the name, so a backslash added as an escape is never escaped again: a\b"c becomes
// "a\\b\"c".
std::wstring QuotedName(const std::wstring& name) {
  std::wstring out = L"\"";
  for (wchar_t c : name) {
    if (c == L'\\') {
      out += L"\\\\";
    } else if (c == L'"') {
      out += L"\\\"";
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

}  // namespace

ZNRegFileWriter::ZNRegFileWriter(ZNBuffer<unsigned char>& buffer, ZNRegFileType type,
                                 const std::wstring& lineEnd)
    : type_(type) {
  try {
    writer_.reset(new ZNTextWriter(buffer, type == kRegFileTypeVersion5, lineEnd));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(kCreateObjectFailed);
  }
  WriteHeader();
}

ZNRegFileWriter::ZNRegFileWriter(const std::wstring& path, ZNRegFileType type, const std::wstring& lineEnd)
    : type_(type) {
  try {
    file_.reset(new ZNFile());
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(kCreateObjectFailed);
  }
  if (!file_->Create(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)) {
    throw std::runtime_error(kRegFileCreateFailed);
  }
  try {
    writer_.reset(new ZNTextWriter(*file_, type == kRegFileTypeVersion5, lineEnd));
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(kCreateObjectFailed);
  }
  WriteHeader();
}

// Defined here, where ZNFile and ZNTextWriter are complete types, as unique_ptr needs to delete
// them. Members go in reverse order of declaration: the writer first, while its file still exists.
ZNRegFileWriter::~ZNRegFileWriter() = default;

void ZNRegFileWriter::WriteHeader() {
  if (type_ == kRegFileTypeRegedit4) {
    writer_->WriteString(L"REGEDIT4", false);
  } else if (type_ == kRegFileTypeVersion5) {
    writer_->WriteString(L"Windows Registry Editor Version 5.00", false);
  }
  writer_->WriteLineEnd();
}

void ZNRegFileWriter::WriteRegKey(const ZNRegKey& key) {
  writer_->WriteString(L"[" + key.GetRegFullPath(true) + L"]", true);
  // A removed key ends with its bracketed line, since its deletion takes values and sub keys
  // along.
  if (key.GetRemoveFlag()) return;
  for (const ZNRegValue& value : key.GetValues()) {
    // An empty name is the key's default value, which .reg text writes as a bare @ without quotes.
    std::wstring line = value.GetName().empty() ? std::wstring(L"@") : QuotedName(value.GetName());
    line += L"=";
    if (value.GetRemoveFlag()) {
      line += L"-";
    } else if (!value.SaveValueToLiteral(line)) {
      throw std::invalid_argument(kSaveValueFailed);
    }
    writer_->WriteString(line, true);
  }
  writer_->WriteLineEnd();
  for (const ZNRegKey& sub : key.GetSubKeys()) WriteRegKey(sub);
}

}  // namespace ZnLib
