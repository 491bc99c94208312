// Re-identification through the shipped library: videos made at test time (FFmpeg) from Debian's
// libdlib19.1 example photographs. Different people get different identities, a person who leaves
// and comes back gets the same identity again, and a neutral face enrolled from a photograph is
// recognised under its name in a later video, also after a restart through neutral_data.csv.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "../../library/output/tests/csv_reader.h"
#include "api/QuorinAPI.h"
#include "kvtest/facade.h"
#include "kvtest/files.h"
#include "kvtest/photos.h"
#include "kvtest/video.h"
#include "runtime/KVLog.h"

namespace fs = std::filesystem;

namespace tvk {
namespace {

// One person's face from an example photograph: a region around an annotated face, enlarged.
struct Person {
    const char* photo;
    cv::Rect region;
};
// Three people who face the camera within the re-identification's angle limit (15 degrees): the
// middle person of 2008_002506.jpg (annotated box 224,95 91x91) and the two of 2008_001009.jpg
// (their 68 points span 145,89 71x74 and 133,218 84x87). The outer two of 2008_002506.jpg are
// turned by about 15 to 20 degrees and lifted by 10 to 15.
const Person kLeft{"2008_002506.jpg", {197, 68, 145, 145}};
const Person kMiddle{"2008_001009.jpg", {110, 50, 140, 140}};
const Person kRight{"2008_001009.jpg", {93, 170, 165, 165}};

cv::Mat face_of(const Person& p) {
    const cv::Mat image = cv::imread(kvtest::face_photo(p.photo));
    if (image.empty()) return {};
    cv::Mat face;
    cv::resize(image(p.region), face, cv::Size(300, 300), 0, 0, cv::INTER_CUBIC);
    return face;
}

// A scene: a face (or nobody) for some frames, moving a little on a grey background.
struct Scene {
    cv::Mat face;  // empty: nobody
    int frames;
};

// The scenes as one 640 x 480 video at 15 frames per second, encoded with FFmpeg and read back.
std::vector<cv::Mat> make_video(const std::vector<Scene>& scenes, std::string& error) {
    std::vector<cv::Mat> drawn;
    for (const Scene& s : scenes) {
        for (int i = 0; i < s.frames; ++i) {
            cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
            if (!s.face.empty()) {
                const int dx = static_cast<int>(12.0 * std::sin(i * 0.3)),
                          dy = static_cast<int>(6.0 * std::cos(i * 0.2));
                s.face.copyTo(frame(cv::Rect(170 + dx, 90 + dy, s.face.cols, s.face.rows)));
            }
            drawn.push_back(frame);
        }
    }
    std::vector<cv::Mat> frames;
    error = kvtest::encode_and_read_back(drawn, "reid_video", frames);
    return frames;
}

// A temporary HOME for the per-user data folder, restored afterwards.
class TemporaryHome {
public:
    TemporaryHome() {
        if (const char* h = std::getenv("HOME")) saved_ = h;
        dir_ = fs::temp_directory_path() / ("kv_reid_home_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("HOME", dir_.c_str(), 1);
    }
    ~TemporaryHome() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        fs::remove_all(dir_);
    }
    fs::path store() const { return dir_ / ".local/share/KV.Quorin/neutral_data.csv"; }

private:
    fs::path dir_;
    std::optional<std::string> saved_;
};

// The identity the facade published for the one face of each frame (empty group without a face).
std::vector<QuorinFaceID> run_video(QuorinAPI& api, const std::vector<cv::Mat>& frames) {
    std::vector<QuorinFaceID> ids;
    for (const cv::Mat& f : frames) {
        const std::vector<QuorinPredictions> faces = kvtest::run_frame_and_report(api, f);
        ids.push_back(faces.empty() ? QuorinFaceID{} : faces.front().face_id);
    }
    return ids;
}

// The identity a scene ends with (its last valid published identity), or an invalid group.
QuorinFaceID settled(const std::vector<QuorinFaceID>& ids, int first, int count) {
    QuorinFaceID last;
    for (int k = first; k < first + count && k < static_cast<int>(ids.size()); ++k)
        if (ids[k].valid) last = ids[k];
    return last;
}

class ReidentificationVideo : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERRORS);
        left_ = face_of(kLeft);
        middle_ = face_of(kMiddle);
        right_ = face_of(kRight);
        if (left_.empty()) GTEST_SKIP() << "libdlib19.1 example photographs not installed";
    }
    void TearDown() override { KVLogAPI::SetLogLevel(saved_); }

    static void configure(QuorinAPI& api) {
        api.set_min_process_time(0.0f);
        api.set_video_fps(15.0f);
    }

    KVLogLevel saved_ = KV_LOG_ERRORS;
    cv::Mat left_, middle_, right_;
};

TEST_F(ReidentificationVideo, DifferentPeopleDifferentIdentitiesAndAReturningPersonKeepsTheirs) {
    TemporaryHome home;
    std::string error;
    const std::vector<Scene> scenes = {{left_, 45},  {cv::Mat(), 20}, {middle_, 45}, {cv::Mat(), 20},
                                       {right_, 45}, {cv::Mat(), 20}, {left_, 45}};
    const auto frames = make_video(scenes, error);
    ASSERT_TRUE(error.empty()) << error;
    QuorinAPI api;
    configure(api);
    ASSERT_EQ(api.init(), 0);
    const auto ids = run_video(api, frames);

    const QuorinFaceID a = settled(ids, 0, 45), b = settled(ids, 65, 45), c = settled(ids, 130, 45),
                       again = settled(ids, 195, 45);
    ASSERT_TRUE(a.valid && b.valid && c.valid && again.valid)
        << "identities " << a.current << ", " << b.current << ", " << c.current << ", " << again.current;
    EXPECT_NE(a.current, b.current);
    EXPECT_NE(a.current, c.current);
    EXPECT_NE(b.current, c.current);
    EXPECT_NE(a.persistent_face_id, b.persistent_face_id);
    EXPECT_EQ(again.current, a.current) << "the person who came back was taken for someone else";
    EXPECT_EQ(again.persistent_face_id, a.persistent_face_id);
    std::string seen;  // the identity published on each frame ('.' none)
    for (const auto& id : ids) seen += id.valid ? std::to_string(id.current) : std::string(".");
    EXPECT_EQ(again.count, 3) << seen;
    EXPECT_EQ(a.persistent_face_id.size(), 64u);
}

// A cut between scenes with a face at the same place: the track goes on over the cut, since the
// landmarks find the new face where the old one was, but the new person must not keep the
// identity of the one before (nor change its descriptor), and the first person, cut back to,
// has theirs again. In the results file, whose identities are filled in per followed face when
// writing stops, neither person's rows carry the other's identity.
TEST_F(ReidentificationVideo, AfterACutToAnotherPersonAtTheSamePlaceTheIdentityDoesNotCarryOver) {
    TemporaryHome home;
    std::string error;
    const std::vector<Scene> scenes = {{left_, 60}, {middle_, 110}, {left_, 90}};
    const auto frames = make_video(scenes, error);
    ASSERT_TRUE(error.empty()) << error;
    const fs::path work = kvtest::fresh_temp_dir("kv_reid_cut");
    const std::string csv = (work / "cut.csv").string();
    std::vector<QuorinFaceID> ids;
    {
        QuorinAPI api;
        configure(api);
        ASSERT_EQ(api.init(), 0);
        api.set_output_path(csv);
        KVCSVConfig config;
        config.frame_info = config.face_id = true;
        ASSERT_EQ(api.start_write(config), 0);
        ids = run_video(api, frames);
        api.stop_write();
    }
    const testing_csv::Table table = testing_csv::read_table(csv);
    fs::remove_all(work);
    std::string seen;  // the identity published on each frame ('.' none)
    for (const auto& id : ids) seen += id.valid ? std::to_string(id.current) : std::string(".");

    const QuorinFaceID a = settled(ids, 0, 60);
    ASSERT_TRUE(a.valid) << seen;
    // The identity is checked at the face's next descriptor update, at most 75 frames after its
    // confirmation; by the end of each scene the person on screen holds their own identity.
    int taken = 0, unnamed = 0, not_back = 0;
    for (int k = 150; k < 170; ++k) {
        unnamed += ids[k].valid ? 0 : 1;
        taken += ids[k].current == a.current ? 1 : 0;
    }
    for (int k = 240; k < 260; ++k) not_back += ids[k].current == a.current ? 0 : 1;
    EXPECT_EQ(taken, 0) << "the second person has the first one's identity at the end of their scene: " << seen;
    EXPECT_EQ(unnamed, 0) << "the second person has no identity at the end of their scene: " << seen;
    EXPECT_EQ(not_back, 0) << "the first person, cut back to, does not have their identity again: " << seen;
    EXPECT_EQ(ids.back().count, 2) << seen;

    // The results file: the identity of each frame's one followed face.
    std::vector<std::string> written(frames.size());
    for (size_t r = 0; r < table.rows.size(); ++r) {
        if (table.at(r, "Detection Index") == "0") continue;
        const size_t frame = std::stoul(table.at(r, "Frame Index"));
        ASSERT_LT(frame, written.size());
        written[frame] = table.at(r, "Face ID Current");
    }
    std::string file;  // as `seen`, from the file
    for (const auto& w : written) file += w.empty() || w == "0" ? std::string(".") : w;
    const std::string first = std::to_string(a.current);
    int first_wrong = 0, second_as_first = 0, back_wrong = 0;
    for (int k = 20; k < 60; ++k) first_wrong += written[k] == first ? 0 : 1;
    for (int k = 150; k < 170; ++k) second_as_first += written[k] == first ? 1 : 0;
    for (int k = 240; k < 260; ++k) back_wrong += written[k] == first ? 0 : 1;
    EXPECT_EQ(first_wrong, 0) << "the first person's rows do not carry their identity: " << file;
    EXPECT_EQ(second_as_first, 0) << "the second person's rows carry the first one's identity: " << file;
    EXPECT_EQ(back_wrong, 0) << "the first person's rows after the cut back do not carry their identity: " << file;
}

// A cut to another person a little beside where the first one was, just after a detection frame:
// the first face's track is lost and the detection of the second person, a few frames later,
// overlaps the lost face's last box, so the pipeline that knew the first person takes the second
// one up. The second person must not go on with the first one's identity.
TEST_F(ReidentificationVideo, AnotherPersonWhereAFaceWasLostAMomentAgoDoesNotKeepItsIdentity) {
    TemporaryHome home;
    std::vector<cv::Mat> drawn;
    for (int k = 0; k < 130; ++k) {
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
        cv::Mat face;
        if (k < 81) {  // detections run on frames 0, 20, 40, 60 and 80 while one face is followed
            cv::resize(left_, face, cv::Size(260, 260), 0, 0, cv::INTER_AREA);
            face.copyTo(frame(cv::Rect(170 + static_cast<int>(8 * std::sin(k * 0.3)), 110, 260, 260)));
        } else {
            cv::resize(middle_, face, cv::Size(260, 260), 0, 0, cv::INTER_AREA);
            face.copyTo(frame(cv::Rect(230, 140, 260, 260)));
        }
        drawn.push_back(frame);
    }
    std::vector<cv::Mat> frames;
    const std::string error = kvtest::encode_and_read_back(drawn, "reid_taken_up", frames);
    ASSERT_TRUE(error.empty()) << error;
    QuorinAPI api;
    configure(api);
    ASSERT_EQ(api.init(), 0);
    const auto ids = run_video(api, frames);
    std::string seen;  // the identity published on each frame ('.' none)
    for (const auto& id : ids) seen += id.valid ? std::to_string(id.current) : std::string(".");

    const QuorinFaceID a = settled(ids, 0, 81);
    ASSERT_TRUE(a.valid) << seen;
    int taken = 0;
    for (int k = 100; k < 130; ++k) taken += ids[k].current == a.current ? 1 : 0;
    EXPECT_EQ(taken, 0) << "the second person goes on with the first one's identity: " << seen;
    EXPECT_TRUE(ids.back().valid) << seen;
}

// Two people, then a cut to the same two in each other's seats: both tracks go on over the cut.
// Each person must end with their own identity again, not the other's and not none (each face
// was kept from the other's identity while both were confirmed).
TEST_F(ReidentificationVideo, TwoPeopleWhoSwapSeatsAtACutGetTheirOwnIdentitiesBack) {
    TemporaryHome home;
    cv::Mat a, b;
    cv::resize(left_, a, cv::Size(260, 260), 0, 0, cv::INTER_AREA);
    cv::resize(middle_, b, cv::Size(260, 260), 0, 0, cv::INTER_AREA);
    constexpr int kCut = 90, kFrames = 200;
    std::vector<cv::Mat> drawn;
    for (int k = 0; k < kFrames; ++k) {
        cv::Mat frame(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
        const int dx = static_cast<int>(6 * std::sin(k * 0.3));
        (k < kCut ? a : b).copyTo(frame(cv::Rect(80 + dx, 150, 260, 260)));
        (k < kCut ? b : a).copyTo(frame(cv::Rect(600 + dx, 150, 260, 260)));
        drawn.push_back(frame);
    }
    std::vector<cv::Mat> frames;
    const std::string error = kvtest::encode_and_read_back(drawn, "reid_swap_seats", frames);
    ASSERT_TRUE(error.empty()) << error;
    QuorinAPI api;
    configure(api);
    ASSERT_EQ(api.init(), 0);
    // The identity of the face in each seat per frame ('.' none).
    std::vector<QuorinFaceID> left_seat(frames.size()), right_seat(frames.size());
    std::string seen[2];
    for (size_t k = 0; k < frames.size(); ++k) {
        for (const QuorinPredictions& p : kvtest::run_frame_and_report(api, frames[k])) {
            if (p.detection_width <= 0) continue;
            (p.detection_x + p.detection_width / 2 < 480 ? left_seat : right_seat)[k] = p.face_id;
        }
        seen[0] += left_seat[k].valid ? std::to_string(left_seat[k].current) : std::string(".");
        seen[1] += right_seat[k].valid ? std::to_string(right_seat[k].current) : std::string(".");
    }
    const std::string both = "left seat " + seen[0] + "\nright seat " + seen[1];
    const QuorinFaceID first_a = settled(left_seat, 0, kCut), first_b = settled(right_seat, 0, kCut);
    ASSERT_TRUE(first_a.valid && first_b.valid) << both;
    ASSERT_NE(first_a.current, first_b.current) << both;
    // The identities are checked at the faces' next descriptor updates, at most 75 frames after
    // their confirmation.
    int wrong_left = 0, wrong_right = 0;
    for (int k = kFrames - 30; k < kFrames; ++k) {
        wrong_left += left_seat[k].valid && left_seat[k].current == first_b.current ? 0 : 1;
        wrong_right += right_seat[k].valid && right_seat[k].current == first_a.current ? 0 : 1;
    }
    EXPECT_EQ(wrong_left, 0) << "the second person, now on the left, does not have their identity: " << both;
    EXPECT_EQ(wrong_right, 0) << "the first person, now on the right, does not have their identity: " << both;
}

TEST_F(ReidentificationVideo, EnrolledNeutralFaceIsRecognisedByNameAfterARestart) {
    TemporaryHome home;
    std::string error;
    const auto left_video = make_video({{cv::Mat(), 5}, {left_, 45}}, error);
    ASSERT_TRUE(error.empty()) << error;
    const auto middle_video = make_video({{cv::Mat(), 5}, {middle_, 45}}, error);
    ASSERT_TRUE(error.empty()) << error;

    // Enrolment from the photograph (a frame of the later video, as a still image).
    std::string id;
    {
        QuorinAPI api;
        configure(api);
        ASSERT_EQ(api.init(), 0);
        cv::Mat still(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
        left_.copyTo(still(cv::Rect(170, 90, left_.cols, left_.rows)));
        ASSERT_EQ(api.add_neutral_face(static_cast<uint16_t>(still.cols), static_cast<uint16_t>(still.rows), still.data,
                                       QuorinImageType::BGR, false, "Ana, \"left\"", id),
                  0);
        ASSERT_EQ(id.size(), 64u);
        const auto listed = api.get_neutral_faces();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].second, "Ana, \"left\"");
    }
    // Saved when that engine ended: a private file in a private folder.
    ASSERT_TRUE(fs::exists(home.store()));
    struct stat st {};
    ASSERT_EQ(::stat(home.store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.store().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string saved = kvtest::read_file(home.store());

    // A new engine loads the store and knows the person by name in a video of the photograph.
    {
        QuorinAPI api;
        configure(api);
        ASSERT_EQ(api.init(), 0);
        const auto ids = run_video(api, left_video);
        const QuorinFaceID seen = settled(ids, 5, 45);
        ASSERT_TRUE(seen.valid);
        EXPECT_EQ(seen.name, "Ana, \"left\"");
        EXPECT_EQ(seen.persistent_face_id, id);
        // Someone else is not taken for her.
        api.reset();
        const auto other = settled(run_video(api, middle_video), 5, 45);
        ASSERT_TRUE(other.valid);
        EXPECT_NE(other.persistent_face_id, id);
        EXPECT_EQ(other.name, "");
    }
    EXPECT_EQ(kvtest::read_file(home.store()), saved) << "an engine that only recognised changed the store";

    // An engine that never loaded the store leaves the file as it was.
    {
        QuorinAPI api;
        configure(api);
    }
    EXPECT_EQ(kvtest::read_file(home.store()), saved);
}

TEST_F(ReidentificationVideo, EnrolmentCodes) {
    TemporaryHome home;
    cv::Mat still(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    left_.copyTo(still(cv::Rect(170, 90, left_.cols, left_.rows)));
    cv::Mat empty(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    auto enrol = [](QuorinAPI& api, cv::Mat& image, const std::string& name, std::string& id) {
        return api.add_neutral_face(static_cast<uint16_t>(image.cols), static_cast<uint16_t>(image.rows), image.data,
                                    QuorinImageType::BGR, false, name, id);
    };
    QuorinAPI api;
    configure(api);
    std::string id;
    EXPECT_EQ(enrol(api, still, "a", id), 2) << "not initialised";
    ASSERT_EQ(api.init(), 0);
    EXPECT_EQ(enrol(api, empty, "a", id), 3) << "no face";
    std::string first, second;
    ASSERT_EQ(enrol(api, still, "a", first), 0);
    ASSERT_EQ(enrol(api, still, "b", second), 0);
    EXPECT_EQ(first, second) << "the same image is the same identity";
    ASSERT_EQ(api.get_neutral_faces().size(), 1u);
    EXPECT_EQ(api.get_neutral_faces()[0].second, "a");
    // Updating an identity that is not on screen.
    EXPECT_EQ(api.add_neutral_face_to_existing_identity(first, static_cast<uint16_t>(still.cols),
                                                        static_cast<uint16_t>(still.rows), still.data,
                                                        QuorinImageType::BGR, false, "c"),
              1);
    EXPECT_EQ(api.remove_neutral_face_with_user_defined_name("a"), 0);
    EXPECT_TRUE(api.get_neutral_faces().empty());
    EXPECT_EQ(api.remove_neutral_face_with_persistent_face_id(first), 1);
}

TEST_F(ReidentificationVideo, UpdatingTheEnrolledFaceOnScreenKeepsItsIdentity) {
    TemporaryHome home;
    std::string error;
    const auto video = make_video({{cv::Mat(), 5}, {left_, 40}}, error);
    ASSERT_TRUE(error.empty()) << error;
    QuorinAPI api;
    configure(api);
    ASSERT_EQ(api.init(), 0);
    const auto ids = run_video(api, video);
    const QuorinFaceID seen = settled(ids, 5, 40);
    ASSERT_TRUE(seen.valid);
    // The face on screen gets a name and a neutral face from another picture of the person.
    cv::Mat still(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::Mat brighter;
    left_.convertTo(brighter, -1, 1.1, 10);
    brighter.copyTo(still(cv::Rect(170, 90, brighter.cols, brighter.rows)));
    ASSERT_EQ(api.add_neutral_face_to_existing_identity(seen.persistent_face_id, static_cast<uint16_t>(still.cols),
                                                        static_cast<uint16_t>(still.rows), still.data,
                                                        QuorinImageType::BGR, false, "Ana"),
              0);
    const auto listed = api.get_neutral_faces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, seen.persistent_face_id);
    EXPECT_EQ(listed[0].second, "Ana");
    std::vector<QuorinPredictions> faces;
    api.get_predictions(faces);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].face_id.current, seen.current);
    EXPECT_EQ(faces[0].face_id.name, "Ana");
    EXPECT_EQ(faces[0].face_id.count, seen.count) << "the temporary identity stayed";
}

}  // namespace
}  // namespace tvk
