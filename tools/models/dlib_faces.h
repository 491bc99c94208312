// Helpers shared by the landmark benchmark programs: the annotated face lists of dlib's
// example data (imglab XML) and folders of photographs with 68-point .pts files, and the
// landmark error measures.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtools {

struct AnnotatedFace {
    cv::Rect box;                    // the annotation's box (left, top, width, height)
    std::vector<cv::Point2f> parts;  // 68 points in frame pixels
};

struct AnnotatedImage {
    std::string path;
    std::vector<AnnotatedFace> faces;
};

// Reads an imglab XML file; image paths are resolved against the XML's folder.
// Faces without all 68 parts are skipped.
inline std::vector<AnnotatedImage> readFaceList(const std::string& xmlPath) {
    std::ifstream in(xmlPath);
    if (!in) throw std::runtime_error("cannot read " + xmlPath);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string folder = xmlPath.substr(0, xmlPath.find_last_of('/') + 1);
    const std::regex imageRe(R"(<image\s+file='([^']+)'[^>]*>([\s\S]*?)</image>)");
    const std::regex boxRe(
        R"(<box\s+top='(-?\d+)'\s+left='(-?\d+)'\s+width='(\d+)'\s+height='(\d+)'\s*>([\s\S]*?)</box>)");
    const std::regex partRe(R"(<part\s+name='(\d+)'\s+x='(-?\d+)'\s+y='(-?\d+)'\s*/>)");
    std::vector<AnnotatedImage> images;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), imageRe); it != std::sregex_iterator(); ++it) {
        AnnotatedImage img;
        img.path = folder + (*it)[1].str();
        const std::string body = (*it)[2].str();
        for (auto b = std::sregex_iterator(body.begin(), body.end(), boxRe); b != std::sregex_iterator(); ++b) {
            AnnotatedFace face;
            face.box = cv::Rect(std::stoi((*b)[2]), std::stoi((*b)[1]), std::stoi((*b)[3]), std::stoi((*b)[4]));
            face.parts.assign(68, cv::Point2f(-1, -1));
            int found = 0;
            const std::string partsText = (*b)[5].str();
            for (auto p = std::sregex_iterator(partsText.begin(), partsText.end(), partRe); p != std::sregex_iterator();
                 ++p) {
                const int idx = std::stoi((*p)[1]);
                if (idx < 0 || idx >= 68) continue;
                face.parts[static_cast<size_t>(idx)] = cv::Point2f(std::stof((*p)[2]), std::stof((*p)[3]));
                ++found;
            }
            if (found == 68) img.faces.push_back(face);
        }
        images.push_back(img);
    }
    return images;
}

// A folder of NAME.jpg photographs, each with NAME.pts (a header, then 68 lines "x y", then "}").
// `offset` is subtracted from every coordinate (annotations made in a 1-based pixel convention).
// The face's box is the bounding box of its points.
inline std::vector<AnnotatedImage> readPtsFolder(const std::string& folder, float offset) {
    std::vector<AnnotatedImage> images;
    std::vector<std::string> names;
    cv::glob(folder + "/*.pts", names, false);
    std::sort(names.begin(), names.end());
    for (const auto& pts : names) {
        std::ifstream in(pts);
        std::vector<cv::Point2f> parts;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            float x = 0, y = 0;
            if (ls >> x >> y) parts.emplace_back(x - offset, y - offset);
        }
        if (parts.size() != 68) continue;
        AnnotatedImage img;
        img.path = pts.substr(0, pts.size() - 4) + ".jpg";
        AnnotatedFace face;
        face.parts = parts;
        face.box = cv::boundingRect(parts);
        img.faces.push_back(face);
        images.push_back(img);
    }
    return images;
}

// Either an imglab XML list or a folder of photographs with .pts files.
inline std::vector<AnnotatedImage> readFaces(const std::string& source, float ptsOffset) {
    if (source.size() > 4 && source.substr(source.size() - 4) == ".xml") return readFaceList(source);
    return readPtsFolder(source, ptsOffset);
}

// The regions of the 68-point layout and their point ranges [first, last].
struct Region {
    const char* name;
    int first, last;
};
inline const std::vector<Region>& regions() {
    static const std::vector<Region> r = {
        {"jaw", 0, 16}, {"brows", 17, 26}, {"nose", 27, 35}, {"eyes", 36, 47}, {"lips", 48, 67}};
    return r;
}

// Running sums of the error measures over faces: mean normalised error, the share of faces
// above 0.10 and the normalised error of each region.
struct ErrorStats {
    double sum = 0;
    size_t faces = 0, above = 0;
    std::vector<double> region = std::vector<double>(5, 0.0);
    // Mean signed x and y error of each region (point minus annotation), normalised.
    std::vector<cv::Point2d> signed_region = std::vector<cv::Point2d>(5, cv::Point2d(0, 0));
    void add(const std::vector<cv::Point2f>& pts, const std::vector<cv::Point2f>& ref) {
        const double norm = cv::norm(ref[36] - ref[45]);
        double total = 0;
        for (size_t r = 0; r < regions().size(); ++r) {
            double s = 0;
            cv::Point2d d(0, 0);
            for (int i = regions()[r].first; i <= regions()[r].last; ++i) {
                s += cv::norm(pts[i] - ref[i]);
                d += cv::Point2d(pts[i] - ref[i]);
            }
            total += s;
            const double n = regions()[r].last - regions()[r].first + 1;
            region[r] += s / n / norm;
            signed_region[r] += d / n / norm;
        }
        const double e = total / 68.0 / norm;
        sum += e;
        above += e > 0.10 ? 1 : 0;
        ++faces;
    }
    double mean() const { return faces ? sum / static_cast<double>(faces) : 0.0; }
    double share_above() const { return faces ? static_cast<double>(above) / static_cast<double>(faces) : 0.0; }
    double region_mean(size_t r) const { return faces ? region[r] / static_cast<double>(faces) : 0.0; }
    cv::Point2d region_signed_mean(size_t r) const {
        return faces ? signed_region[r] / static_cast<double>(faces) : cv::Point2d(0, 0);
    }
};

// Mean point distance divided by the distance of the outer eye corners (36, 45) of the
// reference points.
inline double normalisedError(const std::vector<cv::Point2f>& pts, const std::vector<cv::Point2f>& ref) {
    const double norm = cv::norm(ref[36] - ref[45]);
    double sum = 0;
    for (size_t i = 0; i < ref.size(); ++i) sum += cv::norm(pts[i] - ref[i]);
    return sum / static_cast<double>(ref.size()) / norm;
}

}  // namespace kvtools
