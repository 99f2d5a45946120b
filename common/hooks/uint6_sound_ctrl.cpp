/*
 * Builds a chain of Core Audio interfaces, from device enumerator to session and endpoint volume,
 * and registers this object as a listener on both the session and the endpoint. Volume callbacks
 * from either one end in PostNotify, which posts the message given to SetNotify; the other session
 * events are accepted and ignored. Shutdown undoes whatever part of the chain SetUp completed, and
 * the destructor runs it too.
 */
#include "common/hooks/uint6_sound_ctrl.h"

namespace ZnLib {

namespace {

template <typename T>
void ReleaseInterface(T*& pointer) {
  // Nulling the caller's pointer lets the destructor run Shutdown again after an explicit call
  // without releasing an interface twice.
  if (pointer != nullptr) {
    pointer->Release();
    pointer = nullptr;
  }
}

}  // namespace

UINT6SoundCtrl::UINT6SoundCtrl() = default;

UINT6SoundCtrl::~UINT6SoundCtrl() { Shutdown(); }

void UINT6SoundCtrl::SetUp() {
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void**>(&m_enumerator)))) {
    m_enumerator = nullptr;
    return;
  }
  if (FAILED(m_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &m_device))) {
    m_device = nullptr;
    return;
  }
  if (FAILED(m_device->Activate(__uuidof(IAudioSessionManager), CLSCTX_INPROC_SERVER, nullptr,
                                reinterpret_cast<void**>(&m_sessionManager)))) {
    m_sessionManager = nullptr;
    return;
  }
  if (FAILED(m_sessionManager->GetAudioSessionControl(&GUID_NULL, 0, &m_sessionControl))) {
    m_sessionControl = nullptr;
    return;
  }
  // The flag records success so that Shutdown unregisters only what was registered. A failure here
  // also leaves both volume interfaces null.
  m_sessionRegistered = SUCCEEDED(m_sessionControl->RegisterAudioSessionNotification(this));
  if (!m_sessionRegistered) return;
  if (FAILED(m_sessionManager->GetSimpleAudioVolume(nullptr, 0, &m_sessionVolume))) {
    m_sessionVolume = nullptr;
    return;
  }
  if (FAILED(m_device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_INPROC_SERVER, nullptr,
                                reinterpret_cast<void**>(&m_endpointVolume)))) {
    m_endpointVolume = nullptr;
    return;
  }
  m_endpointRegistered =
      SUCCEEDED(m_endpointVolume->RegisterControlChangeNotify(static_cast<IAudioEndpointVolumeCallback*>(this)));
}

void UINT6SoundCtrl::Shutdown() {
  // The registrations hold references to this object: undone first, so the
  // audio system drops them before the interfaces go.
  if (m_endpointRegistered && m_endpointVolume != nullptr) {
    m_endpointVolume->UnregisterControlChangeNotify(static_cast<IAudioEndpointVolumeCallback*>(this));
  }
  m_endpointRegistered = false;
  if (m_sessionRegistered && m_sessionControl != nullptr) {
    m_sessionControl->UnregisterAudioSessionNotification(this);
  }
  m_sessionRegistered = false;
  ReleaseInterface(m_endpointVolume);
  ReleaseInterface(m_sessionVolume);
  ReleaseInterface(m_sessionControl);
  ReleaseInterface(m_sessionManager);
  ReleaseInterface(m_device);
  ReleaseInterface(m_enumerator);
}

void UINT6SoundCtrl::SetNotify(UINT message, HWND window) {
  m_notifyMessage = message;
  m_notifyWindow = window;
}

void UINT6SoundCtrl::PostNotify() {
  // Posting does not wait for the window's thread, so the audio callback is not held up by the
  // host. With no window set, the change is dropped.
  if (m_notifyWindow != nullptr) PostMessageW(m_notifyWindow, m_notifyMessage, 0, 0);
}

STDMETHODIMP UINT6SoundCtrl::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Both base interfaces derive from IUnknown, so the cast below picks one fixed path: COM
  // identity needs the same IUnknown pointer from every query.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IAudioSessionEvents))) {
    *object = static_cast<IAudioSessionEvents*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) UINT6SoundCtrl::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refCount)); }

STDMETHODIMP_(ULONG) UINT6SoundCtrl::Release() {
  // The count is kept in a local because the object, and m_refCount with it, is gone once the
  // delete has run.
  const LONG count = InterlockedDecrement(&m_refCount);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP UINT6SoundCtrl::OnDisplayNameChanged(LPCWSTR, LPCGUID) { return S_OK; }
STDMETHODIMP UINT6SoundCtrl::OnIconPathChanged(LPCWSTR, LPCGUID) { return S_OK; }
STDMETHODIMP UINT6SoundCtrl::OnSimpleVolumeChanged(float, BOOL, LPCGUID) {
  PostNotify();
  return S_OK;
}
STDMETHODIMP UINT6SoundCtrl::OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) { return S_OK; }
STDMETHODIMP UINT6SoundCtrl::OnGroupingParamChanged(LPCGUID, LPCGUID) { return S_OK; }
STDMETHODIMP UINT6SoundCtrl::OnStateChanged(AudioSessionState) { return S_OK; }
STDMETHODIMP UINT6SoundCtrl::OnSessionDisconnected(AudioSessionDisconnectReason) { return S_OK; }
STDMETHODIMP UINT6SoundCtrl::OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA) {
  PostNotify();
  return S_OK;
}

}  // namespace ZnLib
