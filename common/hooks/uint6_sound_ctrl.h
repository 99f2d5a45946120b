#ifndef COMMON_HOOKS_UINT6_SOUND_CTRL_H_
#define COMMON_HOOKS_UINT6_SOUND_CTRL_H_

#include <windows.h>

#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The Core Audio side of ZNSoundCtrl: the default render device's session
// of this process (mute) and its endpoint volume, and a listener on both
// that posts the host's message when the volume or mute state changes.
//
// A COM object: the count starts at 0, the creator takes the first
// reference, and the last Release frees it. Release() of the interfaces it
// holds happens in Shutdown, after both notifications are unregistered, so
// the audio system never calls a listener that is going away.
class ZN_API UINT6SoundCtrl : public IAudioSessionEvents, public IAudioEndpointVolumeCallback {
 public:
  UINT6SoundCtrl();

  UINT6SoundCtrl(const UINT6SoundCtrl&) = delete;
  UINT6SoundCtrl& operator=(const UINT6SoundCtrl&) = delete;

  // Each step only when the one before succeeded; a failed step keeps what
  // was obtained. COM must be initialised on the calling thread.
  void SetUp();
  // Unregisters both notifications, then releases the interfaces.
  void Shutdown();
  void SetNotify(UINT message, HWND window);

  ISimpleAudioVolume* SessionVolume() const { return m_sessionVolume; }
  IAudioEndpointVolume* EndpointVolume() const { return m_endpointVolume; }

  // IUnknown (IAudioSessionEvents and IUnknown only).
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IAudioSessionEvents
  STDMETHODIMP OnDisplayNameChanged(LPCWSTR name, LPCGUID context) override;
  STDMETHODIMP OnIconPathChanged(LPCWSTR path, LPCGUID context) override;
  STDMETHODIMP OnSimpleVolumeChanged(float volume, BOOL mute, LPCGUID context) override;
  STDMETHODIMP OnChannelVolumeChanged(DWORD count, float volumes[], DWORD changed, LPCGUID context) override;
  STDMETHODIMP OnGroupingParamChanged(LPCGUID grouping, LPCGUID context) override;
  STDMETHODIMP OnStateChanged(AudioSessionState state) override;
  STDMETHODIMP OnSessionDisconnected(AudioSessionDisconnectReason reason) override;

  // IAudioEndpointVolumeCallback
  STDMETHODIMP OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override;

 private:
  virtual ~UINT6SoundCtrl();
  void PostNotify();

  IMMDeviceEnumerator* m_enumerator = nullptr;
  IMMDevice* m_device = nullptr;
  IAudioSessionManager* m_sessionManager = nullptr;
  IAudioSessionControl* m_sessionControl = nullptr;
  ISimpleAudioVolume* m_sessionVolume = nullptr;
  IAudioEndpointVolume* m_endpointVolume = nullptr;
  bool m_sessionRegistered = false;
  bool m_endpointRegistered = false;
  HWND m_notifyWindow = nullptr;
  UINT m_notifyMessage = 0;
  LONG m_refCount = 0;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_UINT6_SOUND_CTRL_H_
