// An overlay video of a real face analysis: frames of a face photograph analysed by the facade,
// overlaid and written with OpenCV; one frame is kept as a PNG to look at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "api/QuorinAPI.h"
#include "kvtest/photos.h"
#include "output/OverlayUtils.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

TEST(OverlayVideo, RealFaceAnalysisIsDrawnAndKept) {
    const std::string photo = kvtest::face_photo("Tom_Cruise_avp_2014_4.jpg");
    if (!fs::exists(photo)) GTEST_SKIP() << "face photographs not installed";
    cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
    ASSERT_FALSE(source.empty());
    if (source.cols > 640) cv::resize(source, source, cv::Size(640, source.rows * 640 / source.cols));
    // Room around the face, which fills the photograph.
    cv::copyMakeBorder(source, source, 100, 100, 150, 150, cv::BORDER_REPLICATE);

    // Kept with the other test artefacts of the run when the test runner names a results folder.
    const char* results = std::getenv("KV_TEST_RESULTS");
    const fs::path out = results && *results ? fs::path(results) / "artifacts" : fs::path(KV_BINARY_DIR) / "artefacts";
    fs::create_directories(out);
    const fs::path neutral = fs::temp_directory_path() / ("kv_overlay_video_" + std::to_string(::getpid()));
    fs::remove_all(neutral);

    {
        QuorinAPI api;
        api.set_neutral_data_directory(neutral.string());
        api.set_log_level(KV_LOG_ERRORS);
        api.set_min_process_time(0.0f);
        ASSERT_EQ(api.init(), 0);
        const cv::Size size(source.cols, source.rows);
        cv::VideoWriter video((out / "overlay_video.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                              size);
        ASSERT_TRUE(video.isOpened());
        cv::Mat kept;
        int kept_points = 0;  // landmarks of the kept frame that lie inside it
        int frames_with_faces = 0;
        for (int i = 0; i < 20; ++i) {
            // A small sideways drift, so the tracker follows a moving face.
            cv::Mat frame;
            const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, (i % 10) - 5, 0, 1, 0);
            cv::warpAffine(source, frame, shift, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            frame = frame.clone();
            api.set_image(static_cast<uint16_t>(frame.cols), static_cast<uint16_t>(frame.rows), frame.data,
                          QuorinImageType(1001), false);
            api.run();
            std::vector<QuorinPredictions> faces;
            api.get_predictions(faces);
            cv::Mat drawn = frame.clone();
            api.overlay(static_cast<uint16_t>(drawn.cols), static_cast<uint16_t>(drawn.rows), drawn.data,
                        QuorinImageType(1001), false);
            video.write(drawn);
            if (!faces.empty()) ++frames_with_faces;
            if (i == 15) {
                kept = drawn;
                for (const QuorinPredictions& f : faces)
                    for (size_t k = 0; f.landmarks.valid && k < f.landmarks.x.size(); ++k)
                        kept_points += cv::Rect(4, 4, drawn.cols - 8, drawn.rows - 8)
                                               .contains(cv::Point(static_cast<int>(f.landmarks.x[k]),
                                                                   static_cast<int>(f.landmarks.y[k])))
                                           ? 1
                                           : 0;
            }
        }
        video.release();
        ASSERT_GT(frames_with_faces, 10);
        ASSERT_TRUE(cv::imwrite((out / "overlay_frame.png").string(), kept));
        // The drawn frame differs from the photograph around the face: the mesh dots are pure green or red.
        cv::Mat green, red;
        cv::inRange(kept, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
        cv::inRange(kept, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
        // (The unit build's landmark network is a stand-in: its points may run past the frame.)
        EXPECT_GT(kept_points, 20);
        EXPECT_GT(cv::countNonZero(green) + cv::countNonZero(red), kept_points * 20);
    }
    EXPECT_GT(fs::file_size(out / "overlay_video.avi"), 10000u);
    fs::remove_all(neutral);
}

}  // namespace
}  // namespace tvk
