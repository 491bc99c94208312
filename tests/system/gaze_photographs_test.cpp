// The gaze component of the shipped library on photographs, fed as a face pipeline feeds it: the
// library's own detector finds the faces, its tracker places their landmarks and gives their head
// angles, and the gaze network reads the eyes the component cuts out. Portraits that look into the
// lens read near the camera direction, a mirrored photograph mirrors the horizontal gaze, and a gaze
// raised on real eyes raises the attention ray and the overlay's gaze line.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "components/KVAttentionAPI.h"
#include "components/KVFaceTrackNetAPI.h"
#include "components/KVGazeNetAPI.h"
#include "kvtest/log_level.h"
#include "kvtest/photos.h"
#include "still_track.h"

namespace tvk {
namespace {

constexpr double kDegrees = 57.29577951308232;

struct TrackedFace {
    std::vector<float> x, y;      // the 68-point layout, frame pixels
    float yaw = 0, pitch = 0;     // the tracker's head angles, degrees
    cv::Point2f centre() const {  // the middle of the points' box
        const auto [x0, x1] = std::minmax_element(x.begin(), x.end());
        const auto [y0, y1] = std::minmax_element(y.begin(), y.end());
        return {(*x0 + *x1) / 2, (*y0 + *y1) / 2};
    }
};

std::vector<float> set66(const std::vector<float>& v) {
    std::vector<float> out;
    for (int i = 0; i < 68; ++i)
        if (i != 60 && i != 64) out.push_back(v[i]);
    return out;
}

// The library's tracker on a still photograph from the detector's box, with its head angles.
bool follow(KVFaceTrackNetAPI& tracker, const cv::Mat& frame, const KVBoundingBox& box, TrackedFace& out) {
    KVFacePoints points;
    KVFaceOrientation orientation;
    if (!track_still(tracker, frame, box.x, box.y, box.width, box.height, points, orientation, true)) return false;
    out.x = points.x_68;
    out.y = points.y_68;
    out.yaw = orientation.yaw;
    out.pitch = orientation.pitch;
    return true;
}

struct Photo {
    cv::Mat image;
    cv::Matx23d from_original = cv::Matx23d(1, 0, 0, 0, 1, 0);  // original pixels to this image's
    std::vector<TrackedFace> faces;
};

// A photograph (or its mirror image, or a copy turned by `roll` degrees counterclockwise on screen
// about its centre) with every face the library's detector finds, tracked.
const Photo& photo(const std::string& file, bool mirrored, double roll = 0.0) {
    static std::map<std::tuple<std::string, bool, double>, Photo> found;
    const auto key = std::make_tuple(file, mirrored, roll);
    if (found.count(key)) return found[key];
    Photo& out = found[key];
    cv::Mat image = cv::imread(kvtest::face_photo(file), cv::IMREAD_COLOR);
    if (image.empty()) return out;
    if (mirrored) {
        cv::flip(image, image, 1);
        out.from_original = cv::Matx23d(-1, 0, image.cols - 1, 0, 1, 0);
    }
    if (roll != 0.0) {
        const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(image.cols / 2.0f, image.rows / 2.0f), roll, 1.0);
        cv::warpAffine(image, image, turn, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        out.from_original = cv::Matx23d(turn);
    }
    out.image = image;
    KVFaceTrackNetAPI tracker;
    if (tracker.init() != 0) return out;
    for (const KVBoundingBox& b : detect_all_faces(image)) {
        TrackedFace f;
        if (follow(tracker, image, b, f)) out.faces.push_back(std::move(f));
    }
    return out;
}

#define SKIP_WITHOUT_PHOTOGRAPHS_OR_NETWORKS(p)                                             \
    if ((p).image.empty()) GTEST_SKIP() << "libdlib19.1 example photographs not installed"; \
    if (!KV_SHIPPED_CONVERTED_MODELS)                                                       \
    GTEST_SKIP() << "the library was built without its converted networks (its "            \
                    "landmarks and head angles would mean nothing)"

struct Reading {
    KVGazePredictions p;
    int code = -1;
};

// One run of a fresh component (so the mean is this frame's reading), with open eyes.
Reading read_gaze(const cv::Mat& frame, const TrackedFace& f, cv::Mat* overlay = nullptr) {
    KVGazeNetAPI api;
    Reading r;
    if (api.init() != 0) return r;
    api.set_face_points(set66(f.x), set66(f.y), true, true);
    api.set_head_angles(f.yaw, f.pitch, 0.0f);
    api.set_action_units({"AU45"}, {0.0f});
    api.set_image(static_cast<std::uint16_t>(frame.cols), static_cast<std::uint16_t>(frame.rows), 3, frame.data);
    r.code = api.run();
    api.get_predictions(r.p);
    if (overlay != nullptr)
        api.overlay(static_cast<std::uint16_t>(overlay->cols), static_cast<std::uint16_t>(overlay->rows), 3,
                    overlay->data);
    return r;
}

// Degrees between a gaze vector and the gaze into the lens, (0, 0, -1).
double off_camera(const KVGazePredictions& p) {
    const double n = std::sqrt(p.vector_x * p.vector_x + p.vector_y * p.vector_y + p.vector_z * p.vector_z);
    return std::acos(std::clamp(-p.vector_z / n, -1.0, 1.0)) * kDegrees;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// The collage's portraits (bald_guys.jpg) whose eyes look into the lens, by the middle of their
// faces. Left out: the one on the telephone near (460, 1368), whose eyes turn towards the image's
// right under lowered lids while his head turns the other way, and the one near (1876, 1379) whose
// eyes turn towards the image's left while his head turns right (where his gaze goes is unclear).
const cv::Point kIntoLens[] = {
    {1160, 1399}, {144, 164}, {1524, 1413}, {861, 901},  {144, 463},  {1140, 841},  {402, 518}, {137, 1066},
    {1707, 751},  {137, 784}, {642, 523},   {1880, 498}, {152, 1408}, {1182, 1149}, {508, 938}, {861, 1339},
    {961, 503},   {622, 204}, {394, 106},   {1592, 250}, {376, 293},  {950, 203},
};

bool looks_into_lens(const TrackedFace& f) {
    return std::any_of(std::begin(kIntoLens), std::end(kIntoLens),
                       [&](const cv::Point& p) { return cv::norm(cv::Point2f(p) - f.centre()) < 50.0; });
}

// The gaze's head limits (degrees).
bool past_head_limits(const TrackedFace& f) { return std::abs(f.pitch) > 15.0f || std::abs(f.yaw) > 35.0f; }

}  // namespace

// Portraits of the collage whose eyes look into the lens. Where the library measures the head
// within the gaze's limits, the network reads both eyes: near the camera direction on average (the
// network's own published error is 6.95 degrees), none far off. Five read more than 10 degrees off
// (10.8 to 19.1). Four of them, (376, 293), (1707, 751), (1140, 841) and (861, 1339), hold their
// irises off the lens's direction: the face mesh's own iris points, read independently of the gaze
// network, put them 12.7 to 25.4 degrees off as well, the four largest of the 21, towards the same
// side; they stay in the set. The fifth, (1182, 1149), has one eye read 17 degrees to the side. A
// head measured past the limits gives the head's own direction.
TEST(GazeOnPhotographs, PortraitsLookingIntoTheLensReadNearTheCameraDirection) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const Photo& collage = photo("bald_guys.jpg", false);
    SKIP_WITHOUT_PHOTOGRAPHS_OR_NETWORKS(collage);
    std::vector<double> into_lens;
    int portraits = 0, head_direction = 0;
    for (const TrackedFace& f : collage.faces) {
        if (!looks_into_lens(f)) continue;
        ++portraits;
        const Reading r = read_gaze(collage.image, f);
        const cv::Point2f c = f.centre();
        ASSERT_EQ(r.code, 0) << c;
        const double off = off_camera(r.p);
        std::printf(
            "portrait at (%.0f, %.0f): head pitch %.1f yaw %.1f, gaze (%+.3f, %+.3f, %+.3f), %.1f degrees off "
            "the camera%s\n",
            c.x, c.y, f.pitch, f.yaw, r.p.vector_x, r.p.vector_y, r.p.vector_z, off,
            r.p.head_pose_fallback ? " (the head's direction)" : "");
        if (past_head_limits(f)) {
            ++head_direction;
            EXPECT_TRUE(r.p.head_pose_fallback) << c;
            EXPECT_NEAR(r.p.yaw, -f.yaw, 1e-3) << c;
            EXPECT_NEAR(r.p.pitch, f.pitch, 1e-3) << c;
            continue;
        }
        EXPECT_FALSE(r.p.head_pose_fallback) << c;
        into_lens.push_back(off);
        EXPECT_LT(off, 25.0) << c;  // a gross failure (an eye read off its place); the figures below judge accuracy
    }
    ASSERT_EQ(portraits, 22) << "the detector and tracker found other faces than expected";
    EXPECT_LE(head_direction, 2) << "the library measures most of these heads within the gaze's limits";
    const double mean = std::accumulate(into_lens.begin(), into_lens.end(), 0.0) / into_lens.size();
    const auto within = std::count_if(into_lens.begin(), into_lens.end(), [](double d) { return d <= 10.0; });
    std::printf(
        "gaze_into_lens_portraits_read: %zu of %d (the others past the head limits)\n"
        "gaze_into_lens_mean_error: %.2f deg\ngaze_into_lens_median_error: %.2f deg\n"
        "gaze_into_lens_within_10_deg: %d of %zu\n",
        into_lens.size(), portraits, mean, median(into_lens), static_cast<int>(within), into_lens.size());
    EXPECT_LE(mean, 7.8);
    EXPECT_LE(median(into_lens), 6.0);
    EXPECT_GE(within * 4, static_cast<long>(into_lens.size() * 3));
}

// The mirror image of a photograph, with its faces found and tracked again, mirrors the head's yaw
// and the gaze's horizontal part. With both eyes open the network reads both, so a face and its
// mirror image show it the same eyes; only the tracker, which places the points of a mirrored face
// on its own (the eyes' crops move by a pixel or two), and the head's yaw, measured afresh (up to
// 5 degrees apart), move the reading.
TEST(GazeOnPhotographs, AMirroredImageMirrorsTheHorizontalGaze) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    int pairs = 0, sideways = 0;
    std::vector<double> yaw_sums, across_sums, up_differences;
    for (const char* file : {"bald_guys.jpg", "Tom_Cruise_avp_2014_4.jpg"}) {
        const Photo& a = photo(file, false);
        const Photo& b = photo(file, true);
        SKIP_WITHOUT_PHOTOGRAPHS_OR_NETWORKS(a);
        for (const TrackedFace& f : a.faces) {
            const cv::Point2f c = f.centre();
            const TrackedFace* m = nullptr;
            for (const TrackedFace& g : b.faces)
                if (cv::norm(g.centre() - cv::Point2f(a.image.cols - 1 - c.x, c.y)) < 20.0) m = &g;
            if (m == nullptr || past_head_limits(f) || past_head_limits(*m)) continue;
            ++pairs;
            SCOPED_TRACE(testing::Message() << file << " face at " << c << ": head yaw " << f.yaw << " mirrored "
                                            << m->yaw << ", pitch " << f.pitch << " mirrored " << m->pitch);
            EXPECT_NEAR(m->yaw, -f.yaw, 5.0);
            EXPECT_NEAR(m->pitch, f.pitch, 5.0);
            yaw_sums.push_back(std::abs(m->yaw + f.yaw));
            const Reading ra = read_gaze(a.image, f);
            const Reading rb = read_gaze(b.image, *m);
            ASSERT_EQ(ra.code, 0);
            ASSERT_EQ(rb.code, 0);
            ASSERT_FALSE(ra.p.left_eye_occluded || ra.p.right_eye_occluded || rb.p.left_eye_occluded ||
                         rb.p.right_eye_occluded);
            // Horizontal and vertical angles of the readings (degrees, towards the image's right and up).
            const double across = std::atan2(ra.p.vector_x, -ra.p.vector_z) * kDegrees;
            const double up = std::atan2(ra.p.vector_y, -ra.p.vector_z) * kDegrees;
            const double mirrored_across = std::atan2(rb.p.vector_x, -rb.p.vector_z) * kDegrees;
            const double mirrored_up = std::atan2(rb.p.vector_y, -rb.p.vector_z) * kDegrees;
            std::printf(
                "%s face at (%.0f, %.0f): head yaw %+.1f / %+.1f; gaze across %+.1f / %+.1f, up %+.1f / %+.1f\n", file,
                c.x, c.y, f.yaw, m->yaw, across, mirrored_across, up, mirrored_up);
            // The network reads the head's yaw with the eyes: a few degrees each at most.
            EXPECT_NEAR(mirrored_across, -across, 4.0);
            EXPECT_NEAR(mirrored_up, up, 3.0);
            across_sums.push_back(std::abs(mirrored_across + across));
            up_differences.push_back(std::abs(mirrored_up - up));
            if (std::abs(across) > 12.0) {
                ++sideways;
                EXPECT_LT(mirrored_across * across, 0.0);
            }
        }
    }
    std::printf(
        "gaze_mirror_pairs: %d\ngaze_mirror_sideways_faces: %d\nhead_yaw_mirror_sum_median: %.2f deg\n"
        "gaze_across_mirror_sum_median: %.2f deg\ngaze_across_mirror_sum_largest: %.2f deg\n"
        "gaze_up_mirror_difference_median: %.2f deg\n",
        pairs, sideways, median(yaw_sums), median(across_sums),
        across_sums.empty() ? 0.0 : *std::max_element(across_sums.begin(), across_sums.end()), median(up_differences));
    EXPECT_GE(pairs, 20);
    EXPECT_GE(sideways, 2);
    EXPECT_LE(median(yaw_sums), 3.0);
    EXPECT_LE(median(across_sums), 1.5);
    EXPECT_LE(median(up_differences), 1.5);
}

// A photograph turned in its plane (the head rolled 15 degrees either way, found and tracked again)
// gives the same gaze turned with it: the component levels the eyes before the network reads them and
// turns the reading back. The tracker places the points of a turned face on its own, so the crop
// moves a little; the readings of the portraits that look into the lens stay near the camera.
TEST(GazeOnPhotographs, AnInPlaneRollTurnsTheGazeWithTheImage) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const Photo& collage = photo("bald_guys.jpg", false);
    SKIP_WITHOUT_PHOTOGRAPHS_OR_NETWORKS(collage);
    std::vector<double> changes, into_lens;
    for (const double roll : {15.0, -15.0}) {
        const Photo& turned = photo("bald_guys.jpg", false, roll);
        for (const TrackedFace& f : collage.faces) {
            if (!looks_into_lens(f) || past_head_limits(f)) continue;
            const cv::Point2f c = f.centre();
            const cv::Vec2d moved = turned.from_original * cv::Vec3d(c.x, c.y, 1.0);
            const TrackedFace* g = nullptr;
            for (const TrackedFace& h : turned.faces)
                if (cv::norm(h.centre() - cv::Point2f(static_cast<float>(moved[0]), static_cast<float>(moved[1]))) <
                    25.0)
                    g = &h;
            if (g == nullptr || past_head_limits(*g)) continue;  // near the collage's corners: turned out
            // Turned partly out of the picture (the tracker follows it past the edge): its eyes may
            // lie beyond the edge, where the gaze is not read.
            bool inside = true;
            for (size_t i = 0; i < g->x.size(); ++i)
                inside = inside && g->x[i] >= 0 && g->y[i] >= 0 && g->x[i] < static_cast<float>(turned.image.cols) &&
                         g->y[i] < static_cast<float>(turned.image.rows);
            if (!inside) continue;
            const Reading level = read_gaze(collage.image, f);
            const Reading rolled = read_gaze(turned.image, *g);
            ASSERT_EQ(level.code, 0) << c;
            ASSERT_EQ(rolled.code, 0) << c;
            // The turned image's reading turned back (clockwise on screen by the roll).
            const double a = roll / kDegrees;
            const cv::Vec3d back(rolled.p.vector_x * std::cos(a) + rolled.p.vector_y * std::sin(a),
                                 rolled.p.vector_y * std::cos(a) - rolled.p.vector_x * std::sin(a), rolled.p.vector_z);
            const cv::Vec3d before(level.p.vector_x, level.p.vector_y, level.p.vector_z);
            const double change =
                std::acos(std::clamp(back.dot(before) / cv::norm(back) / cv::norm(before), -1.0, 1.0)) * kDegrees;
            std::printf(
                "portrait at (%.0f, %.0f) turned %+.0f degrees: gaze "
                "(%+.3f, %+.3f, %+.3f) turned back against (%+.3f, %+.3f, %+.3f): %.1f degrees apart, %.1f "
                "off the camera\n",
                c.x, c.y, roll, back[0], back[1], back[2], before[0], before[1], before[2], change,
                off_camera(rolled.p));
            changes.push_back(change);
            into_lens.push_back(off_camera(rolled.p));
            EXPECT_LT(change, 20.0) << c << " turned " << roll;
        }
    }
    const auto within = std::count_if(changes.begin(), changes.end(), [](double d) { return d <= 5.0; });
    const double mean = std::accumulate(into_lens.begin(), into_lens.end(), 0.0) / into_lens.size();
    std::printf(
        "gaze_roll_pairs: %zu\ngaze_roll_change_median: %.2f deg\ngaze_roll_change_within_5_deg: %d of %zu\n"
        "gaze_roll_into_lens_mean_error: %.2f deg\n",
        changes.size(), median(changes), static_cast<int>(within), changes.size(), mean);
    EXPECT_GE(changes.size(), 30u);
    EXPECT_LE(median(changes), 2.0);
    EXPECT_GE(within * 10, static_cast<long>(changes.size() * 9));
    EXPECT_LE(mean, 8.3);
}

namespace {

// A real eye made to look elsewhere: inside each eye the picture is moved around the iris (a
// Gaussian bump, 0.22 eye widths wide), up by `up` eye heights and towards the image's left by
// `left` eye widths. The lids stay, so the iris slides under the upper lid or into a corner as in a
// gaze that turns.
cv::Mat move_irises(const cv::Mat& frame, const std::vector<float>& x, const std::vector<float>& y, float up,
                    float left) {
    cv::Mat mapx(frame.size(), CV_32F), mapy(frame.size(), CV_32F);
    for (int r = 0; r < frame.rows; ++r)
        for (int c = 0; c < frame.cols; ++c) {
            mapx.at<float>(r, c) = static_cast<float>(c);
            mapy.at<float>(r, c) = static_cast<float>(r);
        }
    for (int first : {36, 42}) {
        float min_x = x[first], max_x = x[first], min_y = y[first], max_y = y[first];
        for (int i = first; i < first + 6; ++i) {
            min_x = std::min(min_x, x[i]), max_x = std::max(max_x, x[i]);
            min_y = std::min(min_y, y[i]), max_y = std::max(max_y, y[i]);
        }
        const float cx = (x[first + 1] + x[first + 2] + x[first + 4] + x[first + 5]) / 4;
        const float cy = (y[first + 1] + y[first + 2] + y[first + 4] + y[first + 5]) / 4;
        const float w = max_x - min_x, lift = up * (max_y - min_y), shift = left * w, sigma = 0.22f * w;
        for (int r = std::max(0, int(cy - w)); r < std::min(frame.rows, int(cy + w)); ++r)
            for (int c = std::max(0, int(cx - w)); c < std::min(frame.cols, int(cx + w)); ++c) {
                const float d2 = (c - cx) * (c - cx) + (r - cy) * (r - cy);
                const float bump = std::exp(-d2 / (2 * sigma * sigma));
                mapy.at<float>(r, c) += lift * bump;
                mapx.at<float>(r, c) += shift * bump;
            }
    }
    cv::Mat out;
    cv::remap(frame, out, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

}  // namespace

// A gaze raised on real eyes (see move_irises) reads higher than the same eyes as photographed; the
// attention ray built from it rises above the other one, and the overlay's gaze line ends higher.
// Irises moved towards the image's left read a gaze further to that side.
TEST(GazeOnPhotographs, LookingUpRaisesTheAttentionRayAndTheOverlayLine) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const Photo& collage = photo("bald_guys.jpg", false);
    SKIP_WITHOUT_PHOTOGRAPHS_OR_NETWORKS(collage);
    // Four portraits with eyes 25 to 45 pixels wide that look into the lens.
    const cv::Point chosen[] = {{1160, 1399}, {144, 164}, {861, 901}, {1592, 250}};
    int tried = 0;
    for (const TrackedFace& f : collage.faces) {
        const cv::Point2f c = f.centre();
        if (std::none_of(std::begin(chosen), std::end(chosen),
                         [&](const cv::Point& p) { return cv::norm(cv::Point2f(p) - c) < 50.0; }))
            continue;
        ++tried;
        const cv::Mat raised = move_irises(collage.image, f.x, f.y, 1.0f / 3, 0.0f);
        const cv::Mat leftwards = move_irises(collage.image, f.x, f.y, 0.0f, 0.15f);
        cv::Mat level_overlay(collage.image.size(), CV_8UC3, cv::Scalar(0, 0, 0));
        cv::Mat up_overlay = level_overlay.clone();
        const Reading level = read_gaze(collage.image, f, &level_overlay);
        const Reading up = read_gaze(raised, f, &up_overlay);
        const Reading left = read_gaze(leftwards, f);
        ASSERT_EQ(level.code, 0);
        ASSERT_EQ(up.code, 0);
        ASSERT_EQ(left.code, 0);
        ASSERT_FALSE(level.p.head_pose_fallback);
        SCOPED_TRACE(testing::Message() << "face at " << c << ": gaze pitch " << level.p.pitch << ", raised "
                                        << up.p.pitch);
        std::printf(
            "face at (%.0f, %.0f): gaze pitch %.1f, with the irises raised %.1f degrees; gaze yaw %.1f, with "
            "the irises moved left %.1f degrees\n",
            c.x, c.y, level.p.pitch, up.p.pitch, level.p.yaw, left.p.yaw);
        // Up is a positive y and a negative pitch.
        EXPECT_GT(up.p.vector_y, level.p.vector_y + 0.02);
        EXPECT_LT(up.p.mean_pitch, level.p.mean_pitch - 1.0f);
        // Towards the image's left is a negative x and a positive yaw.
        EXPECT_LT(left.p.vector_x, level.p.vector_x - 0.02);
        EXPECT_GT(left.p.yaw, level.p.yaw + 1.0f);

        // The attention component takes the mean pitch and yaw: the ray from the raised eyes rises more.
        auto ray = [&](const Reading& r) {
            KVAttentionAPI attention;
            EXPECT_EQ(attention.init(), 0);
            attention.set_gaze_angles(r.p.mean_pitch, r.p.mean_yaw, r.p.head_pose_fallback);
            attention.set_gaze_vector(r.p.mean_vector_x, r.p.mean_vector_y, r.p.mean_vector_z);
            attention.set_using_left_eye(r.p.left_eye_used);
            attention.set_face_points(f.x, f.y);
            attention.run();
            KVAttentionPredictions a;
            attention.get_predictions(a);
            return a.gaze_direction_z;
        };
        EXPECT_GT(ray(up), ray(level) + 0.02);

        // The overlay's gaze line (yellow, from the eye's centre) of the raised eyes lies higher. Both
        // overlays draw the same yellow eye region; only the lines differ, so the yellow pixels of the
        // raised eyes' overlay lie higher on average.
        auto mean_yellow_row = [](const cv::Mat& m) {
            cv::Mat mask;
            cv::inRange(m, cv::Scalar(0, 255, 255), cv::Scalar(0, 255, 255), mask);
            const cv::Moments moments = cv::moments(mask, true);
            return moments.m00 > 0 ? moments.m01 / moments.m00 : -1.0;
        };
        const double level_row = mean_yellow_row(level_overlay), up_row = mean_yellow_row(up_overlay);
        ASSERT_GT(level_row, 0.0);
        EXPECT_LT(up_row, level_row);
    }
    EXPECT_EQ(tried, 4);
}

}  // namespace tvk
