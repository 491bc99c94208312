// Through the shipped library's own components (not the engine, whose baseline filters change the
// values of still images): the action units of real faces, and the valence, arousal and emotion zone
// the affect components make of them. Faces are found and followed by the library's detector and
// tracker, or placed from human annotations.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "components/KVActionUnitNetAPI.h"
#include "components/KVAffectNetAPI.h"
#include "components/KVEmotionZonesAPI.h"
#include "components/KVFaceTrackNetAPI.h"
#include "kvtest/log_level.h"
#include "kvtest/photos.h"
#include "still_track.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

enum Unit { AU01, AU02, AU04, AU05, AU06, AU07, AU09, AU10, AU12, AU14, AU15, AU17, AU23, AU25, AU45, kUnits };

struct Points {
    std::vector<float> x, y;  // the 68-point layout, frame pixels
    cv::Point2f at(int i) const { return {x[i], y[i]}; }
};

// The 66-point set the action-unit component takes: the 68 points without 60 and 64.
std::vector<float> without_inner_corners(const std::vector<float>& v) {
    std::vector<float> out;
    for (int i = 0; i < 68; ++i)
        if (i != 60 && i != 64) out.push_back(v[i]);
    return out;
}

struct Reading {
    std::vector<float> units;  // the fifteen values in class order
    float valence = 0, arousal = 0;
    std::string zone;
};

// The three components a face pipeline runs for these values, called one after another.
class Affect {
public:
    Affect() {
        init_ = au_.init() == 0 && affect_.init() == 0 && zones_.init() == 0;
        au_.get_classes(names_);
    }
    bool ready() const { return init_ && names_.size() == kUnits; }

    // The action units of one frame, and the affect of a still face held for 30 frames.
    Reading read(const cv::Mat& frame, const Points& p) {
        Reading r;
        au_.set_face_points(without_inner_corners(p.x), without_inner_corners(p.y));
        au_.set_image(static_cast<std::uint16_t>(frame.cols), static_cast<std::uint16_t>(frame.rows), 3, frame.data);
        EXPECT_EQ(au_.run(), 0);
        KVActionUnitPredictions units;
        au_.get_predictions(units);
        EXPECT_TRUE(units.valid);
        r.units = units.values;
        r.units.resize(kUnits, 0.0f);
        affect_.reset();
        for (int i = 0; i < 30; ++i) EXPECT_EQ(affect_.add_frame_data(p.x, p.y, names_, r.units), 0);
        EXPECT_EQ(affect_.run(), 0);
        KVAffectPredictions a;
        affect_.get_predictions(a);
        EXPECT_TRUE(a.valid);
        r.valence = a.valence;
        r.arousal = a.arousal;
        zones_.set_affect_data(a.valence, a.arousal, true);
        EXPECT_EQ(zones_.run(), 0);
        KVEmotionZonesData z;
        zones_.get_predictions(z);
        r.zone = z.current_label;
        return r;
    }

private:
    KVActionUnitNetAPI au_;
    KVAffectNetAPI affect_;
    KVEmotionZonesAPI zones_;
    std::vector<std::string> names_;
    bool init_ = false;
};

// The library's tracker on a still image from a starting box.
bool follow(KVFaceTrackNetAPI& tracker, const cv::Mat& frame, cv::Rect box, Points& out) {
    KVFacePoints points;
    KVFaceOrientation orientation;
    if (!track_still(tracker, frame, box.x, box.y, box.width, box.height, points, orientation, false)) return false;
    out = {points.x_68, points.y_68};
    return true;
}

// Every face the library's detector finds in a photograph, followed by its tracker.
std::vector<Points> faces_in(const cv::Mat& frame) {
    KVFaceTrackNetAPI tracker;
    std::vector<Points> faces;
    if (tracker.init() != 0) return faces;
    for (const KVBoundingBox& b : detect_all_faces(frame)) {
        Points p;
        if (follow(tracker, frame, cv::Rect(b.x, b.y, b.width, b.height), p)) faces.push_back(p);
    }
    return faces;
}

float eye_distance(const Points& p) { return static_cast<float>(cv::norm(p.at(36) - p.at(45))); }

// The tracked face whose nose tip lies nearest a position, if within half its eye distance.
const Points* face_at(const std::vector<Points>& faces, cv::Point2f nose) {
    const Points* best = nullptr;
    double best_d = 1e9;
    for (const Points& p : faces) {
        const double d = cv::norm(p.at(30) - nose);
        if (d < best_d && d < 0.5 * eye_distance(p)) best = &p, best_d = d;
    }
    return best;
}

// Ranks (1-based, ties sharing their mean rank).
std::vector<double> ranks(const std::vector<double>& v) {
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> out(v.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
        for (size_t k = i; k <= j; ++k) out[order[k]] = (i + j) / 2.0 + 1.0;
        i = j + 1;
    }
    return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) ma += a[i] / n, mb += b[i] / n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

#define SKIP_WITHOUT_CONVERTED_NETWORKS() \
    if (!KV_SHIPPED_CONVERTED_MODELS) GTEST_SKIP() << "the library was built without its converted networks"

// The photographs of the tests below: Tom Cruise's portrait and the collage of 24 portraits.
const std::string kTom = "Tom_Cruise_avp_2014_4.jpg";
const std::string kCollage = "bald_guys.jpg";

// The collage's faces by the position of their nose tips: clear smiles (teeth or a wide closed smile)
// and faces that do not smile at all; the five faint smiles in between are left out.
struct LabelledFace {
    cv::Point2f nose;
    bool smiling;
};
const LabelledFace kCollageFaces[] = {
    {{1598, 254}, true}, {{1154, 1399}, true},  {{1142, 849}, true}, {{1886, 498}, true},   {{867, 909}, true},
    {{653, 517}, true},  {{134, 778}, false},   {{947, 488}, false}, {{1184, 1146}, false}, {{620, 216}, false},
    {{497, 941}, false}, {{141, 1060}, false},  {{141, 461}, false}, {{439, 1364}, false},  {{391, 108}, false},
    {{954, 207}, false}, {{1901, 1390}, false}, {{376, 286}, false}, {{1709, 748}, false},
};

// ---------------------------------------------------------------- annotated faces

// The human-annotated faces of the evaluation folder (measuring only; never used to make anything).
fs::path evaluation_faces() {
    const char* dir = std::getenv("KV_EVAL_DIR");
    return fs::path(dir ? dir : std::string(KV_SOURCE_DIR) + "/../shared/eval") / "helen-test";
}

bool read_pts(const fs::path& file, Points& p) {
    std::ifstream in(file);
    std::string line;
    p = {};
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        float x = 0, y = 0;
        if (ls >> x >> y) p.x.push_back(x - 1.0f), p.y.push_back(y - 1.0f);  // the files count from 1
    }
    return p.x.size() == 68;
}

// On the human points of annotated faces: the smile (mouth width over the outer-eye-corner distance)
// against AU12, the eye opening (the lids' distance at four places, over the same distance) against
// AU45 and the inner-lip gap against AU25. The component aligns each face by its human points.
TEST(ActionUnitsOnPhotographs, FollowTheHumanMeasuresOfAnnotatedFaces) {
    SKIP_WITHOUT_CONVERTED_NETWORKS();
    const fs::path dir = evaluation_faces();
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "no annotated evaluation faces at " << dir
                     << " (set KV_EVAL_DIR to the folder holding helen-test)";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".pts") files.push_back(e.path());
    std::sort(files.begin(), files.end());

    KVActionUnitNetAPI au;
    ASSERT_EQ(au.init(), 0);
    std::vector<double> smile, au12, opening, au45, gap, au25;
    for (const fs::path& f : files) {
        Points p;
        const cv::Mat frame = cv::imread(fs::path(f).replace_extension(".jpg").string(), cv::IMREAD_COLOR);
        if (!read_pts(f, p) || frame.empty()) continue;
        au.set_face_points(without_inner_corners(p.x), without_inner_corners(p.y));
        au.set_image(static_cast<std::uint16_t>(frame.cols), static_cast<std::uint16_t>(frame.rows), 3, frame.data);
        if (au.run() != 0) continue;
        KVActionUnitPredictions r;
        au.get_predictions(r);
        const double eyes = eye_distance(p);
        auto dist = [&](int a, int b) { return cv::norm(p.at(a) - p.at(b)) / eyes; };
        smile.push_back(dist(48, 54));
        opening.push_back((dist(37, 41) + dist(38, 40) + dist(43, 47) + dist(44, 46)) / 4);
        gap.push_back((dist(61, 67) + dist(62, 66) + dist(63, 65)) / 3);
        au12.push_back(r.values[AU12]);
        au45.push_back(r.values[AU45]);
        au25.push_back(r.values[AU25]);
    }
    ASSERT_GE(smile.size(), 300u) << "faces read from " << dir;
    // AU45 bends its scale on purpose (open eyes near 0, closed eyes at 5: see the action-unit
    // network's map), so it follows the eye opening in order, measured by the rank correlation;
    // the linear correlation is printed beside it (the bend keeps it weaker).
    const double r12 = correlation(au12, smile), r45 = correlation(ranks(au45), ranks(opening)),
                 r45_linear = correlation(au45, opening), r25 = correlation(au25, gap);
    std::printf("annotated_faces: %zu\n", smile.size());
    std::printf("au12_smile_correlation: %.3f (at least 0.7)\n", r12);
    std::printf("au45_eye_opening_rank_correlation: %.3f (at most -0.7)\n", r45);
    std::printf("au45_eye_opening_correlation: %.3f\n", r45_linear);
    std::printf("au25_lip_gap_correlation: %.3f (at least 0.6)\n", r25);
    EXPECT_GE(r12, 0.7);
    EXPECT_LE(r45, -0.7);
    EXPECT_GE(r25, 0.6);

    // Eyes the annotators closed (lids within 1 % of the eye-corner distance) read at least the
    // gaze's closed-eye level, and a closed-eye stretch after an open eye's resting level (its value
    // taken off the way the action-unit task's baseline filter takes it, p (1 - p/5)) still reads it
    // for most open eyes (lids more than 3 % apart; 0.90 measured, 0.08 with a linear blink scale).
    std::vector<double> closed, open;
    for (size_t i = 0; i < opening.size(); ++i) {
        if (opening[i] < 0.01) closed.push_back(au45[i]);
        if (opening[i] > 0.03) open.push_back(au45[i]);
    }
    ASSERT_GE(closed.size(), 3u);
    ASSERT_GE(open.size(), 300u);
    const double weakest = *std::min_element(closed.begin(), closed.end());
    const auto after_open =
        std::count_if(open.begin(), open.end(), [&](double p) { return weakest - p * (1 - p / 5) >= 4.5; });
    std::sort(open.begin(), open.end());
    std::printf("au45_closed_eyes: %zu, weakest %.2f\n", closed.size(), weakest);
    std::printf("au45_open_eyes: %zu, median %.2f, 90th percentile %.2f\n", open.size(), open[open.size() / 2],
                open[open.size() * 9 / 10]);
    std::printf("au45_closed_after_open_reads_closed: %.3f of open eyes\n", double(after_open) / open.size());
    EXPECT_GE(weakest, 4.5);
    EXPECT_GE(after_open, 0.85 * open.size());
}

// ---------------------------------------------------------------- lighting, roll and smiles

// A photograph darkened to 60 % (every pixel value times 0.6) reads the same action units to within
// 0.3 and the same emotion zone, on every face of the two photographs. The units without a
// counterpart in the network (AU23) and the outputs between AU25 and AU45 stay 0.
TEST(ActionUnitsOnPhotographs, DarkeningChangesNoUnitAndKeepsTheEmotionZone) {
    SKIP_WITHOUT_CONVERTED_NETWORKS();
    kvtest::QuietLog quiet;
    Affect affect;
    ASSERT_TRUE(affect.ready());
    int faces = 0;
    double largest = 0;
    for (const std::string& name : {kTom, kCollage}) {
        const cv::Mat photo = cv::imread(kvtest::face_photo(name), cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty()) << name;
        cv::Mat dark;
        photo.convertTo(dark, -1, 0.6);
        for (const Points& p : faces_in(photo)) {
            const Reading bright = affect.read(photo, p), dim = affect.read(dark, p);
            for (int u = 0; u < kUnits; ++u) {
                EXPECT_NEAR(dim.units[u], bright.units[u], 0.3) << name << " face at " << p.at(30) << " unit " << u;
                largest = std::max(largest, static_cast<double>(std::abs(dim.units[u] - bright.units[u])));
            }
            EXPECT_EQ(dim.zone, bright.zone)
                << name << " face at " << p.at(30) << ": valence " << bright.valence << " -> " << dim.valence
                << ", arousal " << bright.arousal << " -> " << dim.arousal;
            EXPECT_EQ(bright.units[AU23], 0.0f);
            ++faces;
        }
    }
    EXPECT_GE(faces, 20);
    std::printf("darkened_faces: %d, largest_unit_change: %.3f (at most 0.3)\n", faces, largest);
}

// The smiling faces, turned in the image plane by up to 20 degrees either way about their nose tip
// (their tracked points turned with them), keep their valence and arousal to within 0.1.
TEST(AffectOnPhotographs, SmilingFacesKeepTheirValenceWhenTheHeadRolls) {
    SKIP_WITHOUT_CONVERTED_NETWORKS();
    kvtest::QuietLog quiet;
    Affect affect;
    ASSERT_TRUE(affect.ready());
    struct Smile {
        std::string photo;
        cv::Point2f nose;
    };
    std::vector<Smile> smiles = {{kTom, {}}};
    for (const LabelledFace& f : kCollageFaces)
        if (f.smiling) smiles.push_back({kCollage, f.nose});
    double largest = 0, largest_arousal = 0;
    std::map<std::string, std::pair<cv::Mat, std::vector<Points>>> photos;
    for (const Smile& s : smiles) {
        auto& [photo, faces] = photos[s.photo];
        if (photo.empty()) {
            photo = cv::imread(kvtest::face_photo(s.photo), cv::IMREAD_COLOR);
            ASSERT_FALSE(photo.empty()) << s.photo;
            faces = faces_in(photo);
        }
        const Points* face = s.photo == kTom ? (faces.size() == 1 ? &faces[0] : nullptr) : face_at(faces, s.nose);
        ASSERT_NE(face, nullptr) << s.photo << " " << s.nose;
        const Reading level = affect.read(photo, *face);
        EXPECT_GT(level.valence, 0.3f) << s.photo << " " << s.nose;
        for (double angle : {-20.0, -10.0, 10.0, 20.0}) {
            const cv::Mat R = cv::getRotationMatrix2D(face->at(30), angle, 1.0);
            cv::Mat turned;
            cv::warpAffine(photo, turned, R, photo.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            std::vector<cv::Point2f> pts, moved;
            for (int i = 0; i < 68; ++i) pts.push_back(face->at(i));
            cv::transform(pts, moved, R);
            Points rolled;
            for (const cv::Point2f& q : moved) rolled.x.push_back(q.x), rolled.y.push_back(q.y);
            const Reading r = affect.read(turned, rolled);
            EXPECT_NEAR(r.valence, level.valence, 0.1) << s.photo << " " << s.nose << " turned by " << angle;
            EXPECT_NEAR(r.arousal, level.arousal, 0.1) << s.photo << " " << s.nose << " turned by " << angle;
            largest = std::max(largest, static_cast<double>(std::abs(r.valence - level.valence)));
            largest_arousal = std::max(largest_arousal, static_cast<double>(std::abs(r.arousal - level.arousal)));
        }
    }
    std::printf("rolled_smiles: %zu, largest_valence_change: %.3f (at most 0.1), largest_arousal_change: %.3f\n",
                smiles.size(), largest, largest_arousal);
}

// Valence puts every clearly smiling face of the two photographs above every face that does not smile.
TEST(AffectOnPhotographs, ValenceOrdersSmilingFacesAboveTheOthers) {
    SKIP_WITHOUT_CONVERTED_NETWORKS();
    kvtest::QuietLog quiet;
    Affect affect;
    ASSERT_TRUE(affect.ready());
    float lowest_smile = 2, highest_other = -2;
    {
        const cv::Mat photo = cv::imread(kvtest::face_photo(kTom), cv::IMREAD_COLOR);
        const std::vector<Points> faces = faces_in(photo);
        ASSERT_EQ(faces.size(), 1u);
        const Reading r = affect.read(photo, faces[0]);
        lowest_smile = r.valence;
        std::printf("valence: %.3f (%s, smiling; zone %s)\n", r.valence, kTom.c_str(), r.zone.c_str());
    }
    const cv::Mat photo = cv::imread(kvtest::face_photo(kCollage), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const std::vector<Points> faces = faces_in(photo);
    for (const LabelledFace& f : kCollageFaces) {
        const Points* face = face_at(faces, f.nose);
        ASSERT_NE(face, nullptr) << "no face tracked at " << f.nose;
        const Reading r = affect.read(photo, *face);
        std::printf("valence: %.3f (%s face at %.0f,%.0f, %s; zone %s)\n", r.valence, kCollage.c_str(), f.nose.x,
                    f.nose.y, f.smiling ? "smiling" : "not smiling", r.zone.c_str());
        if (f.smiling)
            lowest_smile = std::min(lowest_smile, r.valence);
        else
            highest_other = std::max(highest_other, r.valence);
    }
    std::printf("lowest_smiling_valence: %.3f (highest of the others: %.3f)\n", lowest_smile, highest_other);
    EXPECT_GT(lowest_smile, highest_other);
}

}  // namespace
}  // namespace tvk
