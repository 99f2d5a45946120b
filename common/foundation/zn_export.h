#ifndef COMMON_FOUNDATION_ZN_EXPORT_H_
#define COMMON_FOUNDATION_ZN_EXPORT_H_

// ZN_API marks what Common.dll exports; the programs import the same names.
#if defined(ZN_COMMON_BUILD)
#define ZN_API __declspec(dllexport)
#else
#define ZN_API __declspec(dllimport)
#endif

#endif  // COMMON_FOUNDATION_ZN_EXPORT_H_
