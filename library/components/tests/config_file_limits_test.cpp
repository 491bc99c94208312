// What the configuration loaders do with files that are no configuration: a FIFO without a writer,
// a device that never ends (/dev/zero), a folder and a file beyond the size limit. Each is refused
// at once with the loader's failure code, and what was loaded before stays. Every load runs in a
// child process with a time and memory limit, so a loader that blocks or reads without end fails
// the test instead of hanging it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "components/KVAttention.h"
#include "components/KVAttentionAPI.h"
#include "components/KVEmotionZonesAPI.h"
#include "components/KVUserReidentificationAPI.h"
#include "kvtest/capture.h"
#include "kvtest/child.h"
#include "kvtest/files.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLimit = size_t(1) << 20;  // the configuration files' size limit

std::string write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

const std::string kAreas = "h\nScreen,0,-1,1,0,1,1,0,1,0,0,-1,0\n";
const std::string kCamera =
    "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
    "   data: [ 900., 0., 300., 0., 900., 200., 0., 0., 1. ]\n"
    "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n   data: [ 0., 0., 0., 0., 0. ]\n";
const std::string kGaze = "i,first,second\n0,0.5,-0.5\n";
const std::string kZones = "h\nCalm,0,0,0.3,0.3\n";

// One loader: what it loads first (its "before" state), how it loads a path, and whether its
// state is still the "before" one.
struct Loader {
    const char* name;
    std::string good;          // a valid file's text
    std::string padding_line;  // a line that changes nothing, to pad a valid file past the limit
    std::function<int(const std::string& path)> load_and_check;  // 0 refused and state kept
};

class ConfigFileLimits : public testing::Test {
protected:
    void SetUp() override {
        dir_ = kvtest::fresh_temp_dir("kv_config_limits");
        fifo_ = (dir_ / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The unreadable inputs, by name.
    std::vector<std::pair<std::string, std::string>> inputs(const Loader& loader) {
        std::string big = loader.good;
        while (big.size() <= kLimit) big += loader.padding_line;
        return {{"FIFO without a writer", fifo_},
                {"/dev/zero", "/dev/zero"},
                {"a folder", dir_.string()},
                {"a valid file above 1 MiB", write(dir_ / (std::string(loader.name) + "_big"), big)}};
    }

    fs::path dir_;
    std::string fifo_;
    kvtest::LogLevel level_{KV_LOG_ERROR_ONLY};
};

TEST_F(ConfigFileLimits, EveryLoaderRefusesWhatIsNotARegularFileOfSensibleSize) {
    // Each check returns 0 when the path was refused with the failure code and the state kept,
    // 1 when it was accepted, 2 when it was refused but the state changed.
    const std::vector<Loader> loaders = {
        {"areas", kAreas, "# padding, a comment line\n",
         [&](const std::string& path) {
             KVAttentionAPI a;
             if (a.load_object_mappings(write(dir_ / "areas_good.csv", kAreas)) != 0) return 3;
             if (a.load_object_mappings(path) != 1) return 1;
             return a.get_object_positions().size() == 1 && a.get_object_positions()[0].name == "Screen" ? 0 : 2;
         }},
        {"camera", kCamera, "# padding, a comment line\n",
         [&](const std::string& path) {
             KVAttention a;
             if (a.load_camera_calibration(write(dir_ / "camera_good.yml", kCamera)) != 0) return 3;
             if (a.load_camera_calibration(path) != 1) return 1;
             return a.camera_matrix()(0, 0) == 900.0 ? 0 : 2;
         }},
        {"gaze", kGaze, "7,later lines are not read,0\n",
         [&](const std::string& path) {
             KVAttentionAPI a;
             if (a.load_gaze_calibration(write(dir_ / "gaze_good.csv", kGaze)) != 0) return 3;
             if (a.load_gaze_calibration(path) != 1) return 1;
             return a.calibrate_value(0.0, 0.0, 0) == 0.5 ? 0 : 2;
         }},
        {"zones", kZones, "                                                               ",
         [&](const std::string& path) {
             KVEmotionZonesAPI z;
             if (z.init(write(dir_ / "zones_good.csv", kZones)) != 0) return 3;
             if (z.init(path) != 1) return 1;
             std::vector<std::string> labels;
             z.get_emotion_labels(labels);
             return labels == std::vector<std::string>{"Calm"} ? 0 : 2;
         }},
    };
    for (const Loader& loader : loaders) {
        for (const auto& [what, path] : inputs(loader)) {
            SCOPED_TRACE(std::string(loader.name) + ": " + what);
            const kvtest::ChildResult r = kvtest::run_in_child(
                [&] {
                    int code = 0;
                    kvtest::capture_log([&] { code = loader.load_and_check(path); });
                    return code;
                },
                std::chrono::seconds(10));
            ASSERT_TRUE(r.finished) << r.how;
            EXPECT_EQ(r.code, 0) << (r.code == 1 ? "accepted" : r.code == 2 ? "refused, but the state changed" : r.how);
        }
    }
}

TEST_F(ConfigFileLimits, CalibrationDocumentsThatCrashStallOrExhaustOpenCVAreRefused) {
    // OpenCV's own readers crash on an XML document cut inside a tag and loop for ever on this
    // YAML text (found by the fuzz program); both are malformed and are refused before OpenCV
    // reads them. A matrix node declaring a huge size is refused before OpenCV allocates it.
    // Well-formed documents of the three formats still load.
    const std::string json =
        "{\n  \"camera_matrix\": {\"type_id\": \"opencv-matrix\", \"rows\": 3, \"cols\": 3, \"dt\": \"d\",\n"
        "    \"data\": [900, 0, 300, 0, 900, 200, 0, 0, 1]},\n  \"distortion_coefficients\": {\"type_id\": "
        "\"opencv-matrix\", \"rows\": 1, \"cols\": 5, \"dt\": \"d\", \"data\": [0, 0, 0, 0, 0]}\n}\n";
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n<camera_matrix "
        "type_id=\"opencv-matrix\"><rows>3</rows><cols>3</cols>"
        "<dt>d</dt><data>900. 0. 300. 0. 900. 200. 0. 0. 1.</data></camera_matrix>\n<distortion_coefficients "
        "type_id=\"opencv-matrix\"><rows>5</rows><cols>1</cols><dt>d</dt><data>0. 0. 0. 0. 0.</data>"
        "</distortion_coefficients>\n</opencv_storage>\n";
    struct Case {
        const char* what;
        std::string text;
        int code;
    };
    const Case cases[] = {
        {"XML cut after an attribute's equals sign", "<?xml version=", 1},
        {"XML cut inside a node's attribute", xml.substr(0, 62), 1},
        {"YAML that OpenCV reads for ever",
         "%YAML:1.0\n---\n   cols: 3\n  |):--1\x1b"
         "cols:0\n  |):1\x1b"
         "cdata:ols:0\n",
         1},
        {"JSON cut in the middle", json.substr(0, json.size() / 2), 1},
        {"neither YAML, XML nor JSON", "camera_matrix: 1\n", 1},
        // A size the loader could never accept is refused before OpenCV allocates it.
        {"a camera matrix declaring 100000 x 100000",
         "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 100000\n   cols: 100000\n   dt: d\n   data: [ 1. ]\n"
         "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n   data: [ 0., 0., 0., 0., 0. "
         "]\n",
         3},
        {"a camera matrix whose row count is not a number (OpenCV reads a garbage size)",
         "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: +\n   cols: 3\n   dt: d\n   data: [ 1., 0., 0., 0., "
         "1., "
         "0., 0., 0., 1. ]\ndistortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n"
         "   data: [ 0., 0., 0., 0., 0. ]\n",
         2},
        {"distortion declaring 1e12 columns",
         "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 900., 0., 300., "
         "0., "
         "900., 200., 0., 0., 1. ]\ndistortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 1e12\n   dt: d\n"
         "   data: [ 0. ]\n",
         4},
        {"well-formed YAML", kCamera, 0},
        {"well-formed XML", xml, 0},
        {"well-formed JSON", json, 0},
        {"well-formed YAML after a byte-order mark", "\xEF\xBB\xBF" + kCamera, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write(dir_ / ("calibration" + std::to_string(n++)), c.text);
        const kvtest::ChildResult r = kvtest::run_in_child(
            [&] {
                KVAttention a;
                int code = -1;
                kvtest::capture_log([&] { code = a.load_camera_calibration(path); });
                if (code != c.code) return 10 + code;
                return code == 0 && a.camera_matrix()(0, 0) != 900.0 ? 2 : 0;
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(r.finished) << r.how;
        EXPECT_EQ(r.code, 0) << (r.code >= 10 ? "code " + std::to_string(r.code - 10) : r.how);
    }
}

TEST_F(ConfigFileLimits, FaceDescriptorFilesAreRegularFilesOnly) {
    for (const std::string& path : {fifo_, std::string("/dev/zero"), dir_.string()}) {
        SCOPED_TRACE(path);
        const kvtest::ChildResult r = kvtest::run_in_child(
            [&] {
                KVUserReidentificationAPI reid;
                bool loaded = true;
                kvtest::capture_log([&] { loaded = reid.load_face_descriptors(path.c_str()); });
                return loaded ? 1 : 0;
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(r.finished) << r.how;
        EXPECT_EQ(r.code, 0) << "accepted";
    }
}

}  // namespace
}  // namespace tvk
