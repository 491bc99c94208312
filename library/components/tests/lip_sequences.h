#pragma once
// Test landmark sequences for visual voice activity: a still face from a real photograph (Debian's
// libdlib19.1 examples) in a 15 fps video with sensor noise and JPEG compression, tracked frame by
// frame by the landmark tracker; and inner-lip movements at speaking rates to lay over it.

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "components/KVFaceTrackNetAPI.h"
#include "face_video.h"
#include "kvtest/video.h"

namespace kvtest {

struct StillFaceVideo {
    std::vector<cv::Mat> frames;  // BGR, as read back from the encoded file
    cv::Rect face;                // the face box
    std::string error;
};

inline StillFaceVideo still_face_video(int n_frames) {
    StillFaceVideo v;
    const cv::Mat patch = left_face_patch(v.error);
    if (patch.empty()) return v;
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    patch.copyTo(canvas(cv::Rect(140, 60, 360, 360)));
    v.face = cv::Rect(230, 150, 180, 182);

    std::vector<cv::Mat> frames;
    cv::RNG rng(7);
    for (int k = 0; k < n_frames; ++k) {
        cv::Mat noise(canvas.size(), CV_16SC3), frame;
        rng.fill(noise, cv::RNG::NORMAL, 0, 2.0);
        canvas.convertTo(frame, CV_16SC3);
        frame += noise;
        frame.convertTo(frame, CV_8UC3);
        frames.push_back(frame);
    }
    v.error = encode_and_read_back(frames, "still_face", v.frames);
    return v;
}

struct Tracked {
    std::vector<std::vector<float>> x, y;  // 68 points per frame
    std::string error;
};

// The landmark tracker's 68 points on every frame, seeded with the face box and then with the
// previous frame's points.
inline Tracked track_landmarks(const StillFaceVideo& v) {
    Tracked t;
    t.error = v.error;
    if (!t.error.empty()) return t;
    tvk::KVFaceTrackNetAPI tracker;
    tracker.set_nthreads(1);
    if (tracker.init() != 0) {
        t.error = "the landmark tracker did not initialise";
        return t;
    }
    for (const cv::Mat& f : v.frames) {
        tracker.set_face_coordinates(static_cast<int16_t>(v.face.x), static_cast<int16_t>(v.face.y),
                                     static_cast<int16_t>(v.face.width), static_cast<int16_t>(v.face.height));
        if (!t.x.empty()) tracker.set_points(t.x.back(), t.y.back());
        tracker.set_image(static_cast<uint16_t>(f.cols), static_cast<uint16_t>(f.rows), 3, f.data);
        tvk::KVFacePoints p;
        tvk::KVFaceOrientation o;
        tvk::KVFacePosition pos;
        tracker.get_predictions(p, o, pos);
        if (!p.valid || p.x_68.size() != 68) {
            t.error = "the tracker lost the face on frame " + std::to_string(t.x.size());
            return t;
        }
        t.x.push_back(p.x_68);
        t.y.push_back(p.y_68);
    }
    return t;
}

// Moves the inner lips of frame k apart by opening[k] eye-corner distances: the upper inner lip
// (61-63) up by a third, the lower (65-67) down by two thirds, as the jaw drops.
inline void open_lips(Tracked& t, const std::vector<float>& opening) {
    for (size_t k = 0; k < t.x.size() && k < opening.size(); ++k) {
        const float d = std::hypot(t.x[k][36] - t.x[k][45], t.y[k][36] - t.y[k][45]);
        for (int p : {61, 62, 63}) t.y[k][p] -= opening[k] * d / 3.0f;
        for (int p : {65, 66, 67}) t.y[k][p] += opening[k] * d * 2.0f / 3.0f;
    }
}

struct LipMovement {
    std::string name;
    std::vector<float> opening;  // per frame at 15 fps, in eye-corner distances
};

// Syllables at speaking rates: periodic openings 3 to 6 times a second of 0.1 and 0.2 eye-corner
// distances (about 9 and 18 mm), and an irregular run of syllables of 150 to 300 ms with peaks of
// 0.075 to 0.15.
inline std::vector<LipMovement> speaking_lips(int n_frames) {
    std::vector<LipMovement> out;
    for (double rate : {3.0, 4.0, 5.0, 6.0}) {
        for (float amplitude : {0.1f, 0.2f}) {
            std::vector<float> o(n_frames);
            for (int k = 0; k < n_frames; ++k)
                o[k] = amplitude * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * rate * k / 15.0 + 0.7));
            char name[64];
            std::snprintf(name, sizeof name, "%.0f per second, %.1f", rate, static_cast<double>(amplitude));
            out.push_back({name, o});
        }
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> syllable(0.15, 0.30), peak(0.5, 1.0);
    std::vector<float> irregular(n_frames);
    double start = 0.0;
    while (start < n_frames / 15.0) {
        const double length = syllable(rng), height = 0.15 * peak(rng);
        for (int k = 0; k < n_frames; ++k) {
            const double t = k / 15.0 - start;
            if (t >= 0 && t < length) irregular[k] = static_cast<float>(height * std::sin(M_PI * t / length));
        }
        start += length;
    }
    out.push_back({"irregular syllables", irregular});
    return out;
}

}  // namespace kvtest
