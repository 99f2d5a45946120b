/* A library whose exported functions hand out version texts. */
#include <stddef.h>

__declspec(dllexport) const char* AnsiVersion(void) { return "7.1"; }
__declspec(dllexport) const wchar_t* WideVersion(void) { return L"7.2.0"; }
__declspec(dllexport) const char* NoVersion(void) { return NULL; }
