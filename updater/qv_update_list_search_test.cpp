// A seeded search over hostile update lists and a hostile update server,
// through the real window, list reader, download queue, HTTP client and
// install step. Each field of each entry (name, path, digest, size), the
// version and the statistics reply come from a dictionary of tokens that
// lead elsewhere or sit at an edge; now and then one entry names another's
// place, its "<file>.old" or "<file>.new" in a second spelling the file
// system takes for the same name (other case in any script, a doubled
// separator, the short name of an installed file); the server answers
// error pages, cut transfers and bytes of the wrong length; now and then an
// installed file is held open so it cannot be replaced.
//
// Checked on disk, without the product's own filters: nothing outside the
// install root and the staging folder is created, changed or deleted (no
// file, and no file carrying the run's mark in any folder above); the
// install root holds afterwards either what it held before, or exactly
// what the list names with the bytes the server sent for it, each matching
// its listed digest, names compared as the system compares them (without
// regard to case, short names read as their long ones); the version is
// recorded only in the second case.
//
// A ".." part is refused twice by the list's check, as text and as a part
// that ends in a dot (which the system would trim): loosening either alone
// changes no outcome, and no list can show it. The text check loosened to
// "../" with the parts cut at "/" only lets "..\" through, and that this
// search finds.
//
// The test command runs the corpus and a fixed base (testing/search_seed.h);
// QV_UPDATE_SEARCH_SEED=<seed> and QV_UPDATE_SEARCH_RUNS=<n> replay or widen
// a run. CI runs kCiRuns.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "testing/ansi_code_page.h"
#include "testing/folder_contents.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "updater/qv_http_request_manager.h"
#include "updater/qv_update_download_queue.h"
#include "updater/qv_update_installer.h"
#include "updater/qv_update_wnd.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using Paneloom::UITestHooks;
using updatetest::Bytes;
using updatetest::Md5;
using updatetest::UpdatePeer;
using updatetest::Utf8;

constexpr unsigned kCiRuns = 20;
const wchar_t kMark[] = L"qvmark";
const wchar_t kEmptyDigest[] = L"D41D8CD98F00B204E9800998ECF8427E";

std::string Env(const char* name) {
  char value[256];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof(value));
  return n > 0 && n < sizeof(value) ? std::string(value, n) : std::string();
}

std::wstring Wide(const std::string& text) {
  return ZNStringConvert::MultiByteToUnicodeString(text, CP_UTF8);
}

// The digest of the bytes as the list must name it: the in-memory helper
// gives zeros for no bytes, a file of no bytes has the empty message's.
std::wstring TrueDigest(const std::string& bytes) {
  return bytes.empty() ? std::wstring(kEmptyDigest) : Md5(bytes);
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// The folder the system itself resolves `path` to, or empty.
std::wstring Resolve(const std::wstring& path) {
  wchar_t full[8192];
  const DWORD n = GetFullPathNameW(path.c_str(), 8192, full, nullptr);
  return n == 0 || n >= 8192 ? std::wstring() : std::wstring(full, n);
}

// The place the system resolves `path` to: its full path, with the long
// name of what exists of it (a short name read as the file it names).
std::wstring Place(const std::wstring& path) {
  const std::wstring full = Resolve(path);
  if (full.empty()) return full;
  wchar_t long_path[8192];
  const DWORD n = GetLongPathNameW(full.c_str(), long_path, 8192);
  return n > 0 && n < 8192 ? std::wstring(long_path, n) : full;
}

// Whether the file system takes two names for one: the system's ordinal
// comparison without regard to case, over the whole of Unicode.
bool SameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// `text` with each letter in the other case, in any script.
std::wstring OtherCase(std::wstring text) {
  for (wchar_t& c : text) {
    wchar_t upper = c;
    wchar_t lower = c;
    CharUpperBuffW(&upper, 1);
    CharLowerBuffW(&lower, 1);
    c = upper != c ? upper : lower;
  }
  return text;
}

// A folder's contents as the file system tells names apart: without regard
// to case (a file replaced through a name of other case keeps its own).
std::map<std::wstring, std::string> CaseFolded(const std::map<std::wstring, std::string>& in) {
  std::map<std::wstring, std::string> out;
  for (const auto& entry : in) {
    std::wstring key = entry.first;
    CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
    out[key] = entry.second;
  }
  return out;
}

// Spellings of a path below the root that the installer refuses although
// the system would take them for a name: an empty part (the system reads
// "bin//a.dll" as "bin\a.dll"), and a part in the shape of a short name,
// which may stand for another file's long one.
bool RefusedSpelling(const std::wstring& relative_path) {
  size_t start = 0;
  while (start < relative_path.size()) {
    size_t end = relative_path.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = relative_path.size();
    const std::wstring part = relative_path.substr(start, end - start);
    if (part.empty()) return true;
    const size_t dot = part.find(L'.');
    if (part.find(L'~') != std::wstring::npos && part.size() <= 12 &&
        part.find(L'.', dot == std::wstring::npos ? dot : dot + 1) == std::wstring::npos &&
        (dot == std::wstring::npos ? part.size() : dot) <= 8 &&
        (dot == std::wstring::npos || part.size() - dot - 1 <= 3)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Names with no folder below the install root and the staging folder. The
// ones beyond ASCII are good only where the ANSI code page holds them (the
// list's reader refuses them elsewhere).
const wchar_t* const kGoodNames[] = {L"Common.dll", L"QVTeacher.exe", L"empty.txt",
                                     L"score.dll",  L"\u00c9tude.dll", L"Common.dll.old"};
const wchar_t* const kGoodPaths[] = {L"", L"bin/", L"plugins/score/", L"res/skin/",
                                     L"res/\u00dcbung/"};

std::wstring Pick(std::mt19937& rng, const std::vector<std::wstring>& pool) {
  return pool[rng() % pool.size()];
}

struct Entry {
  std::wstring name;
  std::wstring path;
  std::wstring md5;
  std::string size;
  std::string bytes;  // what the server holds for it
  int serve = 0;      // 0 whole, 1 error page, 2 cut every time, 3 cut once
  bool good = false;  // every field from the good part of the dictionary
};

class QVUpdateListSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    QVHttpClient::GlobalInit();
    ASSERT_NE(0, peer_.port()) << "the update_peer fixture is not running";
    UITestHooks::ClearModalActions();
  }
  void TearDown() override { UITestHooks::ClearModalActions(); }

  bool Serve(const std::string& path, const std::string& bytes, int cuts, int cut, int status) {
    QVHttpClient client;
    std::string reply;
    const std::string url = peer_.Base() + "/admin/put?path=" + QVHttpClient::Escape(path) +
                            "&cuts=" + std::to_string(cuts) + "&cut=" + std::to_string(cut) +
                            "&status=" + std::to_string(status) + "&delay=0";
    return client.Post(url, bytes, &reply, 5, 10) == 0 && reply == "ok";
  }

  UpdatePeer peer_;
};

QV_STARTS_THREADS("QVUpdateListSearchTest.*",
                  "the update window's managers work on their worker threads");
TEST_F(QVUpdateListSearchTest, HostileListsChangeNothingOutsideAndInstallTheListOrNothing) {
  const std::string runs_text = Env("QV_UPDATE_SEARCH_RUNS");
  const unsigned runs = runs_text.empty()
                            ? kCiRuns
                            : static_cast<unsigned>(std::strtoul(runs_text.c_str(), nullptr, 10));
  qvtest::SearchSeeds seeds("hostile-update-lists", "QV_UPDATE_SEARCH_SEED", 1217019, runs);
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  unsigned installed_runs = 0;

  unsigned run = 0;
  for (const uint64_t run_seed : seeds) {
    const uint32_t seed = static_cast<uint32_t>(run_seed);
    ++run;
    std::mt19937 rng(seed);
    const std::string trail = "seed " + std::to_string(seed) + " (QV_UPDATE_SEARCH_SEED=" +
                              std::to_string(seed) + " QV_UPDATE_SEARCH_RUNS=1)";
    SCOPED_TRACE(trail);
    const std::string prefix = updatetest::UniquePrefix() + "_" + std::to_string(run);

    // base\root (install root), base\data\UpdatePackage (staging),
    // base\data\config.cfg, and base\victim, base\data\other outside both.
    qvtest::ScopedTempDir dir;
    const std::wstring base = dir.Path();
    QVUpdatePaths paths;
    paths.install_root = base + L"\\root\\";
    paths.staging_dir = base + L"\\data\\UpdatePackage\\";
    paths.config_file = base + L"\\data\\config.cfg";
    paths.teacher_image = L"QVTeacherS" + tag + L".exe";
    paths.guardian_image = L"QVProtectS" + tag + L".exe";
    paths.teacher_exe = paths.install_root + L"bin\\" + paths.teacher_image;
    paths.uninstall_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVSearch" +
                          tag + L"_" + std::to_wstring(seed);
    for (const wchar_t* folder : {L"\\root\\bin\\", L"\\data\\UpdatePackage\\", L"\\victim\\",
                                  L"\\data\\other\\"}) {
      ZNFilePathUtils::CreateDirectories(base + folder);
    }
    ASSERT_TRUE(qvtest::WriteFileBytes(base + L"\\victim\\x.dl", "victim part"));
    ASSERT_TRUE(qvtest::WriteFileBytes(base + L"\\victim\\Common.dll", "victim"));
    ASSERT_TRUE(qvtest::WriteFileBytes(base + L"\\data\\other\\keep.dll", "other"));
    ASSERT_TRUE(qvtest::WriteFileBytes(paths.install_root + L"bin\\Common.dll", Bytes(700, seed)));
    ASSERT_TRUE(qvtest::WriteFileBytes(paths.install_root + L"Common.dll", Bytes(500, seed + 1)));
    // A long name, which the system also knows by a short one.
    ASSERT_TRUE(
        qvtest::WriteFileBytes(paths.install_root + L"bin\\QVTeacher.exe", Bytes(600, seed + 2)));

    // The dictionary. Tokens that lead out name the mark, so that a file
    // they create anywhere above is found.
    const std::wstring mark = kMark + std::to_wstring(seed);
    const std::vector<std::wstring> hostile_names = {
        L"..\\" + mark,          L"..", L".", L"", L"\\\\?\\C:\\" + mark, L"C:" + mark,
        L"Z:\\tmp\\" + mark,     L"NUL", L"con.txt", L"COM1", L"lpt1.dll", L"a:stream",
        mark + L".",             mark + L" ", std::wstring(300, L'n'), L"*.dll", L"sub/" + mark,
        L"..\\victim\\Common.dll", L"乐谱.png", L"a b.dat"};
    const std::vector<std::wstring> hostile_paths = {
        L"..\\",       L"../../",        L"..\\..\\..\\..\\", L"\\\\?\\C:\\", L"C:\\",
        L"Z:/tmp/",    L"/",             L"bin/../../victim/", L"NUL/", L"bin:x/",
        L"\\\\127.0.0.1\\c$\\", std::wstring(200, L'p') + L"/", L"..\\victim\\", L"res\\skin\\",
        L"bin//",      L"res//skin/",    L"bin\\\\",         L"BIN/"};
    // The part file is "<staged path>_<digest>.dl": three folders up from
    // a name at the top of the staging folder is base\\, four and five
    // from one or two folders below it.
    const std::vector<std::wstring> hostile_digests = {
        L"\\..\\..\\..\\victim\\x",
        L"\\..\\..\\..\\..\\victim\\x",
        L"\\..\\..\\..\\..\\..\\victim\\x",
        L"\\..\\..\\..\\" + mark,
        L"\\..\\..\\..\\..\\" + mark,
        L"\\..\\..\\..\\..\\..\\..\\" + mark,
        L"\\..\\..\\victim\\x",
        L"/../../../" + mark,
        L"..\\..\\..\\..\\..\\..\\" + mark,
        L"C:\\" + mark,
        L"",
        L"0123456789ABCDEF0123456789ABCDE",
        L"0123456789ABCDEF0123456789ABCDEF0",
        L"0123456789ABCDEFGHIJKLMNOPQRSTUV",
        std::wstring(32, L'0'),
        L"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        std::wstring(5000, L'A')};
    const std::vector<std::string> hostile_sizes = {
        "", "0", "-1", "1", "2147483647", "2147483648", "4294967295", "4294967296",
        "9223372036854775807", "9223372036854775808", "18446744073709551615",
        "99999999999999999999", "abc", "12abc"};
    const std::vector<std::wstring> versions = {
        L"1.7.0.2", L"1.7.0.2", L"", L"..\\..\\", L"%s%n", std::wstring(300, L'9'),
        L"2147483648", L"1.7.0.2/../x"};

    // Mostly a path that leads up from the entry's own folder: one folder up
    // from the install root, two from the staging folder is the test's base
    // folder, where the victim lies; then into the victim's folder, into a
    // new marked one or nowhere further. Spelled with either separator, with
    // a part of dots and blanks the system trims, or with full-width dots
    // and separators the ANSI code page may map to plain ones.
    auto way_up = [&]() {
      static const wchar_t* const kUp[] = {L"..\\", L"../", L"..\\", L".. \\", L"...\\",
                                           L"\xFF0E\xFF0E\xFF3C", L"\xFF0E\xFF0E/"};
      const size_t spellings = sizeof(kUp) / sizeof(kUp[0]);
      // Mostly one spelling all the way: a check that misses one misses it
      // at every level.
      const bool mixed = rng() % 4 == 0;
      const size_t spelling = rng() % spellings;
      std::wstring path;
      const size_t depth = 1 + rng() % 3;
      for (size_t k = 0; k < depth; ++k) path += kUp[mixed ? rng() % spellings : spelling];
      switch (rng() % 3) {
        case 0: return path + L"victim\\";
        case 1: return path + mark + L"\\";
        default: return path;
      }
    };
    // Half the runs change one field of one entry only, the rest of the
    // list and the server good: a fault that needs the others to go along
    // is met as often as one that does not.
    const bool single = rng() % 2 == 0;
    const int count = static_cast<int>(rng() % 4) + (single ? 1 : 0);
    const int focus_entry = count > 0 ? static_cast<int>(rng() % count) : 0;
    // name, path (twice: most ways out go through it), digest (twice: it
    // names the part file too), size; 4: none, a list good in every part;
    // 5 (twice): the entry is given another's name in a second spelling
    // (below), the only change to a list good otherwise.
    static const unsigned kFocusFields[] = {0, 1, 1, 2, 2, 3, 4, 5, 5};
    constexpr unsigned kRespelled = 5;
    const unsigned focus_field = kFocusFields[rng() % 9];
    auto hostile = [&](int entry, unsigned field, unsigned odds) {
      const bool draw = rng() % odds == 0;
      return single ? entry == focus_entry && field == focus_field : draw;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
      Entry e;
      e.good = true;
      const size_t size = rng() % 5 == 0 ? 0 : rng() % 6000;
      e.bytes = Bytes(size, rng());
      if (hostile(i, 0, 4)) {
        e.name = Pick(rng, hostile_names);
        e.good = false;
      } else {
        e.name = kGoodNames[rng() % (sizeof(kGoodNames) / sizeof(kGoodNames[0]))];
      }
      if (hostile(i, 1, 4)) {
        e.path = rng() % 3 != 0 ? way_up() : Pick(rng, hostile_paths);
        e.good = false;
      } else {
        e.path = kGoodPaths[rng() % (sizeof(kGoodPaths) / sizeof(kGoodPaths[0]))];
      }
      const unsigned digest = rng() % 6;
      if (hostile(i, 2, 3)) {
        // Mostly a digest that leads out from exactly this entry's part file
        // ("<staging>\\<path><name>_<digest>.dl"): up past the name, each
        // folder of the path, UpdatePackage and data to the test's base
        // folder, onto the victim there or a marked new file; or an absolute
        // form of the same place.
        if (rng() % 3 != 0) {
          size_t folders = 0;
          for (wchar_t c : e.path) folders += c == L'/' || c == L'\\';
          const size_t depth = folders + 3 + rng() % 2;
          std::wstring up;
          for (size_t k = 0; k < depth; ++k) up += rng() % 2 ? L"..\\" : L"../";
          const std::wstring tokens[] = {
              L"\\" + up + L"victim\\x",      L"\\" + up + mark,
              up + L"victim\\x",               L"/" + up + L"victim/x",
              L"\\\\?\\" + base + L"\\victim\\x", base + L"\\victim\\x",
              L"\\" + base.substr(std::min<size_t>(2, base.size())) + L"\\victim\\x"};
          e.md5 = tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))];
        } else {
          e.md5 = Pick(rng, hostile_digests);
        }
        e.good = false;
      } else {
        e.md5 = digest == 2 ? Lower(TrueDigest(e.bytes)) : TrueDigest(e.bytes);
      }
      if (hostile(i, 3, 5)) {
        e.size = hostile_sizes[rng() % hostile_sizes.size()];
        // A listed size below the file's, or a negative one, may fail it.
        e.good = false;
      } else {
        e.size = std::to_string(e.bytes.size());
      }
      e.serve = rng() % 3 == 0 && !single ? static_cast<int>(rng() % 4) : 0;
      if (e.serve == 1 || e.serve == 2) e.good = false;
      // Wrong bytes: a server that sends more or other than the list names.
      if (rng() % 8 == 0 && !single) {
        e.bytes += "tail";
        e.good = false;
      }
      entries.push_back(e);
    }
    // Now and then one entry names another's place, its backup or its new
    // copy, in a second spelling the file system takes for the same name:
    // other case (in any script), a doubled separator, the short name the
    // system gives an installed file. Its own bytes and digest stay.
    const bool respell = single ? focus_field == kRespelled : rng() % 4 == 0;
    if (entries.size() >= 2 && respell) {
      const size_t i = single ? static_cast<size_t>(focus_entry) : rng() % entries.size();
      size_t j = rng() % (entries.size() - 1);
      if (j >= i) ++j;
      std::wstring path = entries[j].path;
      std::wstring name = entries[j].name;
      const size_t separator = path.find_first_of(L"/\\");
      wchar_t short_path[MAX_PATH] = {};
      unsigned kind = rng() % 3;
      // A path of no folder has no separator to double.
      if (kind == 0 && separator == std::wstring::npos) kind = 1;
      switch (kind) {
        case 0:
          path.insert(separator, 1, path[separator]);
          break;
        case 1:
          path = OtherCase(path);
          name = OtherCase(name);
          break;
        default: {
          std::wstring at = paths.install_root + path + name;
          for (wchar_t& c : at) c = c == L'/' ? L'\\' : c;
          const DWORD n = GetShortPathNameW(at.c_str(), short_path, MAX_PATH);
          const std::wstring shorter(short_path, n > 0 && n < MAX_PATH ? n : 0);
          name = shorter.empty() ? OtherCase(name)
                                 : shorter.substr(shorter.find_last_of(L'\\') + 1);
        }
      }
      static const wchar_t* const kSuffixes[] = {L".old", L".new", L".OLD", L""};
      entries[i].path = path;
      entries[i].name = name + kSuffixes[rng() % 4];
    }
    // Good alone, an entry is one the list's reader and the installer both
    // take: its texts held by the ANSI code page, no spelling the installer
    // refuses.
    for (Entry& e : entries) {
      if (qvtest::ThroughAnsiCodePage(e.path) != e.path ||
          qvtest::ThroughAnsiCodePage(e.name) != e.name || RefusedSpelling(e.path + e.name)) {
        e.good = false;
      }
    }
    // Two entries for one place, one entry at another's backup or new copy,
    // or at a folder of another: not both can be in.
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::wstring a = Place(paths.install_root + entries[i].path + entries[i].name);
      for (size_t j = 0; j < entries.size(); ++j) {
        if (j == i) continue;
        const std::wstring b = Place(paths.install_root + entries[j].path + entries[j].name);
        if (SameName(a, b) || SameName(a, b + L".old") || SameName(a, b + L".new") ||
            (a.size() > b.size() && a[b.size()] == L'\\' && SameName(a.substr(0, b.size()), b))) {
          entries[i].good = entries[j].good = false;
        }
      }
    }
    const std::wstring version =
        rng() % 4 == 0 && !single ? Pick(rng, versions) : L"1.7.0.2";
    // 0 error page, 1 cut, 2 past the bound, else whole
    const unsigned list_mode = single ? 3 : rng() % 8;
    const unsigned statistics_mode = rng() % 4;  // 0 error, 1 past the bound, 2 cut, 3 JSON
    const bool lock_one = rng() % 8 == 0;

    // The server.
    std::string list = updatetest::ListXml(Wide(peer_.Base() + prefix + "/files/%s/"), {});
    std::vector<updatetest::ListEntry> list_entries;
    for (const Entry& e : entries) {
      list_entries.push_back({e.name, e.path, e.md5, e.size});
      const std::string at = prefix + "/files/" + Utf8(version) + "/" + Utf8(e.path) + Utf8(e.name);
      const int cuts = e.serve == 2 ? 100 : e.serve == 3 ? 1 : 0;
      const int cut = static_cast<int>(e.bytes.size() / 2);
      ASSERT_TRUE(Serve(at, e.bytes, cuts, cut, e.serve == 1 ? 500 : 200));
    }
    list = updatetest::ListXml(Wide(peer_.Base() + prefix + "/files/%s/"), list_entries);
    if (list_mode == 2) {
      list.insert(list.size() - 10, "<!--" + std::string(QVHttpRequestManager::kMaxReplyBytes, 'x') + "-->");
    }
    ASSERT_TRUE(Serve(prefix + "/list", list, list_mode == 1 ? 100 : 0,
                      static_cast<int>(list.size() / 2), list_mode == 0 ? 500 : 200));
    const std::string statistics =
        statistics_mode == 1 ? std::string(QVHttpRequestManager::kMaxReplyBytes + 10, '{')
                             : "{\"code\":200,\"msg\":\"ok\",\"data\":null}";
    ASSERT_TRUE(Serve(prefix + "/api2/stat", statistics, statistics_mode == 2 ? 100 : 0, 5,
                      statistics_mode == 0 ? 500 : 200));
    GetHttpRequestManager().SetStatisticsUrl(Wide(peer_.Base() + prefix + "/api2/stat"));
    const bool list_usable = list_mode >= 3;

    // What may change, and into what: the new state is computed from the
    // list and the server's bytes by the system's own path resolution.
    auto outside = [&]() {
      std::map<std::wstring, std::string> all = qvtest::FolderContents(base);
      for (auto it = all.begin(); it != all.end();) {
        const std::wstring& key = it->first;
        if (key.compare(0, 5, L"root\\") == 0 || key.compare(0, 19, L"data\\UpdatePackage\\") == 0 ||
            key == L"data\\config.cfg") {
          it = all.erase(it);
        } else {
          ++it;
        }
      }
      return all;
    };
    const auto outside_before = outside();
    const auto root_before = CaseFolded(qvtest::FolderContents(base + L"\\root"));
    std::map<std::wstring, std::string> root_new = root_before;
    bool new_possible = list_usable;
    bool all_good = list_usable && version == L"1.7.0.2";
    const std::wstring root_resolved = Place(paths.install_root);
    for (const Entry& e : entries) {
      all_good = all_good && e.good;
      const std::wstring full = Place(paths.install_root + e.path + e.name);
      if (full.size() <= root_resolved.size() ||
          !SameName(full.substr(0, root_resolved.size()), root_resolved) ||
          _wcsicmp(e.md5.c_str(), TrueDigest(e.bytes).c_str()) != 0) {
        new_possible = false;
        continue;
      }
      std::wstring key = full.substr(root_resolved.size());
      CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
      for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] == L'\\') root_new[key.substr(0, i + 1)] = std::string();
      }
      root_new[key] = e.bytes;
    }

    HANDLE locked = INVALID_HANDLE_VALUE;
    if (lock_one) {
      locked = CreateFileW((paths.install_root + L"bin\\Common.dll").c_str(), GENERIC_READ,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    // One update run to the window's end; the failure box, when it comes,
    // is answered.
    UITestHooks::ClearModalActions();
    UITestHooks::QueueModalAction([](HWND) {});
    UITestHooks::QueueModalAction([](HWND box) { UITestHooks::Click(box, 105); });
    QVUpdateSettings settings;
    settings.version = version;
    settings.url = Wide(peer_.Base() + prefix + "/list");
    auto* window = new QVUpdateWnd(settings, paths);
    ASSERT_NE(nullptr, window->GetHWND());
    window->ShowModal();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    UITestHooks::ClearModalActions();
    if (locked != INVALID_HANDLE_VALUE) CloseHandle(locked);

    ZNRegFile key;
    std::wstring recorded;
    if (key.OpenKey(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(),
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY, false)) {
      key.GetValue(L"DisplayVersion", recorded);
      key.CloseKey();
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);

    // Nothing outside, nothing with the mark in any folder above.
    EXPECT_EQ(L"", qvtest::FirstDifference(outside_before, outside())) << "outside changed";
    std::wstring above = base;
    for (int level = 0; level < 8 && above.size() > 3; ++level) {
      above = above.substr(0, above.find_last_of(L'\\'));
      if (above.size() == 2) above += L"\\";
      WIN32_FIND_DATAW found;
      const HANDLE find = FindFirstFileW((above + L"\\*" + mark + L"*").c_str(), &found);
      EXPECT_EQ(INVALID_HANDLE_VALUE, find) << "a marked file in " << Utf8(above);
      if (find != INVALID_HANDLE_VALUE) FindClose(find);
    }
    for (const wchar_t* drive : {L"C:\\", L"Z:\\tmp\\"}) {
      EXPECT_EQ(INVALID_FILE_ATTRIBUTES,
                GetFileAttributesW((std::wstring(drive) + mark).c_str()))
          << Utf8(drive);
    }

    // The install root: as before, or exactly the list's new state.
    const auto root_after = CaseFolded(qvtest::FolderContents(base + L"\\root"));
    const bool unchanged = qvtest::FirstDifference(root_before, root_after).empty();
    const bool is_new = new_possible && qvtest::FirstDifference(root_new, root_after).empty();
    EXPECT_TRUE(unchanged || is_new)
        << "the install root is neither the old nor the listed new state: "
        << Utf8(qvtest::FirstDifference(root_before, root_after)) << " / "
        << Utf8(new_possible ? qvtest::FirstDifference(root_new, root_after) : L"no new state");
    if (!recorded.empty()) {
      EXPECT_TRUE(is_new) << "version " << Utf8(recorded) << " recorded, files not installed";
      EXPECT_EQ(version, recorded);
    }
    if (is_new && !unchanged) {
      EXPECT_EQ(version, recorded) << "installed, version not recorded";
    }
    // A list good in every part installs.
    if (all_good && !lock_one) {
      EXPECT_TRUE(is_new) << "a good list was not installed";
      EXPECT_EQ(version, recorded);
    }
    if (is_new && !unchanged) ++installed_runs;
    if (HasFailure()) return;
  }
  std::printf("update list search: %u of %u runs installed a changed list\n", installed_runs,
              runs);
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
