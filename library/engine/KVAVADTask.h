#pragma once

#include <cstdint>

#include "components/KVAudioVoiceDetectAPI.h"
#include "engine/KVTask.h"

namespace tvk {

// Audio voice activity, once per engine: the result is the same for every face of a frame. The
// engine hands audio chunks over with set_audio and runs the task itself once per frame while a
// face is followed; it reads the predictions on every frame.
class KVAVADTask : public KVTask {
public:
    int init(SDKContext* ctx) override;
    void reset() override;
    bool areDataRequirementsMet(SDKFaceData& cur, SDKFaceData& prev) override;
    int addData(SDKFaceData& cur, SDKFaceData& prev, cv::Mat& image) override;
    bool areTimeRequirementsMet(SDKFaceData& cur, SDKFaceData& prev, SDKContext* ctx, cv::Mat& image) override;
    // Clears the audio-present flag and scores the buffered audio.
    int run(cv::Mat& image) override;
    int getPredictions(SDKFaceData& cur) override;
    void overlay(uint16_t& width, uint16_t& height, uint16_t& channels, uint8_t* pixels) override;

    // Passes a chunk to the component; an accepted chunk (code 0 or 4) sets the audio-present flag.
    virtual int set_audio(const uint8_t* data, const int& length, const int& sample_rate, const int& channels,
                          const int& bytes_per_sample);
    virtual void get_predictions(KVAVADPredictions& out);
    bool audioPresent() const { return audio_present_; }
    // Whether the component's model has been initialised (a failed init is tried again by the next).
    bool initialised() const { return initialised_; }
    KVAudioVoiceDetectAPI& component() { return component_; }

private:
    const char* tag_ = "KV.Quorin";
    KVAudioVoiceDetectAPI component_;
    bool audio_present_ = false;
    bool initialised_ = false;
};

}  // namespace tvk
