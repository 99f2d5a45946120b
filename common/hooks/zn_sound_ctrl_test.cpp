#include "common/hooks/zn_sound_ctrl.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "common/hooks/testdata/hooks_probe_runner.h"
#include "common/hooks/ui_sound_ctrl_singleton.h"
#include "common/hooks/uint6_sound_ctrl.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

class ComApartment {
 public:
  ComApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComApartment() { CoUninitialize(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
};

TEST(ZNSoundCtrlTest, SessionMuteOnCoreAudio) {
  ComApartment com;
  ZNSoundCtrl& control = UISoundCtrlSingleton::Instance();
  EXPECT_EQ(&control, &UISoundCtrlSingleton::Instance());
  // Wine keeps the mute in the session object this control holds (a second
  // client gets a session of its own), so the control reads it back.
  control.SetMute(true);
  EXPECT_TRUE(control.GetMute()) << "the harness gives Wine ALSA's null device";
  control.SetMute(false);
  EXPECT_FALSE(control.GetMute());
}

TEST(ZNSoundCtrlTest, ListenerPostsTheMessageForVolumeChangesOnly) {
  ComApartment com;
  const UINT kMessage = WM_APP + 7;
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, window);
  UINT6SoundCtrl* listener = new UINT6SoundCtrl();
  listener->AddRef();
  listener->SetUp();
  // Wine sends no session or endpoint notifications: the audio system's
  // calls are made here.
  const struct {
    const char* name;
    HRESULT (*call)(UINT6SoundCtrl*);
    int posted;
  } cases[] = {
      {"session volume", [](UINT6SoundCtrl* l) { return l->OnSimpleVolumeChanged(0.5f, TRUE, nullptr); }, 1},
      {"endpoint volume", [](UINT6SoundCtrl* l) { return l->OnNotify(nullptr); }, 1},
      {"display name", [](UINT6SoundCtrl* l) { return l->OnDisplayNameChanged(L"x", nullptr); }, 0},
      {"state", [](UINT6SoundCtrl* l) { return l->OnStateChanged(AudioSessionStateActive); }, 0},
      {"disconnected", [](UINT6SoundCtrl* l) { return l->OnSessionDisconnected(DisconnectReasonDeviceRemoval); }, 0},
  };
  for (int registered = 0; registered < 2; ++registered) {
    if (registered == 1) listener->SetNotify(kMessage, window);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (registered ? " with a window" : " without a window"));
      EXPECT_EQ(S_OK, c.call(listener));
      int count = 0;
      MSG msg;
      while (PeekMessageW(&msg, window, kMessage, kMessage, PM_REMOVE)) ++count;
      EXPECT_EQ(registered ? c.posted : 0, count);
    }
  }

  const struct {
    const char* name;
    IID iid;
    HRESULT expected;
  } interfaces[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"IAudioSessionEvents", __uuidof(IAudioSessionEvents), S_OK},
      {"IAudioEndpointVolumeCallback", __uuidof(IAudioEndpointVolumeCallback), E_NOINTERFACE},
      {"IDispatch", IID_IDispatch, E_NOINTERFACE},
  };
  for (const auto& i : interfaces) {
    SCOPED_TRACE(i.name);
    void* object = nullptr;
    EXPECT_EQ(i.expected, listener->QueryInterface(i.iid, &object));
    EXPECT_EQ(i.expected == S_OK, object != nullptr);
    if (object != nullptr) static_cast<IUnknown*>(object)->Release();
  }
  listener->Shutdown();
  EXPECT_EQ(0u, listener->Release()) << "the last reference frees it";
  DestroyWindow(window);
}

// Wine presents Windows XP to the probe by its program name.
class OldWindowsProbe {
 public:
  OldWindowsProbe() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kAppDefaults, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      const wchar_t version[] = L"winxp64";
      RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof(version));
      RegCloseKey(key);
    }
  }
  ~OldWindowsProbe() { RegDeleteTreeW(HKEY_CURRENT_USER, kAppDefaults); }
  OldWindowsProbe(const OldWindowsProbe&) = delete;
  OldWindowsProbe& operator=(const OldWindowsProbe&) = delete;

 private:
  static constexpr const wchar_t* kAppDefaults = L"Software\\Wine\\AppDefaults\\zn_hooks_probe_winxp.exe";
};

// The probe run with `args` while Wine presents Windows XP to it. Wine
// reads the setting once, as a process starts: the scenario starts only
// once a probe has been seen to start with it, and each case checks that
// its own probe ran on Windows XP (major 5), so a setting not in effect
// fails as that and not as sound left audible.
testing_probe::ProbeResult RunOnOldWindows(const std::wstring& args) {
  OldWindowsProbe xp;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  std::string seen;
  do {
    seen = testing_probe::RunProbe(L"zn_hooks_probe_winxp.exe", L"windows-major").Get("major");
  } while (seen != "5" && GetTickCount64() < deadline);
  testing_probe::ProbeResult result = testing_probe::RunProbe(L"zn_hooks_probe_winxp.exe", args);
  if (seen != "5") result.output = "(no probe was given Windows XP within a minute: major=" + seen + ")\n" + result.output;
  return result;
}

TEST(ZNSoundCtrlTest, OldWindowsSilencesWaveOutAndDirectSound) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const auto r = RunOnOldWindows(L"sound-old");
  ASSERT_EQ(0, r.exitCode) << r.output;
  ASSERT_EQ("5", r.Get("major")) << r.output;
  const struct {
    const char* key;
    const char* expected;
  } seen[] = {
      {"mute_at_start", "0"},     {"wave_before", "kept"},
      {"mute_set", "1"},          {"wave_muted", "zeroed"},
      {"ds_muted", "zeroed"},     {"mute_cleared", "0"},
      {"wave_unmuted", "kept"},   {"ds_unmuted", "kept"},
      // A control's end makes the process audible; the hooks and the
      // DirectSound tables stay, and a new control mutes through them.
      {"wave_after_destroy", "kept"}, {"wave_second_control", "zeroed"},
      {"ds_second_control", "zeroed"},
  };
  for (const auto& s : seen) EXPECT_EQ(s.expected, r.Get(s.key)) << s.key;
}

// A device made by DirectSoundCreate8 or through COM, with no buffer made
// through DirectSoundCreate before it in the process, is silenced too.
TEST(ZNSoundCtrlTest, OldWindowsSilencesDevicesOfDirectSoundCreate8AndCom) {
  QV_REQUIRE_OWN_MODULE_LIST();
  for (const wchar_t* maker : {L"create8", L"com"}) {
    SCOPED_TRACE(std::string(maker, maker + wcslen(maker)));
    const auto r = RunOnOldWindows(std::wstring(L"sound-old-maker ") + maker);
    ASSERT_EQ(0, r.exitCode) << r.output;
    ASSERT_EQ("5", r.Get("major")) << r.output;
    EXPECT_EQ("1", r.Get("mute_set")) << r.output;
    EXPECT_EQ("zeroed", r.Get("ds_muted")) << r.output;
    EXPECT_EQ("kept", r.Get("ds_unmuted")) << r.output;
  }
}

// The primary buffer's function table is not the secondary buffers': with
// the primary made first, the secondary buffers are silenced all the same.
TEST(ZNSoundCtrlTest, OldWindowsSilencesSecondaryBuffersAfterAPrimaryOne) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const auto r = RunOnOldWindows(L"sound-old-primary");
  ASSERT_EQ(0, r.exitCode) << r.output;
  ASSERT_EQ("5", r.Get("major")) << r.output;
  ASSERT_EQ("made", r.Get("primary")) << r.output;
  EXPECT_EQ("zeroed", r.Get("ds_secondary_muted")) << r.output;
}

// Controls made, muted and ended on one thread while an audio thread writes
// to waveOut, the audio thread already writing before the first control:
// nothing the replacement uses goes away under a write, every write reaches
// the real function, and the buffers are zeroed exactly in the stretches a
// control mutes.
TEST(ZNSoundCtrlTest, OldWindowsControlsComeAndGoWhileAnAudioThreadWrites) {
  QV_REQUIRE_OWN_MODULE_LIST();
  const auto r = RunOnOldWindows(L"sound-old-churn 300");
  ASSERT_EQ(0, r.exitCode) << r.output;
  ASSERT_EQ("5", r.Get("major")) << "the probe was not given Windows XP\n" << r.output;
  ASSERT_NE("no-device", r.Get("churn")) << r.output;
  EXPECT_EQ("0", r.Get("failed_writes")) << "the first returned " << r.Get("first_failure") << "\n" << r.output;
  EXPECT_EQ("0", r.Get("wrong_while_muted")) << r.output;
  EXPECT_EQ("0", r.Get("wrong_while_audible")) << r.output;
  // Each cycle waited for a write in a muted and in an audible stretch.
  EXPECT_GE(r.Number("muted_checked"), 300) << r.output;
  EXPECT_GE(r.Number("audible_checked"), 300) << r.output;
}

}  // namespace
}  // namespace ZnLib
