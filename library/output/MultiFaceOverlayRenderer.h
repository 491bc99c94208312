#pragma once

#include <opencv2/core.hpp>

#include "output/OverlayRenderer.h"

namespace tvk {

// The engine's renderer: per face a panel with camcorder corners in the identity colour, the landmark
// mesh and the pose texts, and a column of result panels; then the audio panel and the attention diagram.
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
    static void renderAttentionOverlay(cv::Mat& image, PipelineContainer& pipelines);

    // The 151 landmark index pairs of the face mesh (68-point layout).
    static const int kMeshPairs[151][2];
    static constexpr int kAttentionPanelWidth = 290;
    static constexpr int kAttentionPanelHeight = 200;
};

}  // namespace tvk
