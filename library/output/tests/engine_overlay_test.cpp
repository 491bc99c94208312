// The engine's and the facade's overlay: canvas letterboxing, nothing before init, and mirroring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/QuorinAPI.h"
#include "components/KVAttentionAPI.h"
#include "engine/SDK.h"
#include "engine/tests/engine_doubles.h"
#include "kvtest/files.h"
#include "kvtest/log_level.h"
#include "output/MultiFaceOverlayRenderer.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using namespace testing_doubles;

class EngineOverlayTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::fresh_test_dir("kv_overlay"); }
    void TearDown() override {
        sdk_.reset();
        fs::remove_all(dir_);
    }
    SDK& make(bool initialise) {
        sdk_ = std::make_unique<SDK>(fixture_.factories());
        fixture_.script->ctx = &sdk_->context();
        sdk_->set_neutral_data_directory((dir_ / "neutral").string());
        sdk_->set_min_process_time(0.0f);
        if (initialise) {
            EXPECT_EQ(sdk_->init(), 0);
        }
        return *sdk_;
    }

    EngineFixture fixture_;
    std::unique_ptr<SDK> sdk_;
    kvtest::LogLevel level_{KV_LOG_ERRORS};
    fs::path dir_;
};

TEST_F(EngineOverlayTest, ProductFactoryDrawsWithTheMultiFaceRenderer) {
    SDK& sdk = make(true);
    EXPECT_NE(dynamic_cast<MultiFaceOverlayRenderer*>(sdk.overlayRenderer()), nullptr);
}

TEST_F(EngineOverlayTest, OverlayBeforeInitDrawsNothing) {
    SDK& sdk = make(false);
    sdk.set_overlay_canvas_size(1280, 720);
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    const uchar* data = image.data;
    sdk.overlay(image, true);
    EXPECT_EQ(image.data, data);
    EXPECT_EQ(image.size(), cv::Size(640, 480));
    EXPECT_EQ(cv::countNonZero(image.reshape(1) != 90), 0);
}

TEST_F(EngineOverlayTest, CanvasLetterboxesTheFrame) {
    SDK& sdk = make(true);
    sdk.set_overlay_canvas_size(1280, 720);
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    sdk.set_image(frame, 1.0f);
    sdk.run();
    cv::Mat image(480, 640, CV_8UC4, cv::Scalar(90, 90, 90, 255));
    sdk.overlay(image, true);
    ASSERT_EQ(image.size(), cv::Size(1280, 720));
    ASSERT_EQ(image.type(), CV_8UC4);
    // The frame fills 960 x 720 from x 160; the bars either side stay black (below the timing lines).
    const cv::Rect left(0, 60, 160, 660), right(1120, 220, 160, 500), inside(162, 230, 956, 488);
    EXPECT_EQ(cv::countNonZero(image(left).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(image(right).reshape(1)), 0);
    EXPECT_EQ(cv::norm(image(inside), cv::Mat(inside.size(), CV_8UC4, cv::Scalar(90, 90, 90, 255)), cv::NORM_INF), 0.0);
    EXPECT_EQ(image.at<cv::Vec4b>(400, 160), cv::Vec4b(90, 90, 90, 255));
    EXPECT_EQ(image.at<cv::Vec4b>(400, 159), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec4b>(400, 1119), cv::Vec4b(90, 90, 90, 255));
    // Timing lines are white text at the top left.
    EXPECT_GT(cv::countNonZero(image(cv::Rect(10, 5, 300, 45)).reshape(1) == 255), 50);

    // Without fitting the image keeps its size.
    cv::Mat plain(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    sdk.overlay(plain, false);
    EXPECT_EQ(plain.size(), cv::Size(640, 480));
}

// The product facade: the attention panel sits at the right; with mirroring the caller sees it at the left.
TEST_F(EngineOverlayTest, MirroringMovesTheAttentionPanel) {
    QuorinAPI api;
    api.set_neutral_data_directory((dir_ / "facade").string());
    api.set_log_level(KV_LOG_ERRORS);
    ASSERT_EQ(api.init(), 0);
    const cv::Rect right_panel(1280 - 290, 150, 270, 55), left_panel(20, 150, 270, 55);
    for (bool mirror : {false, true}) {
        cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
        api.overlay(1280, 720, image.data, QuorinImageType(1001), mirror);
        const cv::Rect& dark = mirror ? left_panel : right_panel;
        const cv::Rect& clear = mirror ? right_panel : left_panel;
        EXPECT_NEAR(cv::mean(image(dark))[0], 100.0, 2.0) << "mirror " << mirror;
        EXPECT_EQ(cv::mean(image(clear))[0], 200.0) << "mirror " << mirror;
    }
}

// Before any face the first pipeline's attention component draws the empty diagram: the built-in
// areas as yellow outlines and the camera as a blue dot at the panel's centre, at the panel's own
// scale (59 pixels per metre), so the whole diagram fits the 290 x 200 panel.
TEST_F(EngineOverlayTest, AttentionPanelDrawsTheAreasAtThePanelScale) {
    QuorinAPI api;
    api.set_neutral_data_directory((dir_ / "facade").string());
    api.set_log_level(KV_LOG_ERRORS);
    ASSERT_EQ(api.init(), 0);
    cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
    api.overlay(1280, 720, image.data, QuorinImageType(1001), false);
    const cv::Rect panel(1280 - 300, 10, 290, 200);
    const cv::Point centre(panel.x + 145, panel.y + 100);
    EXPECT_EQ(image.at<cv::Vec3b>(centre), cv::Vec3b(255, 0, 0));

    KVAttentionAPI reference;
    ASSERT_EQ(reference.init(), 0);
    const std::vector<ObjectPosition> areas = reference.get_object_positions();
    ASSERT_FALSE(areas.empty());
    const double scale = 59;
    cv::Rect expected;
    for (const ObjectPosition& area : areas)
        for (const auto& c : area.corners) {
            const cv::Point p(centre.x + static_cast<int>(scale * c[1] + 200) - 200,
                              centre.y + static_cast<int>(-scale * c[2] + 200) - 200);
            expected = expected.area() == 0 ? cv::Rect(p, cv::Size(1, 1)) : (expected | cv::Rect(p, cv::Size(1, 1)));
        }
    ASSERT_TRUE((expected & panel) == expected) << "the built-in areas fit the panel";

    cv::Mat yellow;
    cv::inRange(image, cv::Scalar(0, 150, 150), cv::Scalar(110, 255, 255), yellow);
    ASSERT_GT(cv::countNonZero(yellow), 100);
    const cv::Rect drawn = cv::boundingRect(yellow);
    EXPECT_NEAR(drawn.x, expected.x, 2);
    EXPECT_NEAR(drawn.y, expected.y, 2);
    EXPECT_NEAR(drawn.br().x, expected.br().x, 2);
    EXPECT_NEAR(drawn.br().y, expected.br().y, 2);
}

}  // namespace
}  // namespace tvk
