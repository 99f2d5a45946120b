#include "common/hooks/zn_sound_ctrl.h"

// mmsystem.h first: dsound.h needs its wave format types.
#include <mmsystem.h>
#include <dsound.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "common/hooks/uint6_sound_ctrl.h"
#include "common/system/zn_api_hook.h"
#include "common/system/zn_system_info.h"

namespace ZnLib {

namespace {

// The old-Windows path's process-wide state.
volatile bool g_mute = false;
ZNAPIHook* g_waveOutWriteHook = nullptr;
ZNAPIHook* g_directSoundCreateHook = nullptr;

using CreateSoundBufferMethod = HRESULT(STDMETHODCALLTYPE*)(IDirectSound*, LPCDSBUFFERDESC, LPDIRECTSOUNDBUFFER*,
                                                            LPUNKNOWN);
using UnlockMethod = HRESULT(STDMETHODCALLTYPE*)(IDirectSoundBuffer*, LPVOID, DWORD, LPVOID, DWORD);
constexpr size_t kCreateSoundBufferSlot = 3;
constexpr size_t kUnlockSlot = 19;
void** g_createSoundBufferSlot = nullptr;
CreateSoundBufferMethod g_realCreateSoundBuffer = nullptr;
void** g_unlockSlot = nullptr;
UnlockMethod g_realUnlock = nullptr;

template <typename F>
F RealOf(ZNAPIHook* hook) {
  const PROC real = hook != nullptr ? hook->GetOrgProc() : nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(real));
}

// Writes a function table slot (pointer-sized) of this process.
bool PatchSlot(void** slot, void* replacement) {
  DWORD old = 0;
  if (!VirtualProtectEx(GetCurrentProcess(), slot, sizeof(void*), PAGE_EXECUTE_READWRITE, &old)) return false;
  *slot = replacement;
  DWORD ignored = 0;
  VirtualProtectEx(GetCurrentProcess(), slot, sizeof(void*), old, &ignored);
  return true;
}

void Silence(void* data, DWORD size) {
  if (data != nullptr && size != 0) memset(data, 0, size);
}

HRESULT STDMETHODCALLTYPE MutingUnlock(IDirectSoundBuffer* self, LPVOID first, DWORD firstSize, LPVOID second,
                                       DWORD secondSize) {
  if (g_mute) {
    Silence(first, firstSize);
    Silence(second, secondSize);
  }
  return g_realUnlock != nullptr ? g_realUnlock(self, first, firstSize, second, secondSize) : DSERR_GENERIC;
}

HRESULT STDMETHODCALLTYPE PatchingCreateSoundBuffer(IDirectSound* self, LPCDSBUFFERDESC description,
                                                    LPDIRECTSOUNDBUFFER* buffer, LPUNKNOWN outer) {
  if (g_realCreateSoundBuffer == nullptr) return DSERR_GENERIC;
  const HRESULT result = g_realCreateSoundBuffer(self, description, buffer, outer);
  if (SUCCEEDED(result) && buffer != nullptr && *buffer != nullptr && g_unlockSlot == nullptr) {
    // Buffers of one class share their function table: patched once, every
    // later buffer is covered.
    void** table = *reinterpret_cast<void***>(*buffer);
    void** slot = &table[kUnlockSlot];
    g_realUnlock = reinterpret_cast<UnlockMethod>(*slot);
    if (PatchSlot(slot, reinterpret_cast<void*>(&MutingUnlock))) g_unlockSlot = slot;
  }
  return result;
}

MMRESULT WINAPI MutingWaveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT headerSize) {
  if (g_mute && header != nullptr) Silence(header->lpData, header->dwBufferLength);
  auto real = RealOf<decltype(&::waveOutWrite)>(g_waveOutWriteHook);
  return real != nullptr ? real(device, header, headerSize) : MMSYSERR_ERROR;
}

using DirectSoundCreateFunction = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);

HRESULT WINAPI PatchingDirectSoundCreate(LPCGUID device, LPDIRECTSOUND* object, LPUNKNOWN outer) {
  auto real = RealOf<DirectSoundCreateFunction>(g_directSoundCreateHook);
  if (real == nullptr) return DSERR_GENERIC;
  const HRESULT result = real(device, object, outer);
  if (SUCCEEDED(result) && object != nullptr && *object != nullptr && g_createSoundBufferSlot == nullptr) {
    void** table = *reinterpret_cast<void***>(*object);
    void** slot = &table[kCreateSoundBufferSlot];
    g_realCreateSoundBuffer = reinterpret_cast<CreateSoundBufferMethod>(*slot);
    if (PatchSlot(slot, reinterpret_cast<void*>(&PatchingCreateSoundBuffer))) g_createSoundBufferSlot = slot;
  }
  return result;
}

static_assert(std::is_same<decltype(&::waveOutWrite), decltype(&MutingWaveOutWrite)>::value,
              "the replacement must have waveOutWrite's exact type");

ZNAPIHook* MakeHook(const wchar_t* module, const wchar_t* function, void* replacement) {
  ZNAPIHook* hook = new ZNAPIHook(module, function, reinterpret_cast<PROC>(replacement), true, true);
  hook->Hook();
  return hook;
}

}  // namespace

struct ZNSoundCtrl::Impl {
  UINT6SoundCtrl* coreAudio = nullptr;
  bool oldWindows = false;
};

ZNSoundCtrl::ZNSoundCtrl() : m_pImpl(new Impl()) {
  std::wstring name;
  unsigned major = 0;
  unsigned minor = 0;
  ZNSystemInfo::GetWindowsVersion(name, major, minor);
  if (major > 5) {
    m_pImpl->coreAudio = new UINT6SoundCtrl();
    m_pImpl->coreAudio->AddRef();
    m_pImpl->coreAudio->SetUp();
  } else {
    m_pImpl->oldWindows = true;
  }
}

ZNSoundCtrl::~ZNSoundCtrl() {
  if (m_pImpl->coreAudio != nullptr) {
    m_pImpl->coreAudio->Shutdown();
    m_pImpl->coreAudio->Release();
  }
  if (m_pImpl->oldWindows) {
    delete g_waveOutWriteHook;
    g_waveOutWriteHook = nullptr;
    delete g_directSoundCreateHook;
    g_directSoundCreateHook = nullptr;
  }
  delete m_pImpl;
}

void ZNSoundCtrl::SetMute(bool mute) {
  if (!m_pImpl->oldWindows) {
    ISimpleAudioVolume* volume = m_pImpl->coreAudio != nullptr ? m_pImpl->coreAudio->SessionVolume() : nullptr;
    if (volume != nullptr) volume->SetMute(mute ? TRUE : FALSE, &GUID_NULL);
    return;
  }
  g_mute = mute;
  if (g_waveOutWriteHook == nullptr) {
    g_waveOutWriteHook = MakeHook(L"winmm.dll", L"waveOutWrite", reinterpret_cast<void*>(&MutingWaveOutWrite));
  }
  if (g_directSoundCreateHook == nullptr) {
    g_directSoundCreateHook =
        MakeHook(L"DSound.dll", L"DirectSoundCreate", reinterpret_cast<void*>(&PatchingDirectSoundCreate));
  }
}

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

void ZNSoundCtrl::RegisterMuteChangedMsg(UINT message, HWND window) {
  if (m_pImpl->coreAudio != nullptr) m_pImpl->coreAudio->SetNotify(message, window);
}

}  // namespace ZnLib
