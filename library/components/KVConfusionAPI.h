#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/KVConfusionRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVConfusion;

// Confusion of one face from its action units over the last 30 frames.
class KV_EXPORT KVConfusionAPI {
public:
    KVConfusionAPI();
    ~KVConfusionAPI();
    KVConfusionAPI(const KVConfusionAPI&) = delete;
    KVConfusionAPI& operator=(const KVConfusionAPI&) = delete;

    // The names are not read; the values are taken by position (15 or more).
    void set_action_units(const std::vector<std::string>& names, const std::vector<float>& values);
    void set_head_angles(const float& yaw, const float& pitch, const float& roll);
    void set_maximum_head_angles(const float& yaw, const float& pitch, const float& roll);
    void set_minimum_queue_length(unsigned n);
    // 0 with a score, 4 while accumulating, 2 with the head turned beyond a limit.
    int run();
    void get_predictions(KVConfusionPredictions& out);
    void reset();
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* data);

private:
    std::string tag_ = "KV.ConfusionAPI";
    std::unique_ptr<KVConfusion> confusion_;
};

}  // namespace tvk
