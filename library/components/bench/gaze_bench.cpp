// Gaze speed on a real face: one whole run of the gaze component (eye state, eye crop and its
// normalisation, the network, angles, moving mean) beside the bare network on the same eye image,
// in the same run, on one thread. The network reads the eye twice (as it is and mirrored), so the
// single reading of the original network is about half of it.
//
// Prints plain lines "name: value unit": medians per call of interleaved calls, then the best
// single calls. Optional argument: calls per round (200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "components/KVGazeNet.h"
#include "components/KVGazeNetAPI.h"
#include "kv_models.h"
#include "kvtest/annotations.h"
#include "runtime/KVLog.h"
#include "runtime/KVONNXAPI.h"
#include "kvtest/stats.h"

namespace {

using kvtest::median;

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    using namespace tvk;
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int rounds = 5;
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);

    // The annotated face with the widest eyes among dlib's examples.
    const auto faces = kvtest::annotated_faces();
    if (faces.empty()) {
        std::fprintf(stderr, "libdlib19.1 annotations missing\n");
        return 1;
    }
    const auto widest = std::max_element(
        faces.begin(), faces.end(), [](const auto& a, const auto& b) { return a.x[39] - a.x[36] < b.x[39] - b.x[36]; });
    const cv::Mat frame = cv::imread(kvtest::face_photo(widest->image), cv::IMREAD_COLOR);
    if (frame.empty()) return 1;
    std::vector<float> x, y;
    for (size_t i = 0; i < 68; ++i)
        if (i != 60 && i != 64) x.push_back(widest->x[i]), y.push_back(widest->y[i]);

    KVGazeNetAPI gaze;
    gaze.set_nthreads(1);
    if (gaze.init() != 0) return 1;
    auto runOnce = [&] {
        gaze.set_face_points(x, y, true, true);
        gaze.set_head_angles(0.0f, 0.0f, 0.0f);
        gaze.set_action_units({"AU45"}, {0.0f});
        gaze.set_image(static_cast<uint16_t>(frame.cols), static_cast<uint16_t>(frame.rows), 3, frame.data);
        return gaze.run();
    };

    // The bare network on the eye image the component makes from the same face.
    KVGazeNet probe;
    if (probe.bind(models::gaze_model()) != 0) return 1;
    cv::Mat points(66, 2, CV_32F);
    for (int i = 0; i < 66; ++i) points.at<float>(i, 0) = x[size_t(i)], points.at<float>(i, 1) = y[size_t(i)];
    probe.set_face_points(points, true, true);
    probe.set_head_angles(0.0f, 0.0f);
    probe.set_image(frame);
    if (probe.run() != 0) return 1;
    cv::Mat tensor = probe.eye_tensor().clone();
    KVONNXAPI net;
    net.set_nthreads(1);
    if (net.init(models::gaze_model()) != 0) return 1;
    float head[2] = {0.0f, 0.0f};
    auto inferOnce = [&] {
        return net.set_input_tensor(0, tensor.ptr<float>()) == 0 && net.set_input_tensor(1, head) == 0 && net.run() == 0
                   ? 0
                   : 1;
    };

    const int code = runOnce();
    for (int i = 0; i < 20; ++i) {
        runOnce();
        inferOnce();
    }
    // Calls alternate so both figures see the same machine load; the median per call leaves out
    // the calls another process interrupted.
    std::vector<double> run_ms, infer_ms;
    for (int i = 0; i < calls * rounds; ++i) {
        auto t0 = Clock::now();
        runOnce();
        auto t1 = Clock::now();
        inferOnce();
        auto t2 = Clock::now();
        run_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        infer_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    KVGazePredictions p;
    gaze.get_predictions(p);
    if (code != 0 || p.head_pose_fallback) std::fprintf(stderr, "the benchmark face did not reach the network\n");
    std::printf("gaze_eye_width: %.0f px\n", double(widest->x[39] - widest->x[36]));
    std::printf("gaze_run: %.3f ms/call\n", median(run_ms));
    std::printf("gaze_network_raw_inference: %.3f ms/call\n", median(infer_ms));
    std::printf("gaze_run_best: %.3f ms/call\n", *std::min_element(run_ms.begin(), run_ms.end()));
    std::printf("gaze_network_raw_inference_best: %.3f ms/call\n", *std::min_element(infer_ms.begin(), infer_ms.end()));
    return 0;
}
