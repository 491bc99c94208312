// Five trackers at once, as the engine runs them; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "components/KVFaceTrackNetAPI.h"

using namespace tvk;

namespace {
// The generator is seeded, so a given seed gives the same pixels on every run; the fill's upper
// bound is exclusive, so bytes span 0 to 255.
cv::Mat random_frame(int width, int height, int seed) {
    cv::Mat frame(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(frame, frame, cv::Size(5, 5), 0);
    return frame;
}
}  // namespace

// Five trackers, as the engine runs them: each on its own pipeline thread, sharing one session.
TEST(FaceTrackConcurrency, FiveTrackersOnTheirOwnThreads) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(random_frame(320, 240, 100 + i));
    std::vector<std::unique_ptr<KVFaceTrackNetAPI>> trackers;
    for (int i = 0; i < 5; ++i) {
        trackers.push_back(std::make_unique<KVFaceTrackNetAPI>());
        trackers.back()->set_nthreads(1);
        // ASSERT returns from the test on failure, which is harmless here because no thread has
        // started yet; a joinable std::thread destroyed by such a return would terminate the
        // program.
        ASSERT_EQ(trackers.back()->init(), 0);
    }
    std::atomic<int> valid{0};
    std::vector<std::thread> threads;
    constexpr int kFrames = 12;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&, t] {
            KVFaceTrackNetAPI& api = *trackers[t];
            for (int f = 0; f < kFrames; ++f) {
                // Tracker 4 starts on frame 0 just as tracker 0 does (4 % 4 = 0), so threads may
                // read one Mat at the same time; nothing writes to the frames once the threads
                // run.
                const cv::Mat& frame = frames[(f + t) % frames.size()];
                api.set_face_coordinates(static_cast<std::int16_t>(60 + 10 * t), 50, 90, 90);
                api.set_image(320, 240, 3, frame.data);
                KVFacePoints p;
                KVFaceOrientation o;
                KVFacePosition pos;
                api.get_predictions(p, o, pos);
                if (p.valid) {
                    ++valid;
                    api.set_points(p.x_68, p.y_68);
                }
                // Resets fall after frames 4 and 9, once the points have been handed back, so
                // frames 5 and 10 must succeed from a cleared tracker.
                if (f % 5 == 4) api.reset();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(valid.load(), 5 * kFrames);
}
