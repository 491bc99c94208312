// Two engines overlaying at the same time share the process-wide text caches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "engine/SDK.h"
#include "engine/tests/engine_doubles.h"
#include "output/MultiFaceOverlayRenderer.h"
#include "output/StandardOverlayRenderer.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

// Builds a face whose landmarks stay inside its 120 pixel box. The points form a grid of ten per
// row: the furthest column is x + 113 and the last row is 125 + 6 * 16 = 221, above the box's
// lower edge at 240.
SDKFaceData faceAt(int x) {
    SDKFaceData f;
    f.tracked_box.x = x;
    f.tracked_box.y = 120;
    f.tracked_box.width = 120;
    f.tracked_box.height = 120;
    for (int i = 0; i < 68; ++i) {
        f.face_points.x_68.push_back(static_cast<float>(x + 5 + (i % 10) * 12));
        f.face_points.y_68.push_back(static_cast<float>(125 + (i / 10) * 16));
        // Every third point, starting with the first, is marked hidden, so both visibility states
        // are drawn.
        f.face_points.visibility_68.push_back(i % 3 != 0);
    }
    f.face_points.x_66 = f.face_points.x_68;
    f.face_points.y_66 = f.face_points.y_68;
    f.face_points.valid = true;
    f.face_position.valid = f.face_orientation.valid = true;
    f.au_output.class_names = {"AU01", "AU12", "AU45"};
    f.au_output.values = {1.0f, 2.0f, 3.0f};
    f.au_output.valid = true;
    f.engagement.has_data = true;
    f.vvad.valid = f.vvad.talking = true;
    return f;
}

// There are no pixel checks: the test exists to run the overlay calls together, so that a thread
// sanitizer can report unsynchronised access.
TEST(OverlayConcurrency, TwoEnginesOverlayAtOnce) {
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
    // The process id keeps parallel test runs apart, and each engine gets its own subfolder.
    const fs::path dir = fs::temp_directory_path() / ("kv_overlay_tsan_" + std::to_string(::getpid()));
    testing_doubles::EngineFixture fixtures[2];
    std::unique_ptr<SDK> engines[2];
    for (int e = 0; e < 2; ++e) {
        engines[e] = std::make_unique<SDK>(fixtures[e].factories());
        // The context belongs to the engine, so it can be handed over only after construction, and
        // it is set before init starts.
        fixtures[e].script->ctx = &engines[e]->context();
        engines[e]->set_neutral_data_directory((dir / std::to_string(e)).string());
        engines[e]->set_min_process_time(0.0f);
        ASSERT_EQ(engines[e]->init(), 0);
        engines[e]->set_overlay_canvas_size(960, 540);
        cv::Mat frame(360, 480, CV_8UC3, cv::Scalar(80, 80, 80));
        engines[e]->set_image(frame, 1.0f);
        // Each engine processes one frame here, on the main thread, before any overlay thread
        // exists.
        engines[e]->run();
    }
    // Each worker has its own renderer, images and engine, which leaves process-wide state as the
    // meeting point of the threads.
    auto work = [&](int e) {
        MultiFaceOverlayRenderer renderer;
        KVAVADPredictions audio;
        audio.valid = e == 0;
        for (int i = 0; i < 20; ++i) {
            cv::Mat image(360, 480, CV_8UC3, cv::Scalar(80, 80, 80));
            engines[e]->overlay(image, true);
            cv::Mat drawn(480, 640, CV_8UC3, cv::Scalar(80, 80, 80));
            std::vector<SDKFaceData> faces{faceAt(100 + 10 * e), faceAt(400)};
            faces[0].confusion.valid = true;
            faces[0].confusion.score = static_cast<float>(i) / 10.0f;
            renderer.overlay(drawn, faces, audio, engines[e]->pipelines());
            // Five different texts in 20 rounds: each thread draws every one four times, so both
            // reach for the same cache entries.
            StandardOverlayRenderer::overlay_text(drawn, "TEXT " + std::to_string(i % 5), cv::Point(10, 100),
                                                  cv::Scalar(255, 255, 255), true);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // Both threads are joined before the engines go, and the engines go before their data folders
    // are deleted.
    engines[0].reset();
    engines[1].reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tvk
