// The record the live view receives for every analysed camera frame, built
// from the bridge's first-face outputs and its per-face arrays.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LiveValueIndex.h"
#include "api/QuorinActionUnits.h"

namespace kvdesk::analysis {

inline constexpr int kLiveMaxFaces = 5;
inline constexpr int kLandmarkCount = 68;

// The outputs of sdk_get_latest_results, prepared with the defaults that stand
// wherever the bridge writes nothing.
struct LatestOutputs {
  float valence = 0, arousal = 0, dominance = 0;
  float gaze_x = 0, gaze_y = 0, gaze_z = 0, gaze_yaw = 0, gaze_pitch = 0;
  float confidence = 0;
  float head_yaw = 0, head_pitch = 0, head_roll = 0;
  float head_x = 0, head_y = 0, head_z = 0;
  int face_id = -1;
  int face_count = 0;
  bool talking = false, mouth_obstructed = false, eyes_obstructed = false;
  const char* emotion_label = nullptr;
  bool acceptable = true, blurry = false, too_dark = false, too_bright = false;
  std::array<float, kv::kActionUnitNames.size()> action_units{};  // in the order of kActionUnitNames
  std::array<float, kLandmarkCount> landmarks_x{};
  std::array<float, kLandmarkCount> landmarks_y{};
};

// The arrays of sdk_get_multi_face_data for five faces, all zero.
struct MultiFaceOutputs {
  int count = 0;  // the bridge's result
  std::array<int, kLiveMaxFaces> ids{};
  std::array<float, 4 * kLiveMaxFaces> boxes{};
  std::array<float, 10 * kLiveMaxFaces> key_points{};
  std::array<float, 24 * kLiveMaxFaces> eye_points{};
  std::array<float, kvbridge::kLiveValueCount * kLiveMaxFaces> values{};  // see LiveValueIndex.h
  char labels[kLiveMaxFaces][32] = {};
};

struct FacePoint {
  float x = 0, y = 0;
};

struct FaceSummary {
  int id = 0;
  float x = 0, y = 0, w = 0, h = 0;
  std::array<FacePoint, 5> key_points{};
  std::array<FacePoint, 12> eye_points{};
  float valence = 0, arousal = 0, dominance = 0;
  bool is_talking = false;
  std::string emotion;
  bool is_valid = false;
  float pitch = 0, yaw = 0, roll = 0;
  float gaze_yaw = 0, gaze_pitch = 0;
};

struct HeadAngles {
  float yaw = 0, pitch = 0, roll = 0;
};
struct HeadPosition {
  float x = 0, y = 0, z = 0;
};
struct EmotionZones {
  std::string dominant;
  std::map<std::string, float> probabilities;
};
struct ImageQuality {
  bool acceptable = true, blurry = false, too_dark = false, too_bright = false;
};
struct Obstructions {
  bool eyes = false, mouth = false;
};

struct LiveFrameResult {
  std::vector<FaceSummary> all_faces;
  int face_id = -1;
  int face_count = 0;
  bool face_detected = false;
  float confidence = 0;
  float valence = 0, arousal = 0, dominance = 0;
  float gaze_x = 0, gaze_y = 0, gaze_z = 0;
  float gaze_angle_pitch = 0, gaze_angle_yaw = 0;
  HeadAngles head_angles;
  HeadPosition head_position;
  std::map<std::string, float> au_map;
  EmotionZones emotion_zones;
  ImageQuality image_quality;
  bool is_talking = false;
  std::string attention_label;
  std::vector<FacePoint> landmarks;
  Obstructions obstructions;
};

// Builds the record from the two bridge calls' outputs; `label` is the
// emotion label's text as copied right after sdk_get_latest_results (absent
// when the pointer was null).
LiveFrameResult make_live_frame_result(const LatestOutputs& latest, const std::string* label,
                                       const MultiFaceOutputs& multi);

// Calls sdk_get_latest_results and sdk_get_multi_face_data (at most five
// faces) and builds the record. The caller holds the SDK lock.
LiveFrameResult read_live_frame_result();

// The record of a frame that shows no face, or that was not analysed: no
// faces and the defaults everywhere, with the bridge's emotion label (the last
// one seen). The caller holds the SDK lock.
LiveFrameResult read_no_face_result();

// The record as a JSON object: keys sorted, 32-bit values widened to double,
// values that are not finite as null.
nlohmann::json to_json(const LiveFrameResult& r);

// The answer while a recording is being started.
nlohmann::json skipped_frame();

}  // namespace kvdesk::analysis
