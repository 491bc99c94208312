#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/QuorinPredictions.h"
#include "output/CSVWriter.h"
#include "runtime/KVExport.h"

namespace tvk {

class SDK;

// The library's public entry: one analysis engine behind a small interface.
// Images come in any QuorinImageType layout and are copied (as BGR, optionally
// mirrored left-right) before a call returns; results come back as one
// QuorinPredictions record per tracked face. One call at a time. No exception leaves a
// member: what the library throws is logged and answered with the call's failure code.
class KV_EXPORT QuorinAPI {
public:
    QuorinAPI();
    ~QuorinAPI();
    QuorinAPI(const QuorinAPI&) = delete;
    QuorinAPI& operator=(const QuorinAPI&) = delete;

    // Lifecycle and identification.
    std::string version();
    int init();
    // Why the last init failed, as one line of text; empty when it succeeded or before any init.
    // A damaged neutral-face store reads "Neutral data file <path>, line <L> (record <R>): <reason>".
    std::string last_init_error() const;
    // Levels 0 and 1 log errors only, 2 adds warnings, 3 and 4 information; above 4 is ignored.
    void set_log_level(const int& level);

    // Frame input and analysis.
    void set_image(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data, QuorinImageType type,
                   bool mirror);
    // Interleaved 16-bit PCM of any rate and channel count (the first channel is analysed). 0 when
    // taken, 1 when refused (not 16-bit, no data, or a rate, channel count or length not positive).
    int set_audio(const std::uint8_t* data, const int& length_bytes, const int& sample_rate, const int& channels,
                  const int& bytes_per_sample);
    int run();
    // Appends one record per tracked face; out is not cleared first.
    void get_predictions(std::vector<QuorinPredictions>& out);
    void reset();
    void set_video_fps(const float& fps);
    void set_min_process_time(const float& ms);
    int set_max_faces_to_track(const int& n);
    void set_min_face_diagonal(const std::uint16_t& pixels);
    void set_inference_increment_enabled(const bool& enabled);
    void set_look_ahead_angles(float first, float second);
    void set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5);
    void set_neutral_mood(float valence, float arousal);
    void retrieve_mood(float& mood, bool& valid);
    int load_object_mappings(const std::string& path);
    int load_camera_calibration(const std::string& path);
    void set_predictions_postprocessing_enabled(const bool& enabled);

    // Neutral faces.
    int add_neutral_face(const std::uint16_t& width, const std::uint16_t& height, std::uint8_t* data,
                         QuorinImageType type, bool mirror, const std::string& name, std::string& persistent_face_id);
    int add_neutral_face_to_existing_identity(const std::string& persistent_face_id, const std::uint16_t& width,
                                              const std::uint16_t& height, std::uint8_t* data, QuorinImageType type,
                                              bool mirror, const std::string& name);
    int remove_neutral_face_with_persistent_face_id(const std::string& persistent_face_id);
    int remove_neutral_face_with_user_defined_name(const std::string& name);
    int clear_neutral_faces();
    std::vector<std::pair<std::string, std::string>> get_neutral_faces();
    void set_neutral_data_directory(const std::string& directory);

    // Results file.
    int start_write(const KVCSVConfig& config);
    void stop_write();
    // Why the results file is incomplete, as one line of text with the system's reason (for
    // example "Error writing CSV file: <path>: No space left on device"); empty when every write
    // since start_write succeeded. Read it after stop_write to tell a complete file from a cut one.
    std::string last_write_error() const;
    void set_output_path(const std::string& path);

    // Emotion zones.
    int load_emotion_zones_config(const std::string& path);
    void get_emotion_zones(std::vector<std::string>& labels);
    int add_emotion_zone(const std::string& label, float valence, float arousal, float valence_spread,
                         float arousal_spread);
    int remove_emotion_zone(const std::string& label);

    // Overlays.
    void set_overlay_canvas_size(int width, int height);
    // Draws into the caller's buffer, in its layout and orientation.
    void overlay(std::uint16_t width, std::uint16_t height, std::uint8_t* data, QuorinImageType type, bool mirror);
    // Draws with the canvas size in force: the buffer may be replaced by one of
    // the canvas's size (width x height x 4 bytes), and width and height follow.
    void overlay(std::uint16_t& width, std::uint16_t& height, std::unique_ptr<std::uint8_t[]>& data,
                 QuorinImageType type, bool mirror);

private:
    friend struct QuorinAPITestAccess;
    std::unique_ptr<SDK> sdk;
};

}  // namespace tvk
