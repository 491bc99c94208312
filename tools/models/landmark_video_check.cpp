// Video checks of the library's landmark pipeline (detector and tracker through the shared
// library, so with the networks it embeds).
//
//   kv_landmark_video_check leave|turn <face photo> <x,y,width,height | all> <background photo> <work folder>
//
// Writes a 320 x 240, 25 fps video with FFmpeg and reads it back with OpenCV. The face photo
// (the given region of it, scaled to the frame's height) stands on the background photo.
//   leave: still for 30 frames, then it slides out to the left, 12 pixels a frame, and the
//          background stays alone for 15 more frames. Our detector gives the first frame's box;
//          from then on the tracker follows its own points. Passes when every frame until the
//          face starts to leave is tracked and the track is dropped no later than five frames
//          after the face (the box of its first tracked points) has wholly left the picture.
//   turn:  15 frames of the photo, then 15 of its mirror image (the head turned the other way),
//          twice. As in the engine, a frame without a track goes to the detector, whose box
//          starts a new track. Passes when the median head yaw of the plain frames and that of
//          the mirrored frames have opposite signs, each at least 5 degrees from zero, and at
//          least three quarters of the frames are tracked.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "components/KVFaceDetectAPI.h"
#include "components/KVFaceTrackNetAPI.h"

namespace {

constexpr int kWidth = 320, kHeight = 240, kStep = 12, kAfter = 15;

float median(std::vector<float> v) {
    if (v.empty()) return 0.0f;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::string(argv[1]) != "leave" && std::string(argv[1]) != "turn")) {
        std::cerr
            << "usage: kv_landmark_video_check leave|turn <face photo> <x,y,width,height | all> <background photo> "
               "<work folder>\n";
        return 2;
    }
    const bool turn = std::string(argv[1]) == "turn";
    ++argv;
    cv::Mat face = cv::imread(argv[1], cv::IMREAD_COLOR), background = cv::imread(argv[3], cv::IMREAD_COLOR);
    if (face.empty() || background.empty()) {
        std::cerr << "cannot read the photos\n";
        return 2;
    }
    if (std::string(argv[2]) != "all") {
        cv::Rect r;
        if (std::sscanf(argv[2], "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) != 4 ||
            (r & cv::Rect(0, 0, face.cols, face.rows)) != r || r.empty()) {
            std::cerr << "bad region " << argv[2] << "\n";
            return 2;
        }
        face = face(r).clone();
    }
    cv::resize(face, face, cv::Size(face.cols * kHeight / face.rows, kHeight), 0, 0,
               face.rows > kHeight ? cv::INTER_AREA : cv::INTER_CUBIC);
    cv::resize(background, background, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
    cv::Mat mirrored;
    cv::flip(face, mirrored, 1);

    // Frames: face left edge at x, or the mirror image.
    const int home = (kWidth - face.cols) / 2;
    std::vector<int> faceX;
    std::vector<bool> isMirror;
    if (turn) {
        for (int i = 0; i < 60; ++i) faceX.push_back(home), isMirror.push_back((i / 15) % 2 == 1);
    } else {
        for (int i = 0; i < 30; ++i) faceX.push_back(home), isMirror.push_back(false);
        for (int x = home - kStep; x + face.cols > 0; x -= kStep) faceX.push_back(x), isMirror.push_back(false);
        for (int i = 0; i < kAfter; ++i) faceX.push_back(-face.cols), isMirror.push_back(false);
    }

    const std::string video = std::string(argv[4]) + (turn ? "/kv_face_turns.mp4" : "/kv_face_leaves.mp4");
    const std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + " -r 25 -i - -c:v libx264 -pix_fmt yuv420p -crf 18 '" + video +
                            "'";
    FILE* pipe = popen(cmd.c_str(), "w");
    if (!pipe) {
        std::cerr << "cannot start ffmpeg\n";
        return 2;
    }
    for (size_t k = 0; k < faceX.size(); ++k) {
        cv::Mat frame = background.clone();
        const cv::Mat& src = isMirror[k] ? mirrored : face;
        const int x0 = std::max(0, faceX[k]), x1 = std::min(kWidth, faceX[k] + src.cols);
        if (x1 > x0) src(cv::Rect(x0 - faceX[k], 0, x1 - x0, kHeight)).copyTo(frame(cv::Rect(x0, 0, x1 - x0, kHeight)));
        fwrite(frame.data, 1, frame.total() * 3, pipe);
    }
    if (pclose(pipe) != 0) {
        std::cerr << "ffmpeg failed\n";
        return 2;
    }

    cv::VideoCapture cap(video);
    std::vector<cv::Mat> frames;
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
    if (frames.size() != faceX.size()) {
        std::cerr << "read " << frames.size() << " frames of " << faceX.size() << "\n";
        return 2;
    }

    tvk::KVFaceDetectAPI detector;
    tvk::KVFaceTrackNetAPI tracker;
    detector.set_nthreads(1);
    tracker.set_nthreads(1);
    if (detector.init() != 0 || tracker.init() != 0) {
        std::cerr << "detector or tracker failed to initialise\n";
        return 1;
    }
    auto detect = [&](const cv::Mat& frame) {
        tvk::KVFaceDetection found;
        if (detector.detect(kWidth, kHeight, 3, frame.data, found) != 0 || !found.valid) return false;
        tracker.reset();
        tracker.set_face_coordinates(
            static_cast<std::int16_t>(found.main_box.x), static_cast<std::int16_t>(found.main_box.y),
            static_cast<std::int16_t>(found.main_box.width), static_cast<std::int16_t>(found.main_box.height));
        return true;
    };
    if (!detect(frames[0])) {
        std::cerr << "no face found in the first frame\n";
        return 1;
    }

    std::vector<bool> tracked;
    std::vector<float> yawPlain, yawMirror;
    float faceLeft = 0, faceRight = 0;  // extent of the first tracked points, relative to the photo's left edge
    int droppedAt = -1;
    bool tracking = true;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (!tracking) {
            // leave: a dropped face stays dropped here (the detector would be asked, and finds
            // nothing once the face is gone); turn: the detector starts a new track.
            if (!turn || !detect(frames[k])) {
                tracked.push_back(false);
                continue;
            }
        }
        tvk::KVFacePoints p;
        tvk::KVFaceOrientation o;
        tvk::KVFacePosition pos;
        tracker.set_image(kWidth, kHeight, 3, frames[k].data);
        tracker.get_predictions(p, o, pos);
        tracked.push_back(p.valid);
        tracking = p.valid;
        if (!p.valid) {
            if (droppedAt < 0) droppedAt = static_cast<int>(k);
            std::printf("frame %zu: face at x %d%s, track dropped\n", k, faceX[k], isMirror[k] ? " (mirrored)" : "");
            continue;
        }
        if (k == 0) {
            faceLeft = *std::min_element(p.x_68.begin(), p.x_68.end()) - static_cast<float>(faceX[0]);
            faceRight = *std::max_element(p.x_68.begin(), p.x_68.end()) - static_cast<float>(faceX[0]);
        }
        if (o.valid) (isMirror[k] ? yawMirror : yawPlain).push_back(o.yaw);
        std::printf("frame %zu: face at x %d%s, tracked, points x %.0f-%.0f, yaw %.1f pitch %.1f\n", k, faceX[k],
                    isMirror[k] ? " (mirrored)" : "", *std::min_element(p.x_68.begin(), p.x_68.end()),
                    *std::max_element(p.x_68.begin(), p.x_68.end()), o.yaw, o.pitch);
    }

    bool ok = true;
    if (turn) {
        const float plain = median(yawPlain), mirror = median(yawMirror);
        const int n = static_cast<int>(std::count(tracked.begin(), tracked.end(), true));
        std::printf("frames_tracked: %d of %zu\n", n, tracked.size());
        std::printf("median_yaw_plain: %.1f deg\n", plain);
        std::printf("median_yaw_mirrored: %.1f deg\n", mirror);
        ok = 4 * n >= 3 * static_cast<int>(tracked.size()) &&
             ((plain >= 5.0f && mirror <= -5.0f) || (plain <= -5.0f && mirror >= 5.0f));
    } else {
        // The frame in which the face starts to leave and the one in which it has wholly left.
        int leaving = -1, gone = -1;
        for (size_t k = 0; k < faceX.size(); ++k) {
            if (leaving < 0 && static_cast<float>(faceX[k]) + faceLeft < 0) leaving = static_cast<int>(k);
            if (gone < 0 && static_cast<float>(faceX[k]) + faceRight < 0) gone = static_cast<int>(k);
        }
        int visibleTracked = 0;
        for (int k = 0; k < leaving; ++k) visibleTracked += tracked[static_cast<size_t>(k)] ? 1 : 0;
        std::printf("frames_with_the_whole_face_visible: %d\n", leaving);
        std::printf("frames_tracked_of_those: %d\n", visibleTracked);
        std::printf("face_wholly_gone_at_frame: %d\n", gone);
        std::printf("track_dropped_at_frame: %d\n", droppedAt);
        ok = visibleTracked == leaving && droppedAt >= 0 && droppedAt <= gone + 5;
    }
    std::printf("%s\n", ok ? "video check passed" : "video check FAILED");
    return ok ? 0 : 1;
}
