#pragma once
// Real faces for the gaze tests: the portraits of Debian's libdlib19.1 example collage
// (bald_guys.jpg) and Tom_Cruise_avp_2014_4.jpg, their 68 points placed by dlib's frontal-face
// detector and 68-point shape predictor (the model the landmark tracker is converted from), and
// head angles from the trained head-pose network the library ships. Both need the build to have
// found them; the tests skip with the reason otherwise.

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kvtest {

struct PhotoFace {
    cv::Rect box;             // dlib's detector box
    std::vector<float> x, y;  // 68 points
};

// Faces dlib finds in a BGR photograph. Sets why not when it cannot run here.
std::vector<PhotoFace> dlib_faces(const cv::Mat& bgr, std::string& why_not);

struct HeadAngles {
    float pitch = 0, yaw = 0;  // degrees: positive pitch turns the face up, positive yaw towards the image's right
};

// The trained head-pose network on 68 points (frame pixels), normalised as the head-pose estimator
// normalises them. False, with the reason, when the network is not built in.
bool trained_head_angles(const std::vector<float>& x, const std::vector<float>& y, HeadAngles& out,
                         std::string& why_not);

// The 68 points of a face in the mirror image of a frame width pixels wide: x -> width - 1 - x, and
// each point takes the index of its mirror partner (the left eye's points become the right eye's).
void mirror_points(const std::vector<float>& x, const std::vector<float>& y, int width, std::vector<float>& mx,
                   std::vector<float>& my);

// The 66-point set (the 68 points without the inner mouth corners 60 and 64).
std::vector<float> set66(const std::vector<float>& v);

}  // namespace kvtest
