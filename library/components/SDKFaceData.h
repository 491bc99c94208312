#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "components/KVActionUnitNetRecords.h"
#include "components/KVAffectNetRecords.h"
#include "components/KVAttentionRecords.h"
#include "components/KVConfusionRecords.h"
#include "components/KVEmotionZonesRecords.h"
#include "components/KVFaceDetectRecords.h"
#include "components/KVFaceTrackNetRecords.h"
#include "components/KVGazeNetRecords.h"
#include "components/KVImageQualityRecords.h"
#include "components/KVInteractionEngagementRecords.h"
#include "components/KVMoodRecords.h"
#include "components/KVUserReidentificationRecords.h"
#include "components/KVVisualVoiceDetectRecords.h"

namespace tvk {

// One face in one frame: what every task of the face's pipeline reads and writes.
// Copies are member-wise; the identity that `reid` points to is not owned.
struct SDKFaceData {
    uint64_t pipeline_frame = 0;  // frames of this pipeline since its last reset, counting this one
    uint64_t frame_index = 0;     // the engine's frame counter when the record was made
    uint64_t timestamp_ms = 0;
    int64_t face_id = 0;  // new faces get -1, -2, -3, ...

    std::vector<KVBoundingBox> detection_boxes;  // zero or one entry: the box assigned on this frame
    KVBoundingBox detection_box;
    bool detection_valid = false;

    KVFacePoints face_points;
    KVFaceOrientation face_orientation;
    KVFacePosition face_position;
    KVBoundingBox tracked_box;  // valid when width and height are both at least 1

    KVActionUnitPredictions au_output;  // published (processed) action units
    KVActionUnitPredictions au_raw;     // the component's own output of the last run
    KVGazePredictions gaze;
    KVAffectPredictions affect;

    KVUserReidentificationPredictions reid;
    int32_t reid_stable_frames = 0;
    int32_t reid_agree_count = 0;
    bool reid_confirmed = false;
    bool reid_predicted = false;
    std::set<int64_t> reid_excluded_ids;
    uint64_t reid_last_update = 0;
    // A confirmed face that was lost and taken up again: its identity is checked against the face
    // on its next good frame, since the face taken up may be another person.
    bool reid_check_pending = false;
    // Set on the frame on which re-identification found that the face is not the person of its
    // identity: the engine then follows it under a new face id.
    bool reid_refused = false;

    KVVisualVoiceDetectPredictions vvad;
    KVAttentionPredictions attention;
    KVEmotionZonesData emotion_zones;
    float emotion_zone_confidence = 1.0f;
    KVMoodData mood;
    KVConfusionPredictions confusion;
    KVImageQualityData image_quality;

    bool imho_valid = false;
    float imho_visibility_score = 0.0f;
    float imho_frontal_pose_score = 0.0f;
    float imho_score = 0.0f;

    KVInteractionEngagementPredictions engagement;

    bool has_tracked_box() const { return tracked_box.width >= 1 && tracked_box.height >= 1; }
};

}  // namespace tvk
