#include "engine/KVFaceTrackNetTask.h"

#include "engine/KVTaskUtils.h"

namespace tvk {

int KVFaceTrackNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    image_handed_ = false;
    // The landmark tracker is not part of this build: there is no model to load and no worker to
    // start, so the task hands nothing on and the landmark groups stay invalid.
    init_code_ = 0;
    return init_code_;
}

void KVFaceTrackNetTask::reset() {
    image_handed_ = false;
    points_ = KVFacePoints{};
    orientation_ = KVFaceOrientation{};
    position_ = KVFacePosition{};
}

bool KVFaceTrackNetTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) {
    auto hasArea = [](const KVBoundingBox& b) { return b.width != 0 && b.height != 0; };
    return cur.detection_valid || prev.detection_valid || hasArea(cur.tracked_box) || hasArea(prev.tracked_box);
}

int KVFaceTrackNetTask::addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat&) {
    face_box_ = clampFaceBox(chooseFaceBox(cur, prev));
    // With a tracker, the box goes to set_face_coordinates and, when prev has valid points, prev's
    // landmark set to set_points.
    return 0;
}

bool KVFaceTrackNetTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVFaceTrackNetTask::run(cv::Mat&) {
    // A tracker that failed to start has no worker to hand the frame to.
    if (init_code_ != 0) return 1;
    return 0;
}

int KVFaceTrackNetTask::getPredictions(SDKFaceData& cur) {
    points_ = KVFacePoints{};
    orientation_ = KVFaceOrientation{};
    position_ = KVFacePosition{};
    // Only a frame that was handed to a running tracker has a result to wait for.
    image_handed_ = false;
    cur.face_points = points_;
    cur.face_orientation = orientation_;
    cur.face_position = position_;
    return 0;
}

void KVFaceTrackNetTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
