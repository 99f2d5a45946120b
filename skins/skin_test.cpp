// The programs' skins as shipped: every window layout builds, the controls
// the programs look up by id are in it, and every image it names exists.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <regex>
#include <string>
#include <vector>

#include "platform/paneloom/ui_container.h"
#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_dialog_builder_callback.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using Paneloom::UIControl;

// The teacher client's browser control is its own; a container stands in.
class ProgramControls : public Paneloom::IDialogBuilderCallback {
 public:
  // Null for any other name says that this callback has no control of its own for it.
  UIControl* CreateControl(const wchar_t* class_name) override {
    return std::wcscmp(class_name, L"Webkit") == 0 ? new Paneloom::UIContainer() : nullptr;
  }
};

struct Layout {
  const wchar_t* program;
  const wchar_t* name;
  // Only cx decides whether the size is checked; cy is compared along with it.
  SIZE max_size;  // 0: not fixed
  std::vector<UINT> ids;
};

std::string SkinText(const wchar_t* program) {
  return qvtest::ReadFileBytes(qvtest::SourceDir() + L"\\skins\\" + program + L"\\skin.xml");
}

TEST(SkinTest, EveryLayoutHasTheControlsItsWindowUses) {
  // Layouts are told apart by program and name together: both teacher and updater have a
  // QVMessagebox with the same ids, but one is 340 by 150 and the other 339 by 147.
  const Layout layouts[] = {
      {L"teacher", L"QVTeacherWnd", {0, 0}, {501,  502,  503,  504,  505,  506, 509,  515,
                                             516,  1000, 1001, 514,  1006, 517, 1002, 1003,
                                             1022, 1004, 1005, 1007, 1021, 518, 519}},
      {L"teacher", L"QVMessagebox", {340, 150}, {100, 101, 102, 103, 104, 105, 106}},
      {L"teacher",
       L"QVPasswordWnd",
       {336, 198},
       {3500, 3501, 3502, 3503, 3504, 3505, 3506, 3507, 3508, 3509, 3510}},
      {L"teacher", L"QVSettingWnd", {444, 266}, {3800, 3802, 3803, 3804, 3805, 3806, 3808,
                                                 3809, 3810, 3811, 3812, 3813, 3814, 3815,
                                                 3816, 3817, 3818, 3819, 3820, 3821, 3822,
                                                 3823, 3824, 3825, 3826, 3827}},
      {L"teacher", L"QVAboutWnd", {423, 279}, {3701, 3702, 3703}},
      {L"teacher", L"QVIntroduceWnd", {800, 500}, {3600, 3601, 3602, 3603, 3604, 3605}},
      {L"teacher", L"QVOnlineInstallWnd", {410, 190}, {5500, 5501, 5502, 5504, 5505, 5506, 5507}},
      {L"updater", L"QVUpdateWnd", {358, 86}, {1002}},
      {L"updater", L"QVMessagebox", {339, 147}, {100, 101, 102, 103, 104, 105, 106}},
      {L"crashlet", L"QVCrashletWnd", {400, 220}, {1000, 1001, 1002, 1003, 1004}},
  };
  ProgramControls callback;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(testing::Message() << layout.program << "/" << layout.name);
    const std::string skin = SkinText(layout.program);
    // An assertion ends the whole test, so layouts further down the table aren't tried; a missing
    // id below is only an expectation, and all missing ids of a layout get reported.
    ASSERT_FALSE(skin.empty());
    Paneloom::UIPaintManager manager;
    Paneloom::UIDialogBuilder builder;
    UIControl* root = builder.CreateFromXml(skin, layout.name, &callback, &manager);
    ASSERT_NE(nullptr, root);
    for (UINT id : layout.ids) EXPECT_NE(nullptr, root->FindControlById(id)) << "id " << id;
    if (layout.max_size.cx != 0) {
      EXPECT_EQ(layout.max_size.cx, manager.GetMaxInfo().cx);
      EXPECT_EQ(layout.max_size.cy, manager.GetMaxInfo().cy);
    }
    // Deleted by hand while the manager and builder of this round still exist; the expectations
    // above don't return early, so this line is reached.
    delete root;
  }
}

// Goes from the skin text to the files: in the teacher's skin, res='1001' would call for
// skins\teacher\images\1001.png. Only the file's presence is checked, not whether it can be
// decoded.
TEST(SkinTest, EveryNamedImageExists) {
  for (const wchar_t* program : {L"teacher", L"updater", L"crashlet"}) {
    SCOPED_TRACE(testing::Message() << program);
    const std::string skin = SkinText(program);
    ASSERT_FALSE(skin.empty());
    // Matches decimal ids in single quotes only; a value written in another form isn't looked up.
    const std::regex res("res='([0-9]+)'");
    int named = 0;
    for (std::sregex_iterator it(skin.begin(), skin.end(), res), end; it != end; ++it) {
      const std::string id = (*it)[1];
      // The id can be widened character by character because the pattern lets nothing but ASCII
      // digits through.
      const std::wstring path = qvtest::SourceDir() + L"\\skins\\" + program + L"\\images\\" +
                                std::wstring(id.begin(), id.end()) + L".png";
      EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str())) << "PNG " << id;
      ++named;
    }
    // Without this, a skin in which the pattern matched nothing would pass with no image checked.
    EXPECT_GT(named, 0);
    // The icon is looked up by a fixed name for each program, whether or not the skin text
    // mentions it.
    const std::wstring icon = qvtest::SourceDir() + L"\\skins\\" + program + L"\\icons\\100.ico";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(icon.c_str()));
  }
}

}  // namespace
