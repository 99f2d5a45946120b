#include "common/foundation/zn_xml_file.h"

#include <windows.h>

#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_data_encrypt.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_xml_parse.h"
#include "common/foundation/zn_xml_rapid_parse.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::IXmlParse;
using ZnLib::ZNDataEncrypt;
using ZnLib::ZNDecryptXmlResult;
using ZnLib::ZNXmlFile;

// Opens the protected part to the tests, as a derived data file would use it.
class TestXmlFile : public ZNXmlFile {
 public:
  explicit TestXmlFile(const std::wstring& path) : ZNXmlFile(path) {}
  using ZNXmlFile::Decrypt;
  using ZNXmlFile::VerifyMD5;
  std::string Text() const { return std::string(m_text.data(), m_text.GetDataLength()); }
  void SetDocument(IXmlParse* document) {
    delete m_document;
    m_document = document;
  }
};

const char kDocument[] = "<MD5></MD5>\n<Games version=\"3\">\n    <Game name=\"Rhythm\" />\n</Games>\n";

std::string Encipher(std::string text) {
  ZNDataEncrypt().EncodeData(reinterpret_cast<const unsigned char*>(text.data()),
                             reinterpret_cast<unsigned char*>(&text[0]),
                             static_cast<unsigned>(text.size()));
  return text;
}

std::string Md5Hex(const std::string& bytes) {
  const std::wstring hex = ZnLib::ZNMD5Utils::CalcuteMD5String(bytes);
  return std::string(hex.begin(), hex.end());
}

TEST(ZNXmlFileTest, SavedFileDecryptsAndVerifiesWithEitherReader) {
  std::unique_ptr<IXmlParse> readers[] = {std::unique_ptr<IXmlParse>(new ZnLib::ZNXmlParse()),
                                          std::unique_ptr<IXmlParse>(new ZnLib::ZNXmlRapidParse())};
  for (auto& xml : readers) {
    qvtest::ScopedTempDir dir;
    const std::wstring path = dir.Join(L"games.dat");
    ASSERT_TRUE(xml->ParseXmlBuff(kDocument));
    TestXmlFile file(path);
    // The empty MD5 element is filled before the digest is taken, so the
    // first save already verifies.
    ASSERT_TRUE(file.SaveToFile(path, xml.get()));
    const std::string stored = qvtest::ReadFileBytes(path);
    ASSERT_EQ(0u, stored.size() % 8);
    EXPECT_EQ(std::string::npos, stored.find("Games")) << "stored in clear";

    ASSERT_EQ(ZnLib::DecryptXmlSuccess, file.Decrypt());
    const std::string text = file.Text();
    ASSERT_EQ(stored.size(), text.size());
    EXPECT_EQ("<MD5>", text.substr(0, 5));
    EXPECT_EQ("</MD5>", text.substr(37, 6));
    EXPECT_EQ(Md5Hex(text.substr(43)), text.substr(5, 32));  // upper case, padding included
    EXPECT_NE(std::string::npos, text.find("<Game name=\"Rhythm\""));
    EXPECT_EQ('\0', text.back());
  }
}

TEST(ZNXmlFileTest, DecryptResults) {
  qvtest::ScopedTempDir dir;
  ZnLib::ZNXmlParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff(kDocument));
  const std::wstring good = dir.Join(L"good.dat");
  ASSERT_TRUE(TestXmlFile(good).SaveToFile(good, &xml));

  EXPECT_EQ(ZnLib::DecryptXmlReadFailed, TestXmlFile(dir.Join(L"missing.dat")).Decrypt());

  // One changed byte after the digest.
  std::string bytes = qvtest::ReadFileBytes(good);
  bytes[50] ^= 0x01;
  const std::wstring tampered = dir.Join(L"tampered.dat");
  ASSERT_TRUE(qvtest::WriteFileBytes(tampered, bytes));
  EXPECT_EQ(ZnLib::DecryptXmlDigestMismatch, TestXmlFile(tampered).Decrypt());

  // Clear text that does not start with the MD5 element.
  std::string clear = "<Games><Game name=\"Rhythm\" /></Games>\n";
  clear.resize(48, '\0');
  const std::wstring plain = dir.Join(L"plain.dat");
  ASSERT_TRUE(qvtest::WriteFileBytes(plain, Encipher(clear)));
  EXPECT_EQ(ZnLib::DecryptXmlDigestMismatch, TestXmlFile(plain).Decrypt());

  // Too short for the cipher.
  const std::wstring tiny = dir.Join(L"tiny.dat");
  ASSERT_TRUE(qvtest::WriteFileBytes(tiny, "abc"));
  EXPECT_EQ(ZnLib::DecryptXmlCipherFailed, TestXmlFile(tiny).Decrypt());
  // An empty file is read whole, and is as short for the cipher.
  const std::wstring empty = dir.Join(L"empty.dat");
  ASSERT_TRUE(qvtest::WriteFileBytes(empty, ""));
  EXPECT_EQ(ZnLib::DecryptXmlCipherFailed, TestXmlFile(empty).Decrypt());
}

TEST(ZNXmlFileTest, VerifyIgnoresDigestCaseButNeedsTheTag) {
  const std::string body = "\n<Data />\n";
  std::string digest = Md5Hex(body);
  for (char& c : digest) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  TestXmlFile file(L"");
  const std::string lower = "<MD5>" + digest + "</MD5>" + body;
  EXPECT_TRUE(file.VerifyMD5(lower.c_str(), static_cast<unsigned>(lower.size())));
  const std::string otherTag = "<XYZ>" + digest + "</XYZ>" + body;
  EXPECT_FALSE(file.VerifyMD5(otherTag.c_str(), static_cast<unsigned>(otherTag.size())));
  const std::string mixed = "<mD5>" + digest + "</mD5>" + body;
  EXPECT_TRUE(file.VerifyMD5(mixed.c_str(), static_cast<unsigned>(mixed.size())));
  EXPECT_FALSE(file.VerifyMD5(lower.c_str(), 42));
  EXPECT_FALSE(file.VerifyMD5(lower.c_str(), static_cast<unsigned>(lower.size() - 1)));
}

TEST(ZNXmlFileTest, RefusesDocumentsThatWouldNotVerify) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"out.dat");
  TestXmlFile file(path);
  EXPECT_FALSE(file.SaveToFile(path, nullptr));  // no document at all

  auto* noDigest = new ZnLib::ZNXmlParse();
  ASSERT_TRUE(noDigest->ParseXmlBuff("<Games />"));
  file.SetDocument(noDigest);  // owned by the file from here
  EXPECT_FALSE(file.SaveToFile(path, nullptr));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));

  // A declaration printed before the MD5 element would move the digest.
  ZnLib::ZNXmlParse declared;
  ASSERT_TRUE(declared.ParseXmlBuff("<?xml version=\"1.0\"?><MD5/><Games />"));
  EXPECT_FALSE(file.SaveToFile(path, &declared));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));

  ZnLib::ZNXmlParse good;
  ASSERT_TRUE(good.ParseXmlBuff(kDocument));
  EXPECT_FALSE(file.SaveToFile(dir.Join(L"none\\out.dat"), &good));
}

// The document to save may take as much memory again as the list (a
// derived file parses the text it kept): running out is a failed save,
// nothing thrown, and the file at the path is left as it was.
TEST(ZNXmlFileTest, ASaveOutOfMemoryFailsAndLeavesTheFile) {
  class OutOfMemory : public TestXmlFile {
   public:
    using TestXmlFile::TestXmlFile;

   protected:
    IXmlParse* OwnDocumentToSave() override { throw std::bad_alloc(); }
  };
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"out.dat");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "kept"));
  OutOfMemory file(path);
  bool saved = true;
  EXPECT_NO_THROW(saved = file.SaveToFile(path, nullptr));
  EXPECT_FALSE(saved);
  EXPECT_EQ("kept", qvtest::ReadFileBytes(path));
}

// A save whose writing fails part-way (a full disk) is false and leaves the
// file saved before whole, with nothing beside it; the next save that can
// write replaces it.
TEST(ZNXmlFileTest, ASaveThatFailsWritingLeavesTheFileSavedBefore) {
  struct FailingWrites {
    // Half of the first write goes to the file, then the disk is full.
    static BOOL Write(HANDLE file, const void* data, DWORD count, DWORD* done) {
      WriteFile(file, data, count / 2, done, nullptr);
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    FailingWrites() { ZnLib::ZNFile::SetWriteFunctionForTesting(&Write); }
    ~FailingWrites() { ZnLib::ZNFile::SetWriteFunctionForTesting(nullptr); }
  };
  const auto entries = [](const std::wstring& directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  };
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"games.dat");
  ZnLib::ZNXmlRapidParse before;
  ASSERT_TRUE(before.ParseXmlBuff(kDocument));
  TestXmlFile file(path);
  ASSERT_TRUE(file.SaveToFile(path, &before));
  const std::string saved = qvtest::ReadFileBytes(path);
  ZnLib::ZNXmlRapidParse after;
  ASSERT_TRUE(after.ParseXmlBuff(
      "<MD5></MD5>\n<Games version=\"4\">\n    <Game name=\"Other\" />\n</Games>\n"));
  {
    const FailingWrites full;
    EXPECT_FALSE(file.SaveToFile(path, &after));
  }
  EXPECT_EQ(saved, qvtest::ReadFileBytes(path)) << "the file saved before was cut";
  EXPECT_EQ(std::vector<std::wstring>{L"games.dat"}, entries(dir.Path()));

  ASSERT_TRUE(file.SaveToFile(path, &after));
  ASSERT_EQ(ZnLib::DecryptXmlSuccess, file.Decrypt());
  EXPECT_NE(std::string::npos, file.Text().find("Other"));
  EXPECT_EQ(std::vector<std::wstring>{L"games.dat"}, entries(dir.Path()));
}

TEST(ZNXmlFileTest, CopiesLeaveTheDocumentWithItsOwner) {
  TestXmlFile original(L"a.dat");
  original.SetDocument(new ZnLib::ZNXmlParse());
  {
    TestXmlFile copy(original);
    TestXmlFile assigned(L"b.dat");
    assigned = original;
    EXPECT_FALSE(copy.SaveToFile(L"unused.dat", nullptr));  // no document of its own
  }
  // The copies died without deleting the original's document: replacing it
  // deletes it exactly once.
  original.SetDocument(new ZnLib::ZNXmlParse());
}

TEST(ZNXmlFileTest, UsesTheDefaultKeySetting) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"keyed.dat");
  const unsigned int key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ZnLib::ZNXmlParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff(kDocument));
  ZNDataEncrypt::SetDefaultKey(key);
  const bool saved = TestXmlFile(path).SaveToFile(path, &xml);
  const ZNDecryptXmlResult sameKey = TestXmlFile(path).Decrypt();
  ZNDataEncrypt::SetDefaultKey(nullptr);
  ASSERT_TRUE(saved);
  EXPECT_EQ(ZnLib::DecryptXmlSuccess, sameKey);
  EXPECT_EQ(ZnLib::DecryptXmlDigestMismatch, TestXmlFile(path).Decrypt());
}

}  // namespace
