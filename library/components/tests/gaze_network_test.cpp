// The gaze component with its embedded network (gaze-estimation-adas-0002 converted from its
// OpenVINO files) on photographs: the converted network against a NumPy run of the original
// network's layers, portraits that look into the lens, mirror images, and a gaze raised on a real
// eye, which must raise the attention ray and the overlay's gaze line alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/KVAttentionAPI.h"
#include "components/KVGazeNet.h"
#include "components/KVGazeNetAPI.h"
#include "gaze_photos.h"
#include "kv_models.h"
#include "kvtest/annotations.h"
#include "kvtest/log_level.h"
#include "kvtest/photos.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

constexpr double kDegrees = 57.29577951308232;

struct Reading {
    KVGazePredictions p;
    int code = -1;
};

// One run of a fresh component (so the mean is this frame's reading) on a face of a photograph.
Reading read_gaze(const cv::Mat& frame, const std::vector<float>& x68, const std::vector<float>& y68,
                  const kvtest::HeadAngles& head, cv::Mat* overlay = nullptr) {
    KVGazeNetAPI api;
    Reading r;
    if (api.init() != 0) return r;
    api.set_face_points(kvtest::set66(x68), kvtest::set66(y68), true, true);
    api.set_head_angles(head.yaw, head.pitch, 0.0f);
    api.set_action_units({"AU45"}, {0.0f});
    api.set_image(static_cast<uint16_t>(frame.cols), static_cast<uint16_t>(frame.rows), 3, frame.data);
    r.code = api.run();
    api.get_predictions(r.p);
    if (overlay != nullptr) api.overlay(static_cast<uint16_t>(overlay->cols), static_cast<uint16_t>(overlay->rows), 3,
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

// The faces of dlib's collage of portraits and of Tom_Cruise_avp_2014_4.jpg with their points and head
// angles; skips the test when dlib or the trained head-pose network is missing.
struct PhotoFaces {
    cv::Mat image;
    std::vector<kvtest::PhotoFace> faces;
    std::vector<kvtest::HeadAngles> heads;
    std::string why_not;
};

const PhotoFaces& photo_faces(const std::string& file) {
    static std::map<std::string, PhotoFaces> found;  // dlib's detector takes seconds on the collage
    if (found.count(file)) return found[file];
    PhotoFaces& out = found[file];
    out.image = cv::imread(kvtest::face_photo(file), cv::IMREAD_COLOR);
    if (out.image.empty()) {
        out.why_not = "libdlib19.1 example photographs not installed";
        return out;
    }
    out.faces = kvtest::dlib_faces(out.image, out.why_not);
    for (const auto& f : out.faces) {
        kvtest::HeadAngles h;
        if (!kvtest::trained_head_angles(f.x, f.y, h, out.why_not)) break;
        out.heads.push_back(h);
    }
    return out;
}

// The collage's portraits, by the centre of dlib's box: those whose eyes look into the lens, and one
// that clearly looks away (with the side of the image it looks towards). Left out: the one on the
// telephone at (460, 1368), whose eyes turn towards the image's right under lowered lids while his
// head turns the other way; the network reads his gaze 35 degrees to the left.
struct Portrait {
    cv::Point centre;
    int looks;  // 0 into the lens, -1 towards the image's left, +1 towards its right
};
const Portrait kCollage[] = {
    {{1160, 1399}, 0}, {{144, 164}, 0},   {{1524, 1413}, 0}, {{861, 901}, 0},  {{144, 463}, 0},   {{1140, 841}, 0},
    {{402, 518}, 0},   {{137, 1066}, 0},  {{1707, 751}, 0},  {{137, 784}, 0},  {{642, 523}, 0},   {{1880, 498}, 0},
    {{126, 1368}, 0},  {{1182, 1149}, 0}, {{508, 938}, 0},   {{861, 1339}, 0}, {{961, 503}, 0},   {{622, 204}, 0},
    {{394, 106}, 0},   {{1592, 250}, 0},  {{376, 293}, 0},   {{950, 203}, 0},  {{1876, 1379}, -1},
};

std::optional<int> collage_look(const cv::Rect& box) {
    const cv::Point c(box.x + box.width / 2, box.y + box.height / 2);
    for (const auto& p : kCollage)
        if (cv::norm(p.centre - c) < 40.0) return p.looks;
    return std::nullopt;
}

// A real eye made to look up: inside each eye the picture is moved up around the iris (a Gaussian
// bump, 0.22 eye widths wide, lifting the iris by a third of the eye's height). The lids stay, so the
// iris slides under the upper lid as in an upward gaze.
cv::Mat raise_irises(const cv::Mat& frame, const std::vector<float>& x, const std::vector<float>& y) {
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
        const float w = max_x - min_x, lift = (max_y - min_y) / 3, sigma = 0.22f * w;
        for (int r = std::max(0, int(cy - w)); r < std::min(frame.rows, int(cy + w)); ++r)
            for (int c = std::max(0, int(cx - w)); c < std::min(frame.cols, int(cx + w)); ++c) {
                const float d2 = (c - cx) * (c - cx) + (r - cy) * (r - cy);
                mapy.at<float>(r, c) += lift * std::exp(-d2 / (2 * sigma * sigma));
            }
    }
    cv::Mat out;
    cv::remap(frame, out, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

}  // namespace

// The embedded network against the original network's layers run one by one in NumPy from the IR
// files (and the wrapping written out there once more), on the eye images the component cut from
// dlib's annotated faces.
TEST(GazeNetwork, MatchesTheOriginalNetworksLayersOnRealEyes) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const std::string xml = std::string(KV_MODEL_DIR) + "/gaze-estimation-adas-0002.xml";
    const std::string bin = std::string(KV_MODEL_DIR) + "/gaze-estimation-adas-0002.bin";
    const auto faces = kvtest::annotated_faces();
    if (faces.empty()) GTEST_SKIP() << "libdlib19.1 annotations missing";
    KVGazeNet net;
    ASSERT_EQ(net.bind(models::gaze_model()), 0);
    ASSERT_EQ(net.check_interface(), 0);

    const auto dir = std::filesystem::temp_directory_path() / ("kv_gaze_check_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Head angles across the network's range, one pair per face.
    const float heads[][2] = {{0, 0}, {12, -30}, {-14, 33}, {5, 8}, {-9, -4}, {14, 20}};
    int cases = 0;
    {
        std::ofstream in(dir / "cases.f32", std::ios::binary), out(dir / "outputs.f32", std::ios::binary);
        std::map<std::string, cv::Mat> images;
        for (size_t k = 0; k < faces.size() && cases < 8; k += 5) {
            const auto& f = faces[k];
            if (!images.count(f.image)) images[f.image] = cv::imread(kvtest::face_photo(f.image), cv::IMREAD_COLOR);
            const cv::Mat& image = images[f.image];
            const auto x = kvtest::set66(f.x), y = kvtest::set66(f.y);
            cv::Mat points(66, 2, CV_32F);
            for (int i = 0; i < 66; ++i) points.at<float>(i, 0) = x[i], points.at<float>(i, 1) = y[i];
            const float* head = heads[cases % 6];
            net.set_face_points(points, true, true);
            net.set_head_angles(head[1], head[0]);
            net.set_image(image);
            if (net.run() != 0) continue;  // an eye too near the edge
            KVGazePredictions p;
            net.get_predictions(p);
            if (p.head_pose_fallback) continue;
            const cv::Mat& tensor = net.eye_tensor();
            ASSERT_TRUE(tensor.isContinuous());
            in.write(reinterpret_cast<const char*>(tensor.ptr<float>()), 72000 * sizeof(float));
            in.write(reinterpret_cast<const char*>(head), 2 * sizeof(float));
            const float v[3] = {p.vector_x, p.vector_y, p.vector_z};
            out.write(reinterpret_cast<const char*>(v), sizeof v);
            ++cases;
        }
    }
    ASSERT_GE(cases, 6);
    const std::string cmd = std::string(KV_PYTHON) + " " + KV_SOURCE_DIR + "/tools/models/gaze_network.py --check '" + xml +
                            "' '" + bin + "' '" + (dir / "cases.f32").string() + "' '" + (dir / "outputs.f32").string() +
                            "' > '" + (dir / "report.txt").string() + "' 2>&1";
    const int code = std::system(cmd.c_str());
    std::ifstream report(dir / "report.txt");
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    std::printf("%s", text.c_str());
    EXPECT_EQ(code, 0) << text;
}

// Portraits of the collage whose eyes look into the lens: their gaze vectors lie within 10 degrees
// of the camera direction on average (the network's own published error is 6.95 degrees), none far
// off; faces that look away read well off it, towards their side.
TEST(GazeOnPhotographs, PortraitsLookingIntoTheLensReadNearTheCameraDirection) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const PhotoFaces& collage = photo_faces("bald_guys.jpg");
    if (collage.heads.size() != collage.faces.size() || collage.faces.empty()) GTEST_SKIP() << collage.why_not;
    std::vector<double> into_lens;
    for (size_t k = 0; k < collage.faces.size(); ++k) {
        const auto& f = collage.faces[k];
        const auto looks = collage_look(f.box);
        if (!looks) continue;
        const Reading r = read_gaze(collage.image, f.x, f.y, collage.heads[k]);
        ASSERT_EQ(r.code, 0) << f.box;
        EXPECT_FALSE(r.p.head_pose_fallback) << f.box;
        const double off = off_camera(r.p);
        std::printf("portrait at (%d, %d): head pitch %.1f yaw %.1f, gaze (%+.3f, %+.3f, %+.3f), %.1f degrees off the camera\n",
                    f.box.x, f.box.y, collage.heads[k].pitch, collage.heads[k].yaw, r.p.vector_x, r.p.vector_y,
                    r.p.vector_z, off);
        if (*looks == 0) {
            into_lens.push_back(off);
            EXPECT_LT(off, 25.0) << f.box;
        } else {
            EXPECT_GT(off, 12.0) << f.box;
            EXPECT_GT(r.p.vector_x * *looks, 0.1) << f.box;
        }
    }
    ASSERT_EQ(into_lens.size(), 22u) << "dlib found other faces than expected";
    const double mean = std::accumulate(into_lens.begin(), into_lens.end(), 0.0) / into_lens.size();
    const auto within = std::count_if(into_lens.begin(), into_lens.end(), [](double d) { return d <= 10.0; });
    std::printf("gaze_into_lens_mean_error: %.2f deg\ngaze_into_lens_median_error: %.2f deg\n"
                "gaze_into_lens_within_10_deg: %d of %zu\n",
                mean, median(into_lens), static_cast<int>(within), into_lens.size());
    EXPECT_LE(mean, 10.0);
    EXPECT_LE(median(into_lens), 8.0);

    // Tom Cruise looks towards the image's left.
    const PhotoFaces& tom = photo_faces("Tom_Cruise_avp_2014_4.jpg");
    ASSERT_EQ(tom.faces.size(), 1u);
    ASSERT_EQ(tom.heads.size(), 1u);
    const Reading r = read_gaze(tom.image, tom.faces[0].x, tom.faces[0].y, tom.heads[0]);
    ASSERT_EQ(r.code, 0);
    std::printf("Tom Cruise: gaze (%+.3f, %+.3f, %+.3f), %.1f degrees off the camera\n", r.p.vector_x, r.p.vector_y,
                r.p.vector_z, off_camera(r.p));
    EXPECT_GT(off_camera(r.p), 12.0);
    EXPECT_LT(r.p.vector_x, -0.1);
}

// The mirror image of a photograph (its points mirrored with it) mirrors the gaze's horizontal part.
// Where the component reads the same eye in both (it takes the eye on the image's left unless the
// head is turned more than 5 degrees to that side, so in both when the head is turned), the network
// reads mirror images symmetrically and only the crop differs: its corners are whole pixels, so the
// mirrored eye sits up to a pixel elsewhere in it, which moves the reading by a few degrees on eyes
// 20 to 30 pixels wide. Elsewhere it reads the other eye, which may look a few degrees elsewhere,
// but a gaze to one side reads to the other side.
TEST(GazeOnPhotographs, AMirroredImageMirrorsTheHorizontalGaze) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    int same_eye = 0, sideways = 0;
    for (const char* file : {"bald_guys.jpg", "Tom_Cruise_avp_2014_4.jpg"}) {
        const PhotoFaces& photo = photo_faces(file);
        if (photo.heads.size() != photo.faces.size() || photo.faces.empty()) GTEST_SKIP() << photo.why_not;
        cv::Mat mirrored;
        cv::flip(photo.image, mirrored, 1);
        for (size_t k = 0; k < photo.faces.size(); ++k) {
            const auto& f = photo.faces[k];
            std::vector<float> mx, my;
            kvtest::mirror_points(f.x, f.y, photo.image.cols, mx, my);
            kvtest::HeadAngles mh;
            std::string why;
            ASSERT_TRUE(kvtest::trained_head_angles(mx, my, mh, why)) << why;
            const Reading a = read_gaze(photo.image, f.x, f.y, photo.heads[k]);
            const Reading b = read_gaze(mirrored, mx, my, mh);
            ASSERT_EQ(a.code, 0);
            ASSERT_EQ(b.code, 0);
            SCOPED_TRACE(testing::Message() << file << " face at " << f.box << ": x " << a.p.vector_x << " mirrored "
                                            << b.p.vector_x << ", y " << a.p.vector_y << " mirrored " << b.p.vector_y);
            // Horizontal and vertical angles of the readings (degrees, towards the image's right and up).
            const double across = std::atan2(a.p.vector_x, -a.p.vector_z) * kDegrees;
            const double up = std::atan2(a.p.vector_y, -a.p.vector_z) * kDegrees;
            const double mirrored_across = std::atan2(b.p.vector_x, -b.p.vector_z) * kDegrees;
            const double mirrored_up = std::atan2(b.p.vector_y, -b.p.vector_z) * kDegrees;
            if (a.p.left_eye_used != b.p.left_eye_used) {
                ++same_eye;
                EXPECT_NEAR(mirrored_across, -across, 5.0);
                EXPECT_NEAR(mirrored_up, up, 3.0);
            }
            if (std::abs(across) > 12.0) {
                ++sideways;
                EXPECT_LT(mirrored_across * across, 0.0);
                EXPECT_NEAR(mirrored_across, -across, 6.0);
            }
        }
    }
    std::printf("gaze_mirror_same_eye_faces: %d\ngaze_mirror_sideways_faces: %d\n", same_eye, sideways);
    EXPECT_GE(same_eye, 5);
    EXPECT_GE(sideways, 3);
}

// A gaze raised on real eyes (see raise_irises) reads higher than the same eyes as photographed; the
// attention ray built from it rises above the other one, and the overlay's gaze line ends higher.
TEST(GazeOnPhotographs, LookingUpRaisesTheAttentionRayAndTheOverlayLine) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const PhotoFaces& collage = photo_faces("bald_guys.jpg");
    if (collage.heads.size() != collage.faces.size() || collage.faces.empty()) GTEST_SKIP() << collage.why_not;
    // Four portraits with eyes 25 to 45 pixels wide that look into the lens.
    const cv::Point chosen[] = {{1160, 1399}, {144, 164}, {861, 901}, {1592, 250}};
    int tried = 0;
    for (size_t k = 0; k < collage.faces.size(); ++k) {
        const auto& f = collage.faces[k];
        const cv::Point c(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
        if (std::none_of(std::begin(chosen), std::end(chosen), [&](const cv::Point& p) { return cv::norm(p - c) < 40.0; }))
            continue;
        ++tried;
        const cv::Mat raised = raise_irises(collage.image, f.x, f.y);
        cv::Mat level_overlay(collage.image.size(), CV_8UC3, cv::Scalar(0, 0, 0));
        cv::Mat up_overlay = level_overlay.clone();
        const Reading level = read_gaze(collage.image, f.x, f.y, collage.heads[k], &level_overlay);
        const Reading up = read_gaze(raised, f.x, f.y, collage.heads[k], &up_overlay);
        ASSERT_EQ(level.code, 0);
        ASSERT_EQ(up.code, 0);
        SCOPED_TRACE(testing::Message() << "face at " << f.box << ": gaze pitch " << level.p.pitch << ", raised "
                                        << up.p.pitch);
        std::printf("face at (%d, %d): gaze pitch %.1f, with the irises raised %.1f degrees\n", f.box.x, f.box.y,
                    level.p.pitch, up.p.pitch);
        // Up is a positive y and a negative pitch.
        EXPECT_GT(up.p.vector_y, level.p.vector_y + 0.02);
        EXPECT_LT(up.p.mean_pitch, level.p.mean_pitch - 1.0f);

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
