/*
 * Converts PCM chunks to 16 kHz mono floats and scores them block by block with a recurrent
 * network run through ONNX Runtime on the CPU. set_audio_input only fills buffer_; run drains it
 * through runBlock, which carries context_ and state_ from one block to the next. Blocks must
 * therefore go through in time order, and reset is needed before unrelated audio. init has to
 * succeed before run will score anything.
 */
#include "components/KVAudioVoiceDetect.h"

#include <algorithm>

#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

KVAudioVoiceDetect::KVAudioVoiceDetect() : net_(KV_ONNX, KV_ONNX_PROVIDER_CPU) {}

int KVAudioVoiceDetect::init() { return init(models::audio_voice_model()); }

int KVAudioVoiceDetect::init(const EncryptedModel& model) {
    // Cleared first, so that when a second init fails, run refuses to work instead of using a
    // half-configured network.
    initialised_ = false;
    net_.set_nthreads(nthreads_);
    int code = net_.init(model);
    if (code != 0) {
        KV_ERROR(tag_, "Failed to initialize ONNX Runtime with encrypted model");
        return code;
    }
    // The three fixed shapes match what runBlock supplies: 64 + 512 = 576 samples, the 2 x 1 x 128
    // = 256 state values, and one sample rate.
    code = net_.override_input_tensor_shape(0, {1, static_cast<unsigned>(kContextSamples + kBlockSamples)});
    if (code != 0) {
        KV_ERROR(tag_, "Failed to override input tensor shape");
        return code;
    }
    code = net_.override_input_tensor_shape(1, {2, 1, 128});
    if (code != 0) {
        KV_ERROR(tag_, "Failed to override input tensor shape 1");
        return code;
    }
    code = net_.override_input_tensor_shape(2, {1});
    if (code != 0) {
        KV_ERROR(tag_, "Failed to override input tensor shape 2");
        return code;
    }
    initialised_ = true;
    return 0;
}

void KVAudioVoiceDetect::set_nthreads(const std::uint16_t& n) {
    // Remembered as well as passed on, because init applies the stored count again before it loads
    // the model.
    nthreads_ = n;
    net_.set_nthreads(n);
}

void KVAudioVoiceDetect::print_model_info() {
    KV_INFO(tag_, "Audio Voice Activity Detection Model info:");
    net_.print_model_info();
}

int KVAudioVoiceDetect::set_audio_input(const std::uint8_t* data, const int& length, const int& sample_rate,
                                        const int& channels, const int& bytes_per_sample) {
    if (bytes_per_sample != 2) {
        KV_ERROR(tag_, "Unsupported audio format length: %d. Only 16-bit PCM is supported.", bytes_per_sample);
        return 1;
    }
    if (data == nullptr || length <= 0 || sample_rate <= 0 || channels <= 0) {
        KV_ERROR(tag_, "Unusable audio chunk (%s, %d bytes, %d Hz, %d channels): nothing buffered",
                 data == nullptr ? "no data" : "data", length, sample_rate, channels);
        return 1;
    }

    // Plain decimation by index (no low-pass filter); a rate below 16 kHz repeats samples.
    const size_t frame_bytes = static_cast<size_t>(channels) * 2;
    // Integer division drops an incomplete frame at the end of the chunk.
    const size_t frames = static_cast<size_t>(length) / frame_bytes;
    // At 48000 Hz the step is 3, so 1440 frames give 480 samples, taken from frames 0, 3, 6 and so
    // on.
    const float step = static_cast<float>(sample_rate) / static_cast<float>(kModelSampleRate);
    const auto n = static_cast<size_t>(static_cast<float>(frames) / step);

    // Only the newest kMaxBufferedSamples can survive: skip what would be dropped at once.
    size_t first = 0;
    // Such a chunk fills the buffer alone, so everything older goes. With n = 20000 the loop
    // starts at i = 4000.
    if (n >= kMaxBufferedSamples) {
        buffer_.clear();
        first = n - kMaxBufferedSamples;
    }
    for (size_t i = first; i < n; ++i) {
        const auto k = static_cast<size_t>(step * static_cast<float>(i));
        // Float rounding in step * i could land on or past the last frame, and reading there would
        // leave the caller's data.
        if (k >= frames) break;
        const std::uint8_t* sample = data + k * frame_bytes;
        // The bytes are joined low byte first, whatever the host's byte order, and need no
        // alignment. Bytes 00 80 (hex) become -32768, hence -1.0 after scaling.
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(sample[0]) |
                                                     static_cast<std::uint16_t>(sample[1] << 8));
        buffer_.push_back(static_cast<float>(value) / 32768.0f);
    }
    // Smaller chunks can still add up to more than the limit: 15900 waiting plus 480 new drops the
    // oldest 380.
    if (buffer_.size() > kMaxBufferedSamples)
        buffer_.erase(buffer_.begin(),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - kMaxBufferedSamples));

    // The whole buffer counts, not just this chunk, so a short chunk can return 0 thanks to
    // earlier audio.
    return buffer_.size() < kBlockSamples ? 4 : 0;
}

int KVAudioVoiceDetect::run() {
    // Emptied before the early returns, so the list does not show an earlier run's blocks when
    // this one scores nothing.
    block_probabilities_.clear();
    if (buffer_.size() < kBlockSamples) return 4;
    if (!initialised_) {
        KV_ERROR(tag_, "Failed to run ONNX Runtime inference: the model is not initialised");
        return 1;
    }

    // Every complete block, oldest first, so the published result is the newest audio's.
    size_t consumed = 0;
    int code = 0;
    while (code == 0 && buffer_.size() - consumed >= kBlockSamples) {
        code = runBlock(buffer_.data() + consumed);
        consumed += kBlockSamples;  // a block leaves the buffer before the network sees it
        if (code == 0) block_probabilities_.push_back(probability_);
    }
    // Erased once after the loop, which keeps the pointers given to runBlock valid meanwhile. From
    // 1200 samples two blocks use 1024, and 176 wait for the next run.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return code;
}

int KVAudioVoiceDetect::runBlock(const float* samples) {
    std::copy(context_.begin(), context_.end(), input_.begin());
    std::copy(samples, samples + kBlockSamples, input_.begin() + kContextSamples);
    // The last 64 samples become the next block's context before the network is called, so the
    // context stays in step with the audio even if this block fails.
    std::copy(input_.end() - kContextSamples, input_.end(), context_.begin());

    if (net_.set_input_tensor(0, input_.data()) != 0) {
        KV_ERROR(tag_, "Failed to set input tensor 0");
        net_.reset();
        return 1;
    }
    if (net_.set_input_tensor(1, state_.data()) != 0) {
        KV_ERROR(tag_, "Failed to set input tensor 1");
        net_.reset();
        return 1;
    }
    if (net_.set_input_tensor(2, &sample_rate_input_) != 0) {
        KV_ERROR(tag_, "Failed to set input tensor 2");
        net_.reset();
        return 1;
    }
    if (net_.run() != 0) {
        KV_ERROR(tag_, "Failed to run ONNX Runtime inference");
        return 1;
    }
    size_t outputs = 0;
    if (net_.get_noutputs(outputs) != 0) {
        KV_ERROR(tag_, "Failed to get number of ONNX Runtime outputs");
        return 1;
    }
    float* probability = nullptr;
    if (net_.get_output_tensor(0, probability) != 0 || probability == nullptr) {
        KV_ERROR(tag_, "Failed to get output tensor data");
        return 1;
    }
    probability_ = probability[0];
    // The comparison is strict: a probability of exactly 0.5 is not speech.
    speech_ = probability_ > threshold_;

    float* state = nullptr;
    if (outputs < 2 || net_.get_output_tensor(1, state) != 0 || state == nullptr) {
        KV_ERROR(tag_, "Failed to get output state tensor data");
        return 1;
    }
    // This output is fed back as input 1 for the next block. A block that fails earlier leaves the
    // previous state in place.
    std::copy(state, state + kStateValues, state_.begin());
    return 0;
}

// Reports the latest stored score; a run that finds no complete block leaves that score as it was.
void KVAudioVoiceDetect::get_predictions(KVAVADPredictions& out) const {
    out.speech = speech_;
    out.valid = true;
    out.probability = probability_;
}

// Samples, context and recurrent state are cleared together, since any one left behind would
// influence the score of the next stream. The thread count and threshold are kept.
void KVAudioVoiceDetect::reset() {
    speech_ = false;
    probability_ = 0.0f;
    buffer_.clear();
    block_probabilities_.clear();
    state_.fill(0.0f);
    context_.fill(0.0f);
    net_.reset();
}

}  // namespace tvk
