// The live-frame record: conversions from the bridge's outputs and the JSON
// form (sorted keys, 32-bit values widened, non-finite values as null).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "LiveFrameRecord.h"

namespace kvdesk::analysis {
namespace {

using nlohmann::json;

// Runs both steps, outputs to record and record to JSON, so a failure in a test below can come
// from either.
json record(const LatestOutputs& l, const std::string* label, const MultiFaceOutputs& m) {
  return to_json(make_live_frame_result(l, label, m));
}

// Parses into ordered_json because plain json sorts its keys on parsing and would hide a wrong
// order in the text. Keys are compared bytewise within one object, so nested objects are checked
// on their own.
bool keys_sorted_on_the_wire(const std::string& text) {
  bool ok = true;
  // A std::function rather than auto, since the lambda calls itself by name.
  std::function<void(const nlohmann::ordered_json&)> walk = [&](const nlohmann::ordered_json& v) {
    if (v.is_object()) {
      std::string last;
      bool first = true;
      for (const auto& [k, child] : v.items()) {
        if (!first && !(last < k)) ok = false;
        last = k;
        first = false;
        walk(child);
      }
    } else if (v.is_array()) {
      for (const auto& child : v) walk(child);
    }
  };
  walk(nlohmann::ordered_json::parse(text));
  return ok;
}

TEST(LiveFrameRecord, NoFaceGivesTheDefaults) {
  const std::string neutral = "Neutral";
  const json r = record(LatestOutputs{}, &neutral, MultiFaceOutputs{});
  EXPECT_EQ(r["faceId"], -1);
  EXPECT_EQ(r["faceDetected"], false);
  EXPECT_EQ(r["faceCount"], 0);
  EXPECT_EQ(r["allFaces"], json::array());
  ASSERT_EQ(r["auMap"].size(), 15u);
  for (std::string_view name : kv::kActionUnitNames) EXPECT_EQ(r["auMap"][std::string(name)], 0.0) << name;
  ASSERT_EQ(r["landmarks"].size(), 68u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  for (const auto& p : r["landmarks"]) EXPECT_EQ(p, (json{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(r["imageQuality"],
            (json{{"acceptable", true}, {"blurry", false}, {"too_dark", false}, {"too_bright", false}}));
  EXPECT_EQ(r["attentionLabel"], "Distracted");
  EXPECT_EQ(r["emotionZones"], (json{{"dominant", "Neutral"}, {"probabilities", json::object()}}));
  EXPECT_EQ(r["obstructions"], (json{{"eyes", false}, {"mouth", false}}));
  EXPECT_EQ(r["isTalking"], false);
  EXPECT_EQ(r["headAngles"], (json{{"yaw", 0.0}, {"pitch", 0.0}, {"roll", 0.0}}));
  // Pins the number of top-level keys, so a field added to or dropped from the record fails here
  // even if no other line names it.
  EXPECT_EQ(r.size(), 22u);
  // A null label pointer reads as "Neutral" too.
  EXPECT_EQ(record(LatestOutputs{}, nullptr, MultiFaceOutputs{})["emotionZones"]["dominant"], "Neutral");
}

TEST(LiveFrameRecord, TopLevelValuesAreTheFirstFacesOutputs) {
  LatestOutputs l;
  l.valence = -1.0f, l.arousal = 0.5f, l.dominance = 0.25f;
  l.gaze_x = 0.1f, l.gaze_y = 0.2f, l.gaze_z = 0.3f, l.gaze_yaw = 4.0f, l.gaze_pitch = 5.0f;
  l.head_yaw = 6, l.head_pitch = 7, l.head_roll = 8, l.head_x = 9, l.head_y = 10, l.head_z = 11;
  l.face_id = 2, l.face_count = 1, l.talking = true, l.mouth_obstructed = true, l.eyes_obstructed = false;
  l.acceptable = false, l.blurry = true;
  // Action units go from 0..5 to percent: 2.5 becomes 50 and 5.0 becomes 100. Indexes 0 and 14 are
  // the two ends of the table, AU01 and AU45.
  l.action_units[0] = 2.5f;
  l.action_units[14] = 5.0f;
  l.landmarks_x[67] = 3.5f, l.landmarks_y[67] = 4.5f;
  l.confidence = 1.0f;
  const std::string label = "Happy";
  const json r = record(l, &label, MultiFaceOutputs{});
  EXPECT_EQ(r["faceId"], 2);
  EXPECT_EQ(r["faceDetected"], true);
  EXPECT_EQ(r["valence"], -1.0) << "the library's range, not scaled";
  EXPECT_EQ(r["arousal"], 0.5);
  // 0.1f widened is about 0.10000000149, so a comparison with the double 0.1 would fail.
  EXPECT_EQ(r["gazeX"], static_cast<double>(0.1f)) << "the 32-bit value widened";
  EXPECT_EQ(r["gazeAngleYaw"], 4.0);
  EXPECT_EQ(r["gazeAnglePitch"], 5.0);
  EXPECT_EQ(r["headAngles"], (json{{"yaw", 6.0}, {"pitch", 7.0}, {"roll", 8.0}}));
  EXPECT_EQ(r["headPosition"], (json{{"x", 9.0}, {"y", 10.0}, {"z", 11.0}}));
  EXPECT_EQ(r["auMap"]["AU01"], 50.0);
  EXPECT_EQ(r["auMap"]["AU45"], 100.0);
  EXPECT_EQ(r["emotionZones"]["dominant"], "Happy");
  EXPECT_EQ(r["obstructions"], (json{{"eyes", false}, {"mouth", true}}));
  EXPECT_EQ(r["imageQuality"]["acceptable"], false);
  EXPECT_EQ(r["imageQuality"]["blurry"], true);
  EXPECT_EQ(r["isTalking"], true);
  EXPECT_EQ(r["landmarks"][67], (json{{"x", 3.5}, {"y", 4.5}}));
  EXPECT_EQ(r["attentionLabel"], "Focused") << "a valid identity without affect reads confidence 1";
}

TEST(LiveFrameRecord, AttentionLabelThreshold) {
  struct Case {
    float confidence;
    const char* label;
  };
  // The threshold is exclusive: 0.7f itself is still "Distracted" and the next float above it is
  // "Focused". NaN fails the comparison and so falls on the "Distracted" side.
  for (const Case& c : {Case{0.7f, "Distracted"}, Case{std::nextafter(0.7f, 1.0f), "Focused"}, Case{0.0f, "Distracted"},
                        Case{std::numeric_limits<float>::quiet_NaN(), "Distracted"}, Case{1.0f, "Focused"}}) {
    LatestOutputs l;
    l.confidence = c.confidence;
    EXPECT_EQ(record(l, nullptr, MultiFaceOutputs{})["attentionLabel"], c.label) << c.confidence;
  }
}

TEST(LiveFrameRecord, FaceSummariesScaleAffectAndCopyTheRest) {
  MultiFaceOutputs m;
  m.count = 2;
  // The arrays have room for five faces, but count is 2, so two summaries are expected.
  m.ids = {4, 0, 0, 0, 0};
  m.boxes[0] = 10, m.boxes[1] = 20, m.boxes[2] = 30, m.boxes[3] = 40;
  // Points are stored as x, y pairs: key point 4 comes from slots 8 and 9, and eye point 11 from
  // slots 22 and 23, which hold 122 and 123.
  for (int k = 0; k < 10; ++k) m.key_points[k] = static_cast<float>(k);
  for (int k = 0; k < 24; ++k) m.eye_points[k] = static_cast<float>(100 + k);
  float* v = m.values.data();
  // Valence and arousal go from -1..1 to percent, so -1 becomes 0 and 1 becomes 100. Dominance in
  // slot 2 is passed on unscaled.
  v[0] = -1.0f, v[1] = 1.0f, v[2] = 0.3f, v[3] = 1.0f, v[5] = 0.9f, v[10] = 1.0f;
  v[11] = 11, v[12] = 12, v[13] = 13, v[14] = 14, v[15] = 15;
  std::strcpy(m.labels[0], "Happy");
  // With no terminator the reader must stop at the field's 32 bytes, or it would run on into the
  // memory behind it.
  std::memset(m.labels[1], 'A', 32);  // no NUL: all 32 bytes
  m.labels[1][3] = '\xFF';
  // Each face has 16 values, so this is slot 3 of the second face. Talking needs a value strictly
  // above one half.
  m.values[16 + 3] = 0.5f;  // not above 0.5
  LatestOutputs l;
  l.valence = -1.0f;
  const json r = record(l, nullptr, m);
  ASSERT_EQ(r["allFaces"].size(), 2u);
  const json& f = r["allFaces"][0];
  EXPECT_EQ(f["id"], 4);
  EXPECT_EQ(f["x"], 10.0);
  EXPECT_EQ(f["y"], 20.0);
  EXPECT_EQ(f["w"], 30.0);
  EXPECT_EQ(f["h"], 40.0);
  ASSERT_EQ(f["key_points"].size(), 5u);
  EXPECT_EQ(f["key_points"][4], (json{{"x", 8.0}, {"y", 9.0}}));
  ASSERT_EQ(f["eye_points"].size(), 12u);
  EXPECT_EQ(f["eye_points"][11], (json{{"x", 122.0}, {"y", 123.0}}));
  EXPECT_EQ(f["valence"], 0.0);
  EXPECT_EQ(f["arousal"], 100.0);
  EXPECT_EQ(f["dominance"], static_cast<double>(0.3f));
  EXPECT_EQ(f["is_talking"], true);
  EXPECT_EQ(f["emotion"], "Happy");
  EXPECT_EQ(f["is_valid"], true);
  EXPECT_EQ(f["pitch"], 11.0);
  EXPECT_EQ(f["yaw"], 12.0);
  EXPECT_EQ(f["roll"], 13.0);
  EXPECT_EQ(f["gaze_yaw"], 14.0);
  EXPECT_EQ(f["gaze_pitch"], 15.0);
  EXPECT_EQ(f.size(), 18u);
  EXPECT_EQ(r["valence"], -1.0) << "the top level stays in the library's range";

  const json& g = r["allFaces"][1];
  // Three letters, one replacement for the FF byte and 28 letters account for the 32 bytes of the
  // field.
  EXPECT_EQ(g["emotion"], "AAA\xEF\xBF\xBD" + std::string(28, 'A'));
  EXPECT_EQ(g["is_talking"], false);
  EXPECT_EQ(g["is_valid"], false);
  // The second face's valence was left at 0, the middle of -1..1, which scales to 50.
  EXPECT_EQ(g["valence"], 50.0);
}

TEST(LiveFrameRecord, NonFiniteValuesAreNullAndKeysAreSortedOnTheWire) {
  LatestOutputs l;
  l.valence = std::numeric_limits<float>::quiet_NaN();
  l.head_yaw = std::numeric_limits<float>::infinity();
  // Slot 2 is AU04. Infinity stays infinite when scaled, so it must still arrive as null.
  l.action_units[2] = -std::numeric_limits<float>::infinity();
  l.confidence = std::numeric_limits<float>::quiet_NaN();
  MultiFaceOutputs m;
  m.count = 1;
  m.values[0] = std::numeric_limits<float>::quiet_NaN();
  // A lone lead byte at the end is invalid UTF-8. Left unrepaired, it would make dump() throw
  // further down.
  const std::string label = "caf\xC3";
  const json r = record(l, &label, m);
  EXPECT_TRUE(r["valence"].is_null());
  EXPECT_TRUE(r["confidence"].is_null());
  EXPECT_TRUE(r["headAngles"]["yaw"].is_null());
  EXPECT_TRUE(r["auMap"]["AU04"].is_null());
  EXPECT_TRUE(r["allFaces"][0]["valence"].is_null());
  EXPECT_EQ(r["emotionZones"]["dominant"], "caf\xEF\xBF\xBD");
  // Order is checked on the serialised text, since that is what a reader receives, not on the json
  // object.
  const std::string wire = r.dump();
  EXPECT_TRUE(keys_sorted_on_the_wire(wire)) << wire;
  EXPECT_LT(wire.find("\"allFaces\""), wire.find("\"arousal\""));
  EXPECT_LT(wire.find("\"imageQuality\""), wire.find("\"isTalking\""));
  EXPECT_EQ(skipped_frame().dump(), "{\"skipped\":true}");
}

}  // namespace
}  // namespace kvdesk::analysis
