/*
 * Tells which platform the library was built for and turns platform values into names. The choice
 * is made by the preprocessor, so nothing is probed at run time, and the exported class simply
 * forwards to the KVPlatform it owns.
 */
#include "runtime/KVPlatformAPI.h"

namespace tvk {

// The order of the tests matters: Android compilers define __linux__ as well, so the Android
// branches must come before the Linux one, and each arm64 test before its general fallback.
KVPlatformType KVPlatform::getPlatformType() const {
#if defined(_WIN32)
    return KV_PLATFORM_WINDOWS_X64;
#elif defined(__APPLE__) && defined(__aarch64__)
    return KV_PLATFORM_DARWIN_ARM64;
#elif defined(__APPLE__)
    return KV_PLATFORM_DARWIN_X64;
#elif defined(__ANDROID__) && defined(__aarch64__)
    return KV_PLATFORM_ANDROID_ARM64_V8A;
#elif defined(__ANDROID__)
    return KV_PLATFORM_ANDROID_ARMEABI_V7A;
#elif defined(__linux__) && defined(__aarch64__)
    return KV_PLATFORM_LINUX_ARM64;
#else
    return KV_PLATFORM_LINUX_X64;
#endif
}

// The labels repeat the enum's numbers, so both must change together; 3 gives "linux-x64", while 0
// or 9 gives "unknown".
std::string KVPlatform::getPlatformName(KVPlatformType type) const {
    switch (static_cast<int>(type)) {
        case 1: return "darwin-x64";
        case 2: return "darwin-arm64";
        case 3: return "linux-x64";
        case 4: return "linux-arm64";
        case 5: return "ios-arm64";
        case 6: return "android-arm64-v8a";
        case 7: return "android-armeabi-v7a";
        case 8: return "windows-x64";
        default: return "unknown";
    }
}

KVPlatformAPI::KVPlatformAPI() : platform_(std::make_unique<KVPlatform>()) {}
KVPlatformAPI::~KVPlatformAPI() = default;
KVPlatformType KVPlatformAPI::getPlatformType() const { return platform_->getPlatformType(); }
std::string KVPlatformAPI::getPlatformName(KVPlatformType type) const { return platform_->getPlatformName(type); }

}  // namespace tvk
