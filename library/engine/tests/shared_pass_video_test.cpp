// A face's pass shared by two workers (the gaze network ahead of its task, beside the action units)
// gives the records of the pass in one job, frame after frame, on a video of three real faces,
// and runs no network more often.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/videoio.hpp>

#include "engine/SDK.h"
#include "engine/SDKFactories.h"
#include "kv_models.h"
#include "kvtest/face_videos.h"
#include "kvtest/log_level.h"
#include "runtime/KVONNXTrace.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

// What a frame published, per face in active-list order.
struct Published {
    int64_t face_id = 0;
    std::vector<float> landmarks_x, au, values;
    bool gaze_valid = false, au_valid = false, affect_valid = false, attention_valid = false, engagement_intent = false;
};

// Copies what is needed out of each active pipeline's completed record. The copies outlive the
// SDK, which is local to analyse and gone by the time the two runs are compared.
std::vector<Published> published(SDK& sdk) {
    std::vector<Published> out;
    for (FacePipeline* p : sdk.pipelines().getActivePipelinesVector()) {
        const SDKFaceData& r = p->getCompletedFrameData();
        Published f;
        f.face_id = r.face_id;
        f.landmarks_x = r.face_points.x_68;
        f.au = r.au_output.values;
        const KVGazePredictions& g = r.gaze;
        // The order is fixed: the test reads index 13, head_pose_fallback, to tell network
        // readings from fallbacks. Flags are stored as 0 or 1 so that one vector comparison covers
        // them too.
        f.values = {g.yaw,
                    g.pitch,
                    g.mean_yaw,
                    g.mean_pitch,
                    g.vector_x,
                    g.vector_y,
                    g.vector_z,
                    g.mean_vector_x,
                    g.mean_vector_y,
                    g.mean_vector_z,
                    static_cast<float>(g.left_eye_occluded),
                    static_cast<float>(g.right_eye_occluded),
                    static_cast<float>(g.left_eye_used),
                    static_cast<float>(g.head_pose_fallback)};
        const KVAttentionPredictions& a = r.attention;
        // Appended behind the 14 gaze values, at indices 14 to 25, which leaves index 13 where the
        // test expects it.
        f.values.insert(f.values.end(), {a.gaze_origin_x, a.gaze_origin_y, a.gaze_origin_z, a.gaze_direction_x,
                                         a.gaze_direction_y, a.gaze_direction_z, a.intersection_x, a.intersection_y,
                                         r.affect.valence, r.affect.arousal, r.engagement.score, r.confusion.score});
        f.gaze_valid = g.valid;
        f.au_valid = r.au_output.valid;
        f.affect_valid = r.affect.valid;
        f.attention_valid = a.valid;
        f.engagement_intent = r.engagement.intent;
        out.push_back(std::move(f));
    }
    return out;
}

struct Analysis {
    // One entry per input frame; stays empty when init fails, which the caller detects by
    // comparing sizes.
    std::vector<std::vector<Published>> frames;
    // Keyed by the address of the model's data, which is the same for both runs because they share
    // one process.
    std::map<const unsigned char*, uint64_t> network_runs;
};

// Builds a fresh SDK for each call, so no tracking state passes from one run to the other and only
// the split-jobs setting differs.
Analysis analyse(const std::vector<cv::Mat>& frames, bool shared) {
    Analysis run;
    SDK sdk(SDKFactories::product());
    sdk.set_split_jobs(shared);
    sdk.set_min_process_time(0.0f);
    sdk.set_max_faces_to_track(3);
    if (sdk.init() != 0) return run;
    sdk.set_video_fps(30.0f);
    // Started after init, so only network runs made while processing frames are collected.
    onnx_trace::start(0);
    for (const cv::Mat& f : frames) {
        // Copying a cv::Mat shares its pixels. The clone keeps a write into the image from
        // changing the input of the second run.
        cv::Mat frame = f.clone();
        sdk.set_image(frame, 1.0f);
        sdk.run();
        run.frames.push_back(published(sdk));
    }
    // Entries with the same model are added up; a model seen for the first time starts from 0.
    for (const auto& s : onnx_trace::stop()) run.network_runs[s.model] += s.runs;
    return run;
}

TEST(SharedPasses, GiveTheRecordsOfOneJobPerFace) {
    kvtest::QuietLog quiet;
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("kv_shared_pass_" + std::to_string(::getpid()));
    std::string error;
    const std::string video = kvtest::make_faces_video(dir, 3, 1280, 720, 30, 60, error);
    if (video.empty()) {
        // Cleaned up first because GTEST_SKIP returns from the test.
        fs::remove_all(dir);
        GTEST_SKIP() << error;
    }
    std::vector<cv::Mat> frames;
    cv::VideoCapture cap(video, cv::CAP_FFMPEG);
    // read can reuse the buffer of f, so without the clone the stored frames could all show the
    // last picture.
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
    fs::remove_all(dir);
    ASSERT_EQ(frames.size(), 60u);

    const Analysis one_job = analyse(frames, false);
    const Analysis shared = analyse(frames, true);
    ASSERT_EQ(one_job.frames.size(), frames.size()) << "init failed";
    ASSERT_EQ(shared.frames.size(), frames.size()) << "init failed";
    size_t gaze_readings = 0, faces_seen = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "frame " << k);
        const std::vector<Published>& a = one_job.frames[k];
        const std::vector<Published>& b = shared.frames[k];
        // Must stop the test on a mismatch, since the loop below indexes b by the size of a.
        ASSERT_EQ(a.size(), b.size());
        faces_seen = std::max(faces_seen, a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "face " << a[i].face_id);
            EXPECT_EQ(a[i].face_id, b[i].face_id);
            EXPECT_EQ(a[i].landmarks_x, b[i].landmarks_x);
            EXPECT_EQ(a[i].au, b[i].au);
            // A NaN fails here even if both runs produce it, since NaN never equals itself.
            EXPECT_EQ(a[i].values, b[i].values);  // bit for bit
            EXPECT_EQ(a[i].gaze_valid, b[i].gaze_valid);
            EXPECT_EQ(a[i].au_valid, b[i].au_valid);
            EXPECT_EQ(a[i].affect_valid, b[i].affect_valid);
            EXPECT_EQ(a[i].attention_valid, b[i].attention_valid);
            EXPECT_EQ(a[i].engagement_intent, b[i].engagement_intent);
            // Counts valid readings with no head pose fallback: valid with values[13] at 0 adds 1,
            // at 1 adds nothing. Three faces over 60 frames give at most 180.
            gaze_readings += a[i].gaze_valid && !a[i].values[13] ? 1 : 0;  // from the network
        }
    }
    // At least one frame must hold all three faces at once, otherwise sharing was tried with
    // fewer.
    EXPECT_EQ(faces_seen, 3u);
    EXPECT_GT(gaze_readings, 30u) << "the gaze network hardly ran: nothing was compared";
    using namespace tvk::models;
    // Used only to name a network in failure messages; an unlisted one is reported as "a network".
    const std::map<const unsigned char*, std::string> names = {{face_detection_model().data, "face_detection"},
                                                               {face_tracking_model().data, "landmarks"},
                                                               {head_pose_model().data, "head_pose"},
                                                               {action_units_model().data, "action_units"},
                                                               {gaze_model().data, "gaze"},
                                                               {affect_model().data, "affect"},
                                                               {visual_voice_model().data, "visual_voice"},
                                                               {reidentification_model().data, "reidentification"}};
    // Counts must match exactly. A network that ran only in the shared run is compared with 0 and
    // fails.
    for (const auto& [model, runs] : shared.network_runs) {
        const auto single = one_job.network_runs.find(model);
        const auto name = names.find(model);
        EXPECT_EQ(runs, single == one_job.network_runs.end() ? 0u : single->second)
            << (name == names.end() ? std::string("a network") : name->second) << " ran more often in shared passes";
    }
    // Catches the opposite case, a network that ran only in the one-job run, which the loop above
    // never visits.
    EXPECT_EQ(one_job.network_runs.size(), shared.network_runs.size());
}

}  // namespace
}  // namespace tvk
