/*
 * Copies the completed frame data of the active pipelines into QuorinPredictions structs, one per
 * pipeline. The vector overload calls the index overload for each position, and that one works
 * through the results group by group. Most groups are copied, and their valid flag raised, only
 * when the source marks them as present; otherwise the old content of out stays, so a reused
 * struct can carry values from an earlier call. Identity and the current emotion zone label are
 * written in either case.
 */
#include "engine/SDK.h"

#include <iterator>

namespace tvk {

// Appends to out without clearing it: with 2 entries already there and 3 active pipelines, it ends
// with 5.
void SDK::get_predictions(std::vector<QuorinPredictions>& out) {
    const size_t n = pipelines_.getActivePipelines().size();
    for (size_t i = 0; i < n; ++i) {
        // A new struct per pipeline keeps one face's groups from showing up in the next face's
        // entry.
        QuorinPredictions p;
        get_predictions(p, i);
        out.push_back(std::move(p));
    }
}

void SDK::get_predictions(QuorinPredictions& out, size_t i) {
    auto& active = pipelines_.getActivePipelines();
    // An index past the end leaves out wholly untouched, identity included, and the caller gets no
    // signal.
    if (i >= active.size()) return;
    auto it = active.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(i));
    // r is a copy, so all per-face groups below come from one snapshot, and the references taken
    // into it hold until the method returns.
    const SDKFaceData r = (*it)->getCompletedFrameData();

    // Identity: always written.
    if (r.reid.current_identity_number >= 1) {
        out.face_id.current = r.reid.current_identity_number;
        out.face_id.count = static_cast<int32_t>(r.reid.identities_count);
        out.face_id.valid = true;
        // The identity pointer may be null although the number is 1 or more; the face then still
        // counts as valid, with an empty name and id.
        out.face_id.name = r.reid.identity ? r.reid.identity->user_facing_name : std::string();
        out.face_id.persistent_face_id = r.reid.identity ? r.reid.identity->persistent_id : std::string();
    } else {
        // Numbers below 1 mean no identity. Everything is reset so that a reused struct does not
        // keep the previous face's name.
        out.face_id.current = 0;
        out.face_id.count = 0;
        out.face_id.valid = false;
        out.face_id.name.clear();
        out.face_id.persistent_face_id.clear();
    }
    if (r.has_tracked_box()) {
        out.detection_x = r.tracked_box.x;
        out.detection_y = r.tracked_box.y;
        out.detection_width = r.tracked_box.width;
        out.detection_height = r.tracked_box.height;
        out.detection_valid = true;
    }
    const KVFacePoints& pts = r.face_points;
    if (pts.valid) {
        out.visibility_mouth = pts.mouth_visible;
        out.visibility_nose = pts.nose_visible;
        out.visibility_left_eye = pts.left_eye_visible;
        out.visibility_right_eye = pts.right_eye_visible;
        out.visibility_valid = true;
        out.landmarks.x = pts.x_68;
        out.landmarks.y = pts.y_68;
        out.landmarks.visibility = pts.visibility_68;
        out.landmarks.valid = true;
    }
    if (r.face_orientation.valid) {
        out.head_yaw = r.face_orientation.yaw;
        out.head_pitch = r.face_orientation.pitch;
        out.head_roll = r.face_orientation.roll;
        out.head_angles_valid = true;
    }
    if (r.face_position.valid) {
        out.head_x = r.face_position.x;
        out.head_y = r.face_position.y;
        out.head_z = r.face_position.z;
        out.head_position_valid = true;
    }
    const KVGazePredictions& g = r.gaze;
    if (g.valid) {
        out.gaze_angle_yaw = g.yaw;
        out.gaze_angle_pitch = g.pitch;
        out.gaze_angle_mean_yaw = g.mean_yaw;
        out.gaze_angle_mean_pitch = g.mean_pitch;
        out.gaze_vector_x = g.vector_x;
        out.gaze_vector_y = g.vector_y;
        out.gaze_vector_z = g.vector_z;
        out.gaze_vector_mean_x = g.mean_vector_x;
        out.gaze_vector_mean_y = g.mean_vector_y;
        out.gaze_vector_mean_z = g.mean_vector_z;
        out.gaze_left_eye_occluded = g.left_eye_occluded;
        out.gaze_right_eye_occluded = g.right_eye_occluded;
        out.gaze_left_eye_tracked = g.left_eye_used;
        // Derived from the left eye's flag, so with valid gaze exactly one of the two eyes is
        // reported as tracked.
        out.gaze_right_eye_tracked = !g.left_eye_used;
        out.gaze_head_pose_fallback = g.head_pose_fallback;
        out.gaze_valid = true;
    }
    if (r.au_output.valid) {
        out.action_units.names = r.au_output.class_names;
        out.action_units.values = r.au_output.values;
        // A constant: no confidence is read from au_output here.
        out.action_units.confidence = 0.0f;
        out.action_units.valid = true;
    }
    if (r.affect.valid) {
        // One score serves all three dimensions: a valid score of 0.8 gives 0.8 for each, and
        // without a valid score each gets 0 while affect_valid is still set.
        const float confidence = r.imho_valid ? r.imho_score : 0.0f;
        out.valence = r.affect.valence;
        out.arousal = r.affect.arousal;
        out.dominance = r.affect.dominance;
        out.valence_confidence = confidence;
        out.arousal_confidence = confidence;
        out.dominance_confidence = confidence;
        out.affect_valid = true;
    }
    if (r.image_quality.valid) {
        out.image_quality_blurry = r.image_quality.blurry != 0;
        out.image_quality_acceptable = r.image_quality.acceptable != 0;
        out.image_quality_too_dark = r.image_quality.too_dark != 0;
        out.image_quality_too_bright = r.image_quality.too_bright != 0;
        out.image_quality_nir = r.image_quality.nir != 0;
        out.image_quality_valid = true;
    }
    if (r.emotion_zones.valid) {
        out.emotion_zones.labels = r.emotion_zones.labels;
        out.emotion_zones.probabilities = r.emotion_zones.values;
        out.emotion_zones.current = r.emotion_zones.current_label;
        out.emotion_zones.confidence = r.emotion_zone_confidence;
        out.emotion_zones.valid = true;
    } else {
        // Only the label is replaced here; labels, probabilities, confidence and the valid flag
        // keep what out held before.
        out.emotion_zones.current = "Unknown";
    }
    if (r.vvad.valid) {
        out.vvad_state = r.vvad.talking;
        out.vvad_confidence = r.vvad.confidence;
        out.vvad_valid = true;
    }
    // Audio results belong to the SDK object and not to a pipeline, so they do not depend on i.
    if (audio_predictions_.valid) {
        out.avad_state = audio_predictions_.speech;
        out.avad_probability = audio_predictions_.probability;
        out.avad_valid = true;
    }
    const KVAttentionPredictions& a = r.attention;
    if (a.valid) {
        out.attention_looked_object = a.looked_at_area;
        out.attention_looking_ahead = a.looking_ahead;
        out.attention_gaze_origin_x = a.gaze_origin_x;
        out.attention_gaze_origin_y = a.gaze_origin_y;
        out.attention_gaze_origin_z = a.gaze_origin_z;
        out.attention_gaze_vector_x = a.gaze_direction_x;
        out.attention_gaze_vector_y = a.gaze_direction_y;
        out.attention_gaze_vector_z = a.gaze_direction_z;
        out.attention_intersection_x = a.intersection_x;
        out.attention_intersection_y = a.intersection_y;
        out.attention_valid = true;
    }
    if (r.confusion.valid) {
        out.confusion_score = r.confusion.score;
        out.confusion_valid = true;
    }
    // This group is gated by has_data, where the other per-face results use a valid flag or a
    // check of their own.
    if (r.engagement.has_data) {
        out.engagement_intention = r.engagement.intent;
        out.engagement_score = r.engagement.score;
        out.engagement_valid = true;
    }
}

}  // namespace tvk
