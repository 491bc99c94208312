// Audio voice activity: reading and decimating 16-bit PCM, the block stepping with context and
// recurrent state, the bounded buffer, and speech against silence with the embedded network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "components/KVAudioVoiceDetect.h"
#include "components/KVAudioVoiceDetectAPI.h"
#include "kv_voice_test_models.h"
#include "kvtest/capture.h"
#include "runtime/KVLog.h"
#include "speech_audio.h"

namespace tvk {
// Tests of a detector that turns PCM chunks into 16 kHz float samples and scores them in blocks of
// 512. A chunk goes through `bytesOf` and `set_audio_input` into the detector's buffer; `run` then
// takes whole blocks from it and publishes the newest score, which `get_predictions` reads. This
// struct opens the private buffer, recurrent state and context, so tests can check what is carried
// from one call to the next. Input tests need no `init`; the block and speech tests call it before
// `run`, except the one that checks its absence.
struct KVAudioVoiceDetectTestAccess {
    // Returns a reference to the live member, not a snapshot: a test that holds it across another
    // feed sees the new contents.
    static const std::vector<float>& buffer(const KVAudioVoiceDetect& d) { return d.buffer_; }
    static const float* state(const KVAudioVoiceDetect& d) { return d.state_.data(); }
    static const float* context(const KVAudioVoiceDetect& d) { return d.context_.data(); }
};
}  // namespace tvk

using namespace tvk;
using Access = KVAudioVoiceDetectTestAccess;

namespace {

// Little-endian bytes of interleaved samples.
std::vector<uint8_t> bytesOf(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> b(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The cast to unsigned comes first so that a negative sample splits by its bit pattern: -2
        // is 0xFFFE and gives the bytes 0xFE, 0xFF.
        b[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
    }
    return b;
}

// Passes the length in bytes, not samples, and fixes the sample width at 2. The result is the
// detector's own code: 0 once a whole block is buffered, 4 while there are fewer than 512 samples,
// 1 for a refused chunk.
int feed(KVAudioVoiceDetect& d, const std::vector<int16_t>& samples, int rate, int channels) {
    const std::vector<uint8_t> b = bytesOf(samples);
    return d.set_audio_input(b.data(), static_cast<int>(b.size()), rate, channels, 2);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Reading the chunks (no network needed)

TEST(AudioVoiceInput, DecimatesTheFirstChannelAndReadsLittleEndianSamples) {
    // The expected count is frames * 16000 / rate, rounded down: 1470 frames at 22050 Hz give
    // 1066.67, so 1066. The code follows from that count: 341 samples are less than a block (4),
    // 512 are exactly one (0).
    struct Case {
        const char* name;
        int rate, channels, frames;
        size_t samples;  // buffered afterwards
        int code;
    } cases[] = {
        {"48 kHz stereo, 4096 bytes", 48000, 2, 1024, 341, 4}, {"16 kHz mono, 1024 bytes", 16000, 1, 512, 512, 0},
        {"44.1 kHz mono, 1 s", 44100, 1, 44100, 16000, 0},     {"8 kHz mono repeats samples", 8000, 1, 256, 512, 0},
        {"22.05 kHz, 6 channels", 22050, 6, 1470, 1066, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frame f of the first channel holds f; the other channels hold -1 so a wrong channel shows.
        std::vector<int16_t> pcm;
        // The modulo keeps the frame number inside the int16 range, since the one-second case has
        // 44100 frames and would overflow above 32767.
        for (int f = 0; f < c.frames; ++f)
            for (int ch = 0; ch < c.channels; ++ch)
                pcm.push_back(ch == 0 ? static_cast<int16_t>(f % 30000) : int16_t(-1));
        KVAudioVoiceDetect d;
        EXPECT_EQ(feed(d, pcm, c.rate, c.channels), c.code);
        const std::vector<float>& buf = Access::buffer(d);
        ASSERT_EQ(buf.size(), c.samples);
        const float step = static_cast<float>(c.rate) / 16000.0f;
        for (size_t i = 0; i < buf.size(); ++i) {
            // The source frame is the index times the rate ratio, truncated and not rounded or
            // interpolated. At 8 kHz the step is 0.5, so samples 0 and 1 both read frame 0. Single
            // precision matters, because the comparison below is exact.
            const auto frame = static_cast<int>(step * static_cast<float>(i));
            ASSERT_EQ(buf[i], static_cast<float>(frame % 30000) / 32768.0f) << "sample " << i;
        }
    }
    // The 48 kHz case takes frames 0, 3, ..., 1020.
    KVAudioVoiceDetect d;
    std::vector<int16_t> pcm;
    for (int f = 0; f < 1024; ++f) pcm.insert(pcm.end(), {static_cast<int16_t>(f), int16_t(-1)});
    feed(d, pcm, 48000, 2);
    // 341 samples at a step of 3 end at frame 340 * 3 = 1020; the three frames after it are
    // dropped.
    EXPECT_EQ(Access::buffer(d).back(), 1020.0f / 32768.0f);
}

TEST(AudioVoiceInput, SampleBytesAreSignedLittleEndian) {
    // The divisor is 32768, so the range is lopsided: 0x8000 gives exactly -1, while the largest
    // sample, 0x7FFF, stays just below 1. 0xFFFF must read as -1/32768, which fails if the high
    // byte is taken as unsigned.
    struct Case {
        uint8_t low, high;
        float value;
    } cases[] = {{0x00, 0x80, -1.0f},
                 {0xFF, 0x7F, 32767.0f / 32768.0f},
                 {0x01, 0x00, 1.0f / 32768.0f},
                 {0xFF, 0xFF, -1.0f / 32768.0f},
                 {0x00, 0x00, 0.0f}};
    for (const Case& c : cases) {
        KVAudioVoiceDetect d;
        const uint8_t bytes[2] = {c.low, c.high};
        // One sample is accepted and kept, yet the code is 4 because a block needs 512.
        EXPECT_EQ(d.set_audio_input(bytes, 2, 16000, 1, 2), 4);
        ASSERT_EQ(Access::buffer(d).size(), 1u);
        EXPECT_EQ(Access::buffer(d)[0], c.value) << int(c.low) << " " << int(c.high);
    }
}

TEST(AudioVoiceInput, RefusesUnusableChunksAndKeepsWhatItHad) {
    // 2048 bytes would be 1024 good samples, enough for a block, so each case can be refused only
    // for the one argument it spoils.
    const std::vector<uint8_t> bytes(2048, 0x10);
    struct Case {
        const char* name;
        const uint8_t* data;
        int length, rate, channels, bytes_per_sample;
        const char* message;
    } cases[] = {
        {"8-bit", bytes.data(), 2048, 16000, 1, 1, "Unsupported audio format length: 1. Only 16-bit PCM is supported."},
        {"24-bit", bytes.data(), 2048, 16000, 1, 3,
         "Unsupported audio format length: 3. Only 16-bit PCM is supported."},
        {"no data", nullptr, 2048, 16000, 1, 2, "Unusable audio chunk"},
        {"zero length", bytes.data(), 0, 16000, 1, 2, "Unusable audio chunk"},
        {"negative length", bytes.data(), -4, 16000, 1, 2, "Unusable audio chunk"},
        {"zero rate", bytes.data(), 2048, 0, 1, 2, "Unusable audio chunk"},
        {"negative rate", bytes.data(), 2048, -16000, 1, 2, "Unusable audio chunk"},
        {"no channels", bytes.data(), 2048, 16000, 0, 2, "Unusable audio chunk"},
        {"negative channels", bytes.data(), 2048, 16000, -2, 2, "Unusable audio chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVAudioVoiceDetect d;
        // 200 bytes are 100 samples, which must still be there after the refusal.
        const std::vector<uint8_t> earlier(200, 0x20);
        ASSERT_EQ(d.set_audio_input(earlier.data(), 200, 16000, 1, 2), 4);
        // Starts at a value that is none of the expected codes, so the check below proves that the
        // call assigned it.
        int code = -1;
        const std::string log = kvtest::capture_log(
            [&] { code = d.set_audio_input(c.data, c.length, c.rate, c.channels, c.bytes_per_sample); });
        EXPECT_EQ(code, 1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(d.buffered_samples(), 100u) << "nothing added, nothing lost";
    }
}

TEST(AudioVoiceInput, BufferKeepsTheNewestSecondWhenNothingRuns) {
    // Ten seconds at 15 frames per second, 48 kHz stereo, and no run (no face followed).
    KVAudioVoiceDetect d;
    // 3200 stereo frames are 48000 / 15, one video frame's worth. The loop below writes just the
    // even entries, so the second channel stays 0 and would show up in the final value if it were
    // read.
    std::vector<int16_t> chunk(3200 * 2);
    int counter = 0;
    for (int frame = 0; frame < 150; ++frame) {
        for (size_t i = 0; i < chunk.size(); i += 2) chunk[i] = static_cast<int16_t>(counter++ % 30000);
        feed(d, chunk, 48000, 2);
        // Checked after each chunk, since the bound must hold at every step. A chunk adds 1066
        // samples, so 15 chunks give 15990 and the 16th is the first that forces old samples out.
        ASSERT_LE(d.buffered_samples(), KVAudioVoiceDetect::kMaxBufferedSamples);
    }
    EXPECT_EQ(d.buffered_samples(), KVAudioVoiceDetect::kMaxBufferedSamples);
    // The oldest samples went: the last one is the newest chunk's last decimated frame (3195 of
    // 3200: 1066 samples, every third frame).
    const std::vector<float>& buf = Access::buffer(d);
    // The running counter is 479995 there, and modulo 30000 that is 29995.
    EXPECT_EQ(buf.back(), static_cast<float>((149 * 3200 + 3195) % 30000) / 32768.0f);
    // One chunk larger than the bound keeps only its own newest second.
    std::vector<int16_t> big(16000 * 3);
    // The period of 20000 differs from the bound of 16000, so the first and the last second of the
    // chunk have different end values and keeping the wrong one shows.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int16_t>(i % 20000);
    feed(d, big, 16000, 1);
    ASSERT_EQ(buf.size(), KVAudioVoiceDetect::kMaxBufferedSamples);
    // 48000 samples less the 16000 kept leave sample 32000 in front, with the value 12000; the
    // last, 47999, has the value 7999.
    EXPECT_EQ(buf.front(), static_cast<float>(32000 % 20000) / 32768.0f);
    EXPECT_EQ(buf.back(), static_cast<float>((48000 - 1) % 20000) / 32768.0f);
}

// ------------------------------------------------------------------------------------------------
// Stepping through blocks, with a network that echoes the first new sample of each block

TEST(AudioVoiceBlocks, EveryWholeBlockIsScoredAndTheNewestIsPublished) {
    KVAudioVoiceDetect d;
    ASSERT_EQ(d.init(models::test_vad_echo_model()), 0);
    KVAVADPredictions p;
    d.get_predictions(p);
    // Validity does not mean that a block was scored: it is already set with a probability of 0,
    // and `reset` leaves it set too.
    EXPECT_TRUE(p.valid) << "valid before the first run";
    EXPECT_FALSE(p.speech);
    EXPECT_EQ(p.probability, 0.0f);
    EXPECT_EQ(d.run(), 4) << "nothing buffered";

    // Three blocks and a bit; each block starts with its own marker sample.
    std::vector<int16_t> pcm(3 * 512 + 100, 7);
    pcm[0] = 8192;      // 0.25
    pcm[512] = 16384;   // exactly 0.5
    pcm[1024] = 16385;  // just above 0.5
    pcm[1536] = 32000;  // the partial block's first sample
    EXPECT_EQ(feed(d, pcm, 16000, 1), 0);
    EXPECT_EQ(d.run(), 0);
    // All these values are multiples of 1/32768 and exact as floats, so equality is a fair test.
    // The list is in block order, oldest first.
    EXPECT_EQ(d.block_probabilities(), (std::vector<float>{0.25f, 0.5f, 16385.0f / 32768.0f}));
    d.get_predictions(p);
    EXPECT_TRUE(p.speech) << "the newest block is published";
    EXPECT_EQ(p.probability, 16385.0f / 32768.0f);
    EXPECT_EQ(d.buffered_samples(), 100u) << "the partial block waits";
    // The leftover moved to the front of the buffer, so the next block begins with the marker at
    // 1536.
    EXPECT_EQ(Access::buffer(d).front(), 32000.0f / 32768.0f);
    // The network's next state came back each block (it adds 1 per run), and the context is the
    // last 64 samples of the newest block's input.
    EXPECT_EQ(Access::state(d)[0], 3.0f);
    // The state has 256 values (2 x 1 x 128); checking the first and the last shows that the whole
    // of it was copied back.
    EXPECT_EQ(Access::state(d)[255], 3.0f);
    EXPECT_EQ(Access::context(d)[0], 7.0f / 32768.0f);

    // A block whose first sample reads exactly 0.5 is not speech.
    std::vector<int16_t> half(412, 7);
    EXPECT_EQ(feed(d, half, 16000, 1), 0);
    EXPECT_EQ(d.run(), 0);
    // The list covers the latest run alone: the three scores of the earlier run are gone.
    EXPECT_EQ(d.block_probabilities().size(), 1u);
    pcm.assign(512, 0);
    pcm[0] = 16384;
    feed(d, pcm, 16000, 1);
    EXPECT_EQ(d.run(), 0);
    d.get_predictions(p);
    EXPECT_EQ(p.probability, 0.5f);
    EXPECT_FALSE(p.speech) << "0.5 is not above the threshold";

    // Context: a block's first 64 input samples are the previous block's last 64.
    pcm.assign(512, 3);
    // 448 is 512 - 64, so the ramp fills exactly the part of the block that becomes the next
    // context. Distinct values also reveal a shift or a reversed order.
    for (int i = 0; i < 64; ++i) pcm[448 + i] = static_cast<int16_t>(200 + i);
    feed(d, pcm, 16000, 1);
    d.run();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(Access::context(d)[i], static_cast<float>(200 + i) / 32768.0f);

    // Reset must clear the published result, the buffer, the state and the context together; any
    // one left over would carry old audio into the next stream.
    d.reset();
    d.get_predictions(p);
    EXPECT_TRUE(p.valid);
    EXPECT_FALSE(p.speech);
    EXPECT_EQ(p.probability, 0.0f);
    EXPECT_EQ(d.buffered_samples(), 0u);
    EXPECT_EQ(Access::state(d)[0], 0.0f);
    EXPECT_EQ(Access::context(d)[63], 0.0f);
    EXPECT_EQ(d.run(), 4);
}

TEST(AudioVoiceBlocks, AMissingNextStateFailsTheRunButKeepsTheScore) {
    KVAudioVoiceDetect d;
    ASSERT_EQ(d.init(models::test_vad_no_state_model()), 0);
    std::vector<int16_t> pcm(2 * 512, 0);
    pcm[0] = 24576;  // 0.75
    // If the second block were scored, the published probability would be 1/32768 and speech
    // false. Seeing 0.75 afterwards shows that the run stopped at the first block.
    pcm[512] = 1;
    feed(d, pcm, 16000, 1);
    int code = -1;
    const std::string log = kvtest::capture_log([&] { code = d.run(); });
    EXPECT_EQ(code, 1);
    EXPECT_NE(log.find("Failed to get output state tensor data"), std::string::npos) << log;
    KVAVADPredictions p;
    d.get_predictions(p);
    EXPECT_EQ(p.probability, 0.75f);
    EXPECT_TRUE(p.speech);
    // The failed block itself is used up: of 1024 samples, 512 remain.
    EXPECT_EQ(d.buffered_samples(), 512u) << "the block after the failure waits for the next run";
}

TEST(AudioVoiceBlocks, RunBeforeInitFailsWithoutLosingAudio) {
    KVAudioVoiceDetect d;
    // 600 samples hold a whole block, so the failure comes from the missing network and not from
    // too little audio, which would give 4.
    std::vector<int16_t> pcm(600, 0);
    feed(d, pcm, 16000, 1);
    int code = -1;
    kvtest::capture_log([&] { code = d.run(); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(d.buffered_samples(), 600u);
}

// ------------------------------------------------------------------------------------------------
// The embedded network

TEST(AudioVoiceModel, InitFixesTheInputShapes) {
    KVAudioVoiceDetectAPI api;
    ASSERT_EQ(api.init(), 0);
    const std::string info = kvtest::capture_log([&] {
        // The level is raised just for the printout and then put back, so other tests in this
        // process keep theirs.
        const KVLogLevel saved = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ALL);
        api.print_model_info();
        KVLogAPI::SetLogLevel(saved);
    });
    EXPECT_NE(info.find("Audio Voice Activity Detection Model info:"), std::string::npos);
    // 576 is the 64 context samples plus the 512 new ones.
    EXPECT_NE(info.find("1 x 576"), std::string::npos) << info;
    EXPECT_NE(info.find("2 x 1 x 128"), std::string::npos) << info;
}

struct SpeechCase {
    int rate;
    int channels;
};

class AudioVoiceSpeech : public testing::TestWithParam<SpeechCase> {};

// Speech between silences, fed one video frame's worth at a time (15 frames per second) with a run
// after each chunk: every block inside a silence scores below 0.5 and most blocks inside speech
// above it.
TEST_P(AudioVoiceSpeech, SilenceStaysBelowAndSpeechAboveOneHalf) {
    const SpeechCase c = GetParam();
    const kvtest::SpeechRecording rec = kvtest::speech_between_silences(c.rate, c.channels);
    if (!rec.error.empty()) GTEST_FAIL() << rec.error;

    KVAudioVoiceDetectAPI api;  // the published results
    KVAudioVoiceDetect d;       // the same steps, with every block's score visible
    ASSERT_EQ(api.init(), 0);
    ASSERT_EQ(d.init(), 0);

    // Time of each decimated sample's source: chunk start time plus its index at 16 kHz.
    struct Chunk {
        size_t first;  // index of its first decimated sample
        double start;  // seconds
    };
    std::vector<Chunk> chunks;
    // Both count decimated samples since the start: `appended` those put into the buffer,
    // `consumed` those already scored. Their difference is what the buffer must still hold.
    size_t appended = 0, consumed = 0;
    auto timeOf = [&](size_t index) {
        // Finds the first chunk that starts after the index and steps back one. With chunks
        // starting at 0, 1066 and 2132, index 1100 belongs to the second, 34 samples in. Starting
        // from each chunk's own time keeps the fractions lost in decimation from adding up. The
        // step back needs a first chunk that starts at index 0.
        auto it = std::upper_bound(chunks.begin(), chunks.end(), index,
                                   [](size_t i, const Chunk& ch) { return i < ch.first; });
        const Chunk& ch = *(it - 1);
        return ch.start + static_cast<double>(index - ch.first) / 16000.0;
    };
    // Whether [b, e] lies in one of the spans, from settle seconds after its start when speech
    // came before it.
    auto inside = [](const std::vector<kvtest::Span>& spans, double b, double e, double settle) {
        // With a settle time of 0.1, a silence from 2.0 to 3.0 s rejects a block at 2.05 s and
        // accepts one at 2.12 s. A silence at time 0 has no speech before it and counts at once.
        for (const auto& s : spans)
            if (b >= s.begin + (s.begin > 0 ? settle : 0.0) && e <= s.end) return true;
        return false;
    };

    const size_t total_frames = rec.interleaved.size() / static_cast<size_t>(rec.channels);
    const int video_frames = static_cast<int>(std::ceil(rec.seconds * 15.0));
    // Blocks that start within 0.1 s after speech ended are not counted as silence: the network's
    // recurrent state still remembers the speech for a block or two.
    const double kSettle = 0.1;
    int silence_blocks = 0, speech_blocks = 0, speech_above = 0, published = 0;
    std::string loud_silences;
    for (int v = 0; v < video_frames; ++v) {
        // Both ends come from the same formula, so one chunk ends where the next begins and no
        // frame is lost or repeated. At 16 kHz the chunks start at 0, 1066, 2133 and so on. The
        // product is 64-bit before the division.
        const size_t begin = static_cast<size_t>(static_cast<int64_t>(v) * c.rate / 15);
        const size_t end = std::min(total_frames, static_cast<size_t>(static_cast<int64_t>(v + 1) * c.rate / 15));
        if (begin >= end) break;
        const std::vector<uint8_t> bytes =
            bytesOf(std::vector<int16_t>(rec.interleaved.begin() + static_cast<std::ptrdiff_t>(begin * c.channels),
                                         rec.interleaved.begin() + static_cast<std::ptrdiff_t>(end * c.channels)));
        const int length = static_cast<int>(bytes.size());
        // The growth of the buffer equals the samples added only while nothing is trimmed. That
        // holds here: under 512 samples wait from the last run and a chunk adds about 1067, far
        // below the bound of 16000.
        const size_t before = d.buffered_samples();
        const int code = d.set_audio_input(bytes.data(), length, c.rate, c.channels, 2);
        ASSERT_TRUE(code == 0 || code == 4);
        ASSERT_EQ(api.set_audio_input(bytes.data(), length, c.rate, c.channels, 2), code);
        // Must come before `appended` grows, because the chunk starts at the old total.
        chunks.push_back({appended, static_cast<double>(begin) / c.rate});
        appended += d.buffered_samples() - before;

        const int run = d.run();
        ASSERT_EQ(api.run(), run);
        // A short last chunk may not complete a block. Its samples stay in the buffer and are
        // counted in the total after the loop.
        if (run == 4) continue;
        ASSERT_EQ(run, 0);
        ASSERT_LT(d.buffered_samples(), KVAudioVoiceDetect::kBlockSamples);
        for (float p : d.block_probabilities()) {
            // The block's end is the time of its last sample, index + 511, so `consumed` may move
            // on only after both times are taken.
            const double b = timeOf(consumed), e = timeOf(consumed + KVAudioVoiceDetect::kBlockSamples - 1);
            consumed += KVAudioVoiceDetect::kBlockSamples;
            // A block that straddles a boundary lies in neither kind of span and is not counted. A
            // score of exactly 0.5 is a failure in silence and no success in speech.
            if (inside(rec.silence, b, e, kSettle)) {
                ++silence_blocks;
                if (p >= 0.5f) loud_silences += " " + std::to_string(b) + "s:" + std::to_string(p);
            } else if (inside(rec.speech, b, e, 0.0)) {
                ++speech_blocks;
                if (p > 0.5f) ++speech_above;
            }
        }
        KVAVADPredictions mine, theirs;
        api.get_predictions(theirs);
        d.get_predictions(mine);
        EXPECT_EQ(theirs.probability, d.block_probabilities().back()) << "the newest block is published";
        EXPECT_EQ(theirs.probability, mine.probability);
        EXPECT_EQ(theirs.speech, theirs.probability > 0.5f);
        ++published;
    }
    EXPECT_EQ(consumed + d.buffered_samples(), appended) << "every sample scored once, in order";
    // Without a minimum, the checks on silence and speech could pass with hardly any blocks to
    // judge. 151 blocks are about 4.8 s of audio.
    EXPECT_GT(silence_blocks, 150);
    EXPECT_GT(speech_blocks, 150);
    EXPECT_TRUE(loud_silences.empty()) << "silence blocks at or above 0.5:" << loud_silences;
    const double share = static_cast<double>(speech_above) / speech_blocks;
    EXPECT_GE(share, 0.7) << speech_above << " of " << speech_blocks << " speech blocks above 0.5";
    if (c.channels == 2) {
        // The fixture is fair: the second channel alone speaks inside the first channel's silences.
        KVAudioVoiceDetect other;
        ASSERT_EQ(other.init(), 0);
        int heard = 0, index = 0;
        // 100 ms are a whole number of samples at 16 kHz: 2205 frames at 22050 Hz make 1600. No
        // fraction is lost per chunk, so a plain block counter gives the times below.
        const auto step = static_cast<size_t>(c.rate / 10);  // 100 ms chunks
        for (size_t f0 = 0; f0 < total_frames; f0 += step) {
            std::vector<int16_t> second;
            for (size_t f = f0; f < std::min(total_frames, f0 + step); ++f)
                second.push_back(rec.interleaved[2 * f + 1]);
            // The second channel was picked out above, so it goes in as mono.
            feed(other, second, c.rate, 1);
            if (other.run() == 4) continue;
            for (float p : other.block_probabilities()) {
                // The index advances for each scored block, counted or not; otherwise later blocks
                // would get times that are too early. A block lasts 512 / 16000 = 0.032 s.
                const double b = static_cast<double>(index++) * 512.0 / 16000.0;
                if (p > 0.5f && inside(rec.silence, b, b + 0.032, kSettle)) ++heard;
            }
        }
        EXPECT_GT(heard, 5) << "the second channel's words should be heard when it is listened to";
    }
    std::printf(
        "%d Hz, %d channel(s): %d silence blocks all below 0.5, %d of %d speech blocks above 0.5 (%.0f%%), "
        "%d published results\n",
        c.rate, c.channels, silence_blocks, speech_above, speech_blocks, 100.0 * share, published);
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, AudioVoiceSpeech,
                         testing::Values(SpeechCase{16000, 1}, SpeechCase{16000, 2}, SpeechCase{22050, 1},
                                         SpeechCase{22050, 2}, SpeechCase{48000, 1}, SpeechCase{48000, 2}),
                         [](const testing::TestParamInfo<SpeechCase>& info) {
                             // Gives names such as 22050Hz_stereo. The names must be unique and
                             // may hold just letters, digits and underscores.
                             return std::to_string(info.param.rate) + "Hz_" +
                                    (info.param.channels == 1 ? "mono" : "stereo");
                         });

TEST(AudioVoiceSpeech, TenSecondsAtFifteenFramesPerSecondKeepTheBufferSmall) {
    const kvtest::SpeechRecording rec = kvtest::speech_between_silences(48000, 2, 1.0);
    if (!rec.error.empty()) GTEST_FAIL() << rec.error;
    KVAudioVoiceDetectAPI api;
    ASSERT_EQ(api.init(), 0);
    const size_t total_frames = rec.interleaved.size() / 2;
    size_t largest = 0;
    for (int v = 0; v < 150; ++v) {
        // Loops over the recording for ten seconds of audio.
        std::vector<int16_t> chunk;
        for (int f = 0; f < 3200; ++f) {
            // 150 chunks of 3200 frames are 480000 frames, ten seconds at 48 kHz; the modulo wraps
            // to the start when the recording is shorter.
            const size_t at = (static_cast<size_t>(v) * 3200 + static_cast<size_t>(f)) % total_frames;
            chunk.insert(chunk.end(), {rec.interleaved[2 * at], rec.interleaved[2 * at + 1]});
        }
        const std::vector<uint8_t> bytes = bytesOf(chunk);
        api.set_audio_input(bytes.data(), static_cast<int>(bytes.size()), 48000, 2, 2);
        // Measured between feeding and running, when the buffer is at its fullest.
        largest = std::max(largest, api.buffered_samples());
        // Each chunk adds 1066 samples, more than a block, so a run has work every time and 4
        // would be an error.
        ASSERT_EQ(api.run(), 0);
        ASSERT_LT(api.buffered_samples(), KVAudioVoiceDetect::kBlockSamples) << "frame " << v;
    }
    // The peak is 1066 new samples on top of at most 511 left over, 1577 in all, so the audio
    // waiting does not grow with the length of the stream.
    EXPECT_LE(largest, 1066u + KVAudioVoiceDetect::kBlockSamples - 1) << "one frame's audio and less than a block";
}
