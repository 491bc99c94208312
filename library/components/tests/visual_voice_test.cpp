// Visual voice activity: the lip feature rows, the pace at which frames are taken, refusal of
// unusable landmarks, the result steps with small test networks, the heuristic network, and
// talking against a still mouth on landmarks tracked on a real face.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "components/KVVisualVoiceDetect.h"
#include "components/KVVisualVoiceDetectAPI.h"
#include "kv_models.h"
#include "kv_voice_test_models.h"
#include "kvtest/capture.h"
#include "lip_sequences.h"
#include "runtime/KVONNXAPI.h"

using namespace tvk;

namespace {

// A 68-point face in which the outer eye corners (36, 45) are `d` apart, the nose tip (30) is at
// the origin and the inner lip points 60-67 sit at the given offsets (in units of d).
struct Face {
    std::vector<float> x = std::vector<float>(68, 0.0f), y = std::vector<float>(68, 0.0f);
};

Face faceWithLips(const float lip_x[8], const float lip_y[8], float d = 100.0f, float nx = 320.0f, float ny = 240.0f) {
    Face f;
    for (int i = 0; i < 68; ++i) {
        f.x[i] = nx + 0.01f * i;
        f.y[i] = ny;
    }
    f.x[30] = nx;
    f.y[30] = ny;
    f.x[36] = nx - d / 2;
    f.y[36] = ny - 0.4f * d;
    f.x[45] = nx + d / 2;
    f.y[45] = ny - 0.4f * d;
    f.x[48] = nx - 0.3f * d;
    f.y[48] = ny + 0.6f * d;
    for (int k = 0; k < 8; ++k) {
        f.x[60 + k] = nx + lip_x[k] * d;
        f.y[60 + k] = ny + lip_y[k] * d;
    }
    return f;
}

Face restingFace() {
    const float lx[8] = {-0.25f, -0.1f, 0.0f, 0.1f, 0.25f, 0.1f, 0.0f, -0.1f};
    const float ly[8] = {0.6f, 0.58f, 0.58f, 0.58f, 0.6f, 0.62f, 0.62f, 0.62f};
    return faceWithLips(lx, ly);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Feature rows and the pace

TEST(VisualVoiceInput, FeatureRowIsInnerLipOffsetsFromTheNoseOverTheEyeCornerDistance) {
    KVVisualVoiceDetectAPI api;
    std::vector<float> row;
    api.get_features(row);
    EXPECT_EQ(row, std::vector<float>(16, 0.0f)) << "zeros before the first frame";

    const float lx[8] = {-0.3f, -0.2f, -0.1f, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    const float ly[8] = {0.5f, 0.51f, 0.52f, 0.53f, 0.54f, 0.55f, 0.56f, 0.57f};
    const Face f = faceWithLips(lx, ly, 80.0f, 200.0f, 150.0f);
    EXPECT_EQ(api.set_face_points(f.x, f.y, 0.0f), 0);
    api.get_features(row);
    ASSERT_EQ(row.size(), 16u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(row[k], lx[k], 1e-6f) << k;
        EXPECT_NEAR(row[8 + k], ly[k], 1e-6f) << k;
    }
}

TEST(VisualVoiceInput, FramesAreTakenSeventyFiveToOneHundredFiftyFiveMillisecondsApart) {
    const Face f = restingFace();
    struct Case {
        const char* name;
        std::vector<float> intervals;  // of each frame after the first
        std::vector<int> codes;        // of every frame, the first included
        std::vector<size_t> rows;      // history after each frame
    } cases[] = {
        {"every 33 ms: taken at 0, 99 and 198 ms",
         {33, 33, 33, 33, 33, 33},
         {0, 4, 4, 0, 4, 4, 0},
         {1, 1, 1, 2, 2, 2, 3}},
        {"75 and 155 are taken", {75, 155, 40, 35}, {0, 0, 0, 4, 0}, {1, 2, 3, 3, 4}},
        {"a 200 ms gap empties the history; the next frame starts anew",
         {100, 200, 33, 33, 33},
         {0, 0, 4, 0, 4, 4},
         {1, 2, 0, 1, 1, 1}},
        {"a skipped frame's time counts toward the next", {50, 50, 60}, {0, 4, 0, 4}, {1, 1, 2, 2}},
        {"two frames that add up to more than 155 ms restart", {70, 90}, {0, 4, 4}, {1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVVisualVoiceDetectAPI api;
        ASSERT_EQ(api.init(), 0);
        ASSERT_EQ(c.codes.size(), c.intervals.size() + 1);
        for (size_t i = 0; i < c.codes.size(); ++i) {
            const float interval = i == 0 ? 1000.0f : c.intervals[i - 1];  // the first frame's interval is not used
            EXPECT_EQ(api.set_face_points(f.x, f.y, interval), c.codes[i]) << "frame " << i;
            EXPECT_EQ(api.history_size(), c.rows[i]) << "frame " << i;
        }
    }
}

TEST(VisualVoiceInput, UnusableLandmarksAreRefusedWithoutThrowingAndChangeNothing) {
    const Face good = restingFace();
    Face shortSet = good, unequal = good, sameCorners = good, notANumber = good, infinite = good;
    shortSet.x.resize(67);
    shortSet.y.resize(67);
    unequal.y.push_back(1.0f);
    sameCorners.x[45] = sameCorners.x[36];
    sameCorners.y[45] = sameCorners.y[36];
    notANumber.y[66] = std::numeric_limits<float>::quiet_NaN();
    infinite.x[30] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        const Face* face;
        const char* message;
    } cases[] = {
        {"67 points", &shortSet, "need the 68-point landmark layout; got 67 x and 67 y"},
        {"x and y of different lengths", &unequal, "got 68 x and 69 y"},
        {"eye corners on one spot", &sameCorners, "cannot be computed"},
        {"a lip point that is not a number", &notANumber, "cannot be computed"},
        {"an infinite nose tip", &infinite, "cannot be computed"},
        {"no points at all", nullptr, "got 0 x and 0 y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVVisualVoiceDetectAPI api;
        ASSERT_EQ(api.init(), 0);
        ASSERT_EQ(api.set_face_points(good.x, good.y, 0.0f), 0);
        std::vector<float> before;
        api.get_features(before);
        int code = -1;
        const Face empty{{}, {}};
        const Face& face = c.face ? *c.face : empty;
        std::string log;
        EXPECT_NO_THROW(log = kvtest::capture_log([&] { code = api.set_face_points(face.x, face.y, 100.0f); }));
        EXPECT_EQ(code, 1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(api.history_size(), 1u);
        std::vector<float> after;
        api.get_features(after);
        EXPECT_EQ(after, before);
        // The refused frame's time did not count: 40 ms more is still too soon.
        EXPECT_EQ(api.set_face_points(good.x, good.y, 40.0f), 4);
    }
}

// ------------------------------------------------------------------------------------------------
// Result steps, with a test network whose scores are the newest row's first two values (T = 3)

TEST(VisualVoiceResult, ScoresBecomeTalkingAndConfidence) {
    KVVisualVoiceDetect d;
    ASSERT_EQ(d.init(models::test_vvad_echo_model()), 0);
    EXPECT_EQ(d.sequence_length(), 3u);

    // Newest row's first two values: (x60 - nose) / d and (x61 - nose) / d.
    auto frame = [](float s0, float s1) {
        const float lx[8] = {s0, s1, 0.0f, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f};
        const float ly[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
        return faceWithLips(lx, ly, 50.0f);
    };
    KVVisualVoiceDetectPredictions p{true, 0.123f, false};  // a caller's record
    for (int i = 0; i < 3; ++i) {
        const Face f = frame(0.3f, 0.7f);
        ASSERT_EQ(d.set_face_points(f.x, f.y, 100.0f), 0);
        if (i < 2) {
            EXPECT_EQ(d.run(), 4) << "row " << i + 1 << " of 3";
            d.get_predictions(p);
            EXPECT_EQ(p.confidence, 0.123f) << "no result: the record stays as it was";
        }
    }
    struct Case {
        float s0, s1;
        bool talking;
    } cases[] = {{0.3f, 0.7f, true}, {0.7f, 0.7f, false}, {0.7f, 0.3f, false}, {0.49f, 0.5f, true}};
    for (const Case& c : cases) {
        const Face f = frame(c.s0, c.s1);
        ASSERT_EQ(d.set_face_points(f.x, f.y, 100.0f), 0);
        ASSERT_EQ(d.run(), 0);
        d.get_predictions(p);
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.talking, c.talking) << c.s0 << " " << c.s1;
        EXPECT_NEAR(p.confidence, c.s1, 1e-6f);
    }
    // A reset empties the sequence but keeps the last result until the next run.
    d.reset();
    EXPECT_EQ(d.history_size(), 0u);
    KVVisualVoiceDetectPredictions q;
    d.get_predictions(q);
    EXPECT_TRUE(q.valid);
    EXPECT_EQ(d.run(), 4);
    KVVisualVoiceDetectPredictions untouched{false, 0.5f, false};
    d.get_predictions(untouched);
    EXPECT_FALSE(untouched.valid) << "a run without enough rows leaves no result";
    EXPECT_EQ(untouched.confidence, 0.5f);
}

TEST(VisualVoiceResult, NetworksWithAnotherShapeAreRefusedAtInit) {
    struct Case {
        const char* name;
        EncryptedModel (*model)();
        int code;
        const char* message;
    } cases[] = {
        {"no batch dimension", models::test_vvad_flat_model, 1, "must have three dimensions"},
        {"eight features", models::test_vvad_narrow_model, 1, "1 x 3 x 8"},
        {"a second output", models::test_vvad_two_outputs_model, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVVisualVoiceDetect d;
        int code = -1;
        std::string log;
        EXPECT_NO_THROW(log = kvtest::capture_log([&] { code = d.init(c.model()); }));
        EXPECT_EQ(code, c.code);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        if (code != 0) {
            const std::string run_log = kvtest::capture_log([&] { EXPECT_EQ(d.run(), 1); });
            EXPECT_NE(run_log.find("not initialised"), std::string::npos) << run_log;
        }
    }
    // A network with a second output still gives a result, with a note in the log.
    KVVisualVoiceDetect d;
    ASSERT_EQ(d.init(models::test_vvad_two_outputs_model()), 0);
    const Face f = restingFace();
    for (int i = 0; i < 3; ++i) d.set_face_points(f.x, f.y, 100.0f);
    int code = -1;
    const std::string log = kvtest::capture_log([&] { code = d.run(); });
    EXPECT_EQ(code, 0);
    EXPECT_NE(log.find("Expected 1 found 2"), std::string::npos) << log;
    KVVisualVoiceDetectPredictions p;
    d.get_predictions(p);
    EXPECT_TRUE(p.valid);
}

TEST(VisualVoiceResult, OverlayShowsTheStateAndABubbleWhileTalking) {
    KVVisualVoiceDetect d;
    ASSERT_EQ(d.init(models::test_vvad_echo_model()), 0);
    cv::Mat canvas(720, 960, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::Mat blank = canvas.clone();
    d.overlay(960, 720, 3, canvas.data, 40.0f, 600.0f);
    EXPECT_GT(cv::norm(canvas(cv::Rect(40, 570, 400, 40)), blank(cv::Rect(40, 570, 400, 40)), cv::NORM_L1), 0.0)
        << "the accumulating text";

    // Talking: the bubble's white centre sits 2 d right of and 0.6 d above the mouth corner 48.
    const float lx[8] = {0.3f, 0.7f, 0.0f, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f};
    const float ly[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    const Face f = faceWithLips(lx, ly, 100.0f);
    for (int i = 0; i < 3; ++i) d.set_face_points(f.x, f.y, 100.0f);
    ASSERT_EQ(d.run(), 0);
    canvas = blank.clone();
    d.overlay(960, 720, 3, canvas.data, 40.0f, 600.0f);
    const cv::Point anchor(static_cast<int>(f.x[48] + 200.0f), static_cast<int>(f.y[48] - 60.0f));
    EXPECT_EQ(canvas.at<cv::Vec3b>(anchor), cv::Vec3b(255, 255, 255));
    EXPECT_LT(canvas.at<cv::Vec3b>(anchor + cv::Point(0, 41))[0], 60) << "the black rim";
    // A four-channel buffer is drawn into as well; a missing buffer is ignored.
    cv::Mat bgra(720, 960, CV_8UC4, cv::Scalar(90, 90, 90, 255));
    d.overlay(960, 720, 4, bgra.data, 40.0f, 600.0f);
    EXPECT_EQ(bgra.at<cv::Vec4b>(anchor), cv::Vec4b(255, 255, 255, 255));
    d.overlay(960, 720, 3, nullptr, 40.0f, 600.0f);
}

// ------------------------------------------------------------------------------------------------
// The heuristic network

namespace {

// Talking probability of the embedded network for 10 rows of a resting face whose inner lips open
// by opening[t] (eye-corner distances) in row t, the lower lip taking the movement.
float talkingScore(KVONNXAPI& net, const std::vector<float>& opening, float shift_y = 0.0f) {
    std::vector<float> rows(10 * 16);
    const float lx[8] = {-0.25f, -0.1f, 0.0f, 0.1f, 0.25f, 0.1f, 0.0f, -0.1f};
    const float ly[8] = {0.6f, 0.58f, 0.58f, 0.58f, 0.6f, 0.62f, 0.62f, 0.62f};
    for (int t = 0; t < 10; ++t)
        for (int k = 0; k < 8; ++k) {
            rows[t * 16 + k] = lx[k];
            rows[t * 16 + 8 + k] = ly[k] + shift_y * static_cast<float>(t) + (k >= 5 ? opening[t] : 0.0f);
        }
    EXPECT_EQ(net.set_input_tensor(0, rows.data()), 0);
    EXPECT_EQ(net.run(), 0);
    float* out = nullptr;
    EXPECT_EQ(net.get_output_tensor(0, out), 0);
    EXPECT_NEAR(out[0] + out[1], 1.0f, 1e-6f);
    return out[1];
}

}  // namespace

TEST(VisualVoiceNetwork, TalkingGrowsWithTheSpreadOfTheLipOpening) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::visual_voice_model()), 0);
    std::vector<unsigned> shape;
    ASSERT_EQ(net.get_input_tensor_shape(0, shape), 0);
    EXPECT_EQ(shape, (std::vector<unsigned>{1, 10, 16}));

    auto alternating = [](float amplitude) {
        std::vector<float> o(10);
        for (int t = 0; t < 10; ++t) o[t] = t % 2 ? amplitude : 0.0f;  // spread = amplitude / 2
        return o;
    };
    EXPECT_LT(talkingScore(net, std::vector<float>(10, 0.0f)), 0.02f) << "lips at rest";
    EXPECT_LT(talkingScore(net, std::vector<float>(10, 0.2f)), 0.02f) << "lips held open";
    EXPECT_LT(talkingScore(net, alternating(0.01f)), 0.05f) << "tracking jitter";
    EXPECT_NEAR(talkingScore(net, alternating(0.04f)), 0.5f, 1e-3f) << "spread 0.02 is the midpoint";
    EXPECT_GT(talkingScore(net, alternating(0.1f)), 0.98f) << "lips opening by a tenth of the eye distance";
    float last = 0.0f;
    for (float a = 0.0f; a <= 0.2f; a += 0.01f) {
        const float s = talkingScore(net, alternating(a));
        EXPECT_GE(s, last) << a;
        last = s;
    }
    // Both lips moving together (a nod that changes the nose-to-mouth distance) is not talking.
    EXPECT_LT(talkingScore(net, std::vector<float>(10, 0.0f), 0.02f), 0.02f);
}

// ------------------------------------------------------------------------------------------------
// Landmarks tracked on a real face

namespace {

// Share of the frames, once the sequence is full, that the API calls talking (15 fps).
double talkingShare(const kvtest::Tracked& t, int* results = nullptr) {
    KVVisualVoiceDetectAPI api;
    EXPECT_EQ(api.init(), 0);
    int talking = 0, n = 0;
    for (size_t k = 0; k < t.x.size(); ++k) {
        EXPECT_NE(api.set_face_points(t.x[k], t.y[k], 1000.0f / 15.0f), 1);
        const int code = api.run();
        if (code == 4) continue;
        EXPECT_EQ(code, 0);
        KVVisualVoiceDetectPredictions p;
        api.get_predictions(p);
        EXPECT_TRUE(p.valid);
        ++n;
        if (p.talking) ++talking;
    }
    if (results) *results = n;
    return n ? static_cast<double>(talking) / n : 0.0;
}

}  // namespace

TEST(VisualVoiceTrackedFace, LipsMovingAtSpeakingRatesTalkAndAStillFaceDoesNot) {
    constexpr int kFrames = 75;  // five seconds at 15 fps
    const kvtest::Tracked still = kvtest::track_landmarks(kvtest::still_face_video(kFrames));
    ASSERT_TRUE(still.error.empty()) << still.error;

    int results = 0;
    EXPECT_EQ(talkingShare(still, &results), 0.0) << "the same face held still";
    EXPECT_GE(results, kFrames - 20 - 2) << "a result on every frame once 10 rows are held (every other frame taken)";

    for (const kvtest::LipMovement& lips : kvtest::speaking_lips(kFrames)) {
        SCOPED_TRACE(lips.name);
        kvtest::Tracked speaking = still;
        kvtest::open_lips(speaking, lips.opening);
        EXPECT_GE(talkingShare(speaking), 0.9);
    }
}
