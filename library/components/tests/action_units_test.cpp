// The action-unit component: the similarity fit, the alignment into the 256 x 256 canvas, the
// input tensor, the network's interface and output mapping, and the refusal of unusable input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "components/KVActionUnitNet.h"
#include "components/KVActionUnitNetAPI.h"
#include "kv_component_test_models.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

// Where the nose tip and the outer eye corners land in the aligned image.
const cv::Point2f kNose(132.53399658203125f, 122.74669647216797f);
const cv::Point2f kRightCorner(79.16079711914062f, 87.03759765625f);
const cv::Point2f kLeftCorner(176.83920288085938f, 87.03759765625f);

using kvtest::QuietLog;

// 66 points spread over a face-sized area, with the three anchors placed as given.
cv::Mat face_points(const cv::Point2f& nose, const cv::Point2f& right, const cv::Point2f& left, int n = 66) {
    cv::Mat p(n, 2, CV_32F);
    for (int i = 0; i < n; ++i) {
        p.at<float>(i, 0) = nose.x + static_cast<float>((i % 11) - 5) * 4.0f;
        p.at<float>(i, 1) = nose.y + static_cast<float>((i / 11) - 3) * 5.0f;
    }
    auto put = [&](int i, const cv::Point2f& q) {
        if (i < n) {
            p.at<float>(i, 0) = q.x;
            p.at<float>(i, 1) = q.y;
        }
    };
    put(30, nose);
    put(36, right);
    put(45, left);
    return p;
}

void split_points(const cv::Mat& p, std::vector<float>& x, std::vector<float>& y) {
    x.clear();
    y.clear();
    for (int i = 0; i < p.rows; ++i) {
        x.push_back(p.at<float>(i, 0));
        y.push_back(p.at<float>(i, 1));
    }
}

cv::Mat noise_image(int rows, int cols, uint64 seed) {
    cv::Mat image(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

TEST(Procrustes, RecoversASimilarityAndRefusesDegenerateSets) {
    const cv::Mat X =
        (cv::Mat_<float>(3, 2) << kNose.x, kNose.y, kRightCorner.x, kRightCorner.y, kLeftCorner.x, kLeftCorner.y);
    cv::Mat T, t;
    float s = 0;
    // The same points: identity, scale 1, no shift.
    ASSERT_EQ(procrustes_impl(X, X, T, t, s), 0);
    EXPECT_NEAR(s, 1.0f, 1e-5);
    EXPECT_LT(cv::norm(T, cv::Mat::eye(2, 2, CV_32F), cv::NORM_INF), 1e-5);
    EXPECT_LT(cv::norm(t, cv::NORM_INF), 1e-3);

    // Y = X turned by 30 degrees, halved and shifted: the fit undoes it.
    const float a = static_cast<float>(CV_PI / 6);
    const cv::Mat R = (cv::Mat_<float>(2, 2) << std::cos(a), std::sin(a), -std::sin(a), std::cos(a));
    cv::Mat Y = 0.5f * X * R;
    Y.col(0) += 40.0f;
    Y.col(1) -= 12.0f;
    ASSERT_EQ(procrustes_impl(X, Y, T, t, s), 0);
    EXPECT_NEAR(s, 2.0f, 1e-4);
    cv::Mat back = s * Y * T;
    back.col(0) += t.at<float>(0, 0);
    back.col(1) += t.at<float>(0, 1);
    EXPECT_LT(cv::norm(back, X, cv::NORM_INF), 1e-3);

    // A mirrored set is fitted by a reflection, not corrected.
    cv::Mat mirrored = X.clone();
    mirrored.col(0) *= -1.0f;
    ASSERT_EQ(procrustes_impl(X, mirrored, T, t, s), 0);
    EXPECT_NEAR(cv::determinant(T), -1.0, 1e-5);

    // Coincident or non-finite points leave no scale to fit.
    const cv::Mat same = cv::Mat(3, 2, CV_32F, cv::Scalar(50.0f));
    EXPECT_EQ(procrustes_impl(X, same, T, t, s), 1);
    cv::Mat with_nan = X.clone();
    with_nan.at<float>(1, 0) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(procrustes_impl(X, with_nan, T, t, s), 1);
    EXPECT_EQ(procrustes_impl(X, X.rowRange(0, 2), T, t, s), 1);
}

TEST(ActionUnitAlignment, AnchorsOnTheReferenceGiveTheTopLeftOfTheFrame) {
    const cv::Mat frame = noise_image(300, 320, 7);
    KVActionUnitNet net;
    net.set_face_points(face_points(kNose, kRightCorner, kLeftCorner));
    net.set_image(frame);
    cv::Mat aligned;
    ASSERT_EQ(net.im_transform(aligned), 0);
    ASSERT_EQ(aligned.size(), cv::Size(256, 256));
    EXPECT_EQ(cv::norm(aligned, frame(cv::Rect(0, 0, 256, 256)), cv::NORM_INF), 0.0);
}

// The network reads only a window of the aligned square, so the square is warped only up to the
// window's far edge: its pixels must be those of the whole square's corner, whatever the turn,
// scale or shift, also where the face leaves the frame.
TEST(ActionUnitAlignment, CornerOfTheSquareEqualsTheWholeSquaresCorner) {
    const cv::Mat frame = noise_image(480, 640, 23);
    struct Case {
        const char* name;
        cv::Point2f nose, right, left;
    };
    const Case cases[] = {
        {"reference", kNose, kRightCorner, kLeftCorner},
        {"larger, shifted", {331.7f, 287.2f}, {251.4f, 231.9f}, {405.3f, 236.1f}},
        {"turned", {301.2f, 260.5f}, {240.8f, 214.3f}, {338.9f, 180.7f}},
        {"small", {120.4f, 95.3f}, {101.9f, 80.2f}, {137.6f, 81.4f}},
        {"half outside", {12.5f, 440.5f}, {5.25f, 400.75f}, {60.5f, 405.5f}},
    };
    const int side = KVActionUnitNet::kWindowOrigin + KVActionUnitNet::kWindowSide;
    for (const Case& c : cases) {
        KVActionUnitNet net;
        net.set_face_points(face_points(c.nose, c.right, c.left));
        net.set_image(frame);
        cv::Mat whole, corner;
        ASSERT_EQ(net.im_transform(whole), 0) << c.name;
        ASSERT_EQ(net.im_transform(corner, side), 0) << c.name;
        ASSERT_EQ(corner.size(), cv::Size(side, side)) << c.name;
        EXPECT_EQ(cv::norm(corner, whole(cv::Rect(0, 0, side, side)), cv::NORM_INF), 0.0) << c.name;
    }
}

// Turning the scene and the anchors by 90 degrees gives the same aligned face.
TEST(ActionUnitAlignment, InvariantUnderAQuarterTurn) {
    const cv::Mat frame = noise_image(400, 360, 11);
    const cv::Point2f nose(190.3f, 231.7f), right(141.2f, 170.9f), left(236.8f, 176.4f);
    cv::Mat turned;
    cv::rotate(frame, turned, cv::ROTATE_90_CLOCKWISE);
    // A clockwise quarter turn moves (x, y) of an H-row image to (H - 1 - y, x).
    const float h = static_cast<float>(frame.rows);
    auto turn = [h](const cv::Point2f& p) { return cv::Point2f(h - 1.0f - p.y, p.x); };

    KVActionUnitNet a, b, wrong;
    a.set_face_points(face_points(nose, right, left));
    a.set_image(frame);
    b.set_face_points(face_points(turn(nose), turn(right), turn(left)));
    b.set_image(turned);
    wrong.set_face_points(face_points(nose, right, left));
    wrong.set_image(turned);
    cv::Mat aligned_a, aligned_b, aligned_wrong;
    ASSERT_EQ(a.im_transform(aligned_a), 0);
    ASSERT_EQ(b.im_transform(aligned_b), 0);
    ASSERT_EQ(wrong.im_transform(aligned_wrong), 0);

    auto equal_share = [](const cv::Mat& p, const cv::Mat& q) {
        cv::Mat diff;
        cv::absdiff(p, q, diff);
        cv::Mat grey;
        cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
        return 1.0 - static_cast<double>(cv::countNonZero(grey)) / static_cast<double>(grey.total());
    };
    // Nearest-neighbour sampling: only samples on a rounding tie may pick the other neighbour.
    EXPECT_GT(equal_share(aligned_a, aligned_b), 0.995);
    EXPECT_LT(equal_share(aligned_a, aligned_wrong), 0.05);

    ASSERT_EQ(a.extract_road_volume_features(), 0);
    ASSERT_EQ(b.extract_road_volume_features(), 0);
    double mean_difference = 0;
    for (size_t i = 0; i < a.input_tensor().size(); ++i)
        mean_difference += std::abs(a.input_tensor()[i] - b.input_tensor()[i]);
    EXPECT_LT(mean_difference / static_cast<double>(a.input_tensor().size()), 0.01);
}

TEST(ActionUnitTensor, UniformFramePlanesAreRedGreenBlueNormalised) {
    const cv::Mat frame(300, 300, CV_8UC3, cv::Scalar(30, 120, 200));  // B, G, R
    KVActionUnitNet net;
    net.set_face_points(face_points(kNose, kRightCorner, kLeftCorner));
    net.set_image(frame);
    ASSERT_EQ(net.extract_road_volume_features(), 0);
    const std::vector<float>& tensor = net.input_tensor();
    ASSERT_EQ(tensor.size(), 49152u);
    const float expected[3] = {1.31278f, 0.0651262f, -1.28157f};
    for (int plane = 0; plane < 3; ++plane) {
        float lo = tensor[plane * 16384], hi = lo;
        for (int i = 0; i < 16384; ++i) {
            lo = std::min(lo, tensor[plane * 16384 + i]);
            hi = std::max(hi, tensor[plane * 16384 + i]);
        }
        EXPECT_NEAR(lo, expected[plane], 1e-4) << "plane " << plane;
        EXPECT_NEAR(hi, expected[plane], 1e-4) << "plane " << plane;
    }
}

TEST(ActionUnitNetwork, InterfaceIsCheckedAtInit) {
    QuietLog quiet;
    struct Case {
        const char* what;
        EncryptedModel model;
        int code;
    };
    const std::vector<Case> cases = {
        {"the probe network fits", models::test_action_units_probe_model(), 0},
        {"input of 3 x 64 x 64", models::test_action_units_small_input_model(), 1},
        {"only ten outputs", models::test_action_units_few_outputs_model(), 1},
    };
    for (const Case& c : cases) {
        KVActionUnitNet net;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(net.init(c.model), c.code) << c.what;
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (c.code != 0) {
            EXPECT_NE(log.find("DOES NOT FIT"), std::string::npos) << c.what;
        }
        // A network that does not fit is never run.
        net.set_face_points(face_points(kNose, kRightCorner, kLeftCorner));
        const cv::Mat frame(300, 300, CV_8UC3, cv::Scalar(30, 120, 200));
        net.set_image(frame);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(net.run() == 0, c.code == 0) << c.what;
        ::testing::internal::GetCapturedStderr();
    }
    // The embedded network fits as well.
    KVActionUnitNetAPI api;
    EXPECT_EQ(api.init(), 0);
}

// Outputs 0-2 of the probe network are the plane means, 3-17 fixed values (6.2 and -0.3 among
// them, 9.0 at the unused 14-16, 4.25 at 17).
TEST(ActionUnitNetwork, OutputMappingAndClamping) {
    KVActionUnitNet net;
    ASSERT_EQ(net.init(models::test_action_units_probe_model()), 0);
    KVActionUnitPredictions untouched;
    net.get_predictions(untouched);
    EXPECT_FALSE(untouched.valid);
    EXPECT_TRUE(untouched.values.empty());

    const cv::Mat frame(300, 300, CV_8UC3, cv::Scalar(30, 120, 200));
    net.set_face_points(face_points(kNose, kRightCorner, kLeftCorner));
    net.set_image(frame);
    ASSERT_EQ(net.run(), 0);
    KVActionUnitPredictions p;
    net.get_predictions(p);
    ASSERT_TRUE(p.valid);
    const std::vector<std::string> names = {"AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10",
                                            "AU12", "AU14", "AU15", "AU17", "AU23", "AU25", "AU45"};
    EXPECT_EQ(p.class_names, names);
    ASSERT_EQ(p.values.size(), 15u);
    ASSERT_EQ(p.unclamped_values.size(), 15u);
    // The tensor reaches the network: plane means of the uniform frame.
    EXPECT_NEAR(p.unclamped_values[0], 1.31278f, 1e-4);
    EXPECT_NEAR(p.unclamped_values[1], 0.0651262f, 1e-4);
    EXPECT_NEAR(p.unclamped_values[2], -1.28157f, 1e-4);
    EXPECT_NEAR(p.values[2], 0.0f, 1e-6);
    // 6.2 and -0.3 are published as 5 and 0; the model's numbers stay in the unclamped values.
    EXPECT_FLOAT_EQ(p.values[3], 5.0f);
    EXPECT_FLOAT_EQ(p.unclamped_values[3], 6.2f);
    EXPECT_FLOAT_EQ(p.values[4], 0.0f);
    EXPECT_FLOAT_EQ(p.unclamped_values[4], -0.3f);
    EXPECT_FLOAT_EQ(p.values[13], 0.5f);
    // AU45 comes from output 17, not output 14.
    EXPECT_FLOAT_EQ(p.values[14], 4.25f);

    // Not cleared: a second read appends; reset keeps the result.
    net.get_predictions(p);
    EXPECT_EQ(p.values.size(), 30u);
    EXPECT_EQ(p.class_names.size(), 30u);
    net.reset();
    KVActionUnitPredictions after_reset;
    net.get_predictions(after_reset);
    EXPECT_TRUE(after_reset.valid);
    EXPECT_EQ(after_reset.values.size(), 15u);
}

// Input that cannot be read as asked is refused with 1 and a message; the last result is dropped.
TEST(ActionUnitNetwork, UnusableInputIsRefused) {
    QuietLog quiet;
    const cv::Mat frame = noise_image(300, 300, 3);
    const cv::Mat good = face_points(kNose, kRightCorner, kLeftCorner);
    struct Case {
        const char* what;
        std::vector<float> x, y;
        int channels;
        const char* message;        // on standard error ("" for none in particular)
        bool outside_told = false;  // the information that an anchor lies outside the frame
    };
    std::vector<float> gx, gy;
    split_points(good, gx, gy);
    auto with = [&](int i, float x, float y) {
        std::vector<float> px = gx, py = gy;
        px[i] = x;
        py[i] = y;
        return std::make_pair(px, py);
    };
    std::vector<Case> cases;
    {
        std::vector<float> shorter_y(gy.begin(), gy.end() - 1);
        cases.push_back({"x and y of different lengths", gx, shorter_y, 3, "DIFFER IN LENGTH"});
        cases.push_back({"45 points", std::vector<float>(gx.begin(), gx.begin() + 45),
                         std::vector<float>(gy.begin(), gy.begin() + 45), 3, "TOO FEW FACE POINTS"});
        std::vector<float> cx = gx, cy = gy;
        for (int i : {30, 36, 45}) {
            cx[i] = 100.0f;
            cy[i] = 120.0f;
        }
        cases.push_back({"coincident anchors", cx, cy, 3, "COINCIDE"});
        auto off = with(36, -20.0f, 90.0f);
        cases.push_back({"an anchor left of the frame", off.first, off.second, 3, "", true});
        auto below = with(30, 120.0f, 300.0f);
        cases.push_back({"an anchor below the frame", below.first, below.second, 3, "", true});
        auto nan = with(45, std::numeric_limits<float>::quiet_NaN(), 90.0f);
        cases.push_back({"a NaN anchor", nan.first, nan.second, 3, "OUTSIDE"});
        cases.push_back({"a 4-channel frame", gx, gy, 4, "3-CHANNEL"});
    }
    const cv::Mat bgra(300, 300, CV_8UC4, cv::Scalar::all(80));
    for (const Case& c : cases) {
        KVActionUnitNetAPI api;
        ASSERT_EQ(api.init(), 0);
        // A good frame first, so that a result exists.
        ASSERT_EQ(api.set_face_points(gx, gy), 0);
        api.set_image(300, 300, 3, frame.data);
        ASSERT_EQ(api.run(), 0) << c.what;

        // A face partly out of the picture is told at the information level, on standard output.
        const kvtest::LogLevel all(KV_LOG_ALL);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int set_code = api.set_face_points(c.x, c.y);
        if (c.channels == 3) {
            api.set_image(300, 300, 3, frame.data);
        } else {
            api.set_image(300, 300, 4, bgra.data);
        }
        const int run_code = api.run();
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string told = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(told.find("OUTSIDE") != std::string::npos, c.outside_told) << c.what << ": " << told;
        EXPECT_EQ(run_code, 1) << c.what;
        EXPECT_EQ(set_code, c.x.size() == c.y.size() ? 0 : 1) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        KVActionUnitPredictions p;
        api.get_predictions(p);
        EXPECT_FALSE(p.valid) << c.what;
        EXPECT_TRUE(p.values.empty()) << c.what;
    }
}

TEST(ActionUnitNetwork, OverlayDrawsThePanelOnlyForAResult) {
    KVActionUnitNetAPI api;
    ASSERT_EQ(api.init(), 0);
    cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    const cv::Mat before = canvas.clone();
    api.overlay(640, 360, 3, canvas.data);
    EXPECT_EQ(cv::norm(canvas, before, cv::NORM_INF), 0.0);

    std::vector<float> x, y;
    split_points(face_points(kNose, kRightCorner, kLeftCorner), x, y);
    const cv::Mat frame = noise_image(300, 300, 5);
    api.set_face_points(x, y);
    api.set_image(300, 300, 3, frame.data);
    ASSERT_EQ(api.run(), 0);
    api.overlay(640, 360, 3, canvas.data);
    cv::Mat diff;
    cv::absdiff(canvas, before, diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    // Drawn along the bottom 30 per cent only.
    EXPECT_GT(cv::countNonZero(grey(cv::Rect(0, 252, 640, 108))), 500);
    EXPECT_EQ(cv::countNonZero(grey(cv::Rect(0, 0, 640, 250))), 0);
}

}  // namespace
}  // namespace tvk
