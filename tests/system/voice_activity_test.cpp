// Through the shipped library: talking judged from the lips of a face tracked by the embedded
// landmark network, and a whole analysis of a still face with speech between silences in its audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "api/QuorinAPI.h"
#include "components/KVFaceDetectAPI.h"
#include "components/KVVisualVoiceDetectAPI.h"
#include "kvtest/log_level.h"
#include "lip_sequences.h"
#include "runtime/KVLog.h"
#include "speech_audio.h"

namespace tvk {
namespace {

// Two tests check the voice detectors from opposite sides: lip motion alone, then picture and
// sound together. The first tracks one still face, feeds its points frame by frame to the visual
// detector, and repeats this with lip openings written over the same track. The second feeds video
// frames and matching slices of a recording to the engine, then scores its audio decisions against
// the recording's marked speech and silence. Both run at 15 frames per second, and both count the
// results they judge, so that a share or a zero count rests on real output.
struct QuietLog : kvtest::LogLevel {
    QuietLog() : LogLevel(KV_LOG_ERRORS) {}
};

// Share of the frames that the detector calls talking once its sequence is full (15 fps); the
// highest confidence goes to highest when asked for.
double talkingShare(const kvtest::Tracked& t, float* highest = nullptr) {
    KVVisualVoiceDetectAPI api;
    EXPECT_EQ(api.init(), 0);
    int talking = 0, n = 0;
    for (size_t k = 0; k < t.x.size(); ++k) {
        // The third argument is the time step in milliseconds, about 66.7 at 15 fps.
        api.set_face_points(t.x[k], t.y[k], 1000.0f / 15.0f);
        // A nonzero return leaves the frame out of both counts, so the share is taken over judged
        // frames only.
        if (api.run() != 0) continue;
        KVVisualVoiceDetectPredictions p;
        api.get_predictions(p);
        ++n;
        if (p.talking) ++talking;
        // The maximum continues from the caller's value, so the caller must initialise it.
        if (highest) *highest = std::max(*highest, p.confidence);
    }
    // Without this check, a detector that never answers would return 0.0 and pass as a silent
    // face. It is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_GT(n, 40);
    return n ? static_cast<double>(talking) / n : 0.0;
}

TEST(VoiceActivity, LipsTrackedOnARealFaceTalkWhenTheyMoveAtSpeakingRates) {
    QuietLog quiet;
    constexpr int kFrames = 75;
    kvtest::StillFaceVideo video = kvtest::still_face_video(kFrames);
    ASSERT_TRUE(video.error.empty()) << video.error;
    // The tracker starts from the face detector's box, as in the engine.
    KVFaceDetectAPI detector;
    ASSERT_EQ(detector.init(), 0);
    KVFaceDetection detection;
    cv::Mat first = video.frames.front().clone();
    ASSERT_EQ(
        detector.detect(static_cast<uint16_t>(first.cols), static_cast<uint16_t>(first.rows), 3, first.data, detection),
        0);
    // This has to precede track_landmarks, which is handed the video together with this box.
    video.face =
        cv::Rect(detection.main_box.x, detection.main_box.y, detection.main_box.width, detection.main_box.height);
    const kvtest::Tracked still = kvtest::track_landmarks(video);
    ASSERT_TRUE(still.error.empty()) << still.error;
    float highest = 0.0f;
    EXPECT_EQ(talkingShare(still, &highest), 0.0) << "the face held still";
    std::printf("still face (converted networks shipped: %d): highest talking confidence %.3f\n",
                KV_SHIPPED_CONVERTED_MODELS, static_cast<double>(highest));
    for (const kvtest::LipMovement& lips : kvtest::speaking_lips(kFrames)) {
        SCOPED_TRACE(lips.name);
        // A fresh copy for each movement keeps one pattern's lip opening from carrying over into
        // the next.
        kvtest::Tracked speaking = still;
        kvtest::open_lips(speaking, lips.opening);
        EXPECT_GE(talkingShare(speaking), 0.9);
    }
}

TEST(VoiceActivity, WholeAnalysisOfAStillFaceWithSpeechInItsAudio) {
    QuietLog quiet;
    const kvtest::SpeechRecording rec = kvtest::speech_between_silences(48000, 2, 1.5);
    ASSERT_TRUE(rec.error.empty()) << rec.error;
    // Rounding down drops a last partial frame: 4.05 seconds would give 60 frames, not 61.
    const int frames = static_cast<int>(rec.seconds * 15.0);
    const kvtest::StillFaceVideo video = kvtest::still_face_video(frames);
    ASSERT_TRUE(video.error.empty()) << video.error;

    QuorinAPI api;
    api.set_min_process_time(0.0f);
    api.set_video_fps(15.0f);
    ASSERT_EQ(api.init(), 0);
    int face_frames = 0, vvad_results = 0, vvad_talking = 0;
    int speech_frames = 0, speech_heard = 0, silence_frames = 0, silence_heard = 0;
    for (int v = 0; v < frames; ++v) {
        cv::Mat frame = video.frames[static_cast<size_t>(v)].clone();
        api.set_image(static_cast<uint16_t>(frame.cols), static_cast<uint16_t>(frame.rows), frame.data,
                      QuorinImageType::BGR, false);
        // One video frame spans 48000 / 15 = 3200 samples per channel. Indices double for
        // interleaved stereo: frame 1 covers samples 3200 to 6400, which are elements 6400 to
        // 12800.
        const size_t begin = static_cast<size_t>(v) * 3200, end = begin + 3200;
        std::vector<int16_t> chunk(rec.interleaved.begin() + static_cast<std::ptrdiff_t>(2 * begin),
                                   rec.interleaved.begin() + static_cast<std::ptrdiff_t>(2 * end));
        ASSERT_EQ(api.set_audio(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size() * 2),
                                48000, 2, 2),
                  0);
        api.run();
        std::vector<QuorinPredictions> faces;
        api.get_predictions(faces);
        if (faces.empty()) continue;
        ++face_frames;
        const QuorinPredictions& p = faces.front();
        if (p.vvad_valid) {
            ++vvad_results;
            if (p.vvad_state) ++vvad_talking;
        }
        ASSERT_TRUE(p.avad_valid);
        // The decision is dated by the end of the audio supplied so far, 0.067 s for frame 0.
        const double t = static_cast<double>(end) / 48000.0;
        bool in_speech = false, in_silence = false;
        for (const auto& s : rec.speech) in_speech |= t > s.begin + 0.1 && t <= s.end;
        // Margins after each change give the detector time to switch, and frames inside them count
        // for neither side. Silence at the very start follows no speech, so its shorter margin
        // already admits frame 0 (0.067 > 0.05).
        for (const auto& s : rec.silence) in_silence |= t > s.begin + (s.begin > 0 ? 0.2 : 0.05) && t <= s.end;
        if (in_speech) {
            ++speech_frames;
            speech_heard += p.avad_state ? 1 : 0;
        } else if (in_silence) {
            ++silence_frames;
            silence_heard += p.avad_state ? 1 : 0;
        }
    }
    EXPECT_GE(face_frames, frames - 1) << "the face is followed from the first frame on";
    EXPECT_GT(vvad_results, 20);
    EXPECT_EQ(vvad_talking, 0) << "the face does not move its lips";
    // Enough silent frames must be judged for the zero below to mean anything.
    EXPECT_GT(silence_frames, 30);
    EXPECT_EQ(silence_heard, 0);
    EXPECT_GE(speech_heard, 0.7 * speech_frames) << speech_heard << " of " << speech_frames;
}

}  // namespace
}  // namespace tvk
