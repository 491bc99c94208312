#include "components/KVFaceTrackNet.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "components/KVModelText.h"
#include "kv_models.h"
#include "runtime/KVLog.h"

namespace tvk {

namespace facetrack {

cv::Rect net_box(const cv::Rect& face_box, bool box_from_caller, size_t noutputs, std::uint16_t enlarge_percent,
                 const cv::Size& frame) {
    int left = 0, top = 0, width = 0, height = 0;
    if (noutputs == 1) {
        const double x = face_box.x, y = face_box.y, w = face_box.width, h = face_box.height;
        const double p = enlarge_percent;
        left = static_cast<int>(x - p / 200.0 * w);
        top = static_cast<int>(y - p / 200.0 * h);
        width = static_cast<int>((1.0 + p / 100.0) * w);
        height = static_cast<int>((1.0 + p / 100.0) * h);
    } else {
        int x = face_box.x, y = face_box.y, w = face_box.width, h = face_box.height;
        if (box_from_caller) {
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            const float fw = static_cast<float>(w), fh = static_cast<float>(h);
            x = static_cast<int>(fx - 0.05f * fw);
            y = static_cast<int>(fy + 0.2f * fh);
            w = static_cast<int>(fw + 2.0f * (0.05f * fw));
            h = static_cast<int>(fh - 0.2f * fh);
        }
        const int d = h >= w ? h - w : 0;
        const float fw = static_cast<float>(w);
        width = height = static_cast<int>(1.5f * fw);
        left = static_cast<int>(static_cast<float>(x) - 0.25f * fw);
        top = static_cast<int>(static_cast<float>(y + d) - 0.25f * fw);
    }
    // The network's square is not clipped: a face at the picture's edge is cut past it (prepare_frame_input).
    if (noutputs != 1) return {left, top, width, height};
    if (left < 0) {
        width += left;
        left = 0;
    }
    if (top < 0) {
        height += top;
        top = 0;
    }
    if (left + width >= frame.width) width = frame.width - left;
    if (top + height >= frame.height) height = frame.height - top;
    return {left, top, width, height};
}

cv::Rect face_box_from_points(const cv::Mat& points) {
    float min_x = points.at<float>(0, 0), max_x = min_x;
    float min_y = points.at<float>(0, 1), max_y = min_y;
    for (int i = 1; i < points.rows; ++i) {
        min_x = std::min(min_x, points.at<float>(i, 0));
        max_x = std::max(max_x, points.at<float>(i, 0));
        min_y = std::min(min_y, points.at<float>(i, 1));
        max_y = std::max(max_y, points.at<float>(i, 1));
    }
    return {static_cast<int>(min_x), static_cast<int>(min_y), static_cast<int>(max_x - min_x + 1.0f),
            static_cast<int>(max_y - min_y + 1.0f)};
}

float map_coordinate(float p, int origin, int extent) {
    return (p + 1.0f) * 112.0f * (static_cast<float>(extent) / 224.0f) + static_cast<float>(origin);
}

cv::Point2f map_turned(float px, float py, const cv::Rect& box, float degrees) {
    const double a = static_cast<double>(degrees) * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double w = box.width, h = box.height;
    const double dx = (static_cast<double>(px) + 1.0) * 0.5 * w - 0.5 * w;
    const double dy = (static_cast<double>(py) + 1.0) * 0.5 * h - 0.5 * h;
    return {static_cast<float>(box.x + 0.5 * w + c * dx - s * dy),
            static_cast<float>(box.y + 0.5 * h + s * dx + c * dy)};
}

cv::Matx23d turned_crop_transform(const cv::Rect& box, float degrees) {
    // Input pixel i's centre i + 0.5 lies (i + 0.5) * scale - extent / 2 from the box's centre along
    // the crop's axis; the frame pixel index is the continuous position less 0.5.
    const double a = static_cast<double>(degrees) * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double sx = static_cast<double>(box.width) / kInputSide, sy = static_cast<double>(box.height) / kInputSide;
    const double ox = 0.5 * sx - 0.5 * box.width, oy = 0.5 * sy - 0.5 * box.height;
    const double cx = box.x + 0.5 * box.width - 0.5, cy = box.y + 0.5 * box.height - 0.5;
    return {c * sx, -s * sy, cx + c * ox - s * oy,  //
            s * sx, c * sy,  cy + s * ox + c * oy};
}

bool holds_cut(const cv::Rect& held, float held_roll, const cv::Rect& placed, float placed_roll,
               const cv::Rect& frame) {
    if (held.width <= 0 || held.height <= 0 || (held & frame).empty()) return false;
    if ((held_roll == 0.0f) != (placed_roll == 0.0f) || std::abs(placed_roll - held_roll) > kHeldCutRoll) return false;
    return std::abs(placed.x - held.x) <= kHeldCutShift && std::abs(placed.y - held.y) <= kHeldCutShift &&
           std::abs(placed.width - held.width) <= kHeldCutGrowth &&
           std::abs(placed.height - held.height) <= kHeldCutGrowth;
}

float eye_line_roll(const cv::Mat& points) {
    cv::Point2f first(0, 0), second(0, 0);
    for (int i = 0; i < 6; ++i) {
        first += cv::Point2f(points.at<float>(36 + i, 0), points.at<float>(36 + i, 1));
        second += cv::Point2f(points.at<float>(42 + i, 0), points.at<float>(42 + i, 1));
    }
    const cv::Point2f d = second - first;
    return static_cast<float>(std::atan2(d.y, d.x) * 180.0 / CV_PI);
}

int count_high_uncertainty(const cv::Mat& points, const std::vector<double>& mean, const std::vector<double>& deviation,
                           float multiplier) {
    int count = 0;
    const int n = std::min({points.rows, static_cast<int>(mean.size()), static_cast<int>(deviation.size())});
    for (int i = 0; i < n; ++i) {
        const double limit = mean[i] + static_cast<double>(multiplier) * deviation[i];
        if (limit < static_cast<double>(points.at<float>(i, 2))) ++count;
    }
    return count;
}

RegionFlags region_flags(const cv::Mat& points, float threshold) {
    auto visible_in = [&](std::initializer_list<int> ids) {
        int n = 0;
        for (int i : ids) n += counts_for_region(points.at<float>(i, 3), threshold) ? 1 : 0;
        return n;
    };
    RegionFlags f;
    if (points.rows != kLandmarks || points.cols < 4) return f;
    f.left_eye = visible_in({36, 37, 38, 39, 40}) > 2;
    f.right_eye = visible_in({42, 43, 44, 45, 46}) > 2;
    f.upper_lip = visible_in({48, 49, 50, 51, 52, 53, 60, 61, 62, 63}) > 5;
    f.lower_lip = visible_in({55, 56, 57, 58, 65, 66}) > 3;
    f.nose_bridge = visible_in({27, 28, 29}) > 1;
    f.nostrils = visible_in({31, 32, 33, 34}) > 2;
    return f;
}

cv::Mat to_66(const cv::Mat& points68) {
    cv::Mat out(kLandmarks - 2, 2, CV_32F);
    int k = 0;
    for (int i = 0; i < kLandmarks; ++i) {
        if (i == 60 || i == 64) continue;
        out.at<float>(k, 0) = points68.at<float>(i, 0);
        out.at<float>(k, 1) = points68.at<float>(i, 1);
        ++k;
    }
    return out;
}

bool parse_uncertainty_table(const std::string& text, std::vector<double>& table, size_t expected) {
    std::istringstream in(text);
    std::vector<double> values;
    double v = 0.0;
    while (in >> v) {
        values.push_back(v);
        if (in.peek() == '\r') in.get();
        if (in.peek() == '\n') in.get();
    }
    if (values.size() != expected) return false;
    table = std::move(values);
    return true;
}

}  // namespace facetrack

// ---------------------------------------------------------------- KVFaceTrackNet

KVFaceTrackNet::KVFaceTrackNet() : tensor_(3 * facetrack::kInputSide * facetrack::kInputSide, 0.0f) {}

KVFaceTrackNet::~KVFaceTrackNet() { stop_worker(); }

void KVFaceTrackNet::start_worker() {
    stop_worker();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        new_image_ = false;
        result_ready_ = false;
    }
    worker_ = std::thread(&KVFaceTrackNet::worker_loop, this);
}

void KVFaceTrackNet::stop_worker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void KVFaceTrackNet::worker_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        condition_.wait(lock, [&] { return new_image_ || !running_; });
        if (!running_) break;
        try {
            track();
        } catch (const std::exception& e) {
            KV_ERROR(tag_.c_str(), "FACE TRACKING FAILURE");
            KV_ERROR(tag_.c_str(), "%s", e.what());
        } catch (...) {
            KV_ERROR(tag_.c_str(), "FACE TRACKING FAILURE");
        }
        new_image_ = false;
        result_ready_ = true;
        condition_.notify_all();
    }
}

void KVFaceTrackNet::set_image(const cv::Mat& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        new_image_ = true;
        result_ready_ = false;
        frame_ = frame;
    }
    condition_.notify_all();
}

void KVFaceTrackNet::get_predictions(KVFacePoints& points, KVFaceOrientation& orientation, KVFacePosition& position) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_ || (!new_image_ && !result_ready_)) return;  // nothing pending: never wait
        condition_.wait(lock, [&] { return result_ready_ || !running_; });
        if (!result_ready_) return;
    }
    if (!tracking_valid_) return;

    for (int i = 0; i < points66_.rows; ++i) points.x_66.push_back(points66_.at<float>(i, 0));
    for (int i = 0; i < points66_.rows; ++i) points.y_66.push_back(points66_.at<float>(i, 1));

    update_region_flags();
    for (int i = 0; i < facetrack::kLandmarks; ++i) {
        const float occ = points_.at<float>(i, 3);
        const bool vis = visible(i);
        points.x_68.push_back(points_.at<float>(i, 0));
        points.y_68.push_back(points_.at<float>(i, 1));
        points.occlusion_68.push_back(occ);
        points.visibility_68.push_back(vis);
        if (i != 60 && i != 64) {
            points.occlusion_66.push_back(occ);
            points.visibility_66.push_back(vis);
        }
    }
    points.mouth_visible = regions_.mouth();
    points.nose_visible = regions_.nose();
    points.left_eye_visible = regions_.left_eye;
    points.right_eye_visible = regions_.right_eye;
    points.valid = true;

    if (orientation_valid_) {
        orientation.yaw = yaw_;
        orientation.pitch = pitch_;
        orientation.roll = roll_;
        orientation.fit_yaw = fit_yaw_;
        orientation.fit_pitch = fit_pitch_;
        orientation.fit_roll = fit_roll_;
        orientation.valid = true;
    } else {
        orientation.valid = false;
    }
    if (position_valid_) {
        position.x = head_x_;
        position.y = head_y_;
        position.z = head_z_;
        position.valid = true;
    } else {
        position.valid = false;
    }
}

bool KVFaceTrackNet::visible(int i) const {
    if (noutputs_ == 1) {
        if (i >= static_cast<int>(uncertainty_mean_.size()) || i >= static_cast<int>(uncertainty_deviation_.size()))
            return true;
        return points_.at<float>(i, 2) <=
               uncertainty_mean_[i] + static_cast<double>(sigma_multiplier_) * uncertainty_deviation_[i];
    }
    return facetrack::point_visible(points_.at<float>(i, 3), occlusion_threshold_);
}

void KVFaceTrackNet::update_region_flags() { regions_ = facetrack::region_flags(points_, occlusion_threshold_); }

void KVFaceTrackNet::reset() {
    override_image_.release();
    if (track_bbox_) {
        points_.release();
        points66_.release();
        tracking_valid_ = false;
        seeded_ = false;
    }
}

int KVFaceTrackNet::set_points(const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != static_cast<size_t>(facetrack::kLandmarks) || y.size() != x.size()) {
        KV_ERROR(tag_.c_str(), "SEED POINTS NEED 68 X AND 68 Y VALUES (GOT %zu AND %zu)", x.size(), y.size());
        return 1;
    }
    points_.create(facetrack::kLandmarks, 4, CV_32F);
    for (int i = 0; i < facetrack::kLandmarks; ++i) {
        points_.at<float>(i, 0) = x[i];
        points_.at<float>(i, 1) = y[i];
        points_.at<float>(i, 2) = 1.0f;
        points_.at<float>(i, 3) = 1.0f;
    }
    points66_ = facetrack::to_66(points_);
    seeded_ = true;
    return 0;
}

bool KVFaceTrackNet::prepare_frame_input() {
    if (!override_image_.empty()) {
        fill_tensor(override_image_);
        return true;
    }
    const cv::Rect whole(0, 0, frame_.cols, frame_.rows);
    if (frame_.empty() || net_box_.width <= 0 || net_box_.height <= 0 || (net_box_ & whole).empty()) {
        return false;
    }
    if (crop_roll_ != 0.0f) {
        // A rolled face is cut level: the box turned by its roll, sampled straight into the network's
        // size (beyond the frame the edge pixels repeat).
        const int side = facetrack::kInputSide;
        // Into a buffer of its own: crop_ may still be a view into an earlier frame's pixels, and a
        // view of the input's size would be written through.
        cv::warpAffine(frame_, turned_, facetrack::turned_crop_transform(net_box_, crop_roll_), cv::Size(side, side),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        crop_ = turned_;
    } else if ((net_box_ & whole) != net_box_) {
        // A face at the frame's edge is cut past it: the box's pixels, black beyond the edge (as the
        // network sees around any cut), resized as any cut is. Clipped to the frame and stretched to
        // a square, a face half out of the picture would read distorted.
        edge_cut_.create(net_box_.size(), frame_.type());
        edge_cut_.setTo(cv::Scalar::all(0));
        const cv::Rect inside = net_box_ & whole;
        frame_(inside).copyTo(edge_cut_(inside - net_box_.tl()));
        crop_ = edge_cut_;
    } else {
        crop_ = frame_(net_box_);
    }
    if (crop_.empty()) return false;
    fill_tensor(crop_);
    return true;
}

void KVFaceTrackNet::fill_tensor(const cv::Mat& source) {
    const cv::Mat* bgr = &source;
    if (source.channels() == 1) {
        cv::cvtColor(source, bgr_, cv::COLOR_GRAY2BGR);
        bgr = &bgr_;
    } else if (source.channels() == 4) {
        cv::cvtColor(source, bgr_, cv::COLOR_BGRA2BGR);
        bgr = &bgr_;
    }
    const int side = facetrack::kInputSide;
    // A cut already of the network's size (the turned cut is sampled straight into it) is read as it
    // is: resizing to the same size only copies it.
    const cv::Mat* sized = bgr;
    if (bgr->cols != side || bgr->rows != side) {
        cv::resize(*bgr, resized_, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
        sized = &resized_;
    }
    const size_t plane = static_cast<size_t>(side) * side;
    float* r = tensor_.data();
    float* g = r + plane;
    float* b = g + plane;
    // Each value is the pixel times its channel's scale minus its channel's offset, rounded after
    // each step (one multiplication, one subtraction): the vector lanes compute exactly what the
    // scalar tail computes.
    constexpr float kScaleR = 0.017124755f, kScaleG = 0.017507002f, kScaleB = 0.017429195f;
    constexpr float kShiftR = 2.117904f, kShiftG = 2.0357141f, kShiftB = 1.8044444f;
    size_t k = 0;
    for (int row = 0; row < side; ++row) {
        const unsigned char* px = sized->ptr<unsigned char>(row);
        int col = 0;
#if CV_SIMD128
        const cv::v_float32x4 scale_r = cv::v_setall_f32(kScaleR), scale_g = cv::v_setall_f32(kScaleG),
                              scale_b = cv::v_setall_f32(kScaleB);
        const cv::v_float32x4 shift_r = cv::v_setall_f32(kShiftR), shift_g = cv::v_setall_f32(kShiftG),
                              shift_b = cv::v_setall_f32(kShiftB);
        // One plane's 16 pixels: widened to floats four at a time.
        auto store = [](const cv::v_uint8x16& v, const cv::v_float32x4& scale, const cv::v_float32x4& shift,
                        float* out) {
            cv::v_uint16x8 lo, hi;
            cv::v_expand(v, lo, hi);
            cv::v_uint32x4 q[4];
            cv::v_expand(lo, q[0], q[1]);
            cv::v_expand(hi, q[2], q[3]);
            for (int i = 0; i < 4; ++i)
                cv::v_store(out + 4 * i, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q[i])) * scale - shift);
        };
        for (; col + 16 <= side; col += 16, k += 16, px += 48) {
            cv::v_uint8x16 vb, vg, vr;
            cv::v_load_deinterleave(px, vb, vg, vr);
            store(vr, scale_r, shift_r, r + k);
            store(vg, scale_g, shift_g, g + k);
            store(vb, scale_b, shift_b, b + k);
        }
#endif
        for (; col < side; ++col, ++k, px += 3) {
            r[k] = static_cast<float>(px[2]) * kScaleR - kShiftR;
            g[k] = static_cast<float>(px[1]) * kScaleG - kShiftG;
            b[k] = static_cast<float>(px[0]) * kScaleB - kShiftB;
        }
    }
}

bool KVFaceTrackNet::map_outputs(const float* positions, const float* log_uncertainty, const float* occlusion) {
    points_.create(facetrack::kLandmarks, 4, CV_32F);
    const cv::Size frame_size = frame_.empty() ? override_image_.size() : frame_.size();
    for (int i = 0; i < facetrack::kLandmarks; ++i) {
        float x = 0.0f, y = 0.0f;
        if (crop_roll_ != 0.0f) {
            const cv::Point2f p = facetrack::map_turned(positions[2 * i], positions[2 * i + 1], net_box_, crop_roll_);
            x = p.x;
            y = p.y;
        } else {
            x = facetrack::map_coordinate(positions[2 * i], net_box_.x, net_box_.width);
            y = facetrack::map_coordinate(positions[2 * i + 1], net_box_.y, net_box_.height);
        }
        const float u = log_uncertainty ? std::exp(log_uncertainty[i]) : 0.0f;
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
        // The network judges only how far the head has turned away from a point; a point placed
        // beyond the frame's edge (a face leaving the picture) is not seen at all.
        const float o = facetrack::occlusion_in_frame(occlusion ? occlusion[i] : 0.0f, x, y, frame_size);
        points_.at<float>(i, 0) = x;
        points_.at<float>(i, 1) = y;
        points_.at<float>(i, 2) = u;
        points_.at<float>(i, 3) = o;
    }
    return true;
}

void KVFaceTrackNet::resolve_head_pose() {
    orientation_valid_ = false;
    position_valid_ = false;
    const bool fitted = fit_.convert_shapes(points66_, pose_params_, fitted_shape_) == 0;
    if (fitted) {
        constexpr float kDeg = 57.295776f;
        const int n = KV::PoseEstimation::kPoints;
        head_x_ = fitted_shape_[33];
        head_y_ = fitted_shape_[n + 33];
        head_z_ = -100.0f / fitted_shape_[2 * n + 33];
        position_valid_ = std::isfinite(head_x_) && std::isfinite(head_y_) && std::isfinite(head_z_);
        fit_pitch_ = pose_params_[1] * kDeg - 6.0f;
        fit_yaw_ = 6.0f - pose_params_[3] * kDeg;
        fit_roll_ = pose_params_[2] * kDeg;
    }
    if (!head_pose_bound_) return;
    cv::Mat xy = points_.colRange(0, 2).clone();
    cv::Mat angles;
    if (head_pose_.estimate_head_pose(xy, angles) != 0) return;
    pitch_ = angles.at<float>(0);
    yaw_ = angles.at<float>(1);
    roll_ = angles.at<float>(2);
    orientation_valid_ = fitted && std::isfinite(pitch_) && std::isfinite(yaw_) && std::isfinite(roll_) &&
                         std::isfinite(fit_pitch_) && std::isfinite(fit_yaw_) && std::isfinite(fit_roll_);
}

int KVFaceTrackNet::load_uncertainty_table(const EncryptedModel& model, std::vector<double>& table) {
    std::string text;
    if (!decrypt_text_resource(model, text)) {
        KV_ERROR(tag_.c_str(), "UNABLE TO DECRYPT MODEL BUFFER");
        return 1;
    }
    if (!facetrack::parse_uncertainty_table(text, table)) {
        KV_ERROR(tag_.c_str(), "UNCERTAINTY TABLE MUST HOLD %d NUMBERS", facetrack::kLandmarks);
        return 1;
    }
    return 0;
}

void KVFaceTrackNet::overlay() { overlay(frame_); }

void KVFaceTrackNet::overlay(cv::Mat& canvas) {
    if (!tracking_valid_ || canvas.empty() || points_.rows != facetrack::kLandmarks) return;
    update_region_flags();
    const cv::Scalar black(0, 0, 0, 255), white(255, 255, 255, 255), red(0, 0, 255, 255), green(0, 255, 0, 255);
    auto text = [&](const std::string& s, int x, int y) {
        cv::putText(canvas, s, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, 0.7, black, 4, cv::LINE_AA);
        cv::putText(canvas, s, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, 0.7, white, 2, cv::LINE_AA);
    };
    auto num = [](float v) {
        std::ostringstream os;
        os << v;
        return os.str();
    };
    text("HEAD YAW   " + num(yaw_), 40, 60);
    text("HEAD PITCH " + num(pitch_), 40, 100);
    text("HEAD ROLL  " + num(roll_), 40, 140);
    text("HEAD X " + num(head_x_), 40, 220);
    text("HEAD Y " + num(head_y_), 40, 260);
    text("HEAD Z " + num(head_z_), 40, 300);
    text("HEAD DLT YAW   " + num(fit_yaw_), 40, 380);
    text("HEAD DLT PITCH " + num(fit_pitch_), 40, 420);
    text("HEAD DLT ROLL  " + num(fit_roll_), 40, 460);
    if (crop_roll_ != 0.0f) {  // the turned cut the network saw
        std::vector<cv::Point> corners;
        for (const cv::Point2f c : {cv::Point2f(-1, -1), cv::Point2f(1, -1), cv::Point2f(1, 1), cv::Point2f(-1, 1)}) {
            const cv::Point2f p = facetrack::map_turned(c.x, c.y, net_box_, crop_roll_);
            corners.emplace_back(cvRound(p.x), cvRound(p.y));
        }
        cv::polylines(canvas, corners, true, black, 4);
        cv::polylines(canvas, corners, true, red, 2);
    } else {
        cv::rectangle(canvas, net_box_, black, 4);
        cv::rectangle(canvas, net_box_, red, 2);
    }
    text(std::string("VISIBILITY EYE LEFT   : ") + (regions_.left_eye ? "1" : "0"), 340, 60);
    text(std::string("VISIBILITY EYE RIGHT  : ") + (regions_.right_eye ? "1" : "0"), 340, 100);
    text(std::string("VISIBILITY MOUTH     : ") + (regions_.mouth() ? "1" : "0"), 340, 140);
    text(std::string("VISIBILITY NOSE       : ") + (regions_.nose() ? "1" : "0"), 340, 180);
    for (int i = 0; i < facetrack::kLandmarks; ++i) {
        const cv::Point p(static_cast<int>(points_.at<float>(i, 0)), static_cast<int>(points_.at<float>(i, 1)));
        cv::circle(canvas, p, 2, points_.at<float>(i, 3) > 0.7f ? red : green, cv::FILLED);
    }
}

int KVFaceTrackNet::point_localisation_test(const cv::Mat& face, const std::string& points_path,
                                            const std::string& scores_path) {
    std::ifstream pf(points_path), sf(scores_path);
    if (!pf || !sf || face.empty()) return 1;
    std::vector<float> xs, ys, scores;
    std::string line;
    while (std::getline(pf, line)) {
        std::istringstream ls(line);
        float x = 0, y = 0;
        if (ls >> x >> y) {
            xs.push_back(x);
            ys.push_back(y);
        }
    }
    while (std::getline(sf, line)) {
        std::istringstream ls(line);
        float s = 0;
        if (ls >> s) scores.push_back(s);
    }
    if (xs.size() != ys.size() || xs.size() != scores.size()) return 1;
    std::lock_guard<std::mutex> lock(mutex_);
    override_image_ = face.clone();
    return track();
}

// ---------------------------------------------------------------- KVFaceTrackNetMobileNetNIR

KVFaceTrackNetMobileNetNIR::KVFaceTrackNetMobileNetNIR()
    : net_(std::make_unique<KVONNXAPI>(KV_ONNX, KV_ONNX_PROVIDER_CPU)) {}

KVFaceTrackNetMobileNetNIR::~KVFaceTrackNetMobileNetNIR() {
    // The worker calls track(): stop it while this part of the object still exists.
    stop_worker();
}

int KVFaceTrackNetMobileNetNIR::init() {
    stop_worker();
    const EncryptedModel mean_table = models::face_tracking_uncertainty_mean_model();
    const EncryptedModel deviation_table = models::face_tracking_uncertainty_std_model();
    const EncryptedModel network = models::face_tracking_model();

    net_->set_nthreads(nthreads_);
    int rc = net_->init(network);
    if (rc != 0) return rc;
    rc = net_->get_noutputs(noutputs_);
    if (rc != 0) return rc;

    // The network must take one 1 x 3 x 224 x 224 input and give 68 x 2 positions, and, with three
    // or more outputs, 68 log-uncertainties and 68 occlusion scores.
    const size_t side = facetrack::kInputSide;
    size_t n_inputs = 0, size = 0;
    bool ok = net_->get_ninputs(n_inputs) == 0 && n_inputs == 1 && net_->get_input_tensor_size(0, size) == 0 &&
              size == 3 * side * side;
    ok = ok && (noutputs_ == 1 || noutputs_ >= 3);
    ok = ok && net_->get_output_tensor_size(0, size) == 0 && size == 2 * facetrack::kLandmarks;
    for (unsigned i = 1; ok && noutputs_ >= 3 && i < 3; ++i) {
        ok = net_->get_output_tensor_size(i, size) == 0 && size == static_cast<size_t>(facetrack::kLandmarks);
    }
    if (!ok) {
        KV_ERROR(tag_.c_str(), "LANDMARK NETWORK INTERFACE MISMATCH");
        return 1;
    }

    if (load_uncertainty_table(mean_table, uncertainty_mean_) != 0 ||
        load_uncertainty_table(deviation_table, uncertainty_deviation_) != 0) {
        return 1;
    }

    head_pose_.set_nthreads(nthreads_);
    head_pose_bound_ = head_pose_.init() == 0;

    start_worker();
    return 0;
}

void KVFaceTrackNetMobileNetNIR::print_model_info() { net_->print_model_info(); }

int KVFaceTrackNetMobileNetNIR::read_points(int& uncertain) {
    uncertain = 0;
    if (!prepare_frame_input()) {
        KV_ERROR(tag_.c_str(), "FACE TOO SMALL");
        return 1;
    }
    int rc = net_->set_input_tensor(0, tensor_.data());
    if (rc == 0) rc = net_->run();
    if (rc != 0) return rc;
    float* positions = nullptr;
    float* log_uncertainty = nullptr;
    float* occlusion = nullptr;
    rc = net_->get_output_tensor(0, positions);
    if (rc == 0 && noutputs_ >= 3) rc = net_->get_output_tensor(1, log_uncertainty);
    if (rc == 0 && noutputs_ >= 3) rc = net_->get_output_tensor(2, occlusion);
    if (rc != 0) return rc;
    if (!map_outputs(positions, log_uncertainty, occlusion)) {
        KV_ERROR(tag_.c_str(), "LANDMARK NETWORK GAVE NON-FINITE POSITIONS");
        points_.release();
        return 1;
    }
    uncertain =
        facetrack::count_high_uncertainty(points_, uncertainty_mean_, uncertainty_deviation_, sigma_multiplier_);
    return 0;
}

int KVFaceTrackNetMobileNetNIR::track() {
    box_from_caller_ = true;
    // The previous landmarks place the crop: this tracker's own valid track, or points seeded for
    // this frame (a face another tracker followed until the last frame). The box handed in is meant
    // for a detector's box (it is moved down and widened first): a box spanned by landmarks treated
    // that way crops too low, and the network then follows the face downwards off its place.
    const bool seeded = seeded_;
    seeded_ = false;
    const bool continued = tracking_valid_;  // this tracker read the last frame (seeded or not)
    crop_roll_ = 0.0f;
    if (track_bbox_ && (tracking_valid_ || seeded) && points_.rows == facetrack::kLandmarks) {
        face_box_ = facetrack::face_box_from_points(points_);
        box_from_caller_ = false;
        // The network reads level faces best: a face rolled in the frame is cut along its eye line.
        const float roll = facetrack::eye_line_roll(points_);
        if (std::isfinite(roll) && std::abs(roll) > level_roll_ && override_image_.empty()) crop_roll_ = roll;
    }
    if (min_face_diagonal_ != 0 && !tracking_valid_) {
        const float w = static_cast<float>(face_box_.width), h = static_cast<float>(face_box_.height);
        const int diagonal = static_cast<int>(std::sqrt(w * w + h * h));
        if (diagonal < static_cast<int>(min_face_diagonal_)) {
            KV_INFO(tag_.c_str(), "INSUFFICIENT FACE SIZE");
            return 1;
        }
    }
    tracking_valid_ = false;

    const cv::Size frame_size = frame_.empty() ? override_image_.size() : frame_.size();
    net_box_ = facetrack::net_box(face_box_, box_from_caller_, noutputs_, enlarge_percent_, frame_size);
    if (!override_image_.empty() && frame_.empty() && (net_box_.width <= 0 || net_box_.height <= 0)) {
        net_box_ = cv::Rect(0, 0, override_image_.cols, override_image_.rows);
    }
    // A face that keeps still keeps its cut: placed from the previous points, the cut of a still face
    // can move by a pixel or a fraction of a degree, read points that move it back, and swing so
    // between two or three places for as long as the face stays. A cut that would move by no more
    // than that stays where the track's last frame had it.
    if (continued && !box_from_caller_ &&
        facetrack::holds_cut(held_box_, held_roll_, net_box_, crop_roll_,
                             cv::Rect(0, 0, frame_size.width, frame_size.height))) {
        net_box_ = held_box_;
        crop_roll_ = held_roll_;
    }
    int uncertain = 0;
    int rc = read_points(uncertain);
    if (rc != 0) return rc;

    // A new track starts from the detector's upright box, and a face rolled in the frame reads worse
    // on an upright cut (steeply rolled, badly enough to lose the track at once). When the points just
    // read roll past the levelling threshold, the same frame is read again on the cut levelled along
    // their eye line, placed from them as the next frame's would be. A steep roll reads short on a cut
    // that is far from level, so the reading is levelled again while its roll still moves by more than
    // the threshold, at most kLevelPasses times. The last reading the network gave is the frame's
    // (points placed beyond the frame, or a failed run, end the passes), unless it loses a track the
    // upright reading held.
    if (box_from_caller_ && track_bbox_ && override_image_.empty()) {
        float roll = facetrack::eye_line_roll(points_);
        if (std::isfinite(roll) && std::abs(roll) > level_roll_) {
            const cv::Mat upright = points_.clone();
            const cv::Rect upright_box = net_box_;
            const int upright_uncertain = uncertain;
            // The last reading the network gave: the upright one, then each levelled one.
            cv::Mat kept = upright.clone();
            cv::Rect kept_box = upright_box;
            float kept_roll = 0.0f;
            for (int pass = 0; pass < kLevelPasses; ++pass) {
                net_box_ = facetrack::net_box(facetrack::face_box_from_points(kept), false, noutputs_, enlarge_percent_,
                                              frame_size);
                // Points placed wholly beyond the frame leave nothing to cut.
                if (net_box_.width <= 0 || net_box_.height <= 0 ||
                    (net_box_ & cv::Rect(0, 0, frame_size.width, frame_size.height)).empty()) {
                    break;
                }
                crop_roll_ = roll;
                int levelled_uncertain = 0;
                if (read_points(levelled_uncertain) != 0) break;
                points_.copyTo(kept);
                kept_box = net_box_;
                kept_roll = roll;
                uncertain = levelled_uncertain;
                const float again = facetrack::eye_line_roll(points_);
                if (!std::isfinite(again) || std::abs(again - roll) <= level_roll_) break;
                roll = again;
            }
            const int limit = static_cast<int>(thresh_high_uncertainty_);
            if (uncertain >= limit && upright_uncertain < limit) {
                // Levelled, the face was lost where the upright reading held it.
                upright.copyTo(kept);
                kept_box = upright_box;
                kept_roll = 0.0f;
                uncertain = upright_uncertain;
            }
            points_ = kept;
            net_box_ = kept_box;
            crop_roll_ = kept_roll;
        }
    }
    if (uncertain >= static_cast<int>(thresh_high_uncertainty_)) return 1;  // track lost

    tracking_valid_ = true;
    // Only a cut placed from points is held (a new track's first cut comes from the detector's box),
    // and only from the track's second such cut on: the first ones still move towards the face.
    placed_cuts_ = box_from_caller_ || !continued ? 0 : placed_cuts_ + 1;
    held_box_ = placed_cuts_ >= 2 ? net_box_ : cv::Rect();
    held_roll_ = crop_roll_;
    points66_ = facetrack::to_66(points_);
    try {
        resolve_head_pose();
    } catch (const std::exception& e) {
        KV_ERROR(tag_.c_str(), "FACE TRACKING FAILURE");
        KV_ERROR(tag_.c_str(), "%s", e.what());
        orientation_valid_ = false;
        position_valid_ = false;
        return 1;
    }
    return 0;
}

}  // namespace tvk
