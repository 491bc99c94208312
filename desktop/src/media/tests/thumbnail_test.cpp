#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "MediaTestSupport.h"
#include "Thumbnail.h"

using namespace desktop::media;
using desktop::media::testing::ScratchDir;

namespace {
void expectCrop(const CropRect& got, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  EXPECT_EQ(got.x, x);
  EXPECT_EQ(got.y, y);
  EXPECT_EQ(got.width, w);
  EXPECT_EQ(got.height, h);
}
}  // namespace

TEST(ThumbnailCrop, ScalesBoxFromAssumedNativeWidthAndPads) {
  // 1280-wide coordinates on a 1920-wide frame: scale 1.5, padding 30.
  expectCrop(thumbnailCrop(1920, 1080, {600, 300, 200, 100}, 1280), 870, 420, 360, 210);
  // No usable native width: the box as given, padding 20.
  expectCrop(thumbnailCrop(1920, 1080, {600, 300, 200, 100}, 0), 580, 280, 240, 140);
  expectCrop(thumbnailCrop(1920, 1080, {600, 300, 200, 100}, -5), 580, 280, 240, 140);
  expectCrop(thumbnailCrop(1920, 1080, {600, 300, 200, 100}, std::nan("")), 580, 280, 240, 140);
}

TEST(ThumbnailCrop, TruncatesFractions) {
  expectCrop(thumbnailCrop(640, 480, {30.9, 40.7, 10.6, 10.2}, 0), 10, 20, 50, 50);
}

TEST(ThumbnailCrop, BoxLeftOrAboveStartsAtZero) {
  expectCrop(thumbnailCrop(640, 480, {-50, -10, 100, 100}, 0), 0, 0, 140, 140);
}

TEST(ThumbnailCrop, CropStaysInsideTheFrame) {
  // Reaching past the right and bottom edges: cut at the edge.
  expectCrop(thumbnailCrop(640, 480, {600, 450, 100, 100}, 0), 580, 430, 60, 50);
  // Entirely past the edges: the origin stays on the last column and row.
  expectCrop(thumbnailCrop(640, 480, {5000, 9000, 100, 100}, 0), 639, 479, 1, 1);
  // Huge and not-a-number values saturate instead of wrapping.
  expectCrop(thumbnailCrop(640, 480, {1e30, std::numeric_limits<double>::infinity(), 1e30, 1e30}, 0), 639, 479, 1, 1);
  expectCrop(thumbnailCrop(640, 480, {std::nan(""), std::nan(""), std::nan(""), 0}, 0), 0, 0, 1, 40);
  // A box with no size still gives a 1 x 1 crop at least.
  expectCrop(thumbnailCrop(640, 480, {100, 100, -500, -500}, 0), 80, 80, 1, 1);
}

TEST(FaceThumbnail, LanczosResizeKeepsFlatColourAndReachesExactSize) {
  ScratchDir dir;
  const auto path = dir / "frame.png";  // lossless, so the colour is exact
  cv::Mat frame(90, 160, CV_8UC3, cv::Scalar(40, 90, 200));
  ASSERT_TRUE(cv::imwrite(path.string(), frame));
  writeFaceThumbnail(path, {50, 30, 40, 20}, 0);
  cv::Mat thumb = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(thumb.cols, 200);
  ASSERT_EQ(thumb.rows, 200);
  ASSERT_EQ(thumb.type(), CV_8UC3);
  double lo = 0, hi = 0;
  for (int ch = 0; ch < 3; ++ch) {
    cv::Mat plane;
    cv::extractChannel(thumb, plane, ch);
    cv::minMaxLoc(plane, &lo, &hi);
    const double want = ch == 0 ? 40 : ch == 1 ? 90 : 200;
    EXPECT_NEAR(lo, want, 1) << "channel " << ch;
    EXPECT_NEAR(hi, want, 1) << "channel " << ch;
  }
}

TEST(FaceThumbnail, SinglePixelCropStillGives200By200) {
  ScratchDir dir;
  const auto path = dir / "frame.png";
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(0, 0, 0));
  frame.at<cv::Vec3b>(47, 63) = cv::Vec3b(0, 0, 255);
  ASSERT_TRUE(cv::imwrite(path.string(), frame));
  writeFaceThumbnail(path, {1000, 1000, 10, 10}, 0);
  cv::Mat thumb = cv::imread(path.string(), cv::IMREAD_COLOR);
  ASSERT_EQ(thumb.size(), cv::Size(200, 200));
  EXPECT_EQ(thumb.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 255));
}

TEST(FaceThumbnail, UnreadableImageIsAnError) {
  ScratchDir dir;
  const auto path = dir / "frame.jpg";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("not an image", f);
    std::fclose(f);
  }
  EXPECT_THROW(writeFaceThumbnail(path, {0, 0, 10, 10}, 0), std::runtime_error);
}
