/*
 * Describes just enough of the NVAPI driver library to call it without its own headers. A caller
 * loads the library by name, resolves the one exported entry, asks it for each call by id and
 * casts the result to the matching function pointer type. The P-state records are exchanged with
 * the driver as raw memory, so their layout must agree with it byte for byte; the asserts at the
 * end check the sizes in C++ builds.
 */
#ifndef PLATFORM_GPUVENDOR_NVAPI_INTERFACE_H_
#define PLATFORM_GPUVENDOR_NVAPI_INTERFACE_H_

// What the video card detection calls in NVAPI. The library exports one entry,
// nvapi_QueryInterface, which maps a call id to the call; every call uses the
// C calling convention and returns 0 on success, a negative status otherwise.
// Records carry a version word: their size in the low 16 bits, the record
// version above.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN64)
#define QV_NVAPI_LIBRARY L"nvapi64.dll"
#else
#define QV_NVAPI_LIBRARY L"nvapi.dll"
#endif
#define QV_NVAPI_ENTRY "nvapi_QueryInterface"

#define QV_NVAPI_OK 0
#define QV_NVAPI_MAX_PHYSICAL_GPUS 64
#define QV_NVAPI_SHORT_STRING 64

#define QV_NVAPI_ID_INITIALIZE 0x0150E828u
#define QV_NVAPI_ID_GET_ERROR_MESSAGE 0x6C2D048Cu
#define QV_NVAPI_ID_GET_INTERFACE_VERSION_STRING 0x01053FA5u
#define QV_NVAPI_ID_ENUM_PHYSICAL_GPUS 0xE5AC921Fu
#define QV_NVAPI_ID_GPU_GET_FULL_NAME 0xCEEE8E9Fu
#define QV_NVAPI_ID_GPU_GET_PSTATES_INFO_EX 0x843C0256u
#define QV_NVAPI_ID_GPU_GET_PSTATES20 0x6FF81213u

// Clock domains.
#define QV_NVAPI_CLOCK_MEMORY 4
#define QV_NVAPI_CLOCK_PROCESSOR 7

// The driver tells record layouts apart by this word, so it has to be set before the call.
// QvNvPstates20InfoV1 takes 7316 bytes (0x1C94), which with version 1 gives 0x00011C94. A record
// of 65536 bytes or more would spill into the version bits.
#define QV_NVAPI_VERSION(type, version) ((uint32_t)(sizeof(type) | ((version) << 16)))

typedef void* QvNvPhysicalGpuHandle;
// As a function parameter this array type decays to char*, so the compiler does not check the
// length; pass a buffer of the full 64 characters.
typedef char QvNvShortString[QV_NVAPI_SHORT_STRING];

#define QV_NVAPI_MAX_PSTATES 16
#define QV_NVAPI_MAX_PSTATE_CLOCKS 32
#define QV_NVAPI_MAX_PSTATE_VOLTAGES 16

// The nested arrays have a fixed capacity, so unused entries still take up room: 20 bytes of
// header and 16 states of 584 bytes make 9364.
typedef struct QvNvPstatesInfoV2 {
  uint32_t version;
  uint32_t flags;
  uint32_t numPstates;
  uint32_t numClocks;
  uint32_t numVoltages;
  struct {
    uint32_t pstateId;
    uint32_t flags;
    struct {
      uint32_t domainId;
      uint32_t flags;
      uint32_t freq;  // kHz
    } clocks[QV_NVAPI_MAX_PSTATE_CLOCKS];
    struct {
      uint32_t domainId;
      uint32_t flags;
      uint32_t mvolt;
    } voltages[QV_NVAPI_MAX_PSTATE_VOLTAGES];
  } pstates[QV_NVAPI_MAX_PSTATES];
} QvNvPstatesInfoV2;
#define QV_NVAPI_PSTATES_INFO_VER2 QV_NVAPI_VERSION(QvNvPstatesInfoV2, 2)

#define QV_NVAPI_MAX_PSTATES20 16
#define QV_NVAPI_MAX_PSTATES20_CLOCKS 8
#define QV_NVAPI_MAX_PSTATES20_BASE_VOLTAGES 4

typedef struct QvNvPstates20ParamDelta {
  int32_t value;
  int32_t min;
  int32_t max;
} QvNvPstates20ParamDelta;

// The data words stand in for a union: five cover the longer range form, while a single frequency
// uses only data[0].
typedef struct QvNvPstates20ClockEntry {
  uint32_t domainId;
  uint32_t typeId;  // 0 a single frequency, 1 a range
  uint32_t flags;
  QvNvPstates20ParamDelta freqDelta_kHz;
  // single: freq_kHz; range: min, max, voltage domain, min and max voltage.
  uint32_t data[5];
} QvNvPstates20ClockEntry;

typedef struct QvNvPstates20BaseVoltage {
  uint32_t domainId;
  uint32_t flags;
  uint32_t volt_uV;
  QvNvPstates20ParamDelta voltDelta_uV;
} QvNvPstates20BaseVoltage;

typedef struct QvNvPstates20InfoV1 {
  uint32_t version;
  uint32_t flags;
  uint32_t numPstates;
  uint32_t numClocks;
  uint32_t numBaseVoltages;
  struct {
    uint32_t pstateId;
    uint32_t flags;
    QvNvPstates20ClockEntry clocks[QV_NVAPI_MAX_PSTATES20_CLOCKS];
    QvNvPstates20BaseVoltage baseVoltages[QV_NVAPI_MAX_PSTATES20_BASE_VOLTAGES];
  } pstates[QV_NVAPI_MAX_PSTATES20];
} QvNvPstates20InfoV1;
#define QV_NVAPI_PSTATES20_INFO_VER1 QV_NVAPI_VERSION(QvNvPstates20InfoV1, 1)

// The returned pointer carries no type, so the id and the function type it is cast to must be
// paired by hand.
typedef void* (*QvNvQueryInterface)(uint32_t id);
typedef int (*QvNvInitialize)(void);
typedef int (*QvNvGetErrorMessage)(int status, QvNvShortString text);
typedef int (*QvNvGetInterfaceVersionString)(QvNvShortString text);
typedef int (*QvNvEnumPhysicalGPUs)(QvNvPhysicalGpuHandle handles[QV_NVAPI_MAX_PHYSICAL_GPUS],
                                    uint32_t* count);
typedef int (*QvNvGpuGetFullName)(QvNvPhysicalGpuHandle gpu, QvNvShortString name);
typedef int (*QvNvGpuGetPstatesInfoEx)(QvNvPhysicalGpuHandle gpu, QvNvPstatesInfoV2* info,
                                       uint32_t flags);
typedef int (*QvNvGpuGetPstates20)(QvNvPhysicalGpuHandle gpu, QvNvPstates20InfoV1* info);

#ifdef __cplusplus
}
static_assert(sizeof(QvNvPstates20InfoV1) == 7316, "the driver's P-states 2.0 record");
static_assert(sizeof(QvNvPstatesInfoV2) == 9364, "the driver's P-state record");
#endif

#endif  // PLATFORM_GPUVENDOR_NVAPI_INTERFACE_H_
