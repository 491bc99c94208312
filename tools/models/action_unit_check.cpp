// Checks of the action-unit network's face mesh: does the mesh inside the network see the face
// the way it was trained to see it?
//
//   kv_action_unit_check framing   <mesh.onnx> <set>...
//   kv_action_unit_check agreement [--max-point-error E] <parts.onnx> <mesh.onnx> <blendshapes.onnx> <set>...
//   kv_action_unit_check units     [--brightness F] [--turn DEG] [--mesh] [--lids] <network.onnx> <set>...
//
// <set> is an imglab XML file of 68-point annotations (dlib's example faces) or a folder of
// NAME.jpg + NAME.pts files (68 lines "x y").
//
// The reference: the mesh run the way its own pipeline runs it, on a square region of the frame
// turned level by the outer eye corners (mesh points 33 and 263) and 1.5 times the larger side of
// the box around its 478 points (started from the annotated points, refined four times from the mesh's
// own points). Both modes align every face the way the action-unit component does (its own code,
// from the annotated nose tip and outer eye corners) and build the component's 128 x 128 crop.
//
// framing    prints where the reference region lands in the component's crop: its centre and side
//            in crop pixels (edge coordinates, 0..128) and its turn against the crop, mean, median
//            and spread over the faces. The network pads and scales the crop to that region.
// agreement  runs the network with its inner outputs (action_units.py parts) on the component's
//            crop and compares with the reference run mapped into the crop: the mean distance of the
//            478 points (and of the 146 the blendshape network reads) over the distance of the outer
//            eye corners, the face-presence scores of both runs, and the blendshape coefficients
//            (the reference's from the blendshape network on the reference points), beside how much
//            the reference's own coefficients change when its region moves by 2 % and grows by 3 %.
//            With --max-point-error the exit code is 1 when the mean point error exceeds E or the
//            mean face presence in the network falls below 0.9.
// units      prints the network's 18 outputs for every face (one line per face: image, then the
//            values) and, for the parts network, the 52 coefficients on a second line. The frame
//            can be darkened (pixel values times F) or turned by DEG degrees about the face's
//            nose tip (its points with it) first. --mesh adds a line with the parts network's 478
//            points ("<image> mesh x y z ..."), --lids one with the annotated lids' opening of each
//            eye ("<image> lids L R": the distances of points 37-41 and 38-40, and of 43-47 and
//            44-46, averaged, over the distance of the outer eye corners 36 and 45).
#include <onnxruntime_cxx_api.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "components/KVActionUnitNet.h"
#include "dlib_faces.h"

namespace {

constexpr int kMeshSide = 256;
constexpr int kMeshPoints = 478;
constexpr int kLeftEyeOuter = 33, kRightEyeOuter = 263;
constexpr float kRoiScale = 1.5f;

// The 146 mesh points the blendshape network reads, in its input order.
const int kBlendshapePoints[146] = {
    0,   1,   4,   5,   6,   7,   8,   10,  13,  14,  17,  21,  33,  37,  39,  40,  46,  52,  53,  54,  55,
    58,  61,  63,  65,  66,  67,  70,  78,  80,  81,  82,  84,  87,  88,  91,  93,  95,  103, 105, 107, 109,
    127, 132, 133, 136, 144, 145, 146, 148, 149, 150, 152, 153, 154, 155, 157, 158, 159, 160, 161, 162, 163,
    168, 172, 173, 176, 178, 181, 185, 191, 195, 197, 234, 246, 249, 251, 263, 267, 269, 270, 276, 282, 283,
    284, 285, 288, 291, 293, 295, 296, 297, 300, 308, 310, 311, 312, 314, 317, 318, 321, 323, 324, 332, 334,
    336, 338, 356, 361, 362, 365, 373, 374, 375, 377, 378, 379, 380, 381, 382, 384, 385, 386, 387, 388, 389,
    390, 397, 398, 400, 402, 405, 409, 415, 454, 466, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477};

struct Face {
    std::string image;
    std::vector<cv::Point2f> points;  // 68, frame pixel indices
};

std::vector<Face> load_set(const std::string& path) {
    std::vector<Face> faces;
    for (const auto& img : kvtools::readFaces(path, 1.0f))  // .pts files count pixels from 1
        for (const auto& face : img.faces) faces.push_back({img.path, face.parts});
    return faces;
}

class Net {
public:
    Net(Ort::Env& env, const std::string& path) : session_(env, path.c_str(), options()) {
        Ort::AllocatorWithDefaultOptions alloc;
        for (size_t i = 0; i < session_.GetInputCount(); ++i) {
            in_names_.push_back(session_.GetInputNameAllocated(i, alloc).get());
            in_shapes_.push_back(session_.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape());
        }
        for (size_t i = 0; i < session_.GetOutputCount(); ++i)
            out_names_.push_back(session_.GetOutputNameAllocated(i, alloc).get());
    }
    // One float input; every output flattened.
    std::vector<std::vector<float>> run(std::vector<float> input) {
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), in_shapes_[0].data(),
                                                        in_shapes_[0].size());
        std::vector<const char*> ins{in_names_[0].c_str()}, outs;
        for (auto& n : out_names_) outs.push_back(n.c_str());
        auto result = session_.Run(Ort::RunOptions{nullptr}, ins.data(), &in, 1, outs.data(), outs.size());
        std::vector<std::vector<float>> out;
        for (auto& v : result) {
            const float* d = v.GetTensorData<float>();
            out.emplace_back(d, d + v.GetTensorTypeAndShapeInfo().GetElementCount());
        }
        return out;
    }
    const std::vector<std::string>& outputs() const { return out_names_; }

private:
    static Ort::SessionOptions options() {
        Ort::SessionOptions o;
        o.SetIntraOpNumThreads(1);
        o.SetInterOpNumThreads(1);
        return o;
    }
    Ort::Session session_;
    std::vector<std::string> in_names_, out_names_;
    std::vector<std::vector<int64_t>> in_shapes_;
};

// A square region of the frame, edge coordinates (pixel i covers [i, i + 1]).
struct Roi {
    cv::Point2d centre;
    double side = 0, angle = 0;  // angle: radians, the region's x axis against the frame's
};

cv::Point2d rotate(cv::Point2d p, double a) {
    return {p.x * std::cos(a) - p.y * std::sin(a), p.x * std::sin(a) + p.y * std::cos(a)};
}

// The region the mesh's pipeline places around a set of points (frame edge coordinates).
Roi roi_around(const std::vector<cv::Point2d>& pts, cv::Point2d left_eye, cv::Point2d right_eye) {
    const double a = std::atan2(right_eye.y - left_eye.y, right_eye.x - left_eye.x);
    double x0 = 1e18, x1 = -1e18, y0 = 1e18, y1 = -1e18;
    for (const auto& p : pts) {
        const cv::Point2d q = rotate(p, -a);
        x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    }
    return {rotate({(x0 + x1) / 2, (y0 + y1) / 2}, a), kRoiScale * std::max(x1 - x0, y1 - y0), a};
}

// The mesh on a region: 478 points in frame edge coordinates and the presence logit.
struct MeshRun {
    std::vector<cv::Point2d> frame_points;
    std::vector<float> raw;  // 478 x 3, mesh input pixels
    float presence = 0;
};

MeshRun mesh_on_roi(Net& mesh, const cv::Mat& frame, const Roi& r) {
    // Mesh input index j -> frame index: c + R((j + 0.5) S / 256 - S / 2) - 0.5.
    const double k = r.side / kMeshSide, c = std::cos(r.angle), s = std::sin(r.angle);
    const double ox = 0.5 * k - r.side / 2, oy = ox;
    cv::Mat M = (cv::Mat_<double>(2, 3) << k * c, -k * s, r.centre.x + c * ox - s * oy - 0.5, k * s, k * c,
                 r.centre.y + s * ox + c * oy - 0.5);
    cv::Mat crop;
    cv::warpAffine(frame, crop, M, cv::Size(kMeshSide, kMeshSide), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    std::vector<float> input(3 * kMeshSide * kMeshSide);
    for (int y = 0; y < kMeshSide; ++y)
        for (int x = 0; x < kMeshSide; ++x) {
            const cv::Vec3b px = crop.at<cv::Vec3b>(y, x);
            for (int ch = 0; ch < 3; ++ch)
                input[static_cast<size_t>(ch * kMeshSide * kMeshSide + y * kMeshSide + x)] = px[2 - ch] / 255.0f;
        }
    auto out = mesh.run(input);
    MeshRun m;
    m.raw = out[0];
    m.presence = out[1][0];
    for (int i = 0; i < kMeshPoints; ++i) {
        const cv::Point2d u(m.raw[3 * i] * k - r.side / 2, m.raw[3 * i + 1] * k - r.side / 2);
        m.frame_points.push_back(r.centre + rotate(u, r.angle));
    }
    return m;
}

// The reference run: the mesh on its own region, refined from the annotated points.
MeshRun reference_run(Net& mesh, const cv::Mat& frame, const Face& f) {
    std::vector<cv::Point2d> pts;
    for (const auto& p : f.points) pts.emplace_back(p.x + 0.5, p.y + 0.5);
    Roi r = roi_around(pts, pts[36], pts[45]);
    MeshRun m;
    for (int it = 0; it < 5; ++it) {
        m = mesh_on_roi(mesh, frame, r);
        r = roi_around(m.frame_points, m.frame_points[kLeftEyeOuter], m.frame_points[kRightEyeOuter]);
    }
    return m;
}

// The component's alignment of a face: frame index -> crop edge coordinates (0..128), and the crop.
struct Alignment {
    cv::Matx23d frame_to_crop;
    std::vector<float> tensor;
};

bool align(const cv::Mat& frame, const Face& f, Alignment& a) {
    tvk::KVActionUnitNet net;
    cv::Mat pts(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i) pts.at<float>(i, 0) = f.points[i].x, pts.at<float>(i, 1) = f.points[i].y;
    net.set_face_points(pts);
    net.set_image(frame);
    if (net.extract_road_volume_features() != 0) return false;
    a.tensor = net.input_tensor();
    // The same similarity the component fits (its reference points and anchors).
    const cv::Mat X = (cv::Mat_<float>(3, 2) << 132.53399658203125f, 122.74669647216797f, 79.16079711914062f,
                       87.03759765625f, 176.83920288085938f, 87.03759765625f);
    const cv::Mat Y = (cv::Mat_<float>(3, 2) << f.points[30].x, f.points[30].y, f.points[36].x, f.points[36].y,
                       f.points[45].x, f.points[45].y);
    cv::Mat T, t;
    float s = 0;
    if (tvk::procrustes_impl(X, Y, T, t, s) != 0) return false;
    const double fct = static_cast<double>(tvk::KVActionUnitNet::kInputSide) / tvk::KVActionUnitNet::kWindowSide;
    const double w0 = tvk::KVActionUnitNet::kWindowOrigin;
    // crop edge = (M p + 0.5 - 24) f
    a.frame_to_crop =
        cv::Matx23d(s * T.at<float>(0, 0) * fct, s * T.at<float>(1, 0) * fct, (t.at<float>(0, 0) + 0.5 - w0) * fct,
                    s * T.at<float>(0, 1) * fct, s * T.at<float>(1, 1) * fct, (t.at<float>(0, 1) + 0.5 - w0) * fct);
    return true;
}

cv::Point2d apply(const cv::Matx23d& M, cv::Point2d p_edge) {
    const cv::Point2d p(p_edge.x - 0.5, p_edge.y - 0.5);  // edge -> index
    return {M(0, 0) * p.x + M(0, 1) * p.y + M(0, 2), M(1, 0) * p.x + M(1, 1) * p.y + M(1, 2)};
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double mean() const { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
    double median() const {
        if (v.empty()) return 0;
        auto w = v;
        std::nth_element(w.begin(), w.begin() + w.size() / 2, w.end());
        return w[w.size() / 2];
    }
    double spread() const {
        const double m = mean();
        double s = 0;
        for (double x : v) s += (x - m) * (x - m);
        return v.size() > 1 ? std::sqrt(s / (v.size() - 1)) : 0;
    }
    double quantile(double q) const {
        if (v.empty()) return 0;
        auto w = v;
        std::sort(w.begin(), w.end());
        return w[std::min(w.size() - 1, static_cast<size_t>(q * w.size()))];
    }
};

void print(const char* name, const Stats& s, const char* unit) {
    std::printf("%s: %.4f %s (median %.4f, spread %.4f, 10%% %.4f, 90%% %.4f, %zu faces)\n", name, s.mean(), unit,
                s.median(), s.spread(), s.quantile(0.1), s.quantile(0.9), s.v.size());
}

std::vector<Face> load_sets(int argc, char** argv, int first) {
    std::vector<Face> faces;
    for (int i = first; i < argc; ++i) {
        auto f = load_set(argv[i]);
        faces.insert(faces.end(), f.begin(), f.end());
    }
    return faces;
}

int framing(int argc, char** argv) {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "kv_action_unit_check");
    Net mesh(env, argv[2]);
    Stats cx, cy, side, turn, presence;
    for (const Face& f : load_sets(argc, argv, 3)) {
        const cv::Mat frame = cv::imread(f.image, cv::IMREAD_COLOR);
        Alignment a;
        if (frame.empty() || !align(frame, f, a)) continue;
        const MeshRun m = reference_run(mesh, frame, f);
        const Roi r = roi_around(m.frame_points, m.frame_points[kLeftEyeOuter], m.frame_points[kRightEyeOuter]);
        const cv::Point2d c = apply(a.frame_to_crop, r.centre);
        const double scale = std::hypot(a.frame_to_crop(0, 0), a.frame_to_crop(1, 0));
        const double crop_angle = std::atan2(a.frame_to_crop(1, 0), a.frame_to_crop(0, 0));
        cx.add(c.x);
        cy.add(c.y);
        side.add(r.side * scale);
        turn.add((r.angle + crop_angle) * 180.0 / CV_PI);
        presence.add(sigmoid(m.presence));
    }
    print("roi_centre_x", cx, "crop px");
    print("roi_centre_y", cy, "crop px");
    print("roi_side", side, "crop px");
    print("roi_turn", turn, "degrees");
    print("reference_presence", presence, "");
    return cx.v.empty() ? 1 : 0;
}

int agreement(int argc, char** argv) {
    double max_error = -1;
    int first = 2;
    if (argc > 3 && std::string(argv[2]) == "--max-point-error") {
        max_error = std::atof(argv[3]);
        first = 4;
    }
    if (argc < first + 4) throw std::runtime_error("agreement needs three networks and a face set");
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "kv_action_unit_check");
    Net parts(env, argv[first]), mesh(env, argv[first + 1]), blend(env, argv[first + 2]);
    const auto& names = parts.outputs();
    auto index_of = [&](const std::string& n) {
        return static_cast<size_t>(std::find(names.begin(), names.end(), n) - names.begin());
    };
    const size_t i_mesh = index_of("mesh"), i_presence = index_of("presence"), i_blend = index_of("blendshapes");
    if (i_mesh >= names.size() || i_presence >= names.size() || i_blend >= names.size()) {
        std::cerr
            << "the network has no outputs mesh, presence and blendshapes (write it with action_units.py parts)\n";
        return 2;
    }
    Stats all, read, pres_crop, pres_ref, coef, coef_max, jitter, jitter_max;
    std::vector<Stats> per_coef(52), per_jitter(52);
    // The blendshape network's coefficients on a mesh run's points.
    auto coefficients_of = [&](const MeshRun& run) {
        std::vector<float> in;
        for (int i : kBlendshapePoints) in.push_back(run.raw[3 * i]), in.push_back(run.raw[3 * i + 1]);
        return blend.run(in)[0];
    };
    // Coefficients against the reference's (the first, "neutral", left out): each one's
    // difference, their mean and their largest.
    auto compare_coefficients = [](const std::vector<float>& coefs, const std::vector<float>& reference,
                                   std::vector<Stats>& each, Stats& mean, Stats& largest) {
        double sum = 0, mx = 0;
        for (int k = 1; k < 52; ++k) {
            const double d = std::abs(coefs[k] - reference[k]);
            each[k].add(d);
            sum += d;
            mx = std::max(mx, d);
        }
        mean.add(sum / 51);
        largest.add(mx);
    };
    for (const Face& f : load_sets(argc, argv, first + 3)) {
        const cv::Mat frame = cv::imread(f.image, cv::IMREAD_COLOR);
        Alignment a;
        if (frame.empty() || !align(frame, f, a)) continue;
        const MeshRun ref = reference_run(mesh, frame, f);
        const auto out = parts.run(a.tensor);
        const std::vector<float>& pts = out[i_mesh];  // 478 x 3, crop edge coordinates
        std::vector<cv::Point2d> ref_crop;
        for (const auto& p : ref.frame_points) ref_crop.push_back(apply(a.frame_to_crop, p));
        const double eyes = cv::norm(ref_crop[kLeftEyeOuter] - ref_crop[kRightEyeOuter]);
        double e_all = 0, e_read = 0;
        for (int i = 0; i < kMeshPoints; ++i) e_all += cv::norm(cv::Point2d(pts[3 * i], pts[3 * i + 1]) - ref_crop[i]);
        for (int i : kBlendshapePoints) e_read += cv::norm(cv::Point2d(pts[3 * i], pts[3 * i + 1]) - ref_crop[i]);
        all.add(e_all / kMeshPoints / eyes);
        read.add(e_read / 146 / eyes);
        pres_crop.add(sigmoid(out[i_presence][0]));
        pres_ref.add(sigmoid(ref.presence));
        const std::vector<float> ref_coef = coefficients_of(ref);
        compare_coefficients(out[i_blend], ref_coef, per_coef, coef, coef_max);
        // The mesh's own spread: its region moved by 2 % of its side and made 3 % larger.
        Roi moved = roi_around(ref.frame_points, ref.frame_points[kLeftEyeOuter], ref.frame_points[kRightEyeOuter]);
        moved.centre += rotate({0.02 * moved.side, 0.02 * moved.side}, moved.angle);
        moved.side *= 1.03;
        const MeshRun other = mesh_on_roi(mesh, frame, moved);
        compare_coefficients(coefficients_of(other), ref_coef, per_jitter, jitter, jitter_max);
    }
    print("mesh_point_error", all, "of eye-corner distance");
    print("blendshape_point_error", read, "of eye-corner distance");
    print("presence_in_network", pres_crop, "");
    print("presence_reference", pres_ref, "");
    print("coefficient_difference", coef, "");
    print("coefficient_difference_largest", coef_max, "");
    print("reference_moved_coefficient_difference", jitter, "");
    print("reference_moved_coefficient_difference_largest", jitter_max, "");
    for (int k = 1; k < 52; ++k)
        std::printf("coefficient_%d_difference: %.4f (90%% %.4f; reference moved %.4f)\n", k, per_coef[k].mean(),
                    per_coef[k].quantile(0.9), per_jitter[k].mean());
    if (all.v.empty()) return 1;
    return max_error >= 0 && (all.mean() > max_error || pres_crop.mean() < 0.9) ? 1 : 0;
}

int units(int argc, char** argv) {
    double brightness = 1.0, turn = 0.0;
    bool with_mesh = false, with_lids = false;
    int first = 2;
    while (first + 1 < argc && std::string(argv[first]).rfind("--", 0) == 0) {
        const std::string opt = argv[first];
        if (opt == "--mesh" || opt == "--lids") {
            (opt == "--mesh" ? with_mesh : with_lids) = true;
            ++first;
            continue;
        }
        if (opt == "--brightness")
            brightness = std::atof(argv[first + 1]);
        else if (opt == "--turn")
            turn = std::atof(argv[first + 1]);
        else
            throw std::runtime_error("unknown option " + opt);
        first += 2;
    }
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "kv_action_unit_check");
    Net net(env, argv[first]);
    int n = 0;
    for (Face f : load_sets(argc, argv, first + 1)) {
        cv::Mat frame = cv::imread(f.image, cv::IMREAD_COLOR);
        if (frame.empty()) continue;
        if (brightness != 1.0) frame.convertTo(frame, -1, brightness);
        if (turn != 0.0) {
            const cv::Mat R = cv::getRotationMatrix2D(f.points[30], turn, 1.0);
            cv::Mat turned;
            cv::warpAffine(frame, turned, R, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            frame = turned;
            std::vector<cv::Point2f> moved;
            cv::transform(f.points, moved, R);
            f.points = moved;
        }
        Alignment a;
        if (frame.empty() || !align(frame, f, a)) continue;
        const auto out = net.run(a.tensor);
        std::printf("%s", f.image.c_str());
        for (float v : out[0]) std::printf(" %.4f", v);
        std::printf("\n");
        for (size_t k = 1; k < out.size(); ++k) {
            if (net.outputs()[k] == "blendshapes") {
                std::printf("%s coefficients", f.image.c_str());
                for (float v : out[k]) std::printf(" %.4f", v);
                std::printf("\n");
            } else if (net.outputs()[k] == "mesh" && with_mesh) {
                std::printf("%s mesh", f.image.c_str());
                for (float v : out[k]) std::printf(" %.3f", v);
                std::printf("\n");
            }
        }
        if (with_lids) {
            // The annotated lids' opening of each eye (36-41, 42-47): the mean distance of the two lid
            // pairs over the outer eye corners' distance.
            auto d = [&](int i, int j) { return cv::norm(f.points[i] - f.points[j]); };
            const double eyes = d(36, 45);
            std::printf("%s lids %.5f %.5f\n", f.image.c_str(), (d(37, 41) + d(38, 40)) / 2 / eyes,
                        (d(43, 47) + d(44, 46)) / 2 / eyes);
        }
        ++n;
    }
    return n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        Ort::InitApi();
        if (mode == "framing" && argc >= 4) return framing(argc, argv);
        if (mode == "agreement" && argc >= 6) return agreement(argc, argv);
        if (mode == "units" && argc >= 4) return units(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kv_action_unit_check: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: kv_action_unit_check framing <mesh.onnx> <set>...\n"
                 "       kv_action_unit_check agreement [--max-point-error E] <parts.onnx> <mesh.onnx> "
                 "<blendshapes.onnx> <set>...\n"
                 "       kv_action_unit_check units [--brightness F] [--turn DEG] [--mesh] [--lids] <network.onnx> "
                 "<set>...\n";
    return 2;
}
