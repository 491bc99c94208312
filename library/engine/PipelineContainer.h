#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <vector>

#include "engine/FacePipeline.h"

namespace tvk {

// All face pipelines of the engine, sorted into faces being tracked (active) and free or lost
// faces that may be revived (inactive). Every pipeline is in exactly one of the two lists.
class PipelineContainer {
public:
    explicit PipelineContainer(FaceTaskFactory factory = createFaceTask);

    int init(size_t n, SDKContext* ctx);
    // Initialises again every pipeline whose last init failed; returns the last failing code.
    int retryFailedPipelines(SDKContext* ctx);
    void reset();
    size_t size() const { return pipelines_.size(); }
    FacePipeline& at(size_t i) { return *pipelines_[i]; }

    std::list<FacePipeline*>& getActivePipelines() { return active_; }
    std::list<FacePipeline*>& getInactivePipelines() { return inactive_; }
    std::vector<FacePipeline*> getActivePipelinesVector() const { return {active_.begin(), active_.end()}; }

    void markAsActive(FacePipeline* p);
    void markAsInactive(FacePipeline* p);
    bool isActive(const FacePipeline* p) const;
    FacePipeline* getInactivePipelineWithUserID(int id);
    void movePipelinesWithoutFaceData();
    void reviveInactivePipeline(FacePipeline* revived, FacePipeline* current, SDKFaceData& rec);
    void appendTask(KVTask* task);

private:
    const char* tag_ = "PipelineContainer";
    FaceTaskFactory factory_;
    std::vector<std::unique_ptr<FacePipeline>> pipelines_;
    std::list<FacePipeline*> active_;
    std::list<FacePipeline*> inactive_;
};

}  // namespace tvk
