// Through the facade: a face that leaves the picture is let go. A real face, then uniform grey and
// black frames, then the face again (a video made with FFmpeg from a photograph); and single-person
// photographs, each followed by empty frames, one after another.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "api/QuorinAPI.h"
#include "face_video.h"
#include "kvtest/annotations.h"
#include "kvtest/facade.h"
#include "kvtest/photos.h"
#include "kvtest/video.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

struct FrameReport {
    size_t faces = 0;        // records the facade reported
    size_t with_points = 0;  // of those, records with valid landmarks
    cv::Rect points_box;     // the box of the first record's landmarks
};

FrameReport report(const std::vector<QuorinPredictions>& faces) {
    FrameReport r;
    r.faces = faces.size();
    for (const auto& p : faces) {
        if (!p.landmarks.valid || p.landmarks.x.size() != 68) continue;
        if (r.with_points++ == 0) {
            std::vector<cv::Point2f> pts;
            for (size_t i = 0; i < 68; ++i) pts.emplace_back(p.landmarks.x[i], p.landmarks.y[i]);
            r.points_box = cv::boundingRect(pts);
        }
    }
    return r;
}

cv::Mat on_canvas(const cv::Mat& patch, const cv::Scalar& background) {
    cv::Mat canvas(480, 640, CV_8UC3, background);
    patch.copyTo(canvas(cv::Rect((640 - patch.cols) / 2, (480 - patch.rows) / 2, patch.cols, patch.rows)));
    return canvas;
}

class FacePresence : public testing::Test {
protected:
    void SetUp() override {
        saved_ = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
        api_.set_min_process_time(0.0f);
        api_.set_video_fps(15.0f);
        ASSERT_EQ(api_.init(), 0);
    }
    void TearDown() override { KVLogAPI::SetLogLevel(saved_); }
    std::vector<FrameReport> run(const std::vector<cv::Mat>& frames) {
        std::vector<FrameReport> out;
        for (const cv::Mat& f : frames) out.push_back(report(kvtest::run_frame_and_report(api_, f)));
        return out;
    }
    QuorinAPI api_;
    KVLogLevel saved_ = KV_LOG_ERRORS;
};

TEST_F(FacePresence, FaceThenGreyAndBlackFramesThenTheFaceAgain) {
    std::string error;
    const cv::Mat patch = kvtest::left_face_patch(error);
    ASSERT_TRUE(error.empty()) << error;
    const cv::Mat face = on_canvas(patch, cv::Scalar(90, 90, 90));
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 10; ++k) frames.push_back(face);
    for (int k = 0; k < 30; ++k) frames.emplace_back(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    for (int k = 0; k < 30; ++k) frames.emplace_back(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int k = 0; k < 15; ++k) frames.push_back(face);
    std::vector<cv::Mat> video;
    error = kvtest::encode_and_read_back(frames, "face_grey_black_face", video);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(video.size(), frames.size());

    const std::vector<FrameReport> r = run(video);
    // Where the face is: the patch's face box (90, 90, 180 x 182 in the patch) on the canvas.
    const cv::Rect face_box((640 - patch.cols) / 2 + 90, (480 - patch.rows) / 2 + 90, 180, 182);
    int tracked_before = 0;
    for (int k = 0; k < 10; ++k) tracked_before += r[k].with_points == 1 ? 1 : 0;
    EXPECT_GE(tracked_before, 8) << "the face is tracked before it leaves";
    for (int k = 11; k < 70; ++k) {
        EXPECT_EQ(r[k].with_points, 0u) << "empty frame " << k - 10 << " reports a face with landmarks";
    }
    int first_back = -1;
    for (int k = 70; k < 85 && first_back < 0; ++k) {
        if (r[k].with_points > 0) first_back = k;
    }
    ASSERT_GE(first_back, 0) << "the returning face was never found again";
    EXPECT_LE(first_back, 73) << "the returning face is found within a few frames";
    for (int k = first_back; k < 85; ++k) {
        EXPECT_EQ(r[k].with_points, 1u) << "frame " << k;
        const cv::Rect overlap = r[k].points_box & face_box;
        EXPECT_GT(overlap.area(), face_box.area() / 2)
            << "frame " << k << ": landmarks " << r[k].points_box << " are not on the face " << face_box;
    }
}

TEST_F(FacePresence, SinglePersonPhotographsFollowedByEmptyFramesDoNotPileUp) {
    // Four annotated faces of different people, each cut out with a margin that holds no other
    // annotated face, shown for six frames, each followed by ten uniform frames.
    const auto faces = kvtest::annotated_faces();
    std::vector<std::pair<std::string, cv::Rect>> cuts;
    for (const auto& f : faces) {
        const int side = std::max(f.box.width, f.box.height) * 2;
        const cv::Rect square(f.box.x + f.box.width / 2 - side / 2, f.box.y + f.box.height / 2 - side / 2, side, side);
        bool alone = true;
        for (const auto& other : faces)
            alone = alone && (other.image != f.image || other.index == f.index || (other.box & square).empty());
        bool new_photo = true;
        for (const auto& c : cuts) new_photo = new_photo && c.first != f.image;
        if (alone && new_photo) cuts.emplace_back(f.image, square);
    }
    ASSERT_GE(cuts.size(), 4u) << "dlib's annotated example faces (package libdlib19.1)";
    std::vector<cv::Mat> frames;
    std::vector<bool> empty;
    for (size_t n = 0; n < 4; ++n) {
        const cv::Mat photo = cv::imread(kvtest::face_photo(cuts[n].first));
        ASSERT_FALSE(photo.empty()) << cuts[n].first;
        const cv::Rect square = cuts[n].second & cv::Rect(0, 0, photo.cols, photo.rows);
        cv::Mat patch;
        cv::resize(photo(square), patch, cv::Size(320 * square.width / square.height, 320), 0, 0, cv::INTER_CUBIC);
        for (int k = 0; k < 6; ++k)
            frames.push_back(on_canvas(patch, cv::Scalar(100, 100, 100))), empty.push_back(false);
        for (int k = 0; k < 10; ++k)
            frames.emplace_back(480, 640, CV_8UC3, cv::Scalar(100, 100, 100)), empty.push_back(true);
    }
    const std::vector<FrameReport> r = run(frames);
    // Per frame: "." for an empty frame or the number of faces with landmarks, then the number of records.
    std::string seen;
    for (size_t k = 0; k < frames.size(); ++k)
        seen += (empty[k] ? "." : std::to_string(r[k].with_points)) + std::to_string(r[k].faces) + " ";
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_LE(r[k].with_points, 1u) << "frame " << k << ": faces pile up: " << seen;
        EXPECT_LE(r[k].faces, 2u) << "frame " << k << ": records pile up: " << seen;
        if (empty[k] && k > 0 && empty[k - 1]) {
            EXPECT_EQ(r[k].with_points, 0u) << "empty frame " << k << ": " << seen;
        }
    }
    for (size_t n = 0; n < 4; ++n) {
        int tracked = 0;
        for (size_t k = n * 16; k < n * 16 + 6; ++k) tracked += r[k].with_points == 1 ? 1 : 0;
        EXPECT_GE(tracked, 1) << "photograph " << n << " is never tracked: " << seen;
    }
}

}  // namespace
}  // namespace tvk
