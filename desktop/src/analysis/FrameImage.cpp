/*
 * Turns the frame text sent by the front-end into packed BGR pixels. The text is cut down to its
 * Base64 part and decoded to image bytes, whose header is then parsed by hand so that format and
 * size are judged before OpenCV spends memory on the pixels. Input that is refused is reported as
 * DecodeError, and no state is kept between calls.
 */
#include "FrameImage.h"

#include <cstring>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/Base64.h"
#include "core/CommandError.h"

namespace kvdesk::analysis {

namespace {

struct Header {
  const char* format;
  std::uint32_t width;
  std::uint32_t height;
};

// Big-endian reads, as PNG and JPEG store their numbers: bytes 0x02 0x80 give 640. The caller
// checks that the bytes exist.
std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Header png_header(const unsigned char* d, std::size_t n) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (n < 24 || be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0)
    throw DecodeError("Invalid PNG image: no image header");
  return {"PNG", be32(d + 16), be32(d + 20)};
}

// Walks the segments until a frame header gives the size. A segment's length counts its own two
// bytes but not the marker, so with FF E0 00 10 right after the start marker, pos is 4 at the
// length and moves on to 20, the next marker.
Header jpeg_header(const unsigned char* d, std::size_t n) {
  std::size_t pos = 2;  // after the start-of-image marker
  while (pos < n) {
    if (d[pos] != 0xFF) throw DecodeError("Invalid JPEG image: bad marker");
    while (pos < n && d[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) break;
    const unsigned char marker = d[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, or scan data before any frame header
    if (pos + 2 > n) break;
    const std::uint32_t length = be16(d + pos);
    if (length < 2) throw DecodeError("Invalid JPEG image: bad segment length");
    // C0 to CF are frame headers, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding tables).
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // From pos: length (2 bytes), sample precision (1), height (2), width (2). Seven bytes are
      // therefore needed, and height comes before width.
      if (length < 7 || pos + 7 > n) break;
      return {"JPEG", be16(d + pos + 5), be16(d + pos + 3)};
    }
    pos += length;
  }
  throw DecodeError("Invalid JPEG image: no frame header");
}

Header read_header(std::string_view bytes) {
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::memcmp(d, kPng, 8) == 0) return png_header(d, n);
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return jpeg_header(d, n);
  throw DecodeError("Unsupported image format: frames must be JPEG or PNG");
}

}  // namespace

std::string_view frame_payload(std::string_view text) { return base64_payload(text); }

std::string decode_base64(std::string_view text) {
  try {
    return base64_decode(text);
  } catch (const CommandError& e) {
    throw DecodeError(e.what());
  }
}

FrameImage decode_frame_image(std::string_view bytes) {
  const Header h = read_header(bytes);
  if (h.width == 0 || h.height == 0)
    throw DecodeError(std::string("Invalid ") + h.format + " image: size " + std::to_string(h.width) + "x" +
                      std::to_string(h.height));
  if (h.width > static_cast<std::uint32_t>(kMaxFrameSide) || h.height > static_cast<std::uint32_t>(kMaxFrameSide))
    throw DecodeError("Image too large: " + std::to_string(h.width) + "x" + std::to_string(h.height) + " (at most " +
                      std::to_string(kMaxFrameSide) + "x" + std::to_string(kMaxFrameSide) + ")");
  cv::Mat image;
  try {
    // Wraps the caller's bytes without copying them; imdecode only reads them.
    const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    image = cv::imdecode(raw, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    throw DecodeError(std::string("Failed to decode ") + h.format + " image: " + text);
  }
  if (image.empty() || image.type() != CV_8UC3)
    throw DecodeError(std::string("Failed to decode ") + h.format + " image");
  // Checked again on the decoded picture, whose size comes from OpenCV's own parser and not from
  // the header walk above.
  if (image.cols > kMaxFrameSide || image.rows > kMaxFrameSide)
    throw DecodeError("Image too large: " + std::to_string(image.cols) + "x" + std::to_string(image.rows));
  FrameImage out;
  out.width = image.cols;
  out.height = image.rows;
  // The copy below takes one unbroken run of bytes, so rows with gaps between them are packed
  // first.
  if (!image.isContinuous()) image = image.clone();
  out.bgr.assign(image.data, image.data + image.total() * image.elemSize());
  return out;
}

}  // namespace kvdesk::analysis
