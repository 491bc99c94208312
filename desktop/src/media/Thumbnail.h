#pragma once
// The face thumbnail: which part of the extracted frame is cut out, and the
// 200 x 200 Lanczos (radius 3) resize of it.

#include <cstdint>
#include <filesystem>

namespace desktop::media {

// A face box in the coordinates of a frame `assumedNativeWidth` pixels wide.
struct FaceBox {
  double x = 0, y = 0, width = 0, height = 0;
};

struct CropRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

constexpr int kThumbnailSize = 200;

// The crop of an imageWidth x imageHeight frame for the box: the box scaled to
// the frame (scale = imageWidth / assumedNativeWidth when that is positive, else
// 1), padded by 20 scaled pixels on each side, its origin kept inside the frame,
// at least 1 x 1 and never past the frame's edges.
CropRect thumbnailCrop(uint32_t imageWidth, uint32_t imageHeight, const FaceBox& box, double assumedNativeWidth);

// Reads the image at `path`, crops it to the box, resizes it to exactly
// 200 x 200 with a radius-3 Lanczos filter and writes it over the same path as
// 8-bit RGB (the format follows the extension). Throws std::runtime_error with
// the image error text.
void writeFaceThumbnail(const std::filesystem::path& path, const FaceBox& box, double assumedNativeWidth);

}  // namespace desktop::media
