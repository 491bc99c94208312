#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/KVAudioVoiceDetectRecords.h"
#include "components/SDKFaceData.h"

namespace tvk {

// Column groups of the results file; true selects the group.
struct KVCSVConfig {
    bool frame_info = false;
    bool face_id = false;
    bool face_detection = false;
    bool head_position = false;
    bool head_orientation = false;
    bool face_landmarks = false;
    bool gaze = false;
    bool action_units = false;
    bool affect = false;
    bool imho = false;
    bool face_image_quality = false;
    bool emotion_zone = false;
    bool vvad = false;
    bool avad = false;
    bool attention = false;
    bool confusion = false;
    bool interaction_engagement = false;
};

// The column groups a results file has when its caller chooses none: the frame, valence/arousal/
// dominance, the ImHO score and the emotion zone.
inline KVCSVConfig defaultCSVColumns() {
    KVCSVConfig config;
    config.frame_info = true;
    config.affect = true;
    config.imho = true;
    config.emotion_zone = true;
    return config;
}

// One frame's data for the writer; every member refers to the engine's data and is valid for
// the duration of one write_data call only.
struct CSVData {
    const uint16_t& frame_height;
    const uint16_t& frame_width;
    const uint64_t& frame_index;
    const std::vector<SDKFaceData>& faces;
    const KVAVADPredictions& audio;
};

// Writes one results row per face per frame.
class CSVWriter {
public:
    virtual void set_output_path(const std::string& path) = 0;
    virtual void set_config(const KVCSVConfig& config) = 0;
    virtual int start_write() = 0;
    virtual void stop_write() = 0;
    virtual void write_header(std::vector<std::string> emotion_labels, std::vector<std::string> au_names) = 0;
    virtual void write_data(const CSVData& data) = 0;
    virtual ~CSVWriter() = default;
    // Whether a results file is open (the engine closes it with stop_write before replacing
    // the writer on a second init).
    virtual bool is_writing() const { return false; }
    // Why the results file is incomplete (a write, close or post-processing step failed, with the
    // system's reason, for example a full disk); empty while every step succeeded. Kept after
    // stop_write, so the caller can tell a complete file from a cut one; start_write clears it.
    virtual std::string write_error() const { return {}; }
};

}  // namespace tvk
