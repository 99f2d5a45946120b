/*
 * Routes each transfer through three steps: the address is encoded, ZNInternetDownload does the
 * network work, and the reply is decoded back into the caller's buffer. The helpers in the unnamed
 * namespace bind the outside library on first need, check that the wanted entry point exists, and
 * copy what the library allocates into the caller's types before freeing it. The public methods
 * read the shared encryption switch first and go round those helpers when it is off. List
 * downloads add a last step, handing the buffer as zero-terminated text to the XML parser, so the
 * code that fills buffers has to keep a zero byte behind the data.
 */
#include "common/hooks/zn_secret_download.h"

#include <windows.h>
#include <wininet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_internet_download.h"
#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_url_parser.h"

namespace ZnLib {

// On until SetEncrypted(false) is called, so a program that never touches the switch needs the
// library for its calls to succeed.
std::atomic<bool> ZNSecretDownload::sm_bEncrypted(true);
std::atomic<bool> ZNSecretDownload::sm_bDebugLog(false);

namespace {

const wchar_t kLibraryName[] = L"Q5UrlEncrypt.dll";

// In all three signatures the callers here take a nonzero return as success. The output pointer
// receives a block the caller must free, and the last argument its length in elements, not counted
// in bytes for wide text.
typedef int (*TextFn)(const wchar_t* text, int key, wchar_t** out, int* outLength);
typedef int (*EncodeDataFn)(const unsigned char* data, int count, int key, wchar_t** out,
                            int* outLength);
typedef int (*DecodeDataFn)(int one, const unsigned char* data, int count, int key,
                            unsigned char** out, int* outCount);

// The library's entry points, any of which may be missing, and the library
// that holds them.
struct UISecretDownloadTool {
  TextFn encode = nullptr;
  TextFn decode = nullptr;
  DecodeDataFn decodeData = nullptr;
  EncodeDataFn encodeData = nullptr;
  ZNSharedLibrary library;
};

// Load fills this one instance under g_loadMutex. Other code reads it only after Load has returned
// true, which is why the reads take no lock.
UISecretDownloadTool& Tool() {
  static UISecretDownloadTool tool;
  return tool;
}

std::atomic<bool> g_loaded(false);
std::mutex g_loadMutex;

template <class Fn>
Fn Entry(const ZNSharedLibrary& library, const char* name) {
  // A null address stays null through both casts, and Ready later tests for that.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(library.GetSharedLibProc(name)));
}

// Cuts at the last separator of either kind and drops it: "C:\app\x.exe" gives "C:\app", and that
// gives "C:". A name without a separator gives an empty string, which Load takes as no folder to
// search.
std::wstring FolderOf(const std::wstring& path) {
  const std::wstring::size_type cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

bool Load() {
  // The acquire here pairs with the release store at the end of Load: a thread that sees true also
  // sees the entry pointers written before it. The second test, under the mutex, catches a thread
  // that waited while another did the loading.
  if (g_loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g_loadMutex);
  if (g_loaded.load(std::memory_order_relaxed)) return true;
  // The running program's folder, not Common's: the library ships beside
  // the program or one folder up.
  const std::wstring folder = FolderOf(ZNSharedLibrary::GetModuleFullName(nullptr));
  if (folder.empty()) return false;
  UISecretDownloadTool& tool = Tool();
  bool loaded = tool.library.LoadSharedLib(folder + L"\\" + kLibraryName);
  const std::wstring parent = FolderOf(folder);
  if (!loaded && !parent.empty()) loaded = tool.library.LoadSharedLib(parent + L"\\" + kLibraryName);
  // The flag stays false after a failure, so the next call searches both folders again.
  if (!loaded) return false;
  tool.encode = Entry<TextFn>(tool.library, "Encode");
  tool.decode = Entry<TextFn>(tool.library, "Decode");
  tool.decodeData = Entry<DecodeDataFn>(tool.library, "DecodeData");
  tool.encodeData = Entry<EncodeDataFn>(tool.library, "EncodeData");
  // Set even when some entry points were not found. The library is then not loaded again, and
  // Ready refuses the calls that lack their entry.
  g_loaded.store(true, std::memory_order_release);
  return true;
}

// The tool when the library is there with "Encode" (without which no
// encoding call is made) and the entry point the caller needs.
template <class Fn>
const UISecretDownloadTool* Ready(Fn UISecretDownloadTool::*entry) {
  // The member pointer lets one function serve all three entry types; the caller names the field
  // and its type is deduced.
  if (!Load()) return nullptr;
  const UISecretDownloadTool& tool = Tool();
  if (tool.encode == nullptr || tool.*entry == nullptr) return nullptr;
  return &tool;
}

// Takes over a wide text the library allocated.
bool TakeText(int ok, wchar_t* out, int length, std::wstring& result) {
  // A null pointer fails here even with length 0, while a non-null one with length 0 gives an
  // empty result. On failure `result` keeps its old value, and the block is freed either way.
  const bool good = ok != 0 && out != nullptr && length >= 0;
  if (good) result.assign(out, static_cast<size_t>(length));
  std::free(out);
  return good;
}

bool Transform(TextFn UISecretDownloadTool::*entry, const std::wstring& text, ZNKeyTypes key,
               std::wstring& result) {
  const UISecretDownloadTool* tool = Ready(entry);
  if (tool == nullptr) return false;
  wchar_t* out = nullptr;
  int length = 0;
  // The text goes in as a pointer without a length, unlike the byte calls, which pass a count.
  const int ok = (tool->*entry)(text.c_str(), key, &out, &length);
  return TakeText(ok, out, length, result);
}

bool EncodeBytes(const unsigned char* data, size_t count, ZNKeyTypes key, std::wstring& result) {
  const UISecretDownloadTool* tool = Ready(&UISecretDownloadTool::encodeData);
  // The library counts in int, so a larger size is refused before the cast could turn it negative.
  if (tool == nullptr || count > INT_MAX) return false;
  wchar_t* out = nullptr;
  int length = 0;
  const int ok = tool->encodeData(data, static_cast<int>(count), key, &out, &length);
  return TakeText(ok, out, length, result);
}

// `count` bytes into `buffer`, grown to hold them and the zero byte behind.
void Store(ZNBuffer<unsigned char>& buffer, const unsigned char* data, unsigned count) {
  // `count` must be below UINT_MAX. At 4294967295 the sum would wrap to 0, the buffer would not
  // grow, and the zero byte would be written far outside it.
  if (buffer.GetCapacity() < count + 1) buffer.SetCapacity(count + 1);
  if (count != 0) std::memmove(buffer.data(), data, count);
  buffer.data()[count] = 0;
  buffer.SetDataLength(count);
}

bool DecodeBytes(const unsigned char* data, size_t count, ZNKeyTypes key,
                 ZNBuffer<unsigned char>& decoded) {
  const UISecretDownloadTool* tool = Ready(&UISecretDownloadTool::decodeData);
  if (tool == nullptr || count > INT_MAX) return false;
  unsigned char* out = nullptr;
  int outCount = 0;
  const int ok = tool->decodeData(1, data, static_cast<int>(count), key, &out, &outCount);
  // Unlike TakeText, a null output is accepted when the count is 0: data that decodes to nothing
  // is a success and leaves an empty buffer.
  const bool good = ok != 0 && outCount >= 0 && (out != nullptr || outCount == 0) &&
                    static_cast<unsigned>(outCount) < UINT_MAX;
  // Copies before the free below, since `out` belongs to the library's allocation.
  if (good) Store(decoded, out, static_cast<unsigned>(outCount));
  std::free(out);
  return good;
}

// Decodes a reply in place; a reply that does not decode stays as it came.
void DecodeReply(ZNKeyTypes key, ZNBuffer<unsigned char>& buffer, unsigned& length) {
  // DecodeData takes its count from the buffer's data length, so that must equal the received
  // length first. Decoding goes to a second buffer so that a failure leaves the received bytes
  // intact.
  buffer.SetDataLength(length);
  if (length == 0) return;
  ZNBuffer<unsigned char> decoded;
  if (!ZNSecretDownload::DecodeData(buffer, key, decoded)) return;
  length = decoded.GetDataLength();
  Store(buffer, decoded.data(), length);
}

// The host and the object ("/" path "?" query) of a POST address.
void SplitForPost(const std::wstring& address, std::wstring& host, std::wstring& object) {
  ZNUrlParser parser(L"http");
  parser.Parse(address);
  host = parser.GetHost();
  // The "?" is added even for an empty query: path "a/b" with query "x=1" gives "/a/b?x=1", and
  // without a query "/a/b?".
  object = L"/" + parser.GetPath() + L"?" + parser.GetQuery();
}

}  // namespace

// True means the library is loaded, or that encoding is off and none is needed. It does not say
// that the entry points were found; Ready checks those on each call.
bool ZNSecretDownload::Init() { return !sm_bEncrypted || Load(); }

void ZNSecretDownload::SetEncrypted(bool encrypted) { sm_bEncrypted = encrypted; }

void ZNSecretDownload::SetDebugLog(bool debugLog) { sm_bDebugLog = debugLog; }

bool ZNSecretDownload::EncodeUrl(const std::wstring& url, ZNKeyTypes key, std::wstring& encoded) {
  if (!sm_bEncrypted) {
    encoded = url;
    return true;
  }
  return Transform(&UISecretDownloadTool::encode, url, key, encoded);
}

bool ZNSecretDownload::DecodeUrl(const std::wstring& text, ZNKeyTypes key, std::wstring& decoded) {
  if (!sm_bEncrypted) {
    decoded = text;
    return true;
  }
  return Transform(&UISecretDownloadTool::decode, text, key, decoded);
}

bool ZNSecretDownload::EncodeData(const ZNBuffer<unsigned char>& data, ZNKeyTypes key,
                                  std::wstring& encoded) {
  if (!sm_bEncrypted) return true;
  return EncodeBytes(data.data(), data.GetDataLength(), key, encoded);
}

bool ZNSecretDownload::EncodeData(const std::string& text, ZNKeyTypes key, std::string& encoded) {
  if (!sm_bEncrypted) return true;
  std::wstring wide;
  if (!EncodeBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key, wide)) {
    return false;
  }
  encoded = ZNStringConvert::ZNStringToZNStringA(wide);
  return true;
}

bool ZNSecretDownload::DecodeData(const ZNBuffer<unsigned char>& data, ZNKeyTypes key,
                                  ZNBuffer<unsigned char>& decoded) {
  if (!sm_bEncrypted) {
    // Store rather than a plain copy, so the zero byte stands behind the data in this mode too.
    Store(decoded, data.data(), data.GetDataLength());
    return true;
  }
  return DecodeBytes(data.data(), data.GetDataLength(), key, decoded);
}

bool ZNSecretDownload::DecodeString(const std::string& text, ZNKeyTypes key, std::string& decoded) {
  if (!sm_bEncrypted) {
    decoded = text;
    return true;
  }
  ZNBuffer<unsigned char> out;
  if (!DecodeBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key, out)) {
    return false;
  }
  // Taken by length, so zero bytes inside the decoded data are kept.
  decoded.assign(reinterpret_cast<const char*>(out.data()), out.GetDataLength());
  return true;
}

bool ZNSecretDownload::DownloadToBuffer(ZNKeyTypes key, const std::wstring& url,
                                        ZNBuffer<unsigned char>& buffer, unsigned& length,
                                        unsigned long openFlags, void* cancelEvent) {
  std::wstring address;
  if (!EncodeUrl(url, key, address)) return false;
  if (!ZNInternetDownload::DownloadToBuffer(address, buffer, length, openFlags, cancelEvent, 0)) {
    return false;
  }
  // The switch is read a second time here, after EncodeUrl read it. Changing it during a transfer
  // would pair a plain address with a decoded reply or the reverse. A reply that fails to decode
  // still returns true, with the received bytes and their length.
  if (sm_bEncrypted) DecodeReply(key, buffer, length);
  return true;
}

bool ZNSecretDownload::DownloadToBuffer(ZNKeyTypes key, const std::wstring& url,
                                        const std::wstring& body, ZNBuffer<unsigned char>& buffer,
                                        unsigned& length, unsigned long timeout) {
  std::wstring address;
  if (!EncodeUrl(url, key, address)) return false;
  std::wstring host, object;
  // The split works on the encoded address, so the host and path come from what the library
  // returned, not from `url`.
  SplitForPost(address, host, object);
  if (!ZNInternetDownload::DownloadToBuffer(host, object, body, buffer, length, timeout)) {
    return false;
  }
  if (sm_bEncrypted) DecodeReply(key, buffer, length);
  return true;
}

bool ZNSecretDownload::DownloadToBufferSameSession(ZNKeyTypes key,
                                                   const ZNInternetSession& session,
                                                   const std::wstring& url,
                                                   ZNBuffer<unsigned char>& buffer,
                                                   unsigned& length, unsigned long openFlags) {
  std::wstring address;
  if (!EncodeUrl(url, key, address)) return false;
  if (!ZNInternetDownload::DownloadToBufferSameSession(session, address, buffer, length, openFlags,
                                                       nullptr, 0)) {
    return false;
  }
  if (sm_bEncrypted) DecodeReply(key, buffer, length);
  return true;
}

namespace {

// The parser gets no length and relies on the zero byte behind the data to find the end.
const char* ListText(const ZNBuffer<unsigned char>& buffer) {
  return reinterpret_cast<const char*>(buffer.data());
}

}  // namespace

bool ZNSecretDownload::DecodeList(ZNKeyTypes key, ZNBuffer<unsigned char>& buffer,
                                  unsigned& length) {
  if (sm_bEncrypted) DecodeReply(key, buffer, length);
  // Tested after decoding, because a reply may decode to nothing. One that does not decode keeps
  // its length and goes on to the parser as it came.
  return length != 0;
}

bool ZNSecretDownload::FetchDecodedList(ZNKeyTypes key, const std::wstring& url,
                                        ZNBuffer<unsigned char>& buffer) {
  unsigned length = 0;
  // DownloadToBuffer has already decoded the reply, so DecodeList must not run on it again. The
  // reload flag makes WinINet fetch from the server instead of its cache, and `length` is tested
  // only once the transfer has set it.
  return DownloadToBuffer(key, url, buffer, length,
                          INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION, nullptr) &&
         length != 0;
}

bool ZNSecretDownload::GetDownloadXML(ZNKeyTypes key, const std::wstring& url,
                                      ZNDownloadXml& record) {
  ZNBuffer<unsigned char> buffer;
  return FetchDecodedList(key, url, buffer) &&
         ZNInternetDownload::ParseDownloadXML(ListText(buffer), record);
}

bool ZNSecretDownload::GetDownloadXML(ZNKeyTypes key, const std::wstring& url,
                                      std::vector<ZNDownloadXml>& records) {
  ZNBuffer<unsigned char> buffer;
  return FetchDecodedList(key, url, buffer) &&
         ZNInternetDownload::ParseDownloadXML(ListText(buffer), records);
}

bool ZNSecretDownload::ReadDownloadListForTesting(ZNKeyTypes key, const std::string& reply,
                                                  std::vector<ZNDownloadXml>& records) {
  // Keeps both the cast to unsigned and the extra byte in Store from wrapping.
  if (reply.size() >= UINT_MAX) return false;
  unsigned length = static_cast<unsigned>(reply.size());
  ZNBuffer<unsigned char> buffer;
  Store(buffer, reinterpret_cast<const unsigned char*>(reply.data()), length);
  return DecodeList(key, buffer, length) &&
         ZNInternetDownload::ParseDownloadXML(ListText(buffer), records);
}

bool ZNSecretDownload::OpenUrl(ZNKeyTypes key, const std::wstring& url) {
  std::wstring address;
  if (!EncodeUrl(url, key, address)) return false;
  return ZNInternetDownload::OpenUrlA(ZNStringConvert::ZNStringToZNStringA(address));
}

bool ZNSecretDownload::OpenUrl(ZNKeyTypes key, const std::wstring& url, const std::wstring& body) {
  std::wstring address;
  if (!EncodeUrl(url, key, address)) return false;
  std::wstring host, object;
  SplitForPost(address, host, object);
  // `body` goes out unencoded; only the address passes through the library.
  return ZNInternetDownload::OpenUrlA(host, object, body);
}

}  // namespace ZnLib
