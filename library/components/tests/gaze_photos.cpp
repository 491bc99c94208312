// dlib's detector and predictor and the trained head-pose network for the gaze tests (gaze_photos.h).
#include "gaze_photos.h"

#include <cmath>
#include <map>

#ifdef KV_TEST_DLIB_PREDICTOR
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#endif

#ifdef KV_TEST_TRAINED_HEAD_POSE
#include "kv_gaze_photo_models.h"
#include "runtime/KVONNXAPI.h"
#endif

namespace kvtest {

// Where the predictor is built in, an empty result with why_not untouched means that no face was
// found; where it isn't, why_not carries the reason. The pixels are read as cv::Vec3b, so bgr must
// be 8-bit with three channels.
std::vector<PhotoFace> dlib_faces(const cv::Mat& bgr, [[maybe_unused]] std::string& why_not) {
    std::vector<PhotoFace> out;
#ifdef KV_TEST_DLIB_PREDICTOR
    // Both statics are set up on the first call and reused, so the model file is read once rather
    // than for each photograph.
    static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    static dlib::shape_predictor predictor = [] {
        dlib::shape_predictor p;
        dlib::deserialize(KV_TEST_DLIB_PREDICTOR) >> p;
        return p;
    }();
    dlib::array2d<dlib::rgb_pixel> image(bgr.rows, bgr.cols);
    for (int r = 0; r < bgr.rows; ++r)
        for (int c = 0; c < bgr.cols; ++c) {
            const cv::Vec3b& p = bgr.at<cv::Vec3b>(r, c);
            // OpenCV stores blue first while rgb_pixel takes red first, hence the reversed
            // indices.
            image[r][c] = dlib::rgb_pixel(p[2], p[1], p[0]);
        }
    for (const dlib::rectangle& r : detector(image)) {
        const dlib::full_object_detection shape = predictor(image, r);
        PhotoFace f;
        // A dlib rectangle includes its right and bottom edges, so left 10 and right 19 give width
        // 10, which is what cv::Rect expects.
        f.box = cv::Rect(static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()),
                         static_cast<int>(r.height()));
        for (unsigned i = 0; i < shape.num_parts(); ++i) {
            f.x.push_back(static_cast<float>(shape.part(i).x()));
            f.y.push_back(static_cast<float>(shape.part(i).y()));
        }
        out.push_back(std::move(f));
    }
#else
    (void)bgr;
    why_not = "dlib (libdlib-dev) or its 68-point shape predictor (libdlib-data) was not found by the build";
#endif
    return out;
}

bool trained_head_angles(const std::vector<float>& x, const std::vector<float>& y, HeadAngles& out,
                         std::string& why_not) {
#ifdef KV_TEST_TRAINED_HEAD_POSE
    static tvk::KVONNXAPI net;
    // The result of init is kept for the whole process: after a failed load, every later call
    // returns false without trying again.
    static const int bound = net.init(tvk::models::test_head_pose_trained_model());
    if (bound != 0 || x.size() != 68 || y.size() != 68) {
        why_not = "the trained head-pose network did not load";
        return false;
    }
    // The nose tip at the origin, the outer eye corners one unit apart: 68 x, then 68 y.
    const double d = std::hypot(double(x[36]) - x[45], double(y[36]) - y[45]) + 1.1920928955078125e-7;
    std::array<float, 136> in{};
    for (size_t i = 0; i < 68; ++i) {
        // Both axes are divided by the same d, which keeps the face's proportions: with the eye
        // corners 100 pixels apart, a point 30 pixels right of the nose tip reads about 0.3. The
        // tiny term added to d avoids a division by zero when the corners coincide.
        in[i] = static_cast<float>((x[i] - x[30]) / d);
        in[68 + i] = static_cast<float>((y[i] - y[30]) / d);
    }
    float* angles = nullptr;
    // The short-circuit keeps the order input, run, output, and out is written only after all
    // three succeed.
    if (net.set_input_tensor(0, in.data()) != 0 || net.run() != 0 || net.get_output_tensor(0, angles) != 0) {
        why_not = "the trained head-pose network did not run";
        return false;
    }
    out.pitch = angles[0];
    out.yaw = angles[1];
    return true;
#else
    (void)x;
    (void)y;
    (void)out;
    why_not = "the trained head-pose network is not built (KV_USE_CONVERTED_MODELS is off)";
    return false;
#endif
}

// The outputs must be other vectors than the inputs, because they are zeroed before the inputs are
// read. y needs at least as many entries as x.
void mirror_points(const std::vector<float>& x, const std::vector<float>& y, int width, std::vector<float>& mx,
                   std::vector<float>& my) {
    static const std::map<int, int> pairs = [] {
        std::map<int, int> m;
        const int p[][2] = {{0, 16},  {1, 15},  {2, 14},  {3, 13},  {4, 12},  {5, 11},  {6, 10},  {7, 9},
                            {17, 26}, {18, 25}, {19, 24}, {20, 23}, {21, 22}, {31, 35}, {32, 34}, {36, 45},
                            {37, 44}, {38, 43}, {39, 42}, {40, 47}, {41, 46}, {48, 54}, {49, 53}, {50, 52},
                            {55, 59}, {56, 58}, {60, 64}, {61, 63}, {65, 67}};
        // Each pair is entered in both directions. Points on the face's midline (8, 27 to 30, 33,
        // 51, 57, 62, 66) have no entry and keep their own index.
        for (const auto& q : p) {
            m[q[0]] = q[1];
            m[q[1]] = q[0];
        }
        return m;
    }();
    mx.assign(x.size(), 0.0f);
    my.assign(y.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        const auto it = pairs.find(static_cast<int>(i));
        const size_t from = it == pairs.end() ? i : static_cast<size_t>(it->second);
        // In a frame 640 wide, with point 45 at x 400, mirrored point 36 lands at 639 - 400 = 239.
        mx[i] = static_cast<float>(width - 1) - x[from];
        my[i] = y[from];
    }
}

std::vector<float> set66(const std::vector<float>& v) {
    std::vector<float> out;
    // The order is kept, so indices below 60 stay as they are, 61 to 63 become 60 to 62, and 65 to
    // 67 become 63 to 65.
    for (size_t i = 0; i < v.size(); ++i)
        if (i != 60 && i != 64) out.push_back(v[i]);
    return out;
}

}  // namespace kvtest
