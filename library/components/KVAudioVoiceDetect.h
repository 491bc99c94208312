#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "components/KVAudioVoiceDetectRecords.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {

// Speech in the audio that accompanies the video. Interleaved 16-bit PCM chunks of any rate and
// channel count arrive through set_audio_input; the first channel is decimated to 16 kHz and
// buffered. Each run scores every complete 512-sample block in the buffer, oldest first, with the
// voice-activity network (64 samples of context from the block before, and the network's recurrent
// state), and publishes the score of the newest block.
class KVAudioVoiceDetect {
public:
    static constexpr int kModelSampleRate = 16000;
    static constexpr size_t kBlockSamples = 512;
    static constexpr size_t kContextSamples = 64;
    static constexpr size_t kStateValues = 2 * 1 * 128;
    // The most audio kept waiting for a run: one second at 16 kHz. Audio keeps arriving while no
    // face is followed (the engine runs the detector only with a face), so older samples are
    // dropped beyond this.
    static constexpr size_t kMaxBufferedSamples = 16000;

    KVAudioVoiceDetect();

    int init();
    // Binds another network with the same interface (tests).
    int init(const EncryptedModel& model);
    void set_nthreads(const std::uint16_t& n);
    void print_model_info();

    // 1: refused (not 16-bit, no data, or a rate, channel count or length that is not positive),
    // nothing buffered; 4: fewer than one block buffered; 0: at least one block ready.
    int set_audio_input(const std::uint8_t* data, const int& length, const int& sample_rate, const int& channels,
                        const int& bytes_per_sample);
    // 4: no complete block; 1: the network failed (the blocks before the failing one are scored,
    // the blocks after it stay buffered); 0: every complete block scored.
    int run();
    void get_predictions(KVAVADPredictions& out) const;
    void reset();

    // Samples (16 kHz) waiting for the next run.
    size_t buffered_samples() const { return buffer_.size(); }
    // The speech probability of every block the last run scored, oldest first.
    const std::vector<float>& block_probabilities() const { return block_probabilities_; }

private:
    friend struct KVAudioVoiceDetectTestAccess;
    int runBlock(const float* samples);

    const char* tag_ = "KV.AudioVoiceDetect";
    KVONNXAPI net_;
    std::uint16_t nthreads_ = 1;
    bool initialised_ = false;
    bool speech_ = false;
    float probability_ = 0.0f;
    float threshold_ = 0.5f;
    std::array<float, kStateValues> state_{};
    std::array<float, kContextSamples> context_{};
    std::array<float, kContextSamples + kBlockSamples> input_{};
    std::int64_t sample_rate_input_ = kModelSampleRate;
    std::vector<float> buffer_;  // mono, 16 kHz, in [-1, 1), oldest first
    std::vector<float> block_probabilities_;
};

}  // namespace tvk
