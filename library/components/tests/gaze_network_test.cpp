// The gaze component's embedded network (gaze-estimation-adas-0002 converted from its OpenVINO
// files) against a NumPy run of the original network's layers, on real eyes. Its readings of
// photographs through the library's own tracker are whole-system tests (tests/system).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "components/KVGazeNet.h"
#include "kv_models.h"
#include "kvtest/annotations.h"
#include "kvtest/log_level.h"
#include "kvtest/photos.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

// The 66-point set (the 68 points without the inner mouth corners 60 and 64).
std::vector<float> set66(const std::vector<float>& v) {
    std::vector<float> out;
    for (int i = 0; i < 68; ++i)
        if (i != 60 && i != 64) out.push_back(v[i]);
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
            const auto x = set66(f.x), y = set66(f.y);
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
            const cv::Vec3f v = net.network_vector();  // before the eye's roll is undone
            out.write(reinterpret_cast<const char*>(v.val), sizeof v.val);
            ++cases;
        }
    }
    ASSERT_GE(cases, 6);
    const std::string cmd = std::string(KV_PYTHON) + " " + KV_SOURCE_DIR + "/tools/models/gaze_network.py --check '" +
                            xml + "' '" + bin + "' '" + (dir / "cases.f32").string() + "' '" +
                            (dir / "outputs.f32").string() + "' > '" + (dir / "report.txt").string() + "' 2>&1";
    const int code = std::system(cmd.c_str());
    std::ifstream report(dir / "report.txt");
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    std::printf("%s", text.c_str());
    EXPECT_EQ(code, 0) << text;
}

}  // namespace tvk
