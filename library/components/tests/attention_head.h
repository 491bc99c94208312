#pragma once
// A synthetic head for the attention tests: the metric reference head turned and placed in front
// of the attention component's default camera, projected with its intrinsics and distortion into
// 68 landmarks (the 13 the pose fit reads; the others sit on the nose tip).

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "components/KVAttention.h"

namespace kvtest {

struct ProjectedHead {
    std::vector<float> x, y;
};

// The head faces the camera when turned by 180 degrees about the camera's x axis (its y up and z
// towards the camera become the camera's y down and z away). extra_pitch and extra_yaw (degrees)
// turn it further about its own x and y axes.
inline ProjectedHead project_head(const cv::Vec3d& translation, double extra_pitch = 0, double extra_yaw = 0) {
    static const double kHead[13][3] = {
        {0, 0, 0},
        {-0.052, 0.0363076923, -0.0430769231},
        {0.052, 0.0363076923, -0.0430769231},
        {0, 0.0375384615, -0.0205533354},
        {0, 0.0230769231, -0.0119200246},
        {0, 0.0089230769, -0.0015235268},
        {-0.0230769231, 0.0347692308, -0.0356923077},
        {0.0230769231, 0.0347692308, -0.0356923077},
        {-0.0147692308, -0.0089230769, -0.0200774631},
        {-0.0089230769, -0.0116923077, -0.0166710862},
        {0, -0.0116923077, -0.015245352},
        {0.0058461538, -0.0116923077, -0.0183514969},
        {0.0116923077, -0.0089230769, -0.0227906154},
    };
    static const int kLandmarks[13] = {30, 36, 45, 27, 28, 29, 39, 42, 31, 32, 33, 34, 35};
    std::vector<cv::Point3d> object;
    for (const auto& p : kHead) object.emplace_back(p[0], p[1], p[2]);
    const double a = extra_pitch * CV_PI / 180, b = extra_yaw * CV_PI / 180;
    const cv::Matx33d face(1, 0, 0, 0, -1, 0, 0, 0, -1);
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
    const cv::Matx33d ry(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
    cv::Vec3d rotation;
    cv::Rodrigues(cv::Mat(face * rx * ry), rotation);
    const tvk::KVAttention camera;
    std::vector<cv::Point2d> image;
    cv::projectPoints(object, rotation, translation, cv::Mat(camera.camera_matrix()), cv::Mat(camera.distortion()),
                      image);
    ProjectedHead head;
    head.x.assign(68, static_cast<float>(image[0].x));
    head.y.assign(68, static_cast<float>(image[0].y));
    for (int i = 0; i < 13; ++i) {
        head.x[static_cast<size_t>(kLandmarks[i])] = static_cast<float>(image[static_cast<size_t>(i)].x);
        head.y[static_cast<size_t>(kLandmarks[i])] = static_cast<float>(image[static_cast<size_t>(i)].y);
    }
    return head;
}

}  // namespace kvtest
