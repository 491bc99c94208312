// The engine's voice analyses: audio chunks through set_audio, the audio pass once per frame while a
// face is followed, and the visual voice task feeding lip landmarks to its component.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../../components/tests/speech_audio.h"
#include "components/KVAudioVoiceDetect.h"
#include "components/KVAudioVoiceDetectAPI.h"
#include "engine/KVAVADTask.h"
#include "engine/KVVisualVoiceDetectTask.h"
#include "engine_doubles.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

using namespace testing_doubles;

using kvtest::QuietLog;

// An engine with the test doubles (a scripted face at a fixed place when asked for) and the real
// audio task, its neutral-face store in a folder of its own.
struct VoiceEngine {
    EngineFixture fx;
    // The process id separates test processes running at the same time, and the counter separates
    // engines within one process.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("kv-voice-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::unique_ptr<SDK> sdk;
    cv::Mat image = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(40));

    explicit VoiceEngine(bool with_face = true) {
        std::filesystem::create_directories(folder);
        if (with_face) fx.script->default_boxes = {{100, 100, 160, 160}};
        sdk = fx.make(false);
        // The store's folder is set before init, so the engine is initialised with the temporary
        // folder in place.
        sdk->set_neutral_data_directory(folder.string());
        EXPECT_EQ(sdk->init(), 0);
    }
    ~VoiceEngine() {
        // The engine goes first, so its store is no longer in use when the folder is deleted.
        sdk.reset();
        std::filesystem::remove_all(folder);
    }
    // Plays one video frame: the image, then that frame's audio if there is some, then the run
    // whose code is returned. In these tests 0 means a face is followed and 3 means there is none.
    int frame(const std::vector<int16_t>& pcm, int rate, int channels) {
        sdk->set_image(image, 1.0f);
        if (!pcm.empty()) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());  // little-endian machine
            // The length is in bytes over all channels, hence two for every 16-bit value.
            EXPECT_EQ(sdk->set_audio(bytes, static_cast<int>(pcm.size() * 2), rate, channels, 2), 0);
        }
        return sdk->run();
    }
    size_t buffered() { return sdk->audioTask()->component().buffered_samples(); }
    static inline int counter = 0;
};

TEST(EngineAudio, SetAudioReportsTheComponentsCodeAndOnlyAcceptedAudioCounts) {
    QuietLog quiet;
    const std::vector<uint8_t> bytes(4096, 0);
    struct Case {
        const char* name;
        const uint8_t* data;
        int length, rate, channels, bytes_per_sample;
        int code;
        // Expected count after conversion to 16 kHz mono. 1024 bytes of 16-bit mono are 512
        // samples; 4096 bytes of 16-bit stereo are 1024 sample pairs, and a third of that, rounded
        // down, is 341.
        size_t buffered;
    } cases[] = {
        {"16 kHz mono, one block", bytes.data(), 1024, 16000, 1, 2, 0, 512},
        {"48 kHz stereo, less than a block (4 reads as 0)", bytes.data(), 4096, 48000, 2, 2, 0, 341},
        {"24-bit", bytes.data(), 4096, 48000, 2, 3, 1, 0},
        {"8-bit", bytes.data(), 4096, 48000, 2, 1, 1, 0},
        {"no data", nullptr, 4096, 48000, 2, 2, 1, 0},
        {"zero rate", bytes.data(), 4096, 0, 2, 2, 1, 0},
        {"no channels", bytes.data(), 4096, 48000, 0, 2, 1, 0},
        {"no length", bytes.data(), 0, 48000, 2, 2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for every row, so the flag and the buffer start empty and no row sees
        // another's audio.
        SDK sdk;  // no init needed to hand audio over
        EXPECT_FALSE(sdk.audioTask()->audioPresent());
        EXPECT_EQ(sdk.set_audio(c.data, c.length, c.rate, c.channels, c.bytes_per_sample), c.code);
        EXPECT_EQ(sdk.audioTask()->audioPresent(), c.code == 0) << "a refused chunk leaves the flag unset";
        EXPECT_EQ(sdk.audioTask()->component().buffered_samples(), c.buffered);
    }
    // An engine built without the audio task refuses audio.
    EngineFixture fx;
    SDKFactories f = fx.factories();
    // Without the task the engine answers 1, the same code as for a refused chunk.
    f.audio_task = nullptr;
    SDK bare(f);
    EXPECT_EQ(bare.set_audio(bytes.data(), 1024, 16000, 1, 2), 1);
}

TEST(EngineAudio, SpeechIsDetectedOncePerFrameWhileAFaceIsFollowed) {
    QuietLog quiet;
    const kvtest::SpeechRecording rec = kvtest::speech_between_silences(16000, 1, 1.5);
    ASSERT_TRUE(rec.error.empty()) << rec.error;
    VoiceEngine engine;
    ASSERT_TRUE(engine.sdk->audioTask()->initialised());
    // Keeps its state across frames as the engine's own component does, so it has to receive the
    // same chunks in the same order for the exact comparison below to hold.
    KVAudioVoiceDetectAPI reference;  // the component on its own, fed the same chunks
    ASSERT_EQ(reference.init(), 0);

    // Rounded down to whole frames at 15 per second, so the last chunk ends within the recording.
    const int frames = static_cast<int>(rec.seconds * 15.0);
    int speech_frames = 0, speech_detected = 0, silence_frames = 0;
    for (int v = 0; v < frames; ++v) {
        // Both ends are computed from the frame number rather than by adding up a rounded size, so
        // the error does not build up: the first chunks hold 1066, 1067 and 1067 samples, exactly
        // 3200 for three frames.
        const size_t begin = static_cast<size_t>(v) * 16000 / 15, end = static_cast<size_t>(v + 1) * 16000 / 15;
        const std::vector<int16_t> chunk(rec.interleaved.begin() + static_cast<std::ptrdiff_t>(begin),
                                         rec.interleaved.begin() + static_cast<std::ptrdiff_t>(end));
        const int code = engine.frame(chunk, 16000, 1);
        EXPECT_EQ(code, 0) << "frame " << v;
        EXPECT_FALSE(engine.sdk->audioTask()->audioPresent()) << "the pass clears the flag";
        EXPECT_LT(engine.buffered(), KVAudioVoiceDetect::kBlockSamples) << "every whole block is scored";

        reference.set_audio_input(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size() * 2),
                                  16000, 1, 2);
        reference.run();
        KVAVADPredictions expected;
        reference.get_predictions(expected);

        std::vector<QuorinPredictions> out;
        engine.sdk->get_predictions(out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].avad_valid);
        // Compared exactly, without a tolerance, since both components process identical samples.
        EXPECT_EQ(out[0].avad_probability, expected.probability) << "frame " << v;
        EXPECT_EQ(out[0].avad_state, expected.speech);

        const double t = static_cast<double>(end) / 16000.0;  // the newest audio of this frame
        bool in_speech = false, in_silence = false;
        // The start of each span is left out to allow for the detector's delay: speech beginning
        // at 2.0 s counts from after 2.1 s. Silence gets 0.2 s after earlier sound but 0.05 s at
        // the start of the recording. Frames inside these margins count towards neither group.
        for (const auto& s : rec.speech) in_speech |= t > s.begin + 0.1 && t <= s.end;
        for (const auto& s : rec.silence) in_silence |= t > s.begin + (s.begin > 0 ? 0.2 : 0.05) && t <= s.end;
        if (in_speech) {
            ++speech_frames;
            if (out[0].avad_state) ++speech_detected;
        } else if (in_silence) {
            ++silence_frames;
            EXPECT_FALSE(out[0].avad_state) << "silence at " << t << " s";
        }
    }
    // Makes sure the silence check above was really exercised and did not pass for want of frames.
    EXPECT_GT(silence_frames, 40);
    // Speech may be missed in some frames, for example 15 out of 50, while a single false
    // detection in silence fails the test.
    EXPECT_GE(speech_detected, 0.7 * speech_frames) << speech_detected << " of " << speech_frames;
}

TEST(EngineAudio, WithoutAFaceTheAudioWaitsBoundedAndTheResultIsStillRead) {
    QuietLog quiet;
    VoiceEngine engine(false);
    // 3200 values per channel are a fifteenth of a second at 48 kHz, so the 150 frames below bring
    // ten seconds of audio, enough to reach the buffer's limit.
    const std::vector<int16_t> chunk(3200 * 2, 100);  // 48 kHz stereo, one frame at 15 fps
    for (int v = 0; v < 150; ++v) {
        EXPECT_EQ(engine.frame(chunk, 48000, 2), 3) << "no face";
        EXPECT_TRUE(engine.sdk->audioTask()->audioPresent()) << "the pass did not run";
        EXPECT_LE(engine.buffered(), KVAudioVoiceDetect::kMaxBufferedSamples);
        EXPECT_TRUE(engine.sdk->audioPredictions().valid) << "read on every frame";
    }
    EXPECT_EQ(engine.buffered(), KVAudioVoiceDetect::kMaxBufferedSamples);
    // The samples are not zero, yet the probability is, because nothing has been scored. A valid
    // result here means that it was read, not that audio was analysed.
    EXPECT_EQ(engine.sdk->audioPredictions().probability, 0.0f);

    // Reset has to clear all three: the last result, the waiting samples and the flag for new
    // audio.
    engine.sdk->reset();
    EXPECT_FALSE(engine.sdk->audioPredictions().valid);
    EXPECT_EQ(engine.buffered(), 0u);
    EXPECT_FALSE(engine.sdk->audioTask()->audioPresent());
}

TEST(EngineAudio, AFaceArrivingScoresTheWaitingSecondAtOnce) {
    QuietLog quiet;
    VoiceEngine engine(false);
    const std::vector<int16_t> chunk(1066, 0);
    // 30 chunks of 1066 samples are 31980 in total, nearly two seconds at 16 kHz, which fills the
    // buffer to its limit.
    for (int v = 0; v < 30; ++v) engine.frame(chunk, 16000, 1);
    ASSERT_EQ(engine.buffered(), KVAudioVoiceDetect::kMaxBufferedSamples);
    // The script is changed after the engine was built; the detector double picks up the new box
    // at its next run.
    engine.fx.script->default_boxes = {{100, 100, 160, 160}};
    // The detector runs every fifth frame while no face is followed.
    for (int v = 0; v < 6 && engine.buffered() >= KVAudioVoiceDetect::kBlockSamples; ++v) engine.frame(chunk, 16000, 1);
    // The loop ends once less than a block is left. Its six frames cover a full detector cycle of
    // five but give too few passes to clear the backlog one block at a time, so a pass has to
    // score all the blocks that are waiting.
    EXPECT_LT(engine.buffered(), KVAudioVoiceDetect::kBlockSamples);
    EXPECT_FALSE(engine.sdk->audioPredictions().speech);
}

// ------------------------------------------------------------------------------------------------
// The visual voice task

// 68 landmarks of a face whose eye corners are 100 pixels apart, lips opened by `opening` pixels.
KVFacePoints lipsOpenedBy(float opening) {
    KVFacePoints p;
    p.valid = true;
    p.x_68.assign(68, 0.0f);
    p.y_68.assign(68, 0.0f);
    for (int i = 0; i < 68; ++i) {
        // Filler positions that keep the points apart, 17 to a row: point 20 falls in column 3 of
        // row 1, at (306, 203).
        p.x_68[i] = 300.0f + 2.0f * static_cast<float>(i % 17);
        p.y_68[i] = 200.0f + 3.0f * static_cast<float>(i / 17);
    }
    p.x_68[36] = 250.0f;
    p.x_68[45] = 350.0f;
    p.y_68[36] = p.y_68[45] = 200.0f;
    p.x_68[30] = 300.0f;
    p.y_68[30] = 250.0f;
    // Points 60 to 67 are the inner lips, first laid on one closed line at y = 300.
    for (int k = 0; k < 8; ++k) {
        p.x_68[60 + k] = 280.0f + 5.0f * static_cast<float>(k);
        p.y_68[60 + k] = 300.0f;
    }
    // Image y grows downwards, so the upper lip rises by a third of the opening and the lower lip
    // drops by two thirds. An opening of 15 gives 295 and 310, a gap of 15, while the corners 60
    // and 64 stay at 300.
    for (int i : {61, 62, 63}) p.y_68[i] -= opening / 3.0f;
    for (int i : {65, 66, 67}) p.y_68[i] += opening * 2.0f / 3.0f;
    return p;
}

// Runs the task through the pipeline's protocol for one frame.
void step(KVVisualVoiceDetectTask& task, SDKContext& ctx, SDKFaceData& cur, SDKFaceData& prev) {
    cv::Mat image;
    // The order matters: data is added before the time check, so frames that do not run still join
    // the queue for the next run. The image stays empty because this task works from landmarks.
    if (task.areDataRequirementsMet(cur, prev) && task.addData(cur, prev, image) == 0 &&
        task.areTimeRequirementsMet(cur, prev, &ctx, image)) {
        if (task.run(image) == 0) task.getPredictions(cur);
    }
}

TEST(VisualVoiceTaskBody, TalkingLipsThroughTheTaskAtFifteenFramesPerSecond) {
    QuietLog quiet;
    struct Case {
        const char* name;
        float amplitude;  // pixels of opening, at 4.5 syllables a second
        bool talking;
    } cases[] = {{"lips moving", 15.0f, true}, {"lips still", 0.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDKContext ctx;  // inference increment on: the task runs when frame mod 5 is 2
        KVVisualVoiceDetectTask task;
        ASSERT_EQ(task.init(&ctx), 0);
        SDKFaceData prev;
        int results = 0, runs = 0;
        // Frames 2, 7, 12 and so on up to 57 are due, which makes the 12 runs expected below.
        for (uint64_t f = 1; f <= 60; ++f) {
            ctx.frame = f;
            SDKFaceData cur;
            // Whole milliseconds give 66, 133, 200, so the steps are 66 or 67 and the mean
            // interval stays within 1 of 66.
            cur.timestamp_ms = f * 1000 / 15;
            const double phase = 2.0 * M_PI * 4.5 * static_cast<double>(f) / 15.0;
            // The cosine term moves between 0 and 1, so the opening runs from 0 to the amplitude.
            // At frame 5 the phase is 1.5 turns and the lips are fully open, 15 pixels in the
            // first case.
            cur.face_points = lipsOpenedBy(c.amplitude * static_cast<float>(0.5 - 0.5 * std::cos(phase)));
            step(task, ctx, cur, prev);
            if (f % 5 == 2) {
                ++runs;
                EXPECT_EQ(task.queuedFrames(), 0u) << "the queue is handed over at each run";
            } else {
                // The current face data is created anew on every frame, so a matching result can
                // only have been copied from the previous one by the task's calls before run.
                EXPECT_EQ(cur.vvad.valid, prev.vvad.valid) << "carried forward on frame " << f;
                EXPECT_EQ(cur.vvad.confidence, prev.vvad.confidence);
            }
            if (cur.vvad.valid) {
                ++results;
                // Checked on carried frames as well as on run frames, so one wrong verdict fails
                // several times.
                EXPECT_EQ(cur.vvad.talking, c.talking) << "frame " << f << " confidence " << cur.vvad.confidence;
            }
            prev = cur;
        }
        EXPECT_EQ(runs, 12);
        // With at most one row per frame, ten rows are first available at the run on frame 12,
        // which leaves up to 49 frames with a result.
        EXPECT_GT(results, 20) << "results once ten rows are held";
        EXPECT_NEAR(task.meanInterval(), 66.0f, 1.0f);

        task.reset();
        EXPECT_EQ(task.component().history_size(), 0u);
        EXPECT_EQ(task.meanInterval(), 0.0f);
    }
}

TEST(VisualVoiceTaskBody, LandmarkSetsTheComponentRefusesDoNotThrow) {
    QuietLog quiet;
    SDKContext ctx;
    ctx.inference_increment = false;
    KVVisualVoiceDetectTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    SDKFaceData prev, cur;
    cur.face_points.valid = true;
    // 66 points instead of 68, still marked valid. Adding them succeeds and the refusal comes
    // later, inside run.
    cur.face_points.x_68.assign(66, 1.0f);
    cur.face_points.y_68.assign(66, 1.0f);
    cur.timestamp_ms = 100;
    cv::Mat image;
    ASSERT_EQ(task.addData(cur, prev, image), 0);
    // Starts at a value that differs from the expected 4, so a run that throws cannot be taken for
    // one that returned it.
    int code = -1;
    EXPECT_NO_THROW(code = task.run(image));
    EXPECT_EQ(code, 4) << "nothing taken, the sequence is still empty";
    EXPECT_EQ(task.component().history_size(), 0u);
}

}  // namespace
}  // namespace tvk
