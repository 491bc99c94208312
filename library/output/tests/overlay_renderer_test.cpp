#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "engine/PipelineContainer.h"
#include "kvtest/images.h"
#include "output/MultiFaceOverlayRenderer.h"
#include "output/OverlayUtils.h"
#include "output/StandardOverlayRenderer.h"

namespace tvk {
namespace {

// A face with a 68-point grid of landmarks inside its box; points listed in `hidden` are not visible.
SDKFaceData makeFace(int x, int y, int size, std::initializer_list<int> hidden = {}) {
    SDKFaceData f;
    f.tracked_box = KVBoundingBox{};
    f.tracked_box.x = x;
    f.tracked_box.y = y;
    f.tracked_box.width = size;
    f.tracked_box.height = size;
    auto& p = f.face_points;
    for (int i = 0; i < 68; ++i) {
        p.x_68.push_back(static_cast<float>(x + 10 + (i % 10) * (size - 20) / 9));
        p.y_68.push_back(static_cast<float>(y + 10 + (i / 10) * (size - 20) / 6));
        p.visibility_68.push_back(true);
    }
    for (int h : hidden) p.visibility_68[h] = false;
    p.x_66 = p.x_68;
    p.y_66 = p.y_68;
    p.valid = true;
    return f;
}

cv::Vec3b at(const cv::Mat& m, float x, float y) { return m.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x)); }

TEST(MultiFaceOverlay, LandmarkDotsAreGreenWhenVisibleAndRedWhenNot) {
    cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
    std::vector<SDKFaceData> faces{makeFace(500, 200, 300, {5, 40})};
    KVAVADPredictions audio;
    PipelineContainer none;
    MultiFaceOverlayRenderer().overlay(image, faces, audio, none);
    const auto& p = faces[0].face_points;
    EXPECT_EQ(at(image, p.x_68[0], p.y_68[0]), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(at(image, p.x_68[33], p.y_68[33]), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(at(image, p.x_68[5], p.y_68[5]), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(at(image, p.x_68[40], p.y_68[40]), cv::Vec3b(0, 0, 255));
}

// The gaze lines go where the gaze's mean vector points, y up: a gaze that goes up (a positive y, a
// negative gaze pitch, the way the attention ray rises) draws them above the eyes.
TEST(MultiFaceOverlay, GazeLinesRiseForAGazeThatGoesUp) {
    for (const float y : {0.5f, -0.5f}) {
        cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
        std::vector<SDKFaceData> faces{makeFace(500, 200, 300)};
        faces[0].gaze.valid = true;
        faces[0].gaze.left_eye_used = true;  // the first eye's line red, 10 wide
        faces[0].gaze.mean_vector_y = y;
        faces[0].gaze.mean_vector_z = -0.866f;
        KVAVADPredictions audio;
        PipelineContainer none;
        MultiFaceOverlayRenderer().overlay(image, faces, audio, none);
        const auto& p = faces[0].face_points;
        const float cx = (p.x_66[37] + p.x_66[38] + p.x_66[40] + p.x_66[41]) / 4;
        const float cy = (p.y_66[37] + p.y_66[38] + p.y_66[40] + p.y_66[41]) / 4;
        const cv::Vec3b red(0, 0, 255);
        EXPECT_EQ(at(image, cx, cy - 40 * (y > 0 ? 1 : -1)), red) << "gaze y " << y;
        EXPECT_NE(at(image, cx, cy + 40 * (y > 0 ? 1 : -1)), red) << "gaze y " << y;
    }
}

TEST(MultiFaceOverlay, CornersAndColumnFrameUseTheIdentityColour) {
    struct Case {
        bool valid;
        int number;
        cv::Vec3b colour;
    };
    for (const Case& c : {Case{true, 1, {0, 0, 255}}, Case{true, 22, {0, 0, 255}}, Case{true, 3, {255, 0, 0}},
                          Case{false, 3, {255, 255, 255}}}) {
        cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
        std::vector<SDKFaceData> faces{makeFace(500, 200, 200)};
        faces[0].reid.valid = c.valid;
        faces[0].reid.current_identity_number = c.number;
        KVAVADPredictions audio;
        PipelineContainer none;
        MultiFaceOverlayRenderer().overlay(image, faces, audio, none);
        // Left bar of the inner camcorder rectangle's top-left corner (x - 20, y - 20), thickness 5.
        EXPECT_EQ(image.at<cv::Vec3b>(230, 482), c.colour) << c.number << " valid " << c.valid;
        // The column's frame (one face: column at 1280 / 2 - 140; engagement panel 160 wide, frame outline 5).
        const int frame_left = 640 - 140 + 140 - 80 - 5;
        EXPECT_EQ(image.at<cv::Vec3b>(720 - 40, frame_left), c.colour);
    }
}

TEST(MultiFaceOverlay, FacePanelWidthFollowsTheFirstFaceOfTheList) {
    // The small face's label background (x - 20 .. x + 220) is clipped by its panel: 280 wide around a
    // small first face, the big face's width + 50 when the big face comes first.
    for (bool big_first : {true, false}) {
        cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
        std::vector<SDKFaceData> faces{makeFace(700, 200, 250), makeFace(100, 200, 100)};
        if (!big_first) std::swap(faces[0], faces[1]);
        KVAVADPredictions audio;
        PipelineContainer none;
        MultiFaceOverlayRenderer().overlay(image, faces, audio, none);
        EXPECT_EQ(image.at<cv::Vec3b>(155, 295)[0], big_first ? 100 : 200) << big_first;
        EXPECT_EQ(image.at<cv::Vec3b>(155, 285)[0], 100);
    }
}

TEST(MultiFaceOverlay, PanelsDarkenGreyToAboutHalf) {
    cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
    std::vector<SDKFaceData> faces;
    KVAVADPredictions audio;
    PipelineContainer none;
    MultiFaceOverlayRenderer().overlay(image, faces, audio, none);
    // Only the attention panel at (columns - 300, 10), 290 x 200.
    EXPECT_NEAR(cv::mean(image(cv::Rect(1280 - 300 + 5, 15, 280, 190)))[0], 100.0, 1.5);
    EXPECT_EQ(cv::mean(image(cv::Rect(0, 0, 900, 720)))[0], 200.0);
    EXPECT_EQ(cv::mean(image(cv::Rect(0, 220, 1280, 500)))[0], 200.0);

    // The action-unit panel's background (no bars at zero intensity beyond the one-row minimum).
    KVActionUnitPredictions au;
    au.class_names = {"AU01", "AU02", "AU04"};
    au.values = {0.0f, 5.0f, 2.5f};
    au.valid = true;
    const cv::Mat panel = MultiFaceOverlayRenderer::drawAuPanel(au);
    ASSERT_EQ(panel.size(), cv::Size(50, 70));
    cv::Mat grey(70, 50, CV_8UC3, cv::Scalar(200, 200, 200));
    OverlayUtils::blendAlpha(grey, panel, cv::Point(0, 0));
    EXPECT_EQ(grey.at<cv::Vec3b>(2, 2), cv::Vec3b(100, 100, 100));
    EXPECT_EQ(grey.at<cv::Vec3b>(6, 25), cv::Vec3b(255, 255, 255));  // unit 2 at 5: full bar
    EXPECT_EQ(grey.at<cv::Vec3b>(28, 40),
              cv::Vec3b(200 * 88 / 255, 200 * 88 / 255, 200 * 88 / 255));  // unit 3 top half: track only
    EXPECT_EQ(grey.at<cv::Vec3b>(40, 40), cv::Vec3b(255, 255, 255));       // unit 3 bottom half: bar
}

TEST(MultiFaceOverlay, EngagementAndAffectBars) {
    KVInteractionEngagementPredictions e;
    e.has_data = true;
    e.score = 0.5f;
    e.intent = true;
    cv::Mat panel = MultiFaceOverlayRenderer::drawEngagementPanel(e, 160);
    EXPECT_EQ(panel.at<cv::Vec4b>(20, 10), cv::Vec4b(0, 255, 0, 255));
    EXPECT_EQ(panel.at<cv::Vec4b>(20, 140)[3], 167);  // past the half: track only
    e.intent = false;
    panel = MultiFaceOverlayRenderer::drawEngagementPanel(e, 160);
    EXPECT_EQ(panel.at<cv::Vec4b>(20, 10), cv::Vec4b(0, 0, 255, 255));

    KVAffectPredictions a;
    a.valid = true;
    a.valence = 1.0f;
    a.arousal = -1.0f;
    panel = MultiFaceOverlayRenderer::drawVaPanel(a, 100);
    EXPECT_EQ(panel.at<cv::Vec4b>(20, 90), cv::Vec4b(255, 255, 255, 255));  // valence right of centre
    EXPECT_EQ(panel.at<cv::Vec4b>(20, 10)[3], 167);
    EXPECT_EQ(panel.at<cv::Vec4b>(40, 10), cv::Vec4b(255, 255, 255, 255));  // arousal left of centre
    a.valid = false;
    panel = MultiFaceOverlayRenderer::drawVaPanel(a, 100);
    EXPECT_EQ(panel.at<cv::Vec4b>(20, 90), cv::Vec4b(255, 255, 255, 127));  // faded bar
}

TEST(MultiFaceOverlay, WorksOnFourChannelImagesAndSkipsOtherTypes) {
    cv::Mat rgba(480, 640, CV_8UC4, cv::Scalar(200, 200, 200, 255));
    std::vector<SDKFaceData> faces{makeFace(200, 100, 150, {7})};
    KVAVADPredictions audio;
    PipelineContainer none;
    MultiFaceOverlayRenderer().overlay(rgba, faces, audio, none);
    const auto& p = faces[0].face_points;
    EXPECT_EQ(rgba.at<cv::Vec4b>(static_cast<int>(p.y_68[7]), static_cast<int>(p.x_68[7])), cv::Vec4b(0, 0, 255, 255));
    cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(7));
    MultiFaceOverlayRenderer().overlay(grey, faces, audio, none);
    EXPECT_EQ(cv::countNonZero(grey != 7), 0);
}

TEST(StandardOverlay, CachedTextLandsNearItsPointAndKeepsTheFirstColour) {
    cv::Mat image = cv::Mat::zeros(100, 400, CV_8UC3);
    StandardOverlayRenderer::overlay_text(image, "AUDIO SPEECH EVENT: True", cv::Point(20, 50), cv::Scalar(0, 255, 0),
                                          true);
    const std::vector<cv::Point> ink = kvtest::inked_pixels(image);
    ASSERT_FALSE(ink.empty());
    const cv::Rect b = cv::boundingRect(ink);
    EXPECT_GE(b.x, 20);
    EXPECT_NEAR(b.y + b.height, 50, 12);
    cv::Mat again = cv::Mat::zeros(100, 400, CV_8UC3);
    StandardOverlayRenderer::overlay_text(again, "AUDIO SPEECH EVENT: True", cv::Point(20, 50), cv::Scalar(0, 0, 255),
                                          true);
    EXPECT_EQ(cv::norm(image, again, cv::NORM_INF), 0.0);
    // Off the top and the left: clipped, no throw.
    StandardOverlayRenderer::overlay_text(again, "EDGE", cv::Point(-50, -40), cv::Scalar(255, 255, 255), true);
    StandardOverlayRenderer::overlay_text(again, "EDGE", cv::Point(390, 95), cv::Scalar(255, 255, 255), true);
}

// The single-face layout writes a row only for what is valid: each quality problem adds one row.
TEST(StandardOverlay, SingleFaceLayoutWritesRowsOnlyForValidResults) {
    auto lowestInk = [](SDKFaceData face) {
        cv::Mat image = cv::Mat::zeros(480, 640, CV_8UC3);
        std::vector<SDKFaceData> faces{face};
        KVAVADPredictions audio;
        PipelineContainer none;
        StandardOverlayRenderer().overlay(image, faces, audio, none);
        const std::vector<cv::Point> ink = kvtest::inked_pixels(image);
        return ink.empty() ? -1 : cv::boundingRect(ink).br().y;
    };
    SDKFaceData face;
    EXPECT_EQ(lowestInk(face), -1);
    face.image_quality.valid = 1;
    const int mode_only = lowestInk(face);
    ASSERT_GT(mode_only, 0);
    face.image_quality.blurry = face.image_quality.too_bright = 1;
    EXPECT_NEAR(lowestInk(face) - mode_only, 50, 3);
}

}  // namespace
}  // namespace tvk
