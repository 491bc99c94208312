// Camera frames as the front-end sends them: Base64 text of a JPEG (or PNG),
// optionally behind a data-URL prefix, decoded into the packed BGR pixels the
// library bridge takes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvdesk::analysis {

// The largest frame side accepted, in pixels.
inline constexpr int kMaxFrameSide = 8192;

// A decoding failure; what() is the decoder's text.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FrameImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;  // width x height x 3 bytes, rows top to bottom, no gaps
};

// The Base64 part of a frame text: the second comma-separated field (from
// just after the first comma up to the next comma or the end); the whole text
// when it holds no comma.
std::string_view frame_payload(std::string_view text);

// Standard Base64 (RFC 4648 alphabet with "+" and "/", padding required).
std::string decode_base64(std::string_view text);

// Decodes a JPEG or PNG image to BGR. The format and the size are read from
// the header before anything is decoded: other formats and images over
// kMaxFrameSide on a side are refused. Grey is expanded, alpha dropped, and
// any orientation tag ignored.
FrameImage decode_frame_image(std::string_view bytes);

}  // namespace kvdesk::analysis
