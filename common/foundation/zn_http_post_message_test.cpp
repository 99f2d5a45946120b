#include "common/foundation/zn_http_post_message.h"

#include <windows.h>

#include <cwctype>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNHttpPostMessage;

TEST(ZNHttpPostMessageTest, BoundaryTexts) {
  ZNHttpPostMessage message;
  const std::wstring boundary = message.GetBoundary();
  ASSERT_EQ(41u, boundary.size());
  EXPECT_EQ(std::wstring(27, L'-'), boundary.substr(0, 27));
  for (wchar_t c : boundary.substr(27)) EXPECT_TRUE(iswalnum(c)) << c;
  const std::string narrow(boundary.begin(), boundary.end());
  EXPECT_EQ("--" + narrow + "\r\n", message.GetBoundaryLineA());
  EXPECT_EQ(45u, message.GetBoundaryLineA().size());
  EXPECT_EQ("--" + narrow + "--\r\n", message.GetBoundaryTailA());
  EXPECT_EQ(47u, message.GetBoundaryTailA().size());
  EXPECT_EQ(L"Content-Type: multipart/form-data; boundary=" + boundary + L"\r\n",
            message.GetHttpAppendHeader());
  EXPECT_EQ(boundary, message.GetBoundary());
  EXPECT_FALSE(message.NeedReponse());
  EXPECT_EQ(0u, message.GetStatusCode());

  // Drawn per message: one seen in an earlier request tells nothing of the next.
  EXPECT_NE(boundary, ZNHttpPostMessage().GetBoundary());
}

// A value that holds the boundary would end its part there and could append
// parts of its own: the message moves to a boundary no part holds.
TEST(ZNHttpPostMessageTest, FieldValueCannotForgeTheBoundary) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"f.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "data"));
  for (int where = 0; where < 3; ++where) {
    ZNHttpPostMessage message;
    const std::wstring seen = message.GetBoundary();
    const std::wstring forged =
        L"1\r\n--" + seen + L"\r\nContent-Disposition: form-data; name=\"admin\"\r\n\r\n1";
    if (where == 0) {
      ASSERT_TRUE(message.AddField(L"a", forged));
    } else if (where == 1) {
      ASSERT_TRUE(message.AddField(seen, L"1"));
    } else {
      ASSERT_TRUE(message.AddFile(L"f", path, L"text/plain", L"x" + seen));
    }
    EXPECT_NE(seen, message.GetBoundary()) << where;
    EXPECT_EQ(std::wstring::npos, forged.find(message.GetBoundary())) << where;
    EXPECT_EQ(L"Content-Type: multipart/form-data; boundary=" + message.GetBoundary() + L"\r\n",
              message.GetHttpAppendHeader());
  }
}

TEST(ZNHttpPostMessageTest, ContentLengthCountsUtf8Bytes) {
  // The part text of a field without its boundary line.
  const unsigned kFieldTextA1 = sizeof("Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n") - 1;
  ZNHttpPostMessage empty;
  EXPECT_EQ(47u, empty.GetContentLength());

  ZNHttpPostMessage message;
  ASSERT_TRUE(message.AddField(L"a", L"1"));
  EXPECT_EQ(45u + kFieldTextA1 + 47u, message.GetContentLength());
  EXPECT_EQ(139u, message.GetContentLength());

  // U+00FC and U+20AC take 2 and 3 bytes in UTF-8: 5 bytes where "1" had 1.
  ASSERT_TRUE(message.AddField(L"b", L"\u00fc\u20ac"));
  EXPECT_EQ(139u + 45u + kFieldTextA1 + 4u, message.GetContentLength());

  ZNHttpPostMessage number;
  ASSERT_TRUE(number.AddField(L"a", 1084u));
  EXPECT_EQ(139u + 3u, number.GetContentLength());
}

TEST(ZNHttpPostMessageTest, FileLengthAndRefusedParts) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"data.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, std::string(1000, 'x')));
  const unsigned kHeader = sizeof(
      "Content-Disposition: form-data; name=\"up\"; filename=\"data.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n") - 1;

  ZNHttpPostMessage message;
  ASSERT_TRUE(message.AddFile(L"up", path, L"application/octet-stream"));
  const unsigned length = 45u + kHeader + 1000u + 2u + 47u;
  EXPECT_EQ(length, message.GetContentLength());
  EXPECT_TRUE(message.IsContentLengthValid());

  // Each refusal leaves the message as it was.
  const struct {
    const wchar_t* name;
    const wchar_t* fileName;
    const wchar_t* type;
  } refused[] = {
      {L"u\"p", L"", L"text/plain"},
      {L"up", L"a\".txt", L"text/plain"},
      {L"up", L"a.txt\r\nX-Evil: 1", L"text/plain"},
      {L"up", L"a.txt", L"text/plain\nX: 1"},
  };
  for (const auto& part : refused) {
    EXPECT_FALSE(message.AddFile(part.name, path, part.type, part.fileName)) << part.fileName;
  }
  EXPECT_FALSE(message.AddField(L"na\"me", L"v"));
  EXPECT_FALSE(message.AddField(L"name\r\n", L"v"));
  EXPECT_FALSE(message.AddFile(L"up", dir.Join(L"missing.bin"), L"text/plain"));
  EXPECT_FALSE(message.AddFile(L"up", dir.Path(), L"text/plain"));
  EXPECT_EQ(length, message.GetContentLength());
  // A value is body content, not a header: it may hold anything.
  EXPECT_TRUE(message.AddField(L"note", L"say \"hi\"\r\n"));
}

TEST(ZNHttpPostMessageTest, FileOf4GiBIsRefused) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"huge.bin");
  {
    ZnLib::ZNFile file;
    ASSERT_TRUE(file.Create(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    // Sparse where the file system allows it: no 4 GiB are written.
    ASSERT_TRUE(file.SetLength(0x100000000ULL));
  }
  ZNHttpPostMessage message;
  EXPECT_FALSE(message.AddFile(L"up", path, L"application/octet-stream"));
  EXPECT_EQ(47u, message.GetContentLength());
}

}  // namespace
