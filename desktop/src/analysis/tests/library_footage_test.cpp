// A researcher's footage through the desktop's file analysis (the commands over
// the real library): videos made at test time with FFmpeg from Debian's dlib
// example photographs, as a camera would give them: a slow zoom and pan over a
// group photograph, a face that walks out of the picture and comes back, two
// photographs cut together, a face under changing light, low- and
// high-resolution copies, a phone recording stored sideways and a camcorder
// recording with pixels that are not square. Every results file must be whole
// and in range, and each face must be followed and named as a viewer would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "AnalysisCommands.h"
#include "ScratchLibrary.h"
#include "csv_reader.h"
#include "kvtest/files.h"
#include "kvtest/photos.h"
#include "sdk_bridge.h"

namespace kvdesk::analysis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tvk::testing_csv::Table;

const std::string kGroup = kvtest::face_photo("2008_002506.jpg");   // three people side by side
const std::string kPerson = kvtest::face_photo("2009_004587.jpg");  // one man, upper body
const std::string kPortrait = kvtest::face_photo("Tom_Cruise_avp_2014_4.jpg");
const std::string kWalker = kvtest::face_photo("bald_guys.jpg");  // a collage of large portraits

bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

const std::string kH264 = " -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p ";

class Footage : public scratchlibrary::Suite {
 protected:
  static void SetUpTestSuite() { start("kv_analysis_footage"); }
  void SetUp() override {
    for (const std::string& photo : {kGroup, kPerson, kPortrait, kWalker})
      if (!fs::exists(photo)) GTEST_SKIP() << "missing " << photo << " (package libdlib19.1)";
  }
  static fs::path file(const std::string& name) { return *root_ / name; }
  // The video through the commands, as the workspace runs it; the results file.
  static Table analyse(const fs::path& video) {
    const json csv = prepare_analysis({{"fps", 15}, {"outputName", video.stem().string()}}, *env_);
    EXPECT_EQ(run_video_analysis({{"videoPath", video.string()}}, *env_), nullptr) << video;
    return tvk::testing_csv::read_table(csv.get<std::string>());
  }
};

// --- What every results file must hold -------------------------------------

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Column groups by their valid column: the group's other columns follow it.
std::map<std::string, std::vector<std::string>> groups_of(const std::vector<std::string>& header) {
  std::map<std::string, std::vector<std::string>> groups;
  std::string current;
  for (const std::string& name : header) {
    if (name.size() > 6 && name.compare(name.size() - 6, 6, " Valid") == 0) {
      current = name;
    } else if (!current.empty()) {
      groups[current].push_back(name);
    }
  }
  return groups;
}

// Whole rows, numbers, frame indices 0 .. frames - 1 in order, values of valid groups in their
// ranges and invalid groups written as zeros. Returns the first fault ("" when none).
std::string fault_in(const Table& t, size_t frames) {
  if (t.header.empty() || t.header.front() != "Frame Index") return "no header";
  const auto groups = groups_of(t.header);
  std::set<long> seen;
  long last = -1;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    const auto& row = t.rows[r];
    const std::string where = "row " + std::to_string(r + 1) + ": ";
    if (row.size() != t.header.size()) return where + std::to_string(row.size()) + " fields";
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string& v = row[c];
      if (v.empty()) return where + "empty " + t.header[c];
      if (v.find("nan") != std::string::npos || v.find("inf") != std::string::npos)
        return where + t.header[c] + " is " + v;
    }
    const long frame = std::stol(t.at(r, "Frame Index"));
    if (frame < last) return where + "frame index goes back";
    last = frame;
    seen.insert(frame);
    auto value = [&](const std::string& name) { return number(t.at(r, name)); };
    auto valid = [&](const std::string& name) { return t.at(r, name) == "1"; };
    auto in = [&](const std::string& name, double lo, double hi) {
      const double v = value(name);
      return v >= lo && v <= hi ? std::string() : where + name + " is " + t.at(r, name);
    };
    std::string f;
    for (const auto& [flag, members] : groups) {
      if (t.at(r, flag) != "0" && t.at(r, flag) != "1") return where + flag + " is " + t.at(r, flag);
      if (valid(flag)) continue;
      for (const std::string& m : members) {
        // Written whatever the validity (the ImHO score and the zone confidence), and the identity
        // that the closing of the file gives to every row of a track.
        if (m == "Action Units Confidence" || m == "Emotion Zone Confidence" || m == "Face ID Current") continue;
        if (t.at(r, m) != "0" && t.at(r, m) != "Unknown") return where + m + " is set while " + flag + " is 0";
      }
    }
    for (const auto& m : groups.at("Action Units Valid"))
      if (m != "Action Units Confidence" && !(f = in(m, 0, 5)).empty()) return f;
    for (const auto& m : groups.at("Emotion Zone Valid"))
      if (m.find(" Probability") != std::string::npos && !(f = in(m, 0, 1)).empty()) return f;
    for (const char* m : {"Affect Valence", "Affect Arousal", "Affect Dominance"})
      if (!(f = in(m, -1, 1)).empty()) return f;
    for (const char* m : {"Affect Valence Confidence", "Emotion Zone Confidence", "Interaction Engagement Score",
                          "VVAD Confidence", "ImHO Visibility Score", "ImHO Frontal Pose Score"})
      if (!(f = in(m, 0, 1)).empty()) return f;
    const double imho = value("ImHO Score");
    if (imho != 0 && imho != 0.3 && imho != 0.6 && imho != 1) return where + "ImHO Score is " + t.at(r, "ImHO Score");
    if (!(f = in("Confusion Score", 0, 1e9)).empty()) return f;
    if (valid("Interaction Engagement Valid") &&
        (value("Interaction Engagement Score") >= 0.75) != valid("Intention to Interact"))
      return where + "intention to interact disagrees with the engagement score";
    if (valid("Gaze Valid") && valid("Gaze Left Eye Tracked") == valid("Gaze Right Eye Tracked"))
      return where + "both or neither eye tracked";
    for (const char* m : {"Head Orientation Yaw", "Head Orientation Pitch", "Gaze Angle Yaw", "Gaze Angle Pitch"})
      if (!(f = in(m, -90, 90)).empty()) return f;
    if (valid("Head Position Valid") && value("Head Position Z") <= 0) return where + "head behind the camera";
  }
  if (seen.size() != frames || *seen.begin() != 0 || *seen.rbegin() != static_cast<long>(frames) - 1)
    return std::to_string(seen.size()) + " frame indices for " + std::to_string(frames) + " frames";
  return {};
}

// Rows by track (detection index), blank rows (index 0) left out.
std::map<std::string, std::vector<size_t>> tracks_of(const Table& t) {
  std::map<std::string, std::vector<size_t>> tracks;
  for (size_t r = 0; r < t.rows.size(); ++r)
    if (t.at(r, "Detection Index") != "0") tracks[t.at(r, "Detection Index")].push_back(r);
  return tracks;
}

size_t tracked_rows(const Table& t, const std::vector<size_t>& rows) {
  return static_cast<size_t>(
      std::count_if(rows.begin(), rows.end(), [&](size_t r) { return t.at(r, "Face Landmarks Valid") == "1"; }));
}

double mean_of(const Table& t, const std::vector<size_t>& rows, const std::string& column, const std::string& valid) {
  double sum = 0;
  int n = 0;
  for (size_t r : rows)
    if (t.at(r, valid) == "1") sum += number(t.at(r, column)), ++n;
  return n ? sum / n : std::nan("");
}

// --- The footage -------------------------------------------------------------

TEST_F(Footage, EveryResultsFileIsWholeAndInRange) {
  const std::string still = "scale=-2:720,pad=1280:720:(ow-iw)/2:0:0x5a5a5a,setsar=1";
  const fs::path pan = file("pan.mp4"), cut = file("cut.mp4"), light = file("light.mp4");
  // A slow zoom and pan over the group photograph.
  ASSERT_TRUE(ffmpeg("-loop 1 -framerate 15 -i '" + kGroup +
                     "' -vf \"crop=500:281:0:40,scale=5000:-1,zoompan=z='1+0.25*on/90':x='(iw-iw/zoom)*on/90':"
                     "y='(ih-ih/zoom)/2':d=1:s=1280x720:fps=15\" -frames:v 90" +
                     kH264 + "'" + pan.string() + "'"));
  // The group, then a cut to the single person.
  ASSERT_TRUE(ffmpeg("-loop 1 -framerate 15 -t 3 -i '" + kGroup + "' -loop 1 -framerate 15 -t 3 -i '" + kPerson +
                     "' -filter_complex \"[0]" + still + "[a];[1]" + still +
                     "[b];[a][b]concat=n=2:v=1[v]\" -map '[v]'" + kH264 + "'" + cut.string() + "'"));
  // A portrait under light that brightens and darkens over four seconds.
  ASSERT_TRUE(ffmpeg("-loop 1 -framerate 15 -i '" + kPortrait + "' -vf \"" + still +
                     ",eq=brightness='0.3*sin(2*PI*t/4)':eval=frame\" -frames:v 60" + kH264 + "'" + light.string() +
                     "'"));
  const fs::path low = file("cut_360p.mp4"), high = file("cut_1080p.mp4");
  ASSERT_TRUE(ffmpeg("-i '" + cut.string() + "' -vf scale=640:360" + kH264 + "'" + low.string() + "'"));
  ASSERT_TRUE(ffmpeg("-i '" + cut.string() + "' -vf scale=1920:1080" + kH264 + "'" + high.string() + "'"));

  const struct {
    fs::path video;
    size_t frames;
  } cases[] = {{pan, 90}, {cut, 90}, {light, 60}, {low, 90}, {high, 90}};
  for (const auto& c : cases) {
    const Table t = analyse(c.video);
    EXPECT_EQ(fault_in(t, c.frames), "") << c.video.filename();
    EXPECT_FALSE(tracks_of(t).empty()) << c.video.filename() << ": no face found";
  }
}

TEST_F(Footage, AFaceThatWalksOutIsNotReportedAndIsKnownAgainWhenItReturns) {
  // A man's head and shoulders (a portrait of the collage, 400 pixels square, unscaled) walk in
  // from the left, stand, walk out to the right, stay away for more than two seconds and come back
  // from the right.
  const cv::Mat photo = cv::imread(kWalker);
  ASSERT_EQ(photo.size(), cv::Size(1986, 1545));
  const cv::Mat person = photo(cv::Rect(680, 700, 400, 400));
  auto left_edge = [](double t) {  // the patch's x at time t (seconds)
    if (t < 2) return -400 + t * 420;
    if (t < 4) return 440.0;
    if (t < 6) return 440 + (t - 4) * 450;
    if (t < 8) return 1400.0;
    return 1400 - (t - 8) * 480;
  };
  const fs::path dir = file("walk");
  fs::create_directories(dir);
  const int frames = 165;
  std::vector<bool> in_picture(frames);
  for (int k = 0; k < frames; ++k) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    const cv::Rect at(static_cast<int>(std::lround(left_edge(k / 15.0))), 160, 400, 400);
    const cv::Rect shown = at & cv::Rect(0, 0, 1280, 720);
    in_picture[static_cast<size_t>(k)] = !shown.empty();
    if (!shown.empty()) person(cv::Rect(shown.x - at.x, 0, shown.width, shown.height)).copyTo(frame(shown));
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.png", k);
    cv::imwrite((dir / name).string(), frame);
  }
  const fs::path video = file("walk.mp4");
  ASSERT_TRUE(ffmpeg("-framerate 15 -i '" + (dir / "f%03d.png").string() + "'" + kH264 + "'" + video.string() + "'"));

  const Table t = analyse(video);
  ASSERT_EQ(fault_in(t, frames), "");
  // While nobody is in the picture each frame has its one blank row.
  int empty_frames = 0;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    const size_t k = static_cast<size_t>(std::stol(t.at(r, "Frame Index")));
    if (in_picture[k]) continue;
    ++empty_frames;
    EXPECT_EQ(t.at(r, "Detection Index"), "0") << "frame " << k << " has nobody in it";
  }
  EXPECT_GT(empty_frames, 30);
  // Before and after the absence: a track each, both with the same identity.
  std::vector<std::string> before, after;
  for (const auto& [track, rows] : tracks_of(t)) {
    if (tracked_rows(t, rows) < 15) continue;
    const size_t first = static_cast<size_t>(std::stol(t.at(rows.front(), "Frame Index")));
    (first < 90 ? before : after).push_back(t.at(rows.back(), "Face ID Current"));
  }
  ASSERT_EQ(before.size(), 1u) << "one track while the man is first in the picture";
  ASSERT_EQ(after.size(), 1u) << "one track after his return";
  EXPECT_NE(before.front(), "0") << "the man got an identity";
  EXPECT_EQ(after.front(), before.front()) << "the returning man is known again";
}

TEST_F(Footage, TwoPeopleCutTogetherAtTheSamePlaceKeepTheirOwnIdentities) {
  // Two interviews cut together: one person's face, then another's where the first one was
  // (the middle person of the group photograph, then the upper person of 2008_001009.jpg). The
  // face tracker goes on over the cut; the results file must still not give the second person's
  // rows the first one's identity, nor the other way round.
  const cv::Mat group = cv::imread(kGroup), other = cv::imread(kvtest::face_photo("2008_001009.jpg"));
  if (other.empty()) GTEST_SKIP() << "missing 2008_001009.jpg (package libdlib19.1)";
  ASSERT_FALSE(group.empty());
  cv::Mat first, second;
  cv::resize(group(cv::Rect(197, 68, 145, 145)), first, cv::Size(280, 280), 0, 0, cv::INTER_CUBIC);
  cv::resize(other(cv::Rect(110, 50, 140, 140)), second, cv::Size(280, 280), 0, 0, cv::INTER_CUBIC);
  const fs::path dir = file("interviews");
  fs::create_directories(dir);
  const int cut = 70, frames = 180;
  for (int k = 0; k < frames; ++k) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    const int dx = static_cast<int>(std::lround(8 * std::sin(k * 0.3)));
    (k < cut ? first : second).copyTo(frame(cv::Rect(180 + dx, 100, 280, 280)));
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.png", k);
    cv::imwrite((dir / name).string(), frame);
  }
  const fs::path video = file("interviews.mp4");
  ASSERT_TRUE(ffmpeg("-framerate 15 -i '" + (dir / "f%03d.png").string() + "'" + kH264 + "'" + video.string() + "'"));

  const Table t = analyse(video);
  ASSERT_EQ(fault_in(t, frames), "");
  std::vector<std::string> id(frames, "0");
  for (size_t r = 0; r < t.rows.size(); ++r)
    if (t.at(r, "Detection Index") != "0")
      id[static_cast<size_t>(std::stol(t.at(r, "Frame Index")))] = t.at(r, "Face ID Current");
  std::string file_ids;  // one character per frame, for the messages
  for (const auto& i : id) file_ids += i == "0" ? std::string(".") : i;
  // The first person once identified, the second by the end of the video (the identity of a
  // followed face is checked at its next descriptor update, at most 5 seconds on).
  const std::string a = id[cut - 5], b = id[frames - 1];
  ASSERT_NE(a, "0") << file_ids;
  ASSERT_NE(b, "0") << file_ids;
  EXPECT_NE(a, b) << "both people have one identity: " << file_ids;
  for (int k = 20; k < cut; ++k) EXPECT_EQ(id[static_cast<size_t>(k)], a) << "frame " << k << ": " << file_ids;
  for (int k = frames - 40; k < frames; ++k)
    EXPECT_EQ(id[static_cast<size_t>(k)], b) << "frame " << k << ": " << file_ids;
}

TEST_F(Footage, APanOverAGroupFollowsEachPersonUnderOneIdentity) {
  const fs::path video = file("group_pan.mp4");
  ASSERT_TRUE(ffmpeg("-loop 1 -framerate 15 -i '" + kGroup +
                     "' -vf \"crop=500:281:0:40,scale=5000:-1,zoompan=z='1+0.25*on/90':x='(iw-iw/zoom)*on/90':"
                     "y='(ih-ih/zoom)/2':d=1:s=1280x720:fps=15\" -frames:v 90" +
                     kH264 + "'" + video.string() + "'"));
  const Table t = analyse(video);
  ASSERT_EQ(fault_in(t, 90), "");
  const auto tracks = tracks_of(t);
  size_t followed = 0;
  for (const auto& [track, rows] : tracks) {
    std::set<std::string> ids;
    for (size_t r : rows) ids.insert(t.at(r, "Face ID Current"));
    EXPECT_EQ(ids.size(), 1u) << "track " << track << " changed identity";
    if (tracked_rows(t, rows) >= 85) ++followed;
  }
  EXPECT_EQ(followed, 3u) << "each of the three people followed through the pan by one track";
  // No identity is given to two faces of one frame.
  std::map<std::string, std::multiset<std::string>> per_frame;
  for (size_t r = 0; r < t.rows.size(); ++r)
    if (t.at(r, "Face ID Current") != "0") per_frame[t.at(r, "Frame Index")].insert(t.at(r, "Face ID Current"));
  for (const auto& [frame, ids] : per_frame)
    for (const auto& id : ids) EXPECT_EQ(ids.count(id), 1u) << "frame " << frame << ", identity " << id;
}

TEST_F(Footage, RecordingsAreAnalysedAsPlayersShowThem) {
  // The group, upright; the same stored sideways with a quarter-turn display rotation (a phone
  // held on its side); and stored in narrow pixels with a 4:3 sample aspect ratio (a camcorder).
  const std::string still = "scale=-2:720,pad=1280:720:(ow-iw)/2:0:0x5a5a5a,setsar=1";
  const fs::path upright = file("upright.mp4"), stored = file("sideways_stored.mp4");
  const fs::path sideways = file("sideways.mp4"), narrow = file("narrow_pixels.mp4");
  ASSERT_TRUE(ffmpeg("-loop 1 -framerate 15 -i '" + kGroup + "' -vf \"" + still + "\" -frames:v 45" + kH264 + "'" +
                     upright.string() + "'"));
  ASSERT_TRUE(ffmpeg("-i '" + upright.string() + "' -vf transpose=2" + kH264 + "'" + stored.string() + "'"));
  ASSERT_TRUE(ffmpeg("-i '" + stored.string() + "' -c copy -metadata:s:v:0 rotate=270 '" + sideways.string() + "'"));
  ASSERT_TRUE(
      ffmpeg("-i '" + upright.string() + "' -vf scale=960:720,setsar=4/3" + kH264 + "'" + narrow.string() + "'"));

  // Each person's mean nose position, head yaw, smile (AU12) and valence over the last second.
  struct Person {
    double nose_x, yaw, smile, valence;
  };
  auto people = [](const Table& t) {
    std::vector<Person> out;
    for (const auto& [track, all] : tracks_of(t)) {
      std::vector<size_t> rows;
      for (size_t r : all)
        if (std::stol(t.at(r, "Frame Index")) >= 30) rows.push_back(r);
      if (tracked_rows(t, rows) < 10) continue;
      out.push_back({mean_of(t, rows, "Face Landmarks X30", "Face Landmarks Valid"),
                     mean_of(t, rows, "Head Orientation Yaw", "Head Orientation Valid"),
                     mean_of(t, rows, "Action Units AU12", "Action Units Valid"),
                     mean_of(t, rows, "Affect Valence", "Affect Valid")});
    }
    std::sort(out.begin(), out.end(), [](const Person& a, const Person& b) { return a.nose_x < b.nose_x; });
    return out;
  };
  const Table reference = analyse(upright);
  ASSERT_EQ(fault_in(reference, 45), "");
  const std::vector<Person> want = people(reference);
  ASSERT_EQ(want.size(), 3u) << "the three people of the upright recording";
  for (const fs::path& video : {sideways, narrow}) {
    const Table t = analyse(video);
    ASSERT_EQ(fault_in(t, 45), "") << video.filename();
    EXPECT_EQ(t.at(0, "Frame Width"), "1280") << video.filename();
    EXPECT_EQ(t.at(0, "Frame Height"), "720") << video.filename();
    const std::vector<Person> got = people(t);
    ASSERT_EQ(got.size(), want.size()) << video.filename() << ": the three people followed";
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string who = video.filename().string() + ", person " + std::to_string(i + 1);
      EXPECT_NEAR(got[i].nose_x, want[i].nose_x, 8.0) << who;
      EXPECT_NEAR(got[i].yaw, want[i].yaw, 3.0) << who;
      EXPECT_NEAR(got[i].smile, want[i].smile, 0.5) << who;
      EXPECT_NEAR(got[i].valence, want[i].valence, 0.15) << who;
    }
  }
}

}  // namespace
}  // namespace kvdesk::analysis
