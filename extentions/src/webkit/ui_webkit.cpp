/*
 * Hosts a native browser window inside a skinned layout and keeps two painted overlays, one for
 * loading and one for errors, in step with it. The first SetPos with a paint manager creates the
 * handler, the browser and the overlays. Load-state messages then come in through the window's
 * message filter, and MessageHandler shows either the browser or one overlay, because the native
 * window would cover what is painted under it. Calls to the page are built as script text with
 * escaped string arguments and all pass through ExecuteJavaScript, which runs them in the main
 * frame.
 */
#include "extentions/src/webkit/ui_webkit.h"

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_utils.h"
#include "extentions/src/webkit/binding_handler.h"
#include "extentions/src/webkit/qv_browser_messages.h"
#include "platform/paneloom/ui_animation_info.h"
#include "platform/paneloom/ui_animation_manager.h"
#include "platform/paneloom/ui_button.h"
#include "platform/paneloom/ui_label.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_render_utils.h"
#include "platform/paneloom/ui_vertical_layout.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_url_host.h"

namespace ZnLib {
namespace {

// The functions called belong to the window of the frame element 'container', not to the main
// document, so every page call starts with this path. Where a document has no such element, the
// script fails inside the page and nothing is reported here.
const wchar_t kScriptPrefix[] = L"document.getElementById('container').contentWindow.";
const int kSpinnerImage = 513;
const int kErrorImage = 1001;
const UINT kTextSizeFormat = 2048;

// A control fixed to the size its text takes in its normal font.
void FitToText(Paneloom::UILabel* label, Paneloom::UIPaintManager* manager) {
  const SIZE size = Paneloom::UIRenderUtils::GetTextSize(nullptr, manager, label->GetText(),
                                                         label->GetFont(), kTextSizeFormat);
  label->SetFixedWidth(size.cx);
  label->SetFixedHeight(size.cy);
}

}  // namespace

// Works in one pass over the input, so a backslash written by one escape is never escaped again by
// another.
std::wstring EscapeScriptString(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'\\':
        out += L"\\\\";
        break;
      case L'\'':
        out += L"\\'";
        break;
      case L'"':
        out += L"\\\"";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\r':
        out += L"\\r";
        break;
      // U+2028 and U+2029 count as line ends in JavaScript, and older engines do not accept them
      // raw inside a string literal.
      case 0x2028:
        out += L"\\u2028";
        break;
      case 0x2029:
        out += L"\\u2029";
        break;
      default:
        // Control characters as escapes: a NUL would end the code where the
        // calls below pass it on as a C string.
        if (c < 0x20) {
          static const wchar_t kHex[] = L"0123456789abcdef";
          out += L"\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
        break;
    }
  }
  return out;
}

// These settings are handed over once, when CreateBrowser runs at the first layout, so they have
// to be complete before that.
UIWebkit::UIWebkit() {
  browser_settings_.caret_browsing = STATE_DISABLED;
  browser_settings_.plugins = STATE_ENABLED;
  browser_settings_.file_access_from_file_urls = STATE_ENABLED;
  browser_settings_.web_security = STATE_DISABLED;
  browser_settings_.text_area_resize = STATE_DISABLED;
  browser_settings_.application_cache = STATE_ENABLED;
  browser_settings_.webgl = STATE_DISABLED;
}

UIWebkit::~UIWebkit() {
  if (handler_) {
    // Forced: nothing of a page may hold the program's exit.
    handler_->CloseAllBrowsers(true);
    // Gives up this control's reference only; the handler is reference counted and can live on
    // while its browsers close.
    handler_ = nullptr;
  }
  // The filter would point at a freed control if the window outlived it.
  if (filtered_manager_ != nullptr) filtered_manager_->RemoveMessageFilter(this);
}

void UIWebkit::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"homepage") {
    SetHomePage(value);
  } else {
    UIContainer::SetAttribute(name, value);
  }
}

void UIWebkit::SetHomePage(const std::wstring& address) {
  home_page_ = address;
  // An empty address is not passed on: home_page_ becomes empty, but the handler keeps the start
  // address it had.
  if (handler_ && !address.empty()) handler_->SetStartUrl(CefString(address).ToString());
}

void UIWebkit::SetPos(const RECT& rect) {
  UIContainer::SetPos(rect);
  // A set handler_ also marks the creation as done, so later layouts only move the browser.
  // Without a manager there is no window to be its parent, and the next layout tries again.
  if (!handler_ && manager_ != nullptr) CreateBrowser(rect);
  if (handler_) handler_->SetBrowserRect(rect.left, rect.top, rect.right, rect.bottom);
}

void UIWebkit::SetVisible(bool visible) {
  // A repeated call must end here: showing a control that is already shown would otherwise bring
  // the browser window back over a loading or error overlay.
  if (visible == own_visible_) return;
  own_visible_ = visible;
  // The container's own step also tells the overlays.
  UIContainer::SetVisible(visible);
  if (handler_) handler_->SetBrowserVisible(IsVisible());
}

void UIWebkit::CreateBrowser(const RECT& rect) {
  // The filter is in place before the browser is made, so that its first load-state message is not
  // missed. The manager is remembered separately so that the destructor removes the filter from
  // the one it was added to.
  manager_->AddMessageFilter(this);
  filtered_manager_ = manager_;
  handler_ = new ClientHandler();
  // The handler gets its start address, window and options before the browser is requested, since
  // its callbacks can begin once the browser exists.
  if (!home_page_.empty()) handler_->SetStartUrl(CefString(home_page_).ToString());
  handler_->SetMainWindow(manager_->GetPaintWindow());
  handler_->SetOpenPopupsOutside(true);
  handler_->SetDevToolsEnabled(QVConfigManager::Instance().GetBoolValue(L"DEVTOOLS", L"Enable"));
  CefWindowInfo info;
  info.parent_window = manager_->GetPaintWindow();
  info.style = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_TABSTOP;
  info.x = rect.left;
  info.y = rect.top;
  // The layout gives edges, the window needs a size: left 10 and right 810 make a width of 800.
  info.width = rect.right - rect.left;
  info.height = rect.bottom - rect.top;
  // CEF creates the browser asynchronously, so GetBrowser can still be null after this returns;
  // the methods that use the browser check for that.
  CefBrowserHost::CreateBrowser(info, handler_.get(), home_page_, browser_settings_, nullptr);
  BuildOverlays(rect);
  // The overlays came after this layout began: place them now.
  UIContainer::SetPos(rect);
}

void UIWebkit::BuildOverlays(const RECT& rect) {
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  // Equal padding on opposite sides centres an overlay: in an 800 by 600 area the 130 by 50
  // loading overlay gets x = (800 - 130) / 2 = 335 and y = (600 - 50) / 2 = 275.
  auto centre = [&](Paneloom::UIControl* overlay, int cx, int cy) {
    overlay->SetFixedWidth(cx);
    overlay->SetFixedHeight(cy);
    const int x = (width - cx) / 2;
    const int y = (height - cy) / 2;
    overlay->SetPadding(RECT{x, y, x, y});
  };
  std::wstring image;

  loading_ = new Paneloom::UIHorizontalLayout();
  centre(loading_, 130, 50);
  spinner_ = new Paneloom::UIImage();
  ZNStringUtils::Format(image, L"res='%d' restype='PNG'", kSpinnerImage);
  spinner_->SetNormalImage(image);
  spinner_->SetFixedWidth(46);
  spinner_->SetFixedHeight(46);
  loading_->Add(spinner_);
  auto* loading_text = new Paneloom::UILabel();
  loading_text->SetText(L"正在加载中...");
  loading_text->SetPadding(RECT{10, 18, 0, 0});
  loading_->Add(loading_text);

  error_ = new Paneloom::UIHorizontalLayout();
  centre(error_, 200, 50);
  // The error overlay starts hidden and the loading overlay stays visible, which fits a browser
  // whose first load is still to come.
  error_->SetVisible(false);
  auto* icon = new Paneloom::UIImage();
  ZNStringUtils::Format(image, L"res='%d' restype='PNG' source='0,0,36,36'", kErrorImage);
  icon->SetNormalImage(image);
  icon->SetFixedWidth(36);
  icon->SetFixedHeight(36);
  icon->SetPadding(RECT{0, 2, 0, 0});
  error_->Add(icon);
  auto* column = new Paneloom::UIVerticalLayout();
  column->SetPadding(RECT{10, 0, 0, 0});
  auto* title = new Paneloom::UILabel();
  title->SetText(L"该页面暂时无法显示");
  title->SetFont(L"font12_bold");
  title->SetFixedHeight(25);
  column->Add(title);
  auto* line = new Paneloom::UIHorizontalLayout();
  auto* before = new Paneloom::UILabel();
  before->SetText(L"您可以点击");
  auto* link = new Paneloom::UIButton();
  link->SetText(L"刷新");
  link->SetHotFont(L"underline");
  link->SetTextColor(0xFF0071C0);
  // This id is the link's only connection to its action: MessageHandler looks for it under the
  // mouse and calls Reload.
  link->SetId(kRetryLinkId);
  link->SetControlFlags(1);
  auto* after = new Paneloom::UILabel();
  after->SetText(L"或稍后再试。");
  // The casts give the list one element type, which the loop needs to deduce it. Fitting has to
  // follow SetText, because it measures the text the label holds at that moment.
  for (Paneloom::UILabel* text : {static_cast<Paneloom::UILabel*>(before),
                                  static_cast<Paneloom::UILabel*>(link), after}) {
    FitToText(text, manager_);
    line->Add(text);
  }
  column->Add(line);
  error_->Add(column);

  Add(loading_);
  Add(error_);

  Paneloom::UIAnimationInfo spin;
  // The angles run from 22.5 to 15 * 22.5 = 337.5, one step short of the full turn of 360.
  for (int i = 1; i <= 15; ++i) spin.values.push_back(i * 22.5);
  manager_->GetAnimationManager().AddAnimation(spinner_, Paneloom::UIAnimationManager::kRotate, 30,
                                               spin);
}

// Takes both states in one call, so that the overlay of the previous state is always taken down.
// The pointers are null until BuildOverlays has run. Repainting is left to the caller.
void UIWebkit::ShowOverlays(bool loading, bool error) {
  if (loading_ != nullptr) loading_->SetVisible(loading);
  if (error_ != nullptr) error_->SetVisible(error);
}

LRESULT UIWebkit::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  switch (uMsg) {
    case WM_MOVE:
    case WM_MOVING: {
      CefRefPtr<CefBrowser> browser = handler_ ? handler_->GetBrowser() : nullptr;
      // Lets CEF close page popups, such as an open select list, which would otherwise stay behind
      // when the window moves.
      if (browser) browser->GetHost()->NotifyMoveOrResizeStarted();
      break;
    }
    case WM_LBUTTONUP: {
      // Mouse coordinates are signed 16-bit values: the cast to short reads 0xFFFF as -1, not as
      // 65535.
      const POINT pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      Paneloom::UIControl* control = manager_ != nullptr ? manager_->FindControl(pt) : nullptr;
      if (control != nullptr && control->GetId() == kRetryLinkId) Reload();
      break;
    }
    case WM_QV_BROWSER_LOAD_STATE:
      // Messages for a hidden control are dropped as well: acting on kQVLoadSucceeded would bring
      // up the native window while the control is not shown.
      if (!handler_ || lParam != reinterpret_cast<LPARAM>(handler_.get()) || !IsVisible()) break;
      switch (wParam) {
        case kQVLoadStarted:
          handler_->SetBrowserVisible(false);
          ShowOverlays(true, false);
          break;
        case kQVLoadSucceeded:
          handler_->SetBrowserVisible(true);
          ShowOverlays(false, false);
          break;
        case kQVLoadFailed:
          handler_->SetBrowserVisible(false);
          ShowOverlays(false, true);
          break;
        default:
          // An unknown state has changed nothing, so the repaint below is skipped.
          return 0;
      }
      manager_->UpdateAndInvalidate();
      break;
    default:
      break;
  }
  return 0;
}

void UIWebkit::Reload() {
  CefRefPtr<CefBrowser> browser = handler_ ? handler_->GetBrowser() : nullptr;
  if (!browser) return;
  CefRefPtr<CefFrame> frame = browser->GetMainFrame();
  const std::wstring current = frame->GetURL();
  // These addresses stand for an empty frame and the browser's own error page. Loading them again
  // would not bring back the page that failed, so the start address is used instead.
  if (!current.empty() && current != L"about:blank" &&
      current != L"data:text/html,chromewebdata") {
    frame->LoadURL(current);
  } else {
    frame->LoadURL(home_page_);
  }
  // The overlay is switched at once, without waiting for kQVLoadStarted, so a click on the retry
  // link shows an effect immediately. The browser window itself is hidden only when that message
  // arrives.
  ShowOverlays(true, false);
  if (manager_ != nullptr) manager_->UpdateAndInvalidate();
}

void UIWebkit::LoadHomePage() {
  CefRefPtr<CefBrowser> browser = handler_ ? handler_->GetBrowser() : nullptr;
  // With no start address the current page and the overlays stay as they are; otherwise the
  // loading overlay would appear for a load that never starts.
  if (!browser || home_page_.empty()) return;
  browser->GetMainFrame()->LoadURL(home_page_);
  ShowOverlays(true, false);
  if (manager_ != nullptr) manager_->UpdateAndInvalidate();
}

void UIWebkit::ExecuteJavaScript(const std::wstring& code) {
  CefRefPtr<CefBrowser> browser = handler_ ? handler_->GetBrowser() : nullptr;
  if (!browser) return;
  browser->GetMainFrame()->ExecuteJavaScript(code, CefString(), 0);
}

void UIWebkit::LoadPaperLoading(std::wstring text) {
  std::wstring code;
  // The text "it's" ends the script with clientLoadPaper('loading', 'it\'s'). It goes in as an
  // argument, not as part of the format, so a percent sign in it stays plain text.
  ZNStringUtils::Format(code, L"%sclientLoadPaper('loading', '%s')", kScriptPrefix,
                        EscapeScriptString(text).c_str());
  ExecuteJavaScript(code);
}

void UIWebkit::LoadPaperFailed(std::wstring text) {
  std::wstring code;
  // Differs from the loading call only in the state word; a change to the form of the call has to
  // be made in all three methods.
  ZNStringUtils::Format(code, L"%sclientLoadPaper('failed', '%s')", kScriptPrefix,
                        EscapeScriptString(text).c_str());
  ExecuteJavaScript(code);
}

void UIWebkit::LoadPaperSuccess(std::wstring text) {
  std::wstring code;
  ZNStringUtils::Format(code, L"%sclientLoadPaper('success', '%s')", kScriptPrefix,
                        EscapeScriptString(text).c_str());
  ExecuteJavaScript(code);
}

void UIWebkit::StartExamJump(int paper_id, std::wstring text) {
  std::wstring code;
  // The id stands inside quotes, so paper 42 reaches the page as the string '42', not as a number.
  ZNStringUtils::Format(code, L"%sstartExamJump('%d', '%s')", kScriptPrefix, paper_id,
                        EscapeScriptString(text).c_str());
  ExecuteJavaScript(code);
}

void UIWebkit::JumpVeltra(std::wstring a, std::wstring b, std::wstring c) {
  // The teacher's account and password: only for a main frame at one of the
  // web application's origins, read as the bridge reads a frame's address
  // before it gives the frame "client". Any other document there (another
  // site the page navigated to, a data: or blank one) gets nothing.
  CefRefPtr<CefBrowser> browser = handler_ ? handler_->GetBrowser() : nullptr;
  if (!browser) return;
  // The address is read at the time of the call, because the main frame can have navigated since
  // the browser was made. The check comes before the script is built, so a refusal never puts the
  // three texts into a script.
  const std::wstring shown = browser->GetMainFrame()->GetURL().ToWString();
  if (!binding_handler::IsBridgeFrame(shown, binding_handler::GetBridgeConfig())) {
    // Only the origin goes into the log, since the path and query of an address can carry data.
    const std::wstring origin = QVUrlHost::OriginOf(shown);
    ZN_LOG_WARN(L"UIWebkit: jumpVeltra not called: the main frame is not the web application's ("
                << (origin.empty() ? std::wstring(L"no http origin") : origin) << L")");
    return;
  }
  std::wstring code;
  ZNStringUtils::Format(code, L"%sjumpVeltra('%s', '%s', '%s')", kScriptPrefix,
                        EscapeScriptString(a).c_str(), EscapeScriptString(b).c_str(),
                        EscapeScriptString(c).c_str());
  ExecuteJavaScript(code);
}

void UIWebkit::NewClientMsg(std::wstring a, std::wstring b) {
  std::wstring code;
  // Each text is escaped on its own and the quotes come from the format, so neither text can end
  // its literal early or run into the other argument.
  ZNStringUtils::Format(code, L"%snew_client_msg('%s', '%s')", kScriptPrefix,
                        EscapeScriptString(a).c_str(), EscapeScriptString(b).c_str());
  ExecuteJavaScript(code);
}

}  // namespace ZnLib
