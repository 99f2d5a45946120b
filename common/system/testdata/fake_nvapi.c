/* A stand-in NVAPI library for the video card tests, answering the query
 * interface calls the detection makes. QV_FAKE_NVAPI chooses the answers:
 *   ok            one GPU; first P-state clocks: graphics 900000, memory
 *                 1400000, processor 1600000 kHz
 *   fail          the P-states 2.0 call fails
 *   nopstates     no P-states
 *   hostile_gpus  a GPU count beyond the handle array
 *   hostile_clocks a clock count beyond the record's clock array
 * Record calls fail unless the version word is the record's size and
 * version, as the driver checks. A call made is appended as a line to the
 * file QV_FAKE_NVAPI_LOG when that is set, and so is "freed" when the
 * library is unloaded before its process ends. */
#include <stdint.h>
#include <string.h>
#include <windows.h>

#include "platform/gpuvendor/nvapi_interface.h"

static int Mode(const char* name) {
  char value[32] = {0};
  GetEnvironmentVariableA("QV_FAKE_NVAPI", value, sizeof(value));
  return strcmp(value, name) == 0;
}

static void Log(const char* call) {
  char path[MAX_PATH] = {0};
  HANDLE file;
  DWORD written = 0;
  if (GetEnvironmentVariableA("QV_FAKE_NVAPI_LOG", path, sizeof(path)) == 0) return;
  file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteFile(file, call, (DWORD)strlen(call), &written, NULL);
  WriteFile(file, "\n", 1, &written, NULL);
  CloseHandle(file);
}

static int g_gpu;

static int Initialize(void) { Log("initialize"); return 0; }
static int ErrorMessage(int status, QvNvShortString text) {
  (void)status;
  Log("error_message");
  strcpy(text, "stand-in failure");
  return 0;
}
static int VersionString(QvNvShortString text) { strcpy(text, "Stand-in NVAPI"); return 0; }
static int EnumGpus(QvNvPhysicalGpuHandle handles[QV_NVAPI_MAX_PHYSICAL_GPUS], uint32_t* count) {
  handles[0] = &g_gpu;
  *count = Mode("hostile_gpus") ? 5000u : 1u;
  return 0;
}
static int FullName(QvNvPhysicalGpuHandle gpu, QvNvShortString name) {
  if (gpu != &g_gpu) return -5;
  strcpy(name, "Stand-in GeForce");
  return 0;
}
static int PstatesInfo(QvNvPhysicalGpuHandle gpu, QvNvPstatesInfoV2* info, uint32_t flags) {
  if (gpu != &g_gpu || info->version != QV_NVAPI_PSTATES_INFO_VER2 || flags != 2) return -9;
  info->numPstates = 1;
  return 0;
}
static void SetClock(QvNvPstates20ClockEntry* clock, uint32_t domain, uint32_t kHz) {
  clock->domainId = domain;
  clock->data[0] = kHz;
}
static int Pstates20(QvNvPhysicalGpuHandle gpu, QvNvPstates20InfoV1* info) {
  Log("pstates20");
  if (gpu != &g_gpu || info->version != QV_NVAPI_PSTATES20_INFO_VER1) return -9;
  if (Mode("fail")) return -1;
  if (Mode("nopstates")) return 0;
  info->numPstates = 1;
  info->numClocks = Mode("hostile_clocks") ? 0xffffffffu : 3u;
  SetClock(&info->pstates[0].clocks[0], 0, 900000);
  SetClock(&info->pstates[0].clocks[1], QV_NVAPI_CLOCK_MEMORY, 1400000);
  SetClock(&info->pstates[0].clocks[2], QV_NVAPI_CLOCK_PROCESSOR, 1600000);
  return 0;
}

__declspec(dllexport) void* nvapi_QueryInterface(uint32_t id) {
  switch (id) {
    case QV_NVAPI_ID_INITIALIZE: return (void*)&Initialize;
    case QV_NVAPI_ID_GET_ERROR_MESSAGE: return (void*)&ErrorMessage;
    case QV_NVAPI_ID_GET_INTERFACE_VERSION_STRING: return (void*)&VersionString;
    case QV_NVAPI_ID_ENUM_PHYSICAL_GPUS: return (void*)&EnumGpus;
    case QV_NVAPI_ID_GPU_GET_FULL_NAME: return (void*)&FullName;
    case QV_NVAPI_ID_GPU_GET_PSTATES_INFO_EX: return (void*)&PstatesInfo;
    case QV_NVAPI_ID_GPU_GET_PSTATES20: return (void*)&Pstates20;
    default: return NULL;
  }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  /* A null `reserved` on detach: FreeLibrary, not the end of the process. */
  if (reason == DLL_PROCESS_DETACH && reserved == NULL) Log("freed");
  return TRUE;
}
