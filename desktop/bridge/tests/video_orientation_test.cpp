// Videos recorded with the camera on its side (a phone held upright) store
// their frames sideways and say in their display matrix how to turn them: the
// analysis must see them the way FFmpeg and every player show them, upright.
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
  ASSERT_TRUE(run("-loop 1 -framerate 15 -i '" + std::string(kPhoto) +
                  "' -vf scale=320:240 -frames:v 3 -c:v ffv1 -pix_fmt yuv444p '" + upright + "'"));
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

}  // namespace
