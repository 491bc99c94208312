#pragma once

#include <cstdint>
#include <memory>

#include "components/KVInteractionEngagementRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVInteractionEngagement;

// Engagement and intent to interact of one face; set the frame's inputs, then run with the time
// step in seconds.
class KV_EXPORT KVInteractionEngagementAPI {
public:
    KVInteractionEngagementAPI();
    ~KVInteractionEngagementAPI();
    KVInteractionEngagementAPI(const KVInteractionEngagementAPI&) = delete;
    KVInteractionEngagementAPI& operator=(const KVInteractionEngagementAPI&) = delete;

    void set_head_orientation(float pitch, float yaw, float roll);
    void set_head_depth(float depth);
    void set_gaze(float pitch, float yaw);
    void set_eye_aspect_ratio(float left, float right);
    void set_vvad_confidence(float confidence);
    void set_avad_confidence(float confidence);
    // A step that is not positive (a repeated timestamp) leaves the approach velocity as it was.
    void run(float dt);
    void get_predictions(KVInteractionEngagementPredictions& out);
    void reset();
    void overlay(unsigned width, unsigned height, unsigned channels, uint8_t* data, float x, float y);

private:
    std::unique_ptr<KVInteractionEngagement> engagement_;
};

}  // namespace tvk
