/* A library that imports nothing hooked itself but brings in a library that
 * does, as its static dependency. */
__declspec(dllimport) int CallHookTarget(void);

__declspec(dllexport) int CallThroughCaller(void) { return CallHookTarget(); }
