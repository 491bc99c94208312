// Attention to areas of interest on a synthetic head projected with the default camera: the pose
// fit, the eye in the world, the gaze ray, the nine regions of an area, the nearest hit, looking
// ahead, and what happens when the pose cannot be found.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "attention_head.h"
#include "components/KVAttention.h"
#include "components/KVAttentionAPI.h"
#include "kvtest/files.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

constexpr double kDeg = 180.0 / CV_PI;

class AttentionGeometry : public testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::fresh_temp_dir("kv_attention"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string areas(const std::string& lines) {
        const fs::path p = dir_ / ("areas" + std::to_string(++files_) + ".csv");
        std::ofstream(p) << "name,x1,y1,z1,x2,y2,z2,x3,y3,z3,x4,y4,z4\n" << lines;
        return p.string();
    }
    // One frame: gaze angles (first: pitch, second: yaw), the head's landmarks, run.
    static KVAttentionPredictions look(KVAttentionAPI& api, const kvtest::ProjectedHead& head, float first,
                                       float second) {
        api.set_gaze_angles(first, second, false);
        api.set_face_points(head.x, head.y);
        EXPECT_EQ(api.run(), 0);
        KVAttentionPredictions out;
        api.get_predictions(out);
        EXPECT_TRUE(out.valid);
        return out;
    }
    static cv::Point3d origin(const KVAttentionPredictions& p) {
        return {p.gaze_origin_x, p.gaze_origin_y, p.gaze_origin_z};
    }
    // The gaze angles that send the ray from the eye p to the world point x, with the camera at the
    // origin heading along +X: a gaze of (0, 0) points from the eye back to the camera horizontally,
    // the second angle turns the ray about the vertical and the first lowers it (a gaze pitch is
    // negative for a gaze that goes up).
    static std::pair<float, float> aim(const cv::Point3d& p, const cv::Point3d& x) {
        cv::Point3d d = x - p;
        d *= 1.0 / cv::norm(d);
        const double first = -std::asin(d.z) * kDeg;
        const double alpha = std::atan2(-d.y, -d.x) * kDeg;
        const double towards_eye = std::atan2(p.y, p.x) * kDeg;
        return {static_cast<float>(first), static_cast<float>(towards_eye - alpha)};
    }

    fs::path dir_;
    int files_ = 0;
    kvtest::LogLevel level_{KV_LOG_ERROR_ONLY};
};

TEST_F(AttentionGeometry, SyntheticHeadLooksAtTheAreasOfTheBuiltInTable) {
    KVAttentionAPI api;
    ASSERT_EQ(api.init(), 0);
    // 60 cm in front of the camera on its axis.
    const kvtest::ProjectedHead head = kvtest::project_head({0, 0, 0.6});
    const auto ahead = look(api, head, 0, 0);
    // The left-eye landmarks (36-41) are the subject's right eye, on the image's left: world +Y; the
    // eye sits 3.5 cm above the nose tip and about 4 cm further from the camera.
    EXPECT_NEAR(ahead.gaze_origin_x, 0.6 + 0.0394, 1e-3);
    EXPECT_NEAR(ahead.gaze_origin_y, 0.0375, 1e-3);
    EXPECT_NEAR(ahead.gaze_origin_z, 0.0355, 1e-3);
    // A gaze of (0, 0) points straight back at the camera's plane, level.
    EXPECT_NEAR(ahead.gaze_direction_z, 0.0, 1e-6);
    EXPECT_LT(ahead.gaze_direction_x, -0.99);

    struct Case {
        float pitch, yaw;
        const char* area;
    };
    const Case cases[] = {
        {15, 0, "Screen"},                              // down (a positive gaze pitch) onto the screen below the camera
        {-25, 0, "Above_screen"},                       // up
        {0, 40, "Right_side"},                          // a positive gaze yaw looks to the subject's right: world +Y
        {0, -40, "Left_side"},    {60, 0, "Keyboard"},  // steeply down, onto the desk between subject and screen
        {0, 75, "Unknown"},                             // far to the side
        {0, 180, "Unknown"},                            // away from the desk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gaze pitch " << c.pitch << " yaw " << c.yaw);
        const auto p = look(api, head, c.pitch, c.yaw);
        EXPECT_EQ(p.looked_at_area, c.area);
        if (std::string(c.area) == "Unknown") {
            EXPECT_EQ(p.region_number, 0);
        }
        // The ray rises for a negative first angle (a gaze that goes up) and falls for a positive one.
        if (c.pitch != 0) {
            EXPECT_EQ(p.gaze_direction_z > 0, c.pitch < 0);
        }
    }
}

TEST_F(AttentionGeometry, RegionsOfAnAreaAndTheNearestHit) {
    // A 60 cm square in the camera's plane, corners in order: top-left (image view from the subject:
    // world +Y), top-right, bottom-right, bottom-left.
    KVAttentionAPI api;
    ASSERT_EQ(api.init(areas("Board,0,0.3,0.3,0,-0.3,0.3,0,-0.3,-0.3,0,0.3,-0.3\n")), 0);
    const kvtest::ProjectedHead head = kvtest::project_head({0.05, -0.02, 0.7});
    const cv::Point3d eye = origin(look(api, head, 0, 0));
    // The point of the area at parameters (s, t): s along the first edge, t along the fourth.
    auto board = [](double s, double t) { return cv::Point3d(0, 0.3 - 0.6 * s, 0.3 - 0.6 * t); };
    struct Case {
        double s, t;
        int number;
    };
    const Case cases[] = {
        {0.5, 0.5, 0},   {0.3, 0.5, 8},  // in regions (1, 0) and (1, 1): the first tested wins
        {0.05, 0.05, 1}, {0.5, 0.05, 2},  {0.95, 0.05, 3}, {0.95, 0.5, 4}, {0.95, 0.95, 5},
        {0.5, 0.95, 6},  {0.05, 0.95, 7}, {-0.1, 0.5, 8},  {0.5, 1.1, 6},  // 10 % outside an edge: still the outer
                                                                           // region
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "s " << c.s << " t " << c.t);
        const cv::Point3d target = board(c.s, c.t);
        const auto [first, second] = aim(eye, target);
        const auto p = look(api, head, first, second);
        EXPECT_EQ(p.looked_at_area, "Board");
        EXPECT_EQ(p.region_number, c.number);
        EXPECT_NEAR(p.intersection_x, target.y, 1e-4);
        EXPECT_NEAR(p.intersection_y, target.z, 1e-4);
    }
    // 20 % outside: nothing is hit, but the area's plane still gives the intersection.
    const cv::Point3d outside = board(1.2, 0.5);
    const auto [first, second] = aim(eye, outside);
    const auto miss = look(api, head, first, second);
    EXPECT_EQ(miss.looked_at_area, "Unknown");
    EXPECT_EQ(miss.region_number, 0);
    EXPECT_NEAR(miss.intersection_x, outside.y, 1e-4);
    EXPECT_NEAR(miss.intersection_y, outside.z, 1e-4);
    // Looking away from the plane keeps the last intersection.
    const auto away = look(api, head, 0, 180);
    EXPECT_EQ(away.looked_at_area, "Unknown");
    EXPECT_FLOAT_EQ(away.intersection_x, miss.intersection_x);
    EXPECT_FLOAT_EQ(away.intersection_y, miss.intersection_y);
}

TEST_F(AttentionGeometry, TheNearerOfTwoAreasWins) {
    const std::string far = "Far,0,0.3,0.3,0,-0.3,0.3,0,-0.3,-0.3,0,0.3,-0.3\n";
    const std::string near = "Near,0.2,0.1,0.1,0.2,-0.1,0.1,0.2,-0.1,-0.1,0.2,0.1,-0.1\n";
    for (const std::string& list : {far + near, near + far}) {
        KVAttentionAPI api;
        ASSERT_EQ(api.init(areas(list)), 0);
        const kvtest::ProjectedHead head = kvtest::project_head({0, 0, 0.6});
        const cv::Point3d eye = origin(look(api, head, 0, 0));
        const auto [first, second] = aim(eye, {0, 0, 0});
        const auto p = look(api, head, first, second);
        EXPECT_EQ(p.looked_at_area, "Near") << list;
        EXPECT_EQ(p.region_number, 0);
    }
}

TEST_F(AttentionGeometry, GazeOfZeroPointsBackAtTheCameraFromEitherSide) {
    KVAttentionAPI api;
    ASSERT_EQ(api.init(), 0);
    for (double x : {-0.25, -0.05, 0.05, 0.25}) {
        SCOPED_TRACE(testing::Message() << "head x " << x);
        const auto p = look(api, kvtest::project_head({x, 0.1, 0.8}), 0, 0);
        // The horizontal part of the ray runs from the eye to the camera at the origin.
        const cv::Point2d to_camera =
            -cv::Point2d(p.gaze_origin_x, p.gaze_origin_y) / std::hypot(p.gaze_origin_x, p.gaze_origin_y);
        EXPECT_NEAR(p.gaze_direction_x, to_camera.x, 1e-6);
        EXPECT_NEAR(p.gaze_direction_y, to_camera.y, 1e-6);
        EXPECT_NEAR(p.gaze_direction_z, 0.0, 1e-6);
        // A head on the image's right is on the world's -Y side.
        EXPECT_EQ(p.gaze_origin_y<0, x> 0);
        // Below the camera's axis (camera y down): below the camera in the world.
        EXPECT_LT(p.gaze_origin_z, 0.0);
    }
}

TEST_F(AttentionGeometry, LookingAheadWithinTheMargin) {
    struct Case {
        float ahead_first, ahead_second, first, second;
        bool ahead;
    };
    const Case cases[] = {
        {0, 0, 2.0f, -3.0f, true},     {0, 0, 5.0f, 0, true},        {0, 0, 5.01f, 0, false},
        {0, 0, 0, -5.0f, true},        {0, 0, 0, -5.01f, false},     {10, -20, 14.5f, -24.5f, true},
        {10, -20, 10, -25.01f, false}, {10, -20, 4.99f, -20, false},
    };
    KVAttentionAPI api;  // no areas: run decides only whether the face looks ahead
    for (const Case& c : cases) {
        api.set_look_ahead_angles(c.ahead_first, c.ahead_second);
        api.set_gaze_angles(c.first, c.second, false);
        EXPECT_EQ(api.run(), 0);
        KVAttentionPredictions p;
        api.get_predictions(p);
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.looking_ahead, c.ahead)
            << c.first << " " << c.second << " against " << c.ahead_first << " " << c.ahead_second;
        EXPECT_EQ(p.looked_at_area, "Unknown");
    }
    api.set_look_ahead_angles(0, 0);
    api.set_margin(10.0f);
    api.set_gaze_angles(9.5f, -9.5f, false);
    api.run();
    KVAttentionPredictions p;
    api.get_predictions(p);
    EXPECT_TRUE(p.looking_ahead);
}

TEST_F(AttentionGeometry, WithoutAPoseTheAreaIsUnknown) {
    const kvtest::ProjectedHead head = kvtest::project_head({0, 0, 0.6});
    {
        // Areas but no reference head yet (no init): the pose fails.
        KVAttentionAPI api;
        ASSERT_EQ(api.load_object_mappings(areas("Board,0,0.3,0.3,0,-0.3,0.3,0,-0.3,-0.3,0,0.3,-0.3\n")), 0);
        EXPECT_EQ(look(api, head, 5, 0).looked_at_area, "Unknown");
        std::array<float, 3> r{}, t{};
        EXPECT_EQ(api.calculate_head_pose(r, t), 1);
    }
    KVAttentionAPI api;
    ASSERT_EQ(api.init(), 0);
    // Before any landmarks: no pose.
    api.set_gaze_angles(15, 0, false);
    api.run();
    KVAttentionPredictions p;
    api.get_predictions(p);
    EXPECT_EQ(p.looked_at_area, "Unknown");
    ASSERT_EQ(look(api, head, 15, 0).looked_at_area, "Screen");

    // 66 landmarks are refused: the previous ones stay, and so does the answer.
    const std::vector<float> x66(head.x.begin(), head.x.begin() + 66), y66(head.y.begin(), head.y.begin() + 66);
    api.set_face_points(x66, y66);
    api.set_gaze_angles(15, 0, false);
    api.run();
    api.get_predictions(p);
    EXPECT_EQ(p.looked_at_area, "Screen");

    // Landmarks the solver cannot use: no exception, no area, and the next good frame recovers.
    const std::vector<float> same(68, 100.0f);
    const std::vector<float> nan_x(68, std::numeric_limits<float>::quiet_NaN());
    for (const auto& bad : {std::make_pair(same, same), std::make_pair(nan_x, head.y)}) {
        api.set_face_points(bad.first, bad.second);
        EXPECT_NO_THROW(api.run());
        api.get_predictions(p);
        EXPECT_EQ(p.looked_at_area, "Unknown");
        EXPECT_EQ(p.region_number, 0);
        EXPECT_TRUE(p.valid);
    }
    EXPECT_EQ(look(api, head, 15, 0).looked_at_area, "Screen");

    // Reset: unknown, no intersection, and the areas stay.
    api.reset();
    api.get_predictions(p);
    EXPECT_EQ(p.looked_at_area, "Unknown");
    EXPECT_FALSE(p.looking_ahead);
    EXPECT_EQ(p.intersection_x, 0.0f);
    EXPECT_EQ(p.intersection_y, 0.0f);
    EXPECT_EQ(look(api, head, 15, 0).looked_at_area, "Screen");
}

TEST_F(AttentionGeometry, AFileWithoutAreasKeepsTheAreasLoadedBefore) {
    KVAttentionAPI api;
    ASSERT_EQ(api.init(areas("Board,0,0.3,0.3,0,-0.3,0.3,0,-0.3,-0.3,0,0.3,-0.3\n")), 0);
    const kvtest::ProjectedHead head = kvtest::project_head({0, 0, 0.6});
    ASSERT_EQ(look(api, head, 5, 0).looked_at_area, "Board");
    EXPECT_EQ(api.load_object_mappings(areas("")), 1);  // a failed load: the list stays as it was
    ASSERT_EQ(api.get_object_positions().size(), 1u);
    EXPECT_EQ(look(api, head, 5, 0).looked_at_area, "Board");
    EXPECT_EQ(look(api, head, 0, 90).looked_at_area, "Unknown");
}

TEST_F(AttentionGeometry, CameraTransformPlacesTheEye) {
    KVAttentionAPI api;
    ASSERT_EQ(api.init(), 0);
    const kvtest::ProjectedHead head = kvtest::project_head({0.02, 0.03, 0.65});
    const cv::Point3d at_origin = origin(look(api, head, 0, 0));
    api.set_camera_transform(0.5f, -0.25f, 1.25f, 0, 0, 0);
    const cv::Point3d moved = origin(look(api, head, 0, 0));
    EXPECT_NEAR(moved.x - at_origin.x, 0.5, 1e-6);
    EXPECT_NEAR(moved.y - at_origin.y, -0.25, 1e-6);
    EXPECT_NEAR(moved.z - at_origin.z, 1.25, 1e-6);

    // R = Rz Ry Rx, row by row.
    auto close = [](const std::array<double, 9>& a, const std::array<double, 9>& b) {
        for (size_t i = 0; i < 9; ++i)
            if (std::abs(a[i] - b[i]) > 1e-12) return false;
        return true;
    };
    EXPECT_TRUE(close(api.create_rotation_matrix(0, 0, 90), {0, -1, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(close(api.create_rotation_matrix(0, 90, 0), {0, 0, 1, 0, 1, 0, -1, 0, 0}));
    EXPECT_TRUE(close(api.create_rotation_matrix(90, 0, 0), {1, 0, 0, 0, 0, -1, 0, 1, 0}));
    EXPECT_TRUE(close(api.create_rotation_matrix(90, 0, 90), {0, 0, 1, 1, 0, 0, 0, 1, 0}));

    // Panning the camera (about its own vertical axis, y) turns the eye's place about the world's
    // vertical, and a gaze of (0, 0) still points back at the camera.
    KVAttentionAPI turned;
    ASSERT_EQ(turned.init(), 0);
    turned.set_camera_transform(0, 0, 0, 0, 30, 0);
    const auto p = look(turned, head, 0, 0);
    const double r = std::hypot(p.gaze_origin_x, p.gaze_origin_y);
    EXPECT_NEAR(p.gaze_direction_x, -p.gaze_origin_x / r, 1e-6);
    EXPECT_NEAR(p.gaze_direction_y, -p.gaze_origin_y / r, 1e-6);
    EXPECT_NEAR(std::atan2(p.gaze_origin_y, p.gaze_origin_x) * kDeg, 30 + std::atan2(at_origin.y, at_origin.x) * kDeg,
                1e-4);
}

TEST(AttentionUtilities, PolygonPlaneAndPose) {
    KVAttentionAPI api;
    const std::vector<std::array<double, 3>> square = {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}};
    EXPECT_TRUE(api.is_inside_polygon(square, {0, 0.5, 0.5}));
    EXPECT_TRUE(api.is_inside_polygon(square, {0, 0, 0.5}));  // on an edge
    EXPECT_FALSE(api.is_inside_polygon(square, {0, 1.5, 0.5}));
    EXPECT_FALSE(api.is_inside_polygon(square, {0.01, 0.5, 0.5}));  // off the plane
    EXPECT_FALSE(api.is_inside_polygon({{0, 0, 0}, {0, 1, 0}}, {0, 0.5, 0}));
    // Either winding.
    const std::vector<std::array<double, 3>> reversed(square.rbegin(), square.rend());
    EXPECT_TRUE(api.is_inside_polygon(reversed, {0, 0.5, 0.5}));

    std::array<double, 3> hit{};
    double t = 0;
    EXPECT_TRUE(api.get_plane_intersection({2, 0.5, 0.5}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 0}, hit, t));
    EXPECT_EQ(hit, (std::array<double, 3>{0, 0.5, 0.5}));
    EXPECT_EQ(t, 2.0);
    EXPECT_FALSE(api.get_plane_intersection({2, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, hit, t));  // behind
    EXPECT_TRUE(std::isinf(t));
    EXPECT_FALSE(api.get_plane_intersection({2, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}, hit, t));  // parallel
    EXPECT_TRUE(std::isinf(t));

    // The pose of a projected head comes back; the eye midpoint in the camera frame has y up.
    ASSERT_EQ(api.init(), 0);
    const kvtest::ProjectedHead head = kvtest::project_head({0.1, -0.05, 0.9}, 10, -20);
    api.set_face_points(head.x, head.y);
    std::array<float, 3> rotation{}, translation{};
    ASSERT_EQ(api.calculate_head_pose(rotation, translation), 0);
    EXPECT_NEAR(translation[0], 0.1, 1e-4);
    EXPECT_NEAR(translation[1], -0.05, 1e-4);
    EXPECT_NEAR(translation[2], 0.9, 1e-4);
    const auto frontal = api.get_3d_world_coords(6, 1, {CV_PI, 0, 0}, {0, 0, 0.6});
    EXPECT_NEAR(frontal[0], (-0.0230769231 - 0.052) / 2, 1e-9);
    EXPECT_NEAR(frontal[1], (0.0347692308 + 0.0363076923) / 2, 1e-9);
    EXPECT_NEAR(frontal[2], 0.6 + (0.0356923077 + 0.0430769231) / 2, 1e-9);
}

// A head 0.6 m in front of the camera looking 15 degrees down, at the built-in Screen.
void lookAtTheScreen(KVAttentionAPI& api) {
    ASSERT_EQ(api.init(), 0);
    const kvtest::ProjectedHead head = kvtest::project_head({0, 0, 0.6});
    api.set_gaze_angles(15, 0, false);
    api.set_face_points(head.x, head.y);
    api.set_pupils_position(320, 240);
    api.run();
}

TEST(AttentionOverlay, DrawsTextsDiagramAndRefusesOtherLayouts) {
    KVAttentionAPI api;
    ASSERT_NO_FATAL_FAILURE(lookAtTheScreen(api));
    cv::Mat canvas(600, 800, CV_8UC3, cv::Scalar(0, 0, 0));
    api.overlay(800, 600, 3, canvas.data, 100, 300);
    EXPECT_GT(cv::countNonZero(canvas.reshape(1)), 1000);
    // The looked-at area is filled green in the diagram (the Screen at Y 0.25, Z -0.3: 25 pixels
    // right of and 30 below the diagram's origin).
    EXPECT_EQ(canvas.at<cv::Vec3b>(300 + 30, 100 + 25), cv::Vec3b(0, 255, 0));

    cv::Mat only(600, 800, CV_8UC3, cv::Scalar(0, 0, 0));
    api.overlay_diagram_looked_at_point(800, 600, 3, only.data, 100, 300, 255, 0, 255);
    EXPECT_GT(cv::countNonZero(only.reshape(1)), 0);

    cv::Mat grey(600, 800, CV_8UC1, cv::Scalar(0));
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ERROR_ONLY);
    api.overlay(800, 600, 1, grey.data, 100, 300);
    KVLogAPI::SetLogLevel(saved);
    EXPECT_EQ(cv::countNonZero(grey), 0);
}

// The overlay renderer's panel: a transparent 4-channel image, a smaller scale, and the face's colour.
TEST(AttentionOverlay, DrawsOpaqueStrokesOnTransparentPanelsAtTheGivenScale) {
    KVAttentionAPI api;
    ASSERT_NO_FATAL_FAILURE(lookAtTheScreen(api));
    cv::Mat panel(200, 290, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    api.draw_diagram(panel, 145, 100, 59);
    // The Screen (Y 0.25, Z -0.3) is looked at: filled green at 59 pixels per metre.
    EXPECT_EQ(panel.at<cv::Vec4b>(100 + 17, 145 + 14), cv::Vec4b(0, 255, 0, 255));
    EXPECT_EQ(panel.at<cv::Vec4b>(100, 145), cv::Vec4b(255, 0, 0, 255));  // the camera
    cv::Mat points(200, 290, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    api.draw_looked_at_point(points, 145, 100, 59, 0, 128, 255);
    std::vector<cv::Mat> planes;
    cv::split(points, planes);
    ASSERT_GT(cv::countNonZero(planes[3] == 255), 20);
    cv::Mat solid;
    cv::inRange(points, cv::Scalar(0, 128, 255, 255), cv::Scalar(0, 128, 255, 255), solid);
    EXPECT_GT(cv::countNonZero(solid), 20);
}

}  // namespace
}  // namespace tvk

namespace tvk {
namespace {

TEST(MatOfPoints, GrowsToSixteenRowsThenDoublesKeepingTheRows) {
    KVMatOfPoints<int, 2> m;
    EXPECT_EQ(m.capacity(), 0u);
    EXPECT_TRUE(m.points().empty());
    for (int i = 0; i < 40; ++i) {
        m.append({i, -i});
        const size_t expected = i < 16 ? 16u : (i < 32 ? 32u : 64u);
        EXPECT_EQ(m.capacity(), expected) << i;
    }
    ASSERT_EQ(m.rows(), 40u);
    for (size_t r = 0; r < 40; ++r) EXPECT_EQ(m.row(r), (std::array<int, 2>{int(r), -int(r)}));
    const cv::Mat view = m.points();
    EXPECT_EQ(view.rows, 40);
    EXPECT_EQ(view.type(), CV_32SC2);
    EXPECT_EQ(view.at<cv::Vec2i>(39), cv::Vec2i(39, -39));
    m.clear();
    EXPECT_EQ(m.rows(), 0u);
    EXPECT_EQ(m.capacity(), 64u);

    KVMatOfPoints<double, 3> d;
    d.append({0.5, 1.5, 2.5});
    EXPECT_EQ(d.points().type(), CV_64FC3);
    EXPECT_EQ(d.at(0, 2), 2.5);
}

}  // namespace
}  // namespace tvk
