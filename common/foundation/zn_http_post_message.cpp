/*
 * Assembles the body of a multipart/form-data request from recorded texts and file paths, which
 * become bytes when they are counted or sent. Adding a part checks its header texts, stores it,
 * then redraws the boundary if a stored text holds it, so the request header must be taken after
 * the last part is added. BodyLength and WriteBody must keep the same layout, or the announced
 * length no longer matches the bytes sent. Fields go out before files, whatever order they were
 * added in.
 */
#include "common/foundation/zn_http_post_message.h"

#include <windows.h>
// RtlGenRandom, exported by advapi32.
#include <ntsecapi.h>

#include <list>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

// 27 dashes then 14 letters or digits: the form and length peers have always
// seen. The letters are random (about 83 bits), so no text a sender chose
// beforehand can hold the boundary and end its part early.
const wchar_t kBoundaryDashes[] = L"---------------------------";
const int kBoundaryRandomLength = 14;
// A body of exactly 4294967295 bytes passes, while AddFile refuses a file of that size.
const unsigned long long kMaxFileSize = 0xFFFFFFFFULL;

struct Field {
  std::wstring name;
  std::wstring value;
};

struct FileEntry {
  std::wstring partName;
  std::wstring fileName;
  std::wstring path;
  unsigned size;
  std::wstring contentType;
};

// A quote, CR or LF would end the quoted header value or the header line and
// let the text forge headers or parts of its own.
bool IsHeaderSafe(const std::wstring& text) {
  return text.find_first_of(L"\"\r\n") == std::wstring::npos;
}

// The CR LF after the value belongs to the delimiter before the next boundary line, not to the
// value. Name a with value 1 gives 47 bytes.
std::string FieldText(const Field& field) {
  std::wstring text;
  ZNStringUtils::Format(text, L"Content-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n",
                        field.name.c_str(), field.value.c_str());
  return ZNStringConvert::ToUtf8(text);
}

// Stops at the blank line because the file's bytes follow; BodyLength counts and WriteBody sends
// the CR LF that closes the content.
std::string FileHeader(const FileEntry& file) {
  std::wstring text;
  ZNStringUtils::Format(
      text, L"Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\nContent-Type: %s\r\n\r\n",
      file.partName.c_str(), file.fileName.c_str(), file.contentType.c_str());
  return ZNStringConvert::ToUtf8(text);
}

std::wstring NewBoundary() {
  static const wchar_t kAlphabet[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kBoundaryRandomLength] = {};
  if (!RtlGenRandom(random, sizeof(random))) {
    // Still unpredictable enough to differ per message; the texts are checked
    // against it anyway.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    unsigned long long mix = counter.QuadPart ^ (GetCurrentProcessId() * 0x9E3779B97F4A7C15ULL);
    for (unsigned char& b : random) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      // The high byte is taken because the low bits of such a sequence have short periods: the
      // lowest one merely alternates.
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  std::wstring boundary = kBoundaryDashes;
  // Each byte picks one of 62 characters: 65 % 62 is 3, which gives D.
  for (unsigned char b : random) boundary += kAlphabet[b % 62];
  return boundary;
}

}  // namespace

struct ZNHttpPostMessage::Contents {
  // Drawn as the object is built, so even a message with no parts has a boundary for its tail
  // line.
  std::wstring boundary = NewBoundary();
  std::list<Field> fields;
  std::list<FileEntry> files;
  bool needResponse = false;
  ZNBuffer<unsigned char> response;
  unsigned statusCode = 0;
};

ZNHttpPostMessage::ZNHttpPostMessage() : contents_(new Contents) {}

ZNHttpPostMessage::~ZNHttpPostMessage() = default;

bool ZNHttpPostMessage::AddField(const std::wstring& name, const std::wstring& value) {
  if (!IsHeaderSafe(name)) return false;
  contents_->fields.push_back(Field{name, value});
  // Runs after the push, because it searches only the stored parts and would miss this one.
  KeepBoundaryOutOfTheParts();
  return true;
}

bool ZNHttpPostMessage::AddField(const std::wstring& name, unsigned number) {
  return AddField(name, ZNStringUtils::ConvertUInt32ToString(number));
}

bool ZNHttpPostMessage::AddFile(const std::wstring& partName, const std::wstring& path,
                                const std::wstring& contentType, std::wstring fileName) {
  if (!ZNFilePathUtils::IsExistsFile(path)) return false;
  // Filled in before the check below, so a name taken from the path is held to the same rule as
  // one passed in.
  if (fileName.empty()) fileName = ZNFilePathUtils::FileName(path);
  if (!IsHeaderSafe(partName) || !IsHeaderSafe(fileName) || !IsHeaderSafe(contentType)) {
    return false;
  }
  // The size as the file itself reports it: the directory search behind
  // FileSize reads wildcards in the path as patterns.
  ZNFile file;
  unsigned long long size = 0;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL) ||
      !file.GetSize(size) || size >= kMaxFileSize) {
    return false;
  }
  contents_->files.push_back(
      FileEntry{partName, fileName, path, static_cast<unsigned>(size), contentType});
  KeepBoundaryOutOfTheParts();
  return true;
}

// Each pass searches every stored part again, since a fresh boundary could match one added
// earlier. The local path is left out because it is not sent.
void ZNHttpPostMessage::KeepBoundaryOutOfTheParts() {
  auto holdsBoundary = [this] {
    const std::wstring& boundary = contents_->boundary;
    for (const Field& field : contents_->fields) {
      if (field.name.find(boundary) != std::wstring::npos ||
          field.value.find(boundary) != std::wstring::npos) {
        return true;
      }
    }
    for (const FileEntry& file : contents_->files) {
      if (file.partName.find(boundary) != std::wstring::npos ||
          file.fileName.find(boundary) != std::wstring::npos ||
          file.contentType.find(boundary) != std::wstring::npos) {
        return true;
      }
    }
    return false;
  };
  while (holdsBoundary()) contents_->boundary = NewBoundary();
}

std::wstring ZNHttpPostMessage::GetBoundary() const { return contents_->boundary; }

std::string ZNHttpPostMessage::GetBoundaryLineA() const {
  return "--" + ZNStringConvert::ZNStringToZNStringA(contents_->boundary) + "\r\n";
}

std::string ZNHttpPostMessage::GetBoundaryTailA() const {
  return "--" + ZNStringConvert::ZNStringToZNStringA(contents_->boundary) + "--\r\n";
}

std::wstring ZNHttpPostMessage::GetHttpAppendHeader() const {
  std::wstring header;
  ZNStringUtils::Format(header, L"Content-Type: multipart/form-data; boundary=%s\r\n",
                        contents_->boundary.c_str());
  return header;
}

unsigned long long ZNHttpPostMessage::BodyLength() const {
  const unsigned long long line = GetBoundaryLineA().size();
  unsigned long long length = 0;
  for (const Field& field : contents_->fields) length += line + FieldText(field).size();
  for (const FileEntry& file : contents_->files) {
    // `line` is 64 bits wide and comes first, so the sum does not wrap at 4 GiB; the 2 is the CR
    // LF after the content.
    length += line + FileHeader(file).size() + file.size + 2;
  }
  return length + GetBoundaryTailA().size();
}

// A body of 4 GiB plus 100 bytes would come back as 100, so IsContentLengthValid has to be asked
// as well.
unsigned ZNHttpPostMessage::GetContentLength() const {
  return static_cast<unsigned>(BodyLength());
}

bool ZNHttpPostMessage::IsContentLengthValid() const { return BodyLength() <= kMaxFileSize; }

void ZNHttpPostMessage::SetNeedReponse(bool need) { contents_->needResponse = need; }

bool ZNHttpPostMessage::NeedReponse() const { return contents_->needResponse; }

ZNBuffer<unsigned char>& ZNHttpPostMessage::GetReponse() { return contents_->response; }

unsigned ZNHttpPostMessage::GetStatusCode() const { return contents_->statusCode; }

void ZNHttpPostMessage::SetStatusCode(unsigned code) { contents_->statusCode = code; }

// `buffer` must hold at least `chunk` bytes, and `chunk` must be above zero for a file to make
// progress. Pieces before a failure have already gone to `write`.
bool ZNHttpPostMessage::WriteBody(
    const std::function<bool(const void* data, unsigned long size)>& write,
    unsigned char* buffer, unsigned long chunk) const {
  const std::string line = GetBoundaryLineA();
  auto writeText = [&write](const std::string& text) {
    return write(text.data(), static_cast<unsigned long>(text.size()));
  };
  for (const Field& field : contents_->fields) {
    if (!writeText(line) || !writeText(FieldText(field))) return false;
  }
  for (const FileEntry& entry : contents_->files) {
    if (!writeText(line) || !writeText(FileHeader(entry))) return false;
    ZNFile file;
    // Shared for reading only, so no other program can open the file for writing while it is sent;
    // if one already has, this open fails.
    if (!file.Create(entry.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL)) {
      return false;
    }
    // Exactly the announced size: a file that grew is cut, one that shrank
    // fails at its end (ZNFile::Read is false when no byte comes).
    unsigned sent = 0;
    while (sent < entry.size) {
      const unsigned left = entry.size - sent;
      // With 10000 bytes recorded and a chunk of 4096, full reads take 4096, 4096 and 1808. An
      // empty file skips the loop and sends just its header and the closing CR LF.
      const DWORD want = left < chunk ? left : chunk;
      DWORD got = 0;
      if (!file.Read(buffer, want, got) || !write(buffer, got)) return false;
      sent += got;
    }
    if (!writeText("\r\n")) return false;
  }
  return writeText(GetBoundaryTailA());
}

}  // namespace ZnLib
