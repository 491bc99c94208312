/*
 * Estimates where a face is looking from its landmarks, the head angles and the frame. The setters
 * store inputs, and run() decides which eyes are usable, cuts them level, feeds the image with the
 * head angles to the network, turns the vector back by the eyes' roll and averages it over up to
 * five runs. When the head is turned too far or neither eye counts as open, the head's own
 * direction takes the network's place. prefetch() may do the network part early, and run() takes
 * its output only if eye, cut, pixels and angles are unchanged. Results are readable only after a
 * run that returned 0.
 */
#include "components/KVGazeNet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "runtime/KVLog.h"
#include "runtime/KVONNXAPI.h"

namespace tvk {

namespace {

constexpr float kToRadians = 0.017453292f;
constexpr float kToDegrees = 57.295776f;

// Fixed notation with six decimals for the overlay; snprintf cuts text that would not fit the
// buffer instead of writing past it.
std::string fixed6(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", v);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- GazeProcess

void GazeProcess::getEyeRegion(const cv::Mat& eye_points, cv::Rect& region, cv::Point& centre) {
    // The starting zeros are never compared with a point: the i == 0 test replaces them with the
    // first point's coordinates. With no rows they stay, and the region comes out empty.
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    for (int i = 0; i < eye_points.rows; ++i) {
        const double x = eye_points.at<float>(i, 0), y = eye_points.at<float>(i, 1);
        if (i == 0 || x < min_x) min_x = x;
        if (i == 0 || x > max_x) max_x = x;
        if (i == 0 || y < min_y) min_y = y;
        if (i == 0 || y > max_y) max_y = y;
    }
    // The box grows unevenly. For points spanning x 100-140 and y 200-210, w = 40 and h = 10, so
    // top = 196 and tall = 18; the region is then x = 88, y = 185, 72 wide and 32 high, with its
    // centre at (124, 201), above the points' own middle at y = 205.
    const double w = max_x - min_x, h = max_y - min_y;
    const double top = min_y - 0.4 * h;
    const double tall = (max_y + 0.4 * h) - top;
    // The casts truncate towards zero, so a left edge at -0.5 becomes 0 and still passes
    // region_inside_frame.
    region.x = static_cast<int>(min_x - 0.3 * w);
    region.y = static_cast<int>(top - 0.6 * tall);
    region.width = static_cast<int>(1.8 * w);
    region.height = static_cast<int>(1.8 * tall);
    centre = cv::Point(region.x + region.width / 2, region.y + region.height / 2);
}

// Convenience form for a single image; its scratch buffers are allocated and freed with the call.
void GazeProcess::normaliseEyeImage(const cv::Mat& crop, cv::Mat& tensor) {
    EyeImageBuffers buffers;
    normaliseEyeImage(crop, tensor, buffers);
}

void GazeProcess::normaliseEyeImage(const cv::Mat& crop, cv::Mat& tensor, EyeImageBuffers& buffers) {
    // A crop of the network's size is read as it is (resizing to the same size only copies it).
    const cv::Mat* sized = &crop;
    if (crop.cols != kImageWidth || crop.rows != kImageHeight) {
        cv::resize(crop, buffers.resized, cv::Size(kImageWidth, kImageHeight), 0, 0, cv::INTER_LINEAR);
        sized = &buffers.resized;
    }
    // Scaling to [0, 1] comes before the split because kMeans is expressed on that range. A blue
    // value of 255 ends as (1 - 0.485) * 4.386, about 2.26, and 0 as about -2.13.
    sized->convertTo(buffers.scaled, CV_32FC3, 1.0 / 255.0);
    cv::split(buffers.scaled, buffers.planes);
    // create() keeps the existing memory when size and type already match, so a caller that passes
    // the same tensor each frame does not reallocate. The matrix is continuous, which infer needs
    // because it hands over one bare pointer.
    tensor.create(3, kImageWidth * kImageHeight, CV_32F);
    for (int c = 0; c < 3; ++c) {
        // (value - mean) * scale, written straight into the tensor's row as value * scale - mean * scale.
        cv::Mat row = tensor.row(c).reshape(1, kImageHeight);
        const double scale = kScales[static_cast<size_t>(c)];
        // The row view already has the plane's size and the requested type, so convertTo fills the
        // tensor itself; with any mismatch it would allocate a separate matrix and leave the
        // tensor unwritten.
        buffers.planes[c].convertTo(row, CV_32F, scale, -static_cast<double>(kMeans[static_cast<size_t>(c)]) * scale);
    }
}

namespace {

// Where a levelled eye crop reads the frame: crop pixel (u, v) of a width x height crop reads the
// frame at to_frame * (u, v, 1).
struct LevelledEye {
    cv::Matx23d to_frame;
    int width = 0, height = 0, k = 1;  // the crop is cut k times larger, then averaged down
};

// Works out the crop-to-frame transform shared by levelledEyeImage and levelledEyeSource, so that
// the pixels reported as read match the pixels actually read. Corners 50 pixels apart give step =
// 1.8 * 50 / 100 = 0.9 and k = 1; corners 100 apart give step = 1.8, hence k = 2 and a 200 x 240
// first cut with 0.9 frame pixels per cut pixel.
LevelledEye levelEye(const cv::Point2f& corner_a, const cv::Point2f& corner_b, double roll) {
    const double cx = (static_cast<double>(corner_a.x) + corner_b.x) / 2;
    const double cy = (static_cast<double>(corner_a.y) + corner_b.y) / 2;
    const double corners =
        std::hypot(static_cast<double>(corner_b.x) - corner_a.x, static_cast<double>(corner_b.y) - corner_a.y);
    // Frame pixels per crop pixel; an eye that spans more frame pixels than the crop has is first
    // cut at k times the crop's size and then averaged over k x k blocks.
    const double step = GazeProcess::kCornersAcrossEye * corners / GazeProcess::kEyeWidth;
    LevelledEye eye;
    // The minimum with 16 is taken before the cast so that a huge step cannot overflow int, and a
    // step that is not finite falls back to k = 1. Coinciding corners give step 0, which the clamp
    // also raises to 1.
    eye.k = std::isfinite(step) ? std::clamp(static_cast<int>(std::ceil(std::min(step, 16.0))), 1, 16) : 1;
    eye.width = GazeProcess::kEyeWidth * eye.k;
    eye.height = GazeProcess::kImageHeight * eye.k;
    const double s = step / eye.k, c = std::cos(roll), n = std::sin(roll);
    // Crop pixel (u, v) reads the frame at the centre plus the crop's axes turned by the roll.
    const double hu = (eye.width - 1) / 2.0, hv = (eye.height - 1) / 2.0;
    // The last column is chosen so that the crop's middle (hu, hv) lands exactly on (cx, cy): the
    // rotated and scaled offset of the middle is subtracted from the eye's centre.
    eye.to_frame = cv::Matx23d(s * c, -s * n, cx - s * (c * hu - n * hv), s * n, s * c, cy - s * (n * hu + c * hv));
    return eye;
}

}  // namespace

void GazeProcess::levelledEyeImage(const cv::Mat& frame, const cv::Point2f& corner_a, const cv::Point2f& corner_b,
                                   double roll, cv::Mat& crop) {
    const LevelledEye eye = levelEye(corner_a, corner_b, roll);
    // Straight into the crop (a view of the right size is written in place).
    if (eye.k == 1) {
        // WARP_INVERSE_MAP tells OpenCV that the matrix already maps crop to frame; without it the
        // matrix would be inverted first and the wrong pixels read.
        cv::warpAffine(frame, crop, eye.to_frame, cv::Size(eye.width, eye.height),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        return;
    }
    cv::Mat fine;
    cv::warpAffine(frame, fine, eye.to_frame, cv::Size(eye.width, eye.height), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    // Area interpolation at a whole factor k averages k x k blocks, so every pixel of the finer
    // cut contributes, where a single bilinear step would skip some of them.
    cv::resize(fine, crop, cv::Size(kEyeWidth, kImageHeight), 0, 0, cv::INTER_AREA);
}

// Maps the crop's four corner pixels into the frame and takes their bounding box; the transform is
// affine, so no other crop pixel can land outside it.
cv::Rect GazeProcess::levelledEyeSource(const cv::Size& frame, const cv::Point2f& corner_a, const cv::Point2f& corner_b,
                                        double roll) {
    if (frame.width <= 0 || frame.height <= 0) return {};
    const LevelledEye eye = levelEye(corner_a, corner_b, roll);
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    const double us[] = {0.0, eye.width - 1.0}, vs[] = {0.0, eye.height - 1.0};
    bool first = true;
    for (const double u : us)
        for (const double v : vs) {
            const double x = eye.to_frame(0, 0) * u + eye.to_frame(0, 1) * v + eye.to_frame(0, 2);
            const double y = eye.to_frame(1, 0) * u + eye.to_frame(1, 1) * v + eye.to_frame(1, 2);
            // Must come before the casts below, since converting NaN or infinity to int is
            // undefined. The empty rectangle tells prefetch to give up.
            if (!std::isfinite(x) || !std::isfinite(y)) return {};
            min_x = first ? x : std::min(min_x, x);
            max_x = first ? x : std::max(max_x, x);
            min_y = first ? y : std::min(min_y, y);
            max_y = first ? y : std::max(max_y, y);
            first = false;
        }
    // Bilinear sampling reads the two pixels around each position (placed to a fraction of a pixel);
    // two pixels of margin cover it. Positions beyond the frame read its edge: clamping the box's
    // ends into the frame keeps those edge pixels inside it.
    auto clamp = [](double v, int size) { return static_cast<int>(std::clamp(v, 0.0, size - 1.0)); };
    // Both ends are inclusive, hence the + 1 in the size. Positions from 10.3 to 99.7 in a
    // 640-wide frame give x0 = 8, x1 = 102 and a width of 95. A crop wholly left of the frame
    // still yields column 0, the edge it repeats.
    const int x0 = clamp(std::floor(min_x) - 2, frame.width), x1 = clamp(std::ceil(max_x) + 2, frame.width);
    const int y0 = clamp(std::floor(min_y) - 2, frame.height), y1 = clamp(std::ceil(max_y) + 2, frame.height);
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

void GazeProcess::pairedEyeImage(const cv::Mat& frame, const cv::Point2f& left_a, const cv::Point2f& left_b,
                                 const cv::Point2f& right_a, const cv::Point2f& right_b, double roll, cv::Mat& image) {
    // Each eye is cut straight into its half.
    image.create(kImageHeight, kImageWidth, CV_8UC3);
    // Both halves are views that share the image's memory, so filling them fills the image. They
    // have the exact size and type of an eye crop, which keeps the calls below from allocating
    // elsewhere.
    cv::Mat left = image(cv::Rect(0, 0, kEyeWidth, kImageHeight));
    cv::Mat right = image(cv::Rect(kEyeWidth, 0, kEyeWidth, kImageHeight));
    levelledEyeImage(frame, left_a, left_b, roll, left);
    if (left_a == right_a && left_b == right_b)
        left.copyTo(right);
    else
        levelledEyeImage(frame, right_a, right_b, roll, right);
}

// Undoes the levelling done by levelEye, so roll must be the angle the eyes were cut with. For a
// roll of 90 degrees, (1, 0, 0) becomes (0, -1, 0): the crop's right is the frame's down. Depth is
// untouched because the turn is about the viewing axis.
cv::Vec3f GazeProcess::unlevel(const cv::Vec3f& v, double roll) {
    // The crop's x axis lies along (cos, sin) of the roll in the frame (y down) and its up axis
    // along (sin, -cos); in the vector's axes (y up) that turns (x, y) by -roll.
    const double c = std::cos(roll), n = std::sin(roll);
    return {static_cast<float>(v[0] * c + v[1] * n), static_cast<float>(v[1] * c - v[0] * n), v[2]};
}

// The squares of the three parts sum to 1, so the result has unit length. A yaw of 30 with pitch 0
// gives about (-0.5, 0, -0.866).
cv::Vec3f GazeProcess::vectorFromAngles(float yaw, float pitch) {
    const float a = -yaw * kToRadians;
    const float b = -pitch * kToRadians;
    return {std::sin(a) * std::cos(b), std::sin(b), -std::cos(a) * std::cos(b)};
}

// Each angle depends only on the ratio of one component to the depth, so the vector need not have
// unit length. run relies on this for the averaged vector, which is shorter than its inputs
// whenever they differ in direction.
cv::Vec2f GazeProcess::anglesFromVector(const cv::Vec3f& v) {
    return {-std::atan2(v[0], -v[2]) * kToDegrees, -std::atan2(v[1], -v[2]) * kToDegrees};
}

// The slot at position_ holds the oldest vector once the ring is full. After seven calls slots 0
// and 1 have been overwritten, position_ is 2 and the mean covers calls three to seven. Until the
// ring fills, slots 0 to count_ - 1 are the filled ones, because both counters start at 0
// together.
cv::Vec3f GazeProcess::addToMovingAverage(const cv::Vec3f& v) {
    ring_[static_cast<size_t>(position_)] = v;
    position_ = (position_ + 1) % kRingSize;
    count_ = std::min(count_ + 1, kRingSize);
    cv::Vec3f sum(0, 0, 0);
    for (int i = 0; i < count_; ++i) sum += ring_[static_cast<size_t>(i)];
    return sum / static_cast<float>(count_);
}

void GazeProcess::resetMovingAverage() {
    ring_.fill(cv::Vec3f(0, 0, 0));
    position_ = 0;
    count_ = 0;
}

// ---------------------------------------------------------------- KVGazeNet

KVGazeNet::KVGazeNet() : net_(std::make_unique<KVONNXAPI>(KV_ONNX, KV_ONNX_PROVIDER_CPU)) {}

// Defined here because the header only forward-declares KVONNXAPI, and unique_ptr needs the
// complete type to delete it.
KVGazeNet::~KVGazeNet() = default;

void KVGazeNet::set_nthreads(std::uint16_t n) { nthreads_ = n; }

// The thread count is passed on before init, so a set_nthreads call made after bind has no effect
// until the next bind. A count of 0 leaves the runtime's own setting alone.
int KVGazeNet::bind(const EncryptedModel& model) {
    if (nthreads_ != 0) net_->set_nthreads(nthreads_);
    return net_->init(model);
}

// Each query runs only if the previous checks held, so the first mismatch ends the chain. The eye
// image must have 3 * 200 * 120 = 72000 values. At least three outputs are required because infer
// reads three floats without checking.
int KVGazeNet::check_interface() {
    size_t inputs = 0, outputs = 0, size = 0;
    bool ok = net_->get_ninputs(inputs) == 0 && inputs == 2;
    ok = ok && net_->get_input_tensor_size(0, size) == 0 &&
         size == static_cast<size_t>(3 * GazeProcess::kImageWidth * GazeProcess::kImageHeight);
    ok = ok && net_->get_input_tensor_size(1, size) == 0 && size == 2;
    ok = ok && net_->get_noutputs(outputs) == 0 && outputs >= 1;
    ok = ok && net_->get_output_tensor_size(0, size) == 0 && size >= 3;
    if (!ok) {
        KV_ERROR(tag_, "GAZE NETWORK INTERFACE MISMATCH");
        return 1;
    }
    return 0;
}

void KVGazeNet::print_model_info() { net_->print_model_info(); }

// Takes a deep copy, so the caller may reuse its matrix at once. The number of points is not
// checked here but in run and prefetch.
void KVGazeNet::set_face_points(const cv::Mat& points, bool left_eye_visible, bool right_eye_visible) {
    points.copyTo(points_);
    left_visible_ = left_eye_visible;
    right_visible_ = right_eye_visible;
}

// Shares the caller's pixels, so the buffer must outlive its use here, and later writes to it are
// seen by run. This is why prefetch keeps its own copy of the pixels it read.
void KVGazeNet::set_image(const cv::Mat& frame) { frame_ = frame; }

// Stored as (pitch, yaw), the reverse of the parameter order and the order in which the network
// receives them. An empty matrix means that no angles have been set yet.
void KVGazeNet::set_head_angles(float yaw, float pitch) { head_angles_ = (cv::Mat_<float>(1, 2) << pitch, yaw); }

void KVGazeNet::set_head_angle_limits(float yaw, float pitch) {
    yaw_limit_ = yaw;
    pitch_limit_ = pitch;
}

void KVGazeNet::set_eye_closed_threshold(float opening, float au45_level) {
    opening_threshold_ = opening;
    closure_level_ = au45_level;
}

double KVGazeNet::distance(int i, int j) const {
    const double dx = static_cast<double>(points_.at<float>(i, 0)) - points_.at<float>(j, 0);
    const double dy = static_cast<double>(points_.at<float>(i, 1)) - points_.at<float>(j, 1);
    return std::sqrt(dx * dx + dy * dy);
}

// Both lid pairs of an eye must exceed the threshold. With inner corners 60 pixels apart and the
// default 0.08, each pair has to be more than 4.8 pixels apart. Dividing by the corner distance
// makes the test independent of the face's size in the frame.
void KVGazeNet::eye_openness(bool not_closing, bool& left_open, bool& right_open) const {
    // Lid openings relative to the distance between the inner eye corners.
    const auto inner = static_cast<float>(distance(39, 42));
    const double t = opening_threshold_;
    left_open = distance(37, 41) / inner > t && distance(38, 40) / inner > t && left_visible_ && not_closing;
    right_open = distance(43, 46) / inner > t && distance(44, 47) / inner > t && right_visible_ && not_closing;
}

// The closure level is one value for the face, so reaching the limit closes both eyes whatever
// their lid distances.
void KVGazeNet::update_eye_state() { eye_openness(eye_closure_ < closure_level_, left_open_, right_open_); }

// The comparison with the frame's size is strict: in a 640-wide frame x + width may be at most
// 639.
bool KVGazeNet::region_inside_frame(const cv::Rect& r) const {
    return !frame_.empty() && r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width < frame_.cols &&
           r.y + r.height < frame_.rows;
}

void KVGazeNet::compute_eye_region(bool left) {
    const int first = left ? 36 : 42;
    GazeProcess::getEyeRegion(points_.rowRange(first, first + 6), eye_region_, eye_centre_);
}

// Works on locals instead of eye_region_ and eye_centre_, so prefetch can ask the same question
// without disturbing the last run's results. The index is inverted on purpose of the test: the
// chosen eye's own region is checked by the callers.
bool KVGazeNet::reads_both(bool left, bool left_open, bool right_open) const {
    if (!(left_open && right_open)) return false;
    cv::Rect other;
    cv::Point centre;
    const int first = left ? 42 : 36;
    GazeProcess::getEyeRegion(points_.rowRange(first, first + 6), other, centre);
    return region_inside_frame(other);
}

// With both set, the left half gets points 36 and 39 and the right half 42 and 45. Otherwise both
// halves get the chosen eye's corners, which pairedEyeImage recognises as one eye. Outer corners
// at (100, 200) and (200, 210) give a roll of atan2(10, 100), about 0.1 radians.
KVGazeNet::EyeCut KVGazeNet::eye_cut(bool left, bool both) const {
    auto point = [&](int i) { return cv::Point2f(points_.at<float>(i, 0), points_.at<float>(i, 1)); };
    // The line through both eyes' outer corners: longer and steadier than one eye's corners.
    const cv::Point2f outer_left = point(36), outer_right = point(45);
    EyeCut cut;
    cut.roll = std::atan2(static_cast<double>(outer_right.y) - outer_left.y,
                          static_cast<double>(outer_right.x) - outer_left.x);
    if (!std::isfinite(cut.roll)) cut.roll = 0;  // points off the numbers: the eyes are read as they lie
    const int first_left = both || left ? 36 : 42;
    const int first_right = both || !left ? 42 : 36;
    cut.left_a = point(first_left);
    cut.left_b = point(first_left + 3);
    cut.right_a = point(first_right);
    cut.right_b = point(first_right + 3);
    return cut;
}

void KVGazeNet::cut_eyes(const EyeCut& cut, cv::Mat& crop) const {
    GazeProcess::pairedEyeImage(frame_, cut.left_a, cut.left_b, cut.right_a, cut.right_b, cut.roll, crop);
}

// Sets both inputs, runs the network and copies the first three output values into out, so the
// result does not depend on the runtime's buffer afterwards. On failure it returns the runtime's
// code and leaves out unchanged.
int KVGazeNet::infer(cv::Mat& tensor, std::array<float, 2>& head, cv::Vec3f& out, bool report) {
    int code = net_->set_input_tensor(0, tensor.ptr<float>());
    if (code != 0) {
        if (report) KV_ERROR(tag_, "SETTING INPUT TENSOR 0");
        return code;
    }
    code = net_->set_input_tensor(1, head.data());
    if (code != 0) {
        if (report) KV_ERROR(tag_, "SETTING INPUT TENSOR 1");
        net_->reset();  // the next run sets its inputs from the first again
        return code;
    }
    code = net_->run();
    if (code != 0) {
        if (report) KV_ERROR(tag_, "RUNNING INFERENCE");
        return code;
    }
    float* output = nullptr;
    code = net_->get_output_tensor(0, output);
    if (code != 0) return code;
    out = cv::Vec3f(output[0], output[1], output[2]);
    return 0;
}

namespace {

// Compares row by row because a region of a larger frame has a stride wider than its own pixels;
// one memcmp over the whole block would include neighbouring pixels.
bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    const size_t row_bytes = static_cast<size_t>(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), row_bytes) != 0) return false;
    return true;
}

}  // namespace

// Follows the same decisions as run but assumes that the eyes are not closing, and writes to
// prefetch members and the shared scratch buffers only. Each early return leaves prefetched_
// false, so run then does the work itself. Failures are not logged here.
void KVGazeNet::prefetch() {
    prefetched_ = false;
    if (head_angles_.empty() || points_.rows < kMinimumPoints || frame_.empty() || frame_.type() != CV_8UC3) return;
    const float pitch = head_angles_.at<float>(0, 0);
    const float yaw = head_angles_.at<float>(0, 1);
    bool left_open = false, right_open = false;
    eye_openness(true, left_open, right_open);
    // Written as a negated whole so that a NaN angle, which fails every comparison, also returns.
    // run would use the head's direction in these cases, so no network output is needed.
    if (!(std::abs(pitch) <= pitch_limit_ && (left_open || right_open) && std::abs(yaw) <= yaw_limit_)) return;
    const bool left = left_open && right_open ? !(yaw < -eye_choice_threshold_) : left_open;
    const int first = left ? 36 : 42;
    cv::Rect region;
    cv::Point centre;
    GazeProcess::getEyeRegion(points_.rowRange(first, first + 6), region, centre);
    if (!region_inside_frame(region)) return;
    const EyeCut cut = eye_cut(left, reads_both(left, left_open, right_open));
    cut_eyes(cut, prefetch_crop_);
    // The pixels the cut read, so that run can tell it would cut the same image without cutting it.
    const bool one_eye = cut.left_a == cut.right_a && cut.left_b == cut.right_b;
    prefetch_source_[0] = GazeProcess::levelledEyeSource(frame_.size(), cut.left_a, cut.left_b, cut.roll);
    // An empty second rectangle marks a one-eye cut; prefetched_cut_holds skips it, so an older
    // copy left in prefetch_pixels_[1] is never compared.
    prefetch_source_[1] =
        one_eye ? cv::Rect() : GazeProcess::levelledEyeSource(frame_.size(), cut.right_a, cut.right_b, cut.roll);
    if (prefetch_source_[0].empty() || (!one_eye && prefetch_source_[1].empty())) return;
    for (size_t i = 0; i < prefetch_source_.size(); ++i)
        if (!prefetch_source_[i].empty()) frame_(prefetch_source_[i]).copyTo(prefetch_pixels_[i]);
    prefetch_cut_ = cut;
    prefetch_frame_size_ = frame_.size();
    GazeProcess::normaliseEyeImage(prefetch_crop_, prefetch_tensor_, eye_buffers_);
    prefetch_head_ = {pitch, yaw};
    if (infer(prefetch_tensor_, prefetch_head_, prefetch_vector_, false) != 0) return;
    prefetch_left_ = left;
    prefetch_region_ = region;
    // Set last, once the output and everything it will be checked against are stored.
    prefetched_ = true;
}

bool KVGazeNet::prefetched_cut_holds(const EyeCut& cut) const {
    if (!(cut == prefetch_cut_) || frame_.empty() || frame_.size() != prefetch_frame_size_ ||
        frame_.type() != CV_8UC3) {
        return false;
    }
    for (size_t i = 0; i < prefetch_source_.size(); ++i)
        if (!prefetch_source_[i].empty() && !samePixels(frame_(prefetch_source_[i]), prefetch_pixels_[i])) return false;
    return true;
}

// Clears the flag before comparing, so an output can be taken at most once. The angles are
// compared exactly, so any change recomputes, and the pixel comparison comes last because it costs
// the most.
bool KVGazeNet::take_prefetched(bool left, const cv::Rect& region, const EyeCut& cut, float pitch, float yaw) {
    const bool ready = prefetched_;
    prefetched_ = false;
    return ready && prefetch_left_ == left && prefetch_region_ == region && prefetch_head_[0] == pitch &&
           prefetch_head_[1] == yaw && prefetched_cut_holds(cut);
}

int KVGazeNet::run() {
    // Cleared first so that any early return leaves get_predictions and overlay without a result.
    valid_ = false;
    fallback_ = false;
    both_read_ = false;
    // A prefetched output is good for this run only.
    struct DropPrefetch {
        // Holds a reference to prefetched_ and clears it on every way out of run, including the
        // error returns, so a stale output cannot reach a later frame.
        bool& flag;
        ~DropPrefetch() { flag = false; }
    } drop{prefetched_};
    if (head_angles_.empty()) {
        KV_ERROR(tag_, "Head angles not set");
        return 1;
    }
    if (points_.rows < kMinimumPoints) {
        KV_ERROR(tag_, "Face points not set");
        return 1;
    }
    const float pitch = head_angles_.at<float>(0, 0);
    const float yaw = head_angles_.at<float>(0, 1);
    update_eye_state();

    // A NaN angle fails these tests and goes to the head-direction branch. The limits are
    // inclusive: with the defaults a pitch of exactly 15 still uses the network.
    if (std::abs(pitch) <= pitch_limit_ && (left_open_ || right_open_) && std::abs(yaw) <= yaw_limit_) {
        if (left_open_ && right_open_) {
            // Near the front the left eye is preferred; the right one is chosen only when yaw is
            // below the negated threshold, -5 by default. prefetch has to make the same choice or
            // its output is dropped.
            left_used_ = !(yaw < -eye_choice_threshold_);
        } else {
            left_used_ = left_open_;
        }
        compute_eye_region(left_used_);
        // Returns before the moving average is touched, so a frame with the eye at its border adds
        // nothing to the mean.
        if (!region_inside_frame(eye_region_)) {
            prefetched_ = false;
            return 1;
        }
        both_read_ = reads_both(left_used_, left_open_, right_open_);
        const EyeCut cut = eye_cut(left_used_, both_read_);
        eye_roll_ = cut.roll;
        if (take_prefetched(left_used_, eye_region_, cut, pitch, yaw)) {
            // The eye image prefetch cut is the one this run would cut: it is taken with its output.
            cv::swap(eye_crop_, prefetch_crop_);
            // Swapping keeps eye_tensor() in step with the output in use and gives the old buffers
            // to the next prefetch, with no pixels copied.
            cv::swap(eye_tensor_, prefetch_tensor_);
            network_vector_ = prefetch_vector_;
        } else {
            cut_eyes(cut, eye_crop_);
            GazeProcess::normaliseEyeImage(eye_crop_, eye_tensor_, eye_buffers_);
            head_input_ = {pitch, yaw};
            const int code = infer(eye_tensor_, head_input_, network_vector_);
            if (code != 0) return code;
        }
        // The network read level eyes: its vector turns back with the eyes' roll.
        vector_ = GazeProcess::unlevel(network_vector_, eye_roll_);
        const cv::Vec2f angles = GazeProcess::anglesFromVector(vector_);
        yaw_ = angles[0];
        pitch_ = angles[1];
    } else {
        // The head's own direction, in the gaze's angles. Head and gaze pitch share their sign (both
        // positive downwards: a face turned down looks down), while a face turned towards the image's
        // right (positive head yaw) looks along a positive x, which reads as a negative gaze yaw.
        fallback_ = true;
        left_used_ = !(yaw < -eye_choice_threshold_);
        // The region is not checked against the frame here: in this branch it only places the
        // overlay and no pixels are cut. network_vector_ and eye_tensor_ keep their values from an
        // earlier network run.
        compute_eye_region(left_used_);
        // A head yaw of 20 becomes a gaze yaw of -20, whose vector has x = sin(20 degrees), about
        // 0.34, towards the image's right.
        yaw_ = -yaw;
        pitch_ = pitch;
        vector_ = GazeProcess::vectorFromAngles(yaw_, pitch_);
    }

    // Network and head-direction vectors enter the same ring, so the mean passes gradually from
    // one source to the other. The mean angles come from the mean vector, not from averaging
    // angles.
    mean_vector_ = process_.addToMovingAverage(vector_);
    const cv::Vec2f mean = GazeProcess::anglesFromVector(mean_vector_);
    mean_yaw_ = mean[0];
    mean_pitch_ = mean[1];
    valid_ = true;
    return 0;
}

// Without a valid run the whole record is reset to its defaults, so no values from an earlier
// frame remain in the caller's copy.
void KVGazeNet::get_predictions(KVGazePredictions& out) const {
    if (!valid_) {
        out = KVGazePredictions{};
        return;
    }
    out.yaw = yaw_;
    out.pitch = pitch_;
    out.mean_yaw = mean_yaw_;
    out.mean_pitch = mean_pitch_;
    out.vector_x = vector_[0];
    out.vector_y = vector_[1];
    out.vector_z = vector_[2];
    out.mean_vector_x = mean_vector_[0];
    out.mean_vector_y = mean_vector_[1];
    out.mean_vector_z = mean_vector_[2];
    // Occluded here is the opposite of open, so it is also set for a visible eye whose lids are
    // too close or when the closure level is reached.
    out.left_eye_occluded = !left_open_;
    out.right_eye_occluded = !right_open_;
    out.left_eye_used = left_used_;
    out.head_pose_fallback = fallback_;
    out.valid = true;
}

void KVGazeNet::overlay(cv::Mat& canvas) const {
    if (!valid_ || canvas.empty() || canvas.type() != CV_8UC3) return;
    auto text = [&](const std::string& s, int y) {
        // The thick black pass goes first and the thinner light one over it, which leaves a dark
        // outline that stays readable on any background.
        cv::putText(canvas, s, cv::Point(350, y), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(0, 0, 0), 4, cv::LINE_AA);
        cv::putText(canvas, s, cv::Point(350, y), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(200, 200, 200), 2,
                    cv::LINE_AA);
    };
    text("Eye X " + fixed6(mean_vector_[0]), 260);
    text("Eye Y " + fixed6(mean_vector_[1]), 300);
    text("Eye Z " + fixed6(mean_vector_[2]), 340);
    text("Eye Yaw  " + fixed6(mean_yaw_), 420);
    text("Eye Pitch " + fixed6(mean_pitch_), 460);
    text(std::string("Left Eye Occluded ") + (left_open_ ? "0" : "1"), 500);
    text(std::string("Right Eye Occluded ") + (right_open_ ? "0" : "1"), 540);
    cv::rectangle(canvas, eye_region_, cv::Scalar(0, 255, 255), 2);
    cv::circle(canvas, eye_centre_, 6, cv::Scalar(255, 255, 0), cv::FILLED);
    const cv::Point tip = eye_centre_ + cv::Point(static_cast<int>(120.0f * mean_vector_[0]),
                                                  static_cast<int>(-120.0f * mean_vector_[1]));
    cv::line(canvas, eye_centre_, tip, cv::Scalar(0, 255, 255), 4);
}

// Draws into the caller's own pixels, since frame_ is a view; anything that reads the frame
// afterwards sees the drawing.
void KVGazeNet::overlay() {
    if (frame_.empty()) return;
    overlay(frame_);
}

}  // namespace tvk
