// The bridge over a scripted facade: codes, locking, flags, the video loop and
// the flattening of prediction records into the bridge's outputs.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "FakeLibrary.h"
#include "FakeScript.h"
#include "TestVideos.h"
#include "sdk_bridge.h"
#include "sdk_bridge_internal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakelib::script;
using fakelib::wait_until;

// Every test starts with a fresh, initialised library object.
class Bridge : public ::testing::Test {
 protected:
  // Cleans up first because the library object belongs to the whole process. The second clear
  // drops what sdk_init itself recorded, so the counts in a test start from zero: a test that
  // calls sdk_init twice sees "init" 2 and "ctor" 0.
  void SetUp() override {
    sdk_cleanup();
    fakelib::clear();
    ASSERT_EQ(sdk_init(), 0);
    fakelib::clear();
  }
  // Aborts before the cleanup, so that a video a failed test left running gives up the library
  // mutex soon. The next test may expect a whole video, so an abort asked for while no video runs
  // must not carry over to it.
  void TearDown() override {
    sdk_abort();
    sdk_cleanup();
    fakelib::clear();
  }
  static std::vector<fakelib::Image> images() { return fakelib::read(&fakelib::State::images); }
};

// Holds the library mutex on another thread until release() is called.
class MutexHolder {
 public:
  // Returns only once the worker is inside the with_library callback, so the mutex is surely taken
  // when the test goes on. Needs a library object: with_library does not call its callback without
  // one, and the wait below would then never end.
  MutexHolder() {
    worker_ = std::thread([this] {
      kvbridge::with_library([this](tvk::QuorinAPI&) {
        held_.set_value();
        std::unique_lock lock(m_);
        // The predicate covers a release() that comes before the worker starts to wait, as well as
        // spurious wake-ups.
        cv_.wait(lock, [this] { return released_; });
      });
    });
    held_.get_future().wait();
  }
  // May be called more than once. Tests call it midway and the destructor calls it again; the
  // joinable check turns the second call into a no-op.
  void release() {
    {
      // The flag changes under the lock, so the notification cannot fall between the worker's
      // check and its sleep. The inner scope then frees the lock before the join, because the
      // worker needs it to leave its wait.
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
    // The worker ends only after with_library has returned, so the library mutex is free once this
    // join is done.
    if (worker_.joinable()) worker_.join();
  }
  ~MutexHolder() { release(); }

 private:
  std::promise<void> held_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread worker_;
};

// A prediction record with every group filled. Values differ within a group, so that two swapped
// outputs show in a comparison. Landmark i lies at (100 + i, 200 + 2i), for example point 30 at
// (130, 260), which lets a test compute any expected point from its index.
tvk::QuorinPredictions face_with_everything() {
  tvk::QuorinPredictions f;
  // The bridge is expected to report the 3 as the face id; the 4 must not turn up in its place.
  f.face_id = {3, 4, true, "primary", std::string(64, 'b')};
  // The bridge's outputs state obstruction, the inverse of visibility. The mouth and only one of
  // the two eyes are hidden here, and one hidden eye is enough for the eyes to count as
  // obstructed.
  f.visibility_mouth = false;
  f.visibility_left_eye = true;
  f.visibility_right_eye = false;
  f.visibility_valid = true;
  for (int i = 0; i < 68; ++i) {
    f.landmarks.x.push_back(100.0f + static_cast<float>(i));
    f.landmarks.y.push_back(200.0f + static_cast<float>(2 * i));
    f.landmarks.visibility.push_back(true);
  }
  f.landmarks.valid = true;
  f.head_yaw = 11.0f, f.head_pitch = 12.0f, f.head_roll = 13.0f, f.head_angles_valid = true;
  f.head_x = 21.0f, f.head_y = 22.0f, f.head_z = 23.0f, f.head_position_valid = true;
  f.gaze_angle_yaw = 31.0f, f.gaze_angle_pitch = 32.0f;
  f.gaze_vector_x = 0.1f, f.gaze_vector_y = 0.2f, f.gaze_vector_z = -0.9f, f.gaze_valid = true;
  // Names out of the bridge's order, one missing (AU45) and one extra.
  f.action_units.names = {"AU02", "AU01", "AU99", "AU04", "AU05", "AU06", "AU07", "AU09",
                          "AU10", "AU12", "AU14", "AU15", "AU17", "AU23", "AU25"};
  // Each value belongs to the name at the same index: AU02 is 2.0 and AU01 is 1.0. A bridge that
  // copied by position would swap these two, and the 9.0 of the extra AU99 must reach no output.
  f.action_units.values = {2.0f, 1.0f, 9.0f, 4.0f, 5.0f, 0.6f, 0.7f, 0.9f, 1.5f, 1.2f, 1.4f, 1.6f, 1.7f, 2.3f, 2.5f};
  f.action_units.valid = true;
  f.valence = -0.5f, f.arousal = 0.25f, f.dominance = 0.75f, f.valence_confidence = 0.8f;
  f.affect_valid = true;
  f.image_quality_acceptable = false, f.image_quality_blurry = true, f.image_quality_too_dark = true;
  f.image_quality_too_bright = false, f.image_quality_valid = false;  // copied whatever the valid flag
  f.emotion_zones.current = "Happy", f.emotion_zones.valid = true;
  f.vvad_state = true, f.vvad_valid = true;
  return f;
}

// The 42 outputs of sdk_get_latest_results, with the caller's own presets.
struct Latest {
  // The preset 9 is no expected result of these outputs, so a 0 or -1 read back proves that the
  // bridge wrote it, even when there was no face.
  float valence = 9, arousal = 9, dominance = 9, gx = 9, gy = 9, gz = 9, gyaw = 9, gpitch = 9, conf = 9;
  float hyaw = 9, hpitch = 9, hroll = 9, hx = 9, hy = 9, hz = 9;
  int face_id = 9, face_count = 9;
  // All three start as true but follow different rules: talking is set to false on entry to the
  // call, while the two obstruction flags keep the caller's value unless the face's visibility is
  // valid.
  bool talking = true, mouth = true, eyes = true;
  // Starts as null to show that the bridge hands out a label on each path, including busy, no face
  // and no library object.
  const char* label = nullptr;
  // The first three are the opposite of what face_with_everything holds, so a copy is visible.
  // Without a face they must stay as set here.
  bool acceptable = true, blurry = false, dark = false, bright = false;
  float au[15];
  float lx[68], ly[68];
  Latest() {
    // 7 marks an action unit that was not written, and -1 a landmark that was not written; neither
    // occurs among the values the test faces hold.
    std::fill(std::begin(au), std::end(au), 7.0f);
    std::fill(std::begin(lx), std::end(lx), -1.0f);
    std::fill(std::begin(ly), std::end(ly), -1.0f);
  }
  // The array index is the position in the parameter list, not the number of the action unit:
  // au[0] is AU01, au[2] is AU04, au[3] is AU05 and au[14] is AU45.
  int read() {
    return sdk_get_latest_results(&valence, &arousal, &dominance, &gx, &gy, &gz, &gyaw, &gpitch, &conf, &hyaw, &hpitch,
                                  &hroll, &hx, &hy, &hz, &face_id, &face_count, &talking, &mouth, &eyes, &label,
                                  &acceptable, &blurry, &dark, &bright, &au[0], &au[1], &au[2], &au[3], &au[4], &au[5],
                                  &au[6], &au[7], &au[8], &au[9], &au[10], &au[11], &au[12], &au[13], &au[14], lx, ly);
  }
};

// Room for 8 faces at 4, 10, 24 and 16 floats each, which gives 32, 80, 192 and 128. Tests ask for
// at most 5 faces, so a write past the cap lands in slots that still hold the mark -7 and can be
// checked.
struct Multi {
  int ids[8];
  float boxes[32], keys[80], eyes[192], values[128];
  char labels[8][32];
  Multi() {
    std::fill(std::begin(ids), std::end(ids), -7);
    std::fill(std::begin(boxes), std::end(boxes), -7.0f);
    std::fill(std::begin(keys), std::end(keys), -7.0f);
    std::fill(std::begin(eyes), std::end(eyes), -7.0f);
    std::fill(std::begin(values), std::end(values), -7.0f);
    // Filled without a single NUL, so each NUL found later was written by the bridge.
    std::memset(labels, 'x', sizeof labels);
  }
  int read(int max) { return sdk_get_multi_face_data(ids, boxes, keys, eyes, values, labels, max); }
};

// --- lifecycle ---------------------------------------------------------------

TEST_F(Bridge, InitTwiceInitialisesOneObjectTwiceAndCleanupDestroysIt) {
  // SetUp already made the object, so this call and the failing one below initialise that same
  // object again; hence no "ctor" and two "init".
  ASSERT_EQ(sdk_init(), 0);
  script([](auto& s) { s.init_code = 5; });
  EXPECT_EQ(sdk_init(), 5) << "the library's code passes through";
  EXPECT_EQ(fakelib::count("ctor"), 0);
  EXPECT_EQ(fakelib::count("init"), 2);
  // A failed initialisation keeps the object: the version still comes from the library instead of
  // being "unknown".
  EXPECT_STREQ(sdk_version(), "3.2.0");
  sdk_cleanup();
  EXPECT_EQ(fakelib::count("dtor"), 1);
  sdk_cleanup();
  EXPECT_EQ(fakelib::count("dtor"), 1);
}

TEST_F(Bridge, FailedConstructionReturnsOneAndLeavesNoObject) {
  // With an object present sdk_init would only initialise it again, and the throwing constructor
  // would not run.
  sdk_cleanup();
  script([](auto& s) { s.throw_in_ctor = true; });
  EXPECT_EQ(sdk_init(), 1);
  EXPECT_STREQ(sdk_version(), "unknown");
  std::vector<unsigned char> px(64 * 64 * 3, 0);
  EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 2);
}

TEST_F(Bridge, WithoutLibraryObjectEveryFunctionAnswersItsNoObjectValue) {
  sdk_cleanup();
  // Drops the record of the destruction, so the empty call list checked at the end speaks only of
  // the calls made below.
  fakelib::clear();
  std::vector<unsigned char> px(64 * 64 * 3, 0);
  EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 2);
  // The check for a library object comes before the check of the path: the same kind of path gives
  // 3 when there is an object.
  EXPECT_EQ(sdk_process_video_file("/nonexistent.avi"), 2);
  EXPECT_EQ(sdk_start_write(), 1);
  // Without an object the answer is 0 although no face was enrolled, so a caller cannot take this
  // 0 as proof of a baseline.
  EXPECT_EQ(sdk_baseline_primary(64, 64, px.data()), 0);
  Multi m;
  EXPECT_EQ(m.read(5), 0);
  Latest l;
  // The return value is left aside here; what counts is that the outputs get their entry values
  // before the call gives up.
  l.read();
  EXPECT_EQ(l.face_id, -1);
  EXPECT_EQ(l.face_count, 0);
  EXPECT_EQ(l.valence, 0.0f);
  EXPECT_NE(l.label, nullptr);
  sdk_set_fps(15.0f);
  sdk_set_output_path("/tmp/x.csv");
  sdk_stop_write();
  sdk_reset();
  EXPECT_TRUE(fakelib::calls_without({}).empty()) << "nothing reached a library";
  EXPECT_EQ(fakelib::count("ctor"), 0);
}

TEST_F(Bridge, StartWriteSelectsEveryColumnGroupAndPassesTheCodeThrough) {
  sdk_set_output_path("/tmp/out.csv");
  // A null path is ignored. The path set just before must survive it, as the check of output_path
  // below shows.
  sdk_set_output_path(nullptr);
  sdk_set_fps(15.0f);
  EXPECT_EQ(sdk_start_write(), 0);
  script([](auto& s) { s.start_write_code = 1; });
  EXPECT_EQ(sdk_start_write(), 1);
  // The lock stays held to the end of the test because c is a reference into the state shared with
  // the fake library.
  std::lock_guard lock(fakelib::state().mutex);
  const auto& c = fakelib::state().config;
  // One expression over all 17 column groups. When it fails, some group was not selected, but the
  // message does not tell which one. A new group has to be added here to be covered.
  EXPECT_TRUE(c.frame_info && c.face_id && c.face_detection && c.head_position && c.head_orientation &&
              c.face_landmarks && c.gaze && c.action_units && c.affect && c.imho && c.face_image_quality &&
              c.emotion_zone && c.vvad && c.avad && c.attention && c.confusion && c.interaction_engagement);
  EXPECT_EQ(fakelib::state().output_path, "/tmp/out.csv");
  EXPECT_EQ(fakelib::state().fps, 15.0f);
}

// A plain TEST without the fixture, since looking up names needs no library object.
TEST(BridgeExports, FunctionsAreExportedByNameFromTheProgram) {
  for (const char* name :
       {"sdk_init", "sdk_cleanup", "sdk_version", "sdk_set_fps", "sdk_set_output_path", "sdk_start_write",
        "sdk_stop_write", "sdk_reset", "sdk_abort", "sdk_baseline_primary", "sdk_process_raw_frame",
        "sdk_process_video_file", "sdk_get_latest_results", "sdk_get_multi_face_data"}) {
    // RTLD_DEFAULT searches the dynamic symbols of the running program, so a function that is
    // linked in but not exported gives null here. Only the names listed above are checked; a new
    // export needs its own entry.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

// --- live frames and baseline ------------------------------------------------

TEST_F(Bridge, LiveFrameSizesOutsideTheLibrarysRangeAreNotAnalysed) {
  struct Case {
    int w, h;
    int code;
  };
  // The bridge's own checks answer 2 for a refused live frame, so a 4 can only have come from the
  // library's run.
  script([](auto& s) { s.run_code = 4; });
  // One buffer serves every case. The largest size listed, 70000 x 33 x 3, needs 6,930,000 bytes,
  // and the largest accepted one, 65535 x 32 x 3, needs 6,291,360.
  std::vector<unsigned char> px(70000 * 33 * 3, 0);
  // The cases sit on both sides of each limit: 31 and 32, 65535 and 65536. A width of 70000 cut to
  // 16 bits would become 4464 and look usable, so the range has to be checked before any
  // narrowing.
  for (const Case& c : {Case{31, 480, 2}, Case{480, 31, 2}, Case{0, 0, 2}, Case{-32, 32, 2}, Case{32, 32, 4},
                        Case{65535, 32, 4}, Case{65536, 32, 2}, Case{32, 65536, 2}, Case{70000, 33, 2}}) {
    fakelib::clear();
    script([](auto& s) { s.run_code = 4; });
    EXPECT_EQ(sdk_process_raw_frame(c.w, c.h, px.data()), c.code) << c.w << "x" << c.h;
    const auto imgs = images();
    // A refused frame must not touch the library at all, not even to set an image.
    if (c.code == 2) {
      EXPECT_TRUE(fakelib::calls_without({}).empty()) << c.w << "x" << c.h;
    } else {
      ASSERT_EQ(imgs.size(), 1u);
      EXPECT_EQ(imgs[0].width, c.w);
      EXPECT_EQ(imgs[0].height, c.h);
    }
  }
  EXPECT_EQ(sdk_process_raw_frame(64, 64, nullptr), 2);
}

TEST_F(Bridge, LiveFramesAndResultReadsGiveUpWhileTheLibraryIsBusy) {
  std::vector<unsigned char> px(64 * 64 * 3, 0);
  // With a face ready to be read, an empty answer below can only mean that the library was busy.
  script([](auto& s) { s.predictions = {face_with_everything()}; });
  MutexHolder busy;
  // Must return at once. The mutex is freed only further down on this same thread, so a call that
  // waited for it would hang the test.
  EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 2);
  Multi m;
  EXPECT_EQ(m.read(5), 0);
  EXPECT_EQ(m.ids[0], -7);
  Latest l;
  // A busy read still writes its entry values: id -1, count 0, numbers 0 and talking false. A
  // caller therefore does not see the numbers of an earlier frame as new ones.
  EXPECT_NE(l.read(), 0);
  EXPECT_EQ(l.face_id, -1);
  EXPECT_EQ(l.face_count, 0);
  EXPECT_EQ(l.valence, 0.0f);
  EXPECT_FALSE(l.talking);
  EXPECT_NE(l.label, nullptr) << "the last label seen";
  EXPECT_TRUE(l.mouth) << "left as the caller set it";
  busy.release();
  // Checked after the release, when the holder is gone: none of the refused calls may have reached
  // the library.
  EXPECT_TRUE(fakelib::calls_without({}).empty());
  EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 0);
}

TEST_F(Bridge, LiveFrameExceptionsAreReportedOnOneLineAndReturnOne) {
  std::vector<unsigned char> px(64 * 64 * 3, 0);
  struct Case {
    std::function<void()> thrower;
    // The beginning of the expected output. For the OpenCV case it is only a prefix, because
    // OpenCV's own message text follows it.
    std::string line;
  };
  const std::vector<Case> cases = {
      {[] { throw cv::Exception(-215, "bad size", "run", "x.cpp", 1); },
       "[SDK] OpenCV exception in process_raw_frame: "},
      {[] { throw std::runtime_error("boom"); }, "[SDK] Exception in process_raw_frame: boom\n"},
      {[] { throw 42; }, "[SDK] Unknown exception in process_raw_frame\n"}};
  for (const auto& c : cases) {
    script([&](auto& s) { s.on_run = c.thrower; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    // The text of a cv::Exception that names a function ends in a line break of its own, so
    // printing it as it is and adding another would give two lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(Bridge, BaselineReplacesEveryNeutralFaceByOneNamedPrimary) {
  std::vector<unsigned char> px(80 * 60 * 3, 0);
  EXPECT_EQ(sdk_baseline_primary(80, 60, px.data()), 0);
  EXPECT_EQ(sdk_baseline_primary(80, 60, px.data()), 0);
  {
    std::lock_guard lock(fakelib::state().mutex);
    EXPECT_EQ(fakelib::state().neutral_names, std::vector<std::string>{"primary"});
  }
  // Each successful baseline makes three calls. The first add shows that the face can be enrolled,
  // and only then are the old faces cleared and the new one added. Clearing first would lose the
  // old baseline whenever the new face is refused.
  EXPECT_EQ(fakelib::calls_without({}),
            (std::vector<std::string>{"add_neutral_face", "clear_neutral_faces", "add_neutral_face", "add_neutral_face",
                                      "clear_neutral_faces", "add_neutral_face"}));
  // A frame whose face cannot be enrolled (no face, a blurred one) keeps the baseline there was.
  for (const int failure : {3, 1}) {
    {
      // Empties only the list of calls. The enrolled name has to stay, because the check below is
      // that a failed baseline keeps it.
      std::lock_guard lock(fakelib::state().mutex);
      fakelib::state().calls.clear();
    }
    script([&](auto& s) { s.add_neutral_code = failure; });
    EXPECT_EQ(sdk_baseline_primary(80, 60, px.data()), failure);
    // The failure of the first add ends the sequence, so no clear follows it.
    EXPECT_EQ(fakelib::calls_without({}), std::vector<std::string>{"add_neutral_face"});
    std::lock_guard lock(fakelib::state().mutex);
    EXPECT_EQ(fakelib::state().neutral_names, std::vector<std::string>{"primary"}) << failure;
  }

  fakelib::clear();
  // A null image or a zero side is ignored with 0, while a side that is too large is an error with
  // 1.
  EXPECT_EQ(sdk_baseline_primary(80, 60, nullptr), 0);
  EXPECT_EQ(sdk_baseline_primary(0, 60, px.data()), 0);
  // The buffer holds far fewer than the 210,000 bytes this size would need, so the refusal must
  // come before any pixel is read.
  EXPECT_EQ(sdk_baseline_primary(70000, 1, px.data()), 1) << "refused, never narrowed to 16 bits";
  EXPECT_TRUE(fakelib::calls_without({}).empty());
}

// --- latest results ------------------------------------------------------------

TEST_F(Bridge, LatestResultsCopyTheFirstFace) {
  // The second face differs only in its id, so reading the wrong face would show as 8 instead of
  // 3.
  tvk::QuorinPredictions second = face_with_everything();
  second.face_id.current = 8;
  script([&](auto& s) { s.predictions = {face_with_everything(), second}; });
  Latest l;
  EXPECT_EQ(l.read(), 0);
  EXPECT_EQ(l.valence, -0.5f);
  EXPECT_EQ(l.arousal, 0.25f);
  EXPECT_EQ(l.dominance, 0.75f);
  EXPECT_EQ(l.gx, 0.1f);
  EXPECT_EQ(l.gy, 0.2f);
  EXPECT_EQ(l.gz, -0.9f);
  EXPECT_EQ(l.gyaw, 31.0f);
  EXPECT_EQ(l.gpitch, 32.0f);
  EXPECT_EQ(l.conf, 0.8f);
  EXPECT_EQ(l.hyaw, 11.0f);
  EXPECT_EQ(l.hpitch, 12.0f);
  EXPECT_EQ(l.hroll, 13.0f);
  EXPECT_EQ(l.hx, 21.0f);
  EXPECT_EQ(l.hy, 22.0f);
  EXPECT_EQ(l.hz, 23.0f);
  EXPECT_EQ(l.face_id, 3);
  EXPECT_EQ(l.face_count, 2);
  EXPECT_TRUE(l.talking);
  EXPECT_TRUE(l.mouth) << "mouth not visible";
  EXPECT_TRUE(l.eyes) << "one eye not visible";
  EXPECT_STREQ(l.label, "Happy");
  EXPECT_FALSE(l.acceptable);
  EXPECT_TRUE(l.blurry);
  EXPECT_TRUE(l.dark);
  EXPECT_FALSE(l.bright);
  // In the order of the parameter list, not of the names in the record. AU45 is missing from a
  // valid group and so reads 0, replacing the preset 7.
  const float want[15] = {1.0f, 2.0f, 4.0f, 5.0f, 0.6f, 0.7f, 0.9f, 1.5f, 1.2f, 1.4f, 1.6f, 1.7f, 2.3f, 2.5f, 0.0f};
  for (int k = 0; k < 15; ++k) EXPECT_EQ(l.au[k], want[k]) << k;
  for (int i = 0; i < 68; ++i) {
    EXPECT_EQ(l.lx[i], 100.0f + static_cast<float>(i));
    EXPECT_EQ(l.ly[i], 200.0f + static_cast<float>(2 * i));
  }
}

TEST_F(Bridge, LatestResultsWriteOnlyValidGroupsAndKeepTheLastLabel) {
  script([](auto& s) { s.predictions = {face_with_everything()}; });
  // This read makes "Happy" the remembered label that the later read without a valid emotion must
  // return.
  Latest first;
  first.read();
  ASSERT_STREQ(first.label, "Happy");

  tvk::QuorinPredictions f = face_with_everything();
  f.affect_valid = f.gaze_valid = f.head_angles_valid = f.head_position_valid = false;
  f.vvad_valid = f.visibility_valid = f.action_units.valid = f.emotion_zones.valid = false;
  // The two lists get different lengths on purpose. Only the 10 points that have both coordinates
  // may be copied, so y values 11 and 12 must not appear.
  f.landmarks.x.resize(10);
  f.landmarks.y.resize(12);
  script([&](auto& s) { s.predictions = {f}; });
  Latest l;
  EXPECT_EQ(l.read(), 0);
  EXPECT_EQ(l.valence, 0.0f);
  EXPECT_EQ(l.gyaw, 0.0f);
  EXPECT_EQ(l.hyaw, 0.0f);
  EXPECT_EQ(l.hx, 0.0f);
  // The confidence falls back in steps: the affect's own value (0.8 in the full record) when
  // affect is valid, otherwise 1 when the face id is valid, otherwise 0.
  EXPECT_EQ(l.conf, 1.0f) << "face id valid without affect";
  EXPECT_EQ(l.face_id, 3);
  EXPECT_FALSE(l.talking);
  EXPECT_TRUE(l.mouth && l.eyes) << "left as the caller set them";
  EXPECT_STREQ(l.label, "Happy") << "the last label seen";
  // An invalid group leaves the caller's preset alone, unlike a missing name in a valid group,
  // which is written as 0.
  EXPECT_EQ(l.au[0], 7.0f);
  for (int i = 0; i < 68; ++i) {
    EXPECT_EQ(l.lx[i], i < 10 ? 100.0f + static_cast<float>(i) : -1.0f) << i;
    EXPECT_EQ(l.ly[i], i < 10 ? 200.0f + static_cast<float>(2 * i) : -1.0f) << i;
  }

  // Without a valid identity the confidence stays 0 and the face id -1.
  f.face_id.valid = false;
  script([&](auto& s) { s.predictions = {f}; });
  Latest n;
  n.read();
  EXPECT_EQ(n.conf, 0.0f);
  EXPECT_EQ(n.face_id, -1);
  // A face without a valid identity still counts as a face.
  EXPECT_EQ(n.face_count, 1);
}

TEST_F(Bridge, LatestResultsWithNoFaceLeaveTheEntryValuesAndCallerDefaults) {
  Latest l;
  EXPECT_EQ(l.read(), 0);
  EXPECT_EQ(l.face_id, -1);
  EXPECT_EQ(l.face_count, 0);
  EXPECT_EQ(l.conf, 0.0f);
  EXPECT_TRUE(l.acceptable);
  EXPECT_FALSE(l.blurry);
  EXPECT_EQ(l.au[3], 7.0f);
  EXPECT_EQ(l.lx[0], -1.0f);
  ASSERT_NE(l.label, nullptr);
  // The remembered label outlives the library object. It is "Happy" when an earlier test in the
  // same process has read that label, so the answer depends on which tests ran before.
  EXPECT_TRUE(std::string(l.label) == "Neutral" || std::string(l.label) == "Happy");
}

TEST_F(Bridge, LatestResultsSurviveNullOutputsAndAnExceptionFromTheLibrary) {
  script([](auto& s) { s.predictions = {face_with_everything()}; });
  EXPECT_EQ(sdk_get_latest_results(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  // The entry values are written before the library is asked, so they must be there even though
  // the read fails.
  script([](auto& s) { s.on_get_predictions = [] { throw std::runtime_error("no"); }; });
  Latest l;
  EXPECT_NE(l.read(), 0);
  EXPECT_EQ(l.face_id, -1);
  EXPECT_EQ(l.valence, 0.0f);
  Multi m;
  EXPECT_EQ(m.read(5), 0);
  EXPECT_EQ(sdk_get_multi_face_data(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5), 0);
  script([](auto& s) { s.on_get_predictions = nullptr; });
  // The number of faces is returned even when there is no array to write into; the one scripted
  // face gives 1.
  EXPECT_EQ(sdk_get_multi_face_data(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5), 1);
}

// --- multi-face arrays -------------------------------------------------------

TEST_F(Bridge, MultiFaceArraysHoldEachFace) {
  tvk::QuorinPredictions a = face_with_everything();
  a.gaze_valid = false;                          // gaze slots 0
  a.head_angles_valid = a.affect_valid = false;  // copied anyway
  tvk::QuorinPredictions b = face_with_everything();
  // A default face id: the id slot then takes its current value, 0, which alone does not tell a
  // caller that the identity is not valid.
  b.face_id = {};
  // The text says "Happy" but is not valid, so the label must become "Unknown". Unlike
  // sdk_get_latest_results, this function does not fall back to the last label seen.
  b.emotion_zones.valid = false;
  b.emotion_zones.current = "Happy";
  script([&](auto& s) { s.predictions = {a, b}; });
  Multi m;
  ASSERT_EQ(m.read(5), 2);
  EXPECT_EQ(m.ids[0], 3);
  EXPECT_EQ(m.ids[1], 0) << "current, whatever its valid flag";
  // Box over all 68 landmarks: x 100..167, y 200..334.
  EXPECT_EQ(m.boxes[0], 100.0f);
  EXPECT_EQ(m.boxes[1], 200.0f);
  // The last two slots are width and height, not the far corner: 167 - 100 = 67 and 334 - 200 =
  // 134.
  EXPECT_EQ(m.boxes[2], 67.0f);
  EXPECT_EQ(m.boxes[3], 134.0f);
  // In the usual 68-point layout these are the nose tip, the outer eye corners and the mouth
  // corners. They are stored as x, y pairs, so point 30 gives 130 and 260 in the first two slots.
  const int key[5] = {30, 36, 45, 48, 54};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(m.keys[2 * k], 100.0f + key[k]);
    EXPECT_EQ(m.keys[2 * k + 1], 200.0f + 2 * key[k]);
  }
  // The second face's 24 floats start at 24 and hold landmarks 36 to 47 as x, y pairs; the first
  // is (136, 272).
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(m.eyes[24 + 2 * k], 136.0f + k);
    EXPECT_EQ(m.eyes[24 + 2 * k + 1], 200.0f + 2 * (36 + k));
  }
  // Slots 11 to 13 hold pitch, yaw and roll in that order, so 12 comes before 11. They and the
  // affect values in slots 0 to 2 are filled although their valid flags are false, while the gaze
  // in slots 14 and 15 is 0 when not valid.
  const float want[16] = {-0.5f, 0.25f, 0.75f, 1.0f,  0.0f,  0.8f,  0.0f, 1.0f,
                          1.0f,  0.0f,  1.0f,  12.0f, 11.0f, 13.0f, 0.0f, 0.0f};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(m.values[k], want[k]) << k;
  EXPECT_EQ(m.values[16 + 10], 0.0f);
  // The second face's values start at 16. Its gaze is valid, so the two slots that were 0 for the
  // first face now hold the angles.
  EXPECT_EQ(m.values[16 + 14], 31.0f);
  EXPECT_EQ(m.values[16 + 15], 32.0f);
  EXPECT_STREQ(m.labels[0], "Happy");
  EXPECT_STREQ(m.labels[1], "Unknown");
  for (int k = 8; k < 32; ++k) EXPECT_EQ(m.labels[1][k], '\0') << "NUL-padded";
  EXPECT_EQ(m.ids[2], -7) << "slots past the faces untouched";
}

TEST_F(Bridge, MultiFaceCountIsCappedAndLongLabelsAreCut) {
  std::vector<tvk::QuorinPredictions> seven(7, face_with_everything());
  seven[0].emotion_zones.current = std::string(40, 'L');
  script([&](auto& s) { s.predictions = seven; });
  Multi m;
  EXPECT_EQ(m.read(5), 5);
  EXPECT_EQ(m.ids[5], -7);
  // A slot has 32 bytes, so 31 of the 40 characters fit and the last byte stays a NUL.
  EXPECT_EQ(std::string(m.labels[0]), std::string(31, 'L'));
  EXPECT_EQ(m.labels[0][31], '\0');
  // A maximum of zero or below means that no face is written; it must not be turned into a large
  // unsigned count.
  EXPECT_EQ(m.read(0), 0);
  EXPECT_EQ(m.read(-3), 0);
}

TEST_F(Bridge, MultiFaceFillsPointsOnlyFromEnoughLandmarks) {
  struct Case {
    // Each group needs the landmarks up to its highest index: the box any one point, the eyes
    // index 47 and so 48 points, the key points index 54 and so 55 points. The cases 47 and 48 sit
    // on either side of the eye limit.
    int points;
    bool valid;
    bool box, eyes, keys;
  };
  for (const Case& c :
       {Case{68, false, false, false, false}, Case{0, true, false, false, false}, Case{1, true, true, false, false},
        Case{48, true, true, true, false}, Case{47, true, true, false, false}, Case{55, true, true, true, true}}) {
    tvk::QuorinPredictions f = face_with_everything();
    f.landmarks.valid = c.valid;
    f.landmarks.x.resize(static_cast<size_t>(c.points));
    f.landmarks.y.resize(static_cast<size_t>(c.points));
    script([&](auto& s) { s.predictions = {f}; });
    Multi m;
    ASSERT_EQ(m.read(5), 1) << c.points;
    // All landmark coordinates of the test face are 100 or more, so a slot that still holds -7 was
    // surely not written.
    EXPECT_EQ(m.boxes[0] != -7.0f, c.box) << c.points;
    EXPECT_EQ(m.eyes[0] != -7.0f, c.eyes) << c.points;
    EXPECT_EQ(m.keys[0] != -7.0f, c.keys) << c.points;
    EXPECT_EQ(m.ids[0], 3) << "id and values are written in every case";
    EXPECT_EQ(m.values[0], -0.5f);
    EXPECT_STREQ(m.labels[0], "Happy");
  }
}

TEST_F(Bridge, MultiFaceToleratesNullArrays) {
  script([](auto& s) { s.predictions = {face_with_everything(), face_with_everything()}; });
  // Exactly two faces of 16 values. The check of index 16 shows that the null arrays neither stop
  // the loop nor shift the second face.
  float values[32];
  EXPECT_EQ(sdk_get_multi_face_data(nullptr, nullptr, nullptr, nullptr, values, nullptr, 5), 2);
  EXPECT_EQ(values[16], -0.5f);
}

// --- video files ---------------------------------------------------------------

class BridgeVideo : public Bridge {
 protected:
  // One directory serves the whole suite. make_video returns a file that is already there, so
  // tests asking for the same size and length share one video; a test must not change it and works
  // on a copy instead.
  static void SetUpTestSuite() { dir_ = new bridgetest::fs::path(bridgetest::scratch_dir("video")); }
  static void TearDownTestSuite() {
    bridgetest::fs::remove_all(*dir_);
    delete dir_;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // path is empty and the calling test runs on with it.
  static std::string video(int w, int h, int frames) {
    const std::string path = bridgetest::make_video(*dir_, w, h, frames);
    EXPECT_FALSE(path.empty()) << "ffmpeg could not make a " << w << "x" << h << " video";
    return path;
  }
  static bridgetest::fs::path* dir_;
};
bridgetest::fs::path* BridgeVideo::dir_ = nullptr;

TEST_F(BridgeVideo, WideFramesAreScaledTo1280AndOthersAreNot) {
  struct Case {
    int w, h, want_w, want_h;
  };
  // The height follows the width's factor: 1920 to 1280 is 2/3, so 1080 becomes 720, and 2000 to
  // 1280 is 0.64, so 1000 becomes 640. A width of exactly 1280 is left as it is.
  for (const Case& c : {Case{1920, 1080, 1280, 720}, Case{1280, 720, 1280, 720}, Case{640, 480, 640, 480},
                        Case{2000, 1000, 1280, 640}}) {
    const std::string path = video(c.w, c.h, 3);
    fakelib::clear();
    EXPECT_EQ(sdk_process_video_file(path.c_str()), 0);
    const auto imgs = images();
    ASSERT_EQ(imgs.size(), 3u) << c.w;
    for (const auto& i : imgs) {
      EXPECT_EQ(i.width, c.want_w);
      EXPECT_EQ(i.height, c.want_h);
    }
    EXPECT_EQ(fakelib::count("run"), 3);
  }
}

TEST_F(BridgeVideo, TinyFramesAreSkipped) {
  const std::string path = video(64, 3, 4);
  // Skipping every frame is no failure: the video was read to its end, so the code is 0 although
  // nothing was analysed.
  EXPECT_EQ(sdk_process_video_file(path.c_str()), 0);
  EXPECT_EQ(fakelib::count("set_image"), 0);
  EXPECT_EQ(fakelib::count("run"), 0);
}

TEST_F(BridgeVideo, OnlyExistingRegularFilesAreOpened) {
  const std::string real = video(64, 48, 2);
  const auto dir = bridgetest::scratch_dir("paths");
  bridgetest::fs::create_symlink(real, dir / "link.avi");
  // Besides a missing file, a directory and an empty text, these are strings that a video backend
  // could take for a pipeline, a network stream, a generated source or a device. /dev/zero exists
  // but is not a regular file.
  for (const std::string& path :
       {std::string("/nonexistent/video.mp4"), dir.string(), std::string(""),
        std::string("videotestsrc num-buffers=5 ! videoconvert ! appsink"), std::string("http://127.0.0.1:1/v.mp4"),
        std::string("testsrc=size=64x48"), std::string("/dev/zero")}) {
    EXPECT_EQ(sdk_process_video_file(path.c_str()), 3) << path;
  }
  // A null path gives the same code as a missing file.
  EXPECT_EQ(sdk_process_video_file(nullptr), 3);
  EXPECT_EQ(fakelib::count("set_image"), 0);
  // A regular file that is no video.
  const auto text = dir / "notes.mp4";
  { std::ofstream(text) << "not a video"; }
  // This file passes the check for a regular file and fails only when it is opened as a video;
  // both give 3.
  EXPECT_EQ(sdk_process_video_file(text.string().c_str()), 3);
  // A link to a regular file is that file.
  EXPECT_EQ(sdk_process_video_file((dir / "link.avi").string().c_str()), 0);
  // Only the two frames read through the link were run, so none of the refused paths delivered a
  // frame.
  EXPECT_EQ(fakelib::count("run"), 2);
  bridgetest::fs::remove_all(dir);
}

TEST_F(BridgeVideo, FrameExceptionsAreLoggedAndTheVideoGoesOn) {
  const std::string path = video(64, 48, 5);
  std::atomic<int> n{0};
  script([&](auto& s) {
    s.on_run = [&] {
      // Frames count from 0, so the second frame throws an OpenCV error, which is logged, and the
      // fourth another exception, which is dropped without a message.
      const int k = n++;
      if (k == 1) throw cv::Exception(-5, "bad frame", "run", "x.cpp", 1);
      if (k == 3) throw std::runtime_error("swallowed");
    };
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(sdk_process_video_file(path.c_str()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // All five frames were run, so neither exception ended the loop.
  EXPECT_EQ(n.load(), 5);
  EXPECT_NE(err.find("[SDK] OpenCV exception in video frame: "), std::string::npos) << err;
  EXPECT_EQ(err.find("swallowed"), std::string::npos) << err;
}

TEST_F(BridgeVideo, AbortEndsTheVideoAfterItsCurrentFrameAndALaterVideoRunsWhole) {
  const std::string path = video(64, 48, 150);
  // At 20 ms a frame the 150 frames take at least 3 s, which leaves ample time to abort in the
  // middle.
  script([](auto& s) { s.on_run = [] { std::this_thread::sleep_for(20ms); }; });
  // Runs on a thread of its own because the call returns only when the video ends. The future is
  // declared after path, so should an assertion leave the test early, its destructor waits for the
  // video while path still exists.
  auto running = std::async(std::launch::async, [&] { return sdk_process_video_file(path.c_str()); });
  // Makes sure that the abort reaches a loop already under way rather than a call that is still
  // opening the file.
  ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 3; }));
  const auto asked = Clock::now();
  sdk_abort();
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  // About 2.9 s of frames were still to come, so ending within 200 ms shows that the rest was not
  // run.
  EXPECT_LT(Clock::now() - asked, 200ms);
  EXPECT_EQ(running.get(), 0);
  const int ran = fakelib::count("run");
  EXPECT_GT(ran, 0);
  EXPECT_LT(ran, 150);

  script([](auto& s) { s.on_run = nullptr; });
  fakelib::clear();
  EXPECT_EQ(sdk_process_video_file(path.c_str()), 0);
  // The earlier abort must not linger: all 150 frames run this time.
  EXPECT_EQ(fakelib::count("run"), 150);
}

// A file cut in place while it is read ends like a whole one; it is told apart by its changed
// size. A file deleted (or replaced by another under its name) is still read whole.
TEST_F(BridgeVideo, AVideoCutWhileItIsReadIsNotAFinishedAnalysis) {
  const std::string original = video(64, 48, 150);
  const auto dir = bridgetest::scratch_dir("changing");
  struct Case {
    const char* what;
    std::function<void(const bridgetest::fs::path&)> change;
    int code;
  };
  const Case cases[] = {
      {"cut in place",
       [](const bridgetest::fs::path& p) { bridgetest::fs::resize_file(p, bridgetest::fs::file_size(p) / 3); }, 4},
      {"deleted", [](const bridgetest::fs::path& p) { bridgetest::fs::remove(p); }, 0},
      {"replaced",
       [&](const bridgetest::fs::path& p) {
         // The new file is written beside the old one and then renamed over it, so the name leads
         // to a new file while the reader keeps the old one open. Copying straight onto the name
         // would rewrite the file in place, which is the other case.
         bridgetest::fs::copy_file(original, p.string() + ".new");
         bridgetest::fs::rename(p.string() + ".new", p);
       },
       0},
  };
  for (const Case& c : cases) {
    const auto path = dir / "clip.avi";
    // Makes a fresh clip for each case, since the case before has cut, removed or replaced it.
    bridgetest::fs::copy_file(original, path, bridgetest::fs::copy_options::overwrite_existing);
    fakelib::clear();
    // 150 frames at 10 ms take at least 1.5 s, so the change after the third run falls in the
    // middle of the reading.
    script([](auto& s) { s.on_run = [] { std::this_thread::sleep_for(10ms); }; });
    auto running = std::async(std::launch::async, [&] { return sdk_process_video_file(path.string().c_str()); });
    ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 3; }));
    c.change(path);
    EXPECT_EQ(running.get(), c.code) << c.what;
    // A deleted or replaced file must not only give 0 but also deliver each frame of the original.
    if (c.code == 0) {
      EXPECT_EQ(fakelib::count("run"), 150) << c.what;
    }
  }
  script([](auto& s) { s.on_run = nullptr; });
  bridgetest::fs::remove_all(dir);
}

// A file already cut before it is read (an unfinished download or copy) reads like a shorter
// whole video; it is told apart by the length its container states. Whole videos of a constant
// and of a variable rate are never taken for cut ones, in any of the common containers.
TEST_F(BridgeVideo, AVideoCutBeforeItIsReadIsNotAFinishedAnalysis) {
  if (!bridgetest::fs::exists(bridgetest::kFaces))
    GTEST_SKIP() << "missing " << bridgetest::kFaces << " (package libdlib19.1)";
  const auto dir = bridgetest::scratch_dir("short");
  // A keyframe at least every 15 frames, one second at the constant rate, lets the first quarter
  // of a file hold frames that can be decoded.
  const std::string h264 = "-c:v libx264 -preset ultrafast -g 15";
  const std::string vp8 = "-c:v libvpx -b:v 300k -g 15";
  struct Case {
    const char* name;
    bool variable_rate;
    std::string args;
    int cut_code;  // what the file's first quarter gives
  };
  const Case cases[] = {
      {"cfr.mp4", false, h264, SDK_BRIDGE_NOT_OPENED},  // its index is at the end, cut away
      {"cfr_indexed_first.mp4", false, h264 + " -movflags +faststart", SDK_BRIDGE_FILE_SHORT},
      {"cfr.mkv", false, h264, SDK_BRIDGE_FILE_SHORT},
      {"cfr.webm", false, vp8, SDK_BRIDGE_FILE_SHORT},
      {"cfr.avi", false, "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p", SDK_BRIDGE_FILE_SHORT},
      {"cfr_mpeg4.avi", false, "-c:v mpeg4 -q:v 1 -g 5", SDK_BRIDGE_FILE_SHORT},
      {"vfr.mp4", true, h264, SDK_BRIDGE_NOT_OPENED},
      {"vfr_indexed_first.mp4", true, h264 + " -movflags +faststart", SDK_BRIDGE_FILE_SHORT},
      {"vfr.mkv", true, h264, SDK_BRIDGE_FILE_SHORT},
      {"vfr.webm", true, vp8, SDK_BRIDGE_FILE_SHORT},
  };
  for (const Case& c : cases) {
    const std::string whole = bridgetest::face_video(dir, c.name, c.variable_rate, c.args);
    ASSERT_FALSE(whole.empty()) << "ffmpeg could not make " << c.name;
    // 4 s at 15 frames per second give 60 frames; the variable-rate video has one frame per listed
    // photograph.
    const int frames = c.variable_rate ? bridgetest::kVfrFrames : 60;
    fakelib::clear();
    EXPECT_EQ(sdk_process_video_file(whole.c_str()), SDK_BRIDGE_OK) << c.name << " whole";
    EXPECT_EQ(fakelib::count("run"), frames) << c.name << " whole";

    const std::string cut = bridgetest::first_quarter(whole);
    fakelib::clear();
    // The cut copy has its final size before it is opened, so its size does not change during the
    // reading; only the length stated in the container can give it away.
    EXPECT_EQ(sdk_process_video_file(cut.c_str()), c.cut_code) << c.name << " cut";
    if (c.cut_code == SDK_BRIDGE_FILE_SHORT) {
      // The frames that are there were analysed all the same.
      EXPECT_GT(fakelib::count("run"), 0) << c.name << " cut";
      EXPECT_LT(fakelib::count("run"), frames) << c.name << " cut";
    }
  }

  // A clip cut from a video without re-encoding keeps the frames before its start, which its
  // edit list leaves out: it states more frames than it shows, and is whole all the same.
  const auto clip = dir / "clip.mp4";
  // Uses the cfr.mp4 that the first case above made. Copying without re-encoding can start only at
  // a keyframe, so frames from before 1.9 s are stored too.
  const std::string trim = "ffmpeg -nostdin -hide_banner -loglevel error -y -ss 1.9 -i '" + (dir / "cfr.mp4").string() +
                           "' -c copy '" + clip.string() + "'";
  ASSERT_EQ(std::system(trim.c_str()), 0);
  fakelib::clear();
  EXPECT_EQ(sdk_process_video_file(clip.string().c_str()), SDK_BRIDGE_OK);
  // The part shown is 4 - 1.9 = 2.1 s, about 31 frames, so more than 25 means that the clip was
  // read to its end and not merely opened.
  EXPECT_GT(fakelib::count("run"), 25);
  bridgetest::fs::remove_all(dir);
}

// A picked file whose name FFmpeg would read as a frame-number pattern is read itself, never the
// files the pattern names.
TEST_F(BridgeVideo, APercentInTheNameIsNoFrameNumberPattern) {
  const auto dir = bridgetest::scratch_dir("pattern");
  const auto image = dir / "img%d.jpg";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 "
      "-update 1 '" +
      image.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // These are the names the pattern would stand for. Read as a pattern, the path would bring in
  // these three images and the count below would not be 1.
  for (const char* other : {"img1.jpg", "img2.jpg", "img3.jpg"}) bridgetest::fs::copy_file(image, dir / other);
  EXPECT_EQ(sdk_process_video_file(image.string().c_str()), 0);
  EXPECT_EQ(fakelib::count("run"), 1);
  // A video with a '%' in its name is read whole.
  const auto clip = dir / "100% take.avi";
  bridgetest::fs::copy_file(video(64, 48, 5), clip);
  fakelib::clear();
  EXPECT_EQ(sdk_process_video_file(clip.string().c_str()), 0);
  EXPECT_EQ(fakelib::count("run"), 5);
  bridgetest::fs::remove_all(dir);
}

TEST_F(BridgeVideo, AbortWhileTheVideoWaitsForTheLibraryStillCounts) {
  const std::string path = video(64, 48, 10);
  // Held by a pointer so that the mutex can be freed in the middle of the test by destroying the
  // holder.
  auto busy = std::make_unique<MutexHolder>();
  auto running = std::async(std::launch::async, [&] { return sdk_process_video_file(path.c_str()); });
  std::this_thread::sleep_for(300ms);  // the call is waiting for the library by now
  sdk_abort();
  busy.reset();
  EXPECT_EQ(running.get(), 0);
  // The abort came before the video had the mutex and still counts, so not one frame runs. A call
  // that cleared the flag only after getting the mutex would lose this abort.
  EXPECT_EQ(fakelib::count("run"), 0);
}

TEST_F(BridgeVideo, ResetDuringAVideoEndsItAndThenResets) {
  const std::string path = video(64, 48, 150);
  script([](auto& s) { s.on_run = [] { std::this_thread::sleep_for(20ms); }; });
  auto running = std::async(std::launch::async, [&] { return sdk_process_video_file(path.c_str()); });
  ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 3; }));
  // Returns only when the video has ended and the reset is done, since the reset needs the mutex
  // that the video holds.
  sdk_reset();
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
  const auto calls = fakelib::calls_without({"set_image"});
  ASSERT_FALSE(calls.empty());
  // The reset is the very last call, so no frame was run after it. The "set_image" calls are left
  // out to keep the list to the steps that matter.
  EXPECT_EQ(calls.back(), "reset");
  EXPECT_LT(fakelib::count("run"), 150);
  // Live frames are dropped while a reset is under way.
  std::vector<unsigned char> px(64 * 64 * 3, 0);
  std::atomic<bool> inside{false};
  script([&](auto& s) {
    // Keeps the reset inside the library for 200 ms, a window in which the live frame below must
    // be dropped.
    s.on_reset = [&] {
      inside = true;
      std::this_thread::sleep_for(200ms);
    };
  });
  auto resetting = std::async(std::launch::async, [] { sdk_reset(); });
  ASSERT_TRUE(wait_until([&] { return inside.load(); }));
  EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 2);
  // Waits for the reset to end before inside, which the hook refers to, goes out of scope.
  resetting.get();
}

// Live frames are paced to the camera's rate; a video file runs unpaced, and the live pacing is
// back when the video ends, however it ends.
TEST_F(BridgeVideo, VideosRunUnpacedAndTheLivePacingComesBackHoweverTheyEnd) {
  // The time per frame in milliseconds at 30 frames per second, about 33.3.
  constexpr float kLive = 1000.0f / 30.0f;
  // SetUp has already cleared the record of its own construction, so the object is made anew to
  // see which calls that takes.
  sdk_cleanup();
  fakelib::clear();
  ASSERT_EQ(sdk_init(), 0);
  EXPECT_EQ(fakelib::read(&fakelib::State::min_process_times), std::vector<float>{kLive})
      << "made with the live pacing";
  // The pacing is set after the construction and before the initialisation.
  EXPECT_EQ(fakelib::calls_without({}), (std::vector<std::string>{"ctor", "set_min_process_time", "init"}));

  const std::string path = video(64, 48, 40);
  struct Case {
    const char* name;
    std::function<void()> during;  // runs inside the third frame's run
  };
  const Case cases[] = {
      {"whole video", [] {}},
      {"aborted", [] { sdk_abort(); }},
      {"frame throws", [] { throw std::runtime_error("frame failed"); }},
      {"frame throws an OpenCV error", [] { throw cv::Exception(-5, "bad frame", "run", "x.cpp", 1); }},
  };
  for (const Case& c : cases) {
    fakelib::clear();
    std::atomic<int> n{0};
    script([&](auto& s) {
      s.on_run = [&] {
        // Counts from 0, so the event falls in the third frame, with frames run before it and more
        // still to come.
        if (n++ == 2) c.during();
      };
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(sdk_process_video_file(path.c_str()), 0) << c.name;
    testing::internal::GetCapturedStderr();
    // Exactly two changes, first to 0 and then back to the live value, in each of the cases. A
    // pacing restored only on the normal way out would be missing after the abort.
    EXPECT_EQ(fakelib::read(&fakelib::State::min_process_times), (std::vector<float>{0.0f, kLive})) << c.name;
    const auto calls = fakelib::calls_without({"set_image"});
    ASSERT_GE(calls.size(), 3u) << c.name;
    EXPECT_EQ(calls.front(), "set_min_process_time") << c.name << ": unpaced before the first frame";
    EXPECT_EQ(calls.back(), "set_min_process_time") << c.name << ": paced again after the last frame";
    // All calls except the first and the last are runs, so the pacing is not touched between
    // frames.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "run"), static_cast<long>(calls.size()) - 2) << c.name;
  }

  // Live frames and a video that does not open leave the pacing alone.
  script([](auto& s) { s.on_run = nullptr; });
  fakelib::clear();
  std::vector<unsigned char> px(64 * 64 * 3, 0);
  EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 0);
  EXPECT_EQ(sdk_process_video_file("/nonexistent/video.mp4"), 3);
  // The missing video is refused before the pacing is changed, so there is nothing to restore.
  EXPECT_TRUE(fakelib::read(&fakelib::State::min_process_times).empty());
}

TEST_F(BridgeVideo, LiveFramesAreDroppedWhileAVideoRuns) {
  const std::string path = video(64, 48, 30);
  script([](auto& s) { s.on_run = [] { std::this_thread::sleep_for(10ms); }; });
  auto running = std::async(std::launch::async, [&] { return sdk_process_video_file(path.c_str()); });
  ASSERT_TRUE(wait_until([] { return fakelib::count("run") >= 2; }));
  // The byte 0xEE marks the camera image, so it could be told from the video's frames if it
  // reached the library.
  std::vector<unsigned char> px(64 * 64 * 3, 0xEE);
  EXPECT_EQ(sdk_process_raw_frame(64, 64, px.data()), 2);
  EXPECT_EQ(running.get(), 0);
  // Looked at only after the video has ended, so the images cover its whole run, including the
  // time of the dropped live frame.
  for (const auto& i : images()) EXPECT_NE(i.first_byte, 0xEE) << "no camera frame mixed into the video";
}

}  // namespace
