/* Stands in for PhysXLoader.dll: a version resource and, unless built with
 * QV_NO_ENTRY, the SDK's entry point. */
#ifndef QV_NO_ENTRY
__declspec(dllexport) void* NxCreatePhysicsSDK(unsigned version) {
  (void)version;
  return 0;
}
#else
int zn_physx_loader_marker = 1;
#endif
