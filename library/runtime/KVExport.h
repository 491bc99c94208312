#pragma once

// Marks the library's public classes and functions; everything else stays hidden.
#if defined(_WIN32)
#if defined(KV_QUORIN_BUILDING)
#define KV_EXPORT __declspec(dllexport)
#else
#define KV_EXPORT __declspec(dllimport)
#endif
#else
#define KV_EXPORT __attribute__((visibility("default")))
#endif
