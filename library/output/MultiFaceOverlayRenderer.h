#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "output/OverlayRenderer.h"

namespace tvk {

class KVAttentionAPI;

// One face on the attention diagram: the attention component that looks for it and its colour.
struct AttentionMark {
    const KVAttentionAPI* attention = nullptr;
    cv::Scalar colour;
};

// The engine's renderer: per face a panel with camcorder corners in the identity colour, the landmark
// mesh and the pose texts, and a column of result panels; then the audio panel and the attention diagram.
// The attention components live in the engine's pipelines, which this layer does not see: the engine's
// own renderer (engine/PipelineOverlayRenderer.h) finds them through attentionMarks.
class MultiFaceOverlayRenderer : public OverlayRenderer {
public:
    void overlay(cv::Mat& image, std::vector<SDKFaceData>& faces, KVAVADPredictions& audio,
                 PipelineContainer& pipelines) override;

    // The parts, public so that each can be checked on its own.
    static void drawFace(cv::Mat& panel, const SDKFaceData& face, int panel_x, int panel_y, const cv::Scalar& colour);
    static void renderToColumn2(cv::Mat& column, const SDKFaceData& face, const cv::Scalar& colour);
    static cv::Mat drawAuPanel(const KVActionUnitPredictions& au);
    static cv::Mat drawVaPanel(const KVAffectPredictions& affect, int width);
    static cv::Mat drawEmotionPanel(const KVEmotionZonesData& zones, int width);
    static cv::Mat drawEngagementPanel(const KVInteractionEngagementPredictions& engagement, int width);
    static void renderAudioVoiceDetectOverlay(cv::Mat& image, const KVAVADPredictions& audio);
    // The attention panel: the first mark's component draws the diagram, then every mark its face's
    // looked-at point; without marks `empty_diagram` (when given) draws the empty diagram.
    static void renderAttentionOverlay(cv::Mat& image, const std::vector<AttentionMark>& marks,
                                       const KVAttentionAPI* empty_diagram);

    // The 151 landmark index pairs of the face mesh (68-point layout).
    static const int kMeshPairs[151][2];
    static constexpr int kAttentionPanelWidth = 290;
    static constexpr int kAttentionPanelHeight = 200;

protected:
    // The faces of `pipelines` to mark on the attention diagram, in list order, and the component that
    // draws the empty diagram when there is none. This renderer knows no pipelines: none and none.
    virtual void attentionMarks(PipelineContainer& pipelines, std::vector<AttentionMark>& marks,
                                const KVAttentionAPI*& empty_diagram);
};

}  // namespace tvk
