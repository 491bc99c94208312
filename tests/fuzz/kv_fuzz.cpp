// kv_fuzz: a mutation fuzzer for the file readers of the library and the desktop's CSV reader.
//
// Table-driven: every target has seed documents (valid files of its format), a dictionary of
// tokens its format cares about, and a check that feeds one input to the real reader and says
// what went wrong, if anything. Inputs are seeds changed by a few stacked mutations (bit flips,
// special bytes, dictionary tokens, deletions, duplicated ranges, splices, truncation); some
// mutants join the target's pool and are mutated further. The same seed gives the same inputs.
//
// A finding is an exception that escapes a reader, a broken invariant (a failed load that changed
// what was loaded, a post-processed file with another number of lines, ...) or, in the sanitizer
// build, any memory or undefined-behaviour error (the sanitizer stops the program). Findings are
// printed; with --out they are also saved, one file per finding, for --replay.
//
//   kv_fuzz [--seed N] [--runs N | --seconds S] [--target NAME] [--out DIR] [--verbose]
//   kv_fuzz --replay TARGET FILE
//   kv_fuzz --list
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/KVAttention.h"
#include "components/KVAttentionConfig.h"
#include "components/KVEmotionZones.h"
#include "core/CommandError.h"
#include "core/CsvReader.h"
#include "engine/SDK.h"
#include "engine/SDKFactories.h"
#include "output/CSVText.h"
#include "output/CSVWriterMultiFace2.h"
#include "runtime/KVLog.h"

namespace fs = std::filesystem;

namespace {

// Our own report stream: the library's log goes to /dev/null unless --verbose (the sanitizers
// write to the process's standard error directly and are never silenced).
std::FILE* report = stdout;

std::string read_all(const fs::path& path) {
    // A file that cannot be opened gives an empty string, with no error.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
    // The stream closes when the function returns, so the reader under test sees the complete
    // bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

size_t count_lines(const std::string& text) {
    // A last line without a break counts too: "a\nb" and "a\nb\n" both give 2, and an empty text
    // gives 0.
    const size_t breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Targets

struct Target {
    // Also the name given to --target and --replay, and the start of the names of saved inputs.
    std::string name;
    // Run unchanged first, then used as the start of the pool. At least one is needed, because the
    // driver and the splice mutation index the pool without checking for an empty one.
    std::vector<std::string> seeds;
    // Must not be empty: the token mutation picks an entry without checking.
    std::vector<std::string> tokens;
    // In bytes, applied once after all the steps of a mutation. It has to leave room for the
    // target's own seeds, or mutants of a long seed would lose their end.
    size_t max_size = 4096;
    // "" when the reader behaved; otherwise what went wrong. `accepted` tells whether the reader
    // took the input (rather than refusing it): accepted inputs are the better ground for further
    // mutations.
    std::function<std::string(const std::string& input, bool& accepted)> check;
};

// A scratch folder of this process, removed at exit.
struct Scratch {
    fs::path dir;
    Scratch() {
        // The process number keeps parallel runs apart. A folder left under the same number by a
        // stopped run is cleared first, since the destructor does not run when a signal ends the
        // program.
        dir = fs::temp_directory_path() / ("kv_fuzz_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() {
        // The overload with an error code is used because a destructor must not throw.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Values at and past the limits of float and of 32-bit integers, special names, hexadecimal, and
// numbers broken off halfway. "1,5" also splits a field in a comma-separated file. The list serves
// twice: as dictionary tokens and as replacements for numbers already in an input.
const std::vector<std::string> kNumberTokens = {
    "0",          "-0",           "1",          "-1",      "0.5", "1e39", "-1e39",
    "1e-50",      "3.4028235e38", "nan",        "-nan",    "inf", "-inf", "infinity",
    "0x1p3",      "0x",           "1e",         "1e+",     ".",   "-.",   "99999999999999999999",
    "2147483648", "-2147483649",  "4294967296", "1.5e-45", "+",   "--1",  "1,5",
    "1.2.3",
};

std::vector<std::string> with_numbers(std::vector<std::string> tokens) {
    // Appended after the format's own tokens. Each entry is equally likely to be drawn, so a short
    // token list is outweighed by the numbers.
    tokens.insert(tokens.end(), kNumberTokens.begin(), kNumberTokens.end());
    return tokens;
}

// Emotion-zone maps: a failed load keeps the zones; a successful one gives whole zones.
Target zone_map_target(const Scratch& scratch) {
    Target t;
    t.name = "zone-map";
    // The same format with plain and with CRLF line ends and a different header text, and a file
    // without any zone.
    t.seeds = {
        "label,valence,row,valence_spread,row_spread\nHappy,0.7,-0.2,0.3,0.3\nSad,-0.6,0.4,0.3,0.3\n"
        "Neutral,0,0,0.2,0.2\nAngry,-0.5,-0.7,0.25,0.25\n",
        "h\r\nCalm,0.1,0.1,0.2,0.2\r\nTense,-0.1,-0.5,0.1,0.4\r\n",
        "only a header\n",
    };
    t.tokens = with_numbers({",", "\n", "\r\n", "Happy", "Calm", ",,", "\"", " ", "\t"});
    // Shared by all runs of this target, because std::function copies its closure. An input is
    // therefore loaded on top of what the previous one left, starting from the built-in zones.
    auto zones = std::make_shared<tvk::KVEmotionZones>();
    zones->init();
    const fs::path path = scratch.dir / "zones.csv";
    t.check = [zones, path](const std::string& input, bool& accepted) -> std::string {
        write_all(path, input);
        std::vector<std::string> before, after;
        // Has to be read before the load, as it is the state that a refusal must preserve. The
        // comparison covers the labels and their order, not the numbers of each zone.
        zones->get_emotion_labels(before);
        const int rc = zones->init(path.string());
        zones->get_emotion_labels(after);
        // 0 means loaded and 1 refused. After a refusal the checks below still run, on the zones
        // that were kept.
        if (rc != 0 && rc != 1) return "code " + std::to_string(rc);
        if (rc != 0 && after != before) return "a failed load changed the zones";
        accepted = rc == 0;
        if (after.size() > 64) return "more than 64 zones";
        for (const std::string& label : after) {
            float mv, mr, sv, sr;
            if (zones->get_emotion_zone(label, mv, mr, sv, sr) != 0) return "a listed zone cannot be read: " + label;
            if (!std::isfinite(mv) || !std::isfinite(mr) || !std::isfinite(sv) || !std::isfinite(sr))
                return "a zone with a number that is not finite: " + label;
        }
        // A fixed point is enough, since the zones are what varies. With no zones loaded the
        // return code of run is not judged.
        zones->set_affect_data(0.25f, -0.5f, true);
        const int run = zones->run();
        if (!after.empty()) {
            if (run != 0) return "zones loaded but no result";
            tvk::KVEmotionZonesData out;
            zones->get_predictions(out);
            if (out.values.size() != after.size()) return "one value per zone expected";
            // Written as a negated range so that NaN, which fails both comparisons, is reported as
            // well.
            for (float v : out.values)
                if (!(v >= 0.0f && v <= 1.0f)) return "a zone value outside [0, 1]";
        }
        // Keep the classifier small: large maps are replaced by the built-in one again.
        if (after.size() > 16) zones->init();
        return "";
    };
    return t;
}

// Areas of interest: a refused file keeps the areas; a loaded one gives finite corners.
Target areas_target(const Scratch& scratch) {
    Target t;
    t.name = "areas";
    // The second seed mixes semicolons, spaces and tabs as separators; the first has a comment
    // line, a blank line and spaces after commas.
    t.seeds = {
        "name,x1,y1,z1,x2,y2,z2,x3,y3,z3,x4,y4,z4\n# the screen\nScreen,0,-0.3,0.2,0,0.3,0.2,0,0.3,-0.2,0,-0.3,-0.2\n"
        "Mirror,1,0.3,0.2,1,-0.3,0.2,1,-0.3,0,1,0.3,0\n\nDash board, 0.5,-0.25,1.5e-1, 0.5,0.25,0.15,0.5,0.25,-0.35,"
        "0.5,-0.25,-0.35\n",
        "h\r\nA;1;2;3;4;5;6;7;8;9;10;11;12\r\nB,1;2 3\t4,5,6,7,8,9,10,11,12\r\n",
    };
    t.tokens = with_numbers({",", ";", "\n", "\r\n", "#", " ", "\t", "Screen", ",,,,,,,,,,,,"});
    auto attention = std::make_shared<tvk::KVAttention>();
    const fs::path path = scratch.dir / "areas.csv";
    // The first seed is loaded before any check, so that a refused file has areas it could damage.
    // Later inputs start from whatever the last accepted file left.
    write_all(path, t.seeds[0]);
    attention->load_object_mappings(path.string());
    t.check = [attention, path](const std::string& input, bool& accepted) -> std::string {
        write_all(path, input);
        // A copy and not a reference, because the load may change the areas it is compared with.
        const std::vector<tvk::ObjectPosition> before = attention->areas();
        const int rc = attention->load_object_mappings(path.string());
        const std::vector<tvk::ObjectPosition>& after = attention->areas();
        if (rc < 0 || rc > 2) return "code " + std::to_string(rc);
        accepted = rc == 0;
        // A refusal ends the check here. Names and corners are compared exactly, as nothing should
        // have been recalculated.
        if (rc != 0) {
            if (after.size() != before.size()) return "a refused file changed the areas";
            for (size_t i = 0; i < after.size(); ++i)
                if (after[i].name != before[i].name || after[i].corners != before[i].corners)
                    return "a refused file changed the areas";
            return "";
        }
        if (after.empty()) return "code 0 without areas";
        for (const auto& area : after)
            for (const auto& corner : area.corners)
                for (float v : corner)
                    if (!std::isfinite(v)) return "an area corner that is not finite";
        // The same text parsed in memory agrees with the loader.
        std::istringstream in(input);
        // The loader and the parser are compared by return code and number of areas; the corners
        // are not compared again.
        std::vector<tvk::ObjectPosition> parsed;
        if (tvk::attention_config::parse_areas(in, false, parsed) != 0 || parsed.size() != after.size())
            return "the loader and the parser disagree";
        return "";
    };
    return t;
}

// Camera calibration (OpenCV storage in YAML, XML or JSON): codes 0-4, nothing thrown, a failed
// load keeps the calibration.
Target camera_target(const Scratch& scratch) {
    Target t;
    t.name = "camera-calibration";
    // A camera matrix in row order: focal lengths 800.5 and 801.5 on the diagonal and the centre
    // 320.25, 240.75 in the last column. The XML seed writes the same numbers out by hand, so a
    // change here has to be made there too.
    const std::string m = "800.5, 0., 320.25, 0., 801.5, 240.75, 0., 0., 1.";
    const std::string d = "0.125, -0.25, 0.001, 0.002, 0.0625";
    // One calibration in the three formats. The XML version stores the distortion as 5 rows by 1
    // column of floats, the others as 1 by 5 doubles, so both shapes are covered.
    t.seeds = {
        "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ " + m +
            " ]\ndistortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n   data: [ " + d + " ]\n",
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n<camera_matrix "
        "type_id=\"opencv-matrix\"><rows>3</rows><cols>3</cols>"
        "<dt>d</dt><data>800.5 0. 320.25 0. 801.5 240.75 0. 0. 1.</data></camera_matrix>\n"
        "<distortion_coefficients type_id=\"opencv-matrix\"><rows>5</rows><cols>1</cols><dt>f</dt>"
        "<data>0.125 -0.25 0.001 0.002 0.0625</data></distortion_coefficients>\n</opencv_storage>\n",
        "{\n    \"camera_matrix\": {\n        \"type_id\": \"opencv-matrix\",\n        \"rows\": 3,\n        \"cols\": "
        "3,\n"
        "        \"dt\": \"d\",\n        \"data\": [ " +
            m +
            " ]\n    },\n    \"distortion_coefficients\": {\n"
            "        \"type_id\": \"opencv-matrix\",\n        \"rows\": 1,\n        \"cols\": 5,\n        \"dt\": "
            "\"d\",\n"
            "        \"data\": [ " +
            d + " ]\n    }\n}\n",
    };
    t.tokens = with_numbers({"%YAML:1.0",
                             "---",
                             "!!opencv-matrix",
                             "rows:",
                             "cols:",
                             "dt:",
                             "data:",
                             "[",
                             "]",
                             "{",
                             "}",
                             ":",
                             "\"",
                             "'",
                             "<",
                             ">",
                             "</",
                             "<?xml",
                             "type_id",
                             "opencv-matrix",
                             "<data>",
                             "</data>",
                             "\"rows\":",
                             "dt: u",
                             "dt: \"3d\"",
                             "- ",
                             "&a",
                             "*a",
                             "!!",
                             "|",
                             ">-",
                             "\\",
                             "\n   ",
                             "$base64$"});
    t.max_size = 8192;
    auto attention = std::make_shared<tvk::KVAttention>();
    // All three formats go through this one name, whatever its extension says.
    const fs::path path = scratch.dir / "calibration.yml";
    t.check = [attention, path](const std::string& input, bool& accepted) -> std::string {
        write_all(path, input);
        // Both values are copied before the load, for the comparison after a failure.
        const cv::Matx33d matrix = attention->camera_matrix();
        const cv::Matx<double, 1, 5> distortion = attention->distortion();
        // Starts outside the valid codes, so only a code the loader really returned can pass the
        // range check.
        int rc = -1;
        try {
            rc = attention->load_camera_calibration(path.string());
        } catch (const std::exception& e) {
            return std::string("an exception escaped: ") + e.what();
        }
        if (rc < 0 || rc > 4) return "code " + std::to_string(rc);
        // Codes 2 to 4 count as taken although the load failed: such a document got past the
        // parser, which makes it better ground for mutations than one refused with 1.
        accepted = rc != 1;  // OpenCV read the document
        if (rc != 0 && (attention->camera_matrix() != matrix || attention->distortion() != distortion))
            return "a failed load changed the calibration";
        return "";
    };
    return t;
}

// The neutral-face store: init's load either fails with a located text and leaves the file as it
// was, or loads records that survive a save and a second load unchanged.
std::string neutral_header() {
    std::string h = "persistent_face_id,user_facing_name";
    for (const char* au : {"AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10", "AU12", "AU14", "AU15",
                           "AU17", "AU23", "AU25", "AU45"})
        h += std::string(",") + au;
    // Together with the two leading columns and the 15 AU columns this makes 529 fields, the
    // number neutral_record writes too. The two must stay in step.
    for (int i = 1; i <= 512; ++i) h += ",RF" + std::to_string(i);
    return h + "\n";
}

// The name goes in as given, so a caller must already have quoted a name with commas, quotes or
// line breaks. The base shifts the numbers so that two records differ.
std::string neutral_record(const std::string& id, const std::string& name, float base) {
    std::string r = id + "," + name;
    char number[32];
    for (int i = 0; i < 15; ++i) {
        // With base 0.25 the 15 values run from 0.250000 to 0.390000 in steps of 0.01.
        std::snprintf(number, sizeof number, ",%.6f", base + 0.01 * i);
        r += number;
    }
    for (int i = 0; i < 512; ++i) {
        // The sine keeps these values within -0.05 and 0.05 and gives both signs.
        std::snprintf(number, sizeof number, ",%.6f", std::sin(base + 0.37 * i) * 0.05);
        r += number;
    }
    return r + "\n";
}

Target neutral_store_target(const Scratch& scratch) {
    Target t;
    t.name = "neutral-store";
    // Both identifiers are 64 characters long; the second seed below covers an empty one.
    const std::string id1(64, 'a'), id2 = "5f0c" + std::string(60, '1');
    t.seeds = {
        neutral_header() + neutral_record(id1, "Alice", 0.25f) +
            neutral_record(id2, "\"Bob, \"\"the\"\" builder\"", 1.5f),
        "h\n" + neutral_record("", "\"two\nlines\"", -0.5f),
    };
    t.tokens = with_numbers({",", "\"", "\"\"", "\n", "\r\n", " ", id1, "0.000000", ",,"});
    // The first seed is about 13 kB, with 529 columns in the header and in each of its two
    // records; the default limit would cut off both records.
    t.max_size = 24576;
    // The input is loaded from one folder and saved into the other, so a save cannot overwrite the
    // file being checked.
    const fs::path first = scratch.dir / "store", second = scratch.dir / "store-again";
    fs::create_directories(first);
    fs::create_directories(second);
    t.check = [first, second](const std::string& input, bool& accepted) -> std::string {
        const fs::path file = first / "neutral_data.csv";
        write_all(file, input);
        // A new engine for each input, unlike the readers the other targets share, so nothing
        // carries over from an earlier store.
        tvk::SDK engine;
        engine.set_neutral_data_directory(first.string());
        const int rc = engine.load_persistent_neutral_data();
        if (rc != 0 && rc != 1) return "code " + std::to_string(rc);
        // Checked before the return code is acted on, so it holds for accepted and refused files
        // alike.
        if (read_all(file) != input) return "loading changed the file";
        accepted = rc == 0;
        if (rc == 1) {
            // rfind from position 0 tests for a prefix: the text must begin with these words and
            // the full path of the file.
            if (engine.last_init_error().rfind("Neutral data file " + file.string(), 0) != 0)
                return "no located error text: " + engine.last_init_error();
            return "";
        }
        // Saved and loaded again, the store is the same.
        engine.set_neutral_data_directory(second.string());
        if (engine.save_persistent_neutral_data() != 0) return "the loaded store cannot be saved";
        const fs::path saved = second / "neutral_data.csv";
        // A store without faces must save successfully and write nothing. This relies on no file
        // being left from the previous input, which the removal at the end takes care of.
        if (engine.context().neutral_data.empty()) return fs::exists(saved) ? "an empty store left a file" : "";
        tvk::SDK again;
        again.set_neutral_data_directory(second.string());
        if (again.load_persistent_neutral_data() != 0) return "a saved store does not load: " + again.last_init_error();
        const auto& a = engine.context().neutral_data;
        const auto& b = again.context().neutral_data;
        if (a.size() != b.size()) return "a saved store loads with another number of faces";
        // The sizes are equal at this point, so finding each face of one store in the other proves
        // that both hold the same faces.
        for (const auto& [id, entry] : a) {
            const auto it = b.find(id);
            if (it == b.end()) return "a saved face is missing after loading: " + id;
            if (it->second.user_facing_name != entry.user_facing_name)
                return "a name changed: " + entry.user_facing_name;
            // The allowed difference grows with the value, since features go through text: 1.0e-6
            // for 0 and 2.5e-6 for 1.5. Features that are not finite are left out of the
            // comparison.
            for (size_t i = 0; i < entry.features.size(); ++i)
                if (std::fabs(it->second.features[i] - entry.features[i]) >
                        1e-6f * (1 + std::fabs(entry.features[i])) &&
                    std::isfinite(entry.features[i]))
                    return "a feature changed";
        }
        std::error_code ignored;
        // Otherwise the next input that loads as an empty store would find this file and be
        // reported.
        fs::remove(saved, ignored);
        return "";
    };
    return t;
}

// The results file's identity rewrite: every line gives one line, the header is kept, no
// temporary file stays.
Target results_csv_target(const Scratch& scratch) {
    Target t;
    t.name = "results-csv";
    const std::string header =
        "Frame Index,Detection Index,Frame Width,Frame Height,Face ID Valid,Face ID Current,Face ID Count\n";
    // The second seed has other columns in another order, quoted fields with a comma and a line
    // break, a blank line and a short record; the third ends without a line break.
    t.seeds = {
        header + "1,-1,640,480,0,0,0\n1,-2,640,480,1,5,2\n2,-1,640,480,1,3,2\n3,0,640,480,0,0,0\n",
        "\"Detection Index\",\"x,y\",Face ID Current\n-1,\"a,\"\"b\"\"\nc\",7\n-2,,\n\n-3,q,1\n",
        header + "1,-1,640,480,0,0,0",
    };
    t.tokens = with_numbers({",", "\"", "\n", "\r\n", "Detection Index", "Face ID Current", "-1", "-2", ",,"});
    // A writer whose detection-identity map knows tracks -1 (identity 3) and -2 (identity 5).
    auto writer = std::make_shared<tvk::CSVWriterMultiFace2>();
    // This file exists to fill the writer's identity map through write_data. The checks then point
    // the same writer at the mutated file, and the map is kept from run to run.
    const fs::path first = scratch.dir / "written.csv";
    tvk::KVCSVConfig config;
    config.frame_info = true;
    config.face_id = true;
    writer->set_config(config);
    writer->set_output_path(first.string());
    writer->start_write();
    writer->write_header({}, {});
    // Two faces with negative track numbers, the values that the seeds use in their Detection
    // Index column.
    std::vector<tvk::SDKFaceData> faces(2);
    faces[0].face_id = -1;
    faces[0].reid.valid = true;
    faces[0].reid.current_identity_number = 3;
    faces[1].face_id = -2;
    faces[1].reid.valid = true;
    faces[1].reid.current_identity_number = 5;
    const uint16_t rows = 480, cols = 640;
    const uint64_t frame = 1;
    const tvk::KVAVADPredictions audio;
    writer->write_data(tvk::CSVData{rows, cols, frame, faces, audio});
    // Writing has to be finished before the checks give the writer another path.
    writer->stop_write();
    const fs::path path = scratch.dir / "results.csv";
    t.check = [writer, path](const std::string& input, bool& accepted) -> std::string {
        write_all(path, input);
        writer->set_output_path(path.string());
        // There is no refusal here: post-processing has to succeed on any text, so each input
        // without a problem has the higher chance of joining the pool.
        accepted = true;
        if (writer->postProcess() != 0) return "post-processing failed on a readable file";
        if (fs::exists(path.string() + ".tmp")) return "the temporary file stayed";
        const std::string output = read_all(path);
        // Line breaks inside quoted fields count as well, in both texts, so the comparison needs
        // no CSV parsing.
        if (count_lines(output) != count_lines(input))
            return "post-processing changed the number of lines (" + std::to_string(count_lines(input)) + " -> " +
                   std::to_string(count_lines(output)) + ")";
        // The header is compared as raw bytes, its line break included. A first line that ends
        // inside quotes is exempt, because the header record then goes on in the next line. A text
        // without a line break is not checked.
        const size_t end = input.find('\n');
        if (end != std::string::npos && output.compare(0, end + 1, input, 0, end + 1) != 0 &&
            !tvk::csv::ends_inside_quotes(input.substr(0, end)))
            return "the header line changed";
        return "";
    };
    return t;
}

// The desktop's get_csv_data reader: rows or a CommandError, nothing else; the rows serialise.
Target desktop_csv_target() {
    Target t;
    t.name = "desktop-csv";
    // The second seed starts with a byte order mark and has a quoted line break and an empty line;
    // the third has two columns of the same name and characters outside ASCII.
    t.seeds = {
        "Frame Index,Detection Index,Face ID Current,Emotion Zone\n1,-1,3,Happy\n2,-1,3,\"Sad, a bit\"\n",
        "\xEF\xBB\xBF"
        "a,b,\"c\"\"d\"\r\n1,\"two\nlines\",3\r\n\r\n4,5,6\r\n",
        "name,name,x\n\xC3\xA9t\xC3\xA9,\xE2\x82\xAC,1\n",
    };
    // Some of these are cut off or invalid as UTF-8. The NUL is built by count, since a string
    // made from a literal would end before it and be empty.
    t.tokens = {",",
                "\"",
                "\"\"",
                "\n",
                "\r",
                "\r\n",
                "\xEF\xBB\xBF",
                "\xC3\xA9",
                "\xC3",
                "\xE2\x82",
                "\xF0\x9F\x98\x80",
                "\xED\xA0\x80",
                "\xF4\x90\x80\x80",
                "\xC0\xAF",
                std::string(1, '\0'),
                ",,,"};
    t.check = [](const std::string& input, bool& accepted) -> std::string {
        // Stays empty when the tree refuses the input; the second half then checks accepted before
        // it compares the texts.
        std::string tree;
        try {
            const nlohmann::json rows = kvdesk::csv_to_objects(input);
            accepted = true;
            if (!rows.is_array()) return "not an array";
            // The replace handler matters: by default dump throws on text that is not valid UTF-8,
            // and that would be reported as an escaped exception.
            tree = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const kvdesk::CommandError&) {
            // A clear refusal.
        } catch (const std::exception& e) {
            return std::string("an exception other than the reader's own: ") + e.what();
        }
        // The answer written record by record is the tree's text, or a refusal as well.
        try {
            // Both readers must reach the same verdict, and the same bytes when they accept. At
            // this point accepted still holds the tree's verdict.
            const std::string written = kvdesk::csv_to_objects_text(input);
            if (!accepted) return "the text writer accepted what the tree refused";
            if (written != tree) return "the text writer's answer differs from the tree's text";
        } catch (const kvdesk::CommandError&) {
            if (accepted) return "the text writer refused what the tree accepted";
        } catch (const std::exception& e) {
            return std::string("an exception other than the reader's own (text writer): ") + e.what();
        }
        return "";
    };
    return t;
}

// The position in this list is part of each target's random seed. Putting a new target anywhere
// but at the end changes the inputs of the targets after it, so a run number from an earlier round
// would no longer lead to the same input.
std::vector<Target> all_targets(const Scratch& scratch) {
    std::vector<Target> targets;
    targets.push_back(zone_map_target(scratch));
    targets.push_back(areas_target(scratch));
    targets.push_back(camera_target(scratch));
    targets.push_back(neutral_store_target(scratch));
    targets.push_back(results_csv_target(scratch));
    targets.push_back(desktop_csv_target());
    return targets;
}

// ---------------------------------------------------------------------------------------------
// Mutations

class Mutator {
public:
    // The standard fixes the number sequence of mt19937_64, and the class draws with a plain
    // remainder instead of a library distribution, whose results may differ between
    // implementations. This is what makes a seed repeatable.
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. For n = 0 it returns 0 without using up a random number, so a caller must
    // still check that an empty container is not indexed.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
    // True about once in one_in calls; 2 means half of the time.
    bool chance(int one_in) { return below(static_cast<size_t>(one_in)) == 0; }

    std::string mutate(std::string s, const Target& target, const std::vector<std::string>& pool) {
        // Three times in four this gives 1 to 4 steps, otherwise 1 to 16, so small changes
        // dominate but heavily damaged inputs occur too.
        const size_t steps = 1 + below(below(4) == 0 ? 16 : 4);
        for (size_t k = 0; k < steps; ++k) step(s, target, pool);
        // Cut once at the end and not per step, so an input can grow past the limit in between;
        // one repeated range adds at most 64 * 64 = 4096 bytes.
        if (s.size() > target.max_size) s.resize(target.max_size);
        return s;
    }

private:
    void step(std::string& s, const Target& target, const std::vector<std::string>& pool) {
        static const char kSpecial[] = ",\"\n\r\t #:;[]{}-+.eE0159xn'!%<>/\\&*|";
        // May equal the size, which means inserting at the end. It is drawn for all kinds of
        // mutation, even those that ignore it, so moving this line changes the inputs a seed
        // gives.
        const size_t pos = below(s.size() + 1);
        // Inserting a token has two of the eleven numbers and is twice as likely as the others; 10
        // falls to the default.
        switch (below(11)) {
            case 0:  // flip a bit
                if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1:  // any byte
                if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
                break;
            case 2:  // a byte the formats care about
                // The - 1 leaves out the terminator that sizeof counts in the literal.
                if (!s.empty()) s[below(s.size())] = kSpecial[below(sizeof kSpecial - 1)];
                break;
            case 3:  // insert a token
            case 4: {
                const std::string& token = target.tokens[below(target.tokens.size())];
                s.insert(pos, token);
                break;
            }
            case 5: {  // delete a range
                if (s.empty()) break;
                const size_t at = below(s.size());
                // One time in eight the range may reach to the end of the text, otherwise it is 1
                // to 16 bytes. Since at is below the size, n never exceeds what is left.
                const size_t n = 1 + below(chance(8) ? s.size() - at : std::min<size_t>(16, s.size() - at));
                s.erase(at, n);
                break;
            }
            case 6: {  // copy a range elsewhere, sometimes many times
                if (s.empty()) break;
                const size_t at = below(s.size());
                // Copied out first, since the insertion below changes the text it comes from.
                const std::string chunk = s.substr(at, 1 + below(std::min<size_t>(64, s.size() - at)));
                // Repetition, one time in six, builds long fields and rows with many columns that
                // single steps would seldom reach.
                const size_t times = chance(6) ? 1 + below(64) : 1;
                std::string insert;
                for (size_t i = 0; i < times; ++i) insert += chunk;
                s.insert(pos, insert);
                break;
            }
            case 7:  // cut the end off
                // Can leave an empty text, which is why the steps that index a byte check for one.
                s.resize(below(s.size() + 1));
                break;
            case 8: {  // splice with another input of the pool
                // The start up to pos is kept and joined to the end of the other input. Either
                // half may be empty.
                const std::string& other = pool[below(pool.size())];
                const size_t from = below(other.size() + 1);
                s = s.substr(0, pos) + other.substr(from);
                break;
            }
            case 9: {  // replace a number by a special one
                // The search goes forward from a random place, so it can start inside a number:
                // from the second digit of "800.5", the result may be "8nan". If no digit follows,
                // the step does nothing.
                size_t at = below(s.size() + 1);
                while (at < s.size() && !(std::isdigit(static_cast<unsigned char>(s[at])) != 0)) ++at;
                if (at >= s.size()) break;
                // Takes in digits, points, exponents and minus signs, so "1.5e-1" is replaced as
                // one number. A sign in front stays, because the search starts at a digit: "-0.2"
                // can become "-inf".
                size_t end = at;
                while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) != 0 || s[end] == '.' ||
                                          s[end] == 'e' || s[end] == '-'))
                    ++end;
                s.replace(at, end - at, kNumberTokens[below(kNumberTokens.size())]);
                break;
            }
            default: {  // duplicate or drop a whole line
                if (s.empty()) break;
                // Looks back from a random byte for the break that ends the previous line; without
                // one, the line starts at 0. If that byte is the final break itself, the range is
                // empty and nothing changes.
                const size_t start = s.rfind('\n', below(s.size()));
                const size_t begin = start == std::string::npos ? 0 : start + 1;
                const size_t stop = s.find('\n', begin);
                // The line includes its own break. A last line without one is doubled in place:
                // "a\nb" becomes "a\nbb".
                const size_t end = stop == std::string::npos ? s.size() : stop + 1;
                if (chance(2)) {
                    s.insert(end, s.substr(begin, end - begin));
                } else {
                    s.erase(begin, end - begin);
                }
            }
        }
    }

    // The driver also draws from this generator, through below and chance, when it picks and
    // stores pool entries. One extra draw anywhere shifts all later inputs of the target.
    std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------------------------
// Driver

std::string printable(const std::string& bytes, size_t limit = 600) {
    std::string out;
    // The limit counts input bytes, not printed characters, so escapes can make the output several
    // times longer.
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            // Shows the break as \n and also starts a new line, to keep tables readable.
            // Backslashes are doubled so that an escape cannot be mistaken for text that was in
            // the input.
            out += "\\n\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 32 || c >= 127) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Runs one input; "" when fine.
std::string run_one(const Target& target, const std::string& input, bool& accepted) {
    // The checks set the flag only when the reader takes an input, so it has to be cleared here.
    accepted = false;
    try {
        return target.check(input, accepted);
    } catch (const std::exception& e) {
        return std::string("an exception escaped: ") + e.what();
    } catch (...) {
        return "an exception escaped";
    }
}

struct Options {
    uint64_t seed = 1;
    size_t runs = 1000;
    double seconds = 0;  // when set, the time budget replaces the run count
    // Empty means all targets.
    std::string only;
    // Empty means that nothing is saved.
    std::string out;
    bool verbose = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: kv_fuzz [--seed N] [--runs N | --seconds S] [--target NAME] [--out DIR] [--verbose]\n"
                 "       kv_fuzz --replay TARGET FILE\n"
                 "       kv_fuzz --list\n");
    // Exit codes: 0 without findings, 1 with findings, 2 when the arguments or the report stream
    // are no use.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string replay_target, replay_file;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it. At the end of the list it gives an empty
        // string, which the number parsers turn into 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--seed") {
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--runs") {
            options.runs = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--seconds") {
            options.seconds = std::strtod(value().c_str(), nullptr);
        } else if (arg == "--target") {
            options.only = value();
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--replay") {
            // The two calls must stay in this order, as each takes one argument: the target first,
            // then the file.
            replay_target = value();
            replay_file = value();
        } else if (arg == "--list") {
            list = true;
        } else {
            return usage();
        }
    }

    // Our lines on a stream of our own; the library's log (errors go to stderr) silenced.
    report = fdopen(::dup(1), "w");
    // The report writes to a duplicate of descriptor 1, so it keeps working after stdout is
    // pointed elsewhere below.
    if (report == nullptr) return 2;
    // Line by line, so a round that a sanitizer stops still shows how far it got.
    std::setvbuf(report, nullptr, _IOLBF, 0);
    // Done before the targets are built, because building them already loads files and writes
    // results through the library.
    if (!options.verbose) {
        tvk::KVLogAPI::SetLogLevel(tvk::KV_LOG_ERROR_ONLY);
        // The stream stays open until the program ends, since the library may log at any time. If
        // it cannot be opened, the log is simply not silenced.
        if (std::FILE* null = std::fopen("/dev/null", "w")) {
            stderr = null;
            stdout = null;
        }
    }

    // Declared before the targets, so the folder exists when they write their first files and is
    // removed after they are gone.
    Scratch scratch;
    const std::vector<Target> targets = all_targets(scratch);
    if (list) {
        for (const Target& t : targets) std::fprintf(report, "%s\n", t.name.c_str());
        return 0;
    }
    if (!replay_target.empty()) {
        for (const Target& t : targets) {
            if (t.name != replay_target) continue;
            // The readers are newly built here and have not seen any earlier input, so a finding
            // that depends on the inputs before it can come out as fine.
            const std::string input = read_all(replay_file);
            bool accepted = false;
            const std::string problem = run_one(t, input, accepted);
            std::fprintf(report, "%s: %s\n", t.name.c_str(), problem.empty() ? "fine" : problem.c_str());
            return problem.empty() ? 0 : 1;
        }
        std::fprintf(report, "no target %s\n", replay_target.c_str());
        return 2;
    }

    size_t findings = 0;
    size_t active = 0;
    // Counts the targets that will run. The number later divides the time budget, and 0 means the
    // given name matches none.
    for (const Target& t : targets) active += options.only.empty() || t.name == options.only;
    if (active == 0) {
        std::fprintf(report, "no target %s\n", options.only.c_str());
        return 2;
    }
    if (!options.out.empty()) fs::create_directories(options.out);
    for (size_t index = 0; index < targets.size(); ++index) {
        const Target& target = targets[index];
        if (!options.only.empty() && target.name != options.only) continue;
        // Each target has its own stream of inputs, so one target's round does not depend on
        // which other targets run.
        Mutator mutator(options.seed * 1000003ULL + index);
        // A copy that grows with the round; the target's own seeds stay unchanged.
        std::vector<std::string> pool = target.seeds;
        // Entries below this index are the seeds, which are never overwritten.
        const size_t kept = pool.size();
        const auto start = std::chrono::steady_clock::now();
        // Equal shares: 60 seconds over 6 targets give 10 each. The count is at least 1 here.
        const double budget = options.seconds / static_cast<double>(active);
        size_t runs = 0, taken = 0, target_findings = 0;
        std::map<std::string, size_t> seen;  // problems already reported, by text
        // One file per target, overwritten before each run, so after a crash it holds the input
        // that caused it.
        const fs::path current =
            options.out.empty() ? fs::path() : fs::path(options.out) / ("last-" + target.name + ".input");
        // The seeds themselves first: a reader must accept its own valid documents.
        for (const std::string& seed : target.seeds) {
            bool accepted = false;
            const std::string problem = run_one(target, seed, accepted);
            if (!problem.empty()) {
                std::fprintf(report, "[%s] seed document fails: %s\n", target.name.c_str(), problem.c_str());
                // Seed failures count towards the total and the exit code, but not as runs, and
                // they are not saved since the text is in the source.
                ++target_findings;
            }
        }
        for (;;) {
            if (options.seconds > 0) {
                // The time is checked between runs, so the last run may go a little past the
                // budget.
                const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (spent >= budget) break;
            } else if (runs >= options.runs) {
                break;
            }
            // The reference is not used after mutate, which works on a copy; adding to the pool
            // further down may move its entries.
            const std::string& base = pool[mutator.below(pool.size())];
            const std::string input = mutator.mutate(base, target, pool);
            // Counted before the run, so the numbers in reports and file names start at 1.
            ++runs;
            bool accepted = false;
            // Saved before it runs, so an input that crashes the program (a sanitizer report, a
            // signal) is left behind.
            if (!options.out.empty()) write_all(current, input);
            const std::string problem = run_one(target, input, accepted);
            taken += accepted ? 1 : 0;
            if (!problem.empty()) {
                ++target_findings;
                // Each problem text is printed and saved once, while the finding count covers the
                // repeats. A text that contains a label or a number counts as a different problem
                // for each value.
                if (seen[problem]++ == 0) {
                    std::fprintf(report, "[%s] run %zu: %s\ninput:\n%s\n", target.name.c_str(), runs, problem.c_str(),
                                 printable(input).c_str());
                    if (!options.out.empty()) {
                        // For example areas-1-57.input for seed 1 and run 57.
                        const fs::path file =
                            fs::path(options.out) /
                            (target.name + "-" + std::to_string(options.seed) + "-" + std::to_string(runs) + ".input");
                        write_all(file, input);
                        std::fprintf(report, "saved as %s (kv_fuzz --replay %s %s)\n", file.c_str(),
                                     target.name.c_str(), file.c_str());
                    }
                }
                // An input with a problem does not join the pool, or its descendants would keep
                // reporting the same thing.
                continue;
            }
            // Some inputs join the pool, so later mutations build on earlier ones; inputs the reader
            // took join more often, so the round keeps reaching past the first checks.
            if (mutator.chance(accepted ? 2 : 16)) {
                // The pool holds the seeds and at most 64 mutants: with 3 seeds it stops growing
                // at 67. After that a random mutant is replaced, so newer inputs push out older
                // ones.
                if (pool.size() < kept + 64) {
                    pool.push_back(input);
                } else {
                    pool[kept + mutator.below(64)] = input;
                }
            }
        }
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(report, "%s: %zu runs (%zu taken by the reader), %zu findings (%.1f s)\n", target.name.c_str(),
                     runs, taken, target_findings, spent);
        // Makes each target's summary visible even if a later target stops the program.
        std::fflush(report);
        findings += target_findings;
    }
    std::fprintf(report, "fuzz_findings: %zu\n", findings);
    std::fflush(report);
    // Repeated problems count here too, so the total can be higher than the number of saved files.
    return findings == 0 ? 0 : 1;
}
