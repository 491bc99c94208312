// The gaze and attention tasks: what they hand their components from the face record, what they
// refuse instead of letting the component throw, the settings the attention task takes from the
// context at init, and the engine's attention setters reaching every pipeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "../../components/tests/attention_head.h"
#include "../../components/tests/drawn_eyes.h"
#include "engine/KVAttentionTask.h"
#include "engine/KVGazeNetTask.h"
#include "engine_doubles.h"
#include "kvtest/files.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using testing_doubles::EngineFixture;
using testing_doubles::RecordingTask;
using testing_doubles::TrackingDouble;

// Drives the gaze and attention tasks by hand, in the order addData, run, getPredictions, on face
// records made from drawn eyes and a projected head. What the gaze task publishes into the record
// is what the attention task reads next, so gaze has to finish first. Settings reach the attention
// task by two roads: from the context when the task is initialised, or through the engine's
// setters, which pass them on to pipelines that already exist. Files for areas and cameras are
// written into a temporary folder that each test gets fresh and removes at the end.
class GazeAttentionTasks : public testing::Test {
protected:
    void SetUp() override { dir_ = kvtest::fresh_temp_dir("kv_gaze_attention_tasks"); }
    void TearDown() override { fs::remove_all(dir_); }
    // The unnamed stream is destroyed at the end of its statement, so the text is flushed and the
    // file closed before the path is handed to code that opens it.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    // A face record whose first point set outlines the drawn eyes and whose landmark set is the
    // projected reference head, with valid orientation, position and action units.
    static SDKFaceData record(const kvtest::DrawnFace& face, const kvtest::ProjectedHead& head) {
        SDKFaceData r;
        r.face_points.x_66 = face.x;
        r.face_points.y_66 = face.y;
        r.face_points.x_68 = head.x;
        r.face_points.y_68 = head.y;
        r.face_points.left_eye_visible = r.face_points.right_eye_visible = true;
        r.face_points.valid = true;
        // The gaze tests rely on these signs: a head yaw of 10 comes back as a gaze yaw of -10,
        // while a head pitch of 4 stays 4.
        r.face_orientation.yaw = 10.0f;
        r.face_orientation.pitch = 4.0f;  // turned down a little
        r.face_orientation.valid = true;
        r.face_position.valid = true;
        // Names and values are matched by position. AU45 at 0.5 counts as open eyes here; the
        // first test raises the same entry to 4.6 to close them.
        r.au_output.class_names = {"AU01", "AU45"};
        r.au_output.values = {1.0f, 0.5f};
        r.au_output.valid = true;
        return r;
    }

    fs::path dir_;
    kvtest::LogLevel level_{KV_LOG_ERROR_ONLY};
};

TEST_F(GazeAttentionTasks, GazeThenAttentionFromTheFaceRecord) {
    SDKContext ctx;
    KVGazeNetTask gaze;
    KVAttentionTask attention;
    ASSERT_EQ(gaze.init(&ctx), 0);
    ASSERT_EQ(attention.init(&ctx), 0);  // the built-in areas
    kvtest::DrawnFace face = kvtest::drawn_face();
    // The head stands 0.6 in front of the camera. The previous record stays empty, so everything
    // the tasks use must come from the current one.
    SDKFaceData cur = record(face, kvtest::project_head({0, 0, 0.6})), prev;

    ASSERT_TRUE(gaze.areDataRequirementsMet(cur, prev));
    ASSERT_EQ(gaze.addData(cur, prev, face.frame), 0);
    ASSERT_TRUE(gaze.areTimeRequirementsMet(cur, prev, &ctx, face.frame));
    ASSERT_EQ(gaze.run(face.frame), 0);
    // This writes the gaze into the record. The attention steps below read it from there, so they
    // can't move above this line.
    ASSERT_EQ(gaze.getPredictions(cur), 0);
    ASSERT_TRUE(cur.gaze.valid);
    EXPECT_FALSE(cur.gaze.head_pose_fallback);
    EXPECT_TRUE(cur.gaze.left_eye_used);
    // The record's head yaw is 10, so the expected gaze is its negative. It is estimated from the
    // drawn pixels, hence the wide margin: anything from -15 to -5 passes.
    EXPECT_NEAR(cur.gaze.yaw, -10.0f, 5.0f);  // a centred iris: the head's direction

    ASSERT_TRUE(attention.areDataRequirementsMet(cur, prev));
    ASSERT_EQ(attention.addData(cur, prev, face.frame), 0);
    ASSERT_EQ(attention.run(face.frame), 0);
    ASSERT_EQ(attention.getPredictions(cur), 0);
    EXPECT_TRUE(cur.attention.valid);
    // The head 60 cm in front of the camera looking slightly down: the screen below the camera.
    EXPECT_EQ(cur.attention.looked_at_area, "Screen");
    // The head's distance is the third number given to project_head but the first axis of the gaze
    // origin: 0.6 goes in, and 0.63 to 0.65 is accepted.
    EXPECT_NEAR(cur.attention.gaze_origin_x, 0.64, 0.01);

    // Closed eyes: the head's direction, published with the fallback flag (the head turned down by
    // 4 degrees, a positive head pitch, gives a gaze that goes down: the same positive gaze pitch).
    cur.au_output.values = {1.0f, 4.6f};
    // The units have changed in the record, and run is given just the image, so the data must be
    // added again before the closed eyes can count.
    ASSERT_EQ(gaze.addData(cur, prev, face.frame), 0);
    ASSERT_EQ(gaze.run(face.frame), 0);
    gaze.getPredictions(cur);
    EXPECT_TRUE(cur.gaze.head_pose_fallback);
    // The fallback takes the head's angles over instead of estimating from the image, so the
    // comparison is far tighter than the 5 degrees allowed above.
    EXPECT_FLOAT_EQ(cur.gaze.yaw, -10.0f);
    EXPECT_FLOAT_EQ(cur.gaze.pitch, 4.0f);
}

TEST_F(GazeAttentionTasks, InputsTheComponentsWouldRefuseFailTheStepInstead) {
    SDKContext ctx;
    KVGazeNetTask gaze;
    KVAttentionTask attention;
    ASSERT_EQ(gaze.init(&ctx), 0);
    ASSERT_EQ(attention.init(&ctx), 0);
    kvtest::DrawnFace face = kvtest::drawn_face();
    const SDKFaceData good = record(face, kvtest::project_head({0, 0, 0.6}));
    SDKFaceData prev;

    SDKFaceData few = good;
    // Both coordinates are shortened together, so this case fails on the number of points and not
    // on a mismatch between x and y.
    few.face_points.x_66.resize(47);
    few.face_points.y_66.resize(47);
    EXPECT_EQ(gaze.addData(few, prev, face.frame), 1);
    SDKFaceData uneven = good;
    // One y fewer than x: the lengths must agree as well as be large enough.
    uneven.face_points.y_66.pop_back();
    EXPECT_EQ(gaze.addData(uneven, prev, face.frame), 1);
    SDKFaceData no_units = good;
    // The valid flag of the units stays true, so the refusal has to come from looking at the lists
    // themselves.
    no_units.au_output.class_names.clear();
    no_units.au_output.values.clear();
    EXPECT_EQ(gaze.addData(no_units, prev, face.frame), 1);
    // Two images the gaze step refuses although the record is good: one channel instead of a
    // colour frame, and no pixels.
    cv::Mat grey(480, 640, CV_8UC1, cv::Scalar(0)), empty;
    SDKFaceData cur = good;
    EXPECT_EQ(gaze.addData(cur, prev, grey), 1);
    EXPECT_EQ(gaze.addData(cur, prev, empty), 1);

    SDKFaceData short_set = good;
    // The gaze is marked valid so that the short landmark set is what is left to refuse.
    short_set.gaze.valid = true;
    short_set.face_points.x_68.resize(47);
    short_set.face_points.y_68.resize(47);
    EXPECT_EQ(attention.addData(short_set, prev, face.frame), 1);

    // Tasks that were never initialised have no component: their steps fail, nothing throws.
    KVGazeNetTask bare_gaze;
    KVAttentionTask bare_attention;
    EXPECT_EQ(bare_gaze.addData(cur, prev, face.frame), 1);
    EXPECT_EQ(bare_gaze.run(face.frame), 1);
    EXPECT_EQ(bare_attention.load_object_mappings("x"), 1);
    EXPECT_EQ(bare_attention.load_camera_calibration("x"), 1);
    // This setter returns no code, so the one thing to check without a component is that the call
    // comes back.
    EXPECT_NO_THROW(bare_attention.set_look_ahead_angles(1, 2));
}

TEST_F(GazeAttentionTasks, AttentionInitTakesTheContextSettings) {
    // The first line is a header and is not counted as an area. After the name come four corners
    // of three coordinates: (0, 0.3, 0.3), (0, -0.3, 0.3), (0, -0.3, -0.3) and (0, 0.3, -0.3), a
    // square of side 0.6 in the plane where the first axis is 0.
    const std::string board = write("board.csv", "h\nBoard,0,0.3,0.3,0,-0.3,0.3,0,-0.3,-0.3,0,0.3,-0.3\n");
    const kvtest::ProjectedHead head = kvtest::project_head({0, 0, 0.6});
    // Puts the gaze angles straight into the record, so the attention task is tested without a
    // gaze task and with exactly known angles.
    auto run = [&](KVAttentionTask& task, float pitch, float yaw) {
        SDKFaceData cur = record(kvtest::drawn_face(), head), prev;
        cur.gaze.valid = true;
        cur.gaze.mean_pitch = pitch;
        cur.gaze.mean_yaw = yaw;
        cur.gaze.left_eye_used = true;
        // The image is left empty: unlike the gaze task, the attention task accepts that.
        cv::Mat frame;
        // The lambda returns a value, and the ASSERT macros work only in functions returning void,
        // so EXPECT is used.
        EXPECT_EQ(task.addData(cur, prev, frame), 0);
        EXPECT_EQ(task.run(frame), 0);
        task.getPredictions(cur);
        return cur.attention;
    };

    SDKContext plain;
    KVAttentionTask defaults;
    ASSERT_EQ(defaults.init(&plain), 0);
    // The reference run: the same angles as below with no settings, so later differences come from
    // the context.
    const auto base = run(defaults, 12, -7);
    EXPECT_FALSE(base.looking_ahead);

    SDKContext ctx;
    // Pitch first, then yaw, matching the 12 and -7 passed to the run below, so the gaze falls on
    // the look-ahead direction.
    ctx.look_ahead_angles = {12.0f, -7.0f};
    ctx.camera_transform = {0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    ctx.object_mappings_path = board;
    KVAttentionTask configured;
    ASSERT_EQ(configured.init(&ctx), 0);
    // One area, the board: the file's areas replace the built-in ones instead of joining them.
    ASSERT_EQ(configured.component()->get_object_positions().size(), 1u);
    const auto set = run(configured, 12, -7);
    EXPECT_TRUE(set.looking_ahead);
    // The second number of the transform, 0.5, shows up as a shift of the origin along y against
    // the reference run.
    EXPECT_NEAR(set.gaze_origin_y - base.gaze_origin_y, 0.5, 1e-5);

    // Only complete settings are taken.
    SDKContext partial;
    // One absent value disables its whole group: the yaw is missing here, and the transform below
    // lacks its last number, so its 0.5 must not move the origin either.
    partial.look_ahead_angles = {12.0f, std::nullopt};
    partial.camera_transform = {0.0f, 0.5f, 0.0f, 0.0f, 0.0f, std::nullopt};
    KVAttentionTask half;
    ASSERT_EQ(half.init(&partial), 0);
    const auto unset = run(half, 12, -7);
    EXPECT_FALSE(unset.looking_ahead);
    EXPECT_NEAR(unset.gaze_origin_y, base.gaze_origin_y, 1e-6);

    // An object-mappings file without areas fails the task's init.
    SDKContext missing;
    missing.object_mappings_path = (dir_ / "none.csv").string();
    KVAttentionTask failing;
    EXPECT_EQ(failing.init(&missing), 1);
}

TEST_F(GazeAttentionTasks, EngineSettersReachEveryPipelinesAttention) {
    EngineFixture fx;
    SDKFactories f = fx.factories();
    auto s = fx.script;
    // Slot 5 gets the real attention task because the setters are checked on its component; the
    // other slots keep their doubles. The engine is built directly below, since the fixture's make
    // would use its own factories.
    f.face_task = [s](size_t slot) -> std::unique_ptr<KVTask> {
        if (slot == 0) return std::make_unique<TrackingDouble>(s);
        if (slot == 5) return std::make_unique<KVAttentionTask>();
        return std::make_unique<RecordingTask>(s, slot);
    };
    SDK sdk(f);
    sdk.set_min_process_time(0.0f);
    const std::string board = write("board.csv", "h\nBoard,0,0.3,0.3,0,-0.3,0.3,0,-0.3,-0.3,0,0.3,-0.3\n");
    const std::string two = write("two.csv", "h\nA,0,1,1,0,-1,1,0,-1,-1,0,1,-1\nB,1,1,1,1,-1,1,1,-1,-1,1,1,-1\n");
    const std::string good_camera = write("camera.yml",
                                          "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n"
                                          "   dt: d\n   data: [ 700., 0., 320., 0., 700., 240., 0., 0., 1. ]\n"
                                          "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n"
                                          "   dt: d\n   data: [ 0., 0., 0., 0., 0. ]\n");
    // The same camera matrix without distortion coefficients: a file that can be read but is
    // incomplete.
    const std::string bad_camera = write("bad.yml",
                                         "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n"
                                         "   dt: d\n   data: [ 700., 0., 320., 0., 700., 240., 0., 0., 1. ]\n");

    // Before init: kept in the context (no pipelines to reach yet).
    EXPECT_EQ(sdk.load_object_mappings(board), 0);
    EXPECT_EQ(sdk.context().object_mappings_path, board);
    EXPECT_EQ(sdk.load_camera_calibration(bad_camera), 0) << "no pipelines yet: nothing to fail";
    sdk.set_look_ahead_angles(3.0f, 4.0f);
    ASSERT_EQ(sdk.init(), 0);
    ASSERT_EQ(sdk.pipelines().size(), 5u);
    for (size_t i = 0; i < sdk.pipelines().size(); ++i) {
        // The lookup goes by type, so it finds the real task placed in slot 5 of this pipeline.
        auto* task = sdk.pipelines().at(i).getTaskByType<KVAttentionTask>();
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(task->component()->get_object_positions().size(), 1u) << "pipeline " << i;
        EXPECT_EQ(task->component()->get_object_positions()[0].name, "Board");
    }

    // After init: every pipeline's component, stopping at the first failure.
    EXPECT_EQ(sdk.load_object_mappings(two), 0);
    for (size_t i = 0; i < sdk.pipelines().size(); ++i) {
        EXPECT_EQ(sdk.pipelines().at(i).getTaskByType<KVAttentionTask>()->component()->get_object_positions().size(),
                  2u);
    }
    EXPECT_EQ(sdk.load_object_mappings((dir_ / "missing.csv").string()), 1);
    // The context holds the new path even though loading failed, while the component checked next
    // still has the two areas loaded before.
    EXPECT_EQ(sdk.context().object_mappings_path, (dir_ / "missing.csv").string());
    EXPECT_EQ(sdk.pipelines().at(0).getTaskByType<KVAttentionTask>()->component()->get_object_positions().size(), 2u);
    EXPECT_EQ(sdk.load_camera_calibration(good_camera), 0);
    // The codes tell the failures apart: 2 for a file lacking the distortion, 1 for a file that
    // does not exist.
    EXPECT_EQ(sdk.load_camera_calibration(bad_camera), 2);
    EXPECT_EQ(sdk.load_camera_calibration((dir_ / "none.yml").string()), 1);

    // Look-ahead angles and the camera transform go to every pipeline (and into the context).
    sdk.set_look_ahead_angles(20.0f, -30.0f);
    sdk.set_camera_transform(0.1f, 0.2f, 0.3f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(sdk.context().look_ahead_angles[1], -30.0f);
    EXPECT_EQ(sdk.context().camera_transform[2], 0.3f);
    for (size_t i = 0; i < sdk.pipelines().size(); ++i) {
        KVAttentionAPI* api = sdk.pipelines().at(i).getTaskByType<KVAttentionTask>()->component();
        // The angles go directly to the component and equal the look-ahead pair set above, so a
        // pipeline the setter had missed would still hold 3 and 4 and fail here.
        api->set_gaze_angles(20.0f, -30.0f, false);
        api->run();
        KVAttentionPredictions p;
        api->get_predictions(p);
        EXPECT_TRUE(p.looking_ahead) << "pipeline " << i;
    }
}

}  // namespace
}  // namespace tvk
