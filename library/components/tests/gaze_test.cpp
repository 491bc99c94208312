// Gaze: the eye region, the eye image fed to the network, vectors and angles, the five-frame
// moving mean, the decisions (network or head direction, which eye, open or closed eyes), the
// refusals and failures. The embedded network on photographs: gaze_network_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "components/KVGazeNet.h"
#include "components/KVGazeNetAPI.h"
#include "drawn_eyes.h"
#include "kv_gaze_test_models.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"
#include "runtime/KVONNXTrace.h"

namespace tvk {
namespace {

using kvtest::drawn_face;
using kvtest::DrawnFace;

struct Frame {
    float yaw = 0, pitch = 0, au45 = 0.5f;
};

// One run of the component on a drawn face.
int run_once(KVGazeNetAPI& api, DrawnFace& face, const Frame& in, KVGazePredictions& out, bool left_visible = true,
             bool right_visible = true) {
    api.set_face_points(face.x, face.y, left_visible, right_visible);
    api.set_head_angles(in.yaw, in.pitch, 0.0f);
    api.set_action_units({"AU01", "AU45"}, {1.0f, in.au45});
    api.set_image(static_cast<uint16_t>(face.frame.cols), static_cast<uint16_t>(face.frame.rows), 3, face.frame.data);
    const int code = api.run();
    api.get_predictions(out);
    return code;
}

class Gaze : public testing::Test {
protected:
    void SetUp() override {
        saved_ = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERROR_ONLY);
        ASSERT_EQ(api_.init(), 0);
    }
    void TearDown() override { KVLogAPI::SetLogLevel(saved_); }

    KVGazeNetAPI api_;
    DrawnFace face_ = drawn_face();
    KVLogLevel saved_ = KV_LOG_ERRORS;
};

// ---------------------------------------------------------------- arithmetic

TEST(GazeProcess, EyeRegionOfSixPoints) {
    struct Case {
        std::vector<float> x, y;
        cv::Rect region;
        cv::Point centre;
    };
    const Case cases[] = {
        // w 30, h 10: top 46, height 18; x 100 - 9, y 46 - 10.8, 54 x 32.4
        {{100, 110, 120, 130, 120, 110}, {55, 50, 50, 55, 60, 60}, {91, 35, 54, 32}, {118, 51}},
        // results truncate toward zero: x -1.5 gives -1; halves are whole pixels
        {{1.5f, 5, 8, 11.5f, 8, 5}, {22.5f, 20.25f, 20.25f, 22.5f, 24.75f, 24.75f}, {-1, 13, 18, 14}, {8, 20}},
        // an odd width: 19.8 gives 19, whose half is 9
        {{0, 4, 7, 11, 7, 4}, {100, 98, 98, 100, 102, 102}, {-3, 92, 19, 12}, {6, 98}},
    };
    for (const Case& c : cases) {
        cv::Mat points(6, 2, CV_32F);
        for (int i = 0; i < 6; ++i) {
            points.at<float>(i, 0) = c.x[static_cast<size_t>(i)];
            points.at<float>(i, 1) = c.y[static_cast<size_t>(i)];
        }
        cv::Rect region;
        cv::Point centre;
        GazeProcess::getEyeRegion(points, region, centre);
        EXPECT_EQ(region, c.region) << c.region;
        EXPECT_EQ(centre, c.centre) << c.region;
    }
}

TEST(GazeProcess, EyeImageIsPlanarBlueGreenRedNormalisedPerChannel) {
    // Left half one colour, right half another; every value lands in its plane and place.
    cv::Mat crop(12, 20, CV_8UC3, cv::Scalar(10, 128, 250));
    crop(cv::Rect(10, 0, 10, 12)).setTo(cv::Scalar(255, 0, 64));
    cv::Mat tensor;
    GazeProcess::normaliseEyeImage(crop, tensor);
    ASSERT_EQ(tensor.rows, 3);
    ASSERT_EQ(tensor.cols, 24000);
    ASSERT_EQ(tensor.type(), CV_32F);
    const float mean[3] = {0.485f, 0.456f, 0.406f}, scale[3] = {4.38596491f, 4.46428558f, 4.44444456f};
    const int left[3] = {10, 128, 250}, right[3] = {255, 0, 64};
    for (int c = 0; c < 3; ++c) {
        for (int row : {0, 60, 119}) {
            EXPECT_NEAR(tensor.at<float>(c, row * 200 + 5), (left[c] / 255.0f - mean[c]) * scale[c], 1e-5) << c;
            EXPECT_NEAR(tensor.at<float>(c, row * 200 + 195), (right[c] / 255.0f - mean[c]) * scale[c], 1e-5) << c;
        }
    }
}

// One eye of the network's eye image: centred between the eye's corners, 1.8 corner distances wide
// with square pixels, turned so that the eye lies level. Two marks at the corners (red at the first, blue at the
// second) land where a level eye's corners belong, whatever the eye's size and roll, and a mark
// above the eye stays above it. An eye of 200 pixels is averaged down, not sampled.
TEST(GazeProcess, LevelledEyeImageOfATiltedEye) {
    struct Case {
        double corners, roll_degrees;
    };
    const Case cases[] = {{60, 0}, {60, 15}, {60, -20}, {40, 90}, {200, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.corners << " pixels between the corners, roll " << c.roll_degrees);
        const double roll = c.roll_degrees * 0.017453292519943295;
        const cv::Point2d centre(400, 300), along(std::cos(roll), std::sin(roll)), up(std::sin(roll), -std::cos(roll));
        const cv::Point2d a = centre - along * (c.corners / 2), b = centre + along * (c.corners / 2);
        cv::Mat frame(600, 800, CV_8UC3, cv::Scalar(120, 150, 190));
        const int r = static_cast<int>(c.corners / 12);
        cv::circle(frame, a, r, cv::Scalar(0, 0, 255), cv::FILLED);
        cv::circle(frame, b, r, cv::Scalar(255, 0, 0), cv::FILLED);
        cv::circle(frame, centre + up * (c.corners / 3), r, cv::Scalar(0, 255, 0), cv::FILLED);
        // A fine stripe pattern far from the marks: sampled, it would alias; averaged, it is grey.
        for (int y = 0; y < 600; y += 2) frame.row(y).colRange(0, 200).setTo(cv::Scalar(255, 255, 255));
        for (int y = 1; y < 600; y += 2) frame.row(y).colRange(0, 200).setTo(cv::Scalar(0, 0, 0));
        cv::Mat crop;
        GazeProcess::levelledEyeImage(frame, a, b, roll, crop);
        ASSERT_EQ(crop.size(), cv::Size(100, 120));
        ASSERT_EQ(crop.type(), CV_8UC3);
        // Where each colour's mark lies in the crop.
        auto mark = [&](int channel) {
            cv::Mat mask;
            cv::Mat planes[3];
            cv::split(crop, planes);
            cv::Mat others = cv::max(planes[(channel + 1) % 3], planes[(channel + 2) % 3]);
            cv::compare(planes[channel] - others, 100, mask, cv::CMP_GT);
            const cv::Moments m = cv::moments(mask, true);
            return m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d(-1, -1);
        };
        // 100 crop pixels span 1.8 corner distances: the corners lie 250 / 9 crop pixels either side.
        const cv::Point2d mid(49.5, 59.5), half(100.0 / 1.8 / 2, 0);
        EXPECT_LT(cv::norm(mark(2) - (mid - half)), 1.0) << mark(2);
        EXPECT_LT(cv::norm(mark(0) - (mid + half)), 1.0) << mark(0);
        EXPECT_LT(cv::norm(mark(1) - (mid - cv::Point2d(0, 100.0 / 1.8 / 3))), 1.0) << mark(1);
    }
    {
        // Stripes one frame pixel apart under an eye 190 pixels wide: 3.42 frame pixels to a crop pixel.
        cv::Mat frame(600, 800, CV_8UC3);
        for (int y = 0; y < 600; ++y) frame.row(y).setTo(cv::Scalar::all(y % 2 ? 255 : 0));
        cv::Mat crop;
        GazeProcess::levelledEyeImage(frame, {300, 300}, {490, 300}, 0.0, crop);
        double low = 0, high = 0;
        cv::minMaxLoc(crop.reshape(1), &low, &high);
        EXPECT_GT(low, 60);
        EXPECT_LT(high, 195);
    }
}

// The network's eye image holds the eye for its left eye in the left half and the one for its
// right eye in the right half, each levelled on its own corners by the same roll; one eye given
// twice fills both halves alike.
TEST(GazeProcess, PairedEyeImageHoldsEachEyeInItsHalf) {
    cv::Mat frame(400, 600, CV_8UC3, cv::Scalar(120, 150, 190));
    // Two eyes 60 pixels wide, a red iris in the one on the image's left, a blue one on the right.
    cv::circle(frame, {200, 200}, 8, cv::Scalar(0, 0, 255), cv::FILLED);
    cv::circle(frame, {340, 200}, 8, cv::Scalar(255, 0, 0), cv::FILLED);
    const cv::Point2f la(170, 200), lb(230, 200), ra(310, 200), rb(370, 200);
    auto centre_of = [](const cv::Mat& half, int channel) {
        cv::Mat planes[3], mask;
        cv::split(half, planes);
        cv::compare(planes[channel] - cv::max(planes[(channel + 1) % 3], planes[(channel + 2) % 3]), 100, mask,
                    cv::CMP_GT);
        const cv::Moments m = cv::moments(mask, true);
        return m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d(-1, -1);
    };
    cv::Mat image;
    GazeProcess::pairedEyeImage(frame, la, lb, ra, rb, 0.0, image);
    ASSERT_EQ(image.size(), cv::Size(200, 120));
    const cv::Mat left = image.colRange(0, 100), right = image.colRange(100, 200);
    EXPECT_LT(cv::norm(centre_of(left, 2) - cv::Point2d(49.5, 59.5)), 1.0) << centre_of(left, 2);
    EXPECT_EQ(centre_of(left, 0), cv::Point2d(-1, -1));
    EXPECT_LT(cv::norm(centre_of(right, 0) - cv::Point2d(49.5, 59.5)), 1.0) << centre_of(right, 0);
    EXPECT_EQ(centre_of(right, 2), cv::Point2d(-1, -1));
    // One eye twice.
    GazeProcess::pairedEyeImage(frame, ra, rb, ra, rb, 0.0, image);
    EXPECT_EQ(cv::norm(image.colRange(0, 100), image.colRange(100, 200), cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(centre_of(image.colRange(0, 100), 0) - cv::Point2d(49.5, 59.5)), 1.0);
}

// The frame pixels a levelled cut reads (levelledEyeSource, which lets a run take a prefetched eye
// image without cutting it again) hold every pixel the cut reads: noise everywhere else in the frame
// leaves the cut as it was, for eyes of every size, rolled or level, inside the frame and across its
// edges (where the cut reads the edge pixels).
TEST(GazeProcess, LevelledEyeSourceHoldsEveryPixelTheCutReads) {
    struct Case {
        cv::Point2f a, b;
        double roll_degrees;
    };
    const Case cases[] = {
        {{380, 300}, {440, 300}, 0},       {{380, 300}, {440, 312}, 11.3}, {{300, 300}, {490, 300}, 0},
        {{300, 280}, {480, 330}, 15.5},    {{390, 300}, {396, 300}, -40},  {{2, 5}, {40, 9}, 6},
        {{770, 590}, {798, 596}, 12},      {{-30, 100}, {10, 100}, 0},     {{700, 620}, {760, 640}, 18.4},
        {{100, 200}, {100.5f, 260}, 89.5},
    };
    cv::RNG rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " roll " << c.roll_degrees);
        const double roll = c.roll_degrees * 0.017453292519943295;
        cv::Mat frame(600, 800, CV_8UC3);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        const cv::Rect source = GazeProcess::levelledEyeSource(frame.size(), c.a, c.b, roll);
        ASSERT_FALSE(source.empty());
        ASSERT_EQ(source & cv::Rect(0, 0, frame.cols, frame.rows), source);
        cv::Mat crop, again;
        GazeProcess::levelledEyeImage(frame, c.a, c.b, roll, crop);
        cv::Mat other(frame.size(), frame.type());
        rng.fill(other, cv::RNG::UNIFORM, 0, 256);
        frame(source).copyTo(other(source));
        GazeProcess::levelledEyeImage(other, c.a, c.b, roll, again);
        EXPECT_EQ(cv::norm(crop, again, cv::NORM_INF), 0.0);
        // Not the whole frame: the window is the cut's footprint (1.8 x 2.16 corner distances, turned)
        // and a few pixels.
        const double d = cv::norm(c.b - c.a), most = 2.82 * d + 7;
        EXPECT_LE(source.width, most);
        EXPECT_LE(source.height, most);
    }
    EXPECT_TRUE(GazeProcess::levelledEyeSource({800, 600}, {NAN, 3}, {5, 3}, 0.0).empty());
}

// A vector read on the levelled eye turns back into the frame's axes (x right, y up): with the eye's
// line turned a quarter clockwise on screen, the crop's right is the frame's down and its up the
// frame's right.
TEST(GazeProcess, UnlevelTurnsTheVectorBackByTheRoll) {
    struct Case {
        double roll_degrees;
        cv::Vec3f in, out;
    };
    const float h = std::sqrt(0.5f);
    const Case cases[] = {
        {0, {0.3f, -0.2f, -0.9f}, {0.3f, -0.2f, -0.9f}},
        {90, {1, 0, 0}, {0, -1, 0}},
        {90, {0, 1, 0}, {1, 0, 0}},
        {-90, {0, 1, -1}, {-1, 0, -1}},
        {45, {1, 0, -1}, {h, -h, -1}},
    };
    for (const Case& c : cases) {
        const cv::Vec3f v = GazeProcess::unlevel(c.in, c.roll_degrees * 0.017453292519943295);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], c.out[i], 1e-6) << c.roll_degrees << " " << c.in << " " << i;
    }
}

TEST(GazeProcess, VectorsAndAngles) {
    const cv::Vec3f v = GazeProcess::vectorFromAngles(-20.0f, 10.0f);
    EXPECT_NEAR(v[0], 0.33682f, 1e-5);
    EXPECT_NEAR(v[1], -0.17365f, 1e-5);
    EXPECT_NEAR(v[2], -0.92542f, 1e-5);
    const cv::Vec2f back = GazeProcess::anglesFromVector(v);
    EXPECT_NEAR(back[0], -20.0f, 1e-4);
    EXPECT_NEAR(back[1], 10.63f, 5e-3);  // the pitch read back from the vector is not the one it was made from
    EXPECT_EQ(GazeProcess::vectorFromAngles(0, 0), cv::Vec3f(0, 0, -1));
    for (float yaw : {-60.0f, -5.0f, 0.0f, 33.0f}) {
        EXPECT_NEAR(GazeProcess::anglesFromVector(GazeProcess::vectorFromAngles(yaw, 12.0f))[0], yaw, 1e-4);
    }
}

// ---------------------------------------------------------------- decisions

TEST_F(Gaze, FallbackAtYaw20Pitch10GivesTheHeadDirection) {
    KVGazePredictions p;
    // AU45 at 4.5 closes both eyes: the head's direction is published. The face turned towards the
    // image's right and down looks along a vector with a positive x and a negative y (y is up), read
    // as a negative gaze yaw and a positive gaze pitch: the head's pitch as it is.
    ASSERT_EQ(run_once(api_, face_, {20.0f, 10.0f, 4.5f}, p), 0);
    EXPECT_TRUE(p.valid);
    EXPECT_TRUE(p.head_pose_fallback);
    EXPECT_FLOAT_EQ(p.yaw, -20.0f);
    EXPECT_FLOAT_EQ(p.pitch, 10.0f);
    EXPECT_NEAR(p.vector_x, 0.33682f, 1e-5);
    EXPECT_NEAR(p.vector_y, -0.17365f, 1e-5);
    EXPECT_NEAR(p.vector_z, -0.92542f, 1e-5);
    EXPECT_EQ(p.mean_vector_x, p.vector_x);
    EXPECT_NEAR(p.mean_yaw, -20.00f, 5e-3);
    EXPECT_NEAR(p.mean_pitch, 10.63f, 5e-3);
    EXPECT_TRUE(p.left_eye_occluded);
    EXPECT_TRUE(p.right_eye_occluded);
    EXPECT_TRUE(p.left_eye_used);
}

TEST_F(Gaze, HeadAngleLimitsChooseNetworkOrHeadDirection) {
    struct Case {
        float yaw, pitch;
        bool fallback;
    };
    const Case cases[] = {{35.0f, 15.0f, false}, {-35.0f, -15.0f, false}, {35.01f, 0, true},
                          {0, -15.01f, true},    {-35.01f, 0, true},      {0, 0, false}};
    for (const Case& c : cases) {
        KVGazePredictions p;
        ASSERT_EQ(run_once(api_, face_, {c.yaw, c.pitch}, p), 0) << c.yaw << " " << c.pitch;
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.head_pose_fallback, c.fallback) << c.yaw << " " << c.pitch;
        EXPECT_FALSE(p.left_eye_occluded);
        EXPECT_FALSE(p.right_eye_occluded);
    }
    // Limits can be moved.
    api_.set_head_angle_limits(40.0f, 20.0f);
    KVGazePredictions p;
    run_once(api_, face_, {39.0f, 19.0f}, p);
    EXPECT_FALSE(p.head_pose_fallback);
}

TEST_F(Gaze, EyeChoice) {
    struct Case {
        float yaw;
        float left_opening;  // the left eye's lid opening (22 open, 2 closed)
        bool left_visible;
        bool left_used;
    };
    const Case cases[] = {
        {-5.0f, 22, true, true},   {-5.01f, 22, true, false},
        {20.0f, 22, true, true},   {-20.0f, 2, true, false},  // only the right eye open
        {20.0f, 22, false, false},                            // the left eye hidden
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " left opening " << c.left_opening);
        DrawnFace face = drawn_face(22.0f, {0, 0}, c.left_opening);
        KVGazePredictions p;
        ASSERT_EQ(run_once(api_, face, {c.yaw, 0}, p, c.left_visible, true), 0);
        EXPECT_FALSE(p.head_pose_fallback);
        EXPECT_EQ(p.left_eye_used, c.left_used);
        EXPECT_EQ(p.left_eye_occluded, c.left_opening < 5 || !c.left_visible);
        EXPECT_FALSE(p.right_eye_occluded);
    }
    // Only the left eye open, turned far enough to the other side: still the left eye.
    DrawnFace face = drawn_face(22.0f);
    KVGazePredictions p;
    ASSERT_EQ(run_once(api_, face, {-20.0f, 0}, p, true, false), 0);
    EXPECT_TRUE(p.left_eye_used);
    EXPECT_TRUE(p.right_eye_occluded);
}

TEST_F(Gaze, EyeClosureFromLidsAndAU45) {
    KVGazePredictions p;
    ASSERT_EQ(run_once(api_, face_, {0, 0, 4.49f}, p), 0);
    EXPECT_FALSE(p.head_pose_fallback);
    EXPECT_FALSE(p.left_eye_occluded);
    ASSERT_EQ(run_once(api_, face_, {0, 0, 4.5f}, p), 0);
    EXPECT_TRUE(p.head_pose_fallback);
    EXPECT_TRUE(p.left_eye_occluded && p.right_eye_occluded);
    // Without an "AU45" entry the eyes count as open again.
    api_.set_face_points(face_.x, face_.y, true, true);
    api_.set_action_units({"AU01", "AU02"}, {4.9f, 4.9f});
    api_.set_image(640, 480, 3, face_.frame.data);
    ASSERT_EQ(api_.run(), 0);
    api_.get_predictions(p);
    EXPECT_FALSE(p.head_pose_fallback);
    // Lids nearly shut (opening 4 / inner distance 60 < 0.08): the left eye reads closed. The right
    // eye's openings are measured across its lids diagonally (43-46, 44-47), which never falls
    // below the lid's horizontal spacing, so it still reads open and gives the gaze.
    DrawnFace shut = drawn_face(4.0f);
    ASSERT_EQ(run_once(api_, shut, {0, 0, 0}, p), 0);
    EXPECT_TRUE(p.left_eye_occluded);
    EXPECT_FALSE(p.right_eye_occluded);
    EXPECT_FALSE(p.left_eye_used);
    EXPECT_FALSE(p.head_pose_fallback);
    // The opening threshold and AU45 level can be moved.
    api_.set_eye_closed_threshold(0.05f, 5.0f);
    ASSERT_EQ(run_once(api_, shut, {0, 0, 4.9f}, p), 0);
    EXPECT_FALSE(p.left_eye_occluded);
    EXPECT_TRUE(p.left_eye_used);
    EXPECT_FALSE(p.head_pose_fallback);
    ASSERT_EQ(run_once(api_, shut, {0, 0, 5.0f}, p), 0);
    EXPECT_TRUE(p.head_pose_fallback);
}

// ---------------------------------------------------------------- moving mean

TEST_F(Gaze, MovingMeanOverTheLastFiveFrames) {
    // Head-direction frames (closed eyes) with a different yaw each: the mean is the average of the
    // last one to five vectors.
    const float yaws[] = {0, 10, 20, -30, 40, 50, -10};
    std::vector<cv::Vec3f> vectors;
    KVGazePredictions p;
    for (size_t n = 1; n <= 7; ++n) {
        ASSERT_EQ(run_once(api_, face_, {yaws[n - 1], 5.0f, 4.8f}, p), 0);
        vectors.push_back(GazeProcess::vectorFromAngles(-yaws[n - 1], 5.0f));
        cv::Vec3f mean(0, 0, 0);
        const size_t used = std::min<size_t>(n, 5);
        for (size_t i = n - used; i < n; ++i) mean += vectors[i];
        mean /= static_cast<float>(used);
        SCOPED_TRACE(testing::Message() << n << " frames");
        EXPECT_NEAR(p.mean_vector_x, mean[0], 1e-6);
        EXPECT_NEAR(p.mean_vector_y, mean[1], 1e-6);
        EXPECT_NEAR(p.mean_vector_z, mean[2], 1e-6);
        const cv::Vec2f angles = GazeProcess::anglesFromVector(mean);
        EXPECT_NEAR(p.mean_yaw, angles[0], 1e-4);
        EXPECT_NEAR(p.mean_pitch, angles[1], 1e-4);
    }
    // After a reset the mean starts again from the next frame.
    api_.reset();
    ASSERT_EQ(run_once(api_, face_, {25.0f, -5.0f, 4.8f}, p), 0);
    EXPECT_EQ(p.mean_vector_x, p.vector_x);
    EXPECT_EQ(p.mean_vector_z, p.vector_z);
}

TEST(GazeProcess, RingKeepsFiveSlots) {
    GazeProcess process;
    for (int n = 1; n <= 6; ++n) {
        const cv::Vec3f mean = process.addToMovingAverage(cv::Vec3f(static_cast<float>(n), 0, 0));
        const int first = std::max(1, n - 4);
        EXPECT_FLOAT_EQ(mean[0], (first + n) / 2.0f) << n;
        EXPECT_EQ(process.movingAverageCount(), std::min(n, 5));
    }
    process.resetMovingAverage();
    EXPECT_EQ(process.addToMovingAverage(cv::Vec3f(7, 1, 2)), cv::Vec3f(7, 1, 2));
}

// ---------------------------------------------------------------- refusals and failures

TEST_F(Gaze, RefusesBadInput) {
    const std::vector<float> ok(66, 1.0f), short_set(47, 1.0f), other(65, 1.0f);
    EXPECT_THROW(api_.set_face_points(ok, other, true, true), std::invalid_argument);
    EXPECT_THROW(api_.set_face_points({}, {}, true, true), std::invalid_argument);
    EXPECT_THROW(api_.set_face_points(short_set, short_set, true, true), std::invalid_argument);
    EXPECT_NO_THROW(api_.set_face_points(std::vector<float>(48, 1.0f), std::vector<float>(48, 1.0f), true, true));
    EXPECT_THROW(api_.set_image(640, 480, 3, nullptr), std::invalid_argument);
    EXPECT_THROW(api_.set_action_units({"AU45"}, {1.0f, 2.0f}), std::invalid_argument);
    EXPECT_THROW(api_.set_action_units({}, {}), std::invalid_argument);
    try {
        api_.set_face_points(ok, other, true, true);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "x and y vectors must have the same size");
    }

    // A frame of another layout is refused and not kept: the next run cannot crop an eye, and it
    // does not fall back on the frame before it.
    KVGazePredictions p;
    ASSERT_EQ(run_once(api_, face_, {0, 0}, p), 0);
    ASSERT_TRUE(p.valid);
    cv::Mat bgra;
    cv::cvtColor(face_.frame, bgra, cv::COLOR_BGR2BGRA);
    api_.set_face_points(face_.x, face_.y, true, true);
    api_.set_image(640, 480, 4, bgra.data);
    EXPECT_EQ(api_.run(), 1);
    api_.get_predictions(p);
    EXPECT_FALSE(p.valid);
    EXPECT_EQ(p.vector_z, 0.0f);
}

TEST(GazeFailures, RunWithoutInputsOrWithTheEyeOnTheEdge) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    KVGazeNetAPI api;
    ASSERT_EQ(api.init(), 0);
    KVGazePredictions p;
    p.valid = true;
    p.yaw = 3;
    // No head angles yet.
    EXPECT_EQ(api.run(), 1);
    api.get_predictions(p);
    EXPECT_FALSE(p.valid);
    EXPECT_EQ(p.yaw, 0.0f);

    // The left eye's region ends at x 182 + 108 = 290: a frame exactly that wide does not hold it
    // with room to spare; one pixel wider does.
    DrawnFace face = drawn_face();
    for (int width : {290, 291}) {
        cv::Mat narrow = face.frame(cv::Rect(0, 0, width, 480)).clone();
        api.set_face_points(face.x, face.y, true, false);
        api.set_head_angles(0, 0, 0);
        api.set_action_units({"AU45"}, {0.0f});
        api.set_image(static_cast<uint16_t>(width), 480, 3, narrow.data);
        EXPECT_EQ(api.run(), width == 290 ? 1 : 0) << width;
        api.get_predictions(p);
        EXPECT_EQ(p.valid, width == 291);
    }
}

TEST(GazeNetworkBinding, InterfaceIsCheckedAndAFailedRunLeavesTheRecordInvalid) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    {
        KVGazeNet net;
        ASSERT_EQ(net.bind(models::test_gaze_short_output_model()), 0);
        EXPECT_EQ(net.check_interface(), 1);
    }
    {
        KVGazeNet net;
        ASSERT_EQ(net.bind(models::test_gaze_run_fails_model()), 0);
        ASSERT_EQ(net.check_interface(), 0);
        DrawnFace face = drawn_face();
        net.set_face_points(face.points(), true, true);
        net.set_head_angles(0, 0);
        net.set_image(face.frame);
        // A head-direction frame first, so there is a valid result to lose.
        net.set_eye_closure(4.5f);
        ASSERT_EQ(net.run(), 0);
        net.set_eye_closure(0.0f);
        EXPECT_NE(net.run(), 0);
        EXPECT_FALSE(net.valid());
        KVGazePredictions p;
        p.valid = true;
        net.get_predictions(p);
        EXPECT_FALSE(p.valid);
        EXPECT_EQ(net.moving_average_count(), 1) << "a failed run adds nothing to the mean";
    }
    {
        // What reaches the network: head angles as (pitch, yaw), the eye image blue plane first.
        KVGazeNet net;
        ASSERT_EQ(net.bind(models::test_gaze_probe_model()), 0);
        ASSERT_EQ(net.check_interface(), 0);
        DrawnFace face = drawn_face();
        net.set_face_points(face.points(), true, true);
        net.set_head_angles(-7.0f, 3.0f);
        net.set_image(face.frame);
        ASSERT_EQ(net.run(), 0);
        KVGazePredictions p;
        net.get_predictions(p);
        EXPECT_FALSE(p.head_pose_fallback);
        EXPECT_EQ(p.vector_x, 3.0f);
        EXPECT_EQ(p.vector_y, -7.0f);
        EXPECT_NEAR(p.vector_z, cv::mean(net.eye_tensor().row(0))[0], 1e-4);
        EXPECT_NE(cv::mean(net.eye_tensor().row(0))[0], cv::mean(net.eye_tensor().row(2))[0]);
    }
}

// Which eyes reach the network: both open eyes, each in its half (the eye on the image's left in the
// left half); one eye hidden or its region past the frame's edge: the chosen eye in both halves.
TEST(GazeNetworkBinding, BothOpenEyesReachTheNetworkEachInItsHalf) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const DrawnFace face = drawn_face(22.0f, {4, -2});
    // The frame cut at x 350: the right eye's region (x 302-410) runs past it, the left one's does not.
    const cv::Mat narrow = face.frame.colRange(0, 350).clone();
    struct Case {
        const char* what;
        const cv::Mat* frame;
        bool left_visible, right_visible, both;
        int first_left, first_right;  // the eyes (first point) expected in the left and right halves
    };
    const Case cases[] = {
        {"both eyes open", &face.frame, true, true, true, 36, 42},
        {"the left eye hidden", &face.frame, false, true, false, 42, 42},
        {"the right eye hidden", &face.frame, true, false, false, 36, 36},
        {"the right eye past the frame's edge", &narrow, true, true, false, 36, 36},
    };
    const cv::Mat points = face.points();
    auto point = [&](int i) { return cv::Point2f(points.at<float>(i, 0), points.at<float>(i, 1)); };
    const double roll = std::atan2(point(45).y - point(36).y, point(45).x - point(36).x);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KVGazeNet net;
        ASSERT_EQ(net.bind(models::test_gaze_probe_model()), 0);
        net.set_face_points(points, c.left_visible, c.right_visible);
        net.set_head_angles(0.0f, 0.0f);
        net.set_image(*c.frame);
        ASSERT_EQ(net.run(), 0);
        EXPECT_EQ(net.both_eyes_read(), c.both);
        cv::Mat expected_image, expected;
        GazeProcess::pairedEyeImage(*c.frame, point(c.first_left), point(c.first_left + 3), point(c.first_right),
                                    point(c.first_right + 3), roll, expected_image);
        GazeProcess::normaliseEyeImage(expected_image, expected);
        EXPECT_EQ(cv::norm(net.eye_tensor(), expected, cv::NORM_INF), 0.0);
    }
}

// ---------------------------------------------------------------- overlay

TEST_F(Gaze, OverlayDrawsOnlyAValidResult) {
    cv::Mat canvas(600, 800, CV_8UC3, cv::Scalar(0, 0, 0));
    api_.overlay(800, 600, 3, canvas.data);
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0) << "nothing before a valid run";
    KVGazePredictions p;
    ASSERT_EQ(run_once(api_, face_, {0, 0}, p), 0);
    api_.overlay(800, 600, 3, canvas.data);
    EXPECT_GT(cv::countNonZero(canvas.reshape(1)), 1000);
    EXPECT_EQ(canvas.at<cv::Vec3b>(196, 200), cv::Vec3b(0, 255, 255)) << "the eye region's yellow frame";
    cv::Mat grey(600, 800, CV_8UC1, cv::Scalar(0));
    api_.overlay(800, 600, 1, grey.data);
    EXPECT_EQ(cv::countNonZero(grey), 0);
}

// ---------------------------------------------------------------- prefetch

// Network runs since the trace's start.
uint64_t network_runs() {
    uint64_t n = 0;
    for (const auto& s : onnx_trace::stop()) n += s.runs;
    return n;
}

void expect_same(const KVGazePredictions& a, const KVGazePredictions& b) {
    const float fa[] = {a.yaw,      a.pitch,    a.mean_yaw,      a.mean_pitch,    a.vector_x,
                        a.vector_y, a.vector_z, a.mean_vector_x, a.mean_vector_y, a.mean_vector_z};
    const float fb[] = {b.yaw,      b.pitch,    b.mean_yaw,      b.mean_pitch,    b.vector_x,
                        b.vector_y, b.vector_z, b.mean_vector_x, b.mean_vector_y, b.mean_vector_z};
    for (size_t i = 0; i < std::size(fa); ++i) EXPECT_EQ(fa[i], fb[i]) << "value " << i;  // bit for bit
    EXPECT_EQ(a.left_eye_occluded, b.left_eye_occluded);
    EXPECT_EQ(a.right_eye_occluded, b.right_eye_occluded);
    EXPECT_EQ(a.left_eye_used, b.left_eye_used);
    EXPECT_EQ(a.head_pose_fallback, b.head_pose_fallback);
    EXPECT_EQ(a.valid, b.valid);
}

// The network run ahead (prefetch, before the eye-closure unit is known) is taken by run only when
// run picks the same eye on the same pixels and head angles. Whatever changed in between, the
// results equal those of a component that never prefetched, frame after frame (moving mean
// included), and the network runs once when nothing changed.
TEST(GazePrefetch, ResultsEqualARunWithoutPrefetch) {
    kvtest::QuietLog quiet;
    enum class Change { none, closing, pixels, yaw, left_hidden, points };
    struct Case {
        const char* name;
        Change change;
        uint64_t runs;  // network runs of prefetch and run together
    };
    const Case cases[] = {
        {"nothing changed: the prefetched output is taken", Change::none, 1},
        {"AU45 closes the eyes: head direction, the prefetched output is dropped", Change::closing, 1},
        {"the eye's pixels changed", Change::pixels, 2},
        {"the head yaw changed", Change::yaw, 2},
        {"the left eye turned out hidden: the other eye", Change::left_hidden, 2},
        {"the points moved", Change::points, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVGazeNetAPI ahead, plain;
        ASSERT_EQ(ahead.init(), 0);
        ASSERT_EQ(plain.init(), 0);
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            DrawnFace face = drawn_face(22.0f, {static_cast<float>(frame), 0});
            ahead.set_face_points(face.x, face.y, true, true);
            ahead.set_head_angles(3.0f, 0.0f, 0.0f);
            ahead.set_image(640, 480, 3, face.frame.data);
            onnx_trace::start(0);
            ahead.prefetch();

            // What the task then hands over for its run.
            Frame actual{3.0f, 0.0f, 0.5f};
            bool left_visible = true;
            if (c.change == Change::closing) actual.au45 = 4.9f;
            if (c.change == Change::yaw) actual.yaw = 3.5f;
            if (c.change == Change::left_hidden) left_visible = false;
            if (c.change == Change::pixels)  // inside the left eye's region
                cv::circle(face.frame, {200, 200}, 6, cv::Scalar(255, 255, 255), cv::FILLED);
            if (c.change == Change::points)
                for (float& x : face.x) x += 7.0f;
            KVGazePredictions a, b;
            ASSERT_EQ(run_once(ahead, face, actual, a, left_visible), 0);
            EXPECT_EQ(network_runs(), c.runs);
            ASSERT_EQ(run_once(plain, face, actual, b, left_visible), 0);
            expect_same(a, b);
            EXPECT_EQ(a.head_pose_fallback, c.change == Change::closing);
        }
    }
}

// Pixels that change between prefetch and run under the eyes' cut make run cut and read them
// again; pixels that change elsewhere in the frame (the rest of the face, the background) leave
// the prefetched output good. Either way the results are those of a component that never
// prefetched.
TEST(GazePrefetch, OnlyPixelsUnderTheCutDropThePrefetch) {
    kvtest::QuietLog quiet;
    struct Case {
        const char* name;
        cv::Point at;   // where a white spot is drawn after the prefetch
        uint64_t runs;  // network runs of prefetch and run together
    };
    const Case cases[] = {
        {"nothing changed", {-100, -100}, 1},         {"the chin changed", {320, 420}, 1},
        {"a corner of the frame changed", {5, 5}, 1}, {"the left eye changed", {230, 240}, 2},
        {"the right eye changed", {350, 240}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVGazeNetAPI ahead, plain;
        ASSERT_EQ(ahead.init(), 0);
        ASSERT_EQ(plain.init(), 0);
        DrawnFace face = drawn_face(22.0f, {0, 0});
        ahead.set_face_points(face.x, face.y, true, true);
        ahead.set_head_angles(3.0f, 0.0f, 0.0f);
        ahead.set_image(640, 480, 3, face.frame.data);
        onnx_trace::start(0);
        ahead.prefetch();
        cv::circle(face.frame, c.at, 6, cv::Scalar(255, 255, 255), cv::FILLED);
        KVGazePredictions a, b;
        ASSERT_EQ(run_once(ahead, face, {3.0f, 0.0f, 0.5f}, a), 0);
        EXPECT_EQ(network_runs(), c.runs);
        ASSERT_EQ(run_once(plain, face, {3.0f, 0.0f, 0.5f}, b), 0);
        expect_same(a, b);
    }
}

// A prefetch that run never took (the task did not run on that frame) is not taken by a later run
// on other pixels at the same place.
TEST(GazePrefetch, AnUnusedPrefetchIsNotTakenLater) {
    kvtest::QuietLog quiet;
    KVGazeNetAPI ahead, plain;
    ASSERT_EQ(ahead.init(), 0);
    ASSERT_EQ(plain.init(), 0);
    DrawnFace face = drawn_face(22.0f, {4.0f, 0});
    ahead.set_face_points(face.x, face.y, true, true);
    ahead.set_head_angles(0.0f, 0.0f, 0.0f);
    ahead.set_image(640, 480, 3, face.frame.data);
    ahead.prefetch();
    DrawnFace later = drawn_face(22.0f, {-4.0f, 0});
    KVGazePredictions a, b;
    onnx_trace::start(0);
    ASSERT_EQ(run_once(ahead, later, {0, 0, 0.5f}, a), 0);
    EXPECT_EQ(network_runs(), 1u);
    ASSERT_EQ(run_once(plain, later, {0, 0, 0.5f}, b), 0);
    expect_same(a, b);
}

}  // namespace
}  // namespace tvk
