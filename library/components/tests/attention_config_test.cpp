// The attention configuration files: areas of interest (file and built-in table, with right-hand
// drive), camera calibration and gaze calibration, each loader's codes and what a failed load
// leaves behind. Every case runs twice: in the classic locale and with a process locale that
// writes numbers with a decimal comma (C and C++), which must not change how the files read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "components/KVAttention.h"
#include "components/KVAttentionAPI.h"
#include "components/KVAttentionConfig.h"
#include "decimal_comma.h"
#include "kvtest/capture.h"
#include "kvtest/files.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

class AttentionFiles : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        dir_ = kvtest::fresh_temp_dir("kv_attention_files");
        if (GetParam()) {
            comma_ = std::make_unique<kvtest::DecimalComma>();
            if (!comma_->ok()) GTEST_SKIP() << comma_->why_not();
            // The locale really is in force: the C library reads "0.5" as 0.
            ASSERT_EQ(std::stod("0.5"), 0.0);
        }
    }
    void TearDown() override {
        comma_.reset();
        fs::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    fs::path dir_;
    std::unique_ptr<kvtest::DecimalComma> comma_;
    kvtest::LogLevel level_{KV_LOG_ERROR_ONLY};
};

std::string locale_name(const testing::TestParamInfo<bool>& info) { return info.param ? "DecimalComma" : "Classic"; }

using Corner = std::array<float, 3>;

// ---------------------------------------------------------------- areas of interest

TEST_P(AttentionFiles, AreaFileCodesAndParsing) {
    KVAttention a;
    const std::string only_header = write("header.csv", "name,x1,y1,z1,x2,y2,z2,x3,y3,z3,x4,y4,z4\n");
    EXPECT_EQ(a.load_object_mappings(only_header), 1);
    EXPECT_TRUE(a.areas().empty());

    const std::string one = write("one.csv",
                                  "whatever the header says\n"
                                  "# a comment\n"
                                  "#another, 1, 2, 3\n"
                                  "Dash board, 0.5,-0.25,1.5e-1, 0.5,0.25,0.15,0.5,0.25,-0.35,0.5,-0.25,-0.35\n");
    EXPECT_EQ(a.load_object_mappings(one), 0);
    ASSERT_EQ(a.areas().size(), 1u);
    const ObjectPosition& area = a.areas()[0];
    EXPECT_EQ(area.name, "Dash board");
    EXPECT_EQ(area.corners[0], (Corner{0.5f, -0.25f, 0.15f}));
    EXPECT_EQ(area.corners[1], (Corner{0.5f, 0.25f, 0.15f}));
    EXPECT_EQ(area.corners[2], (Corner{0.5f, 0.25f, -0.35f}));
    EXPECT_EQ(area.corners[3], (Corner{0.5f, -0.25f, -0.35f}));

    // A missing file, a folder and an empty path keep what was loaded.
    EXPECT_EQ(a.load_object_mappings((dir_ / "missing.csv").string()), 1);
    EXPECT_EQ(a.load_object_mappings(dir_.string()), 1);
    EXPECT_EQ(a.load_object_mappings(""), 1);
    ASSERT_EQ(a.areas().size(), 1u);
    EXPECT_EQ(a.areas()[0].name, "Dash board");

    // A file that exists but holds no area fails too, and keeps what was loaded.
    EXPECT_EQ(a.load_object_mappings(only_header), 1);
    ASSERT_EQ(a.areas().size(), 1u);
    EXPECT_EQ(a.areas()[0].name, "Dash board");
}

TEST_P(AttentionFiles, AreaLinesReadLikeAStream) {
    struct Case {
        const char* line;
        bool read;  // all twelve numbers could be read
        const char* name;
        std::array<float, 12> values;
    };
    const Case cases[] = {
        // separators are skipped whatever they are; blanks before a number are skipped
        {"B,1;2 3\t4,5,6,7,8,9,10,11,12", true, "B", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"C,  -1.5, +2,3e2,4,5,6,7,8,9,10,11,12", true, "C", {-1.5f, 2, 300, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        // a decimal comma is not a decimal point: "0,5" is 0 and 5
        {"F,0,5,1,2,3,4,5,6,7,8,9,10", true, "F", {0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // what follows the twelfth number is not read
        {"G,1,2,3,4,5,6,7,8,9,10,11,12,13,note", true, "G", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        // a line whose twelve numbers cannot all be read describes no area
        {"A;1;2;3;4;5;6;7;8;9;10;11;12", false, "", {0}},  // the name runs to the first comma: no numbers
        {"D,1,2,x,4,5,6,7,8,9,10,11,12", false, "", {0}},
        {"E,1,2,3", false, "", {0}},
        {"H,1,2", false, "", {0}},
        {"I,1,2,3,4,5,6,7,8,9,10,11", false, "", {0}},
        {"J,nan,2,3,4,5,6,7,8,9,10,11,12", false, "", {0}},
        {"K,1,2,3,4,5,6,7,8,9,10,11,1e39", false, "", {0}},
        {"L,one,two,three", false, "", {0}},
        {"", false, "", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ObjectPosition area;
        area.name = "stale";
        EXPECT_EQ(attention_config::parse_area_line(c.line, false, area), c.read);
        if (!c.read) continue;
        EXPECT_EQ(area.name, c.name);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(area.corners[i / 3][i % 3], c.values[static_cast<size_t>(i)]) << i;
    }
    // Blank lines in a file are skipped like comments; Windows line ends read like plain ones.
    KVAttention a;
    EXPECT_EQ(a.load_object_mappings(write("crlf.csv", "h\r\nA,1,2,3,4,5,6,7,8,9,10,11,12\r\n\r\n  \r\n# c\r\n")), 0);
    ASSERT_EQ(a.areas().size(), 1u);
    EXPECT_EQ(a.areas()[0].name, "A");
    EXPECT_EQ(a.areas()[0].corners[3], (Corner{10, 11, 12}));
}

TEST_P(AttentionFiles, AnAreaLineWithoutTwelveNumbersRefusesTheFileWithItsLineNumber) {
    const std::string good = "h\nDoor,1,0,0,1,1,0,1,1,1,1,0,1\n";
    KVAttentionAPI api;
    ASSERT_EQ(api.load_object_mappings(write("good.csv", good)), 0);
    const char* bad_lines[] = {"Two numbers,0.5,0.25", "No numbers", "Words,left,top,near,right,top,near,x,y,z,a,b,c",
                               "Not a number,nan,0,0,1,1,0,1,1,1,1,0,1", "Trailing comma,1,2,3,4,5,6,7,8,9,10,11,"};
    int n = 0;
    for (const char* bad : bad_lines) {
        SCOPED_TRACE(bad);
        // Line 1 is the header, line 2 a comment, line 3 an area, line 4 the bad one.
        const std::string file = write("bad" + std::to_string(n++) + ".csv",
                                       "h\n# comment\nScreen,0,-1,1,0,1,1,0,1,0,0,-1,0\n" + std::string(bad) + "\n");
        int code = -1;
        const std::string log = kvtest::capture_log([&] { code = api.load_object_mappings(file); });
        EXPECT_EQ(code, 2);
        EXPECT_NE(log.find("LINE 4 IS NOT AN AREA"), std::string::npos) << log;
        EXPECT_NE(log.find(file), std::string::npos) << log;
        // Nothing of the refused file is taken; the areas loaded before stay.
        ASSERT_EQ(api.get_object_positions().size(), 1u);
        EXPECT_EQ(api.get_object_positions()[0].name, "Door");
    }
    // At engine init a refused file makes the attention component fail.
    KVAttention fresh;
    kvtest::capture_log([&] { EXPECT_EQ(fresh.init(write("init.csv", "h\nA,1,2\n")), 1); });
    EXPECT_EQ(fresh.reference_point_count(), 0u);
}

TEST_P(AttentionFiles, RightHandDriveMirrorsAreasLoadedAfterwards) {
    const std::string file = write("rhd.csv", "h\nMirror,1,0.3,0.2,1,-0.3,0.2,1,-0.3,0,1,0.3,0\n");
    KVAttentionAPI api;
    EXPECT_EQ(api.load_object_mappings(file), 0);
    EXPECT_FLOAT_EQ(api.get_object_positions()[0].corners[0][1], 0.3f);
    api.set_right_hand_drive(true, "Passenger");
    // Areas already loaded stay as they are.
    EXPECT_FLOAT_EQ(api.get_object_positions()[0].corners[0][1], 0.3f);
    EXPECT_EQ(api.load_object_mappings(file), 0);
    const auto mirrored = api.get_object_positions()[0];
    EXPECT_FLOAT_EQ(mirrored.corners[0][1], -0.3f);
    EXPECT_FLOAT_EQ(mirrored.corners[1][1], 0.3f);
    EXPECT_FLOAT_EQ(mirrored.corners[2][1], 0.3f);
    EXPECT_FLOAT_EQ(mirrored.corners[3][1], -0.3f);
    EXPECT_FLOAT_EQ(mirrored.corners[0][0], 1.0f);  // only y changes
    EXPECT_FLOAT_EQ(mirrored.corners[0][2], 0.2f);

    // The built-in table is mirrored too.
    KVAttention plain, rhd;
    rhd.set_right_hand_drive(true, "Driver");
    ASSERT_EQ(plain.init(), 0);
    ASSERT_EQ(rhd.init(), 0);
    ASSERT_EQ(plain.areas().size(), rhd.areas().size());
    for (size_t i = 0; i < plain.areas().size(); ++i) {
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(rhd.areas()[i].corners[k][1], -plain.areas()[i].corners[k][1]);
            EXPECT_EQ(rhd.areas()[i].corners[k][0], plain.areas()[i].corners[k][0]);
        }
    }
}

TEST_P(AttentionFiles, BuiltInTableAndFileInit) {
    KVAttention a;
    EXPECT_EQ(a.reference_point_count(), 0u);
    ASSERT_EQ(a.init(), 0);
    EXPECT_EQ(a.reference_point_count(), 13u);
    ASSERT_FALSE(a.areas().empty());
    EXPECT_EQ(a.areas()[0].name, "Screen");
    EXPECT_EQ(a.areas()[0].corners[2], (Corner{0.0f, 0.3f, -0.35f}));
    // The built-in table appends.
    const size_t n = a.areas().size();
    ASSERT_EQ(a.init(), 0);
    EXPECT_EQ(a.areas().size(), 2 * n);

    KVAttention from_file;
    EXPECT_EQ(from_file.init((dir_ / "none.csv").string()), 1);
    EXPECT_EQ(from_file.reference_point_count(), 0u) << "no reference head without areas";
    EXPECT_EQ(from_file.init(write("a.csv", "h\nA,0,0,0,0,1,0,0,1,1,0,0,1\n")), 0);
    EXPECT_EQ(from_file.reference_point_count(), 13u);
    ASSERT_EQ(from_file.areas().size(), 1u);
}

// ---------------------------------------------------------------- camera calibration

std::string yaml_matrix(const char* name, int rows, int cols, const std::string& data) {
    return std::string(name) + ": !!opencv-matrix\n   rows: " + std::to_string(rows) +
           "\n   cols: " + std::to_string(cols) + "\n   dt: d\n   data: [ " + data + " ]\n";
}

TEST_P(AttentionFiles, CameraCalibrationCodes) {
    const std::string matrix = "800.5, 0., 320.25, 0., 801.5, 240.75, 0., 0., 1.";
    const std::string coefficients = "0.125, -0.25, 0.001, 0.002, 0.0625";
    struct Case {
        const char* name;
        std::string text;
        int code;
    };
    const Case cases[] = {
        {"good.yml",
         "%YAML:1.0\n---\n" + yaml_matrix("camera_matrix", 3, 3, matrix) +
             yaml_matrix("distortion_coefficients", 1, 5, coefficients),
         0},
        {"column.yaml",
         "%YAML:1.0\n---\n" + yaml_matrix("camera_matrix", 3, 3, matrix) +
             yaml_matrix("distortion_coefficients", 5, 1, coefficients),
         0},
        {"good.xml",
         "<?xml version=\"1.0\"?>\n<opencv_storage>\n<camera_matrix "
         "type_id=\"opencv-matrix\"><rows>3</rows><cols>3</cols>"
         "<dt>d</dt><data>800.5 0. 320.25 0. 801.5 240.75 0. 0. 1.</data></camera_matrix>\n"
         "<distortion_coefficients type_id=\"opencv-matrix\"><rows>5</rows><cols>1</cols><dt>d</dt>"
         "<data>0.125 -0.25 0.001 0.002 0.0625</data></distortion_coefficients>\n</opencv_storage>\n",
         0},
        {"four.yml",
         "%YAML:1.0\n---\n" + yaml_matrix("camera_matrix", 3, 3, matrix) +
             yaml_matrix("distortion_coefficients", 1, 4, "0.1, 0.2, 0.3, 0.4"),
         4},
        {"wide.yml",
         "%YAML:1.0\n---\n" + yaml_matrix("camera_matrix", 3, 4, matrix + ", 0., 0., 0.") +
             yaml_matrix("distortion_coefficients", 1, 5, coefficients),
         3},
        {"no_distortion.yml", "%YAML:1.0\n---\n" + yaml_matrix("camera_matrix", 3, 3, matrix), 2},
        {"no_matrix.yml", "%YAML:1.0\n---\n" + yaml_matrix("distortion_coefficients", 1, 5, coefficients), 2},
        {"text_node.yml",
         "%YAML:1.0\n---\ncamera_matrix: \"not a matrix\"\n" +
             yaml_matrix("distortion_coefficients", 1, 5, coefficients),
         2},
        {"broken.yml", "%YAML:1.0\n---\ncamera_matrix: [ 1, 2\n  : : :\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVAttention a;
        const cv::Matx33d before = a.camera_matrix();
        const cv::Matx<double, 1, 5> before_d = a.distortion();
        EXPECT_EQ(a.load_camera_calibration(write(c.name, c.text)), c.code);
        if (c.code == 0) {
            EXPECT_EQ(a.camera_matrix(), cv::Matx33d(800.5, 0, 320.25, 0, 801.5, 240.75, 0, 0, 1));
            EXPECT_EQ(a.distortion(), (cv::Matx<double, 1, 5>(0.125, -0.25, 0.001, 0.002, 0.0625)));
        } else {
            // A failed load changes nothing.
            EXPECT_EQ(a.camera_matrix(), before);
            EXPECT_EQ(a.distortion(), before_d);
        }
    }
    KVAttentionAPI api;
    EXPECT_EQ(api.load_camera_calibration((dir_ / "missing.yml").string()), 1);
}

TEST_P(AttentionFiles, FailedCameraCalibrationKeepsThePreviousOne) {
    const std::string matrix = "900., 0., 300., 0., 900., 200., 0., 0., 1.";
    KVAttention a;
    ASSERT_EQ(a.load_camera_calibration(
                  write("first.yml", "%YAML:1.0\n---\n" + yaml_matrix("camera_matrix", 3, 3, matrix) +
                                         yaml_matrix("distortion_coefficients", 1, 5, "0, 0, 0, 0, 0"))),
              0);
    EXPECT_EQ(a.load_camera_calibration(write(
                  "bad.yml", "%YAML:1.0\n---\n" + yaml_matrix("camera_matrix", 3, 3, "1, 2, 3, 4, 5, 6, 7, 8, 9") +
                                 yaml_matrix("distortion_coefficients", 1, 4, "1, 2, 3, 4"))),
              4);
    EXPECT_EQ(a.camera_matrix(), cv::Matx33d(900, 0, 300, 0, 900, 200, 0, 0, 1));
    EXPECT_EQ(a.distortion(), (cv::Matx<double, 1, 5>(0, 0, 0, 0, 0)));
}

// ---------------------------------------------------------------- gaze calibration

TEST_P(AttentionFiles, GazeCalibrationCodes) {
    using Set = std::array<double, 6>;
    {
        KVAttention a;
        // Defaults: the first set gives x, the second y.
        EXPECT_EQ(a.calibrate_value(0.25, -3.5, 0), 0.25);
        EXPECT_EQ(a.calibrate_value(0.25, -3.5, 1), -3.5);
        // Eight lines: only the first six count; a short line is skipped but counted.
        const std::string text =
            "i,first,second\n0,0.5,-0.5\n1,1.25,0.75\nshort,2\n3,0.01,0.02\n4,-0.001,0.003\n5,1e-3,2e-3\n"
            "6,not,read\n7,x,y\n";
        EXPECT_EQ(a.load_gaze_calibration(write("cal.csv", text)), 0);
        EXPECT_EQ(a.gaze_calibration().first, (Set{0.5, 1.25, 0, 0.01, -0.001, 1e-3}));
        EXPECT_EQ(a.gaze_calibration().second, (Set{-0.5, 0.75, 1, 0.02, 0.003, 2e-3}));
        const double x = 2.0, y = -1.0;
        EXPECT_DOUBLE_EQ(a.calibrate_value(x, y, 0), 0.5 + 1.25 * x + 0.01 * x * x - 0.001 * x * y + 1e-3 * y * y);
        EXPECT_DOUBLE_EQ(a.calibrate_value(x, y, 1), -0.5 + 0.75 * x + y + 0.02 * x * x + 0.003 * x * y + 2e-3 * y * y);
    }
    {
        // A field that is no number: code 2, the lines before it kept, the rest untouched.
        KVAttention a;
        EXPECT_EQ(a.load_gaze_calibration(write("bad.csv", "h\n0,7,8\n1,abc,9\n2,5,5\n")), 2);
        EXPECT_EQ(a.gaze_calibration().first, (Set{7, 1, 0, 0, 0, 0}));
        EXPECT_EQ(a.gaze_calibration().second, (Set{8, 0, 1, 0, 0, 0}));
        // A trailing empty field is no field: the line is short and skipped.
        EXPECT_EQ(a.load_gaze_calibration(write("trailing.csv", "h\n0,1,\n")), 0);
        EXPECT_EQ(a.gaze_calibration().first[0], 7);
        EXPECT_EQ(a.load_gaze_calibration(write("huge.csv", "h\n0,1e999,1\n")), 2);
    }
    {
        KVAttention a;
        EXPECT_EQ(a.load_gaze_calibration((dir_ / "missing.csv").string()), 1);
        EXPECT_EQ(a.load_gaze_calibration(write("empty.csv", "")), 1);
        EXPECT_EQ(a.load_gaze_calibration(write("header.csv", "only a header\n")), 0);
        // Windows line ends and blanks around numbers.
        EXPECT_EQ(a.load_gaze_calibration(write("crlf.csv", "h\r\n0, 0.5 ,-0.5\r\n")), 0);
        EXPECT_EQ(a.gaze_calibration().first[0], 0.5);
        EXPECT_EQ(a.gaze_calibration().second[0], -0.5);
    }
}

TEST(AttentionNumbers, StodClassicReadsLikeStodInTheCLocale) {
    struct Case {
        const char* text;
        double value;
    };
    for (const Case& c : {Case{"0.5", 0.5}, Case{"  -2.25e1", -22.5}, Case{"+3", 3}, Case{"1e", 1}, Case{"4,5", 4},
                          Case{"0x10", 16}, Case{"7abc", 7}, Case{"\t.5", 0.5}}) {
        EXPECT_EQ(attention_config::stod_classic(c.text), c.value) << c.text;
    }
    for (const char* bad : {"", " ", "abc", "-", "+-1", ",5"}) {
        EXPECT_THROW(attention_config::stod_classic(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(attention_config::stod_classic("1e400"), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(Locales, AttentionFiles, testing::Bool(), locale_name);

}  // namespace
}  // namespace tvk
