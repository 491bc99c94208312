/*
 * Declares the platform values and an exported class that reports the build's platform and names
 * any given one.
 */
#pragma once

#include <memory>
#include <string>

#include "runtime/KVExport.h"

namespace tvk {

// Numbering starts at 1, so a zero value matches no platform.
enum KVPlatformType : int {
    KV_PLATFORM_DARWIN_X64 = 1,
    KV_PLATFORM_DARWIN_ARM64 = 2,
    KV_PLATFORM_LINUX_X64 = 3,
    KV_PLATFORM_LINUX_ARM64 = 4,
    KV_PLATFORM_IOS_ARM64 = 5,
    KV_PLATFORM_ANDROID_ARM64_V8A = 6,
    KV_PLATFORM_ANDROID_ARMEABI_V7A = 7,
    KV_PLATFORM_WINDOWS_X64 = 8,
};

class KVPlatform {
public:
    KVPlatformType getPlatformType() const;
    std::string getPlatformName(KVPlatformType type) const;
};

class KV_EXPORT KVPlatformAPI {
public:
    KVPlatformAPI();
    ~KVPlatformAPI();
    KVPlatformType getPlatformType() const;
    std::string getPlatformName(KVPlatformType type) const;

private:
    // Sole ownership makes the exported class non-copyable.
    std::unique_ptr<KVPlatform> platform_;
};

}  // namespace tvk
