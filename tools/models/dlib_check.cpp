// dlib's own 68-point pipeline, the reference the landmark benchmark measures ours against.
//
//   kv_dlib_check reference <predictor.dat> [--pts-offset D] <faces.xml | folder of .jpg + .pts>...
//       dlib's frontal-face detector (image upsampled once) and its shape predictor on the
//       detector's box for each annotated face; prints the normalised mean error against the
//       annotations, the share of faces above 0.10, the error per region and the milliseconds
//       per face of the predictor. A face is matched to the detection that overlaps its box most
//       (intersection over union at least 0.3); unmatched faces are counted as missed.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "dlib_faces.h"

namespace {

// Scores a dlib landmark predictor against annotated faces and times it. The main function turns
// the arguments into a model path, a source list and an offset, then hands them to reference,
// which runs detection, box matching and prediction image by image. Each frame is converted twice:
// the colour copy feeds the detector, the grey copy the predictor. Matched faces accumulate in one
// ErrorStats, printed after the last source; exceptions end up in main, which returns 1.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Grey is the plain average of the three channels, not a weighted luma, rounded down: (10, 20, 61)
// gives 91 / 3 = 30. Changing the formula changes the predictor's input and so the reported
// errors.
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
            // OpenCV's colour load stores blue first, so the channels are swapped here to red,
            // green, blue.
            g[y][x] = dlib::rgb_pixel(p[2], p[1], p[0]);
        }
    return g;
}

// Returns an index into dets, or -1 when no overlap reaches the threshold. Detections are not
// marked as used, so two annotated faces may match the same one; on a tie the later detection
// wins.
int matchFace(const std::vector<cv::Rect>& dets, const cv::Rect& box) {
    int best = -1;
    double bestIou = 0.3;
    for (size_t i = 0; i < dets.size(); ++i) {
        const double inter = (dets[i] & box).area();
        // The union is both areas minus the shared part. Two 100x100 boxes shifted by 50 pixels
        // share 5000 of 15000, about 0.33, and match; shifted by 60 they share 4000 of 16000,
        // 0.25, and do not.
        const double iou = inter / (dets[i].area() + box.area() - inter);
        if (iou >= bestIou) {
            bestIou = iou;
            best = static_cast<int>(i);
        }
    }
    return best;
}

int reference(const std::string& datPath, const std::vector<std::string>& sources, float offset) {
    dlib::shape_predictor sp;
    dlib::deserialize(datPath) >> sp;
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    kvtools::ErrorStats stats;
    double spMs = 0;
    size_t missed = 0;
    bool warm = false;
    for (const auto& source : sources) {
        for (const auto& img : kvtools::readFaces(source, offset)) {
            const cv::Mat frame = cv::imread(img.path, cv::IMREAD_COLOR);
            if (frame.empty()) throw std::runtime_error("cannot read image " + img.path);
            dlib::array2d<dlib::rgb_pixel> rgb = toDlibRgb(frame);
            const auto grey = toDlibGrey(frame);
            dlib::array2d<dlib::rgb_pixel> up;
            const dlib::pyramid_down<2> pyr;
            dlib::pyramid_up(rgb, up, pyr);
            std::vector<dlib::rectangle> found = detector(up);
            std::vector<cv::Rect> dets;
            for (auto& r : found) {
                // Detection ran on the doubled image, so the box is mapped back to frame pixels.
                // Writing through the reference updates found too, which keeps it parallel to dets
                // and lets one index serve both.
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
                // Runs once per program run, so first-call costs stay out of the average.
                if (!warm) (void)sp(grey, found[static_cast<size_t>(m)]);  // warm-up, not timed
                warm = true;
                const double t0 = nowMs();
                const auto det = sp(grey, found[static_cast<size_t>(m)]);
                spMs += nowMs() - t0;
                std::vector<cv::Point2f> pts;
                for (unsigned long i = 0; i < det.num_parts(); ++i)
                    pts.emplace_back(static_cast<float>(det.part(i).x()), static_cast<float>(det.part(i).y()));
                // add reads points 0 to 67 of both lists, so the loaded model must produce 68
                // parts.
                stats.add(pts, face.parts);
            }
        }
    }
    std::printf("dlib_faces: %zu (missed by the detector: %zu)\n", stats.faces, missed);
    std::printf("dlib_normalised_mean_error: %.4f\n", stats.mean());
    std::printf("dlib_share_above_0.10: %.4f (%zu faces)\n", stats.share_above(), stats.above);
    for (size_t r = 0; r < kvtools::regions().size(); ++r)
        std::printf("dlib_error_%s: %.4f\n", kvtools::regions()[r].name, stats.region_mean(r));
    // Signed errors expose a constant shift: opposite deviations cancel, and a positive y means
    // the prediction lies below the annotation.
    for (size_t r = 0; r < kvtools::regions().size(); ++r) {
        const cv::Point2d d = stats.region_signed_mean(r);
        std::printf("dlib_signed_error_x_%s: %+.4f\n", kvtools::regions()[r].name, d.x);
        std::printf("dlib_signed_error_y_%s: %+.4f\n", kvtools::regions()[r].name, d.y);
    }
    std::printf("dlib_predictor_ms_per_face: %.3f ms\n", stats.faces ? spMs / static_cast<double>(stats.faces) : 0.0);
    // A run without a single matched face counts as a failure.
    return stats.faces ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The min keeps the range valid even when argc is 0.
        std::vector<std::string> rest(argv + std::min(argc, 1), argv + argc);
        if (rest.size() >= 3 && rest[0] == "reference") {
            float offset = 0.0f;
            std::vector<std::string> sources;
            for (size_t i = 2; i < rest.size(); ++i) {
                if (rest[i] == "--pts-offset" && i + 1 < rest.size()) {
                    offset = std::stof(rest[++i]);
                } else {
                    sources.push_back(rest[i]);
                }
            }
            // Called after all arguments are parsed, so the offset covers every .pts folder
            // wherever the option stood; XML lists ignore it.
            return reference(rest[1], sources, offset);
        }
        std::cerr << "usage: kv_dlib_check reference <predictor.dat> [--pts-offset D] <faces.xml | folder>...\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kv_dlib_check: " << e.what() << "\n";
        return 1;
    }
}
