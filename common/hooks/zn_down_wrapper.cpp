/*
 * Loads a library at run time and fills one function pointer per exported name, so that a failed
 * load or an absent export leaves null pointers instead of stopping construction.
 */
#include "common/hooks/zn_down_wrapper.h"

namespace ZnLib {

namespace {

// Fn must match the export's real signature and calling convention, since the casts check nothing;
// the step through void* keeps compilers from warning about unlike function types.
template <class Fn>
Fn Bind(HMODULE module, const char* name) {
  return module != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                           : nullptr;
}

}  // namespace

// With this flag the libraries that the engine depends on are searched for in the folder of path,
// which has to be absolute for that.
DownWrapper::DownWrapper(const std::wstring& path)
    : m_module(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
  XL_Init = Bind<InitFn>(m_module, "XL_Init");
  XL_UnInit = Bind<UnInitFn>(m_module, "XL_UnInit");
  XL_CreateTask = Bind<CreateTaskFn>(m_module, "XL_CreateTask");
  XL_DeleteTask = Bind<TaskFn>(m_module, "XL_DeleteTask");
  XL_StartTask = Bind<TaskFn>(m_module, "XL_StartTask");
  XL_StopTask = Bind<TaskFn>(m_module, "XL_StopTask");
  XL_QueryTaskInfo = Bind<QueryTaskInfoFn>(m_module, "XL_QueryTaskInfo");
  XL_QueryTaskInfoEx = Bind<QueryTaskInfoFn>(m_module, "XL_QueryTaskInfoEx");
  XL_SetSpeedLimit = Bind<SpeedLimitFn>(m_module, "XL_SetSpeedLimit");
  XL_SetUploadSpeedLimit = Bind<UploadSpeedLimitFn>(m_module, "XL_SetUploadSpeedLimit");
  XL_DelTempFile = Bind<DelTempFileFn>(m_module, "XL_DelTempFile");
  XL_SetProxy = Bind<AnyFn>(m_module, "XL_SetProxy");
  XL_SetUserAgent = Bind<AnyFn>(m_module, "XL_SetUserAgent");
  XL_GetFileSizeWithUrl = Bind<AnyFn>(m_module, "XL_GetFileSizeWithUrl");
  XL_ParseThunderPrivateUrl = Bind<AnyFn>(m_module, "XL_ParseThunderPrivateUrl");
  XL_SetAdditionInfo = Bind<AnyFn>(m_module, "XL_SetAdditionInfo");
  XL_SetFileIdAndSize = Bind<AnyFn>(m_module, "XL_SetFileIdAndSize");
}

DownWrapper::~DownWrapper() {
  // The bound pointers must not be called after this, as the library may be unloaded.
  if (m_module != nullptr) FreeLibrary(m_module);
}

bool DownWrapper::IsLoaded() const { return m_module != nullptr; }

}  // namespace ZnLib
