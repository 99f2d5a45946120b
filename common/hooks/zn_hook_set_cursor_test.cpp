/*
 * Checks the cursor hook from two sides: the first machine code bytes of SetCursor, compared
 * before, during and after hooking, and the cursor that GetCursor reports once SetCursor has been
 * called.
 */
#include "common/hooks/zn_hook_set_cursor.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include "platform/detours/detour_memory.h"

namespace ZnLib {
namespace {

HCURSOR System(LPCWSTR id) { return LoadCursorW(nullptr, id); }

HCURSOR Shown(HCURSOR set) {
  // SetCursor returns the previous cursor, so the one now set is read back with GetCursor.
  SetCursor(set);
  return GetCursor();
}

TEST(ZNHookSetCursorTest, BusyCursorsBecomeTheArrowUntilDeHook) {
  const uint8_t* code = qvdetours::FollowJumps(reinterpret_cast<uint8_t*>(reinterpret_cast<void*>(&::SetCursor)));
  uint8_t original[8];
  // Taken before hooking, so these are the bytes that DeHook and the destructor have to restore.
  memcpy(original, code, sizeof(original));

  const struct {
    const char* name;
    LPCWSTR set;
    LPCWSTR shown;
  } cases[] = {
      {"wait", IDC_WAIT, IDC_ARROW},   {"app starting", IDC_APPSTARTING, IDC_ARROW},
      {"hand", IDC_HAND, IDC_HAND},    {"arrow", IDC_ARROW, IDC_ARROW},
      {"i-beam", IDC_IBEAM, IDC_IBEAM},
  };
  {
    ZNHookSetCursor hook;
    ASSERT_TRUE(hook.Hook());
    uint8_t hooked[8];
    memcpy(hooked, code, sizeof(hooked));
    // 0xE9 is the x86 opcode of a five-byte near jump, which the eight bytes compared cover
    // entirely.
    EXPECT_EQ(0xE9, hooked[0]);
    EXPECT_TRUE(hook.Hook()) << "already in place";
    EXPECT_EQ(0, memcmp(hooked, code, sizeof(hooked))) << "attached once";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(System(c.shown), Shown(System(c.set)));
    }
    ASSERT_TRUE(hook.DeHook());
    EXPECT_EQ(0, memcmp(original, code, sizeof(original)));
    EXPECT_EQ(System(IDC_WAIT), Shown(System(IDC_WAIT)));
    EXPECT_FALSE(hook.DeHook()) << "nothing left to detach";
    ASSERT_TRUE(hook.Hook()) << "a failed DeHook leaves no transaction open";
    EXPECT_EQ(System(IDC_ARROW), Shown(System(IDC_WAIT)));
  }
  // The destructor removed the hook.
  EXPECT_EQ(0, memcmp(original, code, sizeof(original)));
  EXPECT_EQ(System(IDC_WAIT), Shown(System(IDC_WAIT)));
}

}  // namespace
}  // namespace ZnLib
