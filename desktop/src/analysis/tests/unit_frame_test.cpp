// Frame texts to BGR pixels: the Base64 part, strict Base64, JPEG/PNG only with
// the header read before decoding, and the size limit; and lossy UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "FrameImage.h"
#include "Utf8.h"

namespace kvdesk::analysis {
namespace {

// OpenCV picks the codec from ext, so the tests need no image files. A failed encode is recorded
// by EXPECT_TRUE but does not stop the caller, which then gets whatever is in buf.
std::string encode(const cv::Mat& image, const std::string& ext) {
  std::vector<uchar> buf;
  EXPECT_TRUE(cv::imencode(ext, image, buf));
  return std::string(buf.begin(), buf.end());
}

// Blue follows x, green follows y and red is fixed at 200, so swapped channels or swapped axes
// change the bytes. At 40x30 the largest values are 117 and 145, so nothing wraps.
cv::Mat gradient(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 3), uchar(y * 5), uchar(200));
  return m;
}

TEST(FramePayload, TakesTheFieldAfterTheFirstComma) {
  EXPECT_EQ(frame_payload("data:image/jpeg;base64,QUJD"), "QUJD");
  // The second comma ends the field: "zzzz" is dropped. Text without a comma is taken whole, as
  // the next case shows.
  EXPECT_EQ(frame_payload("a,QUJD,zzzz"), "QUJD");
  EXPECT_EQ(frame_payload("QUJD"), "QUJD");
  EXPECT_EQ(frame_payload("data:image/jpeg;base64,"), "");
  EXPECT_EQ(frame_payload(""), "");
}

TEST(FrameBase64, IsStrictStandardBase64) {
  EXPECT_EQ(decode_base64("QUJD"), "ABC");
  EXPECT_EQ(decode_base64("QUI="), "AB");
  // The two characters that the URL-safe alphabet replaces: 62, 63 and 60 give the bits 11111011
  // 11111111, which are FB FF.
  EXPECT_EQ(decode_base64("+/8="), std::string("\xfb\xff", 2));
  EXPECT_EQ(decode_base64(""), "");
  // In order: padding missing, data after padding, a character outside the alphabet, the URL-safe
  // alphabet, and a space inside the text.
  for (const char* bad : {"QUI", "QU=I", "QUJ*", "-_8=", "QUJD QUJD"}) {
    EXPECT_THROW(decode_base64(bad), DecodeError) << bad;
  }
  try {
    decode_base64("QUJ*");
  } catch (const DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid base64 input at offset 3");
  }
}

TEST(FrameImageDecode, JpegAndPngBecomePackedBgr) {
  const cv::Mat src = gradient(40, 30);
  const FrameImage png = decode_frame_image(encode(src, ".png"));
  EXPECT_EQ(png.width, 40);
  EXPECT_EQ(png.height, 30);
  ASSERT_EQ(png.bgr.size(), 40u * 30u * 3u);
  EXPECT_EQ(0, std::memcmp(png.bgr.data(), src.data, png.bgr.size())) << "PNG is lossless: the same BGR bytes";

  const FrameImage jpg = decode_frame_image(encode(src, ".jpg"));
  EXPECT_EQ(jpg.width, 40);
  EXPECT_EQ(jpg.height, 30);
  ASSERT_EQ(jpg.bgr.size(), 40u * 30u * 3u);
  // The first source pixel is (0, 0, 200), so swapped channels would put a value near 0 here. The
  // tolerance of 12 allows for JPEG loss.
  EXPECT_NEAR(jpg.bgr[2], 200, 12) << "red stays third (BGR)";

  cv::Mat grey(8, 6, CV_8UC1, cv::Scalar(77));
  const FrameImage g = decode_frame_image(encode(grey, ".png"));
  ASSERT_EQ(g.bgr.size(), 6u * 8u * 3u);
  EXPECT_EQ(g.bgr[0], 77);
  EXPECT_EQ(g.bgr[1], 77);
  EXPECT_EQ(g.bgr[2], 77);

  // Alpha is 0 throughout, yet the colours must come back as 10 and 30: the channel is dropped,
  // not blended in.
  cv::Mat rgba(5, 5, CV_8UC4, cv::Scalar(10, 20, 30, 0));
  const FrameImage a = decode_frame_image(encode(rgba, ".png"));
  ASSERT_EQ(a.bgr.size(), 5u * 5u * 3u);
  EXPECT_EQ(a.bgr[0], 10);
  EXPECT_EQ(a.bgr[2], 30);
}

// Gives "" when decoding succeeds, so an expected message then fails to match. Exceptions of
// another type escape and fail the test.
std::string error_of(const std::string& bytes) {
  try {
    decode_frame_image(bytes);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

TEST(FrameImageDecode, OtherFormatsAndHugeOrBrokenHeadersAreRefusedBeforeDecoding) {
  const cv::Mat src = gradient(16, 16);
  EXPECT_EQ(error_of(encode(src, ".bmp")), "Unsupported image format: frames must be JPEG or PNG");
  EXPECT_EQ(error_of("GIF89a......"), "Unsupported image format: frames must be JPEG or PNG");
  EXPECT_EQ(error_of(""), "Unsupported image format: frames must be JPEG or PNG");

  // A PNG whose header claims 9000 x 16 (the pixel data is never reached).
  std::string png = encode(src, ".png");
  // The PNG width is four big-endian bytes at offset 16, after the signature (8), the chunk length
  // (4) and "IHDR" (4). 0x2328 is 9000.
  png[16] = 0, png[17] = 0, png[18] = 0x23, png[19] = 0x28;  // 9000
  EXPECT_EQ(error_of(png), "Image too large: 9000x16 (at most 8192x8192)");
  png[18] = 0x20, png[19] = 0x00;  // exactly 8192 wide passes the header check (then fails its checksum)
  // rfind from position 0 matches only at the start, so npos means that the size check did not
  // refuse the image.
  EXPECT_EQ(error_of(png).rfind("Image too large", 0), std::string::npos);

  // A JPEG whose frame header claims 16 x 60000.
  std::string jpg = encode(src, ".jpg");
  // After the two marker bytes come the length (2) and the precision (1), so the height is at +5
  // and +6, high byte first.
  const auto sof = jpg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpg[sof + 5] = char(0xEA), jpg[sof + 6] = char(0x60);  // height 60000
  EXPECT_EQ(error_of(jpg), "Image too large: 16x60000 (at most 8192x8192)");

  // The explicit length keeps the trailing NUL, which a plain literal would lose.
  EXPECT_EQ(error_of(std::string("\xFF\xD8\xFF\xE0\x00", 5)), "Invalid JPEG image: no frame header");
  EXPECT_EQ(error_of(std::string("\x89PNG\r\n\x1a\n\0\0", 10)), "Invalid PNG image: no image header");
  // A header that promises an image whose data is garbage.
  std::string broken = encode(src, ".png");
  // Signature and header chunk take 33 bytes, so the cut at 40 leaves the size readable but no
  // pixel data.
  broken.resize(40);
  EXPECT_EQ(error_of(broken), "Failed to decode PNG image");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequenceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A truncated but valid prefix such as E2 82 becomes one replacement. Where the second byte can
  // never follow the first (ED A0, F4 90, E0 80), the bytes are replaced one by one.
  for (const Case& c :
       {Case{"Happy", "Happy"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"}, Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Case{"\xFF", R}, Case{"a\xC3", "a" + R}, Case{"\xE2\x82z", R + "z"}, Case{"\xED\xA0\x80", R + R + R},
        Case{"\xC0\xAF", R + R}, Case{"\xF4\x90\x80\x80", R + R + R + R}, Case{"\xE0\x80", R + R},
        Case{std::string("a\0b", 3), std::string("a\0b", 3)}}) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace kvdesk::analysis
