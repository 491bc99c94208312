// The shared re-identification task: its gate and the figures of identification, confirmation
// and feature updates, the identity bookkeeping across the faces of a frame, and the removal of an
// identity. A real annotated face (libdlib19.1) and the stand-in descriptor network.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "components/KVUserReidentification.h"
#include "engine/KVUserReidentificationTask.h"
#include "kv_engine_test_models.h"
#include "kvtest/annotations.h"
#include "kvtest/photos.h"
#include "runtime/KVLog.h"
#include "runtime/KVONNXTrace.h"

using namespace tvk;

namespace {

// The first annotated face of an example photograph: the image and its 68 points.
bool annotated_face(const std::string& image, cv::Mat& photo, std::vector<float>& x, std::vector<float>& y) {
    // The result is false if the annotation is missing or the photograph cannot be read, and the
    // fixture then skips its tests instead of failing them.
    const auto face = kvtest::first_annotated_face(image);
    if (!face) return false;
    x = face->x;
    y = face->y;
    photo = cv::imread(kvtest::face_photo(image));
    return !photo.empty();
}

// Gives each test its own task, and so its own list of identities, with one photographed face. The
// per-face state (stability count, confirmation, last update, exclusions) lives in the records and
// not in the task: the gate reads it from the previous record and writes it to the current one.
// Tests therefore chain frames by handing each record on as the next frame's previous one. A test
// that wants a later state sets these fields by hand instead of running the frames that lead
// there.
class ReidTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level is saved before the possible skip, because TearDown runs after a skipped SetUp
        // too and restores it.
        saved_ = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERROR_ONLY);
        if (!annotated_face("2008_002506.jpg", photo_, x_, y_)) GTEST_SKIP() << "libdlib19.1 examples not installed";
        ASSERT_EQ(task_.init(&ctx_), 0);
    }
    void TearDown() override { KVLogAPI::SetLogLevel(saved_); }

    // A record of a face that passes every condition of the gate.
    SDKFaceData good(uint64_t pipeline_frame) const {
        SDKFaceData r;
        // Update intervals are counted in this number, so a test can jump to an update point by
        // choosing it.
        r.pipeline_frame = pipeline_frame;
        r.face_points.x_68 = x_;
        r.face_points.y_68 = y_;
        r.face_points.valid = true;
        r.face_points.mouth_visible = r.face_points.nose_visible = true;
        r.face_points.left_eye_visible = r.face_points.right_eye_visible = true;
        r.face_orientation.valid = true;
        r.detection_valid = true;
        // The ratio of width to height is 90 / 91, about 0.99, well inside what the gate accepts.
        // The head angles keep their default of 0.
        r.detection_box = KVBoundingBox{125, 65, 90, 91};
        r.image_quality.valid = 1;
        r.image_quality.acceptable = 1;
        return r;
    }

    // One frame of the engine's re-identification pass for a face: gate, addData, run,
    // getPredictions. Whether the task ran.
    bool pass(SDKFaceData& cur, SDKFaceData& prev) {
        // The task is shared between faces and holds the state of one face from the gate to
        // getPredictions, such as a pending update. The lock therefore spans all four calls, so
        // that no other face can come in between.
        KVTask::LockHandle lock = task_.acquireLock();
        // A refused frame still leaves its mark: the gate has already carried the counters over to
        // cur, so callers go on using that record.
        if (!task_.areDataRequirementsMet(cur, prev)) return false;
        EXPECT_EQ(task_.addData(cur, prev, photo_), 0);
        EXPECT_EQ(task_.run(photo_), 0);
        EXPECT_EQ(task_.getPredictions(cur), 0);
        return true;
    }

    KVLogLevel saved_ = KV_LOG_ERRORS;
    SDKContext ctx_;
    KVUserReidentificationTask task_{models::test_reidentification_standin_model()};
    cv::Mat photo_;
    std::vector<float> x_, y_;
};

// Follows one face through 200 good frames with the default figures: five stable frames before the
// first run, twenty agreeing ones until confirmation, then one update every 75 frames.
TEST_F(ReidTaskTest, IdentifiesAfterFiveGoodFramesConfirmsAfterTwentyFiveAndUpdatesEverySeventyFive) {
    SDKFaceData prev;
    uint64_t first_run = 0, confirmed_at = 0;
    std::vector<uint64_t> runs;
    for (uint64_t f = 1; f <= 200; ++f) {
        SDKFaceData cur = good(f);
        const bool ran = pass(cur, prev);
        if (ran) runs.push_back(f);
        if (ran && first_run == 0) {
            first_run = f;
            EXPECT_TRUE(cur.reid.valid);
            EXPECT_EQ(cur.reid.current_identity_number, 1);
            EXPECT_EQ(cur.reid.identities_count, 1u);
            ASSERT_NE(cur.reid.identity, nullptr);
            EXPECT_EQ(cur.reid.identity->persistent_id.size(), 64u);
        }
        // Frame 5 brings the first identification and frames 6 to 25 the twenty agreeing ones. At
        // frame 24 there are nineteen, one too few.
        if (f == 24) {
            EXPECT_FALSE(cur.reid_confirmed) << "confirmed after 24 good frames";
        }
        if (cur.reid_confirmed && confirmed_at == 0) {
            confirmed_at = f;
            EXPECT_EQ(cur.reid_last_update, f);
            // Confirmation sets both counters back to 0, and the frame of confirmation becomes the
            // start of the first update interval.
            EXPECT_EQ(cur.reid_stable_frames, 0);
            EXPECT_EQ(cur.reid_agree_count, 0);
        }
        // Without this hand-over each frame would start from an empty record, and the stability
        // count would never pass one.
        prev = cur;
    }
    EXPECT_EQ(first_run, 5u);
    EXPECT_EQ(confirmed_at, 25u);
    // Every good frame from the fifth to the confirmation runs; afterwards only the updates do.
    std::vector<uint64_t> expected;
    for (uint64_t f = 5; f <= 25; ++f) expected.push_back(f);
    // The updates count from the confirmation: 25 + 75 = 100 and 100 + 75 = 175. The next would be
    // 250, past the end of the loop.
    expected.push_back(100);
    expected.push_back(175);
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(prev.reid.current_identity_number, 1);
    EXPECT_TRUE(prev.reid_confirmed);
    EXPECT_EQ(prev.reid_last_update, 175u);
}

TEST_F(ReidTaskTest, FeatureUpdateAveragesTheIdentitysDescriptorWithTheFacesOwn) {
    SDKFaceData prev = good(0);
    // A face set to confirmed with its last update at frame 0 has its next update due at frame 75,
    // without the 25 frames that lead to confirmation.
    prev.reid_confirmed = true;
    prev.reid_last_update = 0;
    // The identity was made from another picture of the face: a brighter one.
    cv::Mat brighter;
    // Each channel value becomes 1.2 times itself plus 25, cut off at 255: 100 becomes 145. The
    // descriptor then differs from the plain photograph's, so the averaging below can be seen.
    photo_.convertTo(brighter, -1, 1.2, 25);
    {
        uint16_t w = brighter.cols, h = brighter.rows, c = 3;
        // Running the component directly goes round the gate. With no identity known yet, this run
        // creates the first one.
        task_.component().set_face_points(x_, y_);
        task_.component().set_image(w, h, c, brighter.data);
        ASSERT_EQ(task_.component().run(), 0);
    }
    KVUserReidentificationPredictions known;
    task_.component().get_predictions(known);
    ASSERT_NE(known.identity, nullptr);
    // This has to be a copy, because the update changes the features of the identity in place and
    // known.identity points at that same object.
    const KVUserReidentificationFeatureData before = known.identity->features;
    prev.reid = known;

    SDKFaceData early = good(74);
    // 74 - 0 is one frame short of the interval. The gate says no without a message, since waiting
    // for an update is the normal state of a confirmed face.
    EXPECT_FALSE(pass(early, prev)) << "update before 75 face frames";
    EXPECT_TRUE(task_.lastGateMessage().empty());
    SDKFaceData cur = good(75);
    ASSERT_TRUE(pass(cur, prev));
    EXPECT_EQ(task_.lastGateMessage(), "(75) RE-IDENTIFICATION RUNNING FOR FEATURE UPDATE");
    EXPECT_EQ(cur.reid_last_update, 75u);
    // The gate set the pending update, and the pass has used it up. One left behind could be
    // applied to the next face that runs.
    EXPECT_EQ(task_.pendingUpdate(), nullptr);
    const KVUserReidentificationFeatureData& own = task_.component().get_current_feature_data();
    // The identity's new descriptor is the plain mean of each element and is not scaled
    // afterwards: 0.2 and 0.4 would give 0.3.
    for (size_t i = 0; i < 512; ++i) ASSERT_FLOAT_EQ(known.identity->features[i], (before[i] + own[i]) / 2.0f) << i;
    EXPECT_EQ(cur.reid.current_identity_number, known.current_identity_number) << "an update changes no identity";
}

TEST_F(ReidTaskTest, AConfirmedFaceThatIsNoLongerItsIdentitysPersonIsIdentifiedAfresh) {
    // The face holds, confirmed, an identity whose descriptor is far from its own (another person
    // than the one now on screen, as after a cut with the track going on).
    KVUserReidentificationFeatureData far{};
    // A descriptor with a single nonzero element lies far from the one computed for the
    // photograph; the distance check below makes sure of it.
    far[0] = 1.0f;
    KVUserReidentificationIdentity* other = nullptr;
    // No identity is known yet, so the proposal is added as a new one and its address comes back
    // in other.
    ASSERT_EQ(task_.component().component().propose_identity(KVUserReidentificationIdentity(0, far, "", ""), &other),
              0);
    ASSERT_NE(other, nullptr);
    SDKFaceData prev = good(0);
    prev.reid_confirmed = true;
    prev.reid_last_update = 0;
    task_.component().get_predictions(prev.reid);
    ASSERT_EQ(prev.reid.identity, other);
    prev.reid_excluded_ids = {7, 9};  // held by the faces beside the person it was

    SDKFaceData cur = good(75);
    cur.reid_excluded_ids = prev.reid_excluded_ids;  // as the engine carries them
    ASSERT_TRUE(pass(cur, prev));
    // The gate still announces an update, because it decides before a descriptor exists. That the
    // person is another one shows only once the run has compared the descriptors.
    EXPECT_EQ(task_.lastGateMessage(), "(75) RE-IDENTIFICATION RUNNING FOR FEATURE UPDATE");
    EXPECT_TRUE(cur.reid_refused);
    EXPECT_TRUE(cur.reid_excluded_ids.empty()) << "a new person starts without the old one's exclusions";
    // This is the premise of the test: if the two descriptors were within the match distance, the
    // update would be right and the checks that follow would mean nothing.
    ASSERT_GE(KVUserReidentification::distance(task_.component().get_current_feature_data(), far),
              KVUserReidentification::kMatchDistance);
    EXPECT_EQ(other->features, far) << "another person's descriptor was averaged into the identity";
    EXPECT_FALSE(cur.reid.valid);
    EXPECT_EQ(cur.reid.current_identity_number, 0);
    EXPECT_FALSE(cur.reid_confirmed);
    // Identified on its next good frame, and not as the identity it lost.
    SDKFaceData next = good(76);
    // The refused record serves as the previous one. The face is identified on the very next good
    // frame and does not wait for five stable frames again, although the stability count was never
    // set here.
    ASSERT_TRUE(pass(next, cur));
    EXPECT_EQ(task_.lastGateMessage(), "(76) RE-IDENTIFICATION RUNNING FOR INITIAL IDENTIFICATION");
    EXPECT_TRUE(next.reid.valid);
    EXPECT_NE(next.reid.current_identity_number, other->number);
    EXPECT_FALSE(next.reid_confirmed);
}

TEST_F(ReidTaskTest, AConfirmedFaceTakenUpAgainIsCheckedOnItsNextGoodFrameWithoutAnUpdate) {
    KVUserReidentificationFeatureData far{};
    far[0] = 1.0f;
    struct Case {
        const char* what;
        bool own_identity;  // the identity is the face's own (else another person's)
    };
    // Both cases take the same path up to the check and part on its result: a match keeps identity
    // and confirmation, a mismatch drops both.
    for (const Case& c : {Case{"the same person", true}, Case{"another person", false}}) {
        SCOPED_TRACE(c.what);
        // The reset removes the identity of the case before; without it the second case would find
        // two known identities instead of one.
        task_.reset();
        KVUserReidentificationIdentity* identity = nullptr;
        if (c.own_identity) {
            uint16_t w = photo_.cols, h = photo_.rows, ch = 3;
            task_.component().set_face_points(x_, y_);
            // The run on the plain photograph creates the identity from the face's own descriptor,
            // so the later check is bound to match.
            task_.component().set_image(w, h, ch, photo_.data);
            ASSERT_EQ(task_.component().run(), 0);
        } else {
            ASSERT_EQ(task_.component().component().propose_identity(KVUserReidentificationIdentity(0, far, "", ""),
                                                                     &identity),
                      0);
        }
        SDKFaceData prev = good(40);
        task_.component().get_predictions(prev.reid);
        ASSERT_NE(prev.reid.identity, nullptr);
        const KVUserReidentificationFeatureData before = prev.reid.identity->features;
        prev.reid_confirmed = true;
        prev.reid_last_update = 30;  // the next update is due at 105
        // The pending check is what lets the gate open on frame 42, long before the update due at
        // 105.
        prev.reid_check_pending = true;

        // A bad frame leaves the check pending.
        SDKFaceData dark = good(41);
        dark.image_quality.acceptable = 0;
        EXPECT_FALSE(task_.wouldRun(dark, prev));
        EXPECT_FALSE(pass(dark, prev));
        EXPECT_TRUE(dark.reid_check_pending);

        // The dark record is now the previous one, so this also shows that the pending flag was
        // carried through the refused frame.
        SDKFaceData cur = good(42);
        EXPECT_TRUE(task_.wouldRun(cur, dark));
        ASSERT_TRUE(pass(cur, dark));
        EXPECT_EQ(task_.lastGateMessage(), "(42) RE-IDENTIFICATION RUNNING FOR IDENTITY CHECK");
        EXPECT_FALSE(cur.reid_check_pending);
        EXPECT_EQ(cur.reid_last_update, 30u) << "a check is not an update";
        const auto& known = task_.component().component().known_identities();
        ASSERT_EQ(known.size(), 1u);
        // Unlike an update, the check compares the descriptors and averages nothing, whichever way
        // it ends.
        EXPECT_EQ(known.front().features, before) << "a check changed the identity's descriptor";
        if (c.own_identity) {
            EXPECT_TRUE(cur.reid.valid);
            EXPECT_TRUE(cur.reid_confirmed);
            EXPECT_EQ(cur.reid.current_identity_number, known.front().number);
            // Checked once: the following frames wait for the update as before.
            SDKFaceData next = good(43);
            // The check is done and 43 is still before 105, so the gate is closed again.
            EXPECT_FALSE(task_.wouldRun(next, cur));
            EXPECT_FALSE(pass(next, cur));
        } else {
            EXPECT_FALSE(cur.reid.valid);
            EXPECT_FALSE(cur.reid_confirmed);
            // After the mismatch the face is unconfirmed, and the gate lets it look for a new
            // identity on the next good frame.
            SDKFaceData next = good(43);
            ASSERT_TRUE(pass(next, cur));
            EXPECT_EQ(task_.lastGateMessage(), "(43) RE-IDENTIFICATION RUNNING FOR INITIAL IDENTIFICATION");
        }
    }
}

// Each case spoils one condition of a good first frame and checks the exact message. A failed
// condition is named before the wait for stability, which then appears as an addition in brackets;
// the good frame reports the wait alone, as 1 of 5 frames, or 20%. Two cases fail with harmless
// figures in their message: without any box the ratio reads 1, and without a head pose both angles
// read 0.
TEST_F(ReidTaskTest, GateReasons) {
    struct Case {
        const char* what;
        void (*change)(SDKFaceData&);
        const char* message;
    };
    const Case cases[] = {
        {"good", [](SDKFaceData&) {},
         "(1) SKIPPING RE-IDENTIFICATION DUE TO WAITING FOR STABILITY AFTER DETECTION (20%)"},
        {"yaw 20", [](SDKFaceData& r) { r.face_orientation.yaw = 20.0f; },
         "(1) SKIPPING RE-IDENTIFICATION DUE TO EXCESSIVE PITCH (0.000000) OR YAW (20.000000) ANGLE (also waiting for "
         "stability after detection)"},
        {"box 100 x 170",
         [](SDKFaceData& r) {
             // 100 / 170 is 0.588235, the figure in the message.
             r.detection_box = KVBoundingBox{10, 10, 100, 170};
         },
         "(1) SKIPPING RE-IDENTIFICATION DUE TO UNACCEPTABLE BOUNDING BOX RATIO (0.588235) (also waiting for stability "
         "after detection)"},
        {"no detection box, no tracked box", [](SDKFaceData& r) { r.detection_valid = false; },
         "(1) SKIPPING RE-IDENTIFICATION DUE TO UNACCEPTABLE BOUNDING BOX RATIO (1.000000) (also waiting for stability "
         "after detection)"},
        {"mouth hidden", [](SDKFaceData& r) { r.face_points.mouth_visible = false; },
         "(1) SKIPPING RE-IDENTIFICATION DUE TO INSUFFICIENT FACIAL FEATURE VISIBILITY (also waiting for stability "
         "after "
         "detection)"},
        {"image not acceptable", [](SDKFaceData& r) { r.image_quality.acceptable = 0; },
         "(1) SKIPPING RE-IDENTIFICATION DUE TO UNACCEPTABLE IMAGE QUALITY (also waiting for stability after "
         "detection)"},
        {"no head pose", [](SDKFaceData& r) { r.face_orientation.valid = false; },
         "(1) SKIPPING RE-IDENTIFICATION DUE TO EXCESSIVE PITCH (0.000000) OR YAW (0.000000) ANGLE (also waiting for "
         "stability after detection)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SDKFaceData prev, cur = good(1);
        c.change(cur);
        EXPECT_FALSE(pass(cur, prev));
        EXPECT_EQ(task_.lastGateMessage(), c.message);
        // A good frame raises the stability count from 0 to 1, while a spoilt one leaves it at 0.
        EXPECT_EQ(cur.reid_stable_frames, std::string(c.what) == "good" ? 1 : 0);
    }
    // A bad frame does not undo the stability counted so far; the counter stops at five.
    SDKFaceData prev = good(0);
    prev.reid_stable_frames = 5;
    SDKFaceData cur = good(9);
    // The limit of 15 degrees applies to the size of the angle, so -16 fails as 16 would. With the
    // count already at five, the message has no addition about waiting.
    cur.face_orientation.pitch = -16.0f;
    EXPECT_FALSE(pass(cur, prev));
    EXPECT_EQ(task_.lastGateMessage(),
              "(9) SKIPPING RE-IDENTIFICATION DUE TO EXCESSIVE PITCH (-16.000000) OR YAW (0.000000) ANGLE");
    EXPECT_EQ(cur.reid_stable_frames, 5);
}

// Records holding identities, for the bookkeeping across the faces of one frame.
SDKFaceData holding(int32_t index, bool confirmed, uint32_t count = 4) {
    // An index of 0 stands for a face without an identity, so the record is then invalid. The
    // counters and the predicted flag start at values other than their defaults, so that a test
    // can see them being cleared.
    SDKFaceData r;
    r.reid.valid = index != 0;
    r.reid.current_identity_number = index;
    r.reid.identities_count = count;
    r.reid_confirmed = confirmed;
    r.reid_predicted = true;
    r.reid_stable_frames = 5;
    r.reid_agree_count = 3;
    return r;
}

// Reconciliation takes pointers to the records of one frame's faces and changes them in place, so
// that no two keep the same identity. Who loses a clash depends on confirmation: a single
// confirmed holder keeps the identity, otherwise each holder loses it.
TEST(ReidBookkeeping, ClashesAndExclusions) {
    {
        SCOPED_TRACE("two unconfirmed holders of 3 both lose it");
        // The second face reports 6 identities and the others 4, as if the list had grown while
        // the frame was being worked through; afterwards the third face must show 6 as well.
        SDKFaceData a = holding(3, false), b = holding(3, false, 6), c = holding(2, false);
        KVUserReidentificationTask::reconcileIdentities({&a, &b, &c});
        for (SDKFaceData* r : {&a, &b}) {
            EXPECT_FALSE(r->reid.valid);
            EXPECT_EQ(r->reid.current_identity_number, 0);
            EXPECT_EQ(r->reid.identity, nullptr);
            EXPECT_EQ(r->reid_stable_frames, 0);
            EXPECT_FALSE(r->reid_predicted);
        }
        EXPECT_TRUE(c.reid.valid);
        EXPECT_EQ(c.reid.identities_count, 6u) << "every face gets the largest count";
        // A face with an identity of its own is not touched by the clash of the others and gets no
        // exclusion.
        EXPECT_TRUE(c.reid_excluded_ids.empty());
    }
    {
        SCOPED_TRACE("an unconfirmed holder of a confirmed index loses it and has it excluded");
        SDKFaceData a = holding(3, true), b = holding(3, false);
        KVUserReidentificationTask::reconcileIdentities({&a, &b});
        EXPECT_TRUE(a.reid.valid);
        EXPECT_TRUE(a.reid_excluded_ids.empty());
        EXPECT_FALSE(b.reid.valid);
        // The exclusion makes the loss last: b may not take 3 again while it carries this set,
        // which has to be handed from record to record.
        EXPECT_EQ(b.reid_excluded_ids, std::set<int64_t>{3});
        // Proposed 3 again on a later frame: cleared at once.
        SDKFaceData b2 = holding(3, false);
        b2.reid_excluded_ids = b.reid_excluded_ids;
        SDKFaceData a2 = holding(3, true);
        // The loser stands first in the list this time, so the outcome does not hang on the
        // confirmed holder being seen before it.
        KVUserReidentificationTask::reconcileIdentities({&b2, &a2});
        EXPECT_FALSE(b2.reid.valid);
        EXPECT_TRUE(a2.reid.valid);
    }
    {
        SCOPED_TRACE("two confirmed holders of 3 lose it and stay confirmed");
        SDKFaceData a = holding(3, true), b = holding(3, true);
        KVUserReidentificationTask::reconcileIdentities({&a, &b});
        for (SDKFaceData* r : {&a, &b}) {
            EXPECT_FALSE(r->reid.valid);
            // Both lose the identity and have it excluded but keep their confirmation. Code that
            // reads reid_confirmed must therefore not assume that there is a valid identity behind
            // it.
            EXPECT_TRUE(r->reid_confirmed);
            EXPECT_EQ(r->reid_excluded_ids, std::set<int64_t>{3});
        }
    }
}

TEST_F(ReidTaskTest, AConfirmedFaceThatLostItsIdentityToAnotherNeverUpdatesIt) {
    // Face A holds identity 1 confirmed; face B, also confirmed on 1, lost the clash.
    SDKFaceData a_prev = good(0);
    {
        uint16_t w = photo_.cols, h = photo_.rows, c = 3;
        task_.component().set_face_points(x_, y_);
        task_.component().set_image(w, h, c, photo_.data);
        ASSERT_EQ(task_.component().run(), 0);
    }
    task_.component().get_predictions(a_prev.reid);
    // Copied before the clash, so that a later change to the shared identity would show.
    const KVUserReidentificationFeatureData before = a_prev.reid.identity->features;
    SDKFaceData a = holding(1, true), b = holding(1, true);
    // Both records get the same real prediction, and so point at the same identity object; holding
    // alone leaves that pointer null.
    a.reid = b.reid = a_prev.reid;
    KVUserReidentificationTask::reconcileIdentities({&a, &b});
    ASSERT_FALSE(b.reid.valid);

    // At B's update point it looks for an identity instead of updating the one it lost.
    b.reid_last_update = 0;
    // 80 frames after the last update the interval of 75 is over, so a confirmed face with a valid
    // identity would get an update here.
    SDKFaceData b_now = good(80);
    cv::Mat other;
    // The darker picture (a value of 100 becomes 70) gives B a descriptor of its own, so averaging
    // it in would change the stored one.
    photo_.convertTo(other, -1, 0.7, 0);
    // The steps are called one by one instead of through pass, because the pending update has to
    // be looked at between the gate and the run.
    KVTask::LockHandle lock = task_.acquireLock();
    // B is confirmed but has no valid identity, and in that state the gate chooses identification
    // over an update.
    ASSERT_TRUE(task_.areDataRequirementsMet(b_now, b));
    EXPECT_EQ(task_.lastGateMessage(), "(80) RE-IDENTIFICATION RUNNING FOR INITIAL IDENTIFICATION");
    EXPECT_EQ(task_.pendingUpdate(), nullptr);
    ASSERT_EQ(task_.addData(b_now, b, other), 0);
    ASSERT_EQ(task_.run(other), 0);
    const auto& ids = task_.component().component().known_identities();
    EXPECT_EQ(ids.front().features, before) << "the identity of the other face was changed";
}

// Removes an identity at the worst moment, after the gate has set an update for it and before the
// run. A pending pointer that outlived the identity would make the next run write to an object
// that is gone.
TEST_F(ReidTaskTest, RemovingAnIdentityClearsTheTasksResultAndPendingUpdate) {
    SDKFaceData prev = good(0);
    prev.reid_confirmed = true;
    {
        uint16_t w = photo_.cols, h = photo_.rows, c = 3;
        task_.component().set_face_points(x_, y_);
        task_.component().set_image(w, h, c, photo_.data);
        ASSERT_EQ(task_.component().run(), 0);
    }
    task_.component().get_predictions(prev.reid);
    SDKFaceData cur = good(75);
    // The id is copied out, since the identity that owns the string disappears with the removal
    // and the id is used once more after it.
    const std::string id = prev.reid.identity->persistent_id;
    {
        // The lock is held for the gate only and released at the end of this block, before the
        // removal.
        KVTask::LockHandle lock = task_.acquireLock();
        ASSERT_TRUE(task_.areDataRequirementsMet(cur, prev));
        ASSERT_NE(task_.pendingUpdate(), nullptr);
    }
    EXPECT_EQ(task_.remove_persistent_identity(id), 0);
    EXPECT_EQ(task_.pendingUpdate(), nullptr);
    EXPECT_TRUE(task_.component().component().known_identities().empty());
    // The id is no longer known, so removing it again is reported with code 1 and does no harm.
    EXPECT_EQ(task_.remove_persistent_identity(id), 1);
}

// wouldRun foretells the gate, without its messages or changes, through counting, identification,
// confirmation and the updates, with bad frames of every kind in between.
TEST_F(ReidTaskTest, WouldRunForetellsTheGate) {
    SDKFaceData prev;
    int runs = 0;
    for (uint64_t f = 1; f <= 200; ++f) {
        SDKFaceData cur = good(f);
        // The periods 7, 11, 13 and 17 have no common factor, so the four kinds of bad frame fall
        // now alone and now together: 3, 10, 17 for the image, 4, 15, 26 for the yaw.
        if (f % 7 == 3) cur.image_quality.acceptable = 0;
        if (f % 11 == 4) cur.face_orientation.yaw = 20.0f;
        if (f % 13 == 6) cur.face_points.nose_visible = false;
        if (f % 17 == 8) cur.detection_box.width = 40;               // ratio 0.44
        if (f == 100 || f == 101) cur.image_quality.acceptable = 0;  // an update point missed
        const SDKFaceData before = cur;
        // The forecast comes before the pass, because the pass writes the new state into cur and
        // the two would no longer judge the same record.
        const bool foretold = task_.wouldRun(cur, prev);
        EXPECT_EQ(cur.reid_stable_frames, before.reid_stable_frames) << "wouldRun changed the record";
        const bool ran = pass(cur, prev);
        EXPECT_EQ(foretold, ran) << "frame " << f;
        runs += ran ? 1 : 0;
        prev = cur;
    }
    // Guards against an empty success: a gate that stayed shut would agree with the forecast on
    // every frame.
    EXPECT_GT(runs, 20);
    EXPECT_TRUE(prev.reid_confirmed);
}

// Descriptors computed ahead (several faces at once, on other threads) are taken by the run of the
// face with the same points and image, which then runs no network and ends as it would have
// without them; other faces, and any face after discardDescriptors, compute their own.
TEST_F(ReidTaskTest, DescriptorsComputedAheadAreTakenOnlyByTheirOwnFace) {
    // Moving the x coordinates gives a face that still passes the gate but whose points differ,
    // which is what the prepared descriptors are matched on.
    auto shifted = [&](uint64_t frame, float dx) {
        SDKFaceData r = good(frame);
        for (float& x : r.face_points.x_68) x += dx;
        return r;
    };
    // Each case compares the points used ahead with the points of the run: equal points save the
    // network run, while a shift of one pixel or a discard costs one.
    struct Case {
        const char* name;
        float prepared_dx;  // the points the descriptor was computed on
        float run_dx;       // the points of the run
        bool discard;
        uint64_t network_runs;
    };
    const Case cases[] = {
        {"the same face: taken", 0.0f, 0.0f, false, 0},
        {"points one pixel apart: computed", 0.0f, 1.0f, false, 1},
        {"discarded before the run: computed", 0.0f, 0.0f, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two separate tasks see the same frames, one with prepared descriptors and one without.
        // Each builds its own identities, so their results can be compared one to one.
        KVUserReidentificationTask ahead{models::test_reidentification_standin_model()};
        KVUserReidentificationTask plain{models::test_reidentification_standin_model()};
        ASSERT_EQ(ahead.init(&ctx_), 0);
        ASSERT_EQ(plain.init(&ctx_), 0);
        SDKFaceData prev_a, prev_b;
        for (uint64_t f = 1; f <= 6; ++f) {  // runs from the fifth frame
            SDKFaceData a = shifted(f, c.run_dx), b = shifted(f, c.run_dx);
            KVTask::LockHandle lock = ahead.acquireLock();
            // Makes room for two descriptors, at places 0 and 1, which has to happen before they
            // are computed.
            ASSERT_EQ(ahead.prepareDescriptors(2), 0);
            // This face comes first and is seven pixels off, so a run that simply took the first
            // prepared descriptor would end with the wrong one.
            ahead.computeDescriptor(0, shifted(f, 7.0f), photo_);  // another face of the frame
            ahead.computeDescriptor(1, shifted(f, c.prepared_dx), photo_);
            if (c.discard) ahead.discardDescriptors();
            // The trace starts after the descriptors were computed ahead, so it counts the network
            // runs of the face's own pass and not the preparation.
            onnx_trace::start(0);
            const bool ran = ahead.areDataRequirementsMet(a, prev_a);
            if (ran) {
                ASSERT_EQ(ahead.addData(a, prev_a, photo_), 0);
                ASSERT_EQ(ahead.run(photo_), 0);
                ASSERT_EQ(ahead.getPredictions(a), 0);
            }
            uint64_t network_runs = 0;
            for (const auto& s : onnx_trace::stop()) network_runs += s.runs;
            // Whatever was not taken is dropped, so that no descriptor of this frame is left for
            // the next.
            ahead.discardDescriptors();
            lock.unlock();
            KVTask::LockHandle plain_lock = plain.acquireLock();
            // Preparing descriptors must not sway the gate: both tasks have to open it on the same
            // frames.
            ASSERT_EQ(plain.areDataRequirementsMet(b, prev_b), ran);
            // On frames 1 to 4 the face is still counting stable frames. Both records are handed
            // on here too, or the count would start again.
            if (!ran) {
                prev_a = a;
                prev_b = b;
                continue;
            }
            EXPECT_EQ(network_runs, c.network_runs);
            ASSERT_EQ(plain.addData(b, prev_b, photo_), 0);
            ASSERT_EQ(plain.run(photo_), 0);
            ASSERT_EQ(plain.getPredictions(b), 0);
            // The descriptors have to be equal in each element, not just close: a prepared one
            // must be the same as one computed during the run.
            EXPECT_TRUE(ahead.component().get_current_feature_data() == plain.component().get_current_feature_data());
            // The infinity norm is the largest difference of any pixel, so 0 means that the two
            // face crops are identical, although one task may not have run its network in the
            // pass.
            EXPECT_EQ(
                cv::norm(ahead.component().component().crop(), plain.component().component().crop(), cv::NORM_INF),
                0.0);
            EXPECT_EQ(a.reid.current_identity_number, b.reid.current_identity_number);
            EXPECT_EQ(a.reid.identities_count, b.reid.identities_count);
            prev_a = a;
            prev_b = b;
        }
        // Shows that the loop got as far as an identification, so the comparisons above were
        // reached and not skipped on each frame.
        EXPECT_TRUE(prev_a.reid.valid);
    }
}

}  // namespace
