// The affect-related tasks and the engine calls that reach them: the mood task keeps the engine's
// neutral mood across resets, the emotion-zone task loads and lists maps, and the engine fans zone
// edits out to every pipeline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/KVEmotionZonesTask.h"
#include "engine/KVMoodTask.h"
#include "engine/SDK.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

// Feeds n identical valid readings, checking before each addData that the task accepts the record,
// so a refused reading fails here and not later as an odd mood. A failed ASSERT leaves only this
// helper, and the calling test goes on. The image stays empty because the readings come from the
// affect record alone.
void feed_mood(KVMoodTask& task, float valence, float arousal, int n) {
    cv::Mat image;
    SDKFaceData cur, prev;
    cur.affect.valence = valence;
    cur.affect.arousal = arousal;
    cur.affect.valid = true;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(task.areDataRequirementsMet(cur, prev));
        ASSERT_EQ(task.addData(cur, prev, image), 0);
    }
}

TEST(MoodTask, NeutralMoodOfTheEngineSurvivesEveryReset) {
    SDKContext ctx;
    ctx.neutral_valence = 0.5f;
    ctx.neutral_arousal = -0.1f;
    KVMoodTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    // Readings of (0.9, 0.1) against the neutral (0.5, -0.1) are the worked example (0.4, 0.2).
    feed_mood(task, 0.9f, 0.1f, 4);
    float mood = 0.0f;
    bool valid = false;
    ASSERT_EQ(task.estimate(mood, valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_NEAR(mood, 0.138125f, 1e-6f);

    // Each round refills the task with the same four readings after a different kind of reset.
    // Were the neutral point lost, the readings would be measured from somewhere other than (0.5,
    // -0.1) and the mood would no longer be 0.138125.
    for (int round = 0; round < 2; ++round) {
        if (round == 0) task.reset_estimator();  // what the engine does after a valid mood
        if (round == 1) task.reset();            // face lost or engine reset
        feed_mood(task, 0.9f, 0.1f, 4);
        ASSERT_EQ(task.estimate(mood, valid), 0);
        EXPECT_NEAR(mood, 0.138125f, 1e-6f) << "round " << round;
    }

    // The mood reaches the frame record through getPredictions, which here needs no further
    // readings after estimate.
    SDKFaceData cur;
    ASSERT_EQ(task.getPredictions(cur), 0);
    EXPECT_TRUE(cur.mood.valid);
    EXPECT_NEAR(cur.mood.mood, 0.138125f, 1e-6f);
}

TEST(EmotionZonesTask, BuiltInMapRunsAndUserMapsAreListed) {
    SDKContext ctx;
    KVEmotionZonesTask task;
    ASSERT_EQ(task.init(&ctx), 0);
    std::vector<std::string> labels;
    task.get_emotion_zones(labels);
    EXPECT_EQ(labels.size(), 8u);

    cv::Mat image;
    SDKFaceData cur, prev;
    // A default record carries no valid affect, so the task must refuse it; the same check passes
    // once the affect is filled in.
    EXPECT_FALSE(task.areDataRequirementsMet(cur, prev));
    cur.affect = {0.8f, 0.15f, 0.0f, 0.8f, 0.15f, 0.0f, true};
    ASSERT_TRUE(task.areDataRequirementsMet(cur, prev));
    ASSERT_EQ(task.addData(cur, prev, image), 0);
    ASSERT_EQ(task.run(image), 0);
    ASSERT_EQ(task.getPredictions(cur), 0);
    EXPECT_TRUE(cur.emotion_zones.valid);
    EXPECT_EQ(cur.emotion_zones.current_label, "Happy");
    EXPECT_EQ(cur.emotion_zones.values.size(), 8u);

    const std::string path = testing::TempDir() + "task_zones.csv";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the task opens it.
    std::ofstream(path) << "label,valence,row,sv,sr\nCalm,0,0,0.3,0.3\nTense,0,-0.8,0.2,0.2\n";
    // The log level is shared by the whole process, so it is saved here and put back before the
    // expectations run. It is raised to the full level because the test reads the list of loaded
    // zones from the log, and both streams are captured so the check does not depend on which one
    // carries it.
    const auto level = KVLogAPI::GetKVLogLevel();
    KVLogAPI::SetLogLevel(KV_LOG_ALL);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = task.load_emotion_zones_config(path);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    KVLogAPI::SetLogLevel(level);
    EXPECT_EQ(code, 0);
    EXPECT_NE(log.find("EMOTION ZONES LOADED:"), std::string::npos) << log;
    EXPECT_NE(log.find("\t\"Calm\""), std::string::npos) << log;
    EXPECT_NE(log.find("\t\"Tense\""), std::string::npos) << log;
    // Loading replaces the map instead of adding to it: the eight built-in labels are gone. The
    // vector still held those eight from the first call, so this also shows that get_emotion_zones
    // overwrites its argument.
    task.get_emotion_zones(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"Calm", "Tense"}));
}

TEST(EngineEmotionZones, EditsReachEveryPipeline) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("kv-zones-engine-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        SDK sdk;
        sdk.set_neutral_data_directory(dir.string());
        sdk.set_max_faces_to_track(3);
        const auto level = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERROR_ONLY);
        testing::internal::CaptureStderr();
        ASSERT_EQ(sdk.init(), 0);
        // With a single pipeline the loops below could not show that an edit is passed on to the
        // others.
        ASSERT_GE(sdk.pipelines().size(), 2u);

        auto labels_of = [&](size_t i) {
            std::vector<std::string> labels;
            sdk.pipelines().at(i).getTaskByType<KVEmotionZonesTask>()->get_emotion_zones(labels);
            return labels;
        };
        // The edit calls return 0 when the map changed and 1 when the request was refused. Of
        // these three calls one succeeds, so each pipeline goes from 8 zones to 9, with the new
        // one last.
        EXPECT_EQ(sdk.add_emotion_zone("Calm", 0.1f, 0.2f, 0.3f, 0.3f), 0);
        EXPECT_EQ(sdk.add_emotion_zone("Calm", 0.1f, 0.2f, 0.3f, 0.3f), 1);  // already there
        EXPECT_EQ(sdk.add_emotion_zone("Bad,label", 0.1f, 0.2f, 0.3f, 0.3f), 1);
        for (size_t i = 0; i < sdk.pipelines().size(); ++i) {
            EXPECT_EQ(labels_of(i).size(), 9u) << i;
            EXPECT_EQ(labels_of(i).back(), "Calm") << i;
        }
        std::vector<std::string> labels;
        sdk.get_emotion_zones(labels);
        EXPECT_EQ(labels, labels_of(0));

        EXPECT_EQ(sdk.remove_emotion_zone("Happy"), 0);
        EXPECT_EQ(sdk.remove_emotion_zone("Happy"), 1);
        // Removing the first zone moves the next one to the front, so the order of the remaining
        // zones is kept.
        for (size_t i = 0; i < sdk.pipelines().size(); ++i) EXPECT_EQ(labels_of(i).front(), "Ecstatic") << i;

        const std::string path = (dir / "zones.csv").string();
        std::ofstream(path) << "h\nOne,0,0,0.3,0.3\nTwo,0.5,0,0.3,0.3\n";
        EXPECT_EQ(sdk.load_emotion_zones_config(path), 0);
        // A file that cannot be opened returns 1 and leaves the zones of the previous load in
        // place, which the loop below confirms for each pipeline.
        EXPECT_EQ(sdk.load_emotion_zones_config((dir / "missing.csv").string()), 1);
        for (size_t i = 0; i < sdk.pipelines().size(); ++i)
            EXPECT_EQ(labels_of(i), (std::vector<std::string>{"One", "Two"})) << i;

        // Nothing accumulated yet: no mood.
        float mood = 3.0f;
        // Both outputs start at values the call must not leave behind, so the checks prove that
        // retrieve_mood writes them even when it has no mood to give.
        bool valid = true;
        sdk.retrieve_mood(mood, valid);
        EXPECT_EQ(mood, 0.0f);
        EXPECT_FALSE(valid);
        testing::internal::GetCapturedStderr();
        KVLogAPI::SetLogLevel(level);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tvk
