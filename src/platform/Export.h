// Marks a function exported from one of the system's shared libraries.
// Exports use C linkage and keep the names and parameter order their callers
// bind by name; everything else in a shared library stays hidden.
#pragma once

#if defined(_WIN32)
#define VL_EXPORT extern "C" __declspec(dllexport)
#else
#define VL_EXPORT extern "C" __attribute__((visibility("default")))
#endif
