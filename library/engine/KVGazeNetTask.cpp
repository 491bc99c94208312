#include "engine/KVGazeNetTask.h"

namespace tvk {

// The gaze component is not part of this build: the task hands nothing on and the gaze group
// stays invalid (or carries the previous frame's group forward on skipped frames).

int KVGazeNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    return 0;
}

void KVGazeNetTask::reset() {}

bool KVGazeNetTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.face_points.valid && cur.face_orientation.valid && cur.au_output.valid;
}

int KVGazeNetTask::addData(SDKFaceData&, SDKFaceData&, cv::Mat&) { return 0; }

bool KVGazeNetTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 2 == 1) {
        cur.gaze = prev.gaze;
        return false;
    }
    return true;
}

int KVGazeNetTask::run(cv::Mat&) { return 0; }

int KVGazeNetTask::getPredictions(SDKFaceData&) { return 0; }

void KVGazeNetTask::overlay(uint16_t&, uint16_t&, uint16_t&, uint8_t*) {}

}  // namespace tvk
