/*
 * Feeds a gaze network from a face record and copies its result back. On a pass that computes,
 * addData checks the inputs and hands over landmarks, head angles, action units and image, then
 * run and getPredictions follow. With inference_increment set, odd frames keep the previous gaze
 * instead. prefetch can start the network early from the previous record's landmarks and angles;
 * it leaves out the action units, which addData supplies later.
 */
#include "engine/KVGazeNetTask.h"

#include "components/KVActionUnitNetAPI.h"

#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

int KVGazeNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    gaze_ = std::make_unique<KVGazeNetAPI>();
    gaze_->set_nthreads(ctx ? ctx->component_threads() : 1);
    return gaze_->init();
}

void KVGazeNetTask::reset() {
    if (gaze_) gaze_->reset();
}

bool KVGazeNetTask::areDataRequirementsMet(SDKFaceData& cur, SDKFaceData&) {
    return cur.face_points.valid && cur.face_orientation.valid && cur.au_output.valid;
}

int KVGazeNetTask::addData(SDKFaceData& cur, SDKFaceData&, cv::Mat& image) {
    if (!gaze_) return KV_FAILURE;
    const KVFacePoints& p = cur.face_points;
    const KVActionUnitPredictions& au = cur.au_output;
    // What the component would refuse by throwing is reported as a failure of this face instead.
    if (p.x_66.size() != p.y_66.size() || p.x_66.size() < 48) {
        KV_ERROR(tag_, "Gaze needs at least 48 points, got %zu x and %zu y", p.x_66.size(), p.y_66.size());
        return KV_FAILURE;
    }
    if (au.class_names.empty() || au.class_names.size() != au.values.size()) {
        KV_ERROR(tag_, "Gaze needs the action units, got %zu names and %zu values", au.class_names.size(),
                 au.values.size());
        return KV_FAILURE;
    }
    // The component gets a bare pixel pointer with width, height and channels but no row stride,
    // so padded rows would be read as pixels.
    if (image.empty() || image.type() != CV_8UC3 || !image.isContinuous()) {
        KV_ERROR(tag_, "Gaze needs a packed 3-channel frame");
        return KV_FAILURE;
    }
    gaze_->set_face_points(p.x_66, p.y_66, p.left_eye_visible, p.right_eye_visible);
    gaze_->set_head_angles(cur.face_orientation.yaw, cur.face_orientation.pitch, cur.face_orientation.roll);
    gaze_->set_action_units(au.class_names, au.values);
    gaze_->set_image(static_cast<uint16_t>(image.cols), static_cast<uint16_t>(image.rows),
                     static_cast<uint16_t>(image.channels()), image.data);
    return 0;
}

bool KVGazeNetTask::areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat&) {
    // By now addData has already run. Frame 6 goes on to the network; frame 7 copies the previous
    // gaze into the record and returns false.
    if (ctx != nullptr && ctx->inference_increment && ctx->frame % 2 == 1) {
        cur.gaze = prev.gaze;
        return false;
    }
    return true;
}

bool KVGazeNetTask::prefetchDue(const SDKFaceData& prev) const {
    if (!gaze_ || !prev.face_points.valid || !prev.face_orientation.valid) return false;
    // Mirrors the odd-frame rule of areTimeRequirementsMet, but on the context kept by init.
    // Change both together, or the network is read ahead for frames that reuse the old gaze.
    return !(ctx_ != nullptr && ctx_->inference_increment && ctx_->frame % 2 == 1);
}

void KVGazeNetTask::prefetch(const SDKFaceData& prev, cv::Mat& image) {
    if (!prefetchDue(prev)) return;
    const KVFacePoints& p = prev.face_points;
    // The same limits as in addData, but without a log line, since nothing is lost here except
    // time.
    if (p.x_66.size() != p.y_66.size() || p.x_66.size() < 48) return;
    if (image.empty() || image.type() != CV_8UC3 || !image.isContinuous()) return;
    // The task reads the gaze only with the frame's action units, which a face with its nose or an
    // eye past the frame's edge does not get: no reading ahead for it.
    if (!KVActionUnitNetAPI::anchors_in_frame(p.x_68, p.y_68, image.cols, image.rows)) return;
    // A failure here costs only the head start: the task's own run computes and reports it.
    try {
        // The setters must come before the component's prefetch, which takes no arguments of its
        // own.
        gaze_->set_face_points(p.x_66, p.y_66, p.left_eye_visible, p.right_eye_visible);
        gaze_->set_head_angles(prev.face_orientation.yaw, prev.face_orientation.pitch, prev.face_orientation.roll);
        gaze_->set_image(static_cast<uint16_t>(image.cols), static_cast<uint16_t>(image.rows),
                         static_cast<uint16_t>(image.channels()), image.data);
        gaze_->prefetch();
    } catch (...) {
    }
}

// Without a component, before init, the result is 1 and not 0, so the missing network counts as a
// failure.
int KVGazeNetTask::run(cv::Mat&) { return gaze_ ? gaze_->run() : 1; }

int KVGazeNetTask::getPredictions(SDKFaceData& cur) {
    if (gaze_) gaze_->get_predictions(cur.gaze);
    return 0;
}

void KVGazeNetTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    if (gaze_) gaze_->overlay(width, height, channels, pixels);
}

}  // namespace tvk
