/*
 * Turns a title, a message, a button mode and an icon index into a skinned dialog window. The
 * constructor creates the window, and that creation runs OnCreate, which loads the layout, fills
 * it through ApplyContent, then sizes and centres the box. Clicks then arrive at Notify, which
 * stores the answer in result_ and posts WM_CLOSE.
 */
#include "src/client/qv_messagebox.h"

#include <cwchar>

#include "common/foundation/zn_log.h"
#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_image.h"

namespace ZnLib {
namespace {

constexpr wchar_t kDefaultCaption[] = L"提示";
constexpr UINT kSkinId = 101;
constexpr UINT kIconsPng = 1001;
constexpr UINT kWindowIcon = 100;

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // One more than the length leaves room for the terminator; the resize below cuts it off again. A
  // ten-character caption gets eleven cells and is resized to ten.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, &text[0], length + 1);
  text.resize(static_cast<size_t>(copied > 0 ? copied : 0));
  return text;
}

}  // namespace

QVMessagebox::QVMessagebox(HWND parent, int button_mode, int icon_index, const std::wstring& title,
                           const std::wstring& message)
    : button_mode_(button_mode), icon_index_(icon_index), title_(title), message_(message) {
  const std::wstring caption = parent != nullptr ? WindowText(parent) : kDefaultCaption;
  // Create calls back into OnCreate before it returns, so every member that ApplyContent reads
  // must already be set in the initialiser list.
  if (Create(parent, caption.c_str(), WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION,
             WS_EX_DLGMODALFRAME) == nullptr) {
    ZN_LOGF_ERROR(L"QVMessagebox: window creation failed (%lu): %s", GetLastError(),
                  message.c_str());
  }
}

QVMessagebox::~QVMessagebox() = default;

const wchar_t* QVMessagebox::GetWindowClassName() const { return L"QVMessagebox"; }

void QVMessagebox::OnFinalMessage(HWND) {
  // Owned by the caller's scope; deleting here would free it twice.
}

LRESULT QVMessagebox::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  SetIcon(kWindowIcon);
  // The caption style goes once the window exists; the window text stays for the task switcher.
  SetWindowLongW(hwnd_, GWL_STYLE, GetWindowLongW(hwnd_, GWL_STYLE) & ~WS_CAPTION);

  paint_manager_.Init(hwnd_);
  Paneloom::UIDialogBuilder builder;
  Paneloom::UIControl* root =
      builder.Create(L"QVMessagebox", kSkinId, L"XML", nullptr, &paint_manager_);
  if (root == nullptr) {
    // Without its layout the box would be an empty frame; it still shows and
    // closes, and the result stays 0.
    ZN_LOG_ERROR(L"QVMessagebox: layout \"QVMessagebox\" missing from XML resource " << kSkinId);
  } else {
    // The controls must be attached before ApplyContent looks them up and before GetMaxInfo is
    // asked for the layout's size.
    paint_manager_.AttachDialog(root);
  }
  paint_manager_.AddNotifier(this);
  ApplyContent();

  const SIZE size = paint_manager_.GetMaxInfo();
  SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE);
  // Centring uses the window's size, so it has to follow SetWindowPos.
  CenterWindow();
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

void QVMessagebox::ApplyContent() {
  Paneloom::UIControl* ok = paint_manager_.FindControl(kOkId);
  Paneloom::UIControl* cancel = paint_manager_.FindControl(kCancelId);
  if (button_mode_ == kModeOkCancel) {
    if (ok != nullptr) ok->SetVisible(true);
    if (cancel != nullptr) cancel->SetVisible(true);
  } else if (button_mode_ == kModeOk) {
    if (ok != nullptr) ok->SetVisible(true);
    if (cancel != nullptr) cancel->SetVisible(false);
  }

  static const wchar_t* const kIconCells[] = {
      L"res='%d' restype='PNG' source='0,0,36,36'",
      L"res='%d' restype='PNG' source='36,0,72,36'",
      L"res='%d' restype='PNG' source='72,0,108,36'",
      L"res='%d' restype='PNG' source='108,0,144,36'",
  };
  auto* icon = dynamic_cast<Paneloom::UIImage*>(paint_manager_.FindControl(kIconId));
  if (icon != nullptr && icon_index_ >= 0 && icon_index_ <= 3) {
    wchar_t image[96];
    // The longest result, for index 3, has 46 characters and fits the 96 cells with its
    // terminator.
    std::swprintf(image, 96, kIconCells[icon_index_], kIconsPng);
    icon->SetNormalImage(image);
  }

  if (Paneloom::UIControl* title = paint_manager_.FindControl(kTitleId)) title->SetText(title_);
  if (Paneloom::UIControl* text = paint_manager_.FindControl(kTextId)) text->SetText(message_);
}

void QVMessagebox::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type != Paneloom::kNotifyClick || msg.sender == nullptr) return;
  switch (msg.sender->GetId()) {
    case kOkId:
      // The result is stored before the close is posted. Posting, unlike sending, lets this click
      // handler return before the window goes.
      result_ = kResultOk;
      PostMessage(WM_CLOSE, 0, 0);
      break;
    case kCloseId:
    case kCancelId:
      result_ = kResultCancel;
      PostMessage(WM_CLOSE, 0, 0);
      break;
    case kMinimizeId:
      SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
      break;
    default:
      break;
  }
}

// Zero leaves the proposed rectangle unchanged, so the client area covers the whole window and the
// skin draws up to its edges.
LRESULT QVMessagebox::OnNcCalcSize(UINT, WPARAM, LPARAM, bool&) { return 0; }

LRESULT QVMessagebox::OnNcPaint(UINT, WPARAM, LPARAM, bool&) { return 0; }

LRESULT QVMessagebox::OnSysCommand(UINT, WPARAM wParam, LPARAM, bool& handled) {
  // Windows uses the low four bits of wParam internally, so they are masked off: 0xF062 still
  // matches SC_CLOSE, 0xF060. This path leaves result_ alone.
  if ((wParam & 0xFFF0) == SC_CLOSE) {
    Close();
    return 0;
  }
  handled = false;
  return 0;
}

}  // namespace ZnLib
