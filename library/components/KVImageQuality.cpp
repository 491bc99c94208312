/*
 * Judges whether a picture of a face is usable and records the reasons when it is not. Without
 * landmarks, run tests blur and brightness on a box or on the whole picture; with them it levels
 * and normalises the face, cuts it into named regions, measures each one and applies threshold
 * rules that also cover uneven light, glare and blurred eyes. Regions pass from
 * get_cropped_face_regions to measure_regions, which fills measures_, and apply_rules turns those
 * into flags in data_. Each path first decides between near-infrared and colour, because the two
 * use different thresholds.
 */
#include "components/KVImageQuality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "runtime/KVLog.h"

namespace tvk {

namespace {
constexpr float kChannelDifferenceLimit = 10.0f;  // colour when adjacent channels differ by this anywhere
constexpr float kCheekSharpnessGate = 100.0f;     // a cheek this sharp switches its eye's blur test off
// Laplacian variance below which a bright cheek counts as washed out: practically no texture is
// left.
constexpr float kBrightCheekSharpness = 1.0f;
// The score is the mean of two side scores of at most 1 each, and it must exceed this limit. One
// fully blurred eye gives exactly 0.5, so both eyes have to contribute before the rule fires.
constexpr float kEyeBlurScoreLimit = 0.5f;
// The box path brings the longer side to this length before measuring sharpness, so that one limit
// serves pictures of different sizes.
constexpr float kBoxLongSide = 120.0f;
constexpr int kCropLimit = 300;
// Keeps the eye opening ratio finite when both eye corners fall on the same pixel.
constexpr float kEpsilon = 1.1920929e-7f;

// Region kinds in the order of the dark thresholds.
enum Kind { kEye = 0, kNose = 1, kCheek = 2, kMouth = 3, kWhole = 4 };

// The result doubles as an index into dark_mean and dark_deviation, which are filled with four
// values. kWhole, the result for a name without any of the four markers, must therefore not be
// used to index them.
Kind kind_of(const std::string& name) {
    if (name.find("_eye") != std::string::npos) return kEye;
    if (name.find("_nose") != std::string::npos) return kNose;
    if (name.find("_cheek") != std::string::npos) return kCheek;
    if (name.find("_mouth") != std::string::npos) return kMouth;
    return kWhole;
}

// Rounds to the given number of decimals, for example 0.6667 with 3 decimals to 0.667.
double round_to(double v, double decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;  // halves away from zero
}

float distance(const cv::Point& a, const cv::Point& b) {
    const float dx = static_cast<float>(a.x - b.x), dy = static_cast<float>(a.y - b.y);
    return std::sqrt(dx * dx + dy * dy);
}

// A single-channel region is returned as a header on the same pixels, so callers must not write
// into the result.
cv::Mat grey_of(const cv::Mat& region) {
    if (region.channels() == 1) return region;
    cv::Mat grey;
    cv::cvtColor(region, grey, region.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return grey;
}

// Adds the row 0 0 1 so that an affine matrix can be multiplied with others. convertTo writes
// straight into the upper two rows of m because the size and type already match; otherwise it
// would allocate a separate matrix and m would stay the identity.
cv::Mat to3x3(const cv::Mat& affine) {
    cv::Mat m = cv::Mat::eye(3, 3, CV_64F);
    affine.convertTo(m.rowRange(0, 2), CV_64F);
    return m;
}

cv::Point point_at(const KVMatOfPoints<int, 2>& points, int i) {
    const cv::Vec2i& v = points(i);
    return {v[0], v[1]};
}
}  // namespace

// ---------------------------------------------------------------- parameters

KVImageQualityParams KVImageQualityParams::colour() {
    KVImageQualityParams p{};
    p.box_sharpness_limit = 3.4f;
    p.box_dark_limit = 65.0f;
    p.box_bright_limit = 227.0f;
    p.uneven_lower = 90.0f;
    p.uneven_upper = 125.0f;
    // Has to equal uneven_upper - uneven_lower, here 125 - 90, so that the ramp in apply_rules
    // climbs from 0 to 1 without a jump.
    p.uneven_range = 35.0f;
    p.uneven_pair_weight = 2.0f;
    p.uneven_other_weight = 1.0f;
    p.uneven_cap = 4.0f;
    p.uneven_normaliser = 4.0f;
    // Together with the normaliser of 4 this means a weighted sum above 1.6. One left-right pair
    // at full strength (2) is enough, while one other pair (1) is not.
    p.uneven_limit = 0.4f;
    // Indexed by Kind: eye, nose, cheek, mouth. The same order holds for the deviations below.
    p.dark_mean = {50.0f, 65.0f, 50.0f, 65.0f};
    p.dark_deviation = {16.0f, 8.0f, 8.0f, 13.0f};
    p.bright_mean = 240.0f;
    p.bright_deviation = 15.0f;
    p.bright_cheek_mean = 240.0f;
    p.bright_cheek_deviation = 5.0f;
    p.glare_value = 230.0f;
    p.glare_limit = 0.2f;
    p.eye_blur_low = 30.0f;
    p.eye_blur_high = 60.0f;
    // The width of the ramp, 60 - 30; it must follow any change of the two bounds.
    p.eye_blur_range = 30.0f;
    p.eye_blur_cap = 2.0f;
    p.eye_blur_normaliser = 2.0f;
    p.eye_blur_hard_limit = 0.0f;  // not used in colour mode
    p.region_blur_limit = 20.0f;
    return p;
}

KVImageQualityParams KVImageQualityParams::nir() {
    KVImageQualityParams p{};
    p.box_sharpness_limit = 5.0f;
    p.box_dark_limit = 75.0f;
    p.box_bright_limit = 201.0f;
    p.uneven_lower = 90.0f;
    p.uneven_upper = 120.0f;
    p.uneven_range = 30.0f;
    p.uneven_pair_weight = 2.0f;
    p.uneven_other_weight = 1.0f;
    p.uneven_cap = 2.0f;
    p.uneven_normaliser = 2.0f;
    // With the normaliser of 2 the weighted sum has to exceed 1.4, so again a single left-right
    // pair at full strength suffices and a single other pair does not.
    p.uneven_limit = 0.7f;
    p.dark_mean = {65.0f, 65.0f, 65.0f, 65.0f};
    p.dark_deviation = {16.0f, 16.0f, 16.0f, 16.0f};
    p.bright_mean = 220.0f;
    p.bright_deviation = 20.0f;
    p.bright_cheek_mean = 240.0f;
    p.bright_cheek_deviation = 1.0f;
    p.glare_value = 250.0f;
    p.glare_limit = 0.02f;
    p.eye_blur_low = 0.0f;  // no ramp in NIR mode
    p.eye_blur_high = 0.0f;
    p.eye_blur_range = 0.0f;
    p.eye_blur_cap = 0.0f;
    p.eye_blur_normaliser = 0.0f;
    // In this mode an eye counts as blurred by one plain comparison: its sharpness lies less than
    // this away from that of its cheek. Both sides have to meet it.
    p.eye_blur_hard_limit = 58.0f;
    p.region_blur_limit = 6.0f;
    return p;
}

// ---------------------------------------------------------------- auxiliary measures

cv::Mat computeVChannelOnly(const cv::Mat& image) {
    // Computes the V of HSV, the largest of the colour channels per pixel, without a full colour
    // conversion. An alpha channel is ignored, and an empty or single-channel picture is returned
    // as it is, sharing its pixels.
    if (image.empty() || image.channels() == 1) return image;
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::Mat v;
    cv::max(planes[0], planes[1], v);
    if (planes.size() > 2) cv::max(v, planes[2], v);
    return v;
}

// A picture counts as near-infrared when its channels are almost equal at every pixel. A single
// coloured pixel is enough for the answer false.
bool KVImageQuality::is_NIR(const cv::Mat& image) const {
    if (image.channels() != 3) {
        KV_ERROR(tag_, "Input frame must be a color image with 3 channels.");
        return false;
    }
    // Comes after the channel test, so an empty picture has to carry a 3-channel type to get here
    // without an error being logged.
    if (image.empty()) return false;  // no pixels, no evidence of a grey picture
    if (image.depth() == CV_8U) {
        // One pass over the pixels that stops at the first coloured one (on a colour picture,
        // within its first few pixels).
        const int limit = static_cast<int>(kChannelDifferenceLimit);
        for (int r = 0; r < image.rows; ++r) {
            const uint8_t* px = image.ptr<uint8_t>(r);
            for (int c = 0; c < image.cols; ++c, px += 3) {
                // Only neighbouring channels are compared. Values of 100, 109 and 118 still pass
                // as grey although the outer two differ by 18; 100, 110, 110 does not.
                if (std::abs(px[1] - px[0]) >= limit || std::abs(px[2] - px[1]) >= limit) return false;
            }
        }
        return true;
    }
    // Other depths take the same test through whole-picture operations: the largest neighbouring
    // difference must stay below the limit.
    std::vector<cv::Mat> c;
    cv::split(image, c);
    cv::Mat d10, d21, d;
    cv::absdiff(c[1], c[0], d10);
    cv::absdiff(c[2], c[1], d21);
    cv::max(d10, d21, d);
    double largest = 0.0;
    cv::minMaxLoc(d, nullptr, &largest);
    return largest < kChannelDifferenceLimit;
}

// Sharpness is the variance of the Laplacian: edges produce large positive and negative responses,
// and a flat picture gives 0.
float KVImageQuality::calc_image_sharpness(const cv::Mat& image) {
    if (image.empty()) return 0.0f;
    cv::Mat lap;
    // A signed 16-bit result is needed because responses can be negative. With aperture 1 an 8-bit
    // picture yields values from -1020 to 1020, which fit.
    cv::Laplacian(grey_of(image), lap, CV_16S, 1, 1, 0, cv::BORDER_REFLECT_101);
    cv::Scalar mean, sd;
    cv::meanStdDev(lap, mean, sd);
    return static_cast<float>(sd[0] * sd[0]);
}

// Works like calc_image_sharpness, but on a grey picture, with an optional mask and an optional
// divisor.
float KVImageQuality::calculate_laplacian_variance(const cv::Mat& grey, const cv::Mat& mask, float factor) {
    if (grey.empty()) return 0.0f;
    cv::Mat lap;
    cv::Laplacian(grey, lap, CV_16S, 1, 1, 0, cv::BORDER_REFLECT_101);
    cv::Scalar mean, sd;
    // The mask only selects which responses are counted. The filter itself runs on the unmasked
    // picture, so the mask's outline adds no artificial edge. A mask of another size or type is
    // ignored.
    if (!mask.empty() && mask.size() == lap.size() && mask.type() == CV_8UC1) {
        cv::meanStdDev(lap, mean, sd, mask);
    } else {
        cv::meanStdDev(lap, mean, sd);
    }
    float v = static_cast<float>(sd[0] * sd[0]);
    // For eyes the factor is the opening ratio. Because of the floor of 0.5, a variance of 40
    // becomes 80 at a ratio of 0.3 and 50 at a ratio of 0.8; a factor of 0 leaves it unchanged.
    if (factor > 0.0f) v /= std::max(factor, 0.5f);
    return v;
}

// Returns the mean and standard deviation of brightness, over the masked pixels if a fitting mask
// is given and over the whole region otherwise.
std::pair<float, float> KVImageQuality::compute_illumination(const cv::Mat& region, const cv::Mat& mask, bool nir,
                                                             const cv::Mat& channel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN makes every later comparison with a threshold false, so a region that could not be
    // measured triggers no illumination rule.
    if (region.empty()) return {nan, nan};
    cv::Mat values;
    // A channel handed in takes precedence over the mode. Eyes arrive with one, so they are
    // measured on the brightest channel in NIR mode too, and it is computed once for two calls.
    if (!channel.empty() && channel.type() == CV_8UC1 && channel.size() == region.size()) {
        values = channel;
    } else if (nir && region.channels() >= 3) {
        // In a picture classed as near-infrared the channels are nearly equal, so one of them can
        // stand for all.
        cv::extractChannel(region, values, 2);
    } else {
        values = computeVChannelOnly(region);
    }
    cv::Scalar mean, sd;
    if (!mask.empty() && mask.type() == CV_8UC1 && mask.size() == region.size()) {
        cv::Mat binary;
        // The masks are drawn with smoothed edges, and meanStdDev counts any non-zero mask pixel.
        // Thresholding leaves out edge pixels that are at most half covered.
        cv::threshold(mask, binary, 127, 255, cv::THRESH_BINARY);
        cv::meanStdDev(values, mean, sd, binary);
    } else {
        cv::meanStdDev(values, mean, sd);
    }
    return {static_cast<float>(mean[0]), static_cast<float>(sd[0])};
}

// Returns the share of pixels at or above the saturation level, from 0 to 1. In an eye region of
// 1000 pixels, 210 such pixels give 0.21, just over the colour limit of 0.2.
float KVImageQuality::glare_check(const cv::Mat& region, bool nir) {
    if (region.empty()) return 0.0f;
    cv::Mat values;
    if (nir && region.channels() >= 3) {
        cv::extractChannel(region, values, 2);
    } else {
        values = computeVChannelOnly(region);
    }
    const double level = nir ? 250.0 : 230.0;
    const int saturated = cv::countNonZero(values >= level);
    return static_cast<float>(saturated) / static_cast<float>(region.rows * region.cols);
}

bool KVImageQuality::blur_quality(const cv::Mat& image, float limit) {
    // A picture of 640 x 480 gets the factor 0.1875 and becomes 120 x 90; smaller pictures are
    // enlarged. If the short side of a very narrow picture truncates to 0, cv::resize throws,
    // which run_box_path catches.
    const float scale = kBoxLongSide / static_cast<float>(std::max(image.rows, image.cols));
    cv::Mat resized;
    cv::resize(image, resized,
               cv::Size(static_cast<int>(scale * static_cast<float>(image.cols)),
                        static_cast<int>(scale * static_cast<float>(image.rows))),
               0, 0, cv::INTER_LINEAR);
    return calc_image_sharpness(resized) < limit;
}

// The mean of the brightest channel over all pixels, on a scale of 0 to 255. The picture must not
// be empty, since its area is the divisor.
float KVImageQuality::calc_image_brightness(const cv::Mat& image) {
    const cv::Mat v = computeVChannelOnly(image);
    const long long sum = static_cast<long long>(cv::sum(v)[0]);
    return static_cast<float>(static_cast<double>(sum) / (static_cast<double>(image.rows) * image.cols));
}

void KVImageQuality::image_brightness_quality(const cv::Mat& image, float low, float high, bool& too_dark,
                                              bool& too_bright) {
    const float mean = calc_image_brightness(image);
    // Both comparisons are strict, so a mean exactly on a limit is still accepted.
    too_dark = mean < low;
    too_bright = mean > high;
}

// Blackens everything outside the contour and cuts the rest to the contour's box. The mask keeps
// the size of the input picture, while the face has that of the box.
int KVImageQuality::mask_and_crop_face(const cv::Mat& image, const std::vector<cv::Point>& contour, cv::Mat& face,
                                       cv::Mat& mask) const {
    mask = cv::Mat::zeros(image.size(), CV_8UC1);
    if (!contour.empty()) {
        const std::vector<std::vector<cv::Point>> polygons{contour};
        cv::fillPoly(mask, polygons, cv::Scalar(255), cv::LINE_8);
    }
    cv::Mat masked = cv::Mat::zeros(image.size(), image.type());
    image.copyTo(masked, mask);
    const cv::Rect whole(0, 0, image.cols, image.rows);
    // Intersecting with the picture keeps the cut below within bounds; an empty contour or one
    // wholly outside ends as an empty box and returns 1.
    const cv::Rect box = contour.empty() ? cv::Rect() : (cv::boundingRect(contour) & whole);
    if (box.empty()) {
        KV_ERROR(tag_, "Bounding box is invalid.");
        return 1;
    }
    face = box == whole ? masked : masked(box).clone();
    return 0;
}

// Paints the polygon as a mask and copies the selected part of the region. With invert set, the
// polygon is what gets left out, as for the opening of an eye. On failure it returns before
// touching either output, so callers must clear a mask they do not want to reuse.
int KVImageQuality::mask_image_full_image(const cv::Mat& region, const std::vector<cv::Point>& polygon, bool invert,
                                          cv::Mat& out, cv::Mat& mask) const {
    if (region.empty()) {
        KV_ERROR(tag_, "Input image is empty");
        return 1;
    }
    if (polygon.size() <= 2) {
        KV_ERROR(tag_, "Not enough landmark points to form a contour");
        return 4;
    }
    mask = cv::Mat::zeros(region.size(), CV_8UC1);
    const std::vector<std::vector<cv::Point>> polygons{polygon};
    cv::fillPoly(mask, polygons, cv::Scalar(255), cv::LINE_AA);
    if (invert) cv::bitwise_not(mask, mask);
    out = cv::Mat::zeros(region.size(), region.type());
    region.copyTo(out, mask);
    return 0;
}

// ---------------------------------------------------------------- the checker

KVImageQuality::KVImageQuality()
    : regions_{{"right_eye", {36, 37, 38, 39, 40, 41}},
               {"left_eye", {42, 43, 44, 45, 46, 47}},
               {"right_nose", {27, 28, 29, 30, 31, 32, 33}},
               {"left_nose", {27, 28, 29, 30, 33, 34, 35}},
               {"right_cheek", {29, 30, 40, 41}},
               {"left_cheek", {29, 30, 46, 47}},
               {"right_mouth", {48, 49, 50, 51, 57, 58, 59}},
               {"left_mouth", {51, 52, 53, 54, 55, 56, 57}},
               {"whole_lower", {30, 31, 32, 33, 34, 35, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}}},
      openings_{{"right_eye", {36, 37, 38, 39, 40, 41}},
                {"left_eye", {42, 43, 44, 45, 46, 47}},
                {"right_mouth", {60, 61, 62, 66, 67}},
                {"left_mouth", {62, 63, 64, 65, 66}}},
      colour_(KVImageQualityParams::colour()),
      nir_(KVImageQualityParams::nir()) {}

// Takes a deep copy, so the caller may change or free its matrix afterwards. It also lifts an
// earlier refusal.
void KVImageQuality::set_face_points(const cv::Mat& points) {
    points_ = points.clone();
    points_refused_ = false;
}

// Merely releasing the points would send run down the box path. The flag makes it fail instead,
// until new points are set or reset is called.
void KVImageQuality::refuse_face_points() {
    points_.release();
    points_refused_ = true;
}

void KVImageQuality::reset() {
    box_ = cv::Rect(0, 0, 0, 0);
    points_.release();
    points_refused_ = false;
    data_ = KVImageQualityData{};
    measures_.clear();
}

// Clears the flags before any check, so a failed run leaves valid at 0 but acceptable at 1.
// Readers have to test valid first.
int KVImageQuality::run(const cv::Mat& image) {
    data_.valid = 0;
    data_.acceptable = 1;
    data_.blurry = data_.too_dark = data_.too_bright = 0;
    data_.uneven_illumination = data_.glare = data_.eyes_blurred = 0;
    if (image.empty() || image.type() != CV_8UC3) {
        KV_ERROR(tag_, "IMAGE MUST BE A NON-EMPTY 3-CHANNEL 8-BIT PICTURE");
        return 1;
    }
    if (points_refused_) {
        KV_ERROR(tag_, "FACE POINTS REFUSED, NOTHING TO JUDGE");
        return 1;
    }
    // The landmark path does not consume points_. They serve later runs too until they are
    // replaced, refused or reset.
    return points_.empty() ? run_box_path(image) : run_landmark_path(image);
}

// Tests blur and brightness on the box if it is usable and on the whole picture otherwise. No
// landmarks are needed, and no region measures are produced.
int KVImageQuality::run_box_path(const cv::Mat& image) {
    cv::Mat face;
    if (box_.width >= 1 && box_.height >= 1) {
        cv::Rect b = box_;
        if (b.x < 0) b.x = 0;
        if (b.y < 0) b.y = 0;
        // A box reaching the right edge is narrowed and ends one column before it: x 600 and width
        // 80 in a picture 640 wide leave a width of 39. One reaching the bottom edge is dropped,
        // and the whole picture is judged.
        if (b.x + b.width >= image.cols) b.width = image.cols - b.x - 1;
        if (b.y + b.height >= image.rows) b = cv::Rect(0, 0, 0, 0);
        if (b.width > 0 && b.height > 0) face = image(b);
    }
    // The box serves one run only. It is cleared before anything can fail, so a stale box never
    // reaches the next picture.
    box_ = cv::Rect(0, 0, 0, 0);
    points_.release();
    try {
        cv::Mat sample;
        if (face.empty()) {
            face = image;
            // Without a box the mode is decided on a central patch with a quarter of each side:
            // 160 x 120 at (240, 180) for 640 x 480. Blur and brightness still use the whole
            // picture.
            const int w = static_cast<int>(image.cols * 0.25), h = static_cast<int>(image.rows * 0.25);
            sample = image(cv::Rect((image.cols - w) / 2, (image.rows - h) / 2, w, h));
        } else {
            sample = face;
        }
        const bool nir = is_NIR(sample);
        data_.nir = nir ? 1 : 0;
        const KVImageQualityParams& p = nir ? nir_ : colour_;
        const bool blurry = blur_quality(face, p.box_sharpness_limit);
        bool dark = false, bright = false;
        image_brightness_quality(face, p.box_dark_limit, p.box_bright_limit, dark, bright);
        data_.blurry = blurry;
        data_.too_dark = dark;
        data_.too_bright = bright;
        data_.acceptable = !(blurry || dark || bright);
    } catch (const cv::Exception& e) {
        KV_ERROR(tag_, "%s", e.what());
        return 1;
    }
    data_.valid = 1;
    return 0;
}

// Carries the landmarks and the pixels through the same transformations, so that the regions can
// be cut from an upright face of standard size by point index.
int KVImageQuality::run_landmark_path(const cv::Mat& image) {
    // The fixed point numbers used below, such as 36, 45 and the contour's 0 to 26, rely on this
    // minimum.
    if (points_.type() != CV_32F || points_.cols != 2 || points_.rows < kLandmarks) {
        KV_ERROR(tag_, "FACE POINTS: %d GIVEN, %d NEEDED", points_.rows, kLandmarks);
        return 1;
    }
    // Infinity and NaN have no meaningful integer value and would break the rounding below.
    if (!cv::checkRange(points_)) {
        KV_ERROR(tag_, "FACE POINTS ARE NOT FINITE");
        return 1;
    }
    measures_.clear();
    const int n = points_.rows;

    // 1. The face's box enlarged to one and a half times, cut from the frame.
    std::vector<cv::Point> p(n);
    for (int i = 0; i < n; ++i) p[i] = cv::Point(cvRound(points_.at<float>(i, 0)), cvRound(points_.at<float>(i, 1)));
    const cv::Rect box = cv::boundingRect(p);
    // boundingRect counts pixels inclusively, so points that all coincide give a box of 1 x 1, not
    // 0 x 0.
    if (box.width <= 1 && box.height <= 1) {
        KV_ERROR(tag_, "FACE POINTS COINCIDE");
        return 1;
    }
    if ((box & cv::Rect(0, 0, image.cols, image.rows)).empty()) {
        KV_ERROR(tag_, "FACE POINTS LIE OUTSIDE THE %d x %d FRAME", image.cols, image.rows);
        return 1;
    }
    // The crop starts half a box before the face, and its size is one and a half boxes. For x 200
    // and width 100 it runs from 150 to 300, so the added margin lies on the left, and likewise at
    // the top.
    const int x0 = std::max(0, box.x - box.width / 2);
    const int y0 = std::max(0, box.y - box.height / 2);
    const int cw = std::min(image.cols - x0, static_cast<int>(1.5 * box.width));
    const int ch = std::min(image.rows - y0, static_cast<int>(1.5 * box.height));
    if (cw < 1 || ch < 1) {
        KV_ERROR(tag_, "FACE POINTS LIE OUTSIDE THE %d x %d FRAME", image.cols, image.rows);
        return 1;
    }
    const cv::Mat crop = image(cv::Rect(x0, y0, cw, ch));
    // From here on the points are relative to the crop, like the pixels.
    for (cv::Point& q : p) q -= cv::Point(x0, y0);

    // 2. Large crops are handled at 300 pixels.
    double s = 1.0;
    if (ch >= kCropLimit + 1 && ch >= cw) {
        // A crop 450 high and 400 wide gets 300 / 450, rounded below to 0.667. Only crops above
        // 300 pixels are reduced; smaller ones keep the factor 1.
        s = static_cast<double>(kCropLimit) / ch;
    } else if (cw > ch && cw >= kCropLimit + 1) {
        s = static_cast<double>(kCropLimit) / cw;
    }
    s = round_to(s, 3);
    cv::Mat scale = cv::Mat::eye(3, 3, CV_64F);
    // Only the points are scaled right away. For the pixels the factor goes into a matrix, to be
    // applied in the single warp of step 5.
    if (s != 1.0) {
        scale.at<double>(0, 0) = s;
        scale.at<double>(1, 1) = s;
        // Compensates for rounding the scaled size to whole pixels: 0.667 * 400 is 266.8, rounded
        // to 267, which shifts by 0.1. The shift never exceeds a quarter pixel.
        scale.at<double>(0, 2) = std::round(s * cw) / 2.0 - s * cw / 2.0;
        scale.at<double>(1, 2) = std::round(s * ch) / 2.0 - s * ch / 2.0;
        const float sf = static_cast<float>(s);
        for (cv::Point& q : p) q = cv::Point(cvRound(q.x * sf), cvRound(q.y * sf));
    }

    // 3. Level the eyes about the points' centre.
    double angle = std::atan2(static_cast<double>(p[45].y - p[36].y), static_cast<double>(p[45].x - p[36].x));
    angle = round_to(angle * 180.0 / CV_PI, 2);
    cv::Point2f centre(0.0f, 0.0f);
    for (const cv::Point& q : p) centre += cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
    centre *= 1.0f / static_cast<float>(n);
    const cv::Mat rotation = to3x3(cv::getRotationMatrix2D(centre, angle, 1.0));

    // 4. Rotate the points and normalise the face to 200 pixels.
    for (cv::Point& q : p) {
        const double* r0 = rotation.ptr<double>(0);
        const double* r1 = rotation.ptr<double>(1);
        // Both new coordinates are computed before q is overwritten, so the second does not see a
        // changed x.
        q = cv::Point(cvRound(r0[0] * q.x + r0[1] * q.y + r0[2]), cvRound(r1[0] * q.x + r1[1] * q.y + r1[2]));
    }
    const cv::Rect rotated = cv::boundingRect(p);
    // Uses the longer side, so the whole face fits and keeps its proportions. The box is at least
    // one pixel wide and high, which keeps the divisor above zero.
    const double norm = round_to(face_size_ / std::max(rotated.width, rotated.height), 3);
    KVMatOfPoints<int, 2> normalised(n, 1);
    for (int i = 0; i < n; ++i) {
        // Subtracting the rotated box's corner puts the leftmost point at x 0 and the topmost at y
        // 0.
        normalised(i) = cv::Vec2i(static_cast<int>(std::round((p[i].x - rotated.x) * norm)),
                                  static_cast<int>(std::round((p[i].y - rotated.y) * norm)));
    }

    // 5. One warp of the unscaled crop: scale, rotation, normalisation.
    const cv::Mat normalise =
        (cv::Mat_<double>(3, 3) << norm, 0, -norm * rotated.x, 0, norm, -norm * rotated.y, 0, 0, 1);
    // The rightmost matrix acts first: scale, then rotation, then the shift and normalisation.
    // This must match the order in which the points were transformed, or the landmarks would no
    // longer sit on their features.
    const cv::Mat combined = normalise * rotation * scale;
    cv::Mat warped;
    // One nearest-neighbour warp copies existing pixel values instead of blending them, so the
    // interpolation itself does not smooth the picture before sharpness is measured.
    cv::warpAffine(crop, warped, combined.rowRange(0, 2), crop.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));

    // 6. Mask the face inside its contour: the jaw line, then the eyebrows backwards.
    std::vector<cv::Point> contour;
    // Walking the eyebrows backwards joins the end of the jaw to the nearer brow, so the polygon
    // closes without crossing itself.
    for (int i = 0; i <= 16; ++i) contour.push_back(point_at(normalised, i));
    for (int i = 26; i >= 17; --i) contour.push_back(point_at(normalised, i));
    for (cv::Point& q : contour) {
        // The warped picture has the size of the crop, which can be smaller than the normalised
        // face. In one 150 wide, a contour point at x 199 moves to 149.
        q.x = std::clamp(q.x, 0, warped.cols - 1);
        q.y = std::clamp(q.y, 0, warped.rows - 1);
    }
    cv::Mat face, face_mask;
    if (mask_and_crop_face(warped, contour, face, face_mask) != 0) {
        KV_ERROR(tag_, "Failed to mask and crop face.");
        return 1;
    }

    // 7. Near-infrared or colour, from the upper left quarter of the face.
    const cv::Rect contour_box = cv::boundingRect(contour);
    const int sw = std::min(static_cast<int>(contour_box.width / 2.0), warped.cols);
    const int sh = std::min(static_cast<int>(contour_box.height / 2.0), warped.rows);
    // Taken from the unmasked picture, so background in that corner takes part in the decision.
    // The empty fallback carries a 3-channel type so that is_NIR answers false without logging an
    // error.
    const cv::Mat sample = (sw >= 1 && sh >= 1) ? warped(cv::Rect(0, 0, sw, sh)) : cv::Mat(0, 0, CV_8UC3);
    const bool nir = is_NIR(sample);
    data_.nir = nir ? 1 : 0;

    // 8.-10. Regions, measures, rules.
    const auto regions = get_cropped_face_regions(face, normalised, nir);
    const int rc = measure_regions(regions, normalised, nir);
    if (rc != 0) return rc;
    apply_rules(nir ? nir_ : colour_, nir);
    // Set last, so a failure in any earlier step leaves the result marked invalid.
    data_.valid = 1;
    return 0;
}

// Returns views into face, not copies, in the order of regions_. In colour mode it also remembers
// where each eye region ends, for placing the cheeks.
std::vector<std::pair<std::string, cv::Mat>> KVImageQuality::get_cropped_face_regions(
    const cv::Mat& face, const KVMatOfPoints<int, 2>& points, bool nir) {
    std::vector<std::pair<std::string, cv::Mat>> out;
    const int n = points.rows;
    for (const auto& [name, indices] : regions_) {
        std::vector<float> xs, ys;
        for (int i : indices) {
            if (i < n) {
                xs.push_back(static_cast<float>(points(i)[0]));
                ys.push_back(static_cast<float>(points(i)[1]));
            }
        }
        if (xs.empty()) continue;
        const float x_min = *std::min_element(xs.begin(), xs.end()), x_max = *std::max_element(xs.begin(), xs.end());
        const float y_min = *std::min_element(ys.begin(), ys.end()), y_max = *std::max_element(ys.begin(), ys.end());
        float left = x_min, right = x_max, top = y_min, bottom = y_max;
        const Kind kind = kind_of(name);
        const bool right_side = name.rfind("right", 0) == 0;
        if (kind == kEye) {
            const float w = x_max - x_min;
            // A nearly closed eye has almost no height, so the margins are based on at least 0.3
            // of the width. For an eye 40 wide with points 6 apart, h is 12 and the colour margins
            // are 8 at each side and 4.8 above and below.
            const float h = std::max(0.3f * w, y_max - y_min);
            const float mx = nir ? 0.1f : 0.2f, my = nir ? 0.1f : 0.4f;
            left = x_min - mx * w;
            right = x_max + mx * w;
            top = y_min - my * h;
            bottom = y_max + my * h;
            // The cheek on the same side reads this value later in the loop, so the eyes must
            // stand before the cheeks in regions_.
            if (!nir) (right_side ? right_eye_bottom_ : left_eye_bottom_) = bottom;
        } else if (kind == kCheek) {
            const int lid_a = right_side ? 40 : 46, lid_b = right_side ? 41 : 47;
            if (lid_b < n && 30 < n) {
                // Replaces the plain bounding box: the cheek spans the two lower lid points across
                // and nose points 29 to 30 down.
                left = static_cast<float>(std::min(points(lid_a)[0], points(lid_b)[0]));
                right = static_cast<float>(std::max(points(lid_a)[0], points(lid_b)[0]));
                top = static_cast<float>(std::min(points(29)[1], points(30)[1]));
                bottom = static_cast<float>(std::max(points(29)[1], points(30)[1]));
            }
            const float eye_bottom = right_side ? right_eye_bottom_ : left_eye_bottom_;
            // Moves the cheek down to where the eye region ends and keeps its height, so the two
            // do not overlap. From 80 to 95 with an eye ending at 88, it becomes 88 to 103. The
            // value -1 means that no eye end is known.
            if (!nir && eye_bottom != -1.0f && eye_bottom != top && eye_bottom >= top) {
                const float shift = eye_bottom - top;
                top += shift;
                bottom += shift;
            }
        }
        const int x = static_cast<int>(std::max(left, 0.0f));
        const int y = static_cast<int>(std::max(top, 0.0f));
        // Right and bottom are limited to the face before the corner is subtracted, so the cut
        // never leaves the picture. A left of -3.2 and a right of 42.7 give x 0 and width 42.
        const int width = std::min(face.cols, static_cast<int>(std::max(right, 0.0f))) - x;
        const int height = std::min(face.rows, static_cast<int>(std::max(bottom, 0.0f))) - y;
        if (width > 0 && height > 0) {
            out.emplace_back(name, face(cv::Rect(x, y, width, height)));
        } else {
            // A region outside the face becomes one black pixel. Its mean and deviation of 0 lie
            // below the dark limits, so the face is reported as too dark, unlike a region without
            // landmarks, whose NaN triggers nothing.
            out.emplace_back(name, cv::Mat::zeros(1, 1, face.type()));
        }
    }
    return out;
}

// Fills measures_ with one entry for each name in regions_. Which measures are taken, and over
// which pixels, depends on the kind of region.
int KVImageQuality::measure_regions(const std::vector<std::pair<std::string, cv::Mat>>& regions,
                                    const KVMatOfPoints<int, 2>& points, bool nir) {
    const int n = points.rows;
    auto polygon_of = [&](const std::vector<int>& indices) {
        std::vector<cv::Point> polygon;
        for (int i : indices)
            if (i < n) polygon.push_back(point_at(points, i));
        return polygon;
    };
    auto moved_to_own_corner = [](std::vector<cv::Point> polygon) {
        if (polygon.empty()) return polygon;
        const cv::Point corner = cv::boundingRect(polygon).tl();
        for (cv::Point& q : polygon) q -= corner;
        return polygon;
    };

    for (const auto& [wanted, indices] : regions_) {
        // A region without usable landmarks was not cut: it is measured on an empty image.
        cv::Mat region;
        for (const auto& [name, image] : regions)
            if (name == wanted) region = image;
        const std::string& name = wanted;
        KVRegionMeasures m;
        const Kind kind = kind_of(name);

        cv::Mat mask;
        if (kind == kEye || kind == kMouth) {
            const auto it = openings_.find(name);
            const std::vector<cv::Point> polygon =
                moved_to_own_corner(it == openings_.end() ? std::vector<cv::Point>{} : polygon_of(it->second));
            cv::Mat cut;
            // Without a mask the measures fall back to the whole region; the failure does not end
            // the run.
            if (mask_image_full_image(region, polygon, true, cut, mask) != 0) mask.release();
        } else if (name == "whole_lower") {
            std::vector<cv::Point> hull;
            const std::vector<cv::Point> pts = polygon_of(indices);
            if (!pts.empty()) cv::convexHull(pts, hull);
            cv::Mat cut;
            if (mask_image_full_image(region, moved_to_own_corner(hull), true, cut, mask) != 0) mask.release();
        }

        const cv::Mat grey = region.empty() ? cv::Mat() : grey_of(region);
        if (kind == kEye) {
            float e = 0.0f;
            const auto it = openings_.find(name);
            // Only colour mode corrects eye sharpness for the opening. In NIR mode e stays 0,
            // which switches the division off.
            if (!nir && it != openings_.end() && it->second.size() == 6 && it->second.back() < n) {
                std::array<cv::Point, 6> q;
                for (size_t k = 0; k < 6; ++k) q[k] = point_at(points, it->second[k]);
                // The mean lid distance divided by the distance between the corners. Lids 10 apart
                // at both places and corners 30 apart give 20 / 60, about 0.33.
                e = (distance(q[1], q[5]) + distance(q[2], q[4])) / (2.0f * distance(q[0], q[3]) + kEpsilon);
            }
            m.sharpness = calculate_laplacian_variance(grey, cv::Mat(), e);
            const cv::Mat v = region.empty() ? cv::Mat() : computeVChannelOnly(region);
            std::tie(m.mean, m.deviation) = compute_illumination(region, cv::Mat(), nir, v);
            // The inner values come from the pixels outside the eye opening, and the illumination
            // rules use these for eyes instead of the plain mean.
            std::tie(m.inner_mean, m.inner_deviation) = compute_illumination(region, mask, nir, v);
            m.glare = glare_check(region, nir);
        } else if (kind == kNose || kind == kCheek) {
            m.sharpness = calculate_laplacian_variance(grey, cv::Mat(), 0.0f);
            std::tie(m.mean, m.deviation) = compute_illumination(region, cv::Mat(), nir, cv::Mat());
        } else if (kind == kMouth) {
            m.sharpness = calculate_laplacian_variance(grey, cv::Mat(), 0.0f);
            std::tie(m.mean, m.deviation) = compute_illumination(region, mask, nir, cv::Mat());
        } else if (name == "whole_lower") {
            // Only the sharpness of this region is read later, so its other measures keep their
            // defaults.
            m.sharpness = calculate_laplacian_variance(grey, mask, 0.0f);
        } else {
            KV_ERROR(tag_, "Unknown face region: %s", name.c_str());
            return 1;
        }
        measures_[name] = m;
    }
    return 0;
}

// Only raises flags and never lowers them, so it depends on run having cleared data_ first. Every
// name it looks up must have been filled in by measure_regions; a missing one would be created
// with default measures.
void KVImageQuality::apply_rules(const KVImageQualityParams& p, bool nir) {
    auto at = [&](const char* name) -> const KVRegionMeasures& { return measures_[name]; };
    // Eyes are judged by the skin around the opening, the other regions as a whole.
    auto mean_of = [&](const char* name) {
        const KVRegionMeasures& m = at(name);
        return kind_of(name) == kEye ? m.inner_mean : m.mean;
    };
    auto deviation_of = [&](const char* name) {
        const KVRegionMeasures& m = at(name);
        return kind_of(name) == kEye ? m.inner_deviation : m.deviation;
    };

    // 1. Uneven illumination.
    struct Pair {
        const char* a;
        const char* b;
        bool left_right;
    };
    static const Pair kPairs[] = {
        {"right_eye", "left_eye", true},     {"right_nose", "left_nose", true},   {"right_cheek", "left_cheek", true},
        {"right_mouth", "left_mouth", true}, {"right_eye", "right_cheek", false}, {"right_cheek", "right_mouth", false},
        {"right_eye", "right_mouth", false}, {"right_eye", "right_nose", false},  {"right_nose", "right_mouth", false},
        {"left_eye", "left_cheek", false},   {"left_cheek", "left_mouth", false}, {"left_eye", "left_mouth", false},
        {"left_eye", "left_nose", false},    {"left_nose", "left_mouth", false},
    };
    float z = 0.0f;
    for (const Pair& pair : kPairs) {
        // If either mean is NaN, d is too. Both comparisons below are then false, and the pair
        // adds nothing.
        const float d = std::abs(mean_of(pair.a) - mean_of(pair.b));
        float ramp = 0.0f;
        if (d >= p.uneven_upper) {
            ramp = 1.0f;
        } else if (d >= p.uneven_lower) {
            // In colour mode a difference of 104 gives 14 / 35 = 0.4. A left-right pair then adds
            // 0.8, which on its own yields a score of 0.2 and stays under the limit.
            ramp = (d - p.uneven_lower) / p.uneven_range;
        }
        z += ramp * (pair.left_right ? p.uneven_pair_weight : p.uneven_other_weight);
    }
    // All fourteen pairs together could reach 18; the cap keeps the score between 0 and 1.
    if (std::min(p.uneven_cap, z) / p.uneven_normaliser > p.uneven_limit) {
        data_.uneven_illumination = 1;
        data_.acceptable = 0;
    }

    // 2. Too dark; 3. too bright.
    static const char* kMeasured[] = {"right_eye",   "left_eye",   "right_nose",  "left_nose",
                                      "right_cheek", "left_cheek", "right_mouth", "left_mouth"};
    bool dark = false, bright = false;
    for (const char* name : kMeasured) {
        const Kind kind = kind_of(name);
        const float mean = mean_of(name), deviation = deviation_of(name);
        // A low mean alone is not enough. The region must also be uniform, so a dark one with
        // visible contrast passes.
        if (mean < p.dark_mean[kind] && deviation < p.dark_deviation[kind]) dark = true;
        if (kind == kCheek) {
            // Bright skin can be normal, so a cheek must also have lost nearly all its texture.
            if (mean > p.bright_cheek_mean && deviation < p.bright_cheek_deviation &&
                at(name).sharpness < kBrightCheekSharpness)
                bright = true;
        } else if (mean > p.bright_mean && deviation < p.bright_deviation) {
            bright = true;
        }
    }
    if (dark) {
        data_.too_dark = 1;
        data_.acceptable = 0;
    }
    if (bright) {
        data_.too_bright = 1;
        data_.acceptable = 0;
    }

    // 4. Glare on either eye.
    if (at("right_eye").glare > p.glare_limit || at("left_eye").glare > p.glare_limit) {
        data_.glare = 1;
        data_.acceptable = 0;
    }

    // 5., 6. Blur.
    const float s_re = at("right_eye").sharpness, s_le = at("left_eye").sharpness;
    const float s_rc = at("right_cheek").sharpness, s_lc = at("left_cheek").sharpness;
    bool blurry = false;
    if (nir) {
        // An eye in focus has far more detail than its cheek, so a small difference points to
        // blur. A sharp cheek makes the comparison unreliable, and one such cheek disables the
        // test for both eyes here.
        if (s_rc < kCheekSharpnessGate && s_lc < kCheekSharpnessGate && std::abs(s_re - s_rc) < p.eye_blur_hard_limit &&
            std::abs(s_le - s_lc) < p.eye_blur_hard_limit) {
            data_.eyes_blurred = 1;
            // In this mode the final step marks the picture as unacceptable through blurry, so
            // acceptable is not touched here.
            blurry = true;
        } else if (at("whole_lower").sharpness < p.region_blur_limit) {
            blurry = true;
        }
    } else {
        // Rates one side from 0 (sharp) to 1 (blurred). An eye at 65 and a cheek at 20 differ by
        // 45, which gives (60 - 45) / 30 = 0.5.
        auto side_score = [&](float eye, float cheek) {
            if (!(cheek < kCheekSharpnessGate)) return 0.0f;
            const float d = std::abs(eye - cheek);
            if (d > p.eye_blur_high) return 0.0f;
            if (d < p.eye_blur_low) return 1.0f;
            return (p.eye_blur_high - d) / p.eye_blur_range;
        };
        // Differences of 35 on both sides give 0.83 each and a score of 0.83, over the limit.
        // Differences of 45 on both sides give exactly 0.5, which still passes.
        const float q =
            std::min(p.eye_blur_cap, side_score(s_re, s_rc) + side_score(s_le, s_lc)) / p.eye_blur_normaliser;
        if (q > kEyeBlurScoreLimit) {
            data_.eyes_blurred = 1;
            data_.acceptable = 0;
        }
        int soft = 0;
        for (const char* name : {"right_nose", "left_nose", "right_mouth", "left_mouth", "whole_lower"})
            if (at(name).sharpness < p.region_blur_limit) ++soft;
        // One soft region out of the five is tolerated; the second makes the picture blurry even
        // when the eyes are sharp.
        blurry = q > kEyeBlurScoreLimit || soft >= 2;
    }
    // 7.
    if (blurry) {
        data_.blurry = 1;
        data_.acceptable = 0;
    }
}

// Draws the result passed in, not the stored one, directly into the caller's picture.
void KVImageQuality::overlay(cv::Mat& image, const KVImageQualityData& data) const {
    if (image.empty()) return;
    const cv::Scalar green(0, 255, 0);
    auto text = [&](const char* s, int y) {
        cv::putText(image, s, cv::Point(5, y), cv::FONT_HERSHEY_PLAIN, 1.0, green, 2, cv::LINE_8);
    };
    text(data.nir ? "NIR" : "RGB", 15);
    // Each flag that is set takes the next line, 20 pixels lower, so no gaps appear: blurry and
    // dark stand at 35 and 55, while bright alone stands at 35.
    int y = 35;
    if (data.blurry) {
        text("blurry", y);
        y += 20;
    }
    if (data.too_dark) {
        text("dark", y);
        y += 20;
    }
    if (data.too_bright) text("bright", y);
}

}  // namespace tvk
