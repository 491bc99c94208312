#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "components/SDKFaceData.h"
#include "engine/KVTask.h"
#include "engine/SDKContext.h"

namespace tvk {

// Creates the task of one fixed slot (0 tracking ... 10 engagement). The product factory builds
// the analysis tasks; tests hand in their own.
using FaceTaskFactory = std::function<std::unique_ptr<KVTask>(size_t slot)>;

// The eleven analysis tasks of the product, by slot.
std::unique_ptr<KVTask> createFaceTask(size_t slot);

// Follows one face: runs its eleven tasks in slot order on one frame and keeps the face's last
// two completed records.
class FacePipeline {
public:
    static constexpr size_t kNumSlots = 11;

    explicit FacePipeline(FaceTaskFactory factory = createFaceTask);

    int init(SDKContext* ctx, int id);
    int runNextTask(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous);
    // One whole pass: runTasks, then completePass.
    int runAllTasks(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous);
    // Runs every task of a pass, handing the frame to the tracker, but leaves collecting the
    // tracker's result to completePass: the caller's worker is free again as soon as the other
    // tasks are done, while the tracker still works on its own thread. Returns the folded code.
    int runTasks(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous);
    // Ends a pass that runTasks left waiting: the tracker's new landmarks enter the record (this
    // waits for the tracker) and the pass is logged. Does nothing when no pass is waiting.
    void completePass(SDKFaceData& cur);
    // A pass shared by two pool workers, so that one face's even frame is not one long job: the
    // lead job runs the tasks before gaze (it hands the frame to the tracker and computes the
    // action units), the side job the gaze network ahead of its task; whichever of the two ends
    // last runs the rest of the pass in slot order. The results are those of runTasks.
    // beginSharedPass tells whether this pass has side work (otherwise runTasks does it all);
    // when it does, both jobs must run (or runSideJob on the caller's thread once the lead job is
    // done), then completePass with the folded code from sharedPassCode.
    bool beginSharedPass(const SDKFaceData& cur);
    void runLeadJob(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous);
    void runSideJob(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous);
    int sharedPassCode() const { return shared_code_; }
    bool isFinished();
    size_t getNumTasks() const;
    SDKFaceData& getCompletedFrameData() { return completed_; }
    SDKFaceData& getPreviousCompletedFrameData() { return previous_completed_; }
    void setCompletedFrameData(const SDKFaceData& r);
    int getPipelineId() const { return id_; }
    void reset();
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels);
    void appendTask(KVTask* task);
    // Drops a pass that was interrupted part-way (a task threw), so the next frame starts at slot 0.
    void abortPass();
    // The result of the last init (0 when every task initialised).
    int initCode() const { return init_code_; }
    KVTask* getSlotTask(size_t slot) { return slot < kNumSlots ? slots_[slot].get() : nullptr; }

    template <typename T>
    T* getTaskByType() {
        for (auto& task : slots_)
            if (auto* t = dynamic_cast<T*>(task.get())) return t;
        for (KVTask* task : extensions_)
            if (auto* t = dynamic_cast<T*>(task)) return t;
        return nullptr;
    }

private:
    KVTask* taskAt(size_t index);
    void finishPass(SDKFaceData& cur);
    // Runs steps of a pass until the next index is stop (or the pass waits for completePass),
    // folding their codes into result.
    int runSteps(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous, size_t stop, int result);
    // One of the shared pass's two jobs is done; the second runs the rest of the pass.
    void arrive(SDKFaceData& cur, cv::Mat& frame, cv::Mat& previous);

    const char* tag_ = "KV.Quorin";
    FaceTaskFactory factory_;
    std::array<std::unique_ptr<KVTask>, kNumSlots> slots_;
    std::vector<KVTask*> extensions_;
    size_t next_task_ = 0;
    bool finished_ = false;
    SDKFaceData completed_;
    SDKFaceData previous_completed_;
    int id_ = -1;
    SDKContext* ctx_ = nullptr;
    std::vector<int64_t> durations_;
    std::chrono::steady_clock::time_point pass_start_{};
    bool tracking_ran_ = false;
    bool defer_finish_ = false;  // runTasks: the last step leaves the pass waiting for completePass
    bool pass_waiting_ = false;
    int init_code_ = 0;
    std::atomic<int> jobs_left_{0};  // jobs of the shared pass still running
    int shared_code_ = 0;
};

}  // namespace tvk
