// The 3-D shape-model fit and the head-pose estimator's roll.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>
#include <opencv2/core.hpp>

#include "components/KVFaceTrackNetAPI.h"
#include "components/KVPoseEstimation.h"
#include "components/PoseEstimationV3.h"
#include "kvtest/annotations.h"

using KV::PoseEstimation;
using tvk::PoseEstimationV3;

namespace {
// A model shape is a single row of 3 * N = 198 doubles: all x, then all y, then all z. Point i
// therefore sits at columns i, N + i and 2 * N + i throughout these tests.
constexpr int N = PoseEstimation::kPoints;

// Projects a model shape (1 x 198) with the given pose under the scaled orthographic camera.
cv::Mat project(const cv::Mat& shape, double s, double rx, double ry, double rz, double tx, double ty) {
    // The third row of R is not read below, so the rotated depth is dropped and the size in the
    // image comes from s alone.
    cv::Matx33d R;
    PoseEstimation::eul_to_rot_mat_core(rx, ry, rz, R);
    cv::Mat pts(N, 2, CV_32F);
    for (int i = 0; i < N; ++i) {
        const cv::Vec3d p(shape.at<double>(0, i), shape.at<double>(0, N + i), shape.at<double>(0, 2 * N + i));
        pts.at<float>(i, 0) = static_cast<float>(tx + s * (R(0, 0) * p[0] + R(0, 1) * p[1] + R(0, 2) * p[2]));
        pts.at<float>(i, 1) = static_cast<float>(ty + s * (R(1, 0) * p[0] + R(1, 1) * p[1] + R(1, 2) * p[2]));
    }
    return pts;
}

// Positive angles turn +x towards +y, which is clockwise on screen because image y runs down. At
// 90 degrees a point one pixel to the right of the mean ends one pixel below it. The mean stays
// put, so the turn adds no shift.
cv::Mat rotate_about_centre(const cv::Mat& pts, double degrees) {
    const double a = degrees * CV_PI / 180.0;
    cv::Mat mean;
    cv::reduce(pts, mean, 0, cv::REDUCE_AVG);
    cv::Mat out(pts.size(), CV_32F);
    for (int i = 0; i < pts.rows; ++i) {
        const double x = pts.at<float>(i, 0) - mean.at<float>(0), y = pts.at<float>(i, 1) - mean.at<float>(1);
        out.at<float>(i, 0) = static_cast<float>(x * std::cos(a) - y * std::sin(a) + mean.at<float>(0));
        out.at<float>(i, 1) = static_cast<float>(x * std::sin(a) + y * std::cos(a) + mean.at<float>(1));
    }
    return out;
}
}  // namespace

TEST(ShapeModel, KeepsTheQuotedRowsAndHasOrthonormalModes) {
    PoseEstimation fit;
    ASSERT_TRUE(fit.loaded());
    const cv::Mat& mean = fit.mean_shape();
    ASSERT_EQ(mean.cols, 198);
    struct Row {
        int i;
        float x, y, z;
    };
    for (const Row& r : {Row{0, -20.6547f, -5.6482f, 21.3079f}, Row{8, 1.6587f, 22.9008f, -4.5357f},
                         Row{30, -0.1111f, -2.6207f, -13.4075f}, Row{33, 0.1423f, 1.3526f, -8.0184f},
                         Row{36, -12.5316f, -9.7449f, -0.9053f}, Row{45, 11.0209f, -11.4279f, -0.7424f}}) {
        SCOPED_TRACE(r.i);
        EXPECT_EQ(static_cast<float>(mean.at<double>(0, r.i)), r.x);
        EXPECT_EQ(static_cast<float>(mean.at<double>(0, N + r.i)), r.y);
        EXPECT_EQ(static_cast<float>(mean.at<double>(0, 2 * N + r.i)), r.z);
    }
    // About 40 units wide, the nose tip nearest to the camera.
    double min_x = 1e9, max_x = -1e9, min_z = 1e9;
    int nearest = -1;
    for (int i = 0; i < N; ++i) {
        min_x = std::min(min_x, mean.at<double>(0, i));
        max_x = std::max(max_x, mean.at<double>(0, i));
        if (mean.at<double>(0, 2 * N + i) < min_z) {
            min_z = mean.at<double>(0, 2 * N + i);
            nearest = i;
        }
    }
    EXPECT_NEAR(max_x - min_x, 40.0, 4.0);
    EXPECT_GE(nearest, 27);
    EXPECT_LE(nearest, 35) << "the nearest point should be on the nose";

    const cv::Mat& modes = fit.modes();
    ASSERT_EQ(modes.rows, 24);
    ASSERT_EQ(modes.cols, 198);
    // Entry (i, j) is the dot product of modes i and j. NORM_INF takes the largest absolute
    // difference from the identity, so one mode that is not of unit length, or one pair that is
    // not perpendicular, is enough to fail.
    const cv::Mat gram = modes * modes.t();
    EXPECT_LT(cv::norm(gram - cv::Mat::eye(24, 24, CV_64F), cv::NORM_INF), 1e-6);
}

TEST(ShapeModel, MeanShapeScaledAndShiftedFitsInOneIteration) {
    PoseEstimation fit;
    const cv::Mat pts = project(fit.mean_shape(), 3.5, 0, 0, 0, 320, 240);
    // get_params() is given one row of doubles with the 66 x values before the 66 y values,
    // whereas project() returns one point per row in floats, so the points are rearranged here.
    cv::Mat observed(1, 2 * N, CV_64F);
    for (int i = 0; i < N; ++i) {
        observed.at<double>(0, i) = pts.at<float>(i, 0);
        observed.at<double>(0, N + i) = pts.at<float>(i, 1);
    }
    cv::Mat params;
    std::array<double, 7> pose{};
    // The return value is the number of iterations. The observation is the mean shape without
    // rotation or deformation, so scale and shift alone explain it. The pose comes back as scale,
    // three angles in radians, then tx and ty.
    EXPECT_EQ(fit.get_params(observed, params, pose), 1);
    EXPECT_NEAR(pose[0], 3.5, 1e-4);
    EXPECT_NEAR(pose[1], 0.0, 1e-5);
    EXPECT_NEAR(pose[2], 0.0, 1e-5);
    EXPECT_NEAR(pose[3], 0.0, 1e-5);
    // tx, ty place the model's origin; the mean shape is not centred, so compare with the projection of 0.
    EXPECT_NEAR(pose[4], 320.0, 1e-3);
    EXPECT_NEAR(pose[5], 240.0, 1e-3);
}

TEST(ShapeModel, RecoversKnownAnglesFromSyntheticProjections) {
    PoseEstimation fit;
    struct Case {
        double s, rx, ry, rz, tx, ty;
    };
    for (const Case& c : {Case{2.0, 0.1, -0.2, 0.05, 300, 200}, Case{5.0, -0.3, 0.4, -0.25, 640, 360},
                          Case{1.2, 0.0, 0.6, 0.0, 100, 80}, Case{3.0, 0.35, 0.0, 0.5, 200, 150},
                          Case{4.0, -0.15, -0.5, -0.4, 500, 400}}) {
        SCOPED_TRACE(testing::Message() << c.rx << " " << c.ry << " " << c.rz);
        const cv::Mat pts = project(fit.mean_shape(), c.s, c.rx, c.ry, c.rz, c.tx, c.ty);
        std::array<float, 7> pose{};
        std::array<float, 198> shape{};
        ASSERT_EQ(fit.convert_shapes(pts, pose, shape), 0);
        EXPECT_NEAR(pose[0], c.s, 1e-3 * c.s);
        EXPECT_NEAR(pose[1], c.rx, 1e-3);
        EXPECT_NEAR(pose[2], c.ry, 1e-3);
        EXPECT_NEAR(pose[3], c.rz, 1e-3);
        // The fitted shape reproduces the observation.
        for (int i = 0; i < N; ++i) {
            EXPECT_NEAR(shape[i], pts.at<float>(i, 0), 1e-2);
            EXPECT_NEAR(shape[N + i], pts.at<float>(i, 1), 1e-2);
        }
    }
}

TEST(ShapeModel, DeformedFaceStillGivesItsAngles) {
    // A face that is not the mean: the fit adjusts the shape parameters and keeps the pose.
    PoseEstimation fit;
    cv::Mat params = cv::Mat::zeros(1, 24, CV_64F);
    params.at<double>(0, 0) = 1.5;
    params.at<double>(0, 1) = -1.0;
    params.at<double>(0, 3) = 0.8;
    cv::Mat shape;
    fit.get_shape3(params, shape);
    const cv::Mat pts = project(shape, 3.0, 0.12, -0.25, 0.1, 320, 240);
    std::array<float, 7> pose{};
    std::array<float, 198> fitted{};
    ASSERT_EQ(fit.convert_shapes(pts, pose, fitted), 0);
    // 0.02 radians is about 1.1 degrees, twenty times the tolerance used for the undeformed face:
    // shape and angles are estimated together, and a little of the deformation can pass for
    // rotation.
    EXPECT_NEAR(pose[1], 0.12, 0.02);
    EXPECT_NEAR(pose[2], -0.25, 0.02);
    EXPECT_NEAR(pose[3], 0.1, 0.02);
}

// ry stays inside plus or minus pi / 2, where sin(ry) determines it uniquely and cos(ry) is not
// zero. At cos(ry) = 0 only a combination of rx and rz could be read from the matrix, so no round
// trip would hold there.
TEST(ShapeModel, RotationMatrixAndAnglesRoundTrip) {
    for (double rx : {-0.7, 0.0, 0.4})
        for (double ry : {-0.6, 0.0, 0.9})
            for (double rz : {-1.2, 0.0, 0.3}) {
                cv::Matx33d R;
                PoseEstimation::eul_to_rot_mat_core(rx, ry, rz, R);
                // R = Rx Ry Rz with the stated rows.
                EXPECT_NEAR(R(0, 2), std::sin(ry), 1e-12);
                EXPECT_NEAR(R(1, 2), -std::sin(rx) * std::cos(ry), 1e-12);
                EXPECT_NEAR(cv::determinant(cv::Mat(R)), 1.0, 1e-12);
                double a = 0, b = 0, c = 0;
                PoseEstimation::rot_mat_to_eul(R, a, b, c);
                EXPECT_NEAR(a, rx, 1e-6);
                EXPECT_NEAR(b, ry, 1e-6);
                EXPECT_NEAR(c, rz, 1e-6);
            }
}

TEST(ShapeModel, WrongInputSizeLeavesOutputsUnchanged) {
    PoseEstimation fit;
    std::array<float, 7> pose;
    pose.fill(7.0f);
    std::array<float, 198> shape;
    shape.fill(9.0f);
    for (const cv::Mat& bad : {cv::Mat(68, 2, CV_32F, cv::Scalar(1)), cv::Mat(66, 3, CV_32F, cv::Scalar(1)),
                               cv::Mat(66, 2, CV_64F, cv::Scalar(1)), cv::Mat()}) {
        EXPECT_EQ(fit.convert_shapes(bad, pose, shape), 1);
    }
    for (float v : pose) EXPECT_EQ(v, 7.0f);
    for (float v : shape) EXPECT_EQ(v, 9.0f);
}

TEST(HeadPose, ReferenceFaceKeepsTheQuotedRows) {
    PoseEstimationV3 est;
    const cv::Mat& ref = est.get_reference_procrustes();
    ASSERT_EQ(ref.rows, 68);
    ASSERT_EQ(ref.cols, 2);
    struct Row {
        int i;
        float x, y;
    };
    for (const Row& r : {Row{0, 138.957f, 248.077f}, Row{8, 225.409f, 384.642f}, Row{16, 311.608f, 247.445f},
                         Row{30, 228.756f, 270.725f}, Row{36, 173.78f, 237.858f}, Row{45, 278.971f, 237.44f}}) {
        SCOPED_TRACE(r.i);
        EXPECT_EQ(ref.at<float>(r.i, 0), r.x);
        EXPECT_EQ(ref.at<float>(r.i, 1), r.y);
    }
}

// The roll has the opposite sign to the turn applied: 10 degrees from rotate_about_centre() give
// -10. It is the third entry of angles, and its rounding to hundredths lets the test compare it so
// tightly.
TEST(HeadPose, RollFollowsTheProcrustesAlignment) {
    PoseEstimationV3 est;
    ASSERT_EQ(est.init(), 0);
    const cv::Mat ref = est.get_reference_procrustes().clone();
    struct Case {
        double applied, roll;
    };
    for (const Case& c : {Case{0.0, 0.0}, Case{10.0, -10.0}, Case{-10.0, 10.0}, Case{25.0, -25.0}, Case{-37.5, 37.5}}) {
        SCOPED_TRACE(c.applied);
        cv::Mat angles;
        ASSERT_EQ(est.estimate_head_pose(rotate_about_centre(ref, c.applied), angles), 0);
        ASSERT_EQ(angles.rows, 3);
        EXPECT_FLOAT_EQ(angles.at<float>(2), static_cast<float>(c.roll));
    }
    // Scale and translation do not change the roll.
    cv::Mat moved = ref * 0.5 + 40.0;
    cv::Mat angles;
    ASSERT_EQ(est.estimate_head_pose(rotate_about_centre(moved, 10.0), angles), 0);
    EXPECT_FLOAT_EQ(angles.at<float>(2), -10.0f);
}

TEST(HeadPose, RollIsRoundedToHundredthsHalvesAwayFromZero) {
    // 12.345 lies halfway between 12.34 and 12.35. Adding a half and rounding down would suit the
    // positive value but send -1234.5 hundredths to -1234, that is -12.34; halves away from zero
    // means -12.35.
    EXPECT_DOUBLE_EQ(PoseEstimationV3::round_centi(12.345), 12.35);
    EXPECT_DOUBLE_EQ(PoseEstimationV3::round_centi(-12.345), -12.35);
    EXPECT_DOUBLE_EQ(PoseEstimationV3::round_centi(3.14159), 3.14);
    EXPECT_DOUBLE_EQ(PoseEstimationV3::round_centi(-0.004), 0.0);
    // The value is rounded once: 1234.49 hundredths become 1234. Rounding to thousandths first
    // would make it 12.345 and then 12.35. The matrix has +sin(a) at the upper right, the layout
    // whose roll is -a.
    const double a = 12.3449 * CV_PI / 180.0;
    cv::Mat R = (cv::Mat_<double>(2, 2) << std::cos(a), std::sin(a), -std::sin(a), std::cos(a));
    EXPECT_DOUBLE_EQ(PoseEstimationV3::roll_degrees(R), -12.34);
}

TEST(HeadPose, AllPointsEqualGiveZeroRollWithAWarning) {
    PoseEstimationV3 est;
    ASSERT_EQ(est.init(), 0);
    // With all points on one spot the centred coordinates are all zero, so there is no norm to
    // divide by. The estimator still reports success, with roll 0 and a warning.
    cv::Mat same(68, 2, CV_32F, cv::Scalar(50.0f));
    cv::Mat angles;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = est.estimate_head_pose(same, angles);
    // Both streams are searched, so the test does not depend on which one the logger writes to.
    // The captures end before the first assertion after the call, since an early return with a
    // capture open would upset the next test that captures.
    const std::string log = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(angles.at<float>(2), 0.0f);
    EXPECT_NE(log.find("UNABLE TO CALCULATE HEAD ROLL - ONE OR MORE NORMS IS ZERO"), std::string::npos) << log;
}

TEST(HeadPose, NetworkSeesNormalisedLandmarks) {
    // Pitch and yaw come from the nose-centred, eye-distance-scaled landmarks: a scaled and shifted
    // copy gives the same angles, a different face gives different ones.
    PoseEstimationV3 est;
    ASSERT_EQ(est.init(), 0);
    const cv::Mat ref = est.get_reference_procrustes().clone();
    cv::Mat a, b, c;
    ASSERT_EQ(est.estimate_head_pose(ref, a), 0);
    // With nose n and eye distance e, (2p - 100 - (2n - 100)) / 2e equals (p - n) / e, so the
    // network gets the same input up to float rounding; hence a tolerance instead of equality.
    ASSERT_EQ(est.estimate_head_pose(ref * 2.0 - 100.0, b), 0);
    EXPECT_NEAR(a.at<float>(0), b.at<float>(0), 1e-3);
    EXPECT_NEAR(a.at<float>(1), b.at<float>(1), 1e-3);
    cv::Mat other = ref.clone();
    // Points 48 to 67 are the mouth. The nose and eyes that fix origin and scale stay where they
    // are, so the shift survives the normalisation and reaches the network.
    for (int i = 48; i < 68; ++i) other.at<float>(i, 1) += 25.0f;  // open mouth
    ASSERT_EQ(est.estimate_head_pose(other, c), 0);
    EXPECT_NE(a.at<float>(0), c.at<float>(0));
}

TEST(HeadPose, RejectsAnythingButSixtyEightPoints) {
    PoseEstimationV3 est;
    ASSERT_EQ(est.init(), 0);
    cv::Mat angles;
    testing::internal::CaptureStderr();
    EXPECT_EQ(est.estimate_head_pose(cv::Mat(66, 2, CV_32F, cv::Scalar(1)), angles), 1);
    EXPECT_EQ(est.estimate_head_pose(cv::Mat(68, 3, CV_32F, cv::Scalar(1)), angles), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(angles.empty());
}

TEST(HeadPose, ApiTestEntryPoints) {
    PoseEstimationV3 est;
    const cv::Mat ref = rotate_about_centre(est.get_reference_procrustes(), 10.0);
    std::vector<float> x(68), y(68);
    for (int i = 0; i < 68; ++i) {
        x[i] = ref.at<float>(i, 0);
        y[i] = ref.at<float>(i, 1);
    }
    tvk::KVFaceTrackNetAPI api;
    // t starts with one value to show that the translation is appended: 1 + 2 = 3 entries. A
    // caller who reuses the vector has to clear it first.
    std::vector<float> t = {99.0f}, r;
    float scale = 0.0f;
    ASSERT_EQ(api.procrustes_test(x, y, t, r, scale, "unused"), 0);
    ASSERT_EQ(t.size(), 3u);  // appended
    ASSERT_EQ(r.size(), 4u);
    const double a = 10.0 * CV_PI / 180.0;
    // The 2 x 2 rotation is listed column by column. For 10 degrees that is about 0.985, -0.174,
    // 0.174, 0.985; reading it row by row would flip the sign of the turn. The scale is 1 because
    // the turn leaves the size alone.
    EXPECT_NEAR(r[0], std::cos(a), 1e-5);   // R00
    EXPECT_NEAR(r[1], -std::sin(a), 1e-5);  // R10
    EXPECT_NEAR(r[2], std::sin(a), 1e-5);   // R01
    EXPECT_NEAR(r[3], std::cos(a), 1e-5);   // R11
    EXPECT_NEAR(scale, 1.0f, 1e-5);

    std::vector<float> angles;
    ASSERT_EQ(api.estimate_head_pose(x, y, 0, 0, {}, angles), 0);
    ASSERT_EQ(angles.size(), 3u);
    EXPECT_FLOAT_EQ(angles[2], -10.0f);

    testing::internal::CaptureStderr();
    std::vector<float> short_x(67, 1.0f);
    EXPECT_EQ(api.estimate_head_pose(short_x, y, 0, 0, {}, angles), 1);
    EXPECT_EQ(api.procrustes_test(x, short_x, t, r, scale, ""), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(angles.size(), 3u);
}

namespace {
// The 68 annotated landmarks of the first face of an image in dlib's example annotations.
bool annotated_face(const std::string& image, cv::Mat& pts) {
    const auto face = kvtest::first_annotated_face(image);
    if (!face) return false;
    pts = cv::Mat(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i) {
        pts.at<float>(i, 0) = face->x[static_cast<size_t>(i)];
        pts.at<float>(i, 1) = face->y[static_cast<size_t>(i)];
    }
    return true;
}
}  // namespace

TEST(HeadPose, RollOfARealFaceFollowsItsRotation) {
    cv::Mat face;
    if (!annotated_face("2008_002506.jpg", face)) GTEST_SKIP() << "libdlib19.1 example annotations not installed";
    PoseEstimationV3 est;
    ASSERT_EQ(est.init(), 0);
    cv::Mat angles;
    ASSERT_EQ(est.estimate_head_pose(face, angles), 0);
    const float upright = angles.at<float>(2);
    for (double a : {-20.0, -7.5, 5.0, 15.0}) {
        SCOPED_TRACE(a);
        ASSERT_EQ(est.estimate_head_pose(rotate_about_centre(face, a), angles), 0);
        // Both rolls are rounded to hundredths, each off by up to 0.005, so their difference can
        // be off by 0.01. The extra 0.001 covers float error.
        EXPECT_NEAR(angles.at<float>(2), upright - a, 0.011);
    }
    // The fit of the 66-point set gives the same turn as its roll about the camera axis.
    KV::PoseEstimation fit;
    std::array<float, 7> p0{}, p1{};
    std::array<float, 198> shape{};
    cv::Mat face66(66, 2, CV_32F), turned66(66, 2, CV_32F);
    const cv::Mat turned = rotate_about_centre(face, 10.0);
    for (int i = 0, k = 0; i < 68; ++i) {
        // Leaving out the inner mouth corners 60 and 64 turns 68 points into the 66 of the shape
        // model. k falls behind i: point 61 goes to row 60 and point 65 to row 63.
        if (i == 60 || i == 64) continue;
        face.row(i).copyTo(face66.row(k));
        turned.row(i).copyTo(turned66.row(k));
        ++k;
    }
    ASSERT_EQ(fit.convert_shapes(face66, p0, shape), 0);
    ASSERT_EQ(fit.convert_shapes(turned66, p1, shape), 0);
    // rz grows with the turn, unlike the roll, which falls. The match is loose because R = Rx Ry
    // Rz: a turn in the image multiplies from the left, so for a head with some pitch or yaw it
    // does not go into rz alone.
    EXPECT_NEAR((p1[3] - p0[3]) * 180.0 / CV_PI, 10.0, 1.0) << "rz turns with the image";
}
