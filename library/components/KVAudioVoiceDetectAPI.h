#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "components/KVAudioVoiceDetectRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVAudioVoiceDetect;

// Speech in the audio that accompanies the video, for the whole frame. Hand over interleaved
// 16-bit PCM chunks of any rate and channel count (the first channel is used), then call run once
// per frame; the result is the speech probability of the newest 32 ms of audio.
class KV_EXPORT KVAudioVoiceDetectAPI {
public:
    KVAudioVoiceDetectAPI();
    ~KVAudioVoiceDetectAPI();
    KVAudioVoiceDetectAPI(const KVAudioVoiceDetectAPI&) = delete;
    KVAudioVoiceDetectAPI& operator=(const KVAudioVoiceDetectAPI&) = delete;

    int init();
    void set_nthreads(const std::uint16_t& n);
    void print_model_info();
    // length is in bytes. 1: refused (only 2 bytes per sample; data, rate, channels and length
    // must be given and positive), nothing buffered; 4: less than 32 ms of audio waiting; else 0.
    int set_audio_input(const std::uint8_t* data, const int& length, const int& sample_rate, const int& channels,
                        const int& bytes_per_sample);
    // Scores all the audio waiting in whole 32 ms blocks. 4: not enough audio; 1: model failure.
    int run();
    // Always marked valid (speech false, probability 0 before the first run).
    void get_predictions(KVAVADPredictions& out);
    void reset();
    // 16 kHz samples waiting for the next run (at most one second's worth).
    size_t buffered_samples() const;

private:
    std::unique_ptr<KVAudioVoiceDetect> detector_;
};

}  // namespace tvk
