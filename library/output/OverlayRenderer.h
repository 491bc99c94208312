#pragma once

#include <opencv2/core/mat.hpp>
#include <vector>

#include "components/KVAudioVoiceDetectRecords.h"
#include "components/SDKFaceData.h"

namespace tvk {

class PipelineContainer;

// Draws the faces of one frame (with the engine-wide audio result) onto an image.
class OverlayRenderer {
public:
    virtual void overlay(cv::Mat& image, std::vector<SDKFaceData>& faces, KVAVADPredictions& audio,
                         PipelineContainer& pipelines) = 0;
    virtual ~OverlayRenderer() = default;
};

}  // namespace tvk
