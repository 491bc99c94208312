// The files the library reads, through its public facade: bad configuration files are answered
// with the loader's code and lose nothing, no exception leaves the facade, and a neutral-face store
// that cannot be read fails init with a text naming its file, line and record.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/QuorinAPI.h"
#include "kvtest/capture.h"
#include "kvtest/child.h"
#include "kvtest/files.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

// Returns the path so that a call can stand directly as a loader's argument. The stream is a
// temporary, destroyed at the end of its statement, so the file is flushed and closed before the
// path is handed out.
std::string write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// Compared as a whole vector, so the order of the labels counts as well as their spelling.
const std::vector<std::string> kBuiltInZones = {"Happy", "Ecstatic", "Surprised", "Neutral",
                                                "Sad",   "Angry",    "Shocked",   "Horrified"};

TEST(FacadeFiles, BadConfigurationFilesGiveTheLoadersCodesAndLoseNothing) {
    kvtest::TempFolder folder("kv_facade_files");
    QuorinAPI api;
    api.set_log_level(KV_LOG_ERRORS);
    // Points the neutral store at the temporary folder, so the test does not depend on faces
    // stored in the default per-user one.
    api.set_neutral_data_directory((folder.path / "neutral").string());
    ASSERT_EQ(api.init(), 0);
    EXPECT_EQ(api.last_init_error(), "");
    std::vector<std::string> labels;
    api.get_emotion_zones(labels);
    ASSERT_EQ(labels, kBuiltInZones);

    // A calibration document whose last node lost its key: OpenCV's reader throws a standard
    // exception (std::length_error) on it.
    const std::string keyless = write(folder.path / "keyless.yml",
                                      "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n"
                                      "   dt: d\n   data: [ 800.5, 0., 320.25, 0., 801.5, 240.75, 0., 0., 1. ]\n"
                                      "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n"
                                      "   : [ 0.125, -0.25, 0.001, 0.002, 0.0625 ]\n");
    struct Case {
        const char* what;
        // Deferred on purpose: the areas and zones files are written, and the loader called, only
        // when the case runs inside the log capture.
        std::function<int()> load;
        int code;
        const char* logged;
    };
    const Case cases[] = {
        {"camera calibration without a key", [&] { return api.load_camera_calibration(keyless); }, 1,
         "CAMERA CALIBRATION FILE NOT FOUND"},
        {"areas with a line of two numbers",
         [&] {
             return api.load_object_mappings(
                 write(folder.path / "areas.csv", "h\nScreen,0,-1,1,0,1,1,0,1,0,0,-1,0\nTwo,0.5,0.25\n"));
         },
         2, "LINE 3 IS NOT AN AREA"},
        {"zone map whose first line is malformed",
         [&] {
             return api.load_emotion_zones_config(write(folder.path / "zones.csv", "h\nR,0,0,0.1\nP,0,0,0.1,0.1\n"));
         },
         1, "UNABLE TO LOAD EMOTION ZONES MAPPING"},
        {"zone map naming a folder", [&] { return api.load_emotion_zones_config(folder.path.string()); }, 1,
         "UNABLE TO OPEN EMOTION ZONES MAPPING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No case expects -1, so a load that throws before answering also fails the code
        // comparison.
        int code = -1;
        std::string log;
        EXPECT_NO_THROW(log = kvtest::capture_log([&] { code = c.load(); }));
        EXPECT_EQ(code, c.code);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The same facade goes through all the cases, so the zones are read again after each one
        // to tie a change to the load that caused it.
        api.get_emotion_zones(labels);
        EXPECT_EQ(labels, kBuiltInZones) << "a failed load changed the zones";
    }
}

// A store whose first record is good and whose second is damaged; the first record's name holds a
// line break, so the second record starts on line 4 of the file.
std::string store_with(const std::string& damaged) {
    std::ostringstream s;
    s << "persistent_face_id,user_facing_name\n";
    s << "good,\"two\nlines\"";
    for (int i = 0; i < 15; ++i) s << ",0.250000";
    for (int i = 0; i < 512; ++i) s << ",0.001000";
    s << "\n" << damaged;
    return s.str();
}

// Each value brings its own leading comma, so the result can be appended straight to a name:
// numbers(2) gives ",0.5,0.5", and a count of 0 gives an empty text.
std::string numbers(int count, const char* value = "0.5") {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(",") + value;
    return out;
}

TEST(FacadeFiles, DamagedNeutralStoreNamesItsFileLineAndRecordAndStaysUnchanged) {
    struct Case {
        const char* what;
        std::string record;
        std::string reason;
    };
    // A full record has 15 action units and 512 features. Each case breaks one thing: "word" still
    // has 1 + 1 + 13 = 15 action-unit fields, and "huge" has 1 + 511 = 512 features, so only the
    // bad value can be the cause. 1e99 fits a double but not a float, whose limit is about 3.4e38.
    const Case cases[] = {
        {"truncated after 14 action units", "short,s" + numbers(14) + "\n",
         "Not enough action unit values in neutral data file for face ID short. Expected 15, got 14."},
        {"a word among the action units", "word,w,0.5,x" + numbers(13) + numbers(512) + "\n",
         "Invalid action unit value in neutral data file for face ID word: x"},
        {"one feature short", "narrow,n" + numbers(15) + numbers(511) + "\n",
         "Not enough reidentification feature values in neutral data file for face ID narrow. Expected 512, got 511. "
         "feature[0]=0.500000 feature[511]=0.000000"},
        {"a feature beyond the float range", "huge,h" + numbers(15) + ",1e99" + numbers(511) + "\n",
         "Exception occurred while loading neutral data: value beyond the float range: 1e99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempFolder folder("kv_facade_store");
        const std::string text = store_with(c.record);
        const std::string path = write(folder.path / "neutral_data.csv", text);
        {
            // The inner scope destroys the facade before the file is compared, so a rewrite during
            // destruction would be noticed too.
            QuorinAPI api;
            api.set_log_level(KV_LOG_ERRORS);
            api.set_neutral_data_directory(folder.path.string());
            int code = -1;
            const std::string log = kvtest::capture_log([&] { code = api.init(); });
            EXPECT_EQ(code, 1);
            const std::string expected = "Neutral data file " + path + ", line 4 (record 2): " + c.reason;
            // The stored text must match exactly, while the log is only searched for the reason
            // and the location, each on its own.
            EXPECT_EQ(api.last_init_error(), expected);
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
            EXPECT_NE(log.find("Neutral data file " + path + ", line 4 (record 2)"), std::string::npos) << log;
        }
        EXPECT_EQ(kvtest::read_file(path), text) << "the store was rewritten";
    }
}

TEST(FacadeFiles, NeutralStoreThatIsNoRegularFileFailsInitAtOnce) {
    kvtest::TempFolder folder("kv_facade_store_kinds");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
    // reaches an end, so init has to look at the kind of file before reading. An ASSERT inside
    // these lambdas leaves only the lambda, not the test.
    const Case cases[] = {
        {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = folder.path / std::to_string(n++);
        fs::create_directories(dir);
        const fs::path store = dir / "neutral_data.csv";
        c.make(store);
        const std::string expected = "Neutral data file " + store.string() + ": not a regular file";
        // Init runs in a child with a 30-second limit because a wrong attempt to read these stores
        // could hang.
        const kvtest::ChildResult r = kvtest::run_in_child(
            [&] {
                QuorinAPI api;
                api.set_log_level(KV_LOG_ERRORS);
                api.set_neutral_data_directory(dir.string());
                int code = -1;
                kvtest::capture_log([&] { code = api.init(); });
                // The outcome leaves the child as a number: 1 when init did not answer 1, 2 when
                // the error text differs, 0 when both are right. The check after the child
                // finishes turns it back into words.
                if (code != 1) return 1;
                return api.last_init_error() == expected ? 0 : 2;
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(r.finished) << r.how;
        EXPECT_EQ(r.code, 0) << (r.code == 1 ? "init did not fail" : r.code == 2 ? "another error text" : r.how);
    }
}

TEST(FacadeFiles, AreasFileOfADeviceFailsInitWithoutReadingIt) {
    kvtest::TempFolder folder("kv_facade_areas_device");
    // Set before init, the path is read by every pipeline's attention task at init.
    const kvtest::ChildResult r = kvtest::run_in_child(
        [&] {
            QuorinAPI api;
            api.set_log_level(KV_LOG_ERRORS);
            api.set_neutral_data_directory(folder.path.string());
            // The bad path is accepted here with 0, so the failure has to surface in init; 3 marks
            // a refusal at this earlier step.
            if (api.load_object_mappings("/dev/zero") != 0) return 3;  // no pipelines yet: stored only
            int code = 0;
            const std::string log = kvtest::capture_log([&] { code = api.init(); });
            if (code == 0) return 1;
            // Success needs both the log line naming the device and a non-empty init error; if
            // either is absent the child answers 2.
            return log.find("AREAS OF INTEREST FILE NOT READ: /dev/zero (not a regular file)") != std::string::npos &&
                           !api.last_init_error().empty()
                       ? 0
                       : 2;
        },
        std::chrono::seconds(120), size_t(3) << 30);
    ASSERT_TRUE(r.finished) << r.how;
    EXPECT_EQ(r.code, 0) << (r.code == 1 ? "init succeeded" : r.how);
}

}  // namespace
}  // namespace tvk
