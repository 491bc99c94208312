#include "engine/KVFaceTrackNetTask.h"

#include <opencv2/core.hpp>

#include "engine/KVTaskUtils.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

int KVFaceTrackNetTask::init(SDKContext* ctx) {
    ctx_ = ctx;
    image_handed_ = false;
    tracker_ = std::make_unique<KVFaceTrackNetAPI>(KV_FACE_TRACK_MOBILENET_NIR, false, false);
    tracker_->set_track_bounding_box(true);
    const uint32_t threads = ctx ? ctx->nthreads : 0;
    tracker_->set_nthreads(static_cast<uint16_t>(threads == 0 ? 1 : threads));
    if (ctx && ctx->min_face_diagonal != 0) tracker_->set_min_face_diagonal(ctx->min_face_diagonal);
    init_code_ = tracker_->init();
    return init_code_;
}

void KVFaceTrackNetTask::reset() {
    if (tracker_) tracker_->reset();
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
    if (!tracker_) return 0;
    tracker_->set_face_coordinates(cv::saturate_cast<int16_t>(face_box_.x), cv::saturate_cast<int16_t>(face_box_.y),
                                   cv::saturate_cast<int16_t>(face_box_.width),
                                   cv::saturate_cast<int16_t>(face_box_.height));
    // The previous frame's landmarks place the next crop (the tracker keeps its own track).
    if (prev.face_points.valid) tracker_->set_points(prev.face_points.x_68, prev.face_points.y_68);
    return 0;
}

bool KVFaceTrackNetTask::areTimeRequirementsMet(SDKFaceData&, SDKFaceData&, SDKContext*, cv::Mat&) { return true; }

int KVFaceTrackNetTask::run(cv::Mat& image) {
    // A tracker that failed to start has no worker to hand the frame to.
    if (!tracker_ || init_code_ != 0) return KV_FAILURE;
    if (image.empty() || image.depth() != CV_8U || !image.isContinuous()) return KV_FAILURE;
    // The frame is shared with the tracker's worker, not copied: the engine keeps it unchanged until
    // the results are collected at the end of the pass.
    tracker_->set_image(static_cast<uint16_t>(image.cols), static_cast<uint16_t>(image.rows),
                        static_cast<uint16_t>(image.channels()), image.data);
    image_handed_ = true;
    return 0;
}

int KVFaceTrackNetTask::getPredictions(SDKFaceData& cur) {
    points_ = KVFacePoints{};
    orientation_ = KVFaceOrientation{};
    position_ = KVFacePosition{};
    // Only a frame that was handed to a running tracker has a result to wait for.
    if (image_handed_ && tracker_) tracker_->get_predictions(points_, orientation_, position_);
    image_handed_ = false;
    cur.face_points = points_;
    cur.face_orientation = orientation_;
    cur.face_position = position_;
    return 0;
}

void KVFaceTrackNetTask::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    if (tracker_) tracker_->overlay(width, height, channels, pixels);
}

}  // namespace tvk
