#include "common/foundation/zn_xml_file.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/foundation/zn_data_encrypt.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_staged_file.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

// "<MD5>" + 32 hex digits + "</MD5>".
const unsigned kHeaderLength = 43;
const unsigned kDigestOffset = 5;
const unsigned kDigestLength = 32;
const char kPlaceholderDigest[] = "00000000000000000000000000000000";

std::string DigestOf(const char* data, unsigned length) {
  ZNMD5 md5;
  md5.Init();
  md5.Update(reinterpret_cast<const unsigned char*>(data), length);
  md5.Finish();
  return ZNMD5Utils::GetMD5StringA(md5.GetValue());
}

// The printed document, padded with zero bytes to a multiple of 8 when it is
// longer than 7 bytes: the cipher leaves a shorter tail in clear.
bool PrintPadded(IXmlParse& document, std::string& text) {
  ZNBuffer<char> printed;
  if (!document.SaveToBuffer(printed)) return false;
  text.assign(printed.data() != nullptr ? printed.data() : "", printed.GetCapacity());
  if (text.size() > 7 && text.size() % 8 != 0) text.resize((text.size() + 7) / 8 * 8, '\0');
  return true;
}

bool SameIgnoringCase(const char* a, const char* b, unsigned length) {
  for (unsigned i = 0; i < length; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// SaveToFile's work once it has the document. Every buffer is made before
// the file is opened: one that cannot be leaves the file as it was.
bool SaveDocument(IXmlParse* xml, const std::wstring& path) {
  void* md5Element = xml->GetElement(L"MD5");
  if (md5Element == nullptr) return false;

  // The element gets 32 characters before the first printing, so the text
  // after it prints the same once the digest is in.
  xml->SetElementValue(md5Element, ZNStringConvert::CharToZNString(kPlaceholderDigest));
  std::string first;
  if (!PrintPadded(*xml, first) || first.size() < kHeaderLength) return false;
  const std::string digest =
      DigestOf(first.data() + kHeaderLength, static_cast<unsigned>(first.size() - kHeaderLength));
  xml->SetElementValue(md5Element, ZNStringConvert::CharToZNString(digest.c_str()));
  std::string text;
  if (!PrintPadded(*xml, text)) return false;
  // Only a document that prints its MD5 element first makes a readable file.
  if (text.compare(0, kHeaderLength, "<MD5>" + digest + "</MD5>") != 0 ||
      text.compare(kHeaderLength, std::string::npos, first, kHeaderLength, std::string::npos) !=
          0) {
    ZN_LOG_ERROR(L"ZNXmlFile: the document does not start with its MD5 element; " << path
                                                                                    << L" not written");
    return false;
  }

  std::vector<unsigned char> enciphered(text.size());
  if (!ZNDataEncrypt().EncodeData(reinterpret_cast<const unsigned char*>(text.data()),
                                  enciphered.data(), static_cast<unsigned>(text.size()))) {
    return false;
  }
  // Written beside the file and put in its place only once whole: a write
  // that fails part-way (a full disk) leaves the file saved before. The side
  // name is one for every save of the file, so two saves at once do not
  // both go through.
  ZNStagedFile staged(path, ZNStagedFile::Name::kShared, L".saving");
  if (!staged.OpenForWrites() || !staged.Write(enciphered.data(), enciphered.size())) {
    return false;
  }
  return staged.Commit();
}

}  // namespace

ZNXmlFile::ZNXmlFile() : m_document(nullptr) {}

ZNXmlFile::ZNXmlFile(const std::wstring& path) : m_path(path), m_document(nullptr) {}

ZNXmlFile::ZNXmlFile(const ZNXmlFile& other)
    : m_data(other.m_data),
      m_path(other.m_path),
      m_md5(other.m_md5),
      m_version(other.m_version),
      m_document(nullptr),
      m_text(other.m_text) {}

ZNXmlFile& ZNXmlFile::operator=(const ZNXmlFile& other) {
  if (this == &other) return *this;
  m_data = other.m_data;
  m_path = other.m_path;
  m_md5 = other.m_md5;
  m_version = other.m_version;
  m_text = other.m_text;
  return *this;
}

ZNXmlFile::~ZNXmlFile() {
  delete m_document;
}

bool ZNXmlFile::Parse() {
  return false;
}

bool ZNXmlFile::Serialize() {
  return false;
}

void ZNXmlFile::Clear() {}

ZNDecryptXmlResult ZNXmlFile::Decrypt() {
  // Read and deciphered in place: a list of some megabytes is not held
  // twice, and no second buffer's fresh pages are touched.
  ZNFile file;
  unsigned long long length = 0;
  if (!file.Create(m_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL) ||
      !file.GetSize(length) || length >= 0xFFFFFFFFull) {  // room for the NUL
    return DecryptXmlReadFailed;
  }
  // An empty file was read whole: it is too short for the cipher, as any
  // file of fewer than four bytes.
  if (length == 0) return DecryptXmlCipherFailed;
  const unsigned size = static_cast<unsigned>(length);
  try {
    m_text.SetCapacity(size + 1);
  } catch (const std::bad_alloc&) {
    return DecryptXmlReadFailed;
  }
  m_text.SetDataLength(0);
  unsigned char* const bytes = reinterpret_cast<unsigned char*>(m_text.data());
  for (unsigned done = 0; done < size;) {
    DWORD got = 0;
    if (!file.Read(bytes + done, size - done, got) || got == 0) return DecryptXmlReadFailed;
    done += got;
  }
  bytes[size] = 0;
  if (!ZNDataEncrypt().DecodeData(bytes, bytes, size)) return DecryptXmlCipherFailed;
  m_text.SetDataLength(size);
  return VerifyMD5(m_text.data(), size) ? DecryptXmlSuccess : DecryptXmlDigestMismatch;
}

bool ZNXmlFile::VerifyMD5(const char* text, unsigned length) {
  if (text == nullptr || length < kHeaderLength) return false;
  if (!SameIgnoringCase(text + 1, "MD5", 3)) return false;
  const std::string digest = DigestOf(text + kHeaderLength, length - kHeaderLength);
  return SameIgnoringCase(text + kDigestOffset, digest.c_str(), kDigestLength);
}

IXmlParse* ZNXmlFile::OwnDocumentToSave() { return m_document; }

bool ZNXmlFile::SaveToFile(std::wstring path, IXmlParse* document) {
  // The document to save (a derived file may parse it again from the text it
  // kept), its text printed twice and the enciphered bytes are held at once:
  // a large list can take more memory than is left.
  try {
    IXmlParse* xml = document != nullptr ? document : OwnDocumentToSave();
    return xml != nullptr && SaveDocument(xml, path);
  } catch (const std::bad_alloc&) {
    ZN_LOG_ERROR(L"ZNXmlFile: no memory to save " << path);
    return false;
  }
}

const std::wstring& ZNXmlFile::GetMD5() const {
  return m_md5;
}

const std::wstring& ZNXmlFile::GetVersion() const {
  return m_version;
}

}  // namespace ZnLib
