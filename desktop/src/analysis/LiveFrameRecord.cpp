/*
 * Builds the JSON answer for one live camera frame from what the library bridge reports. Raw
 * values are read through the bridge into plain structs, turned into a LiveFrameResult by
 * make_live_frame_result, which makes no bridge call itself, and written out by to_json. A frame
 * without a face takes the same path with default records, keeping just the emotion label. The
 * reading functions take no lock: process_live_frame holds the SDK lock around them and the
 * analysis call before them.
 */
#include "LiveFrameRecord.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "DisplayScale.h"
#include "LiveValueIndex.h"
#include "Utf8.h"
#include "sdk_bridge.h"

namespace kvdesk::analysis {

namespace {

using nlohmann::json;

// JSON has no NaN or infinity, so such a value becomes null and a reader must expect null in a
// numeric field.
json number(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); }

json point(const FacePoint& p) { return json::object({{"x", number(p.x)}, {"y", number(p.y)}}); }

template <std::size_t N>
json points(const std::array<FacePoint, N>& list) {
  json out = json::array();
  for (const auto& p : list) out.push_back(point(p));
  return out;
}

// Keys inside a face are in snake case, unlike the camel case to_json uses for the outer object.
json face_json(const FaceSummary& f) {
  json o = json::object();
  o["id"] = f.id;
  o["x"] = number(f.x);
  o["y"] = number(f.y);
  o["w"] = number(f.w);
  o["h"] = number(f.h);
  o["key_points"] = points(f.key_points);
  o["eye_points"] = points(f.eye_points);
  o["valence"] = number(f.valence);
  o["arousal"] = number(f.arousal);
  o["dominance"] = number(f.dominance);
  o["is_talking"] = f.is_talking;
  o["emotion"] = f.emotion;
  o["is_valid"] = f.is_valid;
  o["pitch"] = number(f.pitch);
  o["yaw"] = number(f.yaw);
  o["roll"] = number(f.roll);
  o["gaze_yaw"] = number(f.gaze_yaw);
  o["gaze_pitch"] = number(f.gaze_pitch);
  return o;
}

json float_map(const std::map<std::string, float>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = number(v);
  return o;
}

}  // namespace

LiveFrameResult make_live_frame_result(const LatestOutputs& l, const std::string* label, const MultiFaceOutputs& m) {
  LiveFrameResult r;
  // Keeps the loop inside the fixed arrays: a negative count gives no faces, and one above
  // kLiveMaxFaces is cut to it.
  const int faces = std::max(0, std::min(m.count, kLiveMaxFaces));
  for (int i = 0; i < faces; ++i) {
    FaceSummary f;
    f.id = m.ids[i];
    f.x = m.boxes[4 * i];
    f.y = m.boxes[4 * i + 1];
    f.w = m.boxes[4 * i + 2];
    f.h = m.boxes[4 * i + 3];
    // Each face owns ten floats here, five x,y pairs, so point 2 of face 1 is at 14 and 15. The
    // eye points below use a stride of 24 in the same way.
    for (int k = 0; k < 5; ++k) f.key_points[k] = {m.key_points[10 * i + 2 * k], m.key_points[10 * i + 2 * k + 1]};
    for (int k = 0; k < 12; ++k) f.eye_points[k] = {m.eye_points[24 * i + 2 * k], m.eye_points[24 * i + 2 * k + 1]};
    using namespace kvbridge;
    const float* v = &m.values[kLiveValueCount * i];
    f.valence = display_percent(v[kLiveValence]);
    f.arousal = display_percent(v[kLiveArousal]);
    f.dominance = v[kLiveDominance];
    f.is_talking = v[kLiveTalking] > 0.5f;
    // strnlen stops at the array's end, so a label that fills its slot without a NUL is still read
    // within bounds. The UTF-8 repair matters because nlohmann's dump throws by default on invalid
    // text.
    f.emotion = utf8_lossy(std::string_view(m.labels[i], strnlen(m.labels[i], sizeof m.labels[i])));
    f.is_valid = v[kLiveFaceIdValid] > 0.5f;
    f.pitch = v[kLiveHeadPitch];
    f.yaw = v[kLiveHeadYaw];
    f.roll = v[kLiveHeadRoll];
    f.gaze_yaw = v[kLiveGazeYaw];
    f.gaze_pitch = v[kLiveGazePitch];
    r.all_faces.push_back(std::move(f));
  }
  r.face_id = l.face_id;
  r.face_count = l.face_count;
  // An id of -1 means no face. This comes from the latest record, independently of how many
  // entries all_faces got.
  r.face_detected = l.face_id != -1;
  r.confidence = l.confidence;
  r.valence = l.valence;
  r.arousal = l.arousal;
  r.dominance = l.dominance;
  r.gaze_x = l.gaze_x;
  r.gaze_y = l.gaze_y;
  r.gaze_z = l.gaze_z;
  r.gaze_angle_pitch = l.gaze_pitch;
  r.gaze_angle_yaw = l.gaze_yaw;
  // These braced lists are filled by position, so reordering the fields of the structs would swap
  // values without a compile error.
  r.head_angles = {l.head_yaw, l.head_pitch, l.head_roll};
  r.head_position = {l.head_x, l.head_y, l.head_z};
  // Names and intensities pair up by index; an intensity of 2.5 becomes 50.
  for (std::size_t k = 0; k < kv::kActionUnitNames.size(); ++k)
    r.au_map[std::string(kv::kActionUnitNames[k])] = action_unit_percent(l.action_units[k]);
  r.emotion_zones.dominant = label != nullptr ? utf8_lossy(*label) : std::string("Neutral");
  r.image_quality = {l.acceptable, l.blurry, l.too_dark, l.too_bright};
  r.is_talking = l.talking;
  // A confidence of exactly 0.7f still counts as Distracted.
  r.attention_label = l.confidence > 0.7f ? "Focused" : "Distracted";
  r.landmarks.reserve(kLandmarkCount);
  for (int k = 0; k < kLandmarkCount; ++k) r.landmarks.push_back({l.landmarks_x[k], l.landmarks_y[k]});
  r.obstructions = {l.eyes_obstructed, l.mouth_obstructed};
  return r;
}

namespace {

void read_latest(LatestOutputs& l) {
  auto& au = l.action_units;
  // Outputs are matched by position alone, so swapping two pointers of the same type would still
  // compile. The mouth flag comes before the eyes flag here, the reverse of the order in
  // r.obstructions.
  sdk_get_latest_results(&l.valence, &l.arousal, &l.dominance, &l.gaze_x, &l.gaze_y, &l.gaze_z, &l.gaze_yaw,
                         &l.gaze_pitch, &l.confidence, &l.head_yaw, &l.head_pitch, &l.head_roll, &l.head_x, &l.head_y,
                         &l.head_z, &l.face_id, &l.face_count, &l.talking, &l.mouth_obstructed, &l.eyes_obstructed,
                         &l.emotion_label, &l.acceptable, &l.blurry, &l.too_dark, &l.too_bright, &au[0], &au[1], &au[2],
                         &au[3], &au[4], &au[5], &au[6], &au[7], &au[8], &au[9], &au[10], &au[11], &au[12], &au[13],
                         &au[14], l.landmarks_x.data(), l.landmarks_y.data());
}

// The emotion label, copied before the bridge is called again (its text is the bridge's).
std::optional<std::string> copied_label(const LatestOutputs& l) {
  if (l.emotion_label == nullptr) return std::nullopt;
  return std::string(l.emotion_label);
}

}  // namespace

LiveFrameResult read_live_frame_result() {
  LatestOutputs l;
  read_latest(l);
  const std::optional<std::string> label = copied_label(l);
  MultiFaceOutputs m;
  // The returned count is stored as it is; make_live_frame_result clamps it.
  m.count = sdk_get_multi_face_data(m.ids.data(), m.boxes.data(), m.key_points.data(), m.eye_points.data(),
                                    m.values.data(), m.labels, kLiveMaxFaces);
  return make_live_frame_result(l, label ? &*label : nullptr, m);
}

LiveFrameResult read_no_face_result() {
  // Only the label is taken from the bridge: the library's records still
  // describe the last frame that showed a face.
  LatestOutputs scratch;
  // The numbers read into scratch are dropped; passing default records below keeps an earlier
  // face's values out of this answer.
  read_latest(scratch);
  const std::optional<std::string> label = copied_label(scratch);
  return make_live_frame_result(LatestOutputs{}, label ? &*label : nullptr, MultiFaceOutputs{});
}

json to_json(const LiveFrameResult& r) {
  json o = json::object();
  json faces = json::array();
  for (const auto& f : r.all_faces) faces.push_back(face_json(f));
  o["allFaces"] = std::move(faces);
  o["faceId"] = r.face_id;
  o["faceCount"] = r.face_count;
  o["faceDetected"] = r.face_detected;
  o["confidence"] = number(r.confidence);
  o["valence"] = number(r.valence);
  o["arousal"] = number(r.arousal);
  o["dominance"] = number(r.dominance);
  o["gazeX"] = number(r.gaze_x);
  o["gazeY"] = number(r.gaze_y);
  o["gazeZ"] = number(r.gaze_z);
  o["gazeAnglePitch"] = number(r.gaze_angle_pitch);
  o["gazeAngleYaw"] = number(r.gaze_angle_yaw);
  o["headAngles"] = json::object({{"yaw", number(r.head_angles.yaw)},
                                  {"pitch", number(r.head_angles.pitch)},
                                  {"roll", number(r.head_angles.roll)}});
  o["headPosition"] = json::object(
      {{"x", number(r.head_position.x)}, {"y", number(r.head_position.y)}, {"z", number(r.head_position.z)}});
  o["auMap"] = float_map(r.au_map);
  o["emotionZones"] = json::object(
      {{"dominant", r.emotion_zones.dominant}, {"probabilities", float_map(r.emotion_zones.probabilities)}});
  o["imageQuality"] = json::object({{"acceptable", r.image_quality.acceptable},
                                    {"blurry", r.image_quality.blurry},
                                    {"too_dark", r.image_quality.too_dark},
                                    {"too_bright", r.image_quality.too_bright}});
  o["isTalking"] = r.is_talking;
  o["attentionLabel"] = r.attention_label;
  json marks = json::array();
  for (const auto& p : r.landmarks) marks.push_back(point(p));
  o["landmarks"] = std::move(marks);
  o["obstructions"] = json::object({{"eyes", r.obstructions.eyes}, {"mouth", r.obstructions.mouth}});
  return o;
}

// Answered by process_live_frame while start_recording resets the library. It carries none of the
// usual fields, so a reader has to look for the skipped key first.
json skipped_frame() { return json::object({{"skipped", true}}); }

}  // namespace kvdesk::analysis
