/*
 * Mutes the process's sound along one of two paths, chosen in the constructor by the Windows major
 * version. Above 5, a UINT6SoundCtrl supplies the session volume that SetMute changes and GetMute
 * reads. Otherwise SetMute sets a process-wide flag and installs import hooks. waveOut data is
 * zeroed in its hook, while DirectSound is reached in steps: a creation hook patches the device's
 * CreateSoundBuffer, whose replacement patches the new buffer's Unlock, which does the zeroing.
 * The replacements read the flag on every call, so a later mute change needs no further patching.
 */
#include "common/hooks/zn_sound_ctrl.h"

// mmsystem.h first: dsound.h needs its wave format types.
#include <mmsystem.h>
#include <dsound.h>
#include <string.h>

#include <atomic>
#include <string>
#include <type_traits>

#include "common/hooks/internal/zn_patched_tables.h"
#include "common/hooks/uint6_sound_ctrl.h"
#include "common/system/zn_api_hook.h"
#include "common/system/zn_system_info.h"

namespace ZnLib {

namespace {

// The old-Windows path's process-wide state. The hooks, once made, stay for
// the process's life: an audio thread may be inside a replacement at any
// time, so nothing a replacement reads is ever freed.
std::atomic<bool> g_mute(false);
// The hook pointers are null until the first SetMute on the old-Windows path; MakeHookOnce fills
// each one once and nothing resets it.
std::atomic<ZNAPIHook*> g_waveOutWriteHook(nullptr);
std::atomic<ZNAPIHook*> g_directSoundCreateHook(nullptr);
std::atomic<ZNAPIHook*> g_directSoundCreate8Hook(nullptr);
std::atomic<ZNAPIHook*> g_coCreateInstanceHook(nullptr);

using CreateSoundBufferMethod = HRESULT(STDMETHODCALLTYPE*)(IDirectSound*, LPCDSBUFFERDESC, LPDIRECTSOUNDBUFFER*,
                                                            LPUNKNOWN);
using UnlockMethod = HRESULT(STDMETHODCALLTYPE*)(IDirectSoundBuffer*, LPVOID, DWORD, LPVOID, DWORD);
// Slots count from 0 in the COM function table: IUnknown takes 0 to 2, so CreateSoundBuffer, the
// first method of IDirectSound, is 3, and Unlock in IDirectSoundBuffer is 19.
constexpr size_t kCreateSoundBufferSlot = 3;
constexpr size_t kUnlockSlot = 19;

// The tables patched so far, each with the real method it had.
internal::PatchedTables g_unlockTables;
// Kept apart from the Unlock tables because RealFor looks up by table alone: a device's table must
// give CreateSoundBuffer, a buffer's table Unlock.
internal::PatchedTables g_createSoundBufferTables;

// Fetches the function a hook replaced, as type F. Null means there is no hook or no known
// original, and each caller turns that into its own API's error code.
template <typename F>
F RealOf(const std::atomic<ZNAPIHook*>& hook) {
  const ZNAPIHook* current = hook.load();
  const PROC real = current != nullptr ? current->GetOrgProc() : nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(real));
}

// Points the object's function table at `replacement` at `index`, once per
// table (see PatchedTables).
void PatchTableOnce(void* object, size_t index, void* replacement, internal::PatchedTables& tables) {
  // A COM object begins with the pointer to its function table. The table is shared by the objects
  // of its class, so patching it through one object also covers those made earlier.
  tables.PatchOnce(*reinterpret_cast<void***>(object), index, replacement);
}

// DirectSound gives a null second region when a lock did not wrap round the end of the buffer,
// hence the checks.
void Silence(void* data, DWORD size) {
  if (data != nullptr && size != 0) memset(data, 0, size);
}

// Zeroes the locked regions before the real Unlock, since the caller's right to write to them ends
// with that call. Both sizes are passed on unchanged, so the program sees an ordinary Unlock.
HRESULT STDMETHODCALLTYPE MutingUnlock(IDirectSoundBuffer* self, LPVOID first, DWORD firstSize, LPVOID second,
                                       DWORD secondSize) {
  if (g_mute.load()) {
    Silence(first, firstSize);
    Silence(second, secondSize);
  }
  // The real method is looked up by this object's own table because primary and secondary buffers
  // may have different tables, each with its own Unlock.
  auto real = reinterpret_cast<UnlockMethod>(g_unlockTables.RealFor(*reinterpret_cast<void***>(self)));
  return real != nullptr ? real(self, first, firstSize, second, secondSize) : DSERR_GENERIC;
}

HRESULT STDMETHODCALLTYPE PatchingCreateSoundBuffer(IDirectSound* self, LPCDSBUFFERDESC description,
                                                    LPDIRECTSOUNDBUFFER* buffer, LPUNKNOWN outer) {
  auto real = reinterpret_cast<CreateSoundBufferMethod>(
      g_createSoundBufferTables.RealFor(*reinterpret_cast<void***>(self)));
  if (real == nullptr) return DSERR_GENERIC;
  const HRESULT result = real(self, description, buffer, outer);
  // The buffer is patched before the caller receives it, so its very first Unlock already goes
  // through MutingUnlock.
  if (SUCCEEDED(result) && buffer != nullptr && *buffer != nullptr) {
    PatchTableOnce(*buffer, kUnlockSlot, reinterpret_cast<void*>(&MutingUnlock), g_unlockTables);
  }
  return result;
}

MMRESULT WINAPI MutingWaveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT headerSize) {
  // The zeroes go into the caller's own buffer before the device gets it; the header and its
  // length stay as they were, so playback timing and completion do not change.
  if (g_mute.load() && header != nullptr) Silence(header->lpData, header->dwBufferLength);
  auto real = RealOf<decltype(&::waveOutWrite)>(g_waveOutWriteHook);
  return real != nullptr ? real(device, header, headerSize) : MMSYSERR_ERROR;
}

using DirectSoundCreateFunction = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);

// Calls the real function first, as the table to patch is known only from the object it returns. A
// failed creation is returned untouched.
HRESULT WINAPI PatchingDirectSoundCreate(LPCGUID device, LPDIRECTSOUND* object, LPUNKNOWN outer) {
  auto real = RealOf<DirectSoundCreateFunction>(g_directSoundCreateHook);
  if (real == nullptr) return DSERR_GENERIC;
  const HRESULT result = real(device, object, outer);
  if (SUCCEEDED(result) && object != nullptr && *object != nullptr) {
    PatchTableOnce(*object, kCreateSoundBufferSlot, reinterpret_cast<void*>(&PatchingCreateSoundBuffer),
                   g_createSoundBufferTables);
  }
  return result;
}

using DirectSoundCreate8Function = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND8*, LPUNKNOWN);

HRESULT WINAPI PatchingDirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer) {
  auto real = RealOf<DirectSoundCreate8Function>(g_directSoundCreate8Hook);
  if (real == nullptr) return DSERR_GENERIC;
  const HRESULT result = real(device, object, outer);
  if (SUCCEEDED(result) && object != nullptr && *object != nullptr) {
    // IDirectSound8 extends IDirectSound, so CreateSoundBuffer has the same slot and signature,
    // and one replacement and one set of tables serve both.
    PatchTableOnce(*object, kCreateSoundBufferSlot, reinterpret_cast<void*>(&PatchingCreateSoundBuffer),
                   g_createSoundBufferTables);
  }
  return result;
}

// A DirectSound object made through COM: whichever interface was asked
// for, the object's IDirectSound and IDirectSound8 tables are patched.
HRESULT WINAPI PatchingCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  auto real = RealOf<decltype(&::CoCreateInstance)>(g_coCreateInstanceHook);
  if (real == nullptr) return E_FAIL;
  const HRESULT result = real(clsid, outer, context, iid, object);
  // Objects of other classes, and aggregated ones (outer not null), are returned unpatched.
  if (SUCCEEDED(result) && object != nullptr && *object != nullptr && outer == nullptr &&
      (IsEqualCLSID(clsid, CLSID_DirectSound) || IsEqualCLSID(clsid, CLSID_DirectSound8))) {
    // Every COM interface starts with IUnknown's three methods, so this cast holds whatever iid
    // the caller asked for.
    IUnknown* unknown = static_cast<IUnknown*>(*object);
    for (const IID* sound : {&IID_IDirectSound, &IID_IDirectSound8}) {
      void* face = nullptr;
      if (SUCCEEDED(unknown->QueryInterface(*sound, &face)) && face != nullptr) {
        PatchTableOnce(face, kCreateSoundBufferSlot, reinterpret_cast<void*>(&PatchingCreateSoundBuffer),
                       g_createSoundBufferTables);
        // Gives back the reference QueryInterface added. The patch belongs to the table, not to
        // this reference, so it remains.
        static_cast<IUnknown*>(face)->Release();
      }
    }
  }
  return result;
}

// Callers reach a replacement through a slot typed as the original. The casts to void* would hide
// a different calling convention or argument list, which could corrupt the stack, so the types are
// compared here.
static_assert(std::is_same<decltype(&::CoCreateInstance), decltype(&PatchingCoCreateInstance)>::value,
              "the replacement must have CoCreateInstance's exact type");
static_assert(std::is_same<decltype(&::DirectSoundCreate8), decltype(&PatchingDirectSoundCreate8)>::value,
              "the replacement must have DirectSoundCreate8's exact type");
static_assert(std::is_same<decltype(&::waveOutWrite), decltype(&MutingWaveOutWrite)>::value,
              "the replacement must have waveOutWrite's exact type");

// Makes the hook once; it is published before it patches anything, so a
// replacement called at once finds it. No lock is held while it patches,
// which takes the loader lock.
void MakeHookOnce(std::atomic<ZNAPIHook*>& hook, const wchar_t* module, const wchar_t* function,
                  void* replacement) {
  if (hook.load() != nullptr) return;
  ZNAPIHook* made = new ZNAPIHook(module, function, reinterpret_cast<PROC>(replacement), true, true);
  ZNAPIHook* expected = nullptr;
  // Only one thread can swap its hook in for null. The loser's hook was neither published nor
  // applied, so no replacement can be using it when it is deleted.
  if (!hook.compare_exchange_strong(expected, made)) {
    delete made;  // another thread's came first
    return;
  }
  made->Hook();
}

}  // namespace

// The constructor sets exactly one of the two: coreAudio on Windows above major 5, oldWindows
// otherwise.
struct ZNSoundCtrl::Impl {
  UINT6SoundCtrl* coreAudio = nullptr;
  bool oldWindows = false;
};

ZNSoundCtrl::ZNSoundCtrl() : m_pImpl(new Impl()) {
  std::wstring name;
  unsigned major = 0;
  unsigned minor = 0;
  ZNSystemInfo::GetWindowsVersion(name, major, minor);
  // Core Audio came with Vista, version 6.0; XP is 5.1 and takes the hook path, as does a major
  // version left at 0.
  if (major > 5) {
    m_pImpl->coreAudio = new UINT6SoundCtrl();
    // This reference is the control's own and is returned by Release in the destructor, after
    // Shutdown.
    m_pImpl->coreAudio->AddRef();
    m_pImpl->coreAudio->SetUp();
  } else {
    m_pImpl->oldWindows = true;
  }
}

// On the old path the flag is shared, so the end of one control also unmutes the process for any
// other control still alive.
ZNSoundCtrl::~ZNSoundCtrl() {
  if (m_pImpl->coreAudio != nullptr) {
    m_pImpl->coreAudio->Shutdown();
    m_pImpl->coreAudio->Release();
  }
  // The hooks stay (see above); the process plays audibly again.
  if (m_pImpl->oldWindows) g_mute = false;
  delete m_pImpl;
}

void ZNSoundCtrl::SetMute(bool mute) {
  if (!m_pImpl->oldWindows) {
    ISimpleAudioVolume* volume = m_pImpl->coreAudio != nullptr ? m_pImpl->coreAudio->SessionVolume() : nullptr;
    if (volume != nullptr) volume->SetMute(mute ? TRUE : FALSE, &GUID_NULL);
    return;
  }
  // The flag is set before the hooks go in, so the first call through a new hook already follows
  // it. SetMute(false) installs the hooks too, which lets devices created from then on be patched
  // before any muting.
  g_mute = mute;
  MakeHookOnce(g_waveOutWriteHook, L"winmm.dll", L"waveOutWrite", reinterpret_cast<void*>(&MutingWaveOutWrite));
  MakeHookOnce(g_directSoundCreateHook, L"DSound.dll", L"DirectSoundCreate",
               reinterpret_cast<void*>(&PatchingDirectSoundCreate));
  MakeHookOnce(g_directSoundCreate8Hook, L"DSound.dll", L"DirectSoundCreate8",
               reinterpret_cast<void*>(&PatchingDirectSoundCreate8));
  MakeHookOnce(g_coCreateInstanceHook, L"ole32.dll", L"CoCreateInstance",
               reinterpret_cast<void*>(&PatchingCoCreateInstance));
}

// On the Core Audio path this is true if either the session or the whole endpoint is muted.
// SetMute changes the session only, so GetMute can still return true after SetMute(false).
bool ZNSoundCtrl::GetMute() {
  if (m_pImpl->oldWindows) return g_mute;
  if (m_pImpl->coreAudio == nullptr) return false;
  BOOL muted = FALSE;
  ISimpleAudioVolume* session = m_pImpl->coreAudio->SessionVolume();
  if (session != nullptr && SUCCEEDED(session->GetMute(&muted)) && muted) return true;
  IAudioEndpointVolume* endpoint = m_pImpl->coreAudio->EndpointVolume();
  muted = FALSE;
  return endpoint != nullptr && SUCCEEDED(endpoint->GetMute(&muted)) && muted;
}

// Does nothing on the old path, where coreAudio is null.
void ZNSoundCtrl::RegisterMuteChangedMsg(UINT message, HWND window) {
  if (m_pImpl->coreAudio != nullptr) m_pImpl->coreAudio->SetNotify(message, window);
}

}  // namespace ZnLib
