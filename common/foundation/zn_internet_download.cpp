/*
 * Carries out HTTP transfers over WinINet into memory or files and reads download lists from XML.
 * A download opens its request, requires status 200 and lets QueryLength decide how far its Plan
 * reads. BufferTransfer and WriteLoop both run ReadLoop, which judges cancel, time-out and
 * completeness, and they differ in where a piece lands and how it is stored. ZNInternetInfo
 * carries the running byte count between the reads and that loop. GetDownloadXML chains a buffer
 * transfer to the parser. The one process-wide variable is the POST port.
 */
#include "common/foundation/zn_internet_download.h"

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "common/foundation/zn_download_xml.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_internet_file.h"
#include "common/foundation/zn_internet_handle.h"
#include "common/foundation/zn_internet_info.h"
#include "common/foundation/zn_internet_session.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_url_parser.h"
#include "common/foundation/zn_xml_rapid_parse.h"

namespace ZnLib {

namespace {

// ReadLoop asks for no more than this at once, and WriteLoop's stack array has exactly this size,
// so the two must change together.
const unsigned kReadPiece = 4096;
const unsigned kUnknownBufferSize = 10 * 1024 * 1024;
const unsigned kUnknownFileSize = 50 * 1024 * 1024;
const unsigned long kConnectTimeoutMs = 2000;
const unsigned long kConnectRetries = 3;
const unsigned long kPostTimeoutMs = 2000;
const DWORD kZeroReadPauseMs = 10;
const int kMaxZeroReads = 4;
const DWORD kHeaderBufferBytes = 4168;
const int kMaxRedirects = 10;

// Atomic because a test may set it while another thread builds a POST; each POST reads it once,
// when its request is created.
std::atomic<unsigned short> g_postPort(INTERNET_DEFAULT_HTTP_PORT);

void SetSessionOptions(ZNInternetSession& session) {
  session.SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs);
  session.SetOption(INTERNET_OPTION_CONNECT_RETRIES, kConnectRetries);
}

// Polls without blocking. A null event means no cancelling. The wait resets an auto-reset event,
// so such an event answers true once per signal.
bool IsSet(void* event) { return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

bool StatusIs200(ZNInternetFile& file) {
  unsigned long status = 0;
  return file.QueryInfo(HTTP_QUERY_STATUS_CODE, status) && status == HTTP_STATUS_OK;
}

// kAnnounced stands for a non-zero Content-Length, kUnknown for a reply that has none, and kFailed
// covers a length of 0 and other query errors.
enum class Length { kAnnounced, kUnknown, kFailed };

// `length` is written only for kAnnounced. Nothing may be called between the query and
// GetLastError, because that code alone separates a missing header, which is acceptable, from a
// real failure.
Length QueryLength(ZNInternetFile& file, unsigned long& length) {
  unsigned long value = 0;
  if (file.QueryInfo(HTTP_QUERY_CONTENT_LENGTH, value)) {
    if (value == 0) return Length::kFailed;
    length = value;
    return Length::kAnnounced;
  }
  return GetLastError() == ERROR_HTTP_HEADER_NOT_FOUND ? Length::kUnknown : Length::kFailed;
}

// How much one transfer reads and when it counts as complete.
struct Plan {
  // The announced length (or the caller's cap of it), else the assumed size.
  unsigned long long target = 0;
  bool announced = false;
  // Reaching the target of an unannounced reply completes it: the caller
  // asked for at most that much.
  bool targetIsLimit = false;
  void* cancelEvent = nullptr;
  // 0: none.
  DWORD timeoutMs = 0;
  DWORD startTick = 0;
};

// Reads pieces into `room(total, want)` and hands each to `store` until the
// plan's target, counting on the info's total read. True when complete.
template <class Room, class Store>
bool ReadLoop(ZNInternetFile& file, ZNInternetInfo& info, const Plan& plan, Room room,
              Store store) {
  // Not reset by a successful read, so the limit applies to the whole transfer. With a limit of 4
  // the fourth empty read ends the loop before sleeping, after three pauses.
  int zeroReads = 0;
  while (info.GetTotalRead() < plan.target) {
    if (IsSet(plan.cancelEvent)) return false;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32 ms. The check runs between reads, so a read in progress finishes first.
    if (plan.timeoutMs != 0 && GetTickCount() - plan.startTick > plan.timeoutMs) return false;
    const unsigned long long total = info.GetTotalRead();
    unsigned long long want = plan.target - total;
    // The last piece shrinks to what is missing: with full reads, a target of 10000 is read as
    // 4096, 4096 and 1808, so the total does not pass the target.
    if (want > kReadPiece) want = kReadPiece;
    // Asked anew on every pass, as growing the buffer may move its storage and leave an older
    // pointer dangling.
    unsigned char* where = room(total, want);
    const unsigned long got = file.Read(where, static_cast<unsigned long>(want), info);
    if (got == 0xFFFFFFFF) return false;
    if (got == 0) {
      // Without a length, the end of the data is the only sign of success.
      if (!plan.announced) return true;
      if (++zeroReads >= kMaxZeroReads) break;
      Sleep(kZeroReadPauseMs);
      continue;
    }
    if (!store(where, got)) return false;
  }
  if (plan.announced) return info.GetTotalRead() == plan.target;
  if (plan.targetIsLimit) return true;
  // The assumed size is full: complete only if nothing more is coming.
  unsigned char probe = 0;
  // Only an answer of 0 succeeds. One more byte means the reply is larger than assumed, and the
  // failure mark is not 0 either. A reply of exactly 10 MiB into a buffer therefore still passes.
  return file.Read(&probe, 1, info) == 0;
}

// Room for `needed` data bytes plus the zero byte after them; new room is
// zero-filled. Grows by doubling, never beyond `limit` + 1.
void EnsureRoom(ZNBuffer<unsigned char>& buffer, unsigned long long needed,
                unsigned long long limit) {
  const unsigned long long capacity = buffer.GetCapacity();
  if (needed + 1 <= capacity) return;
  // For an announced 50 MiB the capacity goes 10485761, 20971522, 41943044 and then 52428801,
  // where `limit` + 1 cuts the doubling. Bytes already read must survive SetCapacity, since
  // reading goes on after them.
  unsigned long long grown = capacity * 2 > needed + 1 ? capacity * 2 : needed + 1;
  if (grown > limit + 1) grown = limit + 1;
  if (grown > 0xFFFFFFFFULL) grown = 0xFFFFFFFFULL;
  buffer.SetCapacity(static_cast<unsigned>(grown));
  // Reads fill in data bytes only, so the zero after the last one comes from this fill;
  // GetDownloadXML depends on it.
  std::memset(buffer.data() + capacity, 0, static_cast<size_t>(grown - capacity));
}

// `length` is set on success alone; after a failure the buffer may hold part of the reply.
bool BufferTransfer(ZNInternetFile& file, ZNBuffer<unsigned char>& buffer, unsigned& length,
                    void* cancelEvent, DWORD timeoutMs, DWORD startTick) {
  if (!StatusIs200(file)) return false;
  unsigned long announced = 0;
  const Length kind = QueryLength(file, announced);
  if (kind == Length::kFailed) return false;
  Plan plan;
  plan.announced = kind == Length::kAnnounced;
  plan.target = plan.announced ? announced : kUnknownBufferSize;
  plan.cancelEvent = cancelEvent;
  plan.timeoutMs = timeoutMs;
  plan.startTick = startTick;
  if (timeoutMs != 0 && GetTickCount() - startTick > timeoutMs) return false;
  try {
    // The announced length is the server's claim: start at most at the size
    // assumed for an unknown length and grow with what really arrives.
    buffer.SetCapacity(0);
    // Starting from capacity 0, all room counts as new and is zero-filled, so nothing from an
    // earlier use of the buffer can follow the data.
    EnsureRoom(buffer, plan.target < kUnknownBufferSize ? plan.target : kUnknownBufferSize,
               plan.target);
    ZNInternetInfo info(static_cast<unsigned>(plan.target));
    auto room = [&buffer, &plan](unsigned long long total, unsigned long long want) {
      EnsureRoom(buffer, total + want, plan.target);
      return buffer.data() + total;
    };
    auto store = [](const unsigned char*, unsigned long) { return true; };
    if (!ReadLoop(file, info, plan, room, store)) return false;
    length = info.GetTotalRead();
    return true;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

// One stack piece is enough, because ReadLoop stores each piece before it reads the next. A failed
// write ends the transfer.
bool WriteLoop(ZNInternetFile& file, ZNFile& out, ZNInternetInfo& info, const Plan& plan) {
  unsigned char piece[kReadPiece];
  auto room = [&piece](unsigned long long, unsigned long long) { return piece; };
  auto store = [&out](const unsigned char* data, unsigned long size) {
    DWORD written = 0;
    return out.Write(data, size, written);
  };
  return ReadLoop(file, info, plan, room, store);
}

bool IsDeviceName(std::wstring base) {
  static const wchar_t* const kDevices[] = {
      L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2", L"COM3", L"COM4",   L"COM5",
      L"COM6", L"COM7", L"COM8", L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4",   L"LPT5",
      L"LPT6", L"LPT7", L"LPT8", L"LPT9", L"CONIN$", L"CONOUT$", L"CLOCK$"};
  ZNStringUtils::TrimRight(base, L" ");
  for (const wchar_t* device : kDevices) {
    if (ZNStringUtils::CompareNoCase(base, device) == 0) return true;
  }
  return false;
}

// A name that the server or the URL chose may only ever be one plain
// component inside the target folder: no separators or drive, nothing that
// climbs up, no device, no character Windows reserves.
bool IsPlainFileName(const std::wstring& name) {
  if (name.empty() || name.find_first_not_of(L". ") == std::wstring::npos) return false;
  for (wchar_t c : name) {
    if (c < 0x20 || std::wcschr(L"<>:\"/\\|?*", c) != nullptr) return false;
  }
  // Windows treats a device name with an extension as the device, so just the part before the
  // first dot is compared: nul.tar.gz is checked as nul and refused.
  return !IsDeviceName(name.substr(0, name.find(L'.')));
}

// The filename= value of a Content-Disposition header: a quoted string, or
// the text up to the next parameter. Empty when it is no plain name.
std::wstring DispositionFileName(const std::wstring& header) {
  const std::wstring::size_type at = ZNStringUtils::FindNoCase(header, L"filename=");
  if (at == std::wstring::npos) return std::wstring();
  // 9 is the length of "filename=". For attachment; filename="a b.zip"; size=5 the value starts at
  // the opening quote, the closing one is at index 8, and the 7 characters between them give a
  // b.zip.
  std::wstring value = header.substr(at + 9);
  ZNStringUtils::TrimLeft(value, L" \t");
  if (!value.empty() && value[0] == L'"') {
    const std::wstring::size_type close = value.find(L'"', 1);
    value = close == std::wstring::npos ? std::wstring() : value.substr(1, close - 1);
  } else {
    value = value.substr(0, value.find(L';'));
  }
  ZNStringUtils::Trim(value, L" \t");
  return IsPlainFileName(value) ? value : std::wstring();
}

// A path of /files/setup.exe gives setup.exe. One that ends in a slash leaves an empty segment,
// which the name check turns down, and the caller moves on to a generated name.
std::wstring UrlFileName(const std::wstring& url) {
  ZNUrlParser parser(L"http");
  parser.Parse(url);
  const std::wstring& path = parser.GetPath();
  const std::wstring::size_type slash = path.rfind(L'/');
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  return IsPlainFileName(name) ? name : std::wstring();
}

// A relative Location is taken against the address that answered.
std::wstring ResolveLocation(const std::wstring& base, const std::wstring& location) {
  wchar_t combined[INTERNET_MAX_URL_LENGTH + 1] = {};
  DWORD size = INTERNET_MAX_URL_LENGTH;
  // ICU_NO_ENCODE keeps WinINet from escaping characters of the address. With a base path of
  // /a/b.php, a Location of c.zip becomes /a/c.zip.
  if (InternetCombineUrlW(base.c_str(), location.c_str(), combined, &size, ICU_NO_ENCODE)) {
    return combined;
  }
  return location;
}

// A failed query comes back as an empty string, which callers treat like an absent header. The
// buffer size is in bytes: 4168 bytes are 2084 wide characters.
std::wstring RawHeader(ZNInternetFile& file, unsigned long level) {
  std::unique_ptr<wchar_t[]> text(new wchar_t[kHeaderBufferBytes / sizeof(wchar_t)]());
  // One character short, so the text always ends in a NUL.
  unsigned long size = kHeaderBufferBytes - sizeof(wchar_t);
  if (!file.QueryInfo(level, text.get(), &size)) return std::wstring();
  return text.get();
}

// Element names are matched exactly and unknown ones are skipped. A repeated element overwrites
// the earlier value, except SpareUrl, which collects. Fields without an element keep what the
// record held before.
void FillRecord(IXmlParse& parser, void* element, ZNDownloadXml& record, bool readInstallType) {
  auto number = [](const std::wstring& text) {
    return ZNStringUtils::ConvertStringToUInt64(text.c_str());
  };
  for (void* child = parser.GetChildElement(element); child != nullptr;
       child = parser.GetNextElement(child)) {
    const std::wstring name = parser.GetElementName(child);
    std::wstring value;
    parser.GetElementValue(child, value);
    if (name == L"DownloadType") {
      record.m_downloadType = static_cast<unsigned>(number(value));
    } else if (name == L"DownloadUrl") {
      record.m_downloadUrl = value;
    } else if (name == L"SpareUrl") {
      // The single field is the entry's first spare address, for readers
      // that take one; the list keeps them all.
      if (record.m_spareUrls.empty()) record.m_spareUrl = value;
      record.m_spareUrls.push_back(value);
    } else if (name == L"Md5") {
      record.m_md5 = value;
    } else if (name == L"FileSize") {
      record.m_fileSize = value;
    } else if (name == L"FileName") {
      record.m_fileName = value;
    } else if (name == L"UpdateType") {
      record.m_updateType = number(value) == 1;
    } else if (name == L"InvalidVersion") {
      record.m_invalidVersion = number(value) == 1;
    } else if (name == L"TorrentUrl") {
      record.m_torrentUrl = value;
    } else if (name == L"ControlFlag") {
      record.m_controlFlag = number(value);
    } else if (name == L"IconUrl") {
      record.m_iconUrl = value;
    } else if (name == L"Name") {
      record.m_name = value;
    } else if (name == L"realUrl") {
      record.m_realUrl = number(value) == 1;
    } else if (name == L"InstallType" && readInstallType) {
      record.m_installType = static_cast<unsigned>(number(value));
    }
  }
}

}  // namespace

// Affects POSTs created after the call in the whole process, so a test that needs port 80 again
// has to set it back.
void ZNInternetDownload::SetPostPortForTesting(unsigned short port) { g_postPort = port; }

bool ZNInternetDownload::DownloadToBuffer(const std::wstring& url, ZNBuffer<unsigned char>& buffer,
                                          unsigned& length, unsigned long openFlags,
                                          void* cancelEvent, unsigned long timeoutMs) {
  ZNInternetSession session;
  if (!session.IsOpen()) return false;
  SetSessionOptions(session);
  return DownloadToBufferSameSession(session, url, buffer, length, openFlags, cancelEvent,
                                     timeoutMs);
}

bool ZNInternetDownload::DownloadToBufferSameSession(const ZNInternetSession& session,
                                                     const std::wstring& url,
                                                     ZNBuffer<unsigned char>& buffer,
                                                     unsigned& length, unsigned long openFlags,
                                                     void* cancelEvent, unsigned long timeoutMs) {
  // Taken before the request opens, so the time spent connecting and waiting for the headers
  // counts toward the limit.
  const DWORD start = GetTickCount();
  if (!session.IsOpen()) return false;
  ZNInternetFile file(session.GetHandle(), url.c_str(), nullptr, 0xFFFFFFFF, openFlags);
  return BufferTransfer(file, buffer, length, cancelEvent, timeoutMs, start);
}

bool ZNInternetDownload::DownloadToBuffer(std::wstring server, std::wstring object,
                                          std::wstring body, ZNBuffer<unsigned char>& buffer,
                                          unsigned& length, unsigned long /*unused*/) {
  ZNInternetFile file(server.c_str(), object.c_str(), body.c_str(),
                      static_cast<unsigned long>(body.size()), kPostTimeoutMs, g_postPort);
  return BufferTransfer(file, buffer, length, nullptr, 0, 0);
}

bool ZNInternetDownload::DownloadToFile(const std::wstring& url, const std::wstring& path,
                                        void* cancelEvent, ZNInternetInfo* info,
                                        unsigned expectedLength) {
  ZNInternetSession session;
  if (!session.IsOpen()) return false;
  SetSessionOptions(session);
  ZNInternetFile file(session.GetHandle(), url.c_str(), nullptr, 0xFFFFFFFF,
                      INTERNET_FLAG_KEEP_CONNECTION);
  // Tested before the folder and file are made, so an error reply leaves the disk untouched.
  if (!StatusIs200(file)) return false;
  // A bare file name lies in the current folder: there is no folder to make
  // (taking the whole name for one would make a folder where the file goes).
  const size_t cut = path.find_last_of(L"\\/");
  if (cut != std::wstring::npos) {
    // The separator stays in: for C:\x.bin the folder is C:\, whereas C: alone would mean the
    // current folder of that drive.
    const std::wstring folder = path.substr(0, cut + 1);
    if (!ZNFilePathUtils::IsDirectory(folder)) ZNFilePathUtils::CreateDirectories(folder);
  }
  return DownloadToFile(&file, path, cancelEvent, info, expectedLength);
}

bool ZNInternetDownload::DownloadToFile(ZNInternetFile* file, const std::wstring& path,
                                        void* cancelEvent, ZNInternetInfo* info,
                                        unsigned expectedLength) {
  if (file == nullptr || !file->IsOpen()) return false;
  unsigned long announced = 0;
  const Length kind = QueryLength(*file, announced);
  if (kind == Length::kFailed) return false;
  // Compared before Create, because CREATE_ALWAYS empties an existing file and a reply of the
  // wrong length must not cost the caller that one.
  if (kind == Length::kAnnounced && expectedLength != 0 && announced != expectedLength) {
    return false;
  }
  Plan plan;
  plan.announced = kind == Length::kAnnounced;
  // Without a Content-Length the expected size serves as the assumed size, not as a limit: with
  // 1000 expected, a 1001st byte fails the transfer.
  plan.target = plan.announced ? announced : (expectedLength ? expectedLength : kUnknownFileSize);
  plan.cancelEvent = cancelEvent;

  ZNFile out;
  if (!out.Create(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  ZNInternetInfo own(static_cast<unsigned>(plan.target));
  ZNInternetInfo& used = info ? *info : own;
  used.SetTotalLength(static_cast<unsigned>(plan.target));
  const bool complete = WriteLoop(*file, out, used, plan);
  // Close stands first so that it runs after a failed transfer too, and a failure to close counts
  // as a failed download.
  return out.Close() && complete;
}

bool ZNInternetDownload::DownloadToFileWithLen(const std::wstring& url, ZNFile& out,
                                               void* cancelEvent, ZNInternetInfo* info,
                                               unsigned maximumLength) {
  ZNInternetSession session;
  if (!session.IsOpen()) return false;
  SetSessionOptions(session);
  ZNInternetFile file(session.GetHandle(), url.c_str(), nullptr, 0xFFFFFFFF,
                      INTERNET_FLAG_KEEP_CONNECTION);
  if (!StatusIs200(file) || !out.IsOpen()) return false;
  unsigned long announced = 0;
  const Length kind = QueryLength(file, announced);
  if (kind == Length::kFailed) return false;
  Plan plan;
  plan.announced = kind == Length::kAnnounced;
  if (plan.announced) {
    // A cap below the announced length becomes the target: 5000 announced with a maximum of 1000
    // completes at 1000 and leaves the rest unread.
    plan.target = maximumLength != 0 && maximumLength < announced ? maximumLength : announced;
  } else {
    plan.target = maximumLength != 0 ? maximumLength : kUnknownFileSize;
    plan.targetIsLimit = maximumLength != 0;
  }
  plan.cancelEvent = cancelEvent;
  ZNInternetInfo own(static_cast<unsigned>(plan.target));
  ZNInternetInfo& used = info ? *info : own;
  used.SetTotalLength(static_cast<unsigned>(plan.target));
  return WriteLoop(file, out, used, plan);
}

bool ZNInternetDownload::DownloadToFileEx(const std::wstring& url, const std::wstring& folder,
                                          std::wstring& fileName, const std::wstring& extension,
                                          void* cancelEvent, ZNInternetInfo* info,
                                          unsigned expectedLength) {
  ZNInternetSession session;
  if (!session.IsOpen()) return false;
  SetSessionOptions(session);

  std::wstring current = url;
  std::unique_ptr<ZNInternetFile> file;
  for (int redirects = 0;; ++redirects) {
    // WinINet must not follow redirects itself, or the loop would see neither the 302 nor its
    // Location, and `current` would not be the address that answered.
    file.reset(new ZNInternetFile(session.GetHandle(), current.c_str(), nullptr, 0xFFFFFFFF,
                                  INTERNET_FLAG_NO_AUTO_REDIRECT));
    unsigned long status = 0;
    // A failed query leaves 0, which is neither 200 nor 302 and ends the download.
    file->QueryInfo(HTTP_QUERY_STATUS_CODE, status);
    if (info) info->SetHttpResponseCode(status);
    if (status == HTTP_STATUS_OK) break;
    if (status != HTTP_STATUS_REDIRECT) return false;
    // A redirect without a target, or one too many, delivers no file.
    const std::wstring location = RawHeader(*file, HTTP_QUERY_LOCATION);
    // Ten redirects are followed; the eleventh request may still answer 200, but another 302 from
    // it fails.
    if (location.empty() || redirects == kMaxRedirects) return false;
    current = ResolveLocation(current, location);
  }

  std::wstring name = fileName;
  if (name.empty()) name = DispositionFileName(RawHeader(*file, HTTP_QUERY_CONTENT_DISPOSITION));
  if (name.empty()) {
    // The address after the redirects counts, not the one first asked for. With extension .exe,
    // setup becomes setup.exe and a.zip becomes a.zip.exe; a Content-Disposition name is not
    // extended.
    name = UrlFileName(current);
    if (!name.empty() && !extension.empty() && !ZNStringUtils::EndWithNoCase(name, extension)) {
      name += extension;
    }
  }
  ZNFilePathUtils::CreateDirectories(folder);
  if (name.empty()) {
    // Made in the target folder, so the name is unique where it is used and
    // no empty file is left behind elsewhere.
    std::wstring temp;
    if (!ZNFileSystemUtils::MyGetTempFileName(folder, L"ZN_", temp)) return false;
    if (!extension.empty()) {
      const std::wstring renamed = ZNFilePathUtils::ChangeExtension(temp, extension);
      // The download goes to the renamed path, so the file made to reserve the first name would
      // stay behind empty.
      ZNFileSystemUtils::DeleteFileAlways(temp);
      temp = renamed;
    }
    name = ZNFilePathUtils::FileName(temp);
  }
  // Set before the transfer, so the caller learns the name of a partial file as well.
  fileName = name;
  return DownloadToFile(file.get(), ZNFileName::JoinFileName(folder, name), cancelEvent, info,
                        expectedLength);
}

bool ZNInternetDownload::OpenUrlA(const std::string& url) {
  ZNInternetHandle session;
  ZNInternetHandle request;
  session = InternetOpenA(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session == nullptr) return false;
  DWORD value = kConnectTimeoutMs;
  InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof(value));
  value = kConnectRetries;
  InternetSetOptionA(session, INTERNET_OPTION_CONNECT_RETRIES, &value, sizeof(value));
  // These flags send the request to the server instead of answering it from the cache, so a
  // success reflects the server's present state.
  request = InternetOpenUrlA(session, url.c_str(), nullptr, 0,
                             INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
  return request != nullptr;
}

bool ZNInternetDownload::OpenUrlA(std::wstring server, std::wstring object, std::wstring body) {
  ZNInternetFile file(server.c_str(), object.c_str(), body.c_str(),
                      static_cast<unsigned long>(body.size()), kPostTimeoutMs, g_postPort);
  return StatusIs200(file);
}

bool ZNInternetDownload::ParseDownloadXML(const char* xml, ZNDownloadXml& record) {
  if (xml == nullptr) return false;
  // The reader parses a private copy: the caller's text stays as it is.
  ZNXmlRapidParse parser;
  if (!parser.ParseXmlBuff(xml)) return false;
  void* file = parser.GetElement(L"FILE");
  if (file == nullptr) return false;
  // FillRecord adds to this list, so addresses from an earlier use of the record must go first;
  // they would also keep the single spare address from being set.
  record.m_spareUrls.clear();
  FillRecord(parser, file, record, true);
  return !record.m_downloadUrl.empty();
}

bool ZNInternetDownload::ParseDownloadXML(const char* xml, std::vector<ZNDownloadXml>& records) {
  if (xml == nullptr) return false;
  ZNXmlRapidParse parser;
  if (!parser.ParseXmlBuff(xml)) return false;
  void* first = parser.GetElement(L"FILE");
  if (first == nullptr) return false;
  for (void* node = first; node != nullptr; node = parser.GetNextElement(node)) {
    // A fresh record per element, so no value carries over to the next. Existing entries of
    // `records` stay.
    ZNDownloadXml record;
    FillRecord(parser, node, record, false);
    if (!record.m_downloadUrl.empty()) records.push_back(std::move(record));
  }
  return true;
}

bool ZNInternetDownload::GetDownloadXML(const std::wstring& url, ZNDownloadXml& record) {
  ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  if (!DownloadToBuffer(url, buffer, length, INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION,
                        nullptr, 0)) {
    return false;
  }
  // The parser gets no length and relies on the zero byte that the transfer keeps after the data.
  return ParseDownloadXML(reinterpret_cast<const char*>(buffer.data()), record);
}

}  // namespace ZnLib
