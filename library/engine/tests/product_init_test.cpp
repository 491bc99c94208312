// Initialising the product engine: every face slot shares what the first one decrypted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/SDK.h"
#include "runtime/KVLog.h"
#include "runtime/KVResource.h"

using namespace tvk;

TEST(ProductEngine, FiveFaceSlotsDecryptEachModelAndTableOnce) {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-product-init-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto level = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
    auto decryptionsOfInit = [&](int slots) {
        SDK sdk;
        sdk.set_neutral_data_directory(dir.string());
        EXPECT_EQ(sdk.set_max_faces_to_track(slots), 0);
        const size_t before = KVResource::decryptions();
        EXPECT_EQ(sdk.init(), 0);
        EXPECT_EQ(sdk.pipelines().size(), static_cast<size_t>(slots));
        return KVResource::decryptions() - before;
    };
    decryptionsOfInit(1);  // tables that components read once per process
    const size_t one = decryptionsOfInit(1);
    const size_t five = decryptionsOfInit(5);
    EXPECT_GT(one, 0u);
    EXPECT_EQ(five, one) << "the four more slots decrypted again";

    // A second init of the same engine (the desktop's initialize_sdk, again) keeps its pipelines
    // and makes a new detector, which shares the session of the one it replaces.
    SDK sdk;
    sdk.set_neutral_data_directory(dir.string());
    ASSERT_EQ(sdk.init(), 0);
    const size_t before = KVResource::decryptions();
    ASSERT_EQ(sdk.init(), 0);
    EXPECT_EQ(KVResource::decryptions(), before);
    KVLogAPI::SetLogLevel(level);
    std::filesystem::remove_all(dir);
}
