#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "output/OverlayRenderer.h"

namespace tvk {

// Single-face layout of labelled bars. The engine draws with the multi-face renderer; this one's text
// function (and its process-wide cache) is shared with it.
class StandardOverlayRenderer : public OverlayRenderer {
public:
    void overlay(cv::Mat& image, std::vector<SDKFaceData>& faces, KVAVADPredictions& audio,
                 PipelineContainer& pipelines) override;

    // Text in the simplex font at scale 0.7: a near-black outline, then `colour`. With `cache` the text is
    // rendered once per process (keyed by the text, keeping its first colour) and copied through its mask.
    static void overlay_text(cv::Mat& image, const std::string& text, const cv::Point& point, const cv::Scalar& colour,
                             bool cache);
};

}  // namespace tvk
