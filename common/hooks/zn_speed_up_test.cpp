#include "common/hooks/zn_speed_up.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "common/hooks/testdata/hooks_probe_runner.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using testing_probe::RunProbe;

// A hooked clock's step against the real time measured around it: the
// clocks tick in whole milliseconds and a loaded machine may stretch a
// step, so a few tens of milliseconds either way.
void ExpectStep(const testing_probe::ProbeResult& r, const std::string& name, double speed) {
  const double clock = static_cast<double>(r.Number(name + "_clock"));
  const double real = static_cast<double>(r.Number(name + "_real"));
  EXPECT_GE(real, 200.0) << name;
  EXPECT_NEAR(speed * real, clock, 30.0 * speed) << name;
}

TEST(ZNSpeedUpTest, ClocksStandThenRunAtTheSetSpeed) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const auto r = RunProbe(L"zn_hooks_probe.exe", L"speedup");
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ("0", r.Get("speed_before_init")) << "SetSpeed before Init is ignored";
  EXPECT_EQ("0", r.Get("is_init_before"));
  EXPECT_EQ("1", r.Get("init"));
  EXPECT_EQ("1", r.Get("is_init"));
  EXPECT_EQ("0", r.Get("speed_after_init"));
  EXPECT_EQ("0,0", r.Get("standing_tick"));
  EXPECT_EQ("0,0", r.Get("standing_time"));
  EXPECT_EQ("0", r.Get("late_tick")) << "a module loaded after Init is hooked";
  EXPECT_EQ("0", r.Get("late_time"));
  EXPECT_EQ("real", r.Get("common_slot")) << "Common's own calls see real time";
  EXPECT_EQ("2", r.Get("speed"));
  ExpectStep(r, "x2_tick", 2.0);
  ExpectStep(r, "x2_time", 2.0);
  ExpectStep(r, "x2_late", 2.0);
  ExpectStep(r, "x1_tick", 1.0);
  ExpectStep(r, "x1_time", 1.0);
}

TEST(ZNSpeedUpTest, FirstReadingAfterSetSpeedCountsFromInit) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const auto r = RunProbe(L"zn_hooks_probe.exe", L"speedup-first");
  ASSERT_EQ(0, r.exitCode) << r.output;
  // Twice the time since Init, not twice the machine's uptime.
  EXPECT_LE(r.Number("first_after_set"), 2 * r.Number("since_init") + 60) << r.output;
}

// winmm.dll loaded after Init: its clock starts from its first real
// reading, not from 0, which would add the machine's uptime times the speed.
TEST(ZNSpeedUpTest, AClockDllLoadedAfterInitStartsFromItsFirstReading) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const auto r = RunProbe(L"zn_speed_late_probe.exe", L"late");
  ASSERT_EQ(0, r.exitCode) << r.output;
  ASSERT_EQ("0", r.Get("winmm_at_init")) << "the case needs winmm loaded only later";
  EXPECT_LE(r.Number("first_after_set"), 2 * r.Number("since_init") + 60) << r.output;
  ExpectStep(r, "step", 2.0);
}

// Patching takes the loader lock; a thread that holds it (a DllMain) and
// calls a clock already patched must not wait on Init in turn.
TEST(ZNSpeedUpTest, InitDoesNotWaitOnAClockCalledUnderTheLoaderLock) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const auto r = RunProbe(L"zn_speed_late_probe.exe", L"loader");
  EXPECT_EQ("0", r.Get("hung")) << r.output;
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ("1", r.Get("init"));
  EXPECT_EQ("0", r.Get("caller"));
}

}  // namespace
}  // namespace ZnLib
