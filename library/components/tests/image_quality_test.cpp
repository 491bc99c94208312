// The face image-quality checker: its flags on synthetic pictures (box path and landmark path),
// the box rules, the auxiliary measures, and the refusal of unusable input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "components/KVImageQuality.h"
#include "components/KVImageQualityAPI.h"
#include "face_template.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

namespace tvk {
namespace {

using kvtest::QuietLog;

// Fills the picture from a fixed seed, so a given call yields the same pixels in each run and the
// expected flags stay reproducible. The channels are drawn independently, which makes the pixels
// coloured unless the range is narrow.
cv::Mat noise(int rows, int cols, int low, int high, uint64 seed = 9) {
    cv::Mat image(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, hence the added one: noise(..., 0, 40)
    // passes 41, so 40 itself can occur.
    rng.fill(image, cv::RNG::UNIFORM, low, high + 1);
    return image;
}

// The flags as a string: acceptable, blurry, dark, bright, uneven, glare, eyes blurred, NIR, valid.
std::string flags(const KVImageQualityData& d) {
    std::string s;
    // The order of this list fixes what each position in the expected strings means, so a change
    // here must be carried into all of them. A flag of 0 or 1 becomes the character '0' or '1'.
    for (uint8_t f : {d.acceptable, d.blurry, d.too_dark, d.too_bright, d.uneven_illumination, d.glare, d.eyes_blurred,
                      d.nir, d.valid})
        s += static_cast<char>('0' + f);
    return s;
}

// Runs one picture through a fresh API object, so nothing carries over between calls. An empty box
// or an empty x means that the setter is skipped. The setters must come before run, which uses
// their values. Only width, height and a data pointer are handed over, with no row step, so the
// image has to be continuous: pass a clone, not a region of a larger frame.
KVImageQualityData judge(cv::Mat image, const std::vector<float>& x = {}, const std::vector<float>& y = {},
                         cv::Rect box = {}, int* code = nullptr) {
    KVImageQualityAPI api;
    if (box.width > 0) {
        api.set_face_coordinates(static_cast<uint16_t>(box.x), static_cast<uint16_t>(box.y),
                                 static_cast<uint16_t>(box.width), static_cast<uint16_t>(box.height));
    }
    if (!x.empty()) api.set_face_points(x, y);
    const int rc = api.run(static_cast<uint16_t>(image.cols), static_cast<uint16_t>(image.rows), image.data);
    if (code) *code = rc;
    KVImageQualityData d;
    // Read even when run has failed, so that a caller can check that valid is 0 as well as look at
    // the code.
    api.get_predictions(d);
    return d;
}

//                                        acceptable, blurry, dark, bright, uneven, glare, eyes blurred, NIR, valid
TEST(ImageQuality, BoxPathFlagsOnSyntheticImages) {
    struct Case {
        const char* what;
        cv::Mat image;
        std::string expected;
    };
    // With neither box nor points the whole picture is judged. The grey case has equal channels
    // and no texture, so it is both near-infrared and blurry; noise supplies enough detail to keep
    // the blurry flag off in the others.
    const std::vector<Case> cases = {
        {"uniform grey: a flat near-infrared picture", cv::Mat(240, 240, CV_8UC3, cv::Scalar::all(128)), "010000011"},
        {"colour noise", noise(240, 240, 0, 255), "100000001"},
        {"dark colour noise", noise(240, 240, 0, 40), "001000001"},
        {"bright colour noise", noise(240, 240, 225, 255), "000100001"},
        {"dark grey noise: near-infrared limits",
         [] {
             // One noise channel is copied into all three, so the channels are equal and the
             // picture counts as near-infrared. Left as colour noise, values from 40 to 70 could
             // differ by up to 30 between channels and fail that check.
             cv::Mat g = noise(240, 240, 40, 70);
             cv::Mat grey;
             cv::extractChannel(g, grey, 0);
             cv::Mat out;
             cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
             return out;
         }(),
         "001000011"},
    };
    for (const Case& c : cases) EXPECT_EQ(flags(judge(c.image)), c.expected) << c.what;
}

TEST(ImageQuality, BoxRules) {
    QuietLog quiet;
    // Bright noise everywhere but a dark block: a box on the block judges the block.
    cv::Mat frame = noise(200, 200, 225, 255);
    // The region shares its pixels with the frame, so copyTo writes the dark block into the frame
    // itself.
    noise(100, 100, 0, 40, 3).copyTo(frame(cv::Rect(50, 50, 100, 100)));
    EXPECT_EQ(flags(judge(frame, {}, {}, cv::Rect(50, 50, 100, 100))), "001000001");
    // A box reaching the bottom edge is dropped and the whole (bright) frame is judged.
    frame = noise(200, 200, 225, 255);
    // The box starts at row 170 and is 30 high: 170 + 30 = 200 equals the frame height, which
    // already counts as reaching the edge.
    noise(30, 30, 0, 40, 3).copyTo(frame(cv::Rect(80, 170, 30, 30)));
    EXPECT_EQ(flags(judge(frame, {}, {}, cv::Rect(80, 170, 30, 30))), "000100001");
    frame = noise(200, 200, 225, 255);
    // One row higher, 169 + 30 = 199 stays below 200, so the box is kept and the dark block
    // decides the result.
    noise(30, 30, 0, 40, 3).copyTo(frame(cv::Rect(80, 169, 30, 30)));
    EXPECT_EQ(flags(judge(frame, {}, {}, cv::Rect(80, 169, 30, 30))), "001000001");

    // The box and the points are used once.
    KVImageQuality checker;
    // Uses the checker class directly because the box it holds is read back after the run. A box
    // left over would make the next picture be judged at the previous face's place.
    checker.set_face_coordinates(cv::Rect(50, 50, 100, 100));
    EXPECT_EQ(checker.run(frame), 0);
    EXPECT_EQ(checker.face_box(), cv::Rect(0, 0, 0, 0));

    // A picture too thin to be scaled for the sharpness measure fails without a result.
    int code = 0;
    ::testing::internal::CaptureStderr();
    const KVImageQualityData thin = judge(noise(1, 1000, 0, 255), {}, {}, {}, &code);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(thin.valid, 0);
}

TEST(ImageQuality, LandmarkPathFlagsOnAFaceTemplate) {
    std::vector<float> x, y;
    kvtest::face_template_xy(x, y);
    const cv::Mat face = kvtest::face_template_image();

    struct Case {
        const char* what;
        cv::Mat image;
        std::string expected;
    };
    cv::Mat half_lit = face.clone();
    // Darkens the right 200 of 400 columns in place, so a value of 200 becomes 60. The clone keeps
    // the shared face unchanged for the other cases.
    half_lit(cv::Rect(200, 0, 200, 400)) *= 0.3;
    cv::Mat saturated = face.clone();
    // Points 36 to 41 and 42 to 47 outline the two eyes in the 68-point layout. Painting them
    // white raises glare without setting the overall brightness flag.
    for (auto eye : {kvtest::template_polygon({36, 37, 38, 39, 40, 41}, 1.6f),
                     kvtest::template_polygon({42, 43, 44, 45, 46, 47}, 1.6f)}) {
        cv::fillPoly(saturated, std::vector<std::vector<cv::Point>>{eye}, cv::Scalar::all(255));
    }
    cv::Mat blurred;
    // A zero kernel size lets OpenCV derive the kernel from the sigma of 4. The blur covers the
    // eyes too, so both the general and the eye blur flags are expected.
    cv::GaussianBlur(face, blurred, cv::Size(0, 0), 4.0);
    cv::Mat grey_face;
    cv::cvtColor(face, grey_face, cv::COLOR_BGR2GRAY);
    // Back to three equal channels, since the near-infrared check refuses a one-channel picture.
    // The expected string shows that being near-infrared does not by itself make a face
    // unacceptable.
    cv::cvtColor(grey_face, grey_face, cv::COLOR_GRAY2BGR);
    const std::vector<Case> cases = {
        {"the evenly lit face", face, "100000001"},
        {"half of the face in shadow", half_lit, "000010001"},
        {"saturated eyes", saturated, "000001001"},
        {"a blurred face", blurred, "010000101"},
        {"the face as a grey picture", grey_face, "100000011"},
    };
    for (const Case& c : cases) {
        KVImageQuality checker;
        // One row per landmark, x in column 0 and y in column 1. The points are set anew on a new
        // checker for each case, before run.
        cv::Mat points(68, 2, CV_32F);
        for (int i = 0; i < 68; ++i) {
            points.at<float>(i, 0) = x[i];
            points.at<float>(i, 1) = y[i];
        }
        checker.set_face_points(points);
        ASSERT_EQ(checker.run(c.image), 0) << c.what;
        KVImageQualityData d;
        checker.get_predictions(d);
        std::string detail;
        // Gathers the measures behind the flags, so that a mismatch shows which region and which
        // value moved. The text is printed only when the comparison fails.
        for (const auto& [name, m] : checker.region_measures())
            detail += name + " S=" + std::to_string(m.sharpness) + " M=" + std::to_string(m.mean) +
                      " D=" + std::to_string(m.deviation) + " Mi=" + std::to_string(m.inner_mean) +
                      " G=" + std::to_string(m.glare) + "\n";
        EXPECT_EQ(flags(d), c.expected) << c.what << "\n" << detail;
    }
}

// Unusable points make run fail with code 1 instead of falling back to judging the whole frame.
TEST(ImageQuality, UnusablePointsAreRefused) {
    QuietLog quiet;
    std::vector<float> x, y;
    kvtest::face_template_xy(x, y);
    const cv::Mat face = kvtest::face_template_image();
    struct Case {
        const char* what;
        std::vector<float> x, y;
        const char* message;
    };
    std::vector<float> off_x = x, off_y = y;
    // Moves x alone past the 400-pixel width; y stays in range, so one bad axis is enough for
    // refusal.
    for (float& v : off_x) v += 1000.0f;
    std::vector<float> nan_x = x;
    nan_x[40] = std::numeric_limits<float>::quiet_NaN();
    // All cases return the same code, so the message fragment is what tells which check refused
    // the points. Each input is meant to pass the other checks: the coinciding points, for
    // example, are 68 finite pairs at (120, 80), inside the frame.
    const std::vector<Case> cases = {
        {"x and y of different lengths", x, std::vector<float>(y.begin(), y.end() - 2), "DIFFER IN LENGTH"},
        {"the 66-point set", std::vector<float>(x.begin(), x.begin() + 66),
         std::vector<float>(y.begin(), y.begin() + 66), "68 NEEDED"},
        {"all points in one place", std::vector<float>(68, 120.0f), std::vector<float>(68, 80.0f), "COINCIDE"},
        {"points beside the frame", off_x, off_y, "OUTSIDE"},
        {"a NaN point", nan_x, y, "NOT FINITE"},
    };
    for (const Case& c : cases) {
        KVImageQualityAPI api;
        ::testing::internal::CaptureStderr();
        // Inside the capture, so a message counts whether it is logged while setting the points or
        // during run.
        api.set_face_points(c.x, c.y);
        cv::Mat image = face.clone();
        const int code = api.run(400, 400, image.data);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 1) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        KVImageQualityData d;
        api.get_predictions(d);
        EXPECT_EQ(d.valid, 0) << c.what;
    }
}

TEST(ImageQuality, ResetClearsTheResult) {
    KVImageQualityAPI api;
    cv::Mat image = noise(120, 120, 0, 255);
    ASSERT_EQ(api.run(120, 120, image.data), 0);
    KVImageQualityData d;
    api.get_predictions(d);
    // Establishes a non-zero result first; otherwise the all-zero check after reset would prove
    // nothing. Reset clears valid too.
    EXPECT_EQ(flags(d), "100000001");
    api.reset();
    api.get_predictions(d);
    EXPECT_EQ(flags(d), "000000000");
}

TEST(ImageQualityMeasures, AuxiliaryMeasures) {
    KVImageQuality checker;
    // V channel: the largest channel per pixel.
    const cv::Mat px = (cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(10, 200, 30), cv::Vec3b(90, 20, 40));
    const cv::Mat v = computeVChannelOnly(px);
    EXPECT_EQ(v.at<uint8_t>(0, 0), 200);
    EXPECT_EQ(v.at<uint8_t>(0, 1), 90);

    // NIR: adjacent channels within 10 everywhere.
    EXPECT_TRUE(checker.is_NIR(cv::Mat(10, 10, CV_8UC3, cv::Scalar(100, 105, 109))));
    cv::Mat one_pixel_colour(10, 10, CV_8UC3, cv::Scalar(100, 105, 109));
    // Channels 0 and 1 now differ by 110 - 100 = 10, which is already too much: the limit is
    // exclusive, and a single such pixel decides for the whole picture.
    one_pixel_colour.at<cv::Vec3b>(4, 4) = cv::Vec3b(100, 110, 110);
    EXPECT_FALSE(checker.is_NIR(one_pixel_colour));
    // Every pixel counts, the last one of a region inside a larger frame too, and a difference
    // just under the limit is still grey.
    cv::Mat frame(12, 14, CV_8UC3, cv::Scalar(0, 200, 0));
    // A region has gaps between its rows in memory. The surrounding green would count as colour if
    // the check read across those gaps.
    cv::Mat region = frame(cv::Rect(2, 1, 10, 10));
    region.setTo(cv::Scalar(100, 109, 100));
    EXPECT_TRUE(checker.is_NIR(region));
    // The last pixel of the region differs by 119 - 109 = 10 between channels 1 and 2, so a loop
    // that stops early would miss it.
    region.at<cv::Vec3b>(9, 9) = cv::Vec3b(100, 109, 119);
    EXPECT_FALSE(checker.is_NIR(region));
    // The neighbouring differences are 9 and 9, while the first and last channels differ by 18.
    // The result is still grey because the outer pair is not compared.
    region.at<cv::Vec3b>(9, 9) = cv::Vec3b(119, 110, 101);
    EXPECT_TRUE(checker.is_NIR(region));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(checker.is_NIR(cv::Mat(10, 10, CV_8UC1, cv::Scalar(5))));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Input frame must be a color image with 3 channels."),
              std::string::npos);

    // Glare: share of pixels at or above the saturation value.
    cv::Mat eye(10, 10, CV_8UC3, cv::Scalar::all(100));
    // Three of ten rows, 30 of 100 pixels, get a largest channel of 230, giving a share of 0.3.
    // With the second argument true the same picture gives zero.
    eye(cv::Rect(0, 0, 10, 3)).setTo(cv::Scalar(0, 0, 230));
    EXPECT_FLOAT_EQ(KVImageQuality::glare_check(eye, false), 0.3f);
    EXPECT_FLOAT_EQ(KVImageQuality::glare_check(eye, true), 0.0f);

    // Illumination inside a mask; sharpness of a flat and of a checkered patch.
    cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
    // The mask value is 200 rather than 255 to show that it selects pixels and does not weight
    // them. The selected rows average 230; the whole picture would give 0.3 * 230 + 0.7 * 100 =
    // 139.
    mask(cv::Rect(0, 0, 10, 3)).setTo(200);
    const auto [mean, deviation] = KVImageQuality::compute_illumination(eye, mask, false, cv::Mat());
    EXPECT_FLOAT_EQ(mean, 230.0f);
    EXPECT_FLOAT_EQ(deviation, 0.0f);
    EXPECT_FLOAT_EQ(KVImageQuality::calc_image_sharpness(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(70))), 0.0f);
    // Neighbouring pixels jump between 0 and 200, so the second derivative is large everywhere,
    // the opposite of the flat patch above.
    cv::Mat checker_board(20, 20, CV_8UC1);
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 20; ++c) checker_board.at<uint8_t>(r, c) = ((r + c) % 2) ? 200 : 0;
    EXPECT_GT(KVImageQuality::calculate_laplacian_variance(checker_board, cv::Mat(), 0.0f), 1000.0f);
    // A third argument of 0.25 divides the plain variance by 0.5, so the same board scores twice
    // as high.
    EXPECT_FLOAT_EQ(KVImageQuality::calculate_laplacian_variance(checker_board, cv::Mat(), 0.25f),
                    KVImageQuality::calculate_laplacian_variance(checker_board, cv::Mat(), 0.0f) / 0.5f);

    // Region mask: refused inputs.
    cv::Mat out, region_mask;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(checker.mask_image_full_image(cv::Mat(), {{0, 0}, {5, 0}, {0, 5}}, false, out, region_mask), 1);
    // Two points enclose no area. This gets its own code, 4, apart from the 1 for an empty image.
    EXPECT_EQ(checker.mask_image_full_image(eye, {{0, 0}, {5, 0}}, false, out, region_mask), 4);
    ::testing::internal::GetCapturedStderr();
    // With the flag true the polygon is cut out and the rest is kept: pixel (4, 4) inside turns
    // black, while (9, 9) outside keeps its value of 100.
    EXPECT_EQ(checker.mask_image_full_image(eye, {{2, 2}, {7, 2}, {7, 7}, {2, 7}}, true, out, region_mask), 0);
    EXPECT_EQ(region_mask.at<uint8_t>(4, 4), 0);  // the opening is cut out
    EXPECT_EQ(region_mask.at<uint8_t>(0, 0), 255);
    EXPECT_EQ(out.at<cv::Vec3b>(4, 4), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(out.at<cv::Vec3b>(9, 9), cv::Vec3b(100, 100, 100));

    // Face mask: a contour off the image has no box.
    cv::Mat face, face_mask;
    EXPECT_EQ(checker.mask_and_crop_face(eye, {{2, 2}, {7, 2}, {7, 7}, {2, 7}}, face, face_mask), 0);
    // The box includes both end points, so a contour from 2 to 7 gives 7 - 2 + 1 = 6 pixels a
    // side.
    EXPECT_EQ(face.size(), cv::Size(6, 6));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(checker.mask_and_crop_face(eye, {{20, 20}, {30, 20}, {30, 30}}, face, face_mask), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Bounding box is invalid."), std::string::npos);
}

TEST(ImageQuality, OverlayWritesTheKindAndTheFailedChecks) {
    KVImageQualityAPI api;
    cv::Mat canvas(120, 160, CV_8UC3, cv::Scalar::all(0));
    // Zero-initialised, so the near-infrared flag is off and the kind reads "RGB"; just the two
    // flags set below add lines. No run is needed, as overlay takes the result as an argument.
    KVImageQualityData d{};
    d.blurry = 1;
    d.too_bright = 1;
    // Width comes first here, while the matrix above was built with rows first. The text is drawn
    // straight into the canvas memory.
    api.overlay(160, 120, canvas.data, d);
    cv::Mat green;
    // The canvas starts black, so any non-zero green value is drawn text.
    cv::extractChannel(canvas, green, 1);
    EXPECT_GT(cv::countNonZero(green(cv::Rect(0, 0, 160, 18))), 0);   // "RGB"
    EXPECT_GT(cv::countNonZero(green(cv::Rect(0, 20, 160, 18))), 0);  // "blurry"
    EXPECT_GT(cv::countNonZero(green(cv::Rect(0, 40, 160, 18))), 0);  // "bright"
    // The lines stack 20 rows apart and passed checks leave no gap, so one kind and two failures
    // end above row 60.
    EXPECT_EQ(cv::countNonZero(green(cv::Rect(0, 60, 160, 60))), 0);
}

}  // namespace
}  // namespace tvk
