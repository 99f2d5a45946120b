// A child program for ZNSecretDownload's tests, which bind the encoding
// library once per process: run from a folder the test prepares (the library
// beside it, one folder up, a build lacking an entry point, or none), it
// calls every operation once with encoding off and once on, and writes one
// line per call: "name=0", "name=1", or for a download "name=1 echo" (the
// reply decoded to what the loopback peer echoes) or "name=1 other".
//   zn_secret_probe <port of the transfer peer> <output file>
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_internet_download.h"
#include "common/foundation/zn_internet_session.h"
#include "common/hooks/zn_secret_download.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNSecretDownload;

const ZnLib::ZNKeyTypes kKey = static_cast<ZnLib::ZNKeyTypes>(5);

std::string g_lines;

void Line(const char* name, bool result) {
  g_lines += std::string(name) + "=" + (result ? "1" : "0") + "\n";
}

void Reply(const char* name, bool result, const ZNBuffer<unsigned char>& buffer, unsigned length,
           const std::string& echo) {
  const std::string text(reinterpret_cast<const char*>(buffer.data()), result ? length : 0);
  g_lines += std::string(name) + "=" + (result ? (text == echo ? "1 echo" : "1 other") : "0") + "\n";
}

bool Loaded() { return GetModuleHandleW(L"Q5UrlEncrypt.dll") != nullptr; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring base = L"http://127.0.0.1:" + std::wstring(argv[1]);
  ZnLib::ZNInternetDownload::SetPostPortForTesting(
      static_cast<unsigned short>(std::wcstoul(argv[1], nullptr, 10)));
  const std::wstring echo = base + L"/secret/5/echo?a=1";

  ZNSecretDownload::SetEncrypted(false);
  std::wstring text;
  Line("off.EncodeUrl", ZNSecretDownload::EncodeUrl(echo, kKey, text) && text == echo);
  ZNBuffer<unsigned char> raw(4), copy;
  raw.data()[0] = 'x';
  raw.SetDataLength(1);
  Line("off.DecodeData", ZNSecretDownload::DecodeData(raw, kKey, copy) &&
                             copy.GetDataLength() == 1 && copy.data()[0] == 'x');
  ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  Line("off.Download", ZNSecretDownload::DownloadToBuffer(kKey, base + L"/ignore-range/file/300", buffer,
                                                          length, 0, nullptr) &&
                           length == 300);
  Line("off.loaded", Loaded());
  ZNSecretDownload::SetEncrypted(true);

  // The first use comes from several threads at once.
  std::vector<std::wstring> encoded(8);
  std::vector<char> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < encoded.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = ZNSecretDownload::EncodeUrl(echo, kKey, encoded[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  bool all = true;
  for (size_t i = 0; i < encoded.size(); ++i) {
    all = all && results[i] && encoded[i] == encoded[0] && encoded[i] != echo;
  }
  Line("EncodeUrl", all);
  Line("Init", ZNSecretDownload::Init());
  Line("DecodeUrl", ZNSecretDownload::DecodeUrl(encoded[0], kKey, text) && text == echo);
  std::wstring wide;
  Line("EncodeData", ZNSecretDownload::EncodeData(raw, kKey, wide));
  std::string narrow;
  Line("EncodeDataText", ZNSecretDownload::EncodeData(std::string("x"), kKey, narrow));
  ZNBuffer<unsigned char> hex(3), decoded;
  hex.data()[0] = '3';
  hex.data()[1] = '7';
  hex.SetDataLength(2);
  Line("DecodeData", ZNSecretDownload::DecodeData(hex, kKey, decoded));
  Line("DecodeString", ZNSecretDownload::DecodeString("37", kKey, narrow));

  bool ok = ZNSecretDownload::DownloadToBuffer(kKey, echo, buffer, length, 0, nullptr);
  Reply("Get", ok, buffer, length, "GET /secret/5/echo?a=1");
  ok = ZNSecretDownload::DownloadToBuffer(kKey, echo, L"b=2", buffer, length, 0);
  Reply("Post", ok, buffer, length, "POST /secret/5/echo?a=1 b=2");
  ZnLib::ZNInternetSession session;
  ok = ZNSecretDownload::DownloadToBufferSameSession(kKey, session, echo, buffer, length, 0);
  Reply("SameSession", ok, buffer, length, "GET /secret/5/echo?a=1");
  ZnLib::ZNDownloadXml record;
  Line("XmlOne", ZNSecretDownload::GetDownloadXML(kKey, base + L"/secret/5/list?x", record));
  std::vector<ZnLib::ZNDownloadXml> records;
  Line("XmlList", ZNSecretDownload::GetDownloadXML(kKey, base + L"/secret/5/list?x", records));
  Line("OpenGet", ZNSecretDownload::OpenUrl(kKey, echo));
  Line("OpenPost", ZNSecretDownload::OpenUrl(kKey, echo, L"b=2"));
  Line("loaded", Loaded());

  FILE* out = _wfopen(argv[2], L"wb");
  if (out == nullptr) return 3;
  std::fwrite(g_lines.data(), 1, g_lines.size(), out);
  std::fclose(out);
  return 0;
}
