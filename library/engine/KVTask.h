#pragma once

#include <cstdint>
#include <mutex>
#include <opencv2/core/mat.hpp>

#include "components/SDKFaceData.h"
#include "engine/SDKContext.h"

namespace tvk {

// The adapter between the per-face record and one analysis component. The pipeline drives every
// task through the same protocol: data rule, addData, time rule, run, getPredictions.
class KVTask {
public:
    // Held while a task is used; empty for tasks that need no lock.
    using LockHandle = std::unique_lock<std::mutex>;

    virtual int init(SDKContext* ctx) = 0;
    virtual void reset() = 0;
    virtual LockHandle acquireLock() { return LockHandle(); }
    virtual bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) = 0;
    virtual int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) = 0;
    virtual bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) = 0;
    virtual int run(cv::Mat& image) = 0;
    virtual int getPredictions(SDKFaceData& cur) = 0;
    virtual void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) = 0;
    virtual ~KVTask() = default;
};

}  // namespace tvk
