// Results-file speed: 10,000 frames with five faces and every column group, written through the
// writer, then the identity rewrite that stop_write runs; beside them, in the same run, a plain
// fwrite of the same bytes (row by row, through stdio's buffer).
//
// Prints plain lines "name: value unit". Optional arguments: frames (10000), rounds (3).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output/CSVWriterMultiFace2.h"
#include "runtime/KVLog.h"
#include "kvtest/stats.h"

namespace {

using kvtest::median;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Fractional milliseconds on the steady clock, so a change of the system time during a round
// cannot distort a measurement.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// These 15 names and the 8 zones below give the 240 columns that main prints as fixed text: 217
// others + 15 + 8. A change to either list changes the header but not that printed line.
const std::vector<std::string> kActionUnits = {"AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10",
                                               "AU12", "AU14", "AU15", "AU17", "AU23", "AU25", "AU45"};
const std::vector<std::string> kZones = {"Happy", "Ecstatic", "Surprised", "Neutral",
                                         "Sad",   "Angry",    "Shocked",   "Horrified"};

// A face with every group valid and values of realistic length.
tvk::SDKFaceData make_face(int64_t face_id, int variant) {
    tvk::SDKFaceData f;
    // Some fields are multiplied by this factor and others divided by it, so the digits differ
    // between variants. Variant 0 gives 1, and variant 19, the highest that main asks for, gives 1
    // + 0.0137 * 19 = 1.2603.
    const float s = 1.0f + 0.0137f * static_cast<float>(variant);
    f.face_id = face_id;
    f.image_quality = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    f.imho_valid = true;
    f.imho_score = 0.6f;
    f.imho_visibility_score = 0.8734f * s;
    f.imho_frontal_pose_score = 0.91234f / s;
    f.tracked_box = {412 + variant, 187, 236, 251};
    f.face_position = {-31.274f * s, 12.0831f, 612.553f / s, true};
    f.face_orientation = {-7.21347f * s, 3.55821f, -1.20934f, 0, 0, 0, true};
    f.face_points.valid = true;
    for (int i = 0; i < 68; ++i) {
        f.face_points.x_68.push_back((412.3817f + 3.4121f * i) * s);
        f.face_points.y_68.push_back((187.0913f + 2.7731f * i) / s);
    }
    f.gaze = {-4.1237f * s, 2.5531f,  -3.9981f, 2.4012f, -0.0713f, 0.0449f, -0.9964f, -0.0691f,
              0.0421f,      -0.9967f, false,    false,   true,     false,   true};
    f.attention.valid = true;
    f.attention.looking_ahead = true;
    f.attention.looked_at_area = "Monitor";
    f.attention.gaze_origin_x = 0.61255f * s;
    f.attention.gaze_origin_y = -0.03127f;
    f.attention.gaze_origin_z = 0.01893f;
    f.attention.gaze_direction_x = -0.99641f;
    f.attention.gaze_direction_y = 0.04491f;
    f.attention.gaze_direction_z = -0.07131f;
    f.attention.intersection_x = 0.01731f * s;
    f.attention.intersection_y = -0.04402f;
    f.au_output.valid = true;
    f.au_output.class_names = kActionUnits;
    for (size_t i = 0; i < kActionUnits.size(); ++i) f.au_output.values.push_back(0.3173f * s * static_cast<float>(i));
    f.affect = {0.41327f * s, -0.12219f, 0.05531f, 0, 0, 0, true};
    f.emotion_zones.valid = true;
    f.emotion_zones.labels = kZones;
    for (size_t i = 0; i < kZones.size(); ++i) f.emotion_zones.values.push_back(0.11731f * s * static_cast<float>(i));
    f.emotion_zones.current_label = "Happy";
    f.emotion_zone_confidence = 0.6f;
    f.confusion = {0.21344f * s, true};
    f.engagement.has_data = true;
    f.engagement.score = 0.78312f / s;
    f.engagement.intent = true;
    // The first flag is true for even variants and false for odd ones, so both of its texts occur
    // among the rows.
    f.vvad = {variant % 2 == 0, 0.73311f * s, true};
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tvk;
    // atoi gives 0 for text that is not a number, and max lifts 0 and negative values to 1, so the
    // loops below run at least once and median has a value to work on.
    const uint64_t frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int faces_per_frame = 5;
    // The rewrite logs INFO lines; this level keeps them out of the printed results.
    KVLogAPI::SetLogLevel(KV_LOG_ERRORS);

    // The process id keeps two runs at the same time in separate folders.
    const fs::path dir = fs::temp_directory_path() / ("kv_csv_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "results.csv").string();
    const std::string plain_path = (dir / "plain.csv").string();

    KVCSVConfig config;
    config.frame_info = config.face_id = config.face_detection = config.head_position = config.head_orientation =
        config.face_landmarks = config.gaze = config.action_units = config.affect = config.imho =
            config.face_image_quality = config.emotion_zone = config.vvad = config.avad = config.attention =
                config.confusion = config.interaction_engagement = true;

    // Sixteen variants of each face, chosen by frame; each track is identified after 40 frames,
    // so the rewrite has rows to change.
    const int variants = 16;
    std::vector<std::vector<SDKFaceData>> unknown(variants), known(variants);
    for (int v = 0; v < variants; ++v)
        for (int k = 0; k < faces_per_frame; ++k) {
            // Tracks are numbered -1 to -5. Adding k to the variant gives the five faces of a
            // frame different values: v = 3 uses variants 3 to 7.
            unknown[v].push_back(make_face(-(k + 1), v + k));
            known[v].push_back(unknown[v].back());
            known[v].back().reid = {5, k + 1, nullptr, true};
        }
    const uint16_t height = 720, width = 1280;
    const KVAVADPredictions audio{true, true, 0.8125f};

    std::vector<double> write_ms, rewrite_ms, plain_ms;
    size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        // A new writer for each round starts with no identities; a reused one would carry over
        // those of the round before.
        CSVWriterMultiFace2 writer;
        writer.set_output_path(path);
        writer.set_config(config);
        if (writer.start_write() != 0) return 1;
        writer.write_header(kZones, kActionUnits);

        // The clock starts after the file is open and its header written, so the time covers the
        // rows and the close.
        auto t0 = Clock::now();
        for (uint64_t i = 0; i < frames; ++i) {
            // Frame 39 uses unknown[7] and frame 40 known[8]. By default the rewrite therefore
            // changes 40 * 5 = 200 rows; with 40 frames or fewer no track is identified and it
            // changes none.
            const auto& faces = (i < 40 ? unknown : known)[i % variants];
            writer.write_data(CSVData{height, width, i, faces, audio});
        }
        writer.set_output_path("");  // close the file here; the rewrite is timed on its own
        writer.stop_write();
        write_ms.push_back(ms_since(t0));

        writer.set_output_path(path);
        t0 = Clock::now();
        if (writer.postProcess() != 0) return 1;
        rewrite_ms.push_back(ms_since(t0));

        // The same bytes, row by row, through a plain fwrite.
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> lines;
        // getline drops the line end, so it is put back to keep the byte count equal to the
        // file's.
        for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
        bytes = 0;
        for (const auto& l : lines) bytes += l.size();
        t0 = Clock::now();
        FILE* out = std::fopen(plain_path.c_str(), "w");
        if (!out) return 1;
        for (const auto& l : lines) std::fwrite(l.data(), 1, l.size(), out);
        // fclose flushes stdio's buffer, so it belongs inside the timing.
        std::fclose(out);
        plain_ms.push_back(ms_since(t0));
    }

    const double rows = static_cast<double>(frames * faces_per_frame);
    const double w = median(write_ms), r = median(rewrite_ms), p = median(plain_ms);
    std::printf("csv_frames: %llu frames\n", static_cast<unsigned long long>(frames));
    std::printf("csv_rows: %.0f rows\n", rows);
    std::printf("csv_columns: 240 columns\n");
    std::printf("csv_file_size: %.1f MB\n", static_cast<double>(bytes) / 1e6);
    std::printf("csv_write_time: %.1f ms\n", w);
    std::printf("plain_fwrite_time: %.1f ms\n", p);
    // w is in milliseconds: 50,000 rows in 500 ms give 50,000 / 0.5 = 100,000 rows/s.
    std::printf("csv_write_rows_per_second: %.0f rows/s\n", rows / (w / 1000.0));
    std::printf("plain_fwrite_rows_per_second: %.0f rows/s\n", rows / (p / 1000.0));
    std::printf("csv_identity_rewrite_time: %.1f ms\n", r);
    std::printf("plain_fwrite_same_bytes_time: %.1f ms\n", p);

    // The error_code overload does not throw on a failed removal, so a leftover folder does not
    // spoil a finished run.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
