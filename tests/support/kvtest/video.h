#pragma once
// Test videos made at test time: frames encoded with FFmpeg (MJPEG at 15 fps) and read back with
// OpenCV, so that they carry real compression like a recorded video.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

namespace kvtest {

// Encodes the frames and reads them back into `decoded`; the error says why that failed ("" when
// every frame came back). `name` keeps the working files of different videos apart.
inline std::string encode_and_read_back(const std::vector<cv::Mat>& frames, const std::string& name,
                                        std::vector<cv::Mat>& decoded) {
    static int counter = 0;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("kv_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    for (size_t k = 0; k < frames.size(); ++k) {
        char file[32];
        std::snprintf(file, sizeof file, "f%05zu.png", k);
        cv::imwrite((dir / file).string(), frames[k]);
    }
    std::string error;
    const std::string video = (dir / "video.avi").string();
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -framerate 15 -i '" +
                            (dir / "f%05d.png").string() + "' -c:v mjpeg -q:v 3 '" + video + "'";
    if (std::system(cmd.c_str()) != 0) {
        error = "ffmpeg failed: " + cmd;
    } else {
        cv::VideoCapture cap(video);
        for (cv::Mat f; cap.read(f);) decoded.push_back(f.clone());
        if (decoded.size() != frames.size()) error = "the video did not read back whole";
    }
    std::filesystem::remove_all(dir);
    return error;
}

}  // namespace kvtest
