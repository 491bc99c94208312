/*
 * Turns a frame and one face's tracked points into fifteen clamped intensities and can draw them
 * as a bar panel. run drives the chain: im_transform fits three anchor points to fixed reference
 * positions and warps the frame, extract_road_volume_features cuts, scales and normalises a window
 * into input_, and the network's outputs are then picked by class and clamped. init must have
 * succeeded, and points and image must be set, before run can succeed. The valid_ flag links the
 * two halves: run clears it first and sets it last, and get_predictions and overlay do nothing
 * while it is false.
 */
#include "components/KVActionUnitNet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "api/QuorinActionUnits.h"
#include "components/KVDrawText.h"
#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace {
// Names, output indices and values share one class index, so a name table of another length must
// stop the build; otherwise labels and values would no longer pair up.
static_assert(kv::kActionUnitNames.size() == KVActionUnitNet::kClasses, "one class per reported action unit");

// The network's output feeding each class: 0-13 in order, 17 for AU45 (14-16 are not used).
constexpr std::array<int, KVActionUnitNet::kClasses> kOutputOfClass = {0, 1, 2,  3,  4,  5,  6, 7,
                                                                       8, 9, 10, 11, 12, 13, 17};

// Upper clamp for the reported values and also the value at which a bar in overlay reaches its
// full height.
constexpr float kMaxIntensity = 5.0f;
constexpr size_t kPointsNeeded = 46;  // the anchors reach index 45

// Planes in tensor order (red, green, blue of the BGR frame) with their means and scale factors.
constexpr std::array<int, 3> kChannelOfPlane = {2, 1, 0};
// Indexed by plane, not by image channel: entry 0 belongs to red, which kChannelOfPlane reads from
// channel 2 of the pixel.
constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kFactor = {1.0f / 0.228f, 1.0f / 0.224f, 1.0f / 0.225f};

}  // namespace

// Centres both sets, scales them to unit norm, takes the orthogonal T from an SVD, then recovers
// scale and shift. The outputs are assigned after the last check, so a failing call leaves them as
// they were.
int procrustes_impl(const cv::Mat& X, const cv::Mat& Y, cv::Mat& T, cv::Mat& t, float& s) {
    if (X.type() != CV_32F || Y.type() != CV_32F || X.cols != 2 || X.size() != Y.size() || X.rows < 2) return 1;
    if (!cv::checkRange(X) || !cv::checkRange(Y)) return 1;

    cv::Mat muX, muY;
    // Reducing along dimension 0 collapses the rows, giving the centroid as a 1 x 2 row; it is
    // repeated below because matrix subtraction needs equal sizes.
    cv::reduce(X, muX, 0, cv::REDUCE_AVG, CV_32F);
    cv::reduce(Y, muY, 0, cv::REDUCE_AVG, CV_32F);
    cv::Mat X0 = X - cv::repeat(muX, X.rows, 1);
    cv::Mat Y0 = Y - cv::repeat(muY, Y.rows, 1);

    // Sums of squares in double precision, their roots in single precision.
    const float normX = std::sqrt(static_cast<float>(cv::norm(X0, cv::NORM_L2SQR)));
    const float normY = std::sqrt(static_cast<float>(cv::norm(Y0, cv::NORM_L2SQR)));
    // A zero norm means that the points coincide, and the divisions below would fail. The negated
    // comparison also rejects NaN, and the finite test rejects a sum that overflowed when narrowed
    // to float.
    if (!(normX > 0.0f) || !(normY > 0.0f) || !std::isfinite(normX) || !std::isfinite(normY)) return 1;
    X0 /= normX;
    Y0 /= normY;

    // With A = U·W·Vt, the orthogonal T that maximises the trace of A·T is V·Ut, and that maximum
    // is the sum of the singular values.
    const cv::Mat A = X0.t() * Y0;
    cv::Mat w, u, vt;
    cv::SVD::compute(A, w, u, vt, cv::SVD::FULL_UV);
    // No reflection correction: T may be a reflection.
    T = vt.t() * u.t();
    const float traceTA = w.at<float>(0) + w.at<float>(1);
    // The trace is 1 when the two shapes match exactly and smaller otherwise. With norms of 100
    // for X and 200 for Y and a trace of 1, s is 0.5.
    s = normX / normY * traceTA;
    // Chosen so that the centroid of Y lands on the centroid of X.
    t = muX - s * muY * T;
    return 0;
}

// The rows of reference_points_ must keep the order of kAnchors (30, 36, 45), since the fit pairs
// points by row. Values start at -1, which lies outside the clamped range, and input_ gets its
// full size here because later code writes into it by index.
KVActionUnitNet::KVActionUnitNet()
    : net_(std::make_unique<KVONNXAPI>(KV_ONNX, KV_ONNX_PROVIDER_CPU)),
      reference_points_((cv::Mat_<float>(3, 2) << 132.53399658203125f, 122.74669647216797f, 79.16079711914062f,
                         87.03759765625f, 176.83920288085938f, 87.03759765625f)),
      selected_points_(cv::Mat::zeros(3, 2, CV_32F)),
      classes_(kv::kActionUnitNames.begin(), kv::kActionUnitNames.end()),
      values_(kClasses, -1.0f),
      unclamped_values_(kClasses, -1.0f),
      input_(kInputSize, 0.0f) {}

KVActionUnitNet::~KVActionUnitNet() = default;

int KVActionUnitNet::init() { return init(models::action_units_model()); }

int KVActionUnitNet::init(const EncryptedModel& model) {
    // Cleared first, so that a failed second init makes run refuse instead of using a network that
    // was not checked.
    initialised_ = false;
    const int rc = net_->init(model);
    if (rc != 0) return rc;
    size_t n_inputs = 0, n_outputs = 0, input_size = 0, output_size = 0;
    // The && chain stops at the first failing query, so sizes are asked for only after the tensor
    // counts are known to be at least one.
    const bool read = net_->get_ninputs(n_inputs) == 0 && n_inputs >= 1 &&
                      net_->get_input_tensor_size(0, input_size) == 0 && net_->get_noutputs(n_outputs) == 0 &&
                      n_outputs >= 1 && net_->get_output_tensor_size(0, output_size) == 0;
    if (!read || input_size != kInputSize || output_size < kMinOutputs) {
        KV_ERROR(tag_.c_str(),
                 "ACTION-UNIT NETWORK DOES NOT FIT: INPUT OF %zu FLOATS (%zu NEEDED), OUTPUT OF %zu (AT LEAST %zu "
                 "NEEDED)",
                 input_size, kInputSize, output_size, kMinOutputs);
        return 1;
    }
    initialised_ = true;
    return 0;
}

void KVActionUnitNet::get_classes(std::vector<std::string>& names) const {
    names.insert(names.end(), classes_.begin(), classes_.end());
}

// Assigning a cv::Mat shares its pixels rather than copying them. New points also lift an earlier
// refusal.
void KVActionUnitNet::set_face_points(const cv::Mat& points) {
    face_points_ = points;
    points_refused_ = false;
}

// The flag stays set until set_face_points is called again, so repeated runs keep failing rather
// than using older points.
void KVActionUnitNet::refuse_face_points() {
    face_points_.release();
    points_refused_ = true;
}

void KVActionUnitNet::set_image(const cv::Mat& frame) { frame_ = frame; }

namespace {
// Also false for NaN.
bool inFrame(float x, float y, const cv::Size& frame) {
    return x >= 0.0f && x < static_cast<float>(frame.width) && y >= 0.0f && y < static_cast<float>(frame.height);
}
}  // namespace

bool KVActionUnitNet::anchors_in_frame(const std::vector<float>& x68, const std::vector<float>& y68,
                                       const cv::Size& frame) {
    // The size tests come first because short lists would otherwise be read past their end; a list
    // of 45 points fails at index 45.
    for (const std::uint16_t a : kAnchors)
        if (a >= x68.size() || a >= y68.size() || !inFrame(x68[a], y68[a], frame)) return false;
    return true;
}

int KVActionUnitNet::im_transform(cv::Mat& aligned) { return im_transform(aligned, aligned_side_); }

// Fits the frame's anchors to the reference positions and warps the frame into a side x side
// image. Returns 1 without touching aligned when the points or the image are unusable.
int KVActionUnitNet::im_transform(cv::Mat& aligned, int side) {
    if (points_refused_) {
        KV_ERROR(tag_.c_str(), "FACE POINTS REFUSED, NOTHING TO ALIGN");
        return 1;
    }
    if (face_points_.type() != CV_32F || face_points_.cols != 2 ||
        static_cast<size_t>(face_points_.rows) < kPointsNeeded) {
        KV_ERROR(tag_.c_str(), "TOO FEW FACE POINTS (%d, %zu NEEDED)", face_points_.rows, kPointsNeeded);
        return 1;
    }
    if (frame_.empty() || frame_.type() != CV_8UC3) {
        KV_ERROR(tag_.c_str(), "NO 3-CHANNEL IMAGE TO ALIGN");
        return 1;
    }
    for (int r = 0; r < 3; ++r) {
        const float x = face_points_.at<float>(anchors_[r], 0);
        const float y = face_points_.at<float>(anchors_[r], 1);
        // A point outside the frame cannot anchor the face. A face partly out of the picture is an
        // ordinary sight (no error of anyone's); a point that is not a number is a fault.
        if (!inFrame(x, y, frame_.size())) {
            if (std::isfinite(x) && std::isfinite(y)) {
                KV_INFO(tag_.c_str(), "ANCHOR POINT %u (%f, %f) OUTSIDE THE %d x %d FRAME", anchors_[r],
                        static_cast<double>(x), static_cast<double>(y), frame_.cols, frame_.rows);
            } else {
                KV_ERROR(tag_.c_str(), "ANCHOR POINT %u (%f, %f) OUTSIDE THE %d x %d FRAME", anchors_[r],
                         static_cast<double>(x), static_cast<double>(y), frame_.cols, frame_.rows);
            }
            return 1;
        }
        selected_points_.at<float>(r, 0) = x;
        selected_points_.at<float>(r, 1) = y;
    }
    cv::Mat T, t;
    float s = 0.0f;
    // The reference is passed as X and the frame points as Y, so the result maps frame to aligned
    // image. The reference eye corners are about 97.7 pixels apart; a face of the same proportions
    // with corners 195.4 apart gives s of about 0.5.
    if (procrustes_impl(reference_points_, selected_points_, T, t, s) != 0) {
        KV_ERROR(tag_.c_str(), "ANCHOR POINTS COINCIDE, NO ALIGNMENT");
        return 1;
    }
    // The fit multiplies row vectors from the left while warpAffine uses column vectors, so T goes
    // in transposed: T(1, 0) stands in the first row.
    const cv::Mat M = (cv::Mat_<float>(2, 3) << s * T.at<float>(0, 0), s * T.at<float>(1, 0), t.at<float>(0, 0),
                       s * T.at<float>(0, 1), s * T.at<float>(1, 1), t.at<float>(0, 1));
    // M maps source to destination, and warpAffine inverts it itself because WARP_INVERSE_MAP is
    // not given. Places that fall outside the frame become black.
    cv::warpAffine(frame_, aligned, M, cv::Size(side, side), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    return 0;
}

// Fills input_ from the current frame and points. On failure input_ keeps its earlier contents, so
// the caller must stop on a non-zero code.
int KVActionUnitNet::extract_road_volume_features() {
    // Only the window is read: the aligned square is warped up to the window's far edge.
    const int rc = im_transform(aligned_, kWindowOrigin + kWindowSide);
    if (rc != 0) return rc;
    const cv::Rect window(kWindowOrigin, kWindowOrigin, kWindowSide, kWindowSide);
    // Conversion to floats from 0 to 1 comes before the resize, so interpolated values are not
    // rounded back to 8 bits.
    aligned_(window).convertTo(scaled_, CV_32FC3, 1.0f / 255.0f);
    const float factor = static_cast<float>(kInputSide) / static_cast<float>(window.height);
    cv::Mat& resized = resized_;
    cv::resize(scaled_, resized, cv::Size(), factor, factor, cv::INTER_LINEAR);
    // The factor 128 / 208 is not exact in binary, and the loops below index a full 128 x 128
    // image, so any other rounded size is replaced by an explicit one.
    if (resized.rows != kInputSide || resized.cols != kInputSide) {
        cv::resize(scaled_, resized, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_LINEAR);
    }
    // The planes are written straight into the tensor buffer the runtime reads, from their channels
    // of the interleaved pixels, in one pass over them. Each value is (pixel - mean) x factor, each
    // step rounded: the vector lanes compute exactly what the scalar tail computes.
    const size_t plane_size = static_cast<size_t>(kInputSide) * kInputSide;
    float* planes[3] = {input_.data(), input_.data() + plane_size, input_.data() + 2 * plane_size};
    for (int r = 0; r < kInputSide; ++r) {
        const float* in = resized.ptr<float>(r);
        const size_t row = static_cast<size_t>(r) * kInputSide;
        int c = 0;
#if CV_SIMD128
        // 128 is a multiple of four, so this loop covers the whole row and leaves the scalar loop
        // nothing to do. The last load, at c = 124, reads floats 372 to 383, exactly the end of
        // the row.
        for (; c + 4 <= kInputSide; c += 4) {
            cv::v_float32x4 channels[3];
            cv::v_load_deinterleave(in + 3 * c, channels[0], channels[1], channels[2]);
            for (int p = 0; p < 3; ++p)
                cv::v_store(planes[p] + row + c,
                            (channels[kChannelOfPlane[p]] - cv::v_setall_f32(kMean[p])) * cv::v_setall_f32(kFactor[p]));
        }
#endif
        for (; c < kInputSide; ++c)
            for (int p = 0; p < 3; ++p) planes[p][row + c] = (in[3 * c + kChannelOfPlane[p]] - kMean[p]) * kFactor[p];
    }
    return 0;
}

int KVActionUnitNet::run() {
    // Cleared before any step can fail, so that a failed run cannot leave the previous face's
    // result readable.
    valid_ = false;
    if (!initialised_) {
        KV_ERROR(tag_.c_str(), "ACTION-UNIT NETWORK NOT INITIALISED");
        return 1;
    }
    int rc = extract_road_volume_features();
    if (rc != 0) return rc;
    rc = net_->set_input_tensor(0, input_.data());
    if (rc != 0) return rc;
    rc = net_->run();
    if (rc != 0) {
        KV_ERROR(tag_.c_str(), "RUNNING INFERENCE");
        return rc;
    }
    float* outputs = nullptr;
    rc = net_->get_output_tensor(0, outputs);
    if (rc != 0) return rc;
    // Indexing up to 17 relies on init having required at least 18 outputs. Both lists get the raw
    // value, then adjust_predictions changes values_ alone: a raw 5.3 is reported as 5.0 and kept
    // as 5.3 in the unclamped list.
    for (int i = 0; i < kClasses; ++i) {
        values_[i] = unclamped_values_[i] = outputs[kOutputOfClass[i]];
    }
    adjust_predictions();
    valid_ = true;
    return 0;
}

void KVActionUnitNet::adjust_predictions() {
    for (float& v : values_) v = std::clamp(v, 0.0f, kMaxIntensity);
}

void KVActionUnitNet::get_predictions(KVActionUnitPredictions& out) const {
    if (!valid_) return;
    out.class_names.insert(out.class_names.end(), classes_.begin(), classes_.end());
    out.values.insert(out.values.end(), values_.begin(), values_.end());
    out.unclamped_values.insert(out.unclamped_values.end(), unclamped_values_.begin(), unclamped_values_.end());
    out.valid = true;
}

// Draws one column per class in the bottom 30% of the image: name at the foot, bar above it, value
// on top.
void KVActionUnitNet::overlay(cv::Mat& image) const {
    if (!valid_ || image.empty()) return;
    const int R = image.rows, C = image.cols;
    const int count = static_cast<int>(classes_.size());
    // For a 1280 x 720 image, P is 216, L is 17, g is 4, W is 80, B is 72 and Hmax is 166. A value
    // of 2.5 then gives a bar 83 high, and at full height the value label ends one gap below the
    // panel's top.
    const int P = static_cast<int>(0.3 * R);
    const int L = static_cast<int>(0.08 * P);
    const int g = static_cast<int>(0.02 * P);
    const int W = std::min(80, C / count);
    const int B = W - 2 * g;
    const int Hmax = P - 2 * L - 4 * g;
    const cv::Scalar black(0, 0, 0), grey(200, 200, 200);
    // Centres the group of columns: with 1280 pixels and 15 columns of 80, the first bar starts at
    // 4 + 40 = 44.
    int x = g + static_cast<int>((C - W * count) * 0.5);
    for (int k = 0; k < count; ++k, x += W) {
        drawtorect(image, cv::Rect(x, R - g - L, B, L), classes_[k], black, grey);
        // The minimum of 4 keeps a zero value visible and leaves a positive height for the grey
        // inside, which is A - 2.
        const int A = std::max(4, static_cast<int>(values_[k] / kMaxIntensity * Hmax));
        if (B > 0) {
            cv::rectangle(image, cv::Rect(x, R - L - 2 * g - A, B, A), black, cv::FILLED, cv::LINE_8);
            // The grey fill is inset by one pixel to leave a black outline, so a bar of one or two
            // pixels stays plain black.
            if (B > 2) {
                cv::rectangle(image, cv::Rect(x + 1, R - L - 2 * g - A + 1, B - 2, A - 2), grey, cv::FILLED,
                              cv::LINE_8);
            }
        }
        char text[8];
        std::snprintf(text, sizeof text, "%3.1f", static_cast<double>(values_[k]));
        drawtorect(image, cv::Rect(x, R - 3 * g - 2 * L - A, B, L), text, black, grey);
    }
}

}  // namespace tvk
