#ifndef COMMON_HOOKS_ZN_DOWN_WRAPPER_H_
#define COMMON_HOOKS_ZN_DOWN_WRAPPER_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The outside download engine loaded from a path the caller names, with its
// entry points bound by name. A missing entry point stays null and every
// call through it is skipped by the caller and counts as failed.
class ZN_API DownWrapper {
 public:
  using InitFn = BOOL (*)();
  using UnInitFn = BOOL (*)();
  using CreateTaskFn = HANDLE (*)(void* taskParameters);
  using TaskFn = BOOL (*)(HANDLE task);
  using QueryTaskInfoFn = BOOL (*)(HANDLE task, void* info);
  using SpeedLimitFn = void (*)(int kilobytes);
  using UploadSpeedLimitFn = void (*)(int kilobytes, int kilobytesAgain);
  using DelTempFileFn = BOOL (*)(void* taskParameters);
  using AnyFn = void (*)();

  // Loads the engine; IsLoaded tells whether that worked.
  explicit DownWrapper(const std::wstring& path);
  virtual ~DownWrapper();

  DownWrapper(const DownWrapper&) = delete;
  DownWrapper& operator=(const DownWrapper&) = delete;

  bool IsLoaded() const;

  InitFn XL_Init;
  UnInitFn XL_UnInit;
  CreateTaskFn XL_CreateTask;
  TaskFn XL_DeleteTask;
  TaskFn XL_StartTask;
  TaskFn XL_StopTask;
  QueryTaskInfoFn XL_QueryTaskInfo;
  QueryTaskInfoFn XL_QueryTaskInfoEx;
  SpeedLimitFn XL_SetSpeedLimit;
  UploadSpeedLimitFn XL_SetUploadSpeedLimit;
  DelTempFileFn XL_DelTempFile;
  AnyFn XL_SetProxy;
  AnyFn XL_SetUserAgent;
  AnyFn XL_GetFileSizeWithUrl;
  AnyFn XL_ParseThunderPrivateUrl;
  AnyFn XL_SetAdditionInfo;
  AnyFn XL_SetFileIdAndSize;

 private:
  HMODULE m_module;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_DOWN_WRAPPER_H_
