/*
 * Runs one face's tasks in slot order, one step at a time, as a pass over a frame. Tasks read the
 * last completed record and write their results into the current one; the tracker in slot 0 works
 * on the new image, the later tasks on the previous one. A pass can be stepped singly, run in one
 * go, or split into a lead and a side job that meet before the gaze slot. The latter two leave the
 * pass waiting until completePass puts the tracker's new result into the record.
 */
#include "engine/FacePipeline.h"

#include <string>

#include "engine/KVGazeNetTask.h"
#include "runtime/KVLog.h"
#include "runtime/KVResultCodes.h"

namespace tvk {

FacePipeline::FacePipeline(FaceTaskFactory factory) : factory_(std::move(factory)) {}

// A failing task does not stop the others from being initialised, and the last non-zero code is
// returned: codes 0, 3, 0, 5 give 5.
int FacePipeline::init(SDKContext* ctx, int id) {
    ctx_ = ctx;
    id_ = id;
    int result = 0;
    for (size_t slot = 0; slot < kNumSlots; ++slot) slots_[slot] = factory_ ? factory_(slot) : nullptr;
    for (auto& task : slots_) {
        if (!task) continue;
        const int code = task->init(ctx);
        if (code != 0) {
            KV_ERROR("SingleFacePipeline", "init failed for task with error code: %d", code);
            result = code;
        }
    }
    next_task_ = 0;
    finished_ = false;
    durations_.clear();
    init_code_ = result;
    return result;
}

size_t FacePipeline::getNumTasks() const { return kNumSlots + extensions_.size(); }

// Extensions follow the fixed slots, so index kNumSlots is the first extension. The index must be
// below getNumTasks(); it is not checked.
KVTask* FacePipeline::taskAt(size_t index) {
    if (index < kNumSlots) return slots_[index].get();
    return extensions_[index - kNumSlots];
}

int FacePipeline::runNextTask(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous) {
    const auto step_start = std::chrono::steady_clock::now();
    const size_t index = next_task_;
    if (index == 0) {
        // The tasks of this pass see the previous frame's landmarks and head pose; the tracker's
        // new result enters the record at the end of the pass.
        cur.face_points = completed_.face_points;
        cur.face_orientation = completed_.face_orientation;
        cur.face_position = completed_.face_position;
        pass_start_ = step_start;
    }

    int code = 0;
    bool ran = false;
    if (index == 0) tracking_ran_ = false;
    // On pipeline frame 1 only the tracker runs. Skipped steps still advance the counter and
    // record a duration, so the pass keeps its length.
    const bool skip = index > 0 && cur.pipeline_frame == 1;
    if (!skip) {
        KVTask* task = taskAt(index);
        if (task == nullptr) {
            KV_ERROR("FacePipeline", "pipeline task is null");
            code = 1;
        } else {
            finished_ = false;
            // The later tasks work with the previous frame's landmarks, so they need the image
            // those landmarks were found on.
            cv::Mat& image = index == 0 ? frame : previous;
            KVTask::LockHandle lock = task->acquireLock();
            SDKFaceData& prev = completed_;
            if (task->areDataRequirementsMet(cur, prev)) {
                code = task->addData(cur, prev, image);
                // Data is added before the time check, so a task can collect input on frames where
                // it is not yet due to run.
                if (code == 0 && task->areTimeRequirementsMet(cur, prev, ctx_, image)) {
                    code = task->run(image);
                    ran = true;
                    // The tracker's result is held back until finishPass; reading it here would
                    // give the later steps landmarks that do not match their image.
                    if (code == 0 && index > 0) code = task->getPredictions(cur);
                }
            }
            if (index == 0) tracking_ran_ = ran;
        }
    }
    // -1 marks a step that did not run; the log line shows it as -0.001ms.
    durations_.push_back(
        ran ? std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - step_start)
                  .count()
            : -1);

    ++next_task_;
    if (next_task_ >= getNumTasks()) {
        if (defer_finish_) {
            next_task_ = 0;
            pass_waiting_ = true;
        } else {
            finishPass(cur);
        }
    }
    return code;
}

// The landmarks this pass worked with must be saved to completed_ first, because the tracker's
// getPredictions then puts the new ones into cur.
void FacePipeline::finishPass(SDKFaceData& cur) {
    next_task_ = 0;
    finished_ = true;
    completed_.face_points = cur.face_points;
    completed_.face_orientation = cur.face_orientation;
    completed_.face_position = cur.face_position;
    if (tracking_ran_ && slots_[0]) slots_[0]->getPredictions(cur);

    if (KVLogAPI::GetKVLogLevel() < KV_LOG_INFO) {  // the pass's line would not be printed
        durations_.clear();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first entry is replaced by the time since step 0 began, so t1 covers the whole pass
    // instead of the tracker alone.
    if (!durations_.empty())
        durations_[0] = std::chrono::duration_cast<std::chrono::microseconds>(now - pass_start_).count();
    char buf[64];
    std::string line = "Pipeline=" + std::to_string(id_) + " frame=" + std::to_string(ctx_ ? ctx_->frame : 0);
    for (size_t i = 0; i < durations_.size(); ++i) {
        std::snprintf(buf, sizeof buf, " t%zu=%.3fms%s", i + 1, static_cast<double>(durations_[i]) / 1000.0,
                      i == 0 ? "(PARA)" : "");
        line += buf;
    }
    KV_INFO(tag_, "%s", line.c_str());
    durations_.clear();
}

int FacePipeline::runAllTasks(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous) {
    const int result = runTasks(cur, frame, previous);
    completePass(cur);
    return result;
}

// If a singly stepped pass has just finished, this call only consumes that flag and returns 0
// without running a task.
int FacePipeline::runTasks(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous) {
    if (finished_) {
        finished_ = false;
        return 0;
    }
    pass_waiting_ = false;
    return runSteps(cur, frame, previous, 0, 0);
}

// Runs at least one step, then goes on until the next index equals stop or the pass is complete.
// From index 0, stop 2 runs steps 0 and 1, while stop 0 runs them all.
int FacePipeline::runSteps(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous, size_t stop, int result) {
    // Clears the flag on every way out, exceptions included, so that later single steps finish
    // their own pass.
    struct Deferred {
        bool& flag;
        explicit Deferred(bool& f) : flag(f) { flag = true; }
        ~Deferred() { flag = false; }
    } deferred(defer_finish_);
    do {
        result = fold(result, runNextTask(cur, frame, previous));
    } while (!pass_waiting_ && next_task_ != stop);
    return result;
}

namespace {
constexpr size_t kGazeSlot = 2;
}

// True commits the caller to running both jobs once each and then completePass; false leaves the
// pass untouched for runTasks. The relaxed store orders nothing itself, so handing the jobs to
// their threads must provide the synchronisation.
bool FacePipeline::beginSharedPass(const SDKFaceData& cur) {
    if (finished_ || next_task_ != 0 || cur.pipeline_frame == 1 || getNumTasks() <= kGazeSlot) return false;
    auto* gaze = dynamic_cast<KVGazeNetTask*>(slots_[kGazeSlot].get());
    if (gaze == nullptr || !gaze->prefetchDue(completed_)) return false;
    pass_waiting_ = false;
    shared_code_ = 0;
    jobs_left_.store(2, std::memory_order_relaxed);
    return true;
}

void FacePipeline::runLeadJob(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous) {
    shared_code_ = runSteps(cur, frame, previous, kGazeSlot, 0);
    arrive(cur, frame, previous);
}

// The static_cast relies on beginSharedPass having checked the slot's type.
void FacePipeline::runSideJob(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous) {
    // Reads only the completed record, which the lead job reads too and nobody writes during a pass.
    static_cast<KVGazeNetTask*>(slots_[kGazeSlot].get())->prefetch(completed_, previous);
    arrive(cur, frame, previous);
}

// Neither job waits for the other: the first to arrive sees 2 and leaves, the second sees 1 and
// runs the remaining steps from the gaze slot on its own thread.
void FacePipeline::arrive(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous) {
    // The release makes this job's writes visible to the other, the acquire the other's to this.
    if (jobs_left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shared_code_ = runSteps(cur, frame, previous, 0, shared_code_);
}

void FacePipeline::completePass(SDKFaceData& cur) {
    if (!pass_waiting_) return;
    pass_waiting_ = false;
    finishPass(cur);
    // finishPass has set the flag; left set, it would make the next runTasks return without
    // running.
    finished_ = false;
}

// Reading clears the flag, so a finished pass is reported once.
bool FacePipeline::isFinished() {
    const bool was = finished_;
    finished_ = false;
    return was;
}

void FacePipeline::setCompletedFrameData(const SDKFaceData& r) {
    previous_completed_ = completed_;
    completed_ = r;
}

void FacePipeline::reset() {
    for (auto& task : slots_)
        if (task) task->reset();
    next_task_ = 0;
    finished_ = false;
    pass_waiting_ = false;
    durations_.clear();
    completed_ = SDKFaceData{};
    previous_completed_ = SDKFaceData{};
}

// Drops the remaining steps but keeps the completed record and the tasks' state, so the next pass
// starts at slot 0 with the last landmarks.
void FacePipeline::abortPass() {
    next_task_ = 0;
    finished_ = false;
    pass_waiting_ = false;
    durations_.clear();
}

void FacePipeline::overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) {
    for (auto& task : slots_)
        if (task) task->overlay(width, height, channels, pixels);
    for (KVTask* task : extensions_) task->overlay(width, height, channels, pixels);
}

// The pointer is not owned, so the task must outlive its use here. Refusing null lets overlay call
// extensions unchecked.
void FacePipeline::appendTask(KVTask* task) {
    if (task != nullptr) extensions_.push_back(task);
}

}  // namespace tvk
