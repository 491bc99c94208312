#pragma once
// The 68-point face annotations that come with libdlib19.1's example photographs (two XML files:
// training_with_face_landmarks.xml and testing_with_face_landmarks.xml).

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kvtest/photos.h"

namespace kvtest {

struct AnnotatedFace {
    std::string image;  // file name in kFacesDir
    int index = 0;      // face number within its image
    cv::Rect box;
    std::vector<float> x, y;  // the 68 annotated points
};

// Every annotated face with all 68 points, in file order (training file, then testing file).
inline std::vector<AnnotatedFace> annotated_faces() {
    std::vector<AnnotatedFace> faces;
    for (const char* file : {"training_with_face_landmarks.xml", "testing_with_face_landmarks.xml"}) {
        std::ifstream in(kFacesDir + file);
        std::string line, image;
        int index = 0;
        auto attribute = [](const std::string& l, const std::string& name) {
            const auto at = l.find(" " + name + "='");
            return at == std::string::npos
                       ? std::string()
                       : l.substr(at + name.size() + 3, l.find('\'', at + name.size() + 3) - at - name.size() - 3);
        };
        while (std::getline(in, line)) {
            if (line.find("<image file=") != std::string::npos) {
                image = attribute(line, "file");
                index = 0;
            } else if (line.find("<box ") != std::string::npos) {
                AnnotatedFace f;
                f.image = image;
                f.index = index++;
                f.box = cv::Rect(std::stoi(attribute(line, "left")), std::stoi(attribute(line, "top")),
                                 std::stoi(attribute(line, "width")), std::stoi(attribute(line, "height")));
                faces.push_back(f);
            } else if (line.find("<part ") != std::string::npos && !faces.empty()) {
                faces.back().x.push_back(std::stof(attribute(line, "x")));
                faces.back().y.push_back(std::stof(attribute(line, "y")));
            }
        }
    }
    std::vector<AnnotatedFace> whole;
    for (auto& f : faces)
        if (f.x.size() == 68 && f.y.size() == 68) whole.push_back(std::move(f));
    return whole;
}

// The first annotated face of a photograph, if it has one.
inline std::optional<AnnotatedFace> first_annotated_face(const std::string& image) {
    for (auto& f : annotated_faces())
        if (f.image == image) return std::move(f);
    return std::nullopt;
}

// The annotated face of a photograph whose box starts at (left, top), if there is one.
inline std::optional<AnnotatedFace> annotated_face_at(const std::string& image, int left, int top) {
    for (auto& f : annotated_faces())
        if (f.image == image && f.box.x == left && f.box.y == top) return std::move(f);
    return std::nullopt;
}

}  // namespace kvtest
