#ifndef EXTENTIONS_SRC_WEBKIT_UI_WEBKIT_H_
#define EXTENTIONS_SRC_WEBKIT_UI_WEBKIT_H_

#include <windows.h>

#include <string>

#include "extentions/src/webkit/client_handler.h"
#include "platform/cef/cef_types.h"
#include "platform/paneloom/ui_container.h"
#include "platform/paneloom/ui_horizontal_layout.h"
#include "platform/paneloom/ui_image.h"
#include "platform/paneloom/ui_message_filter.h"

namespace ZnLib {

// The embedded browser as a control of the skinned window (skin tag
// "Webkit"). The browser is a native child window of the control's window,
// created on the control's first layout and kept over the control's
// rectangle; under it the control paints a loading overlay (spinner) while a
// page loads and an error overlay with a retry link when it failed. Load
// progress arrives as WM_QV_BROWSER_LOAD_STATE, which the control takes
// through the window's message filters.
//
// UI thread of the program only. Before the first layout there is no
// browser, and page calls do nothing.
class UIWebkit : public Paneloom::UIContainer, public Paneloom::IMessageFilterUI {
 public:
  static constexpr UINT kRetryLinkId = 1512;

  UIWebkit();
  ~UIWebkit() override;

  const wchar_t* GetClass() const override { return L"Webkit"; }
  void SetPos(const RECT& rect) override;
  void SetVisible(bool visible = true) override;
  // "homepage" sets the start address.
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  // Watches the window's messages; never ends one.
  LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;

  // Replaces the start address; nothing is loaded.
  void SetHomePage(const std::wstring& address);
  const std::wstring& GetHomePage() const { return home_page_; }
  // Loads the current page again, or the start address when the browser
  // shows nothing or its error page.
  void Reload();
  // Loads the start address, whatever the browser shows; nothing without a
  // browser (the browser made at the next layout starts there anyway).
  void LoadHomePage();
  // Runs script in the main frame; nothing without a browser.
  void ExecuteJavaScript(const std::wstring& code);

  // Calls of the web application's functions. The texts reach the page as
  // the string values given. JumpVeltra, which carries the teacher's
  // account and password, runs only while the main frame is at one of the
  // origins the page bridge serves (binding_handler::IsBridgeFrame).
  void LoadPaperLoading(std::wstring text);
  void LoadPaperFailed(std::wstring text);
  void LoadPaperSuccess(std::wstring text);
  void StartExamJump(int paper_id, std::wstring text);
  void JumpVeltra(std::wstring a, std::wstring b, std::wstring c);
  void NewClientMsg(std::wstring a, std::wstring b);

  CefRefPtr<ClientHandler> GetHandler() const { return handler_; }
  const CefBrowserSettings& GetBrowserSettings() const { return browser_settings_; }
  Paneloom::UIControl* GetLoadingOverlay() const { return loading_; }
  Paneloom::UIControl* GetErrorOverlay() const { return error_; }
  Paneloom::UIImage* GetSpinner() const { return spinner_; }

 private:
  void CreateBrowser(const RECT& rect);
  void BuildOverlays(const RECT& rect);
  void ShowOverlays(bool loading, bool error);

  CefRefPtr<ClientHandler> handler_;
  CefBrowserSettings browser_settings_;
  std::wstring home_page_;
  bool own_visible_ = true;
  Paneloom::UIHorizontalLayout* loading_ = nullptr;
  Paneloom::UIHorizontalLayout* error_ = nullptr;
  Paneloom::UIImage* spinner_ = nullptr;
  Paneloom::UIPaintManager* filtered_manager_ = nullptr;
};

// Text as the content of a single-quoted script string literal, so that the
// page receives exactly the text; the result holds no control characters
// (a NUL included), so it passes whole through C strings.
std::wstring EscapeScriptString(const std::wstring& text);

}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_UI_WEBKIT_H_
