#ifndef COMMON_HOOKS_ZN_HTTP_DOWNLOAD_CALLBACK_H_
#define COMMON_HOOKS_ZN_HTTP_DOWNLOAD_CALLBACK_H_

namespace ZnLib {

// What the caller of ZNHttpDownload implements to watch and steer a download.
// Called from the caller's thread and from every block thread at once, so an
// implementation must be thread-safe. The slot order is part of the binary
// interface: the two reserved slots are never called, and the destructor is
// not virtual so that it takes no slot.
class ZNHttpDownloadCallback {
 public:
  virtual void OnTotalSize(long long totalSize) = 0;
  // `increment` false: `bytes` is the absolute progress; true: bytes that
  // arrived now.
  virtual void OnProgress(long long bytes, bool increment) = 0;
  virtual void ReservedSlot1() {}
  // True asks every running step to stop.
  virtual bool IsStopRequested() = 0;
  virtual void ReservedSlot2() {}
  virtual void OnLogFile(const wchar_t* path) = 0;
  virtual void OnCacheFile(const wchar_t* path) = 0;
  virtual void OnTargetFile(const wchar_t* path) = 0;
  // 1 preparing, 2 connecting, 3 receiving: the highest among running blocks.
  virtual void OnState(int state) = 0;
  // 0 when a limit applies and has been written to `kilobytesPerSecond`;
  // anything else means no limit.
  virtual int GetSpeedLimit(int& kilobytesPerSecond) = 0;

 protected:
  ~ZNHttpDownloadCallback() = default;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_HTTP_DOWNLOAD_CALLBACK_H_
