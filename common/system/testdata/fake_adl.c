/* A stand-in AMD display library for the video card tests. What it answers
 * is chosen by the environment variable QV_FAKE_ADL of the process:
 *   ok        three adapters: an inactive AMD one, an active one of another
 *             vendor, an active AMD one (index 7) with clocks of 120000 and
 *             85000 (units of 10 kHz) for memory and engine
 *   fail      ADL_Main_Control_Create fails
 *   hostile   a huge adapter count
 *   negative  a negative adapter count
 *   noactive  AMD adapters, none active
 *   minusone  the active AMD adapter has the index -1 (the clock call would
 *             answer for any index)
 * The clock call fails unless the record's size word is the record's size. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "platform/gpuvendor/adl_interface.h"

static QvAdlMallocCallback g_alloc;

static int Mode(const char* name) {
  char value[32] = {0};
  GetEnvironmentVariableA("QV_FAKE_ADL", value, sizeof(value));
  return strcmp(value, name) == 0;
}

__declspec(dllexport) int ADL_Main_Control_Create(QvAdlMallocCallback callback, int connected) {
  if (Mode("fail") || callback == NULL || connected != 1) return -1;
  g_alloc = callback;
  /* The callback must be callable with the driver's convention. */
  void* probe = g_alloc(16);
  if (probe == NULL) return -1;
  free(probe);
  return 0;
}

__declspec(dllexport) int ADL_Main_Control_Destroy(void) { return 0; }

__declspec(dllexport) int ADL_Adapter_NumberOfAdapters_Get(int* count) {
  if (Mode("hostile")) *count = 0x7fffffff;
  else if (Mode("negative")) *count = -3;
  else *count = 3;
  return 0;
}

__declspec(dllexport) int ADL_Adapter_AdapterInfo_Get(QvAdlAdapterInfo* info, int size) {
  int i;
  if (size != (int)(3 * sizeof(QvAdlAdapterInfo))) return -1;
  for (i = 0; i < 3; ++i) {
    info[i].iSize = sizeof(QvAdlAdapterInfo);
    info[i].iAdapterIndex = 5 + i;
    info[i].iVendorID = i == 1 ? 4318 : QV_ADL_VENDOR_AMD;
    strcpy(info[i].strAdapterName, "Stand-in Radeon");
  }
  if (Mode("minusone")) info[2].iAdapterIndex = -1;
  return 0;
}

__declspec(dllexport) int ADL_Adapter_Active_Get(int index, int* status) {
  if (Mode("noactive")) *status = 0;
  else *status = index != 5;
  return 0;
}

__declspec(dllexport) int ADL_Overdrive_Caps(int index, int* supported, int* enabled, int* version) {
  (void)index;
  *supported = 1;
  *enabled = 1;
  *version = 5;
  return 0;
}

__declspec(dllexport) int ADL_Display_ODClockInfo_Get(int index, QvAdlAdapterODClockInfo* info) {
  if ((index != 7 && !Mode("minusone")) || info->iSize != (int)sizeof(QvAdlAdapterODClockInfo)) return -1;
  info->sMemoryClock.iMin = 30000;
  info->sMemoryClock.iMax = 120000;
  info->sEngineClock.iMin = 30000;
  info->sEngineClock.iMax = 85000;
  return 0;
}
