/*
 * Checks the user agent text, the sub-process dispatch and, against a running browser runtime,
 * what the render side gives a page: focus reports and the query functions with their limits. The
 * fixture opens one page per test and closes it again before the base class tears down. Tests act
 * on the page through cef_testing, which runs scripts and reads page values. Results that come
 * from other threads are awaited by pumping messages until a condition holds, so a wait has to
 * come before the check that relies on it.
 */
#include "extentions/src/webkit/client_app.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "extentions/src/webkit/client_handler.h"
#include "extentions/src/webkit/client_render_delegate.h"
#include "extentions/src/webkit/testing/browser_test_env.h"
#include "platform/cef/cef_message_router.h"
#include "platform/cef/cef_task.h"
#include "platform/cef/cef_testing.h"
#include "src/client/qv_path_utils.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

using browser_test::MainWindow;
using browser_test::PageUrl;
using browser_test::PumpUntil;
using browser_test::UniquePath;

TEST(ClientAppTest, UserAgentCarriesTheWindowsAndClientVersions) {
  EXPECT_EQ(
      L"Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      L"Chrome/39.0.2171.95 Safari/537.36 /QV 1.6.4.1084",
      FormatUserAgent(6, 1, L"1.6.4.1084"));
}

TEST(ClientAppTest, SubProcessRolesEndAtTheDispatch) {
  // A switch alone does not make a sub-process: `--url` still leaves the browser process, while
  // `--type` selects a role.
  struct Case {
    const wchar_t* command_line;
    bool browser_process;
  } cases[] = {
      {L"QVTeacher.exe", true},
      {L"QVTeacher.exe --url=http://x.test/", true},
      {L"QVTeacher.exe --type=renderer --lang=zh-CN", false},
      {L"QVTeacher.exe --type=gpu-process", false},
  };
  for (const Case& c : cases) {
    CefCommandLine::SetGlobalCommandLineForTesting(c.command_line);
    const int result = ExecuteBrowserSubProcess(GetModuleHandleW(nullptr));
    if (c.browser_process) {
      EXPECT_LT(result, 0) << c.command_line;
    } else {
      EXPECT_GE(result, 0) << c.command_line;
    }
  }
  // The command line is global to the process; without this the last case's gpu-process role would
  // stay for the tests that follow.
  CefCommandLine::SetGlobalCommandLineForTesting(L"");
}

// The render side of a running client: one page in a browser of a handler.
class ClientAppRenderTest : public browser_test::RuntimeTest {
 protected:
  void SetUp() override {
    browser_test::RuntimeTest::SetUp();
    // Set before the first assertion, because gtest runs TearDown even after a failed SetUp, and
    // TearDown uses handler_ without a check.
    handler_ = new ClientHandler();
    handler_->SetMainWindow(main_.get());
    CefWindowInfo info;
    info.SetAsChild(main_.get(), RECT{0, 0, 300, 200});
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, handler_.get(),
                                              PageUrl(UniquePath("/page", "render")),
                                              CefBrowserSettings(), nullptr));
    // Creation is asynchronous, so the browser is fetched after the wait. One page load adds two
    // entries to `states`; the reload test counts on the same number.
    ASSERT_TRUE(PumpUntil([&] { return main_.states.size() >= 2; }));
    browser_ = handler_->GetBrowser();
    ASSERT_TRUE(browser_);
  }
  void TearDown() override {
    browser_ = nullptr;
    handler_->CloseAllBrowsers(true);
    // The count is not tied to one handler, so this also waits for the second browser that
    // WaitingQueriesAreAPagesOwn opens. The base class may end its part once they are gone.
    EXPECT_TRUE(PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }));
    handler_ = nullptr;
    browser_test::RuntimeTest::TearDown();
  }

  // Reads the journal from its start on each call, so the result grows through a test. A message
  // without arguments gives an empty entry instead of an index out of range.
  std::vector<std::wstring> FocusMessages() {
    std::vector<std::wstring> values;
    for (const auto& record : cef_testing::MessageJournal()) {
      if (record.name == CefString(ClientRenderDelegate::kFocusedNodeChangedMessage)) {
        values.push_back(record.arguments.empty() ? L"" : record.arguments[0].ToWString());
      }
    }
    return values;
  }

  // Declared first and so destroyed last: the handler is given this window and must not outlive it
  // through the fixture's reference.
  MainWindow main_;
  CefRefPtr<ClientHandler> handler_;
  CefRefPtr<CefBrowser> browser_;
};

QV_STARTS_THREADS("ClientAppRenderTest.*",
                  "the browser runtime runs its tasks on threads of its own");
TEST_F(ClientAppRenderTest, FocusMovesIntoAndOutOfTextFieldsAreReported) {
  using cef_testing::FocusTarget;
  // `messages` is the whole list expected so far, not what the step adds: the second text field
  // repeats {true} because it sends nothing new.
  struct Step {
    FocusTarget target;
    std::vector<std::wstring> messages;
  } steps[] = {
      {FocusTarget::kButton, {}},
      {FocusTarget::kTextField, {L"true"}},
      {FocusTarget::kTextField, {L"true"}},  // between two fields: nothing
      {FocusTarget::kButton, {L"true", L"false"}},
      {FocusTarget::kNothing, {L"true", L"false"}},
  };
  for (const Step& step : steps) {
    // The wait below uses >=, so a surplus message ends it at once and then fails the comparison,
    // rather than using up the 2000 ms.
    cef_testing::SimulateFocusChange(browser_, step.target);
    // Messages reach the browser side through its UI thread.
    cef_testing::PumpUntil([&] { return FocusMessages().size() >= step.messages.size(); }, 2000);
    EXPECT_EQ(step.messages, FocusMessages());
  }
}

// Records the calls of a page callback.
class Callback : public CefV8Handler {
 public:
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
               CefString& exception) override {
    // Arguments are stored one by one, not per call: a failure with code -1 and a text leaves two
    // entries, the number as decimal text.
    for (const auto& argument : arguments) {
      calls.push_back(argument->IsInt() ? std::to_wstring(argument->GetIntValue())
                                        : argument->GetStringValue().ToWString());
    }
    return true;
  }
  std::vector<std::wstring> calls;
};

TEST_F(ClientAppRenderTest, EveryContextGetsTheRouterWhichCancelsQueries) {
  const int id = browser_->GetIdentifier();
  for (const wchar_t* name : {L"cefQuery", L"cefQueryCancel"}) {
    CefRefPtr<CefV8Value> function = cef_testing::ReadPageValue(id, {name});
    ASSERT_TRUE(function) << name;
    EXPECT_TRUE(function->IsFunction()) << name;
  }
  CefRefPtr<Callback> failure = new Callback();
  CefRefPtr<Callback> success = new Callback();
  CefRefPtr<CefV8Value> query = CefV8Value::CreateObject(nullptr);
  query->SetValue(L"request", CefV8Value::CreateString(L"anything"), V8_PROPERTY_ATTRIBUTE_NONE);
  query->SetValue(L"onSuccess", CefV8Value::CreateFunction(L"ok", success.get()),
                  V8_PROPERTY_ATTRIBUTE_NONE);
  query->SetValue(L"onFailure", CefV8Value::CreateFunction(L"failed", failure.get()),
                  V8_PROPERTY_ATTRIBUTE_NONE);
  // No handler on the browser side takes the request "anything", so the router cancels the query
  // and reports -1 to onFailure.
  CefRefPtr<CefV8Value> request_id = cef_testing::CallPageFunction(id, {L"cefQuery"}, {query});
  ASSERT_TRUE(request_id);
  EXPECT_TRUE(request_id->IsInt());
  EXPECT_TRUE(PumpUntil([&] {
    cef_testing::ReadPageValue(id, {});  // callbacks run on the render thread
    return !failure->calls.empty();
  }));
  EXPECT_EQ((std::vector<std::wstring>{L"-1", L"The query has been canceled"}), failure->calls);
  EXPECT_TRUE(success->calls.empty());

  // A reload makes a new context with the functions again.
  const int before = cef_testing::ContextsCreated(id);
  const size_t states = main_.states.size();
  browser_->Reload();
  ASSERT_TRUE(PumpUntil([&] { return main_.states.size() >= states + 2; }));
  EXPECT_TRUE(PumpUntil([&] { return cef_testing::ContextsCreated(id) == before + 1; }));
  EXPECT_TRUE(cef_testing::ReadPageValue(id, {L"cefQuery"}));
}

// A page asking in a loop faster than the answers come keeps at most the
// router's bound waiting; past it a query throws, and once the answers are
// back the page (or another) asks again.
TEST_F(ClientAppRenderTest, QueriesWaitingForAnswersAreBounded) {
  const int id = browser_->GetIdentifier();
  const int bound = CefMessageRouterRendererSide::kMaxPendingQueries;
  // Answers are delivered on the render thread, which this script occupies until it ends, so no
  // place frees up meanwhile: the first `bound` queries are taken and the other 200 throw.
  const std::wstring loop =
      L"var refused = 0; for (var i = 0; i < " + std::to_wstring(bound + 200) +
      L"; ++i) { try { cefQuery({request: 'q' + i}); } catch (e) { ++refused; } } refused";
  CefRefPtr<CefV8Value> refused = cef_testing::EvaluateScript(id, L"", loop);
  ASSERT_TRUE(refused);
  EXPECT_EQ(200, refused->GetIntValue());
  EXPECT_TRUE(PumpUntil([&] {
    CefRefPtr<CefV8Value> again = cef_testing::EvaluateScript(
        id, L"", L"var ok = true; try { cefQuery({request: 'later'}); } catch (e) { ok = false; } ok");
    return again && again->GetBoolValue();
  }));
}

// The bound on waiting queries is a page's own, and a query is cancelled
// only by the document that asked it: another page asking in a loop while
// no answer comes back (the browser side is held here) leaves this page its
// queries, and its query ids, easy to guess, cancel nothing of it.
TEST_F(ClientAppRenderTest, WaitingQueriesAreAPagesOwn) {
  CefRefPtr<ClientHandler> other_handler = new ClientHandler();
  other_handler->SetMainWindow(main_.get());
  CefWindowInfo info;
  info.SetAsChild(main_.get(), RECT{0, 200, 300, 400});
  ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, other_handler.get(),
                                            PageUrl(UniquePath("/page", "other-page")),
                                            CefBrowserSettings(), nullptr));
  ASSERT_TRUE(PumpUntil([&] { return other_handler->GetBrowser() != nullptr; }));
  const int other = other_handler->GetBrowser()->GetIdentifier();
  // The browser exists before its page has a script context, so the query function is awaited
  // separately.
  ASSERT_TRUE(PumpUntil([&] { return cef_testing::ReadPageValue(other, {L"cefQuery"}) != nullptr; }));
  const int id = browser_->GetIdentifier();

  // No answer comes back while the browser side's thread waits here.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(release);
  // Sets the event on every way out of the test, including a failed assertion, so the UI thread is
  // not held for the full 60 seconds.
  struct Releases {
    HANDLE event;
    ~Releases() { SetEvent(event); }
  } releases{release};
  // Shared with the task, which may still run after a failed assertion has ended this function; a
  // reference to a local would then dangle.
  auto held = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([held, release] {
                            *held = true;
                            WaitForSingleObject(release, 60000);
                            CloseHandle(release);
                          })));
  // Until the task is running, answers could still come back and free places, which would upset
  // the count of 50.
  ASSERT_TRUE(PumpUntil([&] { return held->load(); }));

  const int bound = CefMessageRouterRendererSide::kMaxPendingQueries;
  // The ids are kept on `window` so that the later scripts in this page can use them.
  CefRefPtr<CefV8Value> refused = cef_testing::EvaluateScript(
      other, L"",
      L"window.ids = []; var refused = 0; for (var i = 0; i < " + std::to_wstring(bound + 50) +
          L"; ++i) { try { ids.push(cefQuery({request: 'q' + i})); } catch (e) { ++refused; } }"
          L" refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(50, refused->GetIntValue());
  CefRefPtr<CefV8Value> first = cef_testing::EvaluateScript(other, L"", L"ids[0]");
  ASSERT_TRUE(first);
  const std::wstring theirs = std::to_wstring(first->GetIntValue());

  // The first page must get its query in although the other page is at its bound, and cancelling
  // with the other's id must return false. join() puts a comma between the two results.
  CefRefPtr<CefV8Value> mine = cef_testing::EvaluateScript(
      id, L"",
      L"var r = []; try { window.mine = cefQuery({request: 'mine'}); r.push('asked'); }"
      L" catch (e) { r.push(String(e)); }"
      L" r.push(cefQueryCancel(" + theirs + L") ? 'cancelled theirs' : 'not theirs');"
      L" r.join()");
  ASSERT_TRUE(mine);
  EXPECT_EQ(L"asked,not theirs", mine->GetStringValue().ToWString());
  // The first cancel removes the query, so the second finds nothing under the same id.
  CefRefPtr<CefV8Value> own = cef_testing::EvaluateScript(
      other, L"", L"cefQueryCancel(ids[0]) + ',' + cefQueryCancel(ids[0])");
  ASSERT_TRUE(own);
  EXPECT_EQ(L"true,false", own->GetStringValue().ToWString());
  // The UI thread is still held here. `releases` lets it go when the test returns, and TearDown
  // then waits for both browsers.
  other_handler->CloseAllBrowsers(true);
}

// Reading a query's members runs the page's getters. A getter that asks and
// cancels a query of its own, or cancels the query being made (its id is the
// next one counted), leaves the page's count and the query itself whole.
TEST_F(ClientAppRenderTest, GettersOfAQueryLeaveItsCountWhole) {
  const int id = browser_->GetIdentifier();
  const int bound = CefMessageRouterRendererSide::kMaxPendingQueries;
  // Reading `persistent` asks an inner query and cancels it at once, which must leave the count as
  // it was. With `bound` places and bound + 50 rounds, exactly 50 outer queries are then refused;
  // a place lost or gained by the inner pair would change that number.
  CefRefPtr<CefV8Value> refused = cef_testing::EvaluateScript(
      id, L"",
      L"var asked = {request: 'outer', get persistent() {"
      L"  try { cefQueryCancel(cefQuery({request: 'inner'})); } catch (e) {} return false; }};"
      L" var refused = 0; for (var i = 0; i < " +
          std::to_wstring(bound + 50) +
          L"; ++i) { try { cefQuery(asked); } catch (e) { ++refused; } } refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(50, refused->GetIntValue());
  // Once the answers are back the page asks again.
  ASSERT_TRUE(PumpUntil([&] {
    CefRefPtr<CefV8Value> again = cef_testing::EvaluateScript(
        id, L"", L"var ok = true; try { cefQuery({request: 'later'}); } catch (e) { ok = false; } ok");
    return again && again->GetBoolValue();
  }));

  // Ids are counted up by one, so the probe's id plus 1 is the id the next query will get. Its
  // onSuccess getter tries to cancel that id while the query is still being made, which must
  // return false.
  CefRefPtr<CefV8Value> cancelled = cef_testing::EvaluateScript(
      id, L"",
      L"window.answered = ''; var next = cefQuery({request: 'probe'}) + 1; var said;"
      L" cefQuery({request: 'made', get onSuccess() { said = cefQueryCancel(next); return null; },"
      L"  onFailure: function (code) { answered += code; }});"
      L" String(said)");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(L"false", cancelled->GetStringValue().ToWString());
  // The query made in spite of the getter still gets its answer: onFailure appends the code, so
  // one cancellation leaves "-1".
  EXPECT_TRUE(PumpUntil([&] {
    CefRefPtr<CefV8Value> answered = cef_testing::ReadPageValue(id, {L"answered"});
    return answered && answered->GetStringValue().ToWString() == L"-1";
  }));
}

TEST_F(ClientAppRenderTest, RuntimeRunsWithTheClientsUserAgent) {
  // Asks for the version the same way as InitBrowserRuntime, so the expected text fits whichever
  // Windows runs the test.
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExW(&version);
  EXPECT_EQ(FormatUserAgent(version.dwMajorVersion, version.dwMinorVersion,
                            QVPathUtils::GetClientVersion()),
            cef_testing::UserAgent().ToWString());
  // A live browser keeps the runtime from shutting down.
  EXPECT_FALSE(ShutdownBrowserRuntime(200));
}

}  // namespace
}  // namespace ZnLib
