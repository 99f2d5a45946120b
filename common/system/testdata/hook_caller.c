/* A library that imports HookTargetValue, so its import slot can be
 * patched, and lets the tests call through that slot. */
__declspec(dllimport) int HookTargetValue(void);

__declspec(dllexport) int CallHookTarget(void) { return HookTargetValue(); }
