// Face detection speed on a 1280 x 720 frame: the whole detector (scaling to
// the working copy, network, decoding, suppression and the box rules) beside
// the bare network inference on the same working copy, in the same run and on
// the same shared session.
//
// Prints plain lines "name: value unit": medians per frame of interleaved calls,
// then the best single calls. Optional argument: frames per round (300).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/KVFaceDetectAPI.h"
#include "components/KVFaceDetectYN.h"
#include "kv_models.h"
#include "runtime/KVLog.h"
#include "runtime/KVONNXAPI.h"
#include "kvtest/stats.h"

namespace {

using kvtest::median;

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    using namespace tvk;
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int rounds = 5;
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);

    // A real scene stretched to 1280 x 720 (three faces).
    const std::string photo = "/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg";
    cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
    if (source.empty()) {
        std::fprintf(stderr, "cannot read %s\n", photo.c_str());
        return 1;
    }
    cv::Mat frame;
    cv::resize(source, frame, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);

    KVFaceDetectAPI detector;
    detector.set_nthreads(1);
    if (detector.init() != 0) return 1;

    // The bare network on the same working copy the detector makes: 320 x 180,
    // padded to 320 x 192, planar BGR.
    KVONNXAPI net;
    net.set_nthreads(1);
    if (net.init(models::face_detection_model()) != 0) return 1;
    const int w = 320, h = 180, pw = KVFaceDetectorYN::paddedExtent(w), ph = KVFaceDetectorYN::paddedExtent(h);
    net.override_input_tensor_shape(0, {1u, 3u, unsigned(ph), unsigned(pw)});
    std::vector<float> blob(size_t(3) * size_t(pw) * size_t(ph), 0.0f);
    {
        cv::Mat small;
        cv::resize(frame, small, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        cv::Mat planes[3];
        cv::split(small, planes);
        for (int c = 0; c < 3; ++c) {
            cv::Mat target(ph, pw, CV_32F, blob.data() + size_t(c) * size_t(pw) * size_t(ph));
            cv::Mat roi = target(cv::Rect(0, 0, w, h));
            planes[c].convertTo(roi, CV_32F);
        }
    }

    auto detectOnce = [&] {
        KVFaceDetection result;
        return detector.detect(1280, 720, 3, frame.data, result);
    };
    auto inferOnce = [&] { return net.set_input_tensor(0, blob.data()) == 0 && net.run() == 0 ? 0 : 1; };

    KVFaceDetection check;
    const int code = detector.detect(1280, 720, 3, frame.data, check);
    for (int i = 0; i < 30; ++i) {
        detectOnce();
        inferOnce();
    }

    // Calls alternate so both figures see the same machine load; the median
    // per call leaves out the frames another process interrupted.
    std::vector<double> detect_ms, infer_ms;
    detect_ms.reserve(size_t(frames) * rounds);
    infer_ms.reserve(size_t(frames) * rounds);
    for (int i = 0; i < frames * rounds; ++i) {
        auto t0 = Clock::now();
        detectOnce();
        auto t1 = Clock::now();
        inferOnce();
        auto t2 = Clock::now();
        detect_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        infer_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double d = median(detect_ms), n = median(infer_ms);
    const double dmin = *std::min_element(detect_ms.begin(), detect_ms.end());
    const double nmin = *std::min_element(infer_ms.begin(), infer_ms.end());
    if (code != 0) std::fprintf(stderr, "detection answered %d on the benchmark frame\n", code);
    std::printf("face_detect_faces_found: %zu faces\n", check.boxes.size());
    std::printf("face_detect_1280x720: %.3f ms/frame\n", d);
    std::printf("face_detect_1280x720_raw_inference: %.3f ms/frame\n", n);
    std::printf("face_detect_1280x720_overhead: %.1f %%\n", n > 0 ? (d - n) / n * 100.0 : 0.0);
    std::printf("face_detect_1280x720_best: %.3f ms/frame\n", dmin);
    std::printf("face_detect_1280x720_raw_inference_best: %.3f ms/frame\n", nmin);
    return 0;
}
