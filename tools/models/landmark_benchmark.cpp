// Landmark benchmark of the library's own pipeline: our face detector finds the annotated
// faces, our landmark tracker (through the shared library, so with the networks the library
// embeds) places the 68 points, and the mean point error normalised by the outer-eye-corner
// distance is taken against the annotations, with the share of faces above 0.10 and the
// error per region.
//
//   kv_landmark_benchmark [--max-error E] [--max-share-above S] [--max-lost N] [--scale S] [--pts-offset D]
//                         [--rotate A] [--level-roll D] <faces.xml | folder>...
//
// A source is an imglab XML list (dlib's example faces) or a folder of photographs with .pts
// files (--pts-offset is subtracted from their coordinates). With --max-error the exit code
// is 1 when the main figure exceeds E; with --max-share-above, when the share of faces above
// 0.10 exceeds S; with --max-lost, when the tracker drops more than N faces.
//
// With --rotate each photograph is first turned by A degrees about its centre (positive:
// clockwise on the screen, so the angle of an eye line in the picture, y down, grows by A), on a
// canvas that keeps all of it (black around it), and its annotations with it: a tilted head, as in
// real footage. The first frame starts from the detector's upright box (read again on the cut
// levelled along its points when they roll past D degrees); the next two are cut along the eye line
// of the points before when they roll past D degrees (--level-roll D; the tracker's default is 3,
// and 180 keeps every cut upright).
//
// The detector keeps only faces with a diagonal of 141 pixels or more; dlib's example faces are
// about 50 pixels, so those photographs are enlarged (--scale 3, bilinear) first and the points
// mapped back to the photograph before they are compared.
//
// Per face the tracker runs as on a still video: frame 1 crops from the detector's box,
// frames 2 and 3 from the previous frame's points. "first_frame" is frame 1's error; the
// main figure is frame 3's. Faces whose track the tracker drops (its uncertainty rule) are
// counted apart. The time is the tracker's whole step per frame (network, 3-D fit and head
// pose), on one thread.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "components/KVFaceDetectAPI.h"
#include "components/KVFaceTrackNetAPI.h"
#include "dlib_faces.h"

namespace {

int kScale = 1;

// The photograph turned by degrees about its centre on a canvas that holds all of it; transform
// becomes the map from the photograph's pixels to the canvas's.
cv::Mat rotatePhoto(const cv::Mat& photo, double degrees, cv::Mat& transform) {
    const cv::Point2f centre((photo.cols - 1) * 0.5f, (photo.rows - 1) * 0.5f);
    // OpenCV turns counter-clockwise for a positive angle (y down).
    transform = cv::getRotationMatrix2D(centre, -degrees, 1.0);
    const cv::Rect2f bounds =
        cv::RotatedRect(centre, cv::Size2f(photo.size()), static_cast<float>(degrees)).boundingRect2f();
    const int cols = static_cast<int>(std::ceil(bounds.width)), rows = static_cast<int>(std::ceil(bounds.height));
    transform.at<double>(0, 2) += (cols - 1) * 0.5 - centre.x;
    transform.at<double>(1, 2) += (rows - 1) * 0.5 - centre.y;
    cv::Mat out;
    cv::warpAffine(photo, out, transform, cv::Size(cols, rows), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    return out;
}

// The face's points turned with the photograph; its box keeps its size about its turned centre.
void rotateFace(kvtools::AnnotatedFace& face, const cv::Mat& transform) {
    cv::transform(face.parts, face.parts, transform);
    std::vector<cv::Point2f> centre{
        cv::Point2f(face.box.x + face.box.width * 0.5f, face.box.y + face.box.height * 0.5f)};
    cv::transform(centre, centre, transform);
    face.box.x = cvRound(centre[0].x - face.box.width * 0.5f);
    face.box.y = cvRound(centre[0].y - face.box.height * 0.5f);
}

int matchFace(const std::vector<tvk::KVBoundingBox>& boxes, const cv::Rect& annotated) {
    int best = -1;
    double bestIou = 0.3;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const cv::Rect b(boxes[i].x / kScale, boxes[i].y / kScale, boxes[i].width / kScale, boxes[i].height / kScale);
        const double inter = (b & annotated).area();
        const double iou = inter / (b.area() + annotated.area() - inter);
        if (iou >= bestIou) {
            bestIou = iou;
            best = static_cast<int>(i);
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    double maxError = -1, maxShare = -1;
    long maxLost = -1;
    float offset = 0.0f;
    double rotate = 0.0;
    double levelRoll = -1.0;
    std::vector<std::string> sources;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--max-error" && a + 1 < argc) {
            maxError = std::atof(argv[++a]);
        } else if (arg == "--max-share-above" && a + 1 < argc) {
            maxShare = std::atof(argv[++a]);
        } else if (arg == "--max-lost" && a + 1 < argc) {
            maxLost = std::atol(argv[++a]);
        } else if (arg == "--scale" && a + 1 < argc) {
            kScale = std::max(1, std::atoi(argv[++a]));
        } else if (arg == "--pts-offset" && a + 1 < argc) {
            offset = static_cast<float>(std::atof(argv[++a]));
        } else if (arg == "--rotate" && a + 1 < argc) {
            rotate = std::atof(argv[++a]);
        } else if (arg == "--level-roll" && a + 1 < argc) {
            levelRoll = std::atof(argv[++a]);
        } else if (arg.rfind("--", 0) == 0) {
            sources.clear();  // an unknown option (or one without its value): the usage below
            break;
        } else {
            sources.push_back(arg);
        }
    }
    if (sources.empty()) {
        std::cerr << "usage: kv_landmark_benchmark [--max-error E] [--max-share-above S] [--max-lost N] [--scale S] "
                     "[--pts-offset D] [--rotate A] [--level-roll D] <faces.xml | folder>...\n";
        return 2;
    }
    tvk::KVFaceDetectAPI detector;
    detector.set_nthreads(1);
    detector.set_largest_face_enabled(false);
    detector.set_maximum_number_faces(100);
    if (detector.init() != 0) {
        std::cerr << "face detector failed to initialise\n";
        return 1;
    }
    tvk::KVFaceTrackNetAPI tracker;
    tracker.set_nthreads(1);
    if (levelRoll >= 0) tracker.set_level_roll(static_cast<float>(levelRoll));
    if (tracker.init() != 0) {
        std::cerr << "landmark tracker failed to initialise\n";
        return 1;
    }
    kvtools::ErrorStats first, settled;
    double ms = 0;
    size_t missed = 0, lost = 0, steps = 0;
    bool warm = false;
    for (const auto& source : sources) {
        for (auto img : kvtools::readFaces(source, offset)) {
            cv::Mat photo = cv::imread(img.path, cv::IMREAD_COLOR);
            if (photo.empty()) {
                std::cerr << "cannot read " << img.path << "\n";
                return 1;
            }
            if (rotate != 0.0) {
                cv::Mat transform;
                photo = rotatePhoto(photo, rotate, transform);
                for (auto& face : img.faces) rotateFace(face, transform);
            }
            cv::Mat big = photo;
            if (kScale > 1) cv::resize(photo, big, photo.size() * kScale, 0, 0, cv::INTER_LINEAR);
            tvk::KVFaceDetection found;
            detector.reset();
            const int rc = detector.detect(static_cast<std::uint16_t>(big.cols), static_cast<std::uint16_t>(big.rows),
                                           3, big.data, found);
            for (const auto& face : img.faces) {
                const int m = rc == 0 ? matchFace(found.boxes, face.box) : -1;
                if (m < 0) {
                    if (std::getenv("KV_BENCH_VERBOSE"))
                        std::printf("missed: %s face at %d,%d (%dx%d)\n", img.path.c_str(), face.box.x, face.box.y,
                                    face.box.width, face.box.height);
                    if (std::getenv("KV_BENCH_VERBOSE"))
                        for (const auto& b : found.boxes)
                            std::printf("  found %d,%d %dx%d (image %dx%d)\n", b.x, b.y, b.width, b.height, big.cols,
                                        big.rows);
                    ++missed;
                    continue;
                }
                const tvk::KVBoundingBox& b = found.boxes[static_cast<size_t>(m)];
                tracker.reset();
                tracker.set_face_coordinates(static_cast<std::int16_t>(b.x), static_cast<std::int16_t>(b.y),
                                             static_cast<std::int16_t>(b.width), static_cast<std::int16_t>(b.height));
                std::vector<cv::Point2f> pts;
                bool valid = true;
                for (int frame = 1; frame <= 3 && valid; ++frame) {
                    tvk::KVFacePoints points;
                    tvk::KVFaceOrientation orientation;
                    tvk::KVFacePosition position;
                    const auto t0 = std::chrono::steady_clock::now();
                    tracker.set_image(static_cast<std::uint16_t>(big.cols), static_cast<std::uint16_t>(big.rows), 3,
                                      big.data);
                    tracker.get_predictions(points, orientation, position);
                    // The very first step (the runtime's warm-up) is not timed.
                    if (warm) {
                        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                        ++steps;
                    }
                    warm = true;
                    valid = points.valid && points.x_68.size() == 68;
                    if (!valid) break;
                    pts.clear();
                    const float s = static_cast<float>(kScale);
                    for (size_t i = 0; i < 68; ++i)
                        pts.emplace_back((points.x_68[i] + 0.5f) / s - 0.5f, (points.y_68[i] + 0.5f) / s - 0.5f);
                    if (frame == 1) first.add(pts, face.parts);
                }
                if (!valid) {
                    if (std::getenv("KV_BENCH_VERBOSE"))
                        std::printf("lost: %s face at %d,%d\n", img.path.c_str(), face.box.x, face.box.y);
                    ++lost;
                    continue;
                }
                if (std::getenv("KV_BENCH_VERBOSE"))
                    std::printf("face: %s at %d,%d settled %.4f\n", img.path.c_str(), face.box.x, face.box.y,
                                kvtools::normalisedError(pts, face.parts));
                settled.add(pts, face.parts);
            }
        }
    }
    std::printf("ours_faces: %zu (missed by the detector: %zu, track lost: %zu)\n", settled.faces, missed, lost);
    std::printf("ours_normalised_mean_error_first_frame: %.4f\n", first.mean());
    std::printf("ours_normalised_mean_error: %.4f\n", settled.mean());
    std::printf("ours_share_above_0.10: %.4f (%zu faces)\n", settled.share_above(), settled.above);
    for (size_t r = 0; r < kvtools::regions().size(); ++r)
        std::printf("ours_error_%s: %.4f\n", kvtools::regions()[r].name, settled.region_mean(r));
    for (size_t r = 0; r < kvtools::regions().size(); ++r) {
        const cv::Point2d d = settled.region_signed_mean(r);
        std::printf("ours_signed_error_x_%s: %+.4f\n", kvtools::regions()[r].name, d.x);
        std::printf("ours_signed_error_y_%s: %+.4f\n", kvtools::regions()[r].name, d.y);
    }
    std::printf("ours_tracker_ms_per_face: %.2f ms\n", steps ? ms / static_cast<double>(steps) : 0.0);
    if (settled.faces == 0) return 1;
    if (maxError >= 0 && settled.mean() > maxError) return 1;
    if (maxLost >= 0 && lost > static_cast<size_t>(maxLost)) return 1;
    return maxShare >= 0 && settled.share_above() > maxShare ? 1 : 0;
}
