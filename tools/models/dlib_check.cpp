// Checks and reference figures for the landmark network converted from dlib's
// shape predictor.
//
//   kv_dlib_check verify <model.onnx> <predictor.dat> <faces.xml>...
//       Runs the network and dlib's predictor on the same 224 x 224 crops (the
//       tracker's crop around each annotated face) and compares the points. The
//       network's face box (its "face_box" metadata) must lie on whole pixels for an
//       exact comparison. Exit code 1 when a point differs by more than 0.01 pixel.
//   kv_dlib_check mapping <predictor.dat> <faces.xml | image>...
//       Measures where dlib's frontal-face detector box lies inside the tracker's
//       crop (the square the tracker derives from the landmarks), as fractions of the
//       crop side; prints per-face values and their means.
//   kv_dlib_check reference <predictor.dat> <faces.xml>...
//       dlib's own pipeline: frontal-face detector (image upsampled once) and shape
//       predictor; prints the normalised mean error against the annotations and the
//       milliseconds per face.
//   kv_dlib_check crops <model.onnx> <faces.xml>...
//       Runs the network on the tracker's crop around each annotated face (the crop
//       it would place from the previous frame's landmarks) and prints the error.
//   kv_dlib_check calibrate <model.onnx> <mean table> <deviation table> <faces.xml>...
//       Writes the two uncertainty tables (per point mean and deviation of the
//       uncertainty on the faces the network follows well).
//   kv_dlib_check loss <model.onnx> <mean table> <deviation table> <faces.xml | image>...
//       Counts how often the tracker's lost-track rule fires on the annotated faces and
//       on a grid of crops of images without faces; exit code 1 when it fires on more
//       than one face in ten or on fewer than half of the crops.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <onnxruntime_cxx_api.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <fstream>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dlib_faces.h"
#include "dlib_predictor_io.h"

namespace {

using kvtools::AnnotatedImage;

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Network {
public:
    explicit Network(const std::string& path) : env_(ORT_LOGGING_LEVEL_WARNING, "kv_dlib_check") {
        Ort::SessionOptions opts;
        opts.SetIntraOpNumThreads(1);
        opts.SetInterOpNumThreads(1);
        session_ = std::make_unique<Ort::Session>(env_, path.c_str(), opts);
        Ort::AllocatorWithDefaultOptions alloc;
        auto meta = session_->GetModelMetadata();
        auto value = meta.LookupCustomMetadataMapAllocated("face_box", alloc);
        if (value) faceBox_ = value.get();
        for (size_t i = 0; i < session_->GetOutputCount(); ++i)
            outputNames_.push_back(session_->GetOutputNameAllocated(i, alloc).get());
    }

    // Runs the network; returns the three outputs (points, log-uncertainty, occlusion).
    std::vector<std::vector<float>> run(std::vector<float>& input) {
        const std::int64_t shape[4] = {1, 3, 224, 224};
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
        const char* inName = "input";
        std::vector<const char*> outs;
        for (const auto& n : outputNames_) outs.push_back(n.c_str());
        auto result = session_->Run(Ort::RunOptions{nullptr}, &inName, &in, 1, outs.data(), outs.size());
        std::vector<std::vector<float>> r;
        for (auto& v : result) {
            const float* d = v.GetTensorData<float>();
            r.emplace_back(d, d + v.GetTensorTypeAndShapeInfo().GetElementCount());
        }
        return r;
    }

    const std::string& faceBox() const { return faceBox_; }

private:
    Ort::Env env_;
    std::unique_ptr<Ort::Session> session_;
    std::vector<std::string> outputNames_;
    std::string faceBox_;
};

std::vector<AnnotatedImage> readAll(const std::vector<std::string>& xmls) {
    std::vector<AnnotatedImage> all;
    for (const auto& x : xmls) {
        auto v = kvtools::readFaceList(x);
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

cv::Mat readImage(const std::string& path) {
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    if (m.empty()) throw std::runtime_error("cannot read image " + path);
    return m;
}

dlib::array2d<unsigned char> toDlibGrey(const cv::Mat& bgr) {
    dlib::array2d<unsigned char> g(bgr.rows, bgr.cols);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            g[y][x] = static_cast<unsigned char>((static_cast<unsigned>(p[0]) + p[1] + p[2]) / 3);
        }
    return g;
}

dlib::array2d<dlib::rgb_pixel> toDlibRgb(const cv::Mat& bgr) {
    dlib::array2d<dlib::rgb_pixel> g(bgr.rows, bgr.cols);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            g[y][x] = dlib::rgb_pixel(p[2], p[1], p[0]);
        }
    return g;
}

std::vector<cv::Point2f> partsOf(const dlib::full_object_detection& d) {
    std::vector<cv::Point2f> v;
    for (unsigned long i = 0; i < d.num_parts(); ++i)
        v.emplace_back(static_cast<float>(d.part(i).x()), static_cast<float>(d.part(i).y()));
    return v;
}

int verify(const std::string& modelPath, const std::string& datPath, const std::vector<std::string>& xmls) {
    Network net(modelPath);
    double box[4];
    if (std::sscanf(net.faceBox().c_str(), "%lf,%lf,%lf,%lf", &box[0], &box[1], &box[2], &box[3]) != 4) {
        std::cerr << "model has no face_box metadata\n";
        return 2;
    }
    bool integral = true;
    for (double v : box) integral = integral && std::abs(v - std::round(v)) < 1e-9;
    const dlib::rectangle rect(std::lround(box[0]), std::lround(box[1]), std::lround(box[2]), std::lround(box[3]));

    dlib::shape_predictor sp;
    dlib::deserialize(datPath) >> sp;
    const kvtools::PredictorMembers members = kvtools::readPredictorMembers(datPath);
    const dlib::point_transform_affine toImage = dlib::impl::unnormalizing_tform(rect);

    double worst = 0, sum = 0;
    size_t count = 0, faces = 0, roundingDiffs = 0;
    for (const auto& img : readAll(xmls)) {
        const cv::Mat frame = readImage(img.path);
        for (const auto& face : img.faces) {
            const cv::Rect nb = kvtools::clipToFrame(kvtools::netBoxFromPoints(face.parts), frame.size());
            if (nb.width <= 0 || nb.height <= 0) continue;
            cv::Mat crop;
            std::vector<float> input = kvtools::networkInput(frame, nb, crop);
            const auto out = net.run(input);
            const dlib::array2d<unsigned char> grey = toDlibGrey(crop);
            std::vector<std::pair<unsigned long, double>> feats;
            const dlib::full_object_detection det = sp(grey, rect, feats);
            // dlib rounds its points to whole pixels; rebuild the exact shape from the leaves it chose.
            dlib::matrix<float, 0, 1> shape = members.initial_shape;
            size_t f = 0;
            for (const auto& forest : members.forests)
                for (const auto& tree : forest) {
                    shape += tree.leaf_values[feats[f].first - f * tree.num_leaves()];
                    ++f;
                }
            for (unsigned long i = 0; i < det.num_parts(); ++i) {
                const dlib::vector<double, 2> ref = toImage(dlib::vector<double, 2>(shape(2 * i), shape(2 * i + 1)));
                const double ux = (out[0][2 * i] + 1.0) * 112.0;
                const double uy = (out[0][2 * i + 1] + 1.0) * 112.0;
                const double d = std::hypot(ux - ref.x(), uy - ref.y());
                worst = std::max(worst, d);
                sum += d;
                ++count;
                if (std::lround(std::floor(ux + 0.5)) != det.part(i).x() || std::lround(std::floor(uy + 0.5)) != det.part(i).y())
                    ++roundingDiffs;
            }
            ++faces;
        }
    }
    std::printf("faces: %zu\n", faces);
    std::printf("max_point_difference: %.6f px\n", worst);
    std::printf("mean_point_difference: %.6f px\n", count ? sum / static_cast<double>(count) : 0.0);
    std::printf("points_rounding_differently: %zu of %zu\n", roundingDiffs, count);
    if (!integral) {
        std::printf("note: the model's face box is not on whole pixels; the comparison is approximate\n");
        return 0;
    }
    return worst <= 0.01 && faces > 0 ? 0 : 1;
}

struct Fractions {
    double l, t, r, b;
};

Fractions boxInCrop(const cv::Rect& crop, const dlib::rectangle& box) {
    // Pixel centres: index coordinate v lies at (v + 0.5 - origin) / side of the crop.
    const double s = crop.width;
    return {(box.left() + 0.5 - crop.x) / s, (box.top() + 0.5 - crop.y) / s, (box.right() + 0.5 - crop.x) / s,
            (box.bottom() + 0.5 - crop.y) / s};
}

int mapping(const std::string& datPath, const std::vector<std::string>& inputs) {
    dlib::shape_predictor sp;
    dlib::deserialize(datPath) >> sp;
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    std::vector<Fractions> all;
    size_t reproduced = 0, annotated = 0;
    auto add = [&](const std::string& label, const std::vector<cv::Point2f>& parts, const dlib::rectangle& box) {
        const cv::Rect nb = kvtools::netBoxFromPoints(parts);
        const Fractions f = boxInCrop(nb, box);
        all.push_back(f);
        std::printf("%s %.4f %.4f %.4f %.4f\n", label.c_str(), f.l, f.t, f.r, f.b);
    };
    for (const auto& in : inputs) {
        if (in.size() > 4 && in.substr(in.size() - 4) == ".xml") {
            for (const auto& img : kvtools::readFaceList(in)) {
                const cv::Mat frame = readImage(img.path);
                const auto grey = toDlibGrey(frame);
                for (const auto& face : img.faces) {
                    const dlib::rectangle box(face.box.x, face.box.y, face.box.x + face.box.width - 1,
                                              face.box.y + face.box.height - 1);
                    // The annotations are this predictor's output on this box: check that first.
                    const auto parts = partsOf(sp(grey, box));
                    ++annotated;
                    if (parts == face.parts) ++reproduced;
                    add(img.path.substr(img.path.find_last_of('/') + 1), face.parts, box);
                }
            }
        } else {
            const cv::Mat frame = readImage(in);
            dlib::array2d<dlib::rgb_pixel> rgb = toDlibRgb(frame);
            dlib::array2d<dlib::rgb_pixel> up;
            const dlib::pyramid_down<2> pyr;
            dlib::pyramid_up(rgb, up, pyr);
            const auto grey = toDlibGrey(frame);
            for (const auto& det : detector(up)) {
                const dlib::rectangle box = pyr.rect_down(det);
                add(in.substr(in.find_last_of('/') + 1), partsOf(sp(grey, box)), box);
            }
        }
    }
    if (all.empty()) return 1;
    auto stat = [&](double Fractions::*m, const char* name) {
        std::vector<double> v;
        for (const auto& f : all) v.push_back(f.*m);
        const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
        double var = 0;
        for (double x : v) var += (x - mean) * (x - mean);
        std::sort(v.begin(), v.end());
        std::printf("box_%s: mean %.4f median %.4f sd %.4f\n", name, mean, v[v.size() / 2], std::sqrt(var / static_cast<double>(v.size())));
    };
    std::printf("faces: %zu (annotations reproduced by the predictor: %zu of %zu)\n", all.size(), reproduced, annotated);
    stat(&Fractions::l, "left");
    stat(&Fractions::t, "top");
    stat(&Fractions::r, "right");
    stat(&Fractions::b, "bottom");
    return 0;
}

// Matches a detection to an annotated face: the detection whose box overlaps the
// annotation's box most (intersection over union at least 0.3).
int matchFace(const std::vector<cv::Rect>& dets, const cv::Rect& box) {
    int best = -1;
    double bestIou = 0.3;
    for (size_t i = 0; i < dets.size(); ++i) {
        const double inter = (dets[i] & box).area();
        const double iou = inter / (dets[i].area() + box.area() - inter);
        if (iou >= bestIou) {
            bestIou = iou;
            best = static_cast<int>(i);
        }
    }
    return best;
}

int reference(const std::string& datPath, const std::vector<std::string>& xmls) {
    dlib::shape_predictor sp;
    dlib::deserialize(datPath) >> sp;
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    double errSum = 0, spMs = 0, detMs = 0;
    size_t faces = 0, missed = 0, images = 0;
    bool warm = false;
    for (const auto& img : readAll(xmls)) {
        const cv::Mat frame = readImage(img.path);
        dlib::array2d<dlib::rgb_pixel> rgb = toDlibRgb(frame);
        const auto grey = toDlibGrey(frame);
        double t0 = nowMs();
        dlib::array2d<dlib::rgb_pixel> up;
        const dlib::pyramid_down<2> pyr;
        dlib::pyramid_up(rgb, up, pyr);
        std::vector<dlib::rectangle> found = detector(up);
        detMs += nowMs() - t0;
        ++images;
        std::vector<cv::Rect> dets;
        for (auto& r : found) {
            r = pyr.rect_down(r);
            dets.emplace_back(static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()),
                              static_cast<int>(r.height()));
        }
        for (const auto& face : img.faces) {
            const int m = matchFace(dets, face.box);
            if (m < 0) {
                ++missed;
                continue;
            }
            if (!warm) (void)sp(grey, found[static_cast<size_t>(m)]);  // warm-up, not timed
            warm = true;
            t0 = nowMs();
            const auto det = sp(grey, found[static_cast<size_t>(m)]);
            spMs += nowMs() - t0;
            errSum += kvtools::normalisedError(partsOf(det), face.parts);
            ++faces;
        }
    }
    std::printf("dlib_faces: %zu (missed by the detector: %zu)\n", faces, missed);
    std::printf("dlib_normalised_mean_error: %.4f\n", faces ? errSum / static_cast<double>(faces) : 0.0);
    std::printf("dlib_predictor_ms_per_face: %.3f ms\n", faces ? spMs / static_cast<double>(faces) : 0.0);
    std::printf("dlib_detector_ms_per_image: %.1f ms\n", images ? detMs / static_cast<double>(images) : 0.0);
    return faces ? 0 : 1;
}

int crops(const std::string& modelPath, const std::vector<std::string>& xmls) {
    Network net(modelPath);
    double errSum = 0, inputErrSum = 0, ms = 0;
    size_t faces = 0;
    for (const auto& img : readAll(xmls)) {
        const cv::Mat frame = readImage(img.path);
        for (const auto& face : img.faces) {
            const cv::Rect nb = kvtools::clipToFrame(kvtools::netBoxFromPoints(face.parts), frame.size());
            cv::Mat crop;
            std::vector<float> input = kvtools::networkInput(frame, nb, crop);
            const double t0 = nowMs();
            const auto out = net.run(input);
            ms += nowMs() - t0;
            const auto pts = kvtools::pointsToFrame(out[0].data(), nb);
            const double e = kvtools::normalisedError(pts, face.parts);
            // The same in the network's own input pixels (no frame mapping).
            std::vector<cv::Point2f> inNet, refNet;
            for (int i = 0; i < 68; ++i) {
                inNet.emplace_back((out[0][2 * i] + 1.0f) * 112.0f, (out[0][2 * i + 1] + 1.0f) * 112.0f);
                refNet.emplace_back((face.parts[i].x - nb.x + 0.5f) * 224.0f / nb.width - 0.5f,
                                    (face.parts[i].y - nb.y + 0.5f) * 224.0f / nb.height - 0.5f);
            }
            inputErrSum += kvtools::normalisedError(inNet, refNet);
            float meanLog = 0;
            for (float v : out[1]) meanLog += v / 68.0f;
            std::printf("%s err %.4f mean_log_sigma %.3f\n", img.path.substr(img.path.find_last_of('/') + 1).c_str(), e, meanLog);
            errSum += e;
            ++faces;
        }
    }
    std::printf("crop_faces: %zu\n", faces);
    std::printf("crop_normalised_mean_error: %.4f\n", faces ? errSum / static_cast<double>(faces) : 0.0);
    std::printf("crop_normalised_mean_error_in_network_pixels: %.4f\n", faces ? inputErrSum / static_cast<double>(faces) : 0.0);
    std::printf("network_ms_per_face: %.3f ms\n", faces ? ms / static_cast<double>(faces) : 0.0);
    return 0;
}

// Uncertainty tables: per point the mean and the standard deviation of the uncertainty
// (exp of the network's second output) over the faces the network follows well (error
// in its own input below 0.05), on the tracker's crops around the annotated faces. Each face
// is seen as a tracked face is: level and tilted by 15 degrees either way (the photograph
// turned about the face's centre), in the crop the tracker places from its last points, in
// one a tenth larger, and in the one it places from a detector's box (the annotation's box,
// which is dlib's detector's, moved with the face).
int calibrate(const std::string& modelPath, const std::string& meanPath, const std::string& devPath,
              const std::vector<std::string>& xmls) {
    Network net(modelPath);
    std::vector<std::vector<double>> rows;
    for (const auto& img : readAll(xmls)) {
        const cv::Mat photo = readImage(img.path);
        for (const auto& annotated : img.faces) {
            cv::Point2f centre(0, 0);
            for (const auto& p : annotated.parts) centre += p * (1.0f / 68.0f);
            for (const double degrees : {0.0, -15.0, 15.0}) {
                cv::Mat frame = photo;
                std::vector<cv::Point2f> parts = annotated.parts;
                if (degrees != 0.0) {
                    // Points turn by +degrees (clockwise on screen): OpenCV's angle is the opposite.
                    const cv::Mat m = cv::getRotationMatrix2D(centre, -degrees, 1.0);
                    cv::warpAffine(photo, frame, m, photo.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
                    cv::transform(annotated.parts, parts, m);
                }
                cv::Point2f moved(0, 0);
                for (const auto& p : parts) moved += p * (1.0f / 68.0f);
                cv::Rect detected = annotated.box;
                detected.x += static_cast<int>(std::lround(moved.x - centre.x));
                detected.y += static_cast<int>(std::lround(moved.y - centre.y));
                for (const int view : {0, 1, 2}) {
                    cv::Rect nb = kvtools::netBoxFromPoints(parts);
                    if (view == 1) {
                        const int side = static_cast<int>(std::lround(nb.width * 1.1));
                        nb = cv::Rect(nb.x + (nb.width - side) / 2, nb.y + (nb.height - side) / 2, side, side);
                    } else if (view == 2) {
                        nb = kvtools::netBoxFromDetection(detected);
                    }
                    nb = kvtools::clipToFrame(nb, frame.size());
                    if (nb.width <= 0 || nb.height <= 0) continue;
                    cv::Mat crop;
                    std::vector<float> input = kvtools::networkInput(frame, nb, crop);
                    const auto out = net.run(input);
                    std::vector<cv::Point2f> inNet, refNet;
                    for (int i = 0; i < 68; ++i) {
                        inNet.emplace_back((out[0][2 * i] + 1.0f) * 112.0f, (out[0][2 * i + 1] + 1.0f) * 112.0f);
                        refNet.emplace_back((parts[i].x - nb.x + 0.5f) * 224.0f / nb.width - 0.5f,
                                            (parts[i].y - nb.y + 0.5f) * 224.0f / nb.height - 0.5f);
                    }
                    if (kvtools::normalisedError(inNet, refNet) >= 0.05) continue;
                    std::vector<double> u;
                    for (int i = 0; i < 68; ++i) u.push_back(std::exp(static_cast<double>(out[1][i])));
                    rows.push_back(u);
                }
            }
        }
    }
    if (rows.size() < 10) {
        std::cerr << "too few well-followed faces for the tables (" << rows.size() << ")\n";
        return 1;
    }
    std::vector<double> mean(68, 0.0), sd(68, 0.0);
    for (const auto& r : rows)
        for (int i = 0; i < 68; ++i) mean[i] += r[i] / static_cast<double>(rows.size());
    for (const auto& r : rows)
        for (int i = 0; i < 68; ++i) sd[i] += (r[i] - mean[i]) * (r[i] - mean[i]) / static_cast<double>(rows.size());
    // One number per line, CR LF, as the tracker reads its tables.
    std::ofstream m(meanPath, std::ios::binary | std::ios::trunc), d(devPath, std::ios::binary | std::ios::trunc);
    char buf[64];
    for (int i = 0; i < 68; ++i) {
        std::snprintf(buf, sizeof buf, "%.9g\r\n", mean[i]);
        m << buf;
        std::snprintf(buf, sizeof buf, "%.9g\r\n", std::sqrt(sd[i]));
        d << buf;
    }
    if (!m || !d) {
        std::cerr << "cannot write the tables\n";
        return 1;
    }
    std::printf("uncertainty tables from %zu views of the faces\n", rows.size());
    return 0;
}

// How many points the tracker would count as highly uncertain (uncertainty above mean +
// 4 deviations of the tables) on faces and on square crops of images without faces.
int lossRate(const std::string& modelPath, const std::string& meanPath, const std::string& devPath,
             const std::vector<std::string>& inputs) {
    Network net(modelPath);
    auto readTable = [](const std::string& path) {
        std::ifstream in(path);
        std::vector<double> v;
        double x;
        while (in >> x) v.push_back(x);
        if (v.size() != 68) throw std::runtime_error(path + ": expected 68 numbers");
        return v;
    };
    const auto mean = readTable(meanPath), dev = readTable(devPath);
    auto count = [&](const cv::Mat& frame, const cv::Rect& box) {
        cv::Mat crop;
        std::vector<float> input = kvtools::networkInput(frame, box, crop);
        const auto out = net.run(input);
        int n = 0;
        for (int i = 0; i < 68; ++i) n += mean[i] + 4.0 * dev[i] < std::exp(static_cast<double>(out[1][i])) ? 1 : 0;
        return n;
    };
    size_t faces = 0, faceLost = 0, crops = 0, cropLost = 0;
    int faceMax = 0;
    for (const auto& in : inputs) {
        if (in.size() > 4 && in.substr(in.size() - 4) == ".xml") {
            for (const auto& img : kvtools::readFaceList(in)) {
                const cv::Mat frame = readImage(img.path);
                for (const auto& face : img.faces) {
                    const int n = count(frame, kvtools::clipToFrame(kvtools::netBoxFromPoints(face.parts), frame.size()));
                    faceMax = std::max(faceMax, n);
                    ++faces;
                    faceLost += n >= 52 ? 1 : 0;
                }
            }
        } else {
            const cv::Mat frame = readImage(in);
            const int side = std::min(frame.cols, frame.rows);
            // A fixed grid of crops of three sizes.
            for (int k = 2; k <= 4; ++k) {
                const int s = side * 2 / k;
                for (int y = 0; y + s <= frame.rows; y += s / 2)
                    for (int x = 0; x + s <= frame.cols; x += s / 2) {
                        ++crops;
                        cropLost += count(frame, cv::Rect(x, y, s, s)) >= 52 ? 1 : 0;
                    }
            }
        }
    }
    std::printf("faces: %zu, lost: %zu, most uncertain points on a face: %d\n", faces, faceLost, faceMax);
    std::printf("crops without faces: %zu, lost: %zu (%.1f %%)\n", crops, cropLost,
                crops ? 100.0 * static_cast<double>(cropLost) / static_cast<double>(crops) : 0.0);
    // A face's track must hold (at most one face in ten lost on a single frame) and a crop
    // without a face must lose it on most frames.
    const bool ok = 10 * faceLost <= faces && 2 * cropLost >= crops;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Ort::InitApi();
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
        if (mode == "verify" && rest.size() >= 3)
            return verify(rest[0], rest[1], {rest.begin() + 2, rest.end()});
        if (mode == "mapping" && rest.size() >= 2) return mapping(rest[0], {rest.begin() + 1, rest.end()});
        if (mode == "reference" && rest.size() >= 2) return reference(rest[0], {rest.begin() + 1, rest.end()});
        if (mode == "crops" && rest.size() >= 2) return crops(rest[0], {rest.begin() + 1, rest.end()});
        if (mode == "calibrate" && rest.size() >= 4)
            return calibrate(rest[0], rest[1], rest[2], {rest.begin() + 3, rest.end()});
        if (mode == "loss" && rest.size() >= 4) return lossRate(rest[0], rest[1], rest[2], {rest.begin() + 3, rest.end()});
        std::cerr << "usage: kv_dlib_check verify <model.onnx> <predictor.dat> <faces.xml>...\n"
                     "       kv_dlib_check mapping <predictor.dat> <faces.xml | image>...\n"
                     "       kv_dlib_check reference <predictor.dat> <faces.xml>...\n"
                     "       kv_dlib_check crops <model.onnx> <faces.xml>...\n"
                     "       kv_dlib_check calibrate <model.onnx> <mean table out> <deviation table out> <faces.xml>...\n"
                     "       kv_dlib_check loss <model.onnx> <mean table> <deviation table> <faces.xml | image>...\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kv_dlib_check: " << e.what() << "\n";
        return 1;
    }
}
