#pragma once
// Videos of several real faces, made at run time with FFmpeg from libdlib19.1's annotated example
// photographs: each face is cut out around its annotated box (other annotated faces of the same
// photograph painted over) and drifts slowly over a grey background. Nothing is committed.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kvtest/annotations.h"
#include "kvtest/photos.h"

namespace kvtest {

// The n largest annotated faces, each from a different photograph (largest box first; equal boxes
// in annotation-file order).
inline std::vector<AnnotatedFace> distinct_faces(size_t n) {
    std::vector<AnnotatedFace> all = annotated_faces();
    std::stable_sort(all.begin(), all.end(),
                     [](const AnnotatedFace& a, const AnnotatedFace& b) { return a.box.area() > b.box.area(); });
    std::vector<AnnotatedFace> out;
    std::set<std::string> used;
    for (auto& f : all) {
        if (out.size() == n) break;
        if (used.insert(f.image).second) out.push_back(f);
    }
    return out;
}

// A square cut-out twice the size of the face's box, centred on it, scaled to side x side; the
// photograph's other annotated faces are painted grey so that only this face is in it. Empty when
// the photograph cannot be read.
inline cv::Mat face_patch(const AnnotatedFace& face, int side) {
    cv::Mat photo = cv::imread(face_photo(face.image), cv::IMREAD_COLOR);
    if (photo.empty()) return {};
    for (const AnnotatedFace& other : annotated_faces())
        if (other.image == face.image && other.index != face.index)
            photo(other.box & cv::Rect(0, 0, photo.cols, photo.rows)).setTo(cv::Scalar(90, 90, 90));
    const int extent = 2 * std::max(face.box.width, face.box.height);
    const cv::Point centre(face.box.x + face.box.width / 2, face.box.y + face.box.height / 2);
    cv::Mat canvas(extent, extent, CV_8UC3, cv::Scalar(90, 90, 90));
    const cv::Rect want(centre.x - extent / 2, centre.y - extent / 2, extent, extent);
    const cv::Rect have = want & cv::Rect(0, 0, photo.cols, photo.rows);
    photo(have).copyTo(canvas(cv::Rect(have.x - want.x, have.y - want.y, have.width, have.height)));
    cv::Mat patch;
    cv::resize(canvas, patch, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
    return patch;
}

// The faces of a video lie in a grid of at most three columns; each face's side fits its cell, and
// is at most 320 pixels (its annotated box about half of that, above the detector's minimum size
// for faces of 250 pixels or more).
struct FaceGrid {
    int columns = 1, rows = 1, side = 0;
    FaceGrid(int n, int width, int height) {
        columns = std::min(std::max(n, 1), 3);
        rows = (std::max(n, 1) + columns - 1) / columns;
        side = std::max(64, std::min({320, width / columns * 9 / 10, height / rows * 9 / 10}));
    }
};

// Writes `frames` frames of width x height at `fps` with n faces in a grid, each drifting slowly on
// its own path, as H.264 (yuv420p) in `dir`. Returns the path, or "" with `error` set.
inline std::string make_faces_video(const std::filesystem::path& dir, int n, int width, int height, int fps, int frames,
                                    std::string& error) {
    const std::vector<AnnotatedFace> faces = distinct_faces(static_cast<size_t>(n));
    if (static_cast<int>(faces.size()) < n) {
        error = "fewer than " + std::to_string(n) + " annotated faces in " + kFacesDir + " (package libdlib19.1)";
        return {};
    }
    std::filesystem::create_directories(dir);
    const FaceGrid grid(n, width, height);
    const int side = grid.side;
    const int cell_w = width / grid.columns, cell_h = height / grid.rows;
    std::string inputs, filter;
    std::string last = "[0]";
    for (int k = 0; k < n; ++k) {
        const cv::Mat patch = face_patch(faces[static_cast<size_t>(k)], side);
        if (patch.empty()) {
            error = "cannot read " + face_photo(faces[static_cast<size_t>(k)].image);
            return {};
        }
        const std::filesystem::path file = dir / ("face_" + std::to_string(k) + "_" + std::to_string(side) + ".png");
        cv::imwrite(file.string(), patch);
        inputs += " -loop 1 -framerate " + std::to_string(fps) + " -i '" + file.string() + "'";
        const int col = k % grid.columns, row = k / grid.columns;
        const int cx = cell_w * col + (cell_w - side) / 2, cy = cell_h * row + (cell_h - side) / 2;
        const int ax = std::max(2, (cell_w - side) / 3), ay = std::max(2, (cell_h - side) / 3);
        char motion[256];
        std::snprintf(motion, sizeof motion, "overlay=x='%d+%d*sin(t*%.2f+%d)':y='%d+%d*sin(t*%.2f+%d)'", cx, ax,
                      0.6 + 0.15 * k, k, cy, ay, 0.9 + 0.1 * k, 2 * k);
        const std::string out = k + 1 == n ? "[v]" : "[v" + std::to_string(k + 1) + "]";
        filter += (k ? ";" : "") + last + "[" + std::to_string(k + 1) + "]" + motion + out;
        last = out;
    }
    const std::filesystem::path out =
        dir / ("faces_" + std::to_string(n) + "_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
               std::to_string(fps) + "fps_" + std::to_string(frames) + ".mp4");
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=0x5a5a5a:s=" + std::to_string(width) +
        "x" + std::to_string(height) + ":r=" + std::to_string(fps) + inputs + " -filter_complex \"" + filter +
        "\" -map '[v]' -frames:v " + std::to_string(frames) + " -r " + std::to_string(fps) +
        " -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        error = "ffmpeg failed: " + cmd;
        return {};
    }
    return out.string();
}

}  // namespace kvtest
