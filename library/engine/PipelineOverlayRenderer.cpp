#include "engine/PipelineOverlayRenderer.h"

#include "components/KVAttentionAPI.h"
#include "engine/KVAttentionTask.h"
#include "engine/PipelineContainer.h"
#include "output/OverlayUtils.h"

namespace tvk {

namespace {
KVAttentionAPI* attentionOf(FacePipeline& pipeline) {
    KVAttentionTask* task = pipeline.getTaskByType<KVAttentionTask>();
    return task ? task->component() : nullptr;
}
}  // namespace

void PipelineOverlayRenderer::attentionMarks(PipelineContainer& pipelines, std::vector<AttentionMark>& marks,
                                             const KVAttentionAPI*& empty_diagram) {
    marks.clear();
    empty_diagram = nullptr;
    // The active faces whose attention record is valid, in list order.
    for (FacePipeline* p : pipelines.getActivePipelines()) {
        const SDKFaceData& f = p->getCompletedFrameData();
        if (!f.attention.valid) continue;
        if (const KVAttentionAPI* attention = attentionOf(*p))
            marks.push_back({attention, OverlayUtils::getUserColor(f.reid)});
    }
    // Without them the first pipeline draws the empty diagram (without pipelines there is none to draw).
    if (marks.empty() && pipelines.size() > 0) empty_diagram = attentionOf(pipelines.at(0));
}

}  // namespace tvk
