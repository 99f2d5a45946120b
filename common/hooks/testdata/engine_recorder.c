/* A stand-in of the outside download engine for the wrapper's tests: it
   keeps the task record it got, answers the task information a test sets
   and counts calls. Built twice: whole, and with ENGINE_PARTIAL lacking
   "XL_StartTask", "XL_QueryTaskInfoEx" and "XL_DelTempFile". */
#include <windows.h>
#include <string.h>

#define EXPORT __declspec(dllexport)

/* These values index g_counts, and callers of Recorder_Count pass them as plain numbers, so
   reordering them changes what a test reads: kInit is 0, kDelTemp is 9, and kCalls, 10, is the
   array's size. */
enum { kInit, kUnInit, kCreate, kDelete, kStart, kStop, kQueryEx, kSpeed, kUpload, kDelTemp, kCalls };

static unsigned char g_record[26564];
static int g_counts[kCalls];
/* Slot 0 holds the download limit; slots 1 and 2 hold the two upload arguments in order. */
static int g_limits[3];
static unsigned long long g_total, g_done;
static int g_speed;
static int g_infoVersion;
/* Starts above zero so that a created task's handle isn't null; successive tasks get 0x100, 0x101
   and so on. */
static INT_PTR g_nextTask = 0x100;
static BOOL g_stopResult = TRUE;

EXPORT BOOL XL_Init(void) { g_counts[kInit]++; return TRUE; }
EXPORT BOOL XL_UnInit(void) { g_counts[kUnInit]++; return TRUE; }
EXPORT HANDLE XL_CreateTask(void* record) {
  g_counts[kCreate]++;
  /* Copies the full fixed size whatever the caller filled in, so the record must be at least 26564
     bytes long. */
  memcpy(g_record, record, sizeof(g_record));
  return (HANDLE)(g_nextTask++);
}
EXPORT BOOL XL_DeleteTask(HANDLE task) { (void)task; g_counts[kDelete]++; return TRUE; }
EXPORT BOOL XL_StopTask(HANDLE task) { (void)task; g_counts[kStop]++; return g_stopResult; }
EXPORT BOOL XL_QueryTaskInfo(HANDLE task, void* info) { (void)task; (void)info; return FALSE; }
EXPORT void XL_SetSpeedLimit(int kilobytes) { g_counts[kSpeed]++; g_limits[0] = kilobytes; }
EXPORT void XL_SetUploadSpeedLimit(int a, int b) {
  g_counts[kUpload]++;
  g_limits[1] = a;
  g_limits[2] = b;
}
EXPORT BOOL XL_SetProxy(void) { return TRUE; }
EXPORT BOOL XL_SetUserAgent(void) { return TRUE; }
EXPORT BOOL XL_GetFileSizeWithUrl(void) { return TRUE; }
EXPORT BOOL XL_ParseThunderPrivateUrl(void) { return TRUE; }
EXPORT BOOL XL_SetAdditionInfo(void) { return TRUE; }
EXPORT BOOL XL_SetFileIdAndSize(void) { return TRUE; }

#ifndef ENGINE_PARTIAL
EXPORT BOOL XL_StartTask(HANDLE task) { (void)task; g_counts[kStart]++; return TRUE; }
EXPORT BOOL XL_QueryTaskInfoEx(HANDLE task, unsigned char* info) {
  (void)task;
  g_counts[kQueryEx]++;
  /* The version is read from the caller's first 4 bytes; only the three fields below are written,
     the last ending at byte 1156, and the rest stays as it came. */
  memcpy(&g_infoVersion, info, 4);
  memcpy(info + 1048, &g_total, 8);
  memcpy(info + 1056, &g_done, 8);
  memcpy(info + 1152, &g_speed, 4);
  return TRUE;
}
EXPORT BOOL XL_DelTempFile(void* record) {
  g_counts[kDelTemp]++;
  /* Overwrites the record kept by XL_CreateTask. */
  memcpy(g_record, record, sizeof(g_record));
  return TRUE;
}
#endif

/* What the tests read and set. */
EXPORT int Recorder_Count(int call) { return g_counts[call]; }
/* Points at the live buffer, so a later create or temp-file deletion changes what it shows. */
EXPORT const unsigned char* Recorder_Record(void) { return g_record; }
EXPORT int Recorder_Limit(int which) { return g_limits[which]; }
EXPORT int Recorder_InfoVersion(void) { return g_infoVersion; }
EXPORT void Recorder_SetInfo(unsigned long long total, unsigned long long done, int speed) {
  g_total = total;
  g_done = done;
  g_speed = speed;
}
/* A FALSE result still counts as a stop call. */
EXPORT void Recorder_SetStopResult(BOOL result) { g_stopResult = result; }
