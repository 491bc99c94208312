/*
 * Cuts a padded face region out of an extracted frame and overwrites the frame's file with a
 * fixed-size thumbnail. thumbnailCrop scales the box to the frame, pads it and turns it into whole
 * pixels, with conversions that stay defined for negative, huge and not-a-number values.
 * writeFaceThumbnail applies that crop to the loaded image and resizes each colour plane on its
 * own with swscale. The frame must be fully read before the write, as both use the same path.
 */
#include "Thumbnail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace desktop::media {

namespace {

// Float to unsigned 32-bit: truncation toward zero, saturating at both ends,
// not-a-number as 0.
uint32_t toU32(double v) {
  // Casting a negative, too large or not-a-number double is undefined behaviour, so those are
  // settled before the cast: -5 gives 0 and 2.9 gives 2.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// max(a, b) that ignores a not-a-number operand.
double maxOf(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Pixels from the origin to the far edge, but at least 1: room(100, 30) is 70 and room(100, 100)
// is 1, so a crop side never becomes zero.
uint32_t room(uint32_t size, uint32_t origin) {
  const uint32_t r = origin >= size ? 0 : size - origin;
  return r == 0 ? 1 : r;
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// One 8-bit plane resized with swscale's Lanczos filter (its parameter is the radius).
void resizePlane(const cv::Mat& src, cv::Mat& dst, SwsContext* ctx) {
  const uint8_t* srcData[4] = {src.data, nullptr, nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(src.step[0]), 0, 0, 0};
  uint8_t* dstData[4] = {dst.data, nullptr, nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(dst.step[0]), 0, 0, 0};
  sws_scale(ctx, srcData, srcStride, 0, src.rows, dstData, dstStride);
}

cv::Mat lanczos3Resize(const cv::Mat& bgr, int width, int height) {
  double params[2] = {3.0, 0.0};
  // One context serves all planes, because they share the same size and the same 8-bit grey
  // format.
  std::unique_ptr<SwsContext, SwsDeleter> ctx(sws_getContext(bgr.cols, bgr.rows, AV_PIX_FMT_GRAY8, width, height,
                                                             AV_PIX_FMT_GRAY8, SWS_LANCZOS | SWS_ACCURATE_RND, nullptr,
                                                             nullptr, params));
  if (!ctx) throw std::runtime_error("Image resize failed");
  std::vector<cv::Mat> planes;
  cv::split(bgr, planes);
  std::vector<cv::Mat> resized;
  for (cv::Mat& plane : planes) {
    cv::Mat src = plane.isContinuous() ? plane : plane.clone();
    cv::Mat dst(height, width, CV_8UC1);
    resizePlane(src, dst, ctx.get());
    resized.push_back(dst);
  }
  cv::Mat out;
  cv::merge(resized, out);
  return out;
}

}  // namespace

CropRect thumbnailCrop(uint32_t imageWidth, uint32_t imageHeight, const FaceBox& box, double assumedNativeWidth) {
  // A 1920-wide frame with a box given for 1280 has scale 1.5 and pad 30, so x 600 and width 200
  // become a crop from 870 that is 360 wide.
  const double scale = assumedNativeWidth > 0 ? static_cast<double>(imageWidth) / assumedNativeWidth : 1.0;
  const double pad = 20.0 * scale;
  CropRect crop;
  crop.x = toU32(maxOf(box.x * scale - pad, 0.0));
  crop.y = toU32(maxOf(box.y * scale - pad, 0.0));
  // A box past the right or bottom edge still starts its crop on the frame's
  // last column or row, so there is always a pixel to cut.
  if (imageWidth > 0) crop.x = std::min(crop.x, imageWidth - 1);
  if (imageHeight > 0) crop.y = std::min(crop.y, imageHeight - 1);
  // The floor of 1 catches negative and not-a-number sizes, and room() cuts at the far edge. In a
  // 320-wide frame at scale 1, x 310 and width 80 start at 290 and keep 30 of 120 pixels.
  crop.width = std::min(room(imageWidth, crop.x), toU32(maxOf(box.width * scale + 2 * pad, 1.0)));
  crop.height = std::min(room(imageHeight, crop.y), toU32(maxOf(box.height * scale + 2 * pad, 1.0)));
  return crop;
}

void writeFaceThumbnail(const std::filesystem::path& path, const FaceBox& box, double assumedNativeWidth) {
  cv::Mat frame = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (frame.empty()) throw std::runtime_error("Could not read the image " + path.string());
  const CropRect c =
      thumbnailCrop(static_cast<uint32_t>(frame.cols), static_cast<uint32_t>(frame.rows), box, assumedNativeWidth);
  // The crop is cut to the image where it reaches past it.
  const int x = static_cast<int>(c.x), y = static_cast<int>(c.y);
  const int w = static_cast<int>(std::min<uint64_t>(c.width, static_cast<uint64_t>(frame.cols - x)));
  const int h = static_cast<int>(std::min<uint64_t>(c.height, static_cast<uint64_t>(frame.rows - y)));
  cv::Mat face = frame(cv::Rect(x, y, w, h)).clone();
  cv::Mat thumb = lanczos3Resize(face, kThumbnailSize, kThumbnailSize);
  bool written = false;
  // imwrite can fail by throwing or by returning false; both end as the runtime_error callers are
  // promised.
  try {
    written = cv::imwrite(path.string(), thumb);
  } catch (const cv::Exception& e) {
    throw std::runtime_error("Could not write the image " + path.string() + ": " + e.what());
  }
  if (!written) throw std::runtime_error("Could not write the image " + path.string());
}

}  // namespace desktop::media
