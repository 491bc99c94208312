// The product engine detects faces with the face-detection component.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/SDK.h"
#include "kvtest/photos.h"
#include "runtime/KVLog.h"

using namespace tvk;

// Takes the engine through a real init and one frame of a photograph, and checks that the detector
// was set up and finds the three faces. The data directory carries the process id, so test
// processes running at once do not share it. The error output of init is captured to look for the
// detector's message and to explain a failure.
TEST(ProductEngine, DetectsFacesWithTheDetectionComponent) {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-product-detector-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block destroys the engine before its data directory is removed below.
        SDK sdk;
        sdk.set_neutral_data_directory(dir.string());
        sdk.set_min_process_time(0);
        ::testing::internal::CaptureStderr();
        const int code = sdk.init();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Face Detector not initialized"), std::string::npos) << err;
        ASSERT_EQ(code, 0) << err;

        // Three faces, enlarged so that each passes the minimum diagonal.
        cv::Mat photo = cv::imread(kvtest::face_photo("2008_002506.jpg"));
        ASSERT_FALSE(photo.empty());
        cv::Mat frame;
        cv::resize(photo, frame, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
        sdk.set_image(frame, 1.0f);
        // The level is saved and put back, since it is a setting of the whole process.
        const auto level = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
        sdk.run();
        KVLogAPI::SetLogLevel(level);
        EXPECT_TRUE(sdk.lastDetection().valid);
        EXPECT_EQ(sdk.lastDetection().boxes.size(), 3u);
    }
    std::filesystem::remove_all(dir);
}
