/*
 * Checks the exact text that the log macros write, which stream each level uses, and how the log
 * level filters them. The output is captured from stdout and stderr and compared as strings. The
 * level is shared by the process, so each test restores it through a guard.
 */
#include <gtest/gtest.h>

#include "runtime/KVLog.h"

using namespace tvk;

namespace {
// Remembers the level on construction and puts it back on destruction, also when an assertion
// leaves the test early.
struct LevelGuard {
    KVLogLevel saved = KVLogAPI::GetKVLogLevel();
    ~LevelGuard() { KVLogAPI::SetLogLevel(saved); }
};
}  // namespace

TEST(Log, LineFormatHasColourTagLevelMessageAndReset) {
    LevelGuard guard;
    KVLogAPI::SetLogLevel(KV_LOG_ALL);
    testing::internal::CaptureStdout();
    KV_INFO("KV.Quorin", "frame %d of %s", 7, "clip");
    KV_WARN("KV.ONNX", "plain text 100%% sure");
    const std::string out = testing::internal::GetCapturedStdout();
    // The colour reset follows the newline, and information and warnings share stdout in call
    // order. The doubled percent sign comes out as one, so the text passes through formatting even
    // without arguments.
    EXPECT_EQ(out,
              "\x1b[32mKV.Quorin | INFO | frame 7 of clip\n\x1b[0m"
              "\x1b[33mKV.ONNX | WARNING | plain text 100% sure\n\x1b[0m");

    testing::internal::CaptureStderr();
    KV_ERROR("KV.Resource", "Decryption failed!");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\x1b[31mKV.Resource | ERROR | Decryption failed!\n\x1b[0m");
}

TEST(Log, LevelsFilterWarningsAndInformation) {
    LevelGuard guard;
    // Warnings appear from level 2 and information from level 3, while errors are expected at each
    // level, even at -1.
    struct Case {
        int level;
        bool warn, info;
    } cases[] = {{-1, false, false}, {0, false, false}, {1, false, false},
                 {2, true, false},   {3, true, true},   {4, true, true}};
    for (const auto& c : cases) {
        KVLogAPI::SetLogLevel(static_cast<KVLogLevel>(c.level));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        KV_WARN("T", "w");
        KV_INFO("T", "i");
        KV_ERROR("T", "e");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("WARNING") != std::string::npos, c.warn) << "level " << c.level;
        EXPECT_EQ(out.find("INFO") != std::string::npos, c.info) << "level " << c.level;
        EXPECT_NE(err.find("T | ERROR | e"), std::string::npos) << "level " << c.level;
    }
}

TEST(Log, LongMessagesAreWrittenWhole) {
    LevelGuard guard;
    const std::string longText(1000, 'x');
    testing::internal::CaptureStderr();
    // The number stands after the 1000 characters, so a message cut at a fixed buffer size would
    // lose "|42" and fail the comparison.
    KV_ERROR("T", "%s|%d", longText.c_str(), 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\x1b[31mT | ERROR | " + longText + "|42\n\x1b[0m");
}
