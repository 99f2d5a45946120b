// The taskbar pin members of ZNShellUtils.
#include "common/system/zn_shell_utils.h"

#include <windows.h>

#include <oleauto.h>
#include <shldisp.h>
#include <shobjidl.h>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_shared_library.h"
#include "common/system/internal/zn_com_ref.h"

namespace ZnLib {

using internal::ComRef;
using internal::ScopedCom;

namespace {

// The text of shell32's "pin to taskbar" verb, in the system's language.
const UINT kPinVerbTextId = 5386;

// These four GUIDs are compared bit for bit by COM: a wrong digit makes CoCreateInstance fail, so
// the pin members return false instead of raising an error.
const CLSID kShellDispatchClass = {0x13709620, 0xC279, 0x11CE, {0xA4, 0x9E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const IID kShellDispatchInterface = {0xD8F015C0, 0xC278, 0x11CE, {0xA4, 0x9E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const CLSID kStartMenuPinClass = {0xA2A9545D, 0xA0C2, 0x42B4, {0x97, 0x08, 0xA0, 0xB2, 0xBA, 0xDD, 0x77, 0xC8}};
const IID kStartMenuPinnedListInterface = {
    0x4CD19ADA, 0x25A5, 0x4A32, {0xB3, 0xB7, 0x34, 0x7B, 0xEE, 0x5B, 0xE3, 0x6B}};

// The pinned list's one method this code calls.
struct StartMenuPinnedList : public IUnknown {
  // The position is the contract: this sits in the first vtable slot after the three of IUnknown.
  // A method declared before it would move the call to another slot.
  virtual HRESULT STDMETHODCALLTYPE RemoveFromList(IShellItem* item) = 0;
};

typedef HRESULT(WINAPI* CreateItemFunction)(PCWSTR, IBindCtx*, REFIID, void**);

// One BSTR.
class ScopedBstr {
 public:
  // Empty text allocates nothing and holds null, which is the state Out() needs.
  explicit ScopedBstr(const std::wstring& text = std::wstring())
      : text_(text.empty() ? nullptr : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~ScopedBstr() { SysFreeString(text_); }
  // A copy would free the same string twice.
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  BSTR Get() const { return text_; }
  // Lets a callee store its string here for the destructor to free. What is already held is not
  // freed first, so use it on an object that is still null.
  BSTR* Out() { return &text_; }

 private:
  BSTR text_;
};

}  // namespace

// Walks from the folder to the item to the item's verbs and runs the verb whose text equals the
// one loaded from shell32. Without such a verb the result is false.
bool ZNShellUtils::PinToTaskBar(const std::wstring& folder, const std::wstring& item) {
  if (folder.empty() || item.empty()) return false;
  ZNSharedLibrary shell;
  if (!shell.LoadSharedLib(L"SHELL32")) return false;
  wchar_t verbText[260] = {0};
  // The verb is found by its displayed text, so without the resource string there is nothing to
  // compare with.
  if (LoadStringW(shell.GetHandle(), kPinVerbTextId, verbText, 260) <= 0) return false;

  // Declared before the interface references, so it is destroyed after them and they are released
  // first.
  ScopedCom com;
  ComRef<IShellDispatch> dispatch;
  if (FAILED(CoCreateInstance(kShellDispatchClass, nullptr, CLSCTX_SERVER, kShellDispatchInterface,
                              dispatch.OutVoid())) ||
      dispatch.Get() == nullptr) {
    return false;
  }
  ScopedBstr folderText(folder);
  VARIANT folderVariant;
  VariantInit(&folderVariant);
  // The variant only borrows the string that folderText owns. Calling VariantClear on it would
  // free the string a second time.
  folderVariant.vt = VT_BSTR;
  folderVariant.bstrVal = folderText.Get();
  ComRef<Folder> shellFolder;
  // Only S_OK passes; a success code such as S_FALSE is refused too.
  if (dispatch->NameSpace(folderVariant, shellFolder.Out()) != S_OK || shellFolder.Get() == nullptr) {
    return false;
  }
  ScopedBstr itemText(item);
  ComRef<FolderItem> folderItem;
  if (shellFolder->ParseName(itemText.Get(), folderItem.Out()) != S_OK || folderItem.Get() == nullptr) {
    return false;
  }
  ComRef<FolderItemVerbs> verbs;
  if (FAILED(folderItem->Verbs(verbs.Out())) || verbs.Get() == nullptr) return false;
  long count = 0;
  if (FAILED(verbs->get_Count(&count))) return false;
  for (long i = 0; i < count; ++i) {
    ComRef<FolderItemVerb> verb;
    // A verb that can't be fetched or named is skipped, so one bad entry doesn't hide those after
    // it.
    if (FAILED(verbs->Item(internal::IndexVariant(i), verb.Out())) || verb.Get() == nullptr) continue;
    ScopedBstr name;
    if (FAILED(verb->get_Name(name.Out())) || name.Get() == nullptr) continue;
    // The match is exact: case and an accelerator's ampersand count. The first match decides the
    // result.
    if (wcscmp(name.Get(), verbText) == 0) return SUCCEEDED(verb->DoIt());
  }
  return false;
}

bool ZNShellUtils::UnPinFromTaskBar(const std::wstring& path) {
  if (path.empty() || !ZNFilePathUtils::IsExistsFile(path)) return false;
  ZNSharedLibrary shell;
  if (!shell.LoadSharedLib(L"SHELL32")) return false;
  // Looked up at run time, so a shell32 without this export gives false here instead of keeping
  // the module from loading.
  const CreateItemFunction createItem = reinterpret_cast<CreateItemFunction>(
      reinterpret_cast<void*>(shell.GetSharedLibProc("SHCreateItemFromParsingName")));
  if (createItem == nullptr) return false;
  ScopedCom com;
  ComRef<IShellItem> item;
  if (FAILED(createItem(path.c_str(), nullptr, IID_IShellItem, item.OutVoid())) || item.Get() == nullptr) {
    return false;
  }
  ComRef<StartMenuPinnedList> pinned;
  if (FAILED(CoCreateInstance(kStartMenuPinClass, nullptr, CLSCTX_INPROC_SERVER, kStartMenuPinnedListInterface,
                              pinned.OutVoid())) ||
      pinned.Get() == nullptr) {
    return false;
  }
  return SUCCEEDED(pinned->RemoveFromList(item.Get()));
}

}  // namespace ZnLib
