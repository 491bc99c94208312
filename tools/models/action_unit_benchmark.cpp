// Speed of the action-unit component through the shared library (so with the network it embeds: the
// face mesh and the blendshape network on the aligned crop), one thread, on the faces of two real
// photographs, beside the tracker's step on the same faces (which runs the face's other mesh) and the
// affect component's run.
//
//   kv_action_unit_benchmark [rounds]
//
// Prints plain lines "name: value unit", medians over every call of every round (5 by default).
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "components/KVActionUnitNetAPI.h"
#include "components/KVAffectNetAPI.h"
#include "components/KVFaceDetectAPI.h"
#include "components/KVFaceTrackNetAPI.h"
#include "runtime/KVLog.h"
#include "kvtest/stats.h"

namespace {

using kvtest::median;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Face {
    const cv::Mat* frame;
    tvk::KVBoundingBox box;
    std::vector<float> x66, y66, x68, y68;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    tvk::KVLogAPI::SetLogLevel(tvk::KV_LOG_ERROR_ONLY);
    const std::string dir = "/usr/share/doc/libdlib19.1/examples/faces/";
    std::vector<cv::Mat> photos;
    for (const char* name : {"Tom_Cruise_avp_2014_4.jpg", "bald_guys.jpg"}) {
        photos.push_back(cv::imread(dir + name, cv::IMREAD_COLOR));
        if (photos.back().empty()) {
            std::fprintf(stderr, "cannot read %s%s\n", dir.c_str(), name);
            return 1;
        }
    }

    tvk::KVFaceDetectAPI detector;
    detector.set_nthreads(1);
    detector.set_largest_face_enabled(false);
    detector.set_maximum_number_faces(100);
    tvk::KVFaceTrackNetAPI tracker;
    tracker.set_nthreads(1);
    tvk::KVActionUnitNetAPI units;
    units.set_nthreads(1);
    tvk::KVAffectNetAPI affect;
    affect.set_nthreads(1);
    if (detector.init() != 0 || tracker.init() != 0 || units.init() != 0 || affect.init() != 0) {
        std::fprintf(stderr, "a component failed to initialise\n");
        return 1;
    }

    // The faces, each followed for three frames on its still photograph (the third step is timed
    // in every round below).
    std::vector<Face> faces;
    for (const cv::Mat& photo : photos) {
        tvk::KVFaceDetection found;
        if (detector.detect(static_cast<std::uint16_t>(photo.cols), static_cast<std::uint16_t>(photo.rows), 3,
                            photo.data, found) != 0)
            continue;
        for (const auto& b : found.boxes) faces.push_back({&photo, b, {}, {}, {}, {}});
    }
    std::vector<double> track_ms, unit_ms, affect_ms;
    std::vector<std::string> names;
    units.get_classes(names);
    for (int round = 0; round <= rounds; ++round) {
        for (Face& f : faces) {
            const cv::Mat& frame = *f.frame;
            tracker.reset();
            tracker.set_face_coordinates(static_cast<std::int16_t>(f.box.x), static_cast<std::int16_t>(f.box.y),
                                         static_cast<std::int16_t>(f.box.width),
                                         static_cast<std::int16_t>(f.box.height));
            tvk::KVFacePoints points;
            for (int step = 0; step < 3; ++step) {
                points = {};  // the tracker appends to the lists it is handed
                tvk::KVFaceOrientation orientation;
                tvk::KVFacePosition position;
                const auto t0 = Clock::now();
                tracker.set_image(static_cast<std::uint16_t>(frame.cols), static_cast<std::uint16_t>(frame.rows), 3,
                                  frame.data);
                tracker.get_predictions(points, orientation, position);
                if (step == 2 && round > 0) track_ms.push_back(ms_since(t0));
            }
            if (!points.valid) continue;
            units.set_face_points(points.x_66, points.y_66);
            units.set_image(static_cast<std::uint16_t>(frame.cols), static_cast<std::uint16_t>(frame.rows), 3,
                            frame.data);
            auto t0 = Clock::now();
            if (units.run() != 0) continue;
            // Round 0 warms the sessions up and is not counted.
            if (round > 0) unit_ms.push_back(ms_since(t0));
            tvk::KVActionUnitPredictions p;
            units.get_predictions(p);
            affect.reset();
            for (int i = 0; i < 60; ++i) affect.add_frame_data(points.x_68, points.y_68, names, p.values);
            t0 = Clock::now();
            if (affect.run() == 0 && round > 0) affect_ms.push_back(ms_since(t0));
        }
    }
    std::printf("faces: %zu (rounds: %d, one thread)\n", faces.size(), rounds);
    std::printf("action_units_ms_per_call: %.2f ms (tracker step on the same faces: %.2f ms)\n", median(unit_ms),
                median(track_ms));
    std::printf("affect_ms_per_run: %.3f ms\n", median(affect_ms));
    return unit_ms.empty() ? 1 : 0;
}
