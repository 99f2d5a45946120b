/* A library exporting the function the import-hook tests redirect. */
__declspec(dllexport) int HookTargetValue(void) { return 1; }
