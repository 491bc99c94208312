// The landmark tracker: its arithmetic on its own, then end to end with the embedded network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgproc.hpp>

#include "components/KVFaceTrackNet.h"
#include "components/KVFaceTrackNetAPI.h"
#include "face_video.h"
#include "kv_models.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {
// Gives the tests a view of the tracker's internal state without adding accessors to its public
// interface. Most results are read-only; the two uncertainty tables come back as writable
// references, so a test can edit them in place and steer what the next frame counts as uncertain.
class KVFaceTrackNetTestAccess {
public:
    static cv::Rect net_box(const KVFaceTrackNet& t) { return t.net_box_; }
    static const cv::Mat& points(const KVFaceTrackNet& t) { return t.points_; }
    static std::vector<double>& mean(KVFaceTrackNet& t) { return t.uncertainty_mean_; }
    static std::vector<double>& deviation(KVFaceTrackNet& t) { return t.uncertainty_deviation_; }
    static const std::vector<float>& tensor(const KVFaceTrackNet& t) { return t.tensor_; }
    static bool tracking_valid(const KVFaceTrackNet& t) { return t.tracking_valid_; }
    static float crop_roll(const KVFaceTrackNet& t) { return t.crop_roll_; }
    // Lets a test run the tracker as if no head pose network were bound, without loading different
    // models.
    static void set_head_pose_bound(KVFaceTrackNet& t, bool bound) { t.head_pose_bound_ = bound; }
};
}  // namespace tvk

using namespace tvk;
using Access = KVFaceTrackNetTestAccess;

namespace {

// The seed fixes the content, so repeated calls with the same arguments give the same frame. The
// upper bound of 256 is exclusive, which covers the whole byte range, and the blur ties
// neighbouring pixels together so that resampling changes values gradually.
cv::Mat random_frame(int width, int height, int seed) {
    cv::Mat frame(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(frame, frame, cv::Size(5, 5), 0);
    return frame;
}

struct Records {
    KVFacePoints points;
    KVFaceOrientation orientation;
    KVFacePosition position;
};

// Runs one frame through the tracker in the order used throughout: box, image, then results. The
// box is handed in on each call even where a valid track or seeded points place the crop instead;
// several tests pass a useless box to prove exactly that.
Records track(KVFaceTrackNet& t, const cv::Mat& frame, cv::Rect box) {
    t.set_face_coordinates(box.x, box.y, box.width, box.height);
    t.set_image(frame);
    Records r;
    t.get_predictions(r.points, r.orientation, r.position);
    return r;
}

struct Captured {
    std::string text;
};
// Runs f with both streams captured and returns stderr followed by stdout, so the order of lines
// across the two streams is lost and callers just search for a phrase. GoogleTest permits one
// capture per stream at a time, so calls must not be nested.
template <typename F>
std::string capture_log(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::string err = testing::internal::GetCapturedStderr();
    return err + testing::internal::GetCapturedStdout();
}

// Builds the tracker's 68 x 4 layout: x, y, uncertainty, occlusion. Point i gets x = i and y = 2i,
// so a row that has been moved or dropped can be recognised by its value; uncertainty stays 0.
cv::Mat points_with_occlusion(float occlusion) {
    cv::Mat p(68, 4, CV_32F, cv::Scalar(0));
    for (int i = 0; i < 68; ++i) {
        p.at<float>(i, 0) = static_cast<float>(i);
        p.at<float>(i, 1) = static_cast<float>(2 * i);
        p.at<float>(i, 3) = occlusion;
    }
    return p;
}

// The network's raw outputs for a crop, computed here independently of the tracker.
struct RawOutputs {
    std::vector<float> tensor, positions, log_uncertainty, occlusion;
};
// The tracker's upright cut of a net box: the frame's pixels under it, black past the frame's edge.
cv::Mat upright_cut(const cv::Mat& frame, const cv::Rect& box) {
    // The largest overhang on any side is added on all four, so one offset corrects both axes. For
    // box (260, 195, 99, 99) in a 320 x 240 frame the overhangs are 39 and 54; the pad is 54 and
    // the box moves to (314, 249).
    const int pad = std::max({0, -box.x, -box.y, box.x + box.width - frame.cols, box.y + box.height - frame.rows});
    // This path returns a view that shares the frame's pixels; the padded path below returns a
    // copy of its own.
    if (pad == 0) return frame(box);
    cv::Mat padded;
    cv::copyMakeBorder(frame, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return padded(box + cv::Point(pad, pad)).clone();
}

// Repeats the preparation step by step instead of calling the tracker's code, so a mistake there
// can't cancel itself out in the comparison. Each call loads its own network, and no state carries
// over from an earlier crop.
RawOutputs run_network_on(const cv::Mat& crop) {
    RawOutputs raw;
    cv::Mat resized = crop;
    if (crop.size() != cv::Size(224, 224)) cv::resize(crop, resized, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
    const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
    raw.tensor.resize(3 * 224 * 224);
    for (int c = 0; c < 3; ++c)  // plane 0 red, 1 green, 2 blue; the frame is BGR
        for (int y = 0; y < 224; ++y)
            for (int x = 0; x < 224; ++x)
                raw.tensor[(c * 224 + y) * 224 + x] = (resized.at<cv::Vec3b>(y, x)[2 - c] / 255.0f - mean[c]) / sd[c];
    KVONNXAPI net;
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions can't be used in a function
    // that returns a value. A failure is recorded and the function carries on.
    EXPECT_EQ(net.init(models::face_tracking_model()), 0);
    EXPECT_EQ(net.set_input_tensor(0, raw.tensor.data()), 0);
    EXPECT_EQ(net.run(), 0);
    float *p = nullptr, *u = nullptr, *o = nullptr;
    EXPECT_EQ(net.get_output_tensor(0, p), 0);
    EXPECT_EQ(net.get_output_tensor(1, u), 0);
    EXPECT_EQ(net.get_output_tensor(2, o), 0);
    // The values are copied out before the local network is destroyed on return. Positions are 68
    // interleaved x, y pairs, hence 136 floats; the other two outputs hold one float per point.
    raw.positions.assign(p, p + 136);
    raw.log_uncertainty.assign(u, u + 68);
    raw.occlusion.assign(o, o + 68);
    return raw;
}

}  // namespace

// ---------------------------------------------------------------- arithmetic

TEST(FaceTrackArithmetic, NetBox) {
    // One row of the table below. `from_caller` separates a detector's box from one derived from
    // landmarks, and `outputs` is the number of network outputs, which selects the placement rule:
    // one output means a points-only network.
    struct Case {
        const char* what;
        cv::Rect box;
        bool from_caller;
        size_t outputs;
        cv::Size frame;
        cv::Rect expected;
    };
    const cv::Size big(1000, 1000), small(320, 240);
    // The expected sides follow from the box's width: a landmark box grows by half, 100 to 150,
    // and a caller's box ends at 1.65 times, 100 to 165, 40 to 66, 60 to 99. The 100 x 140 box is
    // first reduced to its bottom square, (100, 140, 100, 100), and then grown about that square's
    // centre. The points-only network adds 40 percent, 20 pixels on each side of 100.
    for (const Case& c : {
             Case{"caller box is adjusted first", {100, 100, 100, 100}, true, 3, big, {67, 92, 165, 165}},
             Case{"box from landmarks is not", {100, 100, 100, 100}, false, 3, big, {75, 75, 150, 150}},
             Case{"taller than wide: square at the bottom", {100, 100, 100, 140}, false, 3, big, {75, 115, 150, 150}},
             Case{"four outputs work as three", {100, 100, 100, 100}, true, 4, big, {67, 92, 165, 165}},
             // A face at the picture's edge is cut past it, square (the cut is black there).
             Case{"past the left and top edge", {0, 0, 40, 40}, true, 3, small, {-13, -3, 66, 66}},
             Case{"past the right and bottom edge", {280, 200, 60, 60}, true, 3, small, {260, 195, 99, 99}},
             Case{"exactly at the right edge keeps its width",
                  {250, 10, 40, 40},
                  false,
                  3,
                  {300, 240},
                  {240, 0, 60, 60}},
             Case{"points-only network enlarges by the percentage",
                  {100, 100, 100, 100},
                  true,
                  1,
                  big,
                  {80, 80, 140, 140}},
             Case{"points-only network: clipped to the frame", {0, 0, 40, 40}, true, 1, small, {0, 0, 48, 48}},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(facetrack::net_box(c.box, c.from_caller, c.outputs, 40, c.frame), c.expected);
    }
    // A box wholly beyond the frame must not be pulled back into it. The empty overlap is what
    // marks such a crop as unusable.
    const cv::Rect outside = facetrack::net_box({400, 300, 40, 40}, true, 3, 40, small);
    EXPECT_TRUE((outside & cv::Rect(cv::Point(0, 0), small)).empty());
}

TEST(FaceTrackArithmetic, OutputMappingAndFaceBox) {
    // -1 is the net box's first pixel, 0 its middle, +1 its far edge.
    EXPECT_FLOAT_EQ(facetrack::map_coordinate(-1.0f, 67, 165), 67.0f);
    // The span from -1 to 1 covers the full width, so the middle is 67 + 165 / 2 = 149.5, a
    // position between pixels and not an index.
    EXPECT_FLOAT_EQ(facetrack::map_coordinate(0.0f, 67, 165), 149.5f);
    EXPECT_FLOAT_EQ(facetrack::map_coordinate(1.0f, 67, 165), 232.0f);
    EXPECT_FLOAT_EQ(facetrack::map_coordinate(1.0f, 260, 60), 320.0f);
    EXPECT_FLOAT_EQ(facetrack::map_coordinate(0.5f, 0, 224), 168.0f);

    cv::Mat p = points_with_occlusion(0.0f);
    p.at<float>(3, 0) = 10.7f;   // min x
    p.at<float>(5, 0) = 250.2f;  // max x (others are 0..67)
    p.at<float>(7, 1) = -20.9f;  // min y
    p.at<float>(9, 1) = 180.1f;  // max y
    // Row 0 still has x = 0, so the box starts there. The corner loses its fraction toward zero,
    // -20.9 to -20, while the size agrees with the unrounded span plus one: 250.2 + 1 gives 251
    // and 201.0 + 1 gives 202.
    EXPECT_EQ(facetrack::face_box_from_points(p), cv::Rect(0, -20, 251, 202));
}

// 68 points whose eye rows (36-47) sit on a line turned by degrees about (200, 150), the eye centres
// 60 pixels apart; the other rows spread below them.
cv::Mat points_with_eye_line(double degrees) {
    cv::Mat p(68, 4, CV_32F, cv::Scalar(0));
    const double a = degrees * CV_PI / 180.0;
    for (int i = 0; i < 68; ++i) {
        // Rows outside the eyes form a grid 17 wide, x from -48 to 48 and y from 40 to 70,
        // relative to the turning centre.
        double x = (i % 17) * 6.0 - 48.0, y = 40.0 + (i / 17) * 10.0;
        if (i >= 36 && i < 48) {
            // k walks round one eye: three points along the upper lid at x offsets -4, 0, 4, then
            // back along the lower lid at 4, 0, -4. The offsets cancel, so the eye centres lie
            // exactly at (-30, 0) and (30, 0) before the turn.
            const int k = (i - 36) % 6;
            x = (i < 42 ? -30.0 : 30.0) + (k < 3 ? k * 4.0 - 4.0 : (5 - k) * 4.0 - 4.0);
            y = k < 3 ? -3.0 : 3.0;
        }
        // With y pointing down, a positive angle lowers the eye made of points 42-47. At 90
        // degrees its centre moves from (230, 150) to (200, 180).
        p.at<float>(i, 0) = static_cast<float>(200.0 + x * std::cos(a) - y * std::sin(a));
        p.at<float>(i, 1) = static_cast<float>(150.0 + x * std::sin(a) + y * std::cos(a));
    }
    return p;
}

TEST(FaceTrackArithmetic, EyeLineRoll) {
    // Both signs are covered, and 90 degrees, where the eyes lie one above the other and a plain
    // slope would divide by zero.
    for (const double degrees : {0.0, 2.5, -12.0, 30.0, -45.0, 90.0}) {
        EXPECT_NEAR(facetrack::eye_line_roll(points_with_eye_line(degrees)), degrees, 1e-3) << degrees;
    }
}

// Checks when a newly placed cut is close enough to the one already held for the old one to stay
// in use. The cases straddle each limit: a shift of one pixel against two, growth of two against
// three, a turn of 0.4 degrees against 0.6. A change between upright and levelled, in either
// direction, always takes the new cut in these cases.
TEST(FaceTrackArithmetic, AStillFaceKeepsItsCut) {
    // The frame matters for the last two cases only: a cut from x = 1100 to 1390 still overlaps
    // the 1280 pixel width, one starting at 1300 doesn't.
    const cv::Rect frame(0, 0, 1280, 720), held(800, 150, 290, 290);
    const struct {
        cv::Rect held;
        float held_roll;
        cv::Rect placed;
        float placed_roll;
        bool kept;
    } cases[] = {
        {held, 0.0f, held, 0.0f, true},
        {held, 0.0f, cv::Rect(801, 149, 292, 288), 0.0f, true},      // a pixel's shift, two of growth
        {held, 0.0f, cv::Rect(802, 150, 290, 290), 0.0f, false},     // moved by two
        {held, 0.0f, cv::Rect(800, 150, 293, 290), 0.0f, false},     // grown by three
        {held, -18.7f, cv::Rect(799, 151, 291, 289), -19.1f, true},  // a rolled cut turned by 0.4 degrees
        {held, -18.7f, held, -19.3f, false},                         // turned by 0.6
        {held, 0.0f, held, 3.2f, false},                             // levelling starts
        {held, 3.2f, held, 0.0f, false},                             // levelling ends
        {cv::Rect(), 0.0f, cv::Rect(0, 0, 1, 1), 0.0f, false},       // nothing held yet
        {cv::Rect(1100, 600, 290, 290), 0.0f, cv::Rect(1101, 599, 290, 291), 0.0f,
         true},  // a cut past the frame's edge
        {cv::Rect(1300, 600, 290, 290), 0.0f, cv::Rect(1300, 600, 290, 290), 0.0f, false},  // wholly beyond it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " " << c.held_roll << " -> " << c.placed << " " << c.placed_roll);
        EXPECT_EQ(facetrack::holds_cut(c.held, c.held_roll, c.placed, c.placed_roll, frame), c.kept);
    }
}

TEST(FaceTrackArithmetic, TurnedCropIsTheUprightCutAtZeroDegrees) {
    const cv::Mat frame = random_frame(320, 240, 5);
    // The boxes lie fully inside the frame, the last one ending exactly at 320 and 240, because
    // taking frame(box) directly requires it. Two of them aren't square, so a swap of width and
    // height would show.
    for (const cv::Rect box : {cv::Rect(40, 30, 150, 150), cv::Rect(0, 10, 97, 131), cv::Rect(200, 100, 120, 140)}) {
        SCOPED_TRACE(testing::Message() << box);
        cv::Mat upright, turned;
        cv::resize(frame(box), upright, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
        // With WARP_INVERSE_MAP the matrix is read as leading from crop pixels to frame pixels.
        // Without the flag OpenCV would invert it first and sample the wrong place.
        cv::warpAffine(frame, turned, facetrack::turned_crop_transform(box, 0.0f), cv::Size(224, 224),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        // The outermost input pixels lie partly beyond the box: the upright cut repeats the box's edge
        // there, the turned one reads the frame's next pixels; inside they agree to the rounding of
        // the two resamplers.
        const cv::Rect inner(2, 2, 220, 220);
        cv::Mat diff;
        cv::absdiff(upright(inner), turned(inner), diff);
        double worst = 0;
        // minMaxLoc with no positions asked for still needs one channel here, so the three colours
        // are laid side by side and the worst single colour value counts. One grey level is
        // allowed for rounding.
        cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
        EXPECT_LE(worst, 1.0);
        // x and y get opposite values, so an exchange of the two axes can't pass unnoticed, except
        // at 0.
        for (const float p : {-1.0f, -0.3f, 0.0f, 0.77f, 1.0f}) {
            const cv::Point2f q = facetrack::map_turned(p, -p, box, 0.0f);
            EXPECT_NEAR(q.x, facetrack::map_coordinate(p, box.x, box.width), 1e-3);
            EXPECT_NEAR(q.y, facetrack::map_coordinate(-p, box.y, box.height), 1e-3);
        }
    }
}

TEST(FaceTrackArithmetic, TurnedCropAndItsPointMappingAgree) {
    // A bright spot in the frame: wherever the turned cut shows it, mapping that input position back
    // must land on the spot (a mapping turned the wrong way, or off by the box's centre, lands elsewhere).
    struct Case {
        cv::Rect box;
        float degrees;
        cv::Point2f spot;
    };
    // Turns in both directions, one box that isn't square, and one in the frame's corner whose
    // turned cut reaches past the edge.
    const Case cases[] = {{{100, 60, 160, 160}, 20.0f, {150.0f, 100.0f}},
                          {{100, 60, 160, 160}, -35.0f, {150.0f, 100.0f}},
                          {{80, 40, 140, 180}, 45.0f, {190.0f, 170.0f}},
                          {{0, 0, 120, 120}, -10.0f, {30.0f, 90.0f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box << " " << c.degrees);
        cv::Mat frame(300, 400, CV_8UC1, cv::Scalar(0));
        // The last argument gives four fractional bits, so centre and radius are in sixteenths of
        // a pixel: 150.0 is passed as 2400 and the radius of 3 pixels as 48.
        cv::circle(frame, cv::Point(cvRound(c.spot.x * 16), cvRound(c.spot.y * 16)), 3 * 16, cv::Scalar(255),
                   cv::FILLED, cv::LINE_AA, 4);
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), 2.0);
        cv::Mat crop;
        cv::warpAffine(frame, crop, facetrack::turned_crop_transform(c.box, c.degrees), cv::Size(224, 224),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        const cv::Moments m = cv::moments(crop);
        // A zero sum would mean the spot missed the crop altogether; stopping here also keeps the
        // divisions below defined.
        ASSERT_GT(m.m00, 0.0);
        // Centroid in pixel indices; the network's [-1, 1] spans the input's outer edges.
        const float u = static_cast<float>(m.m10 / m.m00) + 0.5f, v = static_cast<float>(m.m01 / m.m00) + 0.5f;
        const cv::Point2f back = facetrack::map_turned(u / 112.0f - 1.0f, v / 112.0f - 1.0f, c.box, c.degrees);
        // The frame's centroid is taken in pixel indices too: the spot's centre is c.spot.
        EXPECT_NEAR(back.x, c.spot.x + 0.5f, 0.3f);
        EXPECT_NEAR(back.y, c.spot.y + 0.5f, 0.3f);
    }
}

TEST(FaceTrackArithmetic, HighUncertaintyCount) {
    cv::Mat p = points_with_occlusion(0.0f);
    std::vector<double> mean(68, 0.5), dev(68, 0.03125);  // limit 0.625, exact in float and double
    for (int i = 0; i < 68; ++i) p.at<float>(i, 2) = 0.5f;
    EXPECT_EQ(facetrack::count_high_uncertainty(p, mean, dev, 4.0f), 0);
    // 51 against 52 is the boundary at which the tracker gives up a track, so the count has to be
    // exact there; the fixture test further down relies on it.
    for (int i = 0; i < 51; ++i) p.at<float>(i, 2) = 0.7f;
    EXPECT_EQ(facetrack::count_high_uncertainty(p, mean, dev, 4.0f), 51);
    p.at<float>(51, 2) = 0.625f;  // equal to the limit: not high
    EXPECT_EQ(facetrack::count_high_uncertainty(p, mean, dev, 4.0f), 51);
    p.at<float>(51, 2) = 0.6251f;
    EXPECT_EQ(facetrack::count_high_uncertainty(p, mean, dev, 4.0f), 52);
    // The last argument multiplies the deviation: 0.5 + 7 * 0.03125 = 0.71875, which lies above
    // even the 0.7 values.
    EXPECT_EQ(facetrack::count_high_uncertainty(p, mean, dev, 7.0f), 0);
}

TEST(FaceTrackArithmetic, VisibilityAndRegionFlags) {
    EXPECT_TRUE(facetrack::point_visible(0.7f, 0.7f));
    EXPECT_FALSE(facetrack::point_visible(0.7001f, 0.7f));
    EXPECT_TRUE(facetrack::point_visible(-0.5f, 0.7f));
    EXPECT_TRUE(facetrack::counts_for_region(0.7f, 0.7f));
    EXPECT_FALSE(facetrack::counts_for_region(0.7001f, 0.7f));
    // The two predicates part ways below zero: a negative occlusion leaves a point visible but
    // keeps it out of the region counts.
    EXPECT_FALSE(facetrack::counts_for_region(-0.01f, 0.7f));

    // `hidden` lists the points pushed just over the threshold; the four flags are the expected
    // result.
    struct Case {
        const char* what;
        std::vector<int> hidden;
        bool left, right, mouth, nose;
    };
    // An eye needs three of its five counted points. The mouth needs enough of both the upper and
    // the lower group, and the nose enough of both bridge and nostrils: in each pair, one group
    // falling short clears the flag although the other is fully visible.
    for (const Case& c : {
             Case{"all visible", {}, true, true, true, true},
             Case{"two of 36-40 visible", {36, 37, 38}, false, true, true, true},
             Case{"three of 36-40 visible", {36, 37}, true, true, true, true},
             Case{"41 does not count for the left eye", {36, 37, 38, 41}, false, true, true, true},
             Case{"two of 42-46 visible", {42, 44, 46}, true, false, true, true},
             Case{"upper lip fully visible, three of the lower group", {55, 57, 65}, true, true, false, true},
             Case{"four of the lower group", {55, 57}, true, true, true, true},
             Case{"five of the upper group", {48, 49, 50, 60, 61}, true, true, false, true},
             Case{"one of the bridge", {27, 28}, true, true, true, false},
             Case{"two of the nostrils", {31, 32}, true, true, true, false},
             Case{"points 54, 59, 64 and 67 do not count", {54, 59, 64, 67}, true, true, true, true},
         }) {
        SCOPED_TRACE(c.what);
        cv::Mat p = points_with_occlusion(0.7f);  // exactly at the threshold: visible
        for (int i : c.hidden) p.at<float>(i, 3) = 0.7001f;
        const facetrack::RegionFlags f = facetrack::region_flags(p, 0.7f);
        EXPECT_EQ(f.left_eye, c.left);
        EXPECT_EQ(f.right_eye, c.right);
        EXPECT_EQ(f.mouth(), c.mouth);
        EXPECT_EQ(f.nose(), c.nose);
    }
}

TEST(FaceTrackArithmetic, SixtySixPointSet) {
    const cv::Mat p = points_with_occlusion(0.0f);
    const cv::Mat s = facetrack::to_66(p);
    ASSERT_EQ(s.rows, 66);
    for (int k = 0; k < 60; ++k) EXPECT_EQ(s.at<float>(k, 0), static_cast<float>(k));
    // The smaller set leaves out points 60 and 64, so rows from 60 on shift by one and then by
    // two: row 60 holds point 61, row 63 holds point 65. Since x equals the original index, the
    // values name the source rows.
    const int expected[6] = {61, 62, 63, 65, 66, 67};
    for (int k = 60; k < 66; ++k) {
        EXPECT_EQ(s.at<float>(k, 0), static_cast<float>(expected[k - 60]));
        EXPECT_EQ(s.at<float>(k, 1), static_cast<float>(2 * expected[k - 60]));
    }
}

TEST(FaceTrackArithmetic, UncertaintyTableText) {
    std::string text;
    // Written with CR LF line ends; the plain LF text at the end of the test must parse as well.
    for (int i = 0; i < 68; ++i) text += std::to_string(0.25 + i) + "\r\n";
    std::vector<double> table;
    ASSERT_TRUE(facetrack::parse_uncertainty_table(text, table));
    ASSERT_EQ(table.size(), 68u);
    EXPECT_DOUBLE_EQ(table[67], 67.25);
    std::vector<double> kept = table;
    EXPECT_FALSE(facetrack::parse_uncertainty_table("1\r\n2\r\n3\r\n", table));
    EXPECT_EQ(table, kept) << "a short table must not replace the loaded one";
    // 69 values are refused just as 3 are: the count must match exactly.
    EXPECT_FALSE(facetrack::parse_uncertainty_table(text + "5\n", table));
    std::string plain;
    for (int i = 0; i < 68; ++i) plain += "1.5\n";
    EXPECT_TRUE(facetrack::parse_uncertainty_table(plain, table));
}

// ---------------------------------------------------------------- with the embedded network

class FaceTracker : public testing::Test {
protected:
    // The thread count is set before init. A failed ASSERT here keeps the test body from running
    // with a tracker that has no network.
    void SetUp() override {
        tracker.set_nthreads(1);
        ASSERT_EQ(tracker.init(), 0);
        frame = random_frame(320, 240, 11);
    }
    // GoogleTest builds a new fixture for each test, so tables, thresholds and tracks changed in
    // one test don't reach the next.
    KVFaceTrackNetMobileNetNIR tracker;
    cv::Mat frame;
};

TEST_F(FaceTracker, TensorIsPlanarNormalisedRgbAndOutputsMapIntoTheNetBox) {
    // One box whose cut lies inside the frame, one reaching past the bottom right and one past the
    // top left, so the black border is compared too.
    for (const cv::Rect box : {cv::Rect(100, 60, 80, 80), cv::Rect(280, 200, 60, 60), cv::Rect(0, 0, 40, 40)}) {
        SCOPED_TRACE(testing::Message() << box);
        // Without the reset the previous box's valid track would place this crop and the new box
        // would be ignored.
        tracker.reset();
        const Records r = track(tracker, frame, box);
        const cv::Rect nb = Access::net_box(tracker);
        EXPECT_EQ(nb, facetrack::net_box(box, true, 3, 40, frame.size()));
        const RawOutputs raw = run_network_on(upright_cut(frame, nb));
        const std::vector<float>& tensor = Access::tensor(tracker);
        ASSERT_EQ(tensor.size(), raw.tensor.size());
        // Each 97th value is compared, about 1550 of 150528. 97 shares no factor with 224, so the
        // samples move across all columns instead of repeating a few.
        for (size_t i = 0; i < tensor.size(); i += 97) ASSERT_NEAR(tensor[i], raw.tensor[i], 2e-5) << i;

        ASSERT_TRUE(r.points.valid);
        const cv::Mat& pts = Access::points(tracker);
        for (int i = 0; i < 68; ++i) {
            const float px = raw.positions[2 * i], py = raw.positions[2 * i + 1];
            // First to input pixels, 0 to 224, then scaled to the net box and shifted to its
            // corner. In a box 132 wide, an output of 0 lands 66 pixels from the left edge.
            EXPECT_NEAR(pts.at<float>(i, 0), (px + 1.0f) * 112.0f * (nb.width / 224.0f) + nb.x, 1e-3);
            EXPECT_NEAR(pts.at<float>(i, 1), (py + 1.0f) * 112.0f * (nb.height / 224.0f) + nb.y, 1e-3);
            // The network gives the logarithm of the uncertainty; the tracker stores the
            // exponential, which is what the limits are compared with.
            EXPECT_NEAR(pts.at<float>(i, 2), std::exp(raw.log_uncertainty[i]), 1e-5);
            EXPECT_NEAR(
                pts.at<float>(i, 3),
                facetrack::occlusion_in_frame(raw.occlusion[i], pts.at<float>(i, 0), pts.at<float>(i, 1), frame.size()),
                1e-5);
        }
    }
}

TEST_F(FaceTracker, RecordsCarryBothPointSets) {
    const Records r = track(tracker, frame, {100, 60, 80, 80});
    ASSERT_TRUE(r.points.valid);
    ASSERT_EQ(r.points.x_68.size(), 68u);
    ASSERT_EQ(r.points.y_68.size(), 68u);
    ASSERT_EQ(r.points.occlusion_68.size(), 68u);
    ASSERT_EQ(r.points.visibility_68.size(), 68u);
    ASSERT_EQ(r.points.x_66.size(), 66u);
    ASSERT_EQ(r.points.y_66.size(), 66u);
    ASSERT_EQ(r.points.occlusion_66.size(), 66u);
    ASSERT_EQ(r.points.visibility_66.size(), 66u);
    // k counts rows of the 66-point set and stands still at the two points that are left out, so
    // both sets must agree value for value.
    int k = 0;
    for (int i = 0; i < 68; ++i) {
        EXPECT_EQ(r.points.visibility_68[i], !(r.points.occlusion_68[i] > 0.7f));
        if (i == 60 || i == 64) continue;
        EXPECT_EQ(r.points.x_66[k], r.points.x_68[i]);
        EXPECT_EQ(r.points.y_66[k], r.points.y_68[i]);
        EXPECT_EQ(r.points.occlusion_66[k], r.points.occlusion_68[i]);
        ++k;
    }
    const facetrack::RegionFlags f = facetrack::region_flags(Access::points(tracker), 0.7f);
    EXPECT_EQ(r.points.left_eye_visible, f.left_eye);
    EXPECT_EQ(r.points.mouth_visible, f.mouth());
    EXPECT_TRUE(r.orientation.valid);
    EXPECT_TRUE(r.position.valid);
    EXPECT_TRUE(std::isfinite(r.position.z));
    EXPECT_NEAR(r.position.x, r.points.x_68[33], 40.0f) << "head position is near the nostril base";
    EXPECT_EQ(tracker.get_num_landmarks(), 68);
}

TEST_F(FaceTracker, FiftyOneUncertainPointsKeepTheTrackFiftyTwoLoseIt) {
    const cv::Rect box(100, 60, 80, 80);
    track(tracker, frame, box);
    // A copy, because the accessor returns a reference to the tracker's own matrix and the loop
    // below tracks again.
    const cv::Mat first = Access::points(tracker).clone();
    for (int high : {51, 52}) {
        SCOPED_TRACE(high);
        // Tables that make exactly `high` points of this crop uncertain.
        std::vector<double>& mean = Access::mean(tracker);
        std::vector<double>& dev = Access::deviation(tracker);
        for (int i = 0; i < 68; ++i) {
            const double u = first.at<float>(i, 2);
            // With a deviation of 0 the limit is the mean itself, whatever the multiplier. Setting
            // it 0.01 below a point's uncertainty makes that point high, 0.01 above keeps it low,
            // so the count is exactly `high`.
            mean[i] = i < high ? u - 0.01 : u + 0.01;
            dev[i] = 0.0;
        }
        tracker.reset();  // crop again from the box handed in
        const Records r = track(tracker, frame, box);
        // At 51 the frame stands; one more uncertain point makes points and orientation invalid
        // and leaves both coordinate sets empty, so a caller can't pick up stale positions.
        if (high == 51) {
            EXPECT_TRUE(r.points.valid);
            EXPECT_TRUE(Access::tracking_valid(tracker));
        } else {
            EXPECT_FALSE(r.points.valid);
            EXPECT_TRUE(r.points.x_68.empty());
            EXPECT_TRUE(r.points.x_66.empty());
            EXPECT_FALSE(r.orientation.valid);
            EXPECT_FALSE(Access::tracking_valid(tracker));
            // The next frame starts from the box handed in.
            const cv::Rect other(150, 90, 70, 70);
            // No reset here: losing the track must by itself send the tracker back to the box it
            // is given. The edited tables are still in force, so just the crop's placement is
            // checked.
            track(tracker, frame, other);
            EXPECT_EQ(Access::net_box(tracker), facetrack::net_box(other, true, 3, 40, frame.size()));
        }
    }
}

TEST_F(FaceTracker, ValidTrackIgnoresTheBoxAndTheSizeCheck) {
    const Records r1 = track(tracker, frame, {100, 60, 80, 80});
    ASSERT_TRUE(r1.points.valid);
    // Taken before the second frame, which overwrites the points this box is derived from.
    const cv::Rect from_points = facetrack::face_box_from_points(Access::points(tracker));
    tracker.set_min_face_diagonal(10000);
    // The 2 x 2 box would fail the size check at once; a valid result shows that neither the box
    // nor the limit was consulted.
    const Records r2 = track(tracker, frame, {0, 0, 2, 2});
    EXPECT_TRUE(r2.points.valid);
    EXPECT_EQ(Access::net_box(tracker), facetrack::net_box(from_points, false, 3, 40, frame.size()));

    // After a reset the size check applies again: trunc(sqrt(20^2 + 20^2)) = 28.
    tracker.reset();
    EXPECT_EQ(tracker.get_num_landmarks(), 0);
    tracker.set_min_face_diagonal(29);
    Records r3;
    const std::string log = capture_log([&] { r3 = track(tracker, frame, {100, 60, 20, 20}); });
    EXPECT_FALSE(r3.points.valid);
    EXPECT_NE(log.find("INSUFFICIENT FACE SIZE"), std::string::npos) << log;
    // The diagonal of 28 equals the limit and passes: a face is refused only when it is below the
    // limit.
    tracker.set_min_face_diagonal(28);
    EXPECT_TRUE(track(tracker, frame, {100, 60, 20, 20}).points.valid);
    EXPECT_EQ(Access::net_box(tracker), facetrack::net_box({100, 60, 20, 20}, true, 3, 40, frame.size()));
}

// Two boxes give the same message: one lying beyond the 320 x 240 frame and one with no area.
// Neither failure may leave state behind that blocks the valid box at the end.
TEST_F(FaceTracker, CropOutsideTheFrameIsTooSmall) {
    Records r;
    const std::string log = capture_log([&] { r = track(tracker, frame, {400, 300, 40, 40}); });
    EXPECT_NE(log.find("FACE TOO SMALL"), std::string::npos) << log;
    EXPECT_FALSE(r.points.valid);
    Records z;
    const std::string log2 = capture_log([&] { z = track(tracker, frame, {0, 0, 0, 0}); });
    EXPECT_NE(log2.find("FACE TOO SMALL"), std::string::npos) << log2;
    // The tracker still works afterwards.
    EXPECT_TRUE(track(tracker, frame, {100, 60, 80, 80}).points.valid);
}

TEST_F(FaceTracker, OrientationInvalidWithoutHeadPoseNetwork) {
    // Orientation alone depends on that network; points and head position must come through
    // without it.
    Access::set_head_pose_bound(tracker, false);
    const Records r = track(tracker, frame, {100, 60, 80, 80});
    EXPECT_TRUE(r.points.valid);
    EXPECT_FALSE(r.orientation.valid);
    EXPECT_TRUE(r.position.valid);
}

TEST_F(FaceTracker, SeedPointsNeedSixtyEightPairs) {
    std::vector<float> x(68, 10.0f), y(68, 20.0f);
    std::string log = capture_log([&] {
        // Refused input returns 1, whether both lists are short or their lengths differ, and
        // stores no landmarks.
        EXPECT_EQ(tracker.set_points(std::vector<float>(67, 1.0f), std::vector<float>(67, 1.0f)), 1);
        EXPECT_EQ(tracker.set_points(x, std::vector<float>(60, 1.0f)), 1);
    });
    EXPECT_EQ(tracker.get_num_landmarks(), 0);
    EXPECT_EQ(tracker.set_points(x, y), 0);
    EXPECT_EQ(tracker.get_num_landmarks(), 68);
    EXPECT_FALSE(Access::tracking_valid(tracker)) << "seeding does not make a track valid";
}

TEST_F(FaceTracker, SeededPointsPlaceTheNextCropWithoutAValidTrack) {
    // Points another tracker followed (a face handed over from one pipeline to another): the crop is
    // placed from them, not from the box handed in, which is treated as a detector's box.
    std::vector<float> x(68), y(68);
    // A grid from (120, 70) to (184, 115), well away from the box at (10, 10) handed in below, so
    // the two possible crops can't be confused.
    for (int i = 0; i < 68; ++i) {
        x[i] = 120.0f + static_cast<float>(i % 17) * 4.0f;
        y[i] = 70.0f + static_cast<float>(i / 17) * 15.0f;
    }
    ASSERT_EQ(tracker.set_points(x, y), 0);
    ASSERT_FALSE(Access::tracking_valid(tracker));
    const cv::Rect from_points = facetrack::face_box_from_points(Access::points(tracker));
    track(tracker, frame, {10, 10, 60, 60});
    // `false` leaves out the adjustment meant for detector boxes, as for a box taken from the
    // tracker's own landmarks.
    EXPECT_EQ(Access::net_box(tracker), facetrack::net_box(from_points, false, 3, 40, frame.size()));

    // The seed counts for one frame: after a reset and without a seed the box handed in places it.
    tracker.reset();
    track(tracker, frame, {10, 10, 60, 60});
    EXPECT_EQ(Access::net_box(tracker), facetrack::net_box({10, 10, 60, 60}, true, 3, 40, frame.size()));
}

TEST_F(FaceTracker, RolledPreviousPointsTurnTheCutAndTheOutputsTurnBack) {
    // Previous points rolled past the threshold: the network sees the box cut along their eye line,
    // and its positions are turned back into the frame; a small roll, and a first frame from a
    // detector's box, keep the upright cut.
    struct Case {
        double roll;
        float expected_turn;
    };
    tracker.set_level_roll(3.0f);
    // Two rolls beyond the limit of 3 degrees, one in each direction, and one within it, for which
    // the recorded crop roll must be 0.
    for (const Case c : {Case{20.0, 20.0f}, Case{-31.0, -31.0f}, Case{2.0, 0.0f}}) {
        SCOPED_TRACE(c.roll);
        tracker.reset();
        const cv::Mat seed = points_with_eye_line(c.roll);
        std::vector<float> x(68), y(68);
        for (int i = 0; i < 68; ++i) {
            x[i] = seed.at<float>(i, 0);
            y[i] = seed.at<float>(i, 1);
        }
        ASSERT_EQ(tracker.set_points(x, y), 0);
        const Records r = track(tracker, frame, {10, 10, 60, 60});
        EXPECT_NEAR(Access::crop_roll(tracker), c.expected_turn, 1e-3);
        const cv::Rect nb = Access::net_box(tracker);
        EXPECT_EQ(nb, facetrack::net_box(facetrack::face_box_from_points(seed), false, 3, 40, frame.size()));
        const float turn = Access::crop_roll(tracker);
        cv::Mat cut;
        // The two kinds of cut treat the frame's edge differently: the turned one repeats the
        // border pixels, the upright one is filled with black. The reference must follow the same
        // branch or the tensors won't match.
        if (c.expected_turn != 0.0f) {
            cv::warpAffine(frame, cut, facetrack::turned_crop_transform(nb, turn), cv::Size(224, 224),
                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        } else {
            cut = upright_cut(frame, nb);
        }
        const RawOutputs raw = run_network_on(cut);
        const std::vector<float>& tensor = Access::tensor(tracker);
        for (size_t i = 0; i < tensor.size(); i += 97) ASSERT_NEAR(tensor[i], raw.tensor[i], 2e-5) << i;
        ASSERT_TRUE(r.points.valid);
        for (int i = 0; i < 68; ++i) {
            // At a turn of 0 this equals the plain upright mapping, so one formula serves all
            // three cases.
            const cv::Point2f q = facetrack::map_turned(raw.positions[2 * i], raw.positions[2 * i + 1], nb, turn);
            EXPECT_NEAR(r.points.x_68[i], q.x, 1e-3);
            EXPECT_NEAR(r.points.y_68[i], q.y, 1e-3);
        }
    }
    // On by default past 3 degrees; 180 keeps every cut upright.
    const cv::Mat seed = points_with_eye_line(20.0);
    std::vector<float> x(68), y(68);
    for (int i = 0; i < 68; ++i) {
        x[i] = seed.at<float>(i, 0);
        y[i] = seed.at<float>(i, 1);
    }
    // -1 is this loop's own mark for leaving the setting alone, so that run shows the built-in
    // limit; it is never passed to the tracker.
    for (const float limit : {-1.0f, 180.0f}) {
        KVFaceTrackNetMobileNetNIR plain;
        plain.set_nthreads(1);
        if (limit >= 0.0f) plain.set_level_roll(limit);
        ASSERT_EQ(plain.init(), 0);
        ASSERT_EQ(plain.set_points(x, y), 0);
        track(plain, frame, {10, 10, 60, 60});
        EXPECT_NEAR(Access::crop_roll(plain), limit < 0.0f ? 20.0f : 0.0f, 1e-3) << "limit " << limit;
    }
}

// The points of one network reading on a cut (turned by degrees about the box's centre, or upright).
cv::Mat read_on_cut(const cv::Mat& frame, const cv::Rect& box, float degrees) {
    cv::Mat cut;
    if (degrees != 0.0f) {
        cv::warpAffine(frame, cut, facetrack::turned_crop_transform(box, degrees), cv::Size(224, 224),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    } else {
        // Takes the pixels directly with no padding, so an upright box has to lie inside the
        // frame, as the one in the next test does; OpenCV raises an error otherwise.
        cut = frame(box);
    }
    const RawOutputs raw = run_network_on(cut);
    // The uncertainty column stays 0 because the test compares positions and occlusion only.
    // Occlusion is the network's raw value, without the adjustment for the frame.
    cv::Mat points(68, 4, CV_32F, cv::Scalar(0));
    for (int i = 0; i < 68; ++i) {
        const cv::Point2f q = facetrack::map_turned(raw.positions[2 * i], raw.positions[2 * i + 1], box, degrees);
        points.at<float>(i, 0) = q.x;
        points.at<float>(i, 1) = q.y;
        points.at<float>(i, 3) = raw.occlusion[i];
    }
    return points;
}

TEST_F(FaceTracker, ANewTrackOfARolledFaceIsReadAgainOnTheLevelledCut) {
    // A new track starts from a detector's upright box. When the points read on that cut roll past
    // the threshold, the same frame is read again on the cut levelled along their eye line and placed
    // from them (as the next frame's cut would be), again while the roll still moves by more than the
    // threshold, at most five times; the last reading is the frame's. Within the threshold (and at
    // 180) the upright reading stays. The readings are computed here independently of the tracker.
    const cv::Rect box(100, 60, 80, 80);
    const cv::Rect upright_box = facetrack::net_box(box, true, 3, 40, frame.size());
    const cv::Mat upright = read_on_cut(frame, upright_box, 0.0f);
    const float roll = facetrack::eye_line_roll(upright);
    // The limits below are fractions of this roll. With a roll near zero, the cases that should
    // level and those that shouldn't would run together.
    ASSERT_GT(std::abs(roll), 0.05f) << "the reading must roll a little for the thresholds below to tell";
    // Half the roll and a twentieth of it must both trigger levelling, the smaller one allowing
    // less movement between passes. Half a degree above the roll, and 180, must leave the upright
    // reading.
    for (const float limit : {std::abs(roll) * 0.5f, std::abs(roll) * 0.05f, std::abs(roll) + 0.5f, 180.0f}) {
        SCOPED_TRACE(testing::Message() << "upright reading rolls " << roll << ", limit " << limit);
        // The expected reading.
        cv::Mat expected = upright;
        cv::Rect expected_box = upright_box;
        float expected_turn = 0.0f;
        if (std::abs(roll) > limit) {
            float turn = roll;
            // Each pass takes both box and turn from the reading before it. Say the upright roll
            // is 8 and the limit 4: the first pass cuts at 8, and if it reads 9 the change of 1
            // ends the loop. The expected turn stays 8, the angle of the cut, not the 9 read on
            // it.
            for (int pass = 0; pass < 5; ++pass) {
                expected_box =
                    facetrack::net_box(facetrack::face_box_from_points(expected), false, 3, 40, frame.size());
                expected_turn = turn;
                expected = read_on_cut(frame, expected_box, turn);
                const float again = facetrack::eye_line_roll(expected);
                if (std::abs(again - turn) <= limit) break;
                turn = again;
            }
        }
        tracker.set_level_roll(limit);
        // Drops the track left by the previous limit; otherwise this frame would count as a
        // continuation and not as a new track.
        tracker.reset();
        const Records r = track(tracker, frame, box);
        ASSERT_TRUE(r.points.valid);
        EXPECT_EQ(Access::net_box(tracker), expected_box);
        EXPECT_NEAR(Access::crop_roll(tracker), expected_turn, 1e-3);
        for (int i = 0; i < 68; ++i) {
            EXPECT_NEAR(r.points.x_68[i], expected.at<float>(i, 0), 1e-2);
            EXPECT_NEAR(r.points.y_68[i], expected.at<float>(i, 1), 1e-2);
            EXPECT_NEAR(r.points.occlusion_68[i], expected.at<float>(i, 3), 1e-4);
        }
        // The next frame goes on from the frame's own points, whatever cut they were read on.
        const Records next = track(tracker, frame, {0, 0, 2, 2});
        ASSERT_TRUE(next.points.valid);
        // Rebuilt from the records handed to the caller, which shows that the published points and
        // the ones the tracker continues from are the same.
        cv::Mat previous(68, 4, CV_32F, cv::Scalar(0));
        for (int i = 0; i < 68; ++i) {
            previous.at<float>(i, 0) = r.points.x_68[i];
            previous.at<float>(i, 1) = r.points.y_68[i];
        }
        EXPECT_EQ(Access::net_box(tracker),
                  facetrack::net_box(facetrack::face_box_from_points(previous), false, 3, 40, frame.size()));
    }
}

TEST_F(FaceTracker, OverlayDrawsOnlyWhileTracking) {
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    tracker.overlay(canvas);
    // The canvas starts black, so any non-zero value is something drawn. countNonZero takes one
    // channel, so after the reshape it counts colour values and not pixels.
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
    track(tracker, frame, {100, 60, 80, 80});
    tracker.overlay(canvas);
    EXPECT_GT(cv::countNonZero(canvas.reshape(1)), 1000);
}

TEST_F(FaceTracker, PointLocalisationTest) {
    const std::string dir = testing::TempDir();
    const std::string pts = dir + "/kv_points.txt", scores = dir + "/kv_scores.txt", short_scores = dir + "/kv_s2.txt";
    {
        // The inner block closes the three files at its end, which writes them out before the
        // tracker opens them. The third gets 60 scores for 68 points.
        std::ofstream p(pts), s(scores), s2(short_scores);
        for (int i = 0; i < 68; ++i) {
            p << i << " " << 2 * i << "\n";
            s << 0.5 << "\n";
            if (i < 60) s2 << 0.5 << "\n";
        }
    }
    const cv::Mat face = random_frame(150, 150, 5);
    EXPECT_EQ(tracker.point_localisation_test(face, pts, scores), 0);
    EXPECT_EQ(tracker.get_num_landmarks(), 68);
    // Too few scores and a score file that doesn't exist both return 1. These checks are EXPECTs,
    // so the temporary files are removed even when one fails.
    EXPECT_EQ(tracker.point_localisation_test(face, pts, short_scores), 1);
    EXPECT_EQ(tracker.point_localisation_test(face, pts, dir + "/kv_missing.txt"), 1);
    std::remove(pts.c_str());
    std::remove(scores.c_str());
    std::remove(short_scores.c_str());
}

TEST(FaceTrackApi, TracksThroughTheExportedClass) {
    KVFaceTrackNetAPI api(KV_FACE_TRACK_MOBILENET_NIR, false, false);
    api.set_nthreads(1);
    ASSERT_EQ(api.init(), 0);
    const cv::Mat frame = random_frame(320, 240, 3);
    api.set_face_coordinates(100, 60, 80, 80);
    // The call passes width, height and channels but no row stride, so rows must follow each other
    // without gaps, as they do in a matrix allocated whole.
    api.set_image(320, 240, 3, frame.data);
    KVFacePoints p;
    KVFaceOrientation o;
    KVFacePosition pos;
    api.get_predictions(p, o, pos);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(api.get_num_landmarks(), 68);
    // Grey and BGRA frames are accepted too.
    cv::Mat grey, bgra;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
    for (const cv::Mat* m : {&grey, &bgra}) {
        // Clears the colour frame's track, so each format has to start from the box by itself.
        api.reset();
        KVFacePoints q;
        api.set_face_coordinates(100, 60, 80, 80);
        api.set_image(320, 240, static_cast<std::uint16_t>(m->channels()), m->data);
        api.get_predictions(q, o, pos);
        EXPECT_TRUE(q.valid) << m->channels();
    }
}

TEST(FaceTrackApi, UninitialisedTrackerReturnsAtOnce) {
    KVFaceTrackNetAPI api;
    const cv::Mat frame = random_frame(320, 240, 3);
    api.set_face_coordinates(100, 60, 80, 80);
    api.set_image(320, 240, 3, frame.data);
    KVFacePoints p;
    // Set beforehand as a marker: if it survives the call, the tracker without init left the
    // record alone.
    p.valid = true;  // untouched
    KVFaceOrientation o;
    KVFacePosition pos;
    api.get_predictions(p, o, pos);  // must not block
    EXPECT_TRUE(p.valid);
    EXPECT_TRUE(p.x_68.empty());

    // An initialised tracker with nothing handed in does not block either.
    KVFaceTrackNetAPI idle;
    ASSERT_EQ(idle.init(), 0);
    KVFacePoints q;
    idle.get_predictions(q, o, pos);
    EXPECT_FALSE(q.valid);
}

// A real face that moves and turns: tracked on every frame from the first box on. The roll can only
// follow the turn with a trained landmark network; the stand-in's positions barely depend on the face.
TEST(FaceTrackVideo, TracksAMovingTurningFace) {
    const kvtest::FaceVideo video = kvtest::make_face_video(60);
    ASSERT_TRUE(video.error.empty()) << video.error;
    KVFaceTrackNetMobileNetNIR tracker;
    tracker.set_nthreads(1);
    ASSERT_EQ(tracker.init(), 0);
    std::vector<double> roll;
    int tracked = 0;
    for (size_t k = 0; k < video.frames.size(); ++k) {
        // The first frame's box is repeated for the whole video. It matters only while no track
        // holds, and the face moves away from it.
        const Records r = track(tracker, video.frames[k], video.first_face);
        if (r.points.valid) ++tracked;
        // A frame without orientation still adds an entry, 0, so that roll stays aligned frame by
        // frame with the video's known rotation.
        roll.push_back(r.orientation.valid ? r.orientation.roll : 0.0);
        // Hands the tracker its own points back, so this run also covers seeding while a track is
        // valid.
        if (r.points.valid) tracker.set_points(r.points.x_68, r.points.y_68);
    }
    EXPECT_EQ(tracked, 60);
    // Comes after the count of tracked frames, so that requirement holds with either network and
    // just the roll comparison is skipped.
    if (kvtest::model_status("face_tracking") == "stand-in") {
        GTEST_SKIP() << "tracked " << tracked << " of 60 frames; the roll check needs a trained landmark "
                     << "network and the embedded one is a stand-in";
    }
    EXPECT_GE(kvtest::roll_sign_agreement(video.rotation, roll), 0.9);
}
