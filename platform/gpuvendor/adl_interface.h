#ifndef PLATFORM_GPUVENDOR_ADL_INTERFACE_H_
#define PLATFORM_GPUVENDOR_ADL_INTERFACE_H_

// What the video card detection calls in the AMD display library. Every export
// uses the C calling convention; the memory callback it is given is __stdcall.
// Results: 0 is success, negative values are errors.

#ifdef __cplusplus
extern "C" {
#endif

#define QV_ADL_MAX_PATH 256
#define QV_ADL_OK 0
// The PCI vendor id of AMD as ADL reports it: the decimal number 1002.
#define QV_ADL_VENDOR_AMD 1002

typedef void*(__stdcall* QvAdlMallocCallback)(int size);

typedef struct QvAdlAdapterInfo {
  int iSize;
  int iAdapterIndex;
  char strUDID[QV_ADL_MAX_PATH];
  int iBusNumber;
  int iDeviceNumber;
  int iFunctionNumber;
  int iVendorID;
  char strAdapterName[QV_ADL_MAX_PATH];
  char strDisplayName[QV_ADL_MAX_PATH];
  int iPresent;
  int iExist;
  char strDriverPath[QV_ADL_MAX_PATH];
  char strDriverPathExt[QV_ADL_MAX_PATH];
  char strPNPString[QV_ADL_MAX_PATH];
  int iOSDisplayIndex;
} QvAdlAdapterInfo;

typedef struct QvAdlODParameterRange {
  int iMin;
  int iMax;
  int iStep;
} QvAdlODParameterRange;

// Clocks in units of 10 kHz.
typedef struct QvAdlAdapterODClockInfo {
  int iSize;
  int iFlags;
  QvAdlODParameterRange sMemoryClock;
  QvAdlODParameterRange sEngineClock;
} QvAdlAdapterODClockInfo;

typedef int (*QvAdlMainControlCreate)(QvAdlMallocCallback callback, int enumConnectedAdapters);
typedef int (*QvAdlMainControlDestroy)(void);
typedef int (*QvAdlAdapterNumberOfAdaptersGet)(int* count);
typedef int (*QvAdlAdapterAdapterInfoGet)(QvAdlAdapterInfo* info, int inputSize);
typedef int (*QvAdlAdapterActiveGet)(int adapterIndex, int* status);
typedef int (*QvAdlOverdriveCaps)(int adapterIndex, int* supported, int* enabled, int* version);
typedef int (*QvAdlDisplayODClockInfoGet)(int adapterIndex, QvAdlAdapterODClockInfo* info);

#ifdef __cplusplus
}
static_assert(sizeof(QvAdlAdapterInfo) == 1572, "the driver's adapter record");
static_assert(sizeof(QvAdlAdapterODClockInfo) == 32, "the driver's clock record");
#endif

#endif  // PLATFORM_GPUVENDOR_ADL_INTERFACE_H_
