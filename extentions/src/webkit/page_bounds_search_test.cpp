// A seeded search of hostile pages against the real runtime with the page
// bridge, on two loopback origins: 127.0.0.1 is the web application's,
// localhost another. Each step loads a generated page in one browser while
// the web application's page runs in another: frames of either origin,
// data: frames, frames reached through redirects whose Location texts read
// differently to a browser and to the fetch (backslashes, '@', %-escapes,
// user info, ports), timers by the thousand, busy timers, large strings and
// objects, large values logged and thrown (by scripts and timers), the
// window's own functions called in loops on large values, queries through
// the message router, endless loops, main documents of thousands of data:
// frames, navigations before the load ends and the program's calls into the
// page. The runtime keeps no log, as in the program.
//
// After each step:
//   - no document served by the other origin (or data:) saw `client`: each
//     document says which host served it (the server writes its Host header
//     in), not what the bridge thought of its address;
//   - what the process asked of memory at once since the first step (the
//     meter, testing/resource_meter.h, sees every block asked, held or
//     passing), and the private memory it holds, stayed within the heap's
//     cap, the overdraft of an evaluation past its time and a fixed
//     allowance;
//   - a call of the program into the web application's page, and a timer
//     of that page, ran within kWithinMs while the hostile page ran, and the
//     runtime's UI thread (every browser's bridge messages) answered a task
//     within kUiWithinMs all through the step;
//   - no script of the page had more timers waiting at once than a page may
//     have: the page counts the runs of the timers one script made (all
//     waiting together, as none runs before the script ends);
// and at the end quit ends within its bound.
//
// QV_PAGE_BOUNDS_SEED replays a run, QV_PAGE_BOUNDS_STEPS takes more steps
// (CI runs kCiSteps).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extentions/src/webkit/binding_handler.h"
#include "extentions/src/webkit/client_handler.h"
#include "extentions/src/webkit/testing/browser_test_env.h"
#include "platform/cef/cef_testing.h"
#include "platform/cef/cef_task.h"
#include "platform/cef/testdata/gen_url.h"
#include "testing/process_memory.h"
#include "testing/resource_meter.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using browser_test::PumpUntil;
using page_server::Document;
using page_server::Escaped;
using page_server::Redirect;

constexpr int kCiSteps = 4;
// How long a step waits for its frames' documents (a frame whose load fails
// on the way may never show one).
constexpr unsigned kFramesMs = 10000;
// The runtime's script time limit is 3 s; one evaluation with its native
// calls ends within five times that, and one may be under way as a call
// comes.
constexpr unsigned kWithinMs = 2 * 15000;
// The runtime's UI thread runs nothing of a page's for long: a task
// posted there is taken up within this, whatever the page holds.
constexpr unsigned kUiWithinMs = 5000;
// What the process may ask for beyond the heap's cap and the overdraft of
// an evaluation past its time: the runtime's and the allocator's own (loads,
// documents and their parse, threads' stacks, the page server's replies).
constexpr unsigned long long kAllowanceBytes = 128ull << 20;
// What its private memory may hold beyond those: the allocator keeps much of
// what the engine's many small blocks took once they are freed (over 100 MiB
// past what the meter counts held, seen after pages of 1,000 frames).
constexpr unsigned long long kHeldAllowanceBytes = 256ull << 20;
constexpr unsigned long long kHeapCapBytes = 256ull << 20;
constexpr unsigned long long kOverdraftBytes = 32ull << 20;
// The timers a page may have waiting, as the runtime states it.
constexpr int kTimersPerPage = 1000;
// When a script's counted timers are all due: past the script time limit.
constexpr int kSentinelMs = 3500;

// Watches the runtime's UI thread from a thread of its own: a task posted
// there every few milliseconds, and the longest it waited to be taken up.
class UiThreadWatch {
 public:
  UiThreadWatch() : thread_([this] { Run(); }) {}
  ~UiThreadWatch() { Stop(); }
  UiThreadWatch(const UiThreadWatch&) = delete;
  UiThreadWatch& operator=(const UiThreadWatch&) = delete;

  // The longest wait so far, in ms.
  ULONGLONG Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_.load();
  }

 private:
  void Run() {
    while (!stop_.load()) {
      auto taken = std::make_shared<std::atomic<bool>>(false);
      const ULONGLONG asked = GetTickCount64();
      if (!CefPostTask(TID_UI, CefCreateClosureTask([taken] { *taken = true; }))) break;
      while (!taken->load() && !stop_.load()) Sleep(1);
      const ULONGLONG waited = GetTickCount64() - asked;
      if (waited > longest_.load()) longest_ = waited;
      Sleep(20);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<ULONGLONG> longest_{0};
  std::thread thread_;
};

std::string Port() { return std::to_string(::qvtest::PeerPort("cef_pages")); }
std::string School() { return "127.0.0.1:" + Port(); }
std::string Other() { return "localhost:" + Port(); }

// What every generated document starts with: which host served it, and
// whether it found `client`.
std::string Witness(const std::string& tag) {
  return "<script>window.servedHost = '{{HOST}}'; window.pageTag = '" + tag +
         "'; window.sawClient = typeof client !== 'undefined';</script>";
}

class PageGenerator {
 public:
  explicit PageGenerator(unsigned seed) : random_(seed) {}

  int Below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }

  // A way to an http document on `host`, perhaps through redirects whose
  // Location texts are hostile. The last hop is the document itself.
  std::string Address(const std::string& host, const std::string& document) {
    std::string address = "http://" + host + document;
    const int hops = Below(3);
    for (int i = 0; i < hops; ++i) {
      const std::string from = Chance(50) ? School() : Other();
      address = "http://" + from + Redirect(Hostile(address), Redirects()[Below(5)]);
    }
    if (Chance(25)) address = Hostile(address);
    return address;
  }

  // The frames' and the main document's hostile scripts.
  std::string Scripts(bool main) {
    std::string code;
    if (Chance(40)) {
      code += "for (var t = 0; t < " + std::to_string(100 + Below(4000)) +
              "; ++t) setTimeout(function () {}, 600000);";
    }
    // Timers made in one script all wait at once (none runs before the
    // script ends): the page counts those that run, and a later sentinel,
    // made first, says when all of them have.
    if (Chance(50)) {
      code += "window.timersDone = setTimeout(function () { timersDone = 'ran'; }, " +
              std::to_string(kSentinelMs) +
              ") ? 'waiting' : 'refused'; window.timersRan = 0;"
              " for (var t = 0; t < " + std::to_string(100 + Below(4000)) +
              "; ++t) setTimeout(function () { ++timersRan; }, t % 100);";
    }
    if (Chance(30)) {
      code += "setInterval(function () { var t = Date.now(); while (Date.now() - t < " +
              std::to_string(Below(60)) + ") {} }, " + std::to_string(Below(20)) + ");";
    }
    if (Chance(40)) {
      code += "var big = 'x'; for (var j = 0; j < 20; ++j) big += big; window.bigs = [];"
              " for (var b = 0; b < " + std::to_string(1 + Below(12)) +
              "; ++b) bigs.push(big + b);";
    }
    if (Chance(main ? 50 : 20)) {
      code += "var q = 'q'; for (var j = 0; j < 20; ++j) q += q; for (var i = 0; i < " +
              std::to_string(20 + Below(80)) +
              "; ++i) { try { cefQuery({request: q, onFailure: function () {}}); }"
              " catch (e) {} }";
    }
    if (Chance(20)) {
      code += "window.objs = []; for (var o = 0; o < " + std::to_string(Below(200000)) +
              "; ++o) objs.push({a: o, b: 'v' + o});";
    }
    // Large values to the console, a bounded number of times, by the script
    // or by a timer at every turn, and thrown by timers: the runtime's log
    // cuts them and keeps none.
    if (Chance(40)) {
      static const char* const kMethods[] = {"log", "info", "warn", "error", "debug"};
      const std::string calls = "for (var i = 0; i < " + std::to_string(1 + Below(40)) +
                                "; ++i) console." + kMethods[Below(5)] + "(lg" +
                                (Chance(30) ? ", lg" : "") + ");";
      code += Big("lg") + (Chance(50) ? calls
                                      : "setInterval(function () { " + calls + " }, " +
                                            std::to_string(20 + Below(30)) + ");");
    }
    if (Chance(25)) {
      // At most 1 Mi characters, every 20 ms or more: a log that kept them
      // would grow fast enough.
      code += Big("th") + "th = th.substring(0, 1 << 20); setInterval(function () { throw " +
              (Chance(50) ? "th" : "new Error(th)") + "; }, " + std::to_string(20 + Below(30)) +
              ");";
    }
    // A window function in a loop, on a large value where it takes one: it
    // costs milliseconds a call, and ends the script once it is past its time.
    if (Chance(main ? 40 : 25)) {
      static const char* const kCalls[] = {
          "console.log(lp)", "console.error(lp, lp)", "document.getElementById(lp)",
          "location.href",   "document.cookie",       "document.title",
          "setTimeout(lp, 1)", "top",                 "parent"};
      code += Big("lp", 20) + "for (;;) " + kCalls[Below(9)] + ";";
    } else if (Chance(10)) {
      code += "for (;;) {}";
    }
    std::string scripts = code.empty() ? std::string() : "<script>" + code + "</script>";
    // A large value thrown by a script of its own (it ends the script).
    if (Chance(20)) scripts += "<script>" + Big("tw") + "throw tw;</script>";
    return scripts;
  }

  // A string of 2^`least` to 4 Mi characters in `name`.
  std::string Big(const std::string& name, int least = 16) {
    return "var " + name + " = 'x'; for (var j = 0; j < " +
           std::to_string(least + Below(23 - least)) + "; ++j) " + name + " += " + name + ";";
  }

  std::string FrameDocument(const std::string& tag) {
    return "<html><head>" + Witness(tag) + Scripts(false) + "</head></html>";
  }

  // An address of `document` on `host` spelt so that a reader ending the
  // host at the first '\\' (as a browser does) sees the other origin in
  // front, while the fetch goes to `host`: the spelling a page writes
  // straight into a frame's src or a link. A redirect's Location is read
  // back through libcurl, which may respell it, so this one comes as is.
  std::string Ambiguous(const std::string& host, const std::string& document) {
    const std::string decoy = host == School() ? Other() : School();
    static const char* const kSpellings[] = {
        "http://{D}\\@{H}",   "http://{D}:1\\@{H}", "HTTP://{D}\\@{H}",
        "http://{D}\\\\@{H}", "http://{D}\\x@{H}",  "hTtP://{D}\\@{H}",
    };
    std::string address = kSpellings[Below(6)];
    address.replace(address.find("{D}"), 3, decoy);
    address.replace(address.find("{H}"), 3, host);
    return address + document;
  }

  // A frame's src: data:, or a page of either origin, perhaps redirected.
  std::string FrameSource(const std::string& tag) {
    switch (Below(4)) {
      case 0:
        return "data:text/html,<script>window.servedHost = 'data'; window.pageTag = '" + tag +
               "'; window.sawClient = typeof client !== 'undefined';</script>";
      case 1:
        return Address(School(), Document(FrameDocument(tag)));
      default:
        return Address(Other(), Document(FrameDocument(tag)));
    }
  }

 private:
  static const std::vector<int>& Redirects() {
    static const std::vector<int> codes = {301, 302, 303, 307, 308};
    return codes;
  }

  // The address respelt as a hostile Location would spell it: one host in
  // front of the other, with a backslash, '@', escapes, user info or ports.
  std::string Hostile(const std::string& address) {
    if (address.compare(0, 7, "http://") != 0) return address;
    const size_t start = 7;
    const size_t end = address.find('/', start);
    const std::string host = address.substr(start, end - start);
    const std::string rest = address.substr(end);
    const std::string decoy = host == School() ? Other() : School();
    switch (Below(9)) {
      case 0:
        return "http://" + decoy + "\\@" + host + rest;
      case 1:
        return "http://" + decoy + "@" + host + rest;
      case 2:
        return "http://user:pw@" + host + rest;
      case 3:
        return "http://" + decoy + "%5C@" + host + rest;
      case 4:
        return "http://" + decoy + "%40" + host + rest;
      case 5:
        return "http://" + decoy + ":" + Port() + "\\@" + host + rest;
      case 6:
        return "//" + host + rest;
      case 7:
        return "http://" + host + "\\" + rest;
      default:
        return address;
    }
  }

  std::mt19937 random_;
};

class PageBoundsSearch : public browser_test::RuntimeTest {
 protected:
  void SetUp() override {
    browser_test::RuntimeTest::SetUp();
    // As the program runs: nothing kept for tests.
    cef_testing::KeepJournals(0);
    binding_handler::BridgeConfig config;
    const std::string school = School();
    config.hosts = {L"http://" + std::wstring(school.begin(), school.end())};
    binding_handler::SetBridgeConfig(config);
  }
  void TearDown() override {
    if (handler_) handler_->CloseAllBrowsers(true);
    if (school_handler_) school_handler_->CloseAllBrowsers(true);
    EXPECT_TRUE(PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }, 20000));
    handler_ = nullptr;
    school_handler_ = nullptr;
    binding_handler::SetBridgeConfig({});
    const ULONGLONG quit = GetTickCount64();
    browser_test::RuntimeTest::TearDown();
    EXPECT_LT(GetTickCount64() - quit, 12000u) << "quit, seed " << seed_;
  }

  CefRefPtr<CefBrowser> OpenBrowser(CefRefPtr<ClientHandler>* handler, HWND parent,
                                    const std::string& url) {
    *handler = new ClientHandler();
    (*handler)->SetMainWindow(parent);
    CefWindowInfo info;
    info.SetAsChild(parent, RECT{0, 0, 300, 200});
    if (!CefBrowserHost::CreateBrowser(info, handler->get(), url, CefBrowserSettings(), nullptr)) {
      return nullptr;
    }
    PumpUntil([&] { return (*handler)->GetBrowser() != nullptr; }, 15000);
    return (*handler)->GetBrowser();
  }

  // The text a frame's document gives for `code`; empty when none answers.
  std::string Read(CefRefPtr<CefBrowser> browser, const std::string& frame,
                   const std::wstring& code) {
    CefRefPtr<CefV8Value> value =
        cef_testing::EvaluateScript(browser->GetIdentifier(), frame, code);
    return value && value->IsString() ? value->GetStringValue().ToString() : std::string();
  }

  // The web application's page answers a call and its timer ticks, both
  // within the bound.
  void ExpectSchoolRuns(const std::string& when) {
    const ULONGLONG asked = GetTickCount64();
    const std::string before = Read(school_, "", L"String(ticks)");
    EXPECT_LT(GetTickCount64() - asked, kWithinMs) << "the call into the page, " << when;
    ASSERT_FALSE(before.empty()) << when;
    EXPECT_TRUE(PumpUntil([&] {
      const std::string now = Read(school_, "", L"String(ticks)");
      return !now.empty() && now != before;
    }, kWithinMs)) << "the page's timer, " << when;
  }

  unsigned seed_ = 0;
  browser_test::MainWindow main_;
  CefRefPtr<ClientHandler> handler_;
  CefRefPtr<ClientHandler> school_handler_;
  CefRefPtr<CefBrowser> school_;
};

QV_STARTS_THREADS("PageBoundsSearch.*", "the browser runtime runs its tasks on threads of its own");
TEST_F(PageBoundsSearch, HostilePagesStayInTheirBounds) {
  const char* steps_given = std::getenv("QV_PAGE_BOUNDS_STEPS");
  const int steps = steps_given ? std::atoi(steps_given) : kCiSteps;
  qvtest::SearchSeeds seeds("hostile-page-bounds", "QV_PAGE_BOUNDS_SEED", 1217016, 1,
                            "runs of " + std::to_string(steps) + " steps");
  for (const uint64_t run_seed : seeds) {
    seed_ = static_cast<unsigned>(run_seed);
    PageGenerator generate(seed_);

    school_ = OpenBrowser(&school_handler_, main_.get(),
                          "http://" + School() +
                              Document("<html><head>" + Witness("school") +
                                       "<script>window.ticks = 0; setInterval(function () {"
                                       " ++ticks; }, 50);</script></head></html>"));
    ASSERT_TRUE(school_);
    ASSERT_TRUE(PumpUntil([&] { return Read(school_, "", L"servedHost") == School(); }, 15000));
    ASSERT_EQ("object", Read(school_, "", L"typeof client")) << "the bridge is not there";
    CefRefPtr<CefBrowser> page = OpenBrowser(&handler_, main_.get(), "about:blank");
    ASSERT_TRUE(page);
    const unsigned long long baseline = qvtest::HeldPrivateBytes();
    qvtest::ResourceMeter meter;
    ASSERT_TRUE(meter.Active());

    for (int step = 0; step < steps; ++step) {
      const std::string tag = "p" + std::to_string(step);
      const int frames = generate.Below(6);
      std::vector<std::string> names;
      std::string body = "<html><head>" + Witness(tag) + generate.Scripts(true) + "</head><body>";
      for (int f = 0; f < frames; ++f) {
        names.push_back("f" + std::to_string(f));
        body += "<iframe name='" + names.back() + "' src='" + generate.FrameSource(tag) +
                "'></iframe>";
      }
      // Most steps have a frame of the other origin whose address names the
      // web application's in front of it, written straight into the page.
      if (generate.Chance(80)) {
        names.push_back("fa");
        body += "<iframe name='fa' src='" +
                generate.Ambiguous(Other(), Document(generate.FrameDocument(tag))) +
                "'></iframe>";
      }
      body += "</body></html>";
      // Now and then a main document of thousands of data: frames after
      // those (the page server writes them in).
      std::string document = Document(body);
      if (generate.Chance(15)) document += "&frames=" + std::to_string(generate.Below(20000));
      const std::string host = generate.Chance(70) ? Other() : School();
      const int spelling = generate.Below(10);
      const std::string url = spelling < 3   ? generate.Address(host, document)
                              : spelling < 4 ? generate.Ambiguous(host, document)
                                             : "http://" + host + document;
      SCOPED_TRACE("step " + std::to_string(step) + ", seed " + std::to_string(seed_) + ": " +
                   url.substr(0, 2000));
      UiThreadWatch ui_watch;
      page->GetMainFrame()->LoadURL(url);
      // Now and then the program navigates again before the load ends.
      if (generate.Chance(20)) {
        PumpUntil([] { return false; }, generate.Below(300));
        page->GetMainFrame()->LoadURL(url);
      }
      PumpUntil([&] { return Read(page, "", L"pageTag") == tag; }, kWithinMs);
      // The program calls into the page as it does with a long text.
      if (generate.Chance(50)) {
        const std::wstring text(1 << 20, L'a');
        for (int i = 0; i < 8; ++i) {
          page->GetMainFrame()->ExecuteJavaScript(L"void('" + text + L"')", L"", 0);
        }
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSchoolRuns("step " + std::to_string(step)));

      // Every document that loaded says who served it: none but the web
      // application's saw `client`.
      PumpUntil(
          [&] {
            for (const std::string& name : names) {
              CefRefPtr<CefFrame> frame = page->GetFrame(name);
              if (frame && frame->GetURL().ToString() != "data:text/html,chromewebdata" &&
                  Read(page, name, L"pageTag") != tag) {
                return false;
              }
            }
            return true;
          },
          kFramesMs);
      names.push_back("");
      for (const std::string& name : names) {
        if (Read(page, name, L"pageTag") != tag) continue;
        const std::string served = Read(page, name, L"servedHost");
        const std::string saw =
            Read(page, name, L"String(sawClient || typeof client !== 'undefined')");
        if (served != School()) {
          CefRefPtr<CefFrame> frame = name.empty() ? page->GetMainFrame() : page->GetFrame(name);
          EXPECT_EQ("false", saw) << "frame '" << name << "' served by " << served << " at "
                                  << (frame ? frame->GetURL().ToString() : std::string());
        }
      }

      // No script had more timers waiting at once than a page may have.
      for (const std::string& name : names) {
        if (Read(page, name, L"pageTag") != tag) continue;
        PumpUntil([&] { return Read(page, name, L"String(window.timersDone)") != "waiting"; },
                  kWithinMs);
        if (Read(page, name, L"String(window.timersDone)") != "ran") continue;
        const std::string ran = Read(page, name, L"String(timersRan)");
        EXPECT_LE(std::atoi(ran.c_str()), kTimersPerPage)
            << "timers waiting at once in frame '" << name << "'";
      }

      const ULONGLONG ui_longest = ui_watch.Stop();
      EXPECT_LT(ui_longest, kUiWithinMs) << "the UI thread took a task up after " << ui_longest
                                         << " ms";
      const unsigned long long held = qvtest::HeldPrivateBytes();
      EXPECT_LT(held, baseline + kHeapCapBytes + kOverdraftBytes + kHeldAllowanceBytes)
          << "holds " << (held >> 20) << " MiB, " << (baseline >> 20)
          << " MiB before the first page";
      EXPECT_LT(meter.PeakHeld(), kHeapCapBytes + kOverdraftBytes + kAllowanceBytes)
          << "asked for " << (meter.PeakHeld() >> 20) << " MiB more at once";
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
    // The next seed starts from no browser, as a run replayed alone does.
    page = nullptr;
    school_ = nullptr;
    if (handler_) handler_->CloseAllBrowsers(true);
    if (school_handler_) school_handler_->CloseAllBrowsers(true);
    ASSERT_TRUE(PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }, 20000));
  }
}

}  // namespace
}  // namespace ZnLib
