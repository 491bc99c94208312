#pragma once

#include <vector>

#include "output/MultiFaceOverlayRenderer.h"

namespace tvk {

// The renderer the engine creates: the multi-face renderer, with the attention diagram's faces taken
// from the engine's pipelines (each face pipeline's attention task holds the component that draws).
class PipelineOverlayRenderer final : public MultiFaceOverlayRenderer {
protected:
    void attentionMarks(PipelineContainer& pipelines, std::vector<AttentionMark>& marks,
                        const KVAttentionAPI*& empty_diagram) override;
};

}  // namespace tvk
