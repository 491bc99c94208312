/*
 * Owns the face pipelines and sorts plain pointers to them into an active and an inactive list.
 * init fills the inactive list; after that pipelines only change lists, joining the back of the
 * one they enter. The engine takes the front inactive pipeline for a new face, so the one released
 * last is reused last and its face stays revivable longest. appendTask reaches only pipelines that
 * exist, so it has to follow init.
 */
#include "engine/PipelineContainer.h"

#include <algorithm>

#include "runtime/KVLog.h"

namespace tvk {

PipelineContainer::PipelineContainer(FaceTaskFactory factory) : factory_(std::move(factory)) {}

int PipelineContainer::init(size_t n, SDKContext* ctx) {
    // Destroys the earlier pipelines, so pointers handed out before are dead; both lists are
    // emptied with them.
    pipelines_.clear();
    active_.clear();
    inactive_.clear();
    for (size_t i = 0; i < n; ++i) pipelines_.push_back(std::make_unique<FacePipeline>(factory_));
    int result = 0;
    for (size_t i = 0; i < n; ++i) {
        const int code = pipelines_[i]->init(ctx, static_cast<int>(i));
        if (code != 0) {
            KV_ERROR(tag_, "init failed for pipeline %zu with error code: %d", i, code);
            result = code;
        }
        // A pipeline whose init failed is listed too, which keeps every pipeline in a list until
        // retryFailedPipelines takes it up.
        inactive_.push_back(pipelines_[i].get());
    }
    return result;
}

int PipelineContainer::retryFailedPipelines(SDKContext* ctx) {
    int result = 0;
    for (size_t i = 0; i < pipelines_.size(); ++i) {
        // Working pipelines are skipped and keep their state; a failed one gets the same index as
        // its id again.
        if (pipelines_[i]->initCode() == 0) continue;
        const int code = pipelines_[i]->init(ctx, static_cast<int>(i));
        if (code != 0) {
            KV_ERROR(tag_, "init failed for pipeline %zu with error code: %d", i, code);
            result = code;
        }
    }
    return result;
}

void PipelineContainer::reset() {
    for (auto& p : pipelines_) p->reset();
    while (!active_.empty()) {
        inactive_.push_back(active_.front());
        active_.pop_front();
    }
}

void PipelineContainer::markAsActive(FacePipeline* p) {
    auto it = std::find(inactive_.begin(), inactive_.end(), p);
    if (it == inactive_.end()) return;
    inactive_.erase(it);
    active_.push_back(p);
}

void PipelineContainer::markAsInactive(FacePipeline* p) {
    auto it = std::find(active_.begin(), active_.end(), p);
    // Not being active is no error: with three faces on one spot the engine's duplicate check
    // releases the same pipeline repeatedly, and this return keeps it from being listed twice.
    if (it == active_.end()) return;
    active_.erase(it);
    inactive_.push_back(p);
}

bool PipelineContainer::isActive(const FacePipeline* p) const {
    return std::find(active_.begin(), active_.end(), p) != active_.end();
}

// The first match in list order wins; null when no inactive pipeline's last completed record
// carries the id.
FacePipeline* PipelineContainer::getInactivePipelineWithUserID(int id) {
    for (FacePipeline* p : inactive_)
        if (p->getCompletedFrameData().reid.current_identity_number == id) return p;
    return nullptr;
}

void PipelineContainer::movePipelinesWithoutFaceData() {
    for (auto it = active_.begin(); it != active_.end();) {
        if (!(*it)->getCompletedFrameData().face_points.valid) {
            inactive_.push_back(*it);
            // erase returns the next element, so the iterator advances here only by that.
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
}

void PipelineContainer::reviveInactivePipeline(FacePipeline* revived, FacePipeline* current, SDKFaceData& rec) {
    // Copied first because rec is blanked next: the caller still publishes rec to the current
    // pipeline, which must end up empty while the revived one carries the face.
    const SDKFaceData copy = rec;
    rec = SDKFaceData{};
    current->getCompletedFrameData() = SDKFaceData{};
    revived->setCompletedFrameData(copy);
    markAsActive(revived);
    markAsInactive(current);
}

void PipelineContainer::appendTask(KVTask* task) {
    for (auto& p : pipelines_) p->appendTask(task);
}

}  // namespace tvk
