#ifndef COMMON_FOUNDATION_ZN_XML_FILE_H_
#define COMMON_FOUNDATION_ZN_XML_FILE_H_

#include <string>

#include "common/foundation/i_xml_parse.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

// The numbers are part of the exported interface.
enum ZNDecryptXmlResult {
  DecryptXmlSuccess = 0,
  // The file could not be opened, sized or read.
  DecryptXmlReadFailed = 1,
  DecryptXmlCipherFailed = 2,
  DecryptXmlDigestMismatch = 3,
};

// Base of the library's enciphered XML data files. The clear text starts
// with <MD5>32 hex digits</MD5> (bytes 0-42), the MD5 of everything after it
// (bytes 43 to the end, zero padding to a multiple of 8 included); the whole
// text is enciphered with ZNDataEncrypt under the process-wide default key.
//
// A derived class sets m_document, parses m_text after Decrypt and fills its
// data. The digest only detects damage: anyone who has the key can write a
// file that verifies.
class ZN_API ZNXmlFile {
 public:
  ZNXmlFile();
  explicit ZNXmlFile(const std::wstring& path);
  // Copy every field but the document, which stays with its owner: a copy
  // starts without one, an assigned object keeps its own.
  ZNXmlFile(const ZNXmlFile& other);
  ZNXmlFile& operator=(const ZNXmlFile& other);
  virtual ~ZNXmlFile();

  // Overridden by derived classes; false and nothing here.
  virtual bool Parse();
  virtual bool Serialize();
  virtual void Clear();

  // Writes `document` (m_document when null) enciphered to `path`. The
  // document needs a top-level MD5 element printed first, whose text becomes
  // the digest. False, nothing written, when there is no such element or the
  // printed text would not verify, or when memory runs out; false on a
  // write error, the file at `path` then left as it was.
  bool SaveToFile(std::wstring path, IXmlParse* document);

  const std::wstring& GetMD5() const;
  const std::wstring& GetVersion() const;

 protected:
  // Reads and deciphers m_path into m_text (NUL-terminated) and checks the
  // digest. A failure leaves whatever m_text received.
  ZNDecryptXmlResult Decrypt();
  // Whether bytes 5-36 of `text` hold, in any letter case, the MD5 of bytes
  // 43 to `length` - 1; false for shorter texts or without the MD5 tag.
  bool VerifyMD5(const char* text, unsigned length);
  // The document SaveToFile writes when given none: m_document. A derived
  // class whose own document was parsed for reading only gives one that can
  // be printed; null when it has none.
  virtual IXmlParse* OwnDocumentToSave();

  ZNBuffer<unsigned char> m_data;
  std::wstring m_path;
  std::wstring m_md5;
  std::wstring m_version;
  // Owned; deleted by the destructor.
  IXmlParse* m_document;
  ZNBuffer<char> m_text;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_XML_FILE_H_
