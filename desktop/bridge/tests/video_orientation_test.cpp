// The analysis sees a video the way FFmpeg and every player show it: videos
// recorded with the camera on its side (a phone held upright) store their
// frames sideways and say in their display matrix how to turn them upright;
// recordings with pixels that are not square (DV, HDV) store a wide picture in
// fewer columns and say by their sample aspect ratio how to stretch it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "TestVideos.h"
#include "VideoFrameReader.h"

namespace {

namespace fs = std::filesystem;

const char* kPhoto = "/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg";

bool run(const std::string& cmd) {
  return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + cmd).c_str()) == 0;
}

// A lossless video of `frames` frames of the photograph through an FFmpeg filter.
bool still_video(const std::string& out, const std::string& filter, int frames) {
  return run("-loop 1 -framerate 15 -i '" + std::string(kPhoto) + "' -vf " + filter + " -frames:v " +
             std::to_string(frames) + " -c:v ffv1 -pix_fmt yuv444p '" + out + "'");
}

std::vector<cv::Mat> read_all(const std::string& video) {
  std::vector<cv::Mat> frames;
  kvbridge::VideoFrameReader reader(video);
  EXPECT_TRUE(reader.opened()) << video;
  for (cv::Mat f; reader.next(f) == kvbridge::VideoFrameReader::Next::Frame;) frames.push_back(f.clone());
  return frames;
}

// Mean absolute difference per channel value; infinite when the sizes differ.
double difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

TEST(VideoOrientation, SidewaysRecordingsAreReadUprightAsPlayersShowThem) {
  if (!fs::exists(kPhoto)) GTEST_SKIP() << "missing " << kPhoto << " (package libdlib19.1)";
  const fs::path dir = bridgetest::scratch_dir("orientation");
  // The upright recording: three frames of a group photograph, 320 x 240.
  const std::string upright = (dir / "upright.avi").string();
  ASSERT_TRUE(still_video(upright, "scale=320:240", 3));
  const std::vector<cv::Mat> reference = read_all(upright);
  ASSERT_EQ(reference.size(), 3u);

  // How the camera stored its frames, and the display rotation it wrote beside them.
  const struct {
    const char* stored;  // FFmpeg filter from the upright picture to the stored one
    const char* rotate;  // the container's rotation tag
  } cases[] = {{"transpose=1", "90"}, {"transpose=2", "270"}, {"hflip,vflip", "180"}};
  for (const auto& c : cases) {
    const std::string sideways = (dir / (std::string("stored_") + c.rotate + ".mp4")).string();
    const std::string tagged = (dir / (std::string("tagged_") + c.rotate + ".mp4")).string();
    ASSERT_TRUE(
        run("-i '" + upright + "' -vf " + c.stored + " -c:v libx264 -qp 0 -pix_fmt yuv444p '" + sideways + "'"));
    ASSERT_TRUE(run("-i '" + sideways + "' -c copy -metadata:s:v:0 rotate=" + c.rotate + " '" + tagged + "'"));
    // FFmpeg itself shows the tagged file upright (the players' view).
    const std::string shown = (dir / (std::string("shown_") + c.rotate + ".png")).string();
    ASSERT_TRUE(run("-i '" + tagged + "' -frames:v 1 '" + shown + "'"));
    ASSERT_LT(difference(cv::imread(shown), reference[0]), 3.0) << "rotate " << c.rotate;

    const std::vector<cv::Mat> frames = read_all(tagged);
    ASSERT_EQ(frames.size(), reference.size()) << "rotate " << c.rotate;
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_LT(difference(frames[k], reference[k]), 3.0) << "rotate " << c.rotate << ", frame " << k;
      EXPECT_TRUE(frames[k].isContinuous());
    }
  }
  fs::remove_all(dir);
}

TEST(VideoOrientation, RecordingsWithPixelsThatAreNotSquareAreReadAsShown) {
  if (!fs::exists(kPhoto)) GTEST_SKIP() << "missing " << kPhoto << " (package libdlib19.1)";
  const fs::path dir = bridgetest::scratch_dir("aspect");
  const struct {
    int shown_w, shown_h;  // the picture as players show it
    int stored_w;          // the columns the recording stores
    const char* sar;       // its sample aspect ratio
    int read_w, read_h;    // what the analysis gets (at most 1280 wide)
  } cases[] = {
      {320, 240, 240, "4/3", 320, 240},      // a wide picture in narrow pixels
      {640, 360, 480, "4/3", 640, 360},      // the same, 16:9
      {1920, 1080, 1440, "4/3", 1280, 720},  // HDV: stretched, then scaled to 1280
      {256, 240, 320, "4/5", 256, 240},      // tall pixels
  };
  for (const auto& c : cases) {
    const std::string tag = std::to_string(c.shown_w) + "x" + std::to_string(c.shown_h);
    const std::string shown = (dir / ("shown_" + tag + ".avi")).string();
    const std::string stored = (dir / ("stored_" + tag + ".mkv")).string();
    const std::string as_shown = "scale=" + std::to_string(c.read_w) + ":" + std::to_string(c.read_h) + ",setsar=1";
    const std::string as_stored =
        "scale=" + std::to_string(c.stored_w) + ":" + std::to_string(c.shown_h) + ",setsar=" + c.sar;
    ASSERT_TRUE(still_video(shown, as_shown, 2));
    ASSERT_TRUE(still_video(stored, as_stored, 2));
    const std::vector<cv::Mat> reference = read_all(shown);
    const std::vector<cv::Mat> frames = read_all(stored);
    ASSERT_EQ(reference.size(), 2u) << tag;
    ASSERT_EQ(frames.size(), 2u) << tag;
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k].cols, c.read_w) << tag;
      EXPECT_EQ(frames[k].rows, c.read_h) << tag;
      // Resampled twice, so not the same pixels; a picture squeezed by a quarter differs far more.
      EXPECT_LT(difference(frames[k], reference[k]), 6.0) << tag << ", frame " << k;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
