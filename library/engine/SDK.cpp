#include "engine/SDK.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "engine/KVActionUnitNetTask.h"
#include "engine/KVAttentionTask.h"
#include "engine/KVEmotionZonesTask.h"
#include "engine/KVMoodTask.h"
#include "engine/KVUserReidentificationTask.h"
#include "runtime/KVLog.h"
#include "runtime/KVResourceCache.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

namespace {

constexpr int kMaxFaces = 5;
constexpr float kMatchThreshold = 0.2f;
constexpr int kDuplicateTolerance = 3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

uint64_t wallClockMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Overlap of two boxes relative to the larger of each side; 0 for boxes without extent.
float overlapScore(const KVBoundingBox& p, const KVBoundingBox& d) {
    const int ox = std::max(std::min(p.x + p.width, d.x + d.width) - std::max(p.x, d.x), 0);
    const int oy = std::max(std::min(p.y + p.height, d.y + d.height) - std::max(p.y, d.y), 0);
    const int mw = std::max(p.width, d.width);
    const int mh = std::max(p.height, d.height);
    if (mw <= 0 || mh <= 0) return 0.0f;
    return (static_cast<float>(ox) / static_cast<float>(mw)) * (static_cast<float>(oy) / static_cast<float>(mh));
}

struct FaceWithIndex {
    KVBoundingBox box;
    size_t id_index;  // entry in the engine's detection face ids
};

// The first candidate with the highest score above the match threshold, or -1.
int bestMatch(const KVBoundingBox& box, const std::vector<FaceWithIndex>& candidates) {
    int best = -1;
    float best_score = 0.0f;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const float score = overlapScore(box, candidates[i].box);
        if (best < 0 || score > best_score) {
            best = static_cast<int>(i);
            best_score = score;
        }
    }
    return best >= 0 && best_score > kMatchThreshold ? best : -1;
}

struct FacePipelineAndFrameData {
    FacePipeline* pipeline;
    SDKFaceData record;
};

struct TaskObjects {
    std::shared_ptr<ThreadPoolTaskHandle> handle;
    int code = 1;         // stays 1 when the job never finishes normally
    bool shared = false;  // the pass is shared with a side job
    std::shared_ptr<ThreadPoolTaskHandle> side;
};

}  // namespace

SDK::SDK() : SDK(SDKFactories::product()) {}

SDK::SDK(SDKFactories factories)
    : factories_(std::move(factories)),
      reid_task_(factories_.reid_task ? factories_.reid_task() : nullptr),
      pipelines_(factories_.face_task ? factories_.face_task : FaceTaskFactory(createFaceTask)),
      audio_task_(factories_.audio_task ? factories_.audio_task() : nullptr) {
    if (!factories_.pacing_now) factories_.pacing_now = [] { return std::chrono::steady_clock::now(); };
    if (!factories_.pacing_sleep) factories_.pacing_sleep = SDKFactories::product().pacing_sleep;
    last_loop_time_ = factories_.pacing_now();
    over_sleeps_.fill(kNaN);
    loop_timestamps_.fill(kNaN);
    neutral_data_directory_ = get_default_user_data_directory();
}

SDK::~SDK() {
    if (neutral_loaded_ && save_persistent_neutral_data() != 0)
        KV_ERROR(tag_, "There was an error saving persistent neutral data on SDK shutdown.");
    pool_.stopAndCancelRemainingTasks(true);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

int SDK::init() {
    // Every face slot reads the same embedded tables: each is decrypted once for the whole init.
    KVResourceCache::Scope tables;
    initialised_ = false;
    init_error_.clear();
    // A results file still open is finished (with its identity rewrite) before its writer goes.
    if (csv_writer_ && csv_writer_->is_writing()) csv_writer_->stop_write();
    csv_writer_ = factories_.csv_writer ? factories_.csv_writer() : nullptr;
    overlay_renderer_ = factories_.overlay_renderer ? factories_.overlay_renderer() : nullptr;

    neutral_loaded_ = load_persistent_neutral_data() == 0;
    if (!neutral_loaded_) return 1;

    // The detector of an earlier init goes only once its successor is initialised, so that the
    // successor shares its network's session instead of decrypting the model again.
    const std::unique_ptr<FaceDetector> previous_detector = std::move(detector_);
    detector_ = factories_.detector ? factories_.detector(detector_type_) : nullptr;
    if (!detector_) {
        KV_ERROR(tag_, "Face Detector not initialized");
        init_error_ = "Face detector could not be initialised (code 1).";
        return 1;
    }
    if (detector_type_ == 3 || detector_type_ == 4) detector_->set_nthreads(1);
    const int detector_code = detector_->init();
    if (detector_code != 0) {
        init_error_ = "Face detector could not be initialised (code " + std::to_string(detector_code) + ").";
        return detector_code;
    }

    const int code = initPipelines();
    initialised_ = code == 0;
    if (code != 0) init_error_ = "Face pipelines could not be initialised (code " + std::to_string(code) + ").";
    return code;
}

int SDK::initPipelines() {
    // A failing re-identification component is not reported; the next init tries again.
    if (reid_task_) reid_task_->init(&ctx_);

    int code = 0;
    if (pipelines_.size() == 0) {
        code = pipelines_.init(static_cast<size_t>(ctx_.max_faces), &ctx_);
    } else {
        code = pipelines_.retryFailedPipelines(&ctx_);
    }
    if (code != 0) {
        KV_ERROR(tag_, "Failed to initialize pipelines with error code: %d", code);
        return code;
    }
    if (!pool_.isRunning()) pool_.start(factories_.pool_threads > 0 ? factories_.pool_threads : 4);
    // The audio task is kept across inits; a failing audio component is not reported, and the next
    // init tries it again.
    if (audio_task_ && !audio_task_->initialised()) audio_task_->init(&ctx_);
    if (ctx_.max_faces > 1) detector_->set_maximum_number_faces(std::max<int>(5, static_cast<int>(ctx_.max_faces)));
    return 0;
}

void SDK::reset() {
    pipelines_.reset();
    video_fps_ = 0.0f;
    last_loop_time_ = factories_.pacing_now();
    current_frame_ = cv::Mat();
    current_frame_owned_ = false;
    over_sleeps_.fill(kNaN);
    loop_timestamps_.fill(kNaN);
    ctx_.frame = 0;
    if (csv_writer_) csv_writer_->stop_write();
    csv_writer_ = factories_.csv_writer ? factories_.csv_writer() : nullptr;
    detection_ = KVFaceDetection{};
    detection_face_ids_.clear();
    last_detection_frame_ = 0;
    detected_this_frame_ = false;
    if (detector_) detector_->reset();
    if (reid_task_) {
        reid_task_->reset();
        proposeNeutralFaces();
    }
    if (audio_task_) audio_task_->reset();
    audio_predictions_ = KVAVADPredictions{};
}

// ---------------------------------------------------------------------------------------------
// Settings

int SDK::set_max_faces_to_track(const int& n) {
    if (n > kMaxFaces) {
        KV_ERROR(tag_, "NUMBER OF FACE TRACKED REQUESTED EXCEEDS MAXIMUM OF %d", kMaxFaces);
        return 1;
    }
    if (n < 1) {
        KV_ERROR(tag_, "NUMBER OF FACE TRACKED CANNOT BE SMALLER THAN 1");
        return 1;
    }
    ctx_.max_faces = static_cast<uint64_t>(n);
    return 0;
}

bool SDK::is_fps_valid(const float& fps) { return fps == 10.0f || fps == 30.0f || fps == 60.0f; }

void SDK::set_video_fps(const float& fps) {
    if (!std::isfinite(fps) || fps <= 0.0f) {
        // A rate that cannot time frames: timestamps come from the clock instead.
        KV_WARN(tag_, "Invalid video frame rate (%f), frame timestamps will come from the clock", fps);
        video_fps_ = 0.0f;
        return;
    }
    video_fps_ = fps;
    if (!is_fps_valid(fps)) KV_WARN(tag_, "The video frame rate is untested and may cause audio issues");
}

void SDK::set_min_process_time(const float& ms) { min_process_time_ = ms; }

void SDK::set_min_face_diagonal(const uint16_t& px) { ctx_.min_face_diagonal = px; }

void SDK::set_inference_increment_enabled(const bool& on) { ctx_.inference_increment = on; }

void SDK::set_percentile_target(const float& p) {
    for (size_t i = 0; i < pipelines_.size(); ++i)
        if (auto* task = pipelines_.at(i).getTaskByType<KVActionUnitNetTask>()) task->init_filters(p);
}

void SDK::set_neutral_mood(float valence, float arousal) {
    ctx_.neutral_valence = valence;
    ctx_.neutral_arousal = arousal;
}

void SDK::retrieve_mood(float& mood, bool& valid) {
    mood = 0.0f;
    valid = false;
    if (pipelines_.size() == 0) return;
    auto* task = pipelines_.at(0).getTaskByType<KVMoodTask>();
    if (task == nullptr) return;
    float m = 0.0f;
    bool v = false;
    if (task->estimate(m, v) != 0) return;
    mood = m;
    valid = v;
    if (v) task->reset_estimator();
}

int SDK::load_object_mappings(const std::string& path) {
    ctx_.object_mappings_path = path;
    for (size_t i = 0; i < pipelines_.size(); ++i) {
        auto* task = pipelines_.at(i).getTaskByType<KVAttentionTask>();
        if (task == nullptr) continue;
        const int code = task->load_object_mappings(path);
        if (code != 0) return code;
    }
    return 0;
}

int SDK::load_camera_calibration(const std::string& path) {
    for (size_t i = 0; i < pipelines_.size(); ++i) {
        auto* task = pipelines_.at(i).getTaskByType<KVAttentionTask>();
        if (task == nullptr) continue;
        const int code = task->load_camera_calibration(path);
        if (code != 0) return code;
    }
    return 0;
}

void SDK::set_look_ahead_angles(float first, float second) {
    ctx_.look_ahead_angles = {first, second};
    for (size_t i = 0; i < pipelines_.size(); ++i)
        if (auto* task = pipelines_.at(i).getTaskByType<KVAttentionTask>()) task->set_look_ahead_angles(first, second);
}

void SDK::set_camera_transform(float t0, float t1, float t2, float t3, float t4, float t5) {
    ctx_.camera_transform = {t0, t1, t2, t3, t4, t5};
    for (size_t i = 0; i < pipelines_.size(); ++i)
        if (auto* task = pipelines_.at(i).getTaskByType<KVAttentionTask>())
            task->set_camera_transform(t0, t1, t2, t3, t4, t5);
}

void SDK::get_emotion_zones(std::vector<std::string>& labels) {
    if (pipelines_.size() == 0) return;
    if (auto* task = pipelines_.at(0).getTaskByType<KVEmotionZonesTask>()) task->get_emotion_zones(labels);
}

int SDK::add_emotion_zone(const std::string& label, float valence, float arousal, float valence_spread,
                          float arousal_spread) {
    int result = 0;
    for (size_t i = 0; i < pipelines_.size(); ++i) {
        auto* task = pipelines_.at(i).getTaskByType<KVEmotionZonesTask>();
        if (task == nullptr || task->add_emotion_zone(label, valence, arousal, valence_spread, arousal_spread) != 0)
            result = 1;
    }
    return result;
}

int SDK::remove_emotion_zone(const std::string& label) {
    int result = 0;
    for (size_t i = 0; i < pipelines_.size(); ++i) {
        auto* task = pipelines_.at(i).getTaskByType<KVEmotionZonesTask>();
        if (task == nullptr || task->remove_emotion_zone(label) != 0) result = 1;
    }
    return result;
}

int SDK::load_emotion_zones_config(const std::string& path) {
    int result = 0;
    for (size_t i = 0; i < pipelines_.size(); ++i) {
        auto* task = pipelines_.at(i).getTaskByType<KVEmotionZonesTask>();
        if (task == nullptr || task->load_emotion_zones_config(path) != 0) result = 1;
    }
    return result;
}

void SDK::set_overlay_canvas_size(int width, int height) {
    overlay_canvas_width_ = width;
    overlay_canvas_height_ = height;
}

// ---------------------------------------------------------------------------------------------
// Frames

void SDK::set_image(cv::Mat& image, const float&) { takeFrame(image, false); }

void SDK::set_owned_image(cv::Mat image) { takeFrame(image, true); }

void SDK::takeFrame(cv::Mat& image, bool owned) {
    // An empty image (the facade's answer to a pixel layout it does not know) only clears the
    // current frame, so the next run reports it and the frame history stays as it was.
    if (image.empty()) {
        current_frame_ = cv::Mat();
        current_frame_owned_ = false;
        return;
    }
    if (!current_frame_.empty()) {
        // The previous frame must not change under the tasks that read it. The engine's own frame
        // (the facade's copy of the caller's image) cannot change: it becomes the previous frame as
        // it is. Pixels a caller handed over may change after the call: they are copied.
        // The frame before (always the engine's own pixels) may be written over once nothing
        // holds it any more.
        cv::Mat older = std::move(previous_frame_);
        previous_frame_ = current_frame_owned_ ? std::move(current_frame_) : current_frame_.clone();
        if (!older.empty()) {
            spare_frames_[1] = std::move(spare_frames_[0]);
            spare_frames_[0] = std::move(older);
        }
    }
    current_frame_ = owned ? std::move(image) : image;
    current_frame_owned_ = owned;
}

cv::Mat SDK::frameBuffer(int rows, int cols, int type) {
    // A frame older than the previous one whose pixels nobody holds any more (tasks keep a frame
    // they read until their next frame) is written over instead of allocating a new one.
    for (cv::Mat& spare : spare_frames_) {
        if (!spare.empty() && spare.rows == rows && spare.cols == cols && spare.type() == type &&
            spare.isContinuous() && spare.u != nullptr && spare.u->refcount == 1) {
            cv::Mat buffer = std::move(spare);
            spare = cv::Mat();
            return buffer;
        }
    }
    return cv::Mat(rows, cols, type);
}

int SDK::set_audio(const uint8_t* data, const int& length, const int& sampleRate, const int& channels,
                   const int& bytesPerSample) {
    if (!audio_task_) {
        KV_ERROR(tag_, "Audio voice activity is not part of this engine");
        return KV_FAILURE;
    }
    // A refused chunk leaves the audio-present flag as it was; too little audio for a block yet is
    // not a failure.
    const int code = audio_task_->set_audio(data, length, sampleRate, channels, bytesPerSample);
    return code == KV_NOT_READY ? KV_OK : code;
}

int SDK::run() {
    const auto start = std::chrono::steady_clock::now();
    uint64_t timestamp = 0;
    if (video_fps_ != 0.0f) {
        const float ms = 1000.0f / video_fps_ * static_cast<float>(ctx_.frame);
        timestamp = ms < 18446744073709551615.0f ? static_cast<uint64_t>(ms) : std::numeric_limits<uint64_t>::max();
    } else {
        timestamp = wallClockMs();
    }
    if (!initialised_) return KV_NOT_INITIALISED;
    if (current_frame_.empty()) {
        // Bad input, not an engine that is not initialised: the caller must be able to tell them apart.
        KV_ERROR(tag_, "No image to process: set an image before run");
        return KV_FAILURE;
    }

    const int code = runPipelines(current_frame_, timestamp);
    write_data(static_cast<uint16_t>(current_frame_.rows), static_cast<uint16_t>(current_frame_.cols));

    const uint64_t processing = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    last_processing_time_ = processing;
    total_processing_time_ += processing;
    processing_times_.push(processing);
    KV_INFO(tag_, "Processing time for frame %d with %d faces: %.3f ms (mean of all frames %.3f ms)",
            static_cast<int>(ctx_.frame), static_cast<int>(pipelines_.getActivePipelines().size()),
            static_cast<double>(processing) / 1000.0,
            static_cast<double>(total_processing_time_ / (ctx_.frame + 1)) / 1000.0);

    sleep();

    ctx_.frame += 1;
    if (ctx_.frame == std::numeric_limits<uint64_t>::max()) {
        ctx_.frame = 0;
        last_detection_frame_ = 0;
    }
    return code == KV_NOT_READY ? 0 : code;
}

int64_t SDK::newFaceId() {
    const int64_t id = -static_cast<int64_t>(face_id_counter_ + 1);
    face_id_counter_ += 1;
    return id;
}

int SDK::runPipelines(cv::Mat& frame, unsigned long long timestamp) {
    const uint64_t F = ctx_.frame;
    const uint64_t M = ctx_.max_faces;

    // 1. Faces the trackers lost on the last frame stop being followed.
    pipelines_.movePipelinesWithoutFaceData();

    // 2. Detection schedule (the last detection frame never lies ahead of the counter).
    const size_t A = pipelines_.getActivePipelines().size();
    const uint64_t since = F - last_detection_frame_;
    const bool detect = F == 0 || (since >= 5 && A == 0) || (A < M && since >= 20);
    detected_this_frame_ = detect;

    int code = 0;
    std::vector<FaceWithIndex> candidates;
    if (detect) {
        // 3. Detection.
        last_detection_frame_ = F;
        last_detection_time_ = std::chrono::steady_clock::now();
        detection_ = KVFaceDetection{};
        cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
        code = detector_->detect(static_cast<uint16_t>(packed.cols), static_cast<uint16_t>(packed.rows),
                                 static_cast<uint16_t>(packed.channels()), packed.data, detection_);
        detection_face_ids_.assign(detection_.boxes.size(), 0);
        if (detection_.valid)
            for (size_t i = 0; i < detection_.boxes.size(); ++i) candidates.push_back({detection_.boxes[i], i});
    } else {
        code = A == 0 ? KV_NO_FACE : KV_OK;
    }

    std::vector<KVBoundingBox> assigned;

    // 4. Followed faces take the detection that overlaps them best.
    for (FacePipeline* p : pipelines_.getActivePipelines()) {
        const SDKFaceData& completed = p->getCompletedFrameData();
        const int best = bestMatch(completed.tracked_box, candidates);
        if (best >= 0) {
            assigned.push_back(candidates[best].box);
            detection_face_ids_[candidates[best].id_index] = completed.face_id;
            candidates.erase(candidates.begin() + best);
        } else {
            assigned.push_back(KVBoundingBox{});
        }
    }

    // 5. Faces lost a moment ago come back to the pipeline that knew them.
    const std::vector<FacePipeline*> inactive(pipelines_.getInactivePipelines().begin(),
                                              pipelines_.getInactivePipelines().end());
    for (FacePipeline* p : inactive) {
        if (candidates.empty()) break;
        const SDKFaceData& last_good = p->getPreviousCompletedFrameData();
        if (last_good.frame_index + static_cast<uint64_t>(revival_window_) < F) continue;
        const int best = bestMatch(last_good.tracked_box, candidates);
        if (best < 0) continue;
        assigned.push_back(candidates[best].box);
        detection_face_ids_[candidates[best].id_index] = last_good.face_id;
        pipelines_.markAsActive(p);
        // The detection only overlaps where the face was: whoever it is, a confirmed identity is
        // checked again before it is trusted for long.
        SDKFaceData& completed = p->getCompletedFrameData();
        if (completed.reid_confirmed) completed.reid_check_pending = true;
        candidates.erase(candidates.begin() + best);
    }

    // 6. New faces, largest first, while pipelines are allowed.
    std::stable_sort(candidates.begin(), candidates.end(), [](const FaceWithIndex& a, const FaceWithIndex& b) {
        return static_cast<int64_t>(a.box.width) * a.box.height > static_cast<int64_t>(b.box.width) * b.box.height;
    });
    for (const FaceWithIndex& c : candidates) {
        if (pipelines_.getActivePipelines().size() >= M) break;
        if (pipelines_.getInactivePipelines().empty()) continue;
        FacePipeline* p = pipelines_.getInactivePipelines().front();
        p->reset();
        assigned.push_back(c.box);
        pipelines_.markAsActive(p);
        const int64_t id = newFaceId();
        detection_face_ids_[c.id_index] = id;
        p->getCompletedFrameData().face_id = id;
    }

    // 7. Detected faces nobody follows still get an id (they are written as placeholder rows).
    for (int64_t& id : detection_face_ids_)
        if (id == 0) id = newFaceId();

    // 8. This frame's record of every followed face.
    std::vector<FacePipelineAndFrameData> faces;
    size_t i = 0;
    for (FacePipeline* p : pipelines_.getActivePipelines()) {
        const SDKFaceData& completed = p->getCompletedFrameData();
        FacePipelineAndFrameData entry{p, SDKFaceData{}};
        SDKFaceData& r = entry.record;
        r.pipeline_frame = completed.pipeline_frame + 1;
        r.face_id = completed.face_id;
        r.reid = completed.reid;
        r.reid_excluded_ids = completed.reid_excluded_ids;
        r.timestamp_ms = timestamp;
        r.frame_index = F;
        // A box counts when it has an area; a face at the image's left or top edge has x or y 0.
        if (i < assigned.size() && assigned[i].width > 0 && assigned[i].height > 0) {
            r.detection_valid = true;
            r.detection_box = assigned[i];
            r.detection_boxes = {assigned[i]};
        }
        faces.push_back(std::move(entry));
        ++i;
    }

    // 9. No face found on a detection frame is only reported while nobody is followed.
    if (code == KV_NO_FACE) code = faces.empty() ? KV_NO_FACE : KV_OK;

    // 10. Two pipelines on the same face: both let go.
    auto boxOf = [](const FacePipelineAndFrameData& f) {
        const SDKFaceData& completed = f.pipeline->getCompletedFrameData();
        if (f.record.detection_valid) return f.record.detection_box;
        if (completed.has_tracked_box()) return completed.tracked_box;
        if (completed.detection_valid) return completed.detection_box;
        return KVBoundingBox{};
    };
    for (size_t a = 0; a < faces.size(); ++a) {
        for (size_t b = a + 1; b < faces.size(); ++b) {
            const KVBoundingBox p = boxOf(faces[a]);
            const KVBoundingBox q = boxOf(faces[b]);
            if (std::abs(p.x - q.x) <= kDuplicateTolerance && std::abs(p.y - q.y) <= kDuplicateTolerance &&
                std::abs((p.x + p.width) - (q.x + q.width)) <= kDuplicateTolerance &&
                std::abs((p.y + p.height) - (q.y + q.height)) <= kDuplicateTolerance) {
                pipelines_.markAsInactive(faces[a].pipeline);
                pipelines_.markAsInactive(faces[b].pipeline);
                KV_WARN(tag_,
                        "Two active pipelines are attempting to track the same face. Pipeline %zu and Pipeline %zu.",
                        static_cast<size_t>(faces[a].pipeline->getPipelineId()),
                        static_cast<size_t>(faces[b].pipeline->getPipelineId()));
            }
        }
    }
    faces.erase(std::remove_if(faces.begin(), faces.end(),
                               [&](const FacePipelineAndFrameData& f) { return !pipelines_.isActive(f.pipeline); }),
                faces.end());

    // 11. One job per face on the pool; wait for all of them in submission order. A job hands the
    // frame to its face's tracker and runs the other tasks; the tracker's result is collected here,
    // after the job, so that a worker never sits waiting for a tracker while another face's job
    // (and so its tracker) waits for a worker.
    // A face whose gaze is due shares its pass with a side job that runs the gaze network ahead
    // of its task (the pass's lead job meanwhile computes the action units), so that one face's
    // even frame uses two workers. Every lead job is queued before any side job: the longest jobs
    // start first, and neither job of a pass ever waits for the other.
    std::vector<TaskObjects> jobs(faces.size());
    for (size_t k = 0; k < faces.size(); ++k) {
        FacePipelineAndFrameData* f = &faces[k];
        TaskObjects* job = &jobs[k];
        job->shared = split_jobs_ && f->pipeline->beginSharedPass(f->record);
        if (job->shared) {
            job->handle =
                pool_.addTask([f, &frame, this] { f->pipeline->runLeadJob(f->record, frame, previous_frame_); });
        } else {
            job->handle = pool_.addTask(
                [f, job, &frame, this] { job->code = f->pipeline->runTasks(f->record, frame, previous_frame_); });
        }
        if (!job->handle)
            KV_ERROR(tag_, "The thread pool did not take the job of pipeline %d", f->pipeline->getPipelineId());
    }
    for (size_t k = 0; k < faces.size(); ++k) {
        if (!jobs[k].shared || !jobs[k].handle) continue;
        FacePipelineAndFrameData* f = &faces[k];
        jobs[k].side = pool_.addTask([f, &frame, this] { f->pipeline->runSideJob(f->record, frame, previous_frame_); });
    }
    for (size_t k = 0; k < faces.size(); ++k) {
        TaskObjects& job = jobs[k];
        if (job.handle) {
            job.handle->waitForTaskToComplete();
            bool failed = job.handle->hasFailed();
            if (job.shared) {
                if (job.side) {
                    job.side->waitForTaskToComplete();
                    failed = failed || job.side->hasFailed();
                } else if (!failed) {
                    // The pool took the lead job but not the side job: its part runs here.
                    try {
                        faces[k].pipeline->runSideJob(faces[k].record, frame, previous_frame_);
                    } catch (...) {
                        failed = true;
                    }
                }
                if (!failed) job.code = faces[k].pipeline->sharedPassCode();
            }
            // A job that threw stopped in the middle of its pass: start the next frame afresh.
            if (failed) {
                job.code = 1;
                faces[k].pipeline->abortPass();
            } else {
                faces[k].pipeline->completePass(faces[k].record);
            }
        }
        code = fold(code, job.code);
    }

    // 12. Re-identification of every face, under the shared task's lock. When several faces are
    // due on this frame, their descriptors are computed ahead on the pool, all at once; the runs
    // below, one face after another, take them instead of running the network again.
    bool reid_ran = false;
    if (reid_task_) {
        // Descriptors computed ahead are good for this frame only, however it ends.
        struct Discard {
            KVUserReidentificationTask* task = nullptr;
            ~Discard() {
                if (task == nullptr) return;
                KVTask::LockHandle lock = task->acquireLock();
                task->discardDescriptors();
            }
        } discard;
        auto* reid = split_jobs_ ? dynamic_cast<KVUserReidentificationTask*>(reid_task_.get()) : nullptr;
        if (reid != nullptr) {
            KVTask::LockHandle lock = reid->acquireLock();
            std::vector<FacePipelineAndFrameData*> due;
            for (FacePipelineAndFrameData& f : faces)
                if (reid->wouldRun(f.record, f.pipeline->getCompletedFrameData())) due.push_back(&f);
            if (due.size() >= 2 && reid->prepareDescriptors(due.size()) == 0) {
                discard.task = reid;
                std::vector<std::shared_ptr<ThreadPoolTaskHandle>> handles;
                for (size_t k = 0; k < due.size(); ++k) {
                    const FacePipelineAndFrameData* f = due[k];
                    auto handle = pool_.addTask([reid, k, f, &frame] { reid->computeDescriptor(k, f->record, frame); });
                    if (handle) {
                        handles.push_back(std::move(handle));
                    } else {
                        reid->computeDescriptor(k, f->record, frame);
                    }
                }
                for (auto& handle : handles) handle->waitForTaskToComplete();
            }
        }
        for (FacePipelineAndFrameData& f : faces) {
            int c = 0;
            bool data_ok = false;
            {
                KVTask::LockHandle lock = reid_task_->acquireLock();
                SDKFaceData& prev = f.pipeline->getCompletedFrameData();
                data_ok = reid_task_->areDataRequirementsMet(f.record, prev);
                if (data_ok) {
                    c = reid_task_->addData(f.record, prev, frame);
                    if (c == 0 && reid_task_->areTimeRequirementsMet(f.record, prev, &ctx_, frame)) {
                        c = reid_task_->run(frame);
                        reid_ran = true;
                        if (c == 0) c = reid_task_->getPredictions(f.record);
                    }
                }
            }
            if (data_ok) code = fold(code, c);
        }
    }

    // 13. Identities held by several faces are settled across the frame.
    if (reid_ran) {
        std::vector<SDKFaceData*> records;
        for (FacePipelineAndFrameData& f : faces) records.push_back(&f.record);
        reconcileIdentities(records);
    }

    // 14. Publication.
    for (FacePipelineAndFrameData& f : faces) {
        SDKFaceData& r = f.record;
        const KVFacePoints& pts = r.face_points;
        if (pts.valid && !pts.x_66.empty() && !pts.y_66.empty()) {
            const auto [min_x, max_x] = std::minmax_element(pts.x_66.begin(), pts.x_66.end());
            const auto [min_y, max_y] = std::minmax_element(pts.y_66.begin(), pts.y_66.end());
            r.tracked_box = KVBoundingBox{static_cast<int32_t>(*min_x), static_cast<int32_t>(*min_y),
                                          static_cast<int32_t>(*max_x - *min_x), static_cast<int32_t>(*max_y - *min_y)};
        } else if (r.detection_valid) {
            r.tracked_box = r.detection_box;
        } else {
            r.tracked_box = KVBoundingBox{};
        }
        if (r.reid_refused) {
            // Another person than the one this face was: from here on a face of its own, so that
            // the results file does not give one person's identity to the other's rows.
            const int64_t before = r.face_id;
            r.face_id = newFaceId();
            for (int64_t& id : detection_face_ids_)
                if (id == before) id = r.face_id;
        }
        if (pts.valid && r.reid.valid && r.reid_predicted && r.reid.current_identity_number >= 1) {
            if (FacePipeline* known = pipelines_.getInactivePipelineWithUserID(r.reid.current_identity_number))
                pipelines_.reviveInactivePipeline(known, f.pipeline, r);
        }
        f.pipeline->setCompletedFrameData(r);
    }

    // 15. Audio voice activity, once for all faces.
    if (!pipelines_.getActivePipelines().empty()) code = fold(code, runAudio());
    readAudioPredictions();

    return code;
}

void SDK::sleep() {
    auto now = factories_.pacing_now();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_loop_time_).count();
    const float m = min_process_time_;
    int64_t requested = 0;
    double actual = 0.0;
    double average = kNaN;
    bool behind = false;
    if (m > 0.0f) {
        const int64_t target = static_cast<int64_t>(m * 1000.0f);
        const int64_t remaining = target - elapsed;
        behind = remaining < 0;
        if (remaining > 0) {
            if (over_sleeps_.count > 0) {
                float sum = 0.0f;
                for (double v : over_sleeps_.values) sum += static_cast<float>(v);
                average = static_cast<double>(sum) / static_cast<double>(over_sleeps_.count);
            }
            requested = static_cast<int64_t>(static_cast<double>(remaining) - (std::isnan(average) ? 0.0 : average));
            if (requested <= 0) {
                requested = 0;
                actual = 0.0;
                behind = false;
            } else {
                const auto before = factories_.pacing_now();
                factories_.pacing_sleep(std::chrono::microseconds(requested));
                now = factories_.pacing_now();
                actual =
                    static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now - before).count());
                const double over = actual - static_cast<double>(requested);
                if (over < 0.0 || over > 100000.0) {
                    over_sleeps_.fill(kNaN);
                } else {
                    over_sleeps_.push(over);
                }
                behind = false;
            }
        } else {
            average = kNaN;
        }
    }

    loop_timestamps_.push(
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) /
        1000.0);

    const size_t n = loop_timestamps_.count;
    const double newest = loop_timestamps_.newest();
    const double oldest = loop_timestamps_.oldest();
    const double rate = (n < 3 || !(newest > oldest)) ? kNaN : static_cast<double>(n - 1) * 1000.0 / (newest - oldest);

    last_loop_time_ = now;
    // The pacing line is only put together when it will be printed.
    if (KVLogAPI::GetKVLogLevel() < KV_LOG_INFO) return;
    std::ostringstream line;
    line << std::fixed << std::setprecision(3);
    line << "Thread pacing: "
         << "Status: "
         << (m == 0.0f ? "UNCAPPED"
             : behind  ? "BEHIND"
                       : "ON TIME");
    line << ", target time: " << m;
    line << ", total thread loop: " << static_cast<double>(elapsed) / 1000.0;
    line << ", of which SDK time: " << static_cast<double>(last_processing_time_) / 1000.0;
    line << ", requested sleep: " << static_cast<double>(requested) / 1000.0;
    line << ", actual sleep: " << (actual < 1.0 ? 0.0 : actual / 1000.0);
    line << ", avg. over sleep: " << (std::isnan(average) ? 0.0 : average / 1000.0);
    line << ", FPS over " << n << " frames [" << (n - 1) << "/(timestamp" << n << "-timestamp1)]: " << rate;
    KV_INFO(tag_, "%s", line.str().c_str());
}

// ---------------------------------------------------------------------------------------------
// Results file

void SDK::set_output_path(const std::string& path) {
    if (!csv_writer_) {
        KV_WARN(tag_, "No results writer before init: output path %s ignored", path.c_str());
        return;
    }
    csv_writer_->set_output_path(path);
}

int SDK::start_write(const KVCSVConfig& config) {
    csv_config_ = config;
    if (!initialised_ || !csv_writer_) return 1;
    csv_writer_->set_config(config);
    const int result = csv_writer_->start_write();

    std::vector<std::string> labels;
    std::vector<std::string> au_names;
    if (pipelines_.size() > 0) {
        if (auto* zones = pipelines_.at(0).getTaskByType<KVEmotionZonesTask>()) zones->get_emotion_zones(labels);
        if (auto* aus = pipelines_.at(0).getTaskByType<KVActionUnitNetTask>()) au_names = aus->classNames();
    } else {
        KVEmotionZonesTask zones;
        zones.init(&ctx_);
        zones.get_emotion_zones(labels);
        KVActionUnitNetTask aus;
        aus.init(&ctx_);
        au_names = aus.classNames();
    }
    csv_writer_->write_header(labels, au_names);
    return result;
}

void SDK::stop_write() {
    if (csv_writer_) csv_writer_->stop_write();
}

void SDK::write_data(const uint16_t& rows, const uint16_t& cols) {
    if (!csv_writer_) return;
    std::vector<SDKFaceData> faces;
    for (FacePipeline* p : pipelines_.getActivePipelines()) faces.push_back(p->getCompletedFrameData());
    if (detected_this_frame_) {
        for (size_t k = 0; k < detection_.boxes.size() && k < detection_face_ids_.size(); ++k) {
            if (faces.size() >= ctx_.max_faces) break;
            const int64_t id = detection_face_ids_[k];
            if (std::any_of(faces.begin(), faces.end(), [&](const SDKFaceData& f) { return f.face_id == id; }))
                continue;
            SDKFaceData placeholder;
            placeholder.face_id = id;
            placeholder.detection_box = detection_.boxes[k];
            placeholder.tracked_box = detection_.boxes[k];
            placeholder.emotion_zone_confidence = 0.0f;
            faces.push_back(std::move(placeholder));
        }
    }
    if (faces.empty()) {
        SDKFaceData blank;
        blank.emotion_zone_confidence = 0.0f;
        faces.push_back(std::move(blank));
    }
    const uint64_t frame_index = ctx_.frame;
    csv_writer_->write_data(CSVData{rows, cols, frame_index, faces, audio_predictions_});
}

// ---------------------------------------------------------------------------------------------
// Neutral-face store and enrolment: SDKNeutralData.cpp

// ---------------------------------------------------------------------------------------------
// Results

void SDK::overlay(cv::Mat& image, bool fit_to_canvas) {
    // Before init there is nothing to draw (and no renderer to draw with).
    if (!initialised_ || image.empty()) return;
    if (image.type() != CV_8UC3 && image.type() != CV_8UC4) return;
    // 1. Canvas: the frame letter-boxed into the canvas size; coordinates follow.
    double s = 1.0;
    cv::Point offset(0, 0);
    if (fit_to_canvas && overlay_canvas_width_ > 0 && overlay_canvas_height_ > 0) {
        s = std::min(static_cast<double>(overlay_canvas_width_) / image.cols,
                     static_cast<double>(overlay_canvas_height_) / image.rows);
        const cv::Size fitted(std::max(1, static_cast<int>(s * image.cols)),
                              std::max(1, static_cast<int>(s * image.rows)));
        cv::Mat scaled;
        cv::resize(image, scaled, fitted, 0, 0, cv::INTER_LINEAR);
        // Built without matrix expressions, whose lazily made shared operators race between engines.
        overlay_images_[0] = cv::Mat(overlay_canvas_height_, overlay_canvas_width_, image.type(), cv::Scalar::all(0));
        offset = cv::Point((overlay_canvas_width_ - fitted.width) / 2, (overlay_canvas_height_ - fitted.height) / 2);
        const cv::Rect place = cv::Rect(offset, fitted) & cv::Rect(0, 0, overlay_canvas_width_, overlay_canvas_height_);
        scaled(cv::Rect(0, 0, place.width, place.height)).copyTo(overlay_images_[0](place));
        image = overlay_images_[0];
    }
    auto mapBox = [&](KVBoundingBox& b) {
        b.x = static_cast<int32_t>(b.x * s + offset.x);
        b.y = static_cast<int32_t>(b.y * s + offset.y);
        b.width = static_cast<int32_t>(b.width * s);
        b.height = static_cast<int32_t>(b.height * s);
    };
    auto mapPoints = [&](std::vector<float>& xs, std::vector<float>& ys) {
        for (auto& x : xs) x = static_cast<float>(x * s + offset.x);
        for (auto& y : ys) y = static_cast<float>(y * s + offset.y);
    };

    // 2. Boxes of the last detection, fading out over half a second.
    const double since_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last_detection_time_).count();
    const double fade = 1.0 - std::min(std::max(since_ms, 0.0) / 500.0, 1.0);
    const int box_thickness = static_cast<int>(3 * fade);
    if (fade > 0.0 && box_thickness >= 1 && detection_.valid && !detection_.boxes.empty()) {
        // The outlines are drawn on a copy and blended in with the fading opacity.
        cv::Mat layer = image.clone();
        for (KVBoundingBox b : detection_.boxes) {
            mapBox(b);
            cv::rectangle(layer, cv::Rect(b.x, b.y, b.width, b.height), cv::Scalar(255, 255, 255, 255), box_thickness,
                          cv::LINE_8);
        }
        cv::addWeighted(layer, fade, image, 1.0 - fade, 0.0, image);
    }

    // 3. Pipeline labels.
    int i = 0;
    for (FacePipeline* p : pipelines_.getActivePipelines()) {
        KVBoundingBox box = p->getCompletedFrameData().tracked_box;
        std::string text = "PIPELINE " + std::to_string(p->getPipelineId());
        cv::Point at(100, 100 + 40 * i);
        if (box.x == 0) {
            text += " NO_BB_DATA";
        } else {
            mapBox(box);
            at = cv::Point(box.x, box.y + box.height + 40);
        }
        cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(200, 200, 200, 255), 4);
        cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(50, 50, 50, 255), 2);
        ++i;
    }

    // 4. Faces, through the renderer.
    if (overlay_renderer_) {
        std::vector<SDKFaceData> faces;
        for (FacePipeline* p : pipelines_.getActivePipelines()) {
            SDKFaceData f = p->getCompletedFrameData();
            mapBox(f.tracked_box);
            mapBox(f.detection_box);
            for (auto& b : f.detection_boxes) mapBox(b);
            mapPoints(f.face_points.x_66, f.face_points.y_66);
            mapPoints(f.face_points.x_68, f.face_points.y_68);
            faces.push_back(std::move(f));
        }
        overlay_renderer_->overlay(image, faces, audio_predictions_, pipelines_);
    }

    // 5. Timing lines.
    double mean_us = 0.0;
    const size_t n_times = processing_times_.count;
    for (size_t k = 0; k < n_times; ++k) mean_us += static_cast<double>(processing_times_.values[k]);
    if (n_times > 0) mean_us /= static_cast<double>(n_times);
    const double mean_ms = mean_us / 1000.0;
    std::ostringstream out;
    out << std::fixed << std::setprecision(1);
    out << "Out: " << pipelines_.getActivePipelines().size() << " faces in "
        << static_cast<double>(last_processing_time_) / 1000.0 << " ms, mean " << mean_ms << " ms (or "
        << (mean_ms > 0.0 ? 1000.0 / mean_ms : 0.0) << " FPS";
    if (min_process_time_ > 0.0f) out << " capped at " << 1000.0 / min_process_time_ << " FPS";
    out << "), " << (ctx_.nthreads <= 1 ? "Serial" : "Parallel");
    const size_t n = loop_timestamps_.count;
    const double newest = loop_timestamps_.newest(), oldest = loop_timestamps_.oldest();
    const double fps = (n >= 3 && newest > oldest) ? static_cast<double>(n - 1) * 1000.0 / (newest - oldest) : 0.0;
    std::ostringstream in;
    in << std::fixed << std::setprecision(1);
    in << "In: " << current_frame_.cols << "x" << current_frame_.rows << "x" << current_frame_.channels()
       << ", mean FPS: " << fps;
    const std::string lines[2] = {out.str(), in.str()};
    for (int k = 0; k < 2; ++k) {
        const cv::Point at(10, 23 + 23 * k);
        cv::putText(image, lines[k], at, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 0, 0, 255), 6);
        cv::putText(image, lines[k], at, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255, 255, 255, 255), 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Hooks of the shared analyses

void SDK::reconcileIdentities(std::vector<SDKFaceData*>& records) {
    KVUserReidentificationTask::reconcileIdentities(records);
}

int SDK::runAudio() {
    // The task clears the audio-present flag and scores every whole block of buffered audio.
    if (!audio_task_) return KV_OK;
    cv::Mat none;
    return audio_task_->run(none);
}

void SDK::readAudioPredictions() {
    if (audio_task_) audio_task_->get_predictions(audio_predictions_);
}

void SDK::proposeNeutralFaces() {
    KVUserReidentificationTask* task = reidTask();
    if (task == nullptr) return;
    KVTask::LockHandle lock = task->acquireLock();
    for (const auto& [id, data] : ctx_.neutral_data)
        task->component().propose_identity(KVUserReidentificationIdentity(0, data.features, data.user_facing_name, id),
                                           nullptr);
}

KVUserReidentificationTask* SDK::reidTask() { return dynamic_cast<KVUserReidentificationTask*>(reid_task_.get()); }

}  // namespace tvk
