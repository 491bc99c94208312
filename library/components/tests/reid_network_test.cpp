// The re-identification component with its embedded network on real faces: the network against
// face-api's own JavaScript, and descriptor distances of the same and of different people.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "components/KVUserReidentification.h"
#include "components/KVUserReidentificationAPI.h"
#include "kv_models.h"
#include "reid_faces.h"
#include "runtime/KVONNXAPI.h"

using namespace tvk;

namespace {

// Turns photographed faces into descriptors through one KVUserReidentificationAPI object and
// judges them in two ways: the raw network output against a script run with Node, and the
// distances between descriptors against who is in the pictures. For each face the landmarks and
// the image are set first, then run_create_features runs, and the features are read before the
// next face replaces them. Both tests share describeAnnotatedFaces; the first also uses the crops
// it keeps, while the second adds faces detected in the collage and sorts their pairs into same
// and different people.
struct Described {
    kvtest::AnnotatedFace face;
    KVUserReidentificationFeatureData features;
    cv::Mat crop;
};

// Descriptors of every annotated face, aligned on its annotated landmarks.
std::vector<Described> describeAnnotatedFaces(KVUserReidentificationAPI& api) {
    std::vector<Described> out;
    std::map<std::string, cv::Mat> images;
    for (const auto& f : kvtest::annotated_faces()) {
        // Each photograph is read once however many faces it holds. One that fails to load stays
        // in the map as an empty image, so all of its faces are skipped below without another
        // read.
        if (!images.count(f.image)) images[f.image] = kvtest::photo(f.image);
        cv::Mat& img = images[f.image];
        if (img.empty()) continue;
        uint16_t w = img.cols, h = img.rows, c = img.channels();
        api.set_face_points(f.x, f.y);
        api.set_image(w, h, c, img.data);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A face that fails is reported and still gets an entry.
        EXPECT_EQ(api.run_create_features(), 0) << f.image << " face " << f.index;
        // Copying a cv::Mat shares its pixels, so clone() gives every entry a crop of its own that
        // does not depend on what the component does with its buffer for the next face.
        out.push_back({f, api.get_current_feature_data(), api.component().crop().clone()});
    }
    return out;
}

}  // namespace

TEST(ReidentificationNetwork, MatchesTheFaceApiPackagesOwnJavaScript) {
    const std::string folder = std::string(KV_DEPS_DIR) + "/models/face-api";
    if (!std::filesystem::exists(folder + "/face-api.esm.mjs"))
        GTEST_SKIP() << "face-api package not fetched (scripts/setup.sh)";
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    KVUserReidentificationAPI api;
    ASSERT_EQ(api.init(), 0);
    const auto faces = describeAnnotatedFaces(api);
    ASSERT_GE(faces.size(), 40u) << "libdlib19.1 annotations missing";

    // The embedded network's raw output on the component's own crops.
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::reidentification_model()), 0);
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("kv_reid_check_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The streams live in this inner block so that both are closed, and their data flushed,
        // before the script opens the files.
        std::ofstream crops(dir / "crops.f32", std::ios::binary),
            descriptors(dir / "descriptors.f32", std::ios::binary);
        // Both files get one record per chosen face in the same order, which is all that pairs a
        // crop with its descriptor. With 40 faces the indices are 0, 5, ... 35, so eight records.
        for (size_t k = 0; k < faces.size(); k += 5) {  // the package's JavaScript takes 2 s a face
            const auto& d = faces[k];
            ASSERT_EQ(d.crop.type(), CV_32FC3);
            // The crop is written and passed to the network as one block of floats, which holds
            // only if there are no gaps between its rows.
            ASSERT_TRUE(d.crop.isContinuous());
            crops.write(reinterpret_cast<const char*>(d.crop.data), d.crop.total() * d.crop.elemSize());
            ASSERT_EQ(net.set_input_tensor(0, reinterpret_cast<float*>(d.crop.data)), 0);
            ASSERT_EQ(net.run(), 0);
            float* out = nullptr;
            ASSERT_EQ(net.get_output_tensor(0, out), 0);
            // One record is 512 floats, 2048 bytes, with no header.
            descriptors.write(reinterpret_cast<const char*>(out), 512 * sizeof(float));
        }
    }
    // The script's output and errors both go to the report file, so that a failure can show them
    // in the test's own message.
    const std::string cmd = std::string(KV_PYTHON) + " " + KV_SOURCE_DIR + "/tools/models/face_descriptor_check.py '" +
                            folder + "' '" + KV_BINARY_DIR + "/models/reidentification.onnx' '" +
                            (dir / "crops.f32").string() + "' '" + (dir / "descriptors.f32").string() + "' > '" +
                            (dir / "report.txt").string() + "' 2>&1";
    const int code = std::system(cmd.c_str());
    std::ifstream report(dir / "report.txt");
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    std::printf("%s", text.c_str());
    EXPECT_EQ(code, 0) << text;
}

namespace {

// Who is who in the collage of four people (centres of their faces in bald_guys.jpg).
struct CollageFace {
    // In pixels of the full collage, the same coordinates as the detector's boxes.
    cv::Point centre;
    char person;
};
// Six faces for each of four people. The two closest centres, (386, 292) and (393, 100), are about
// 192 pixels apart, so a point can lie within 60 pixels of one entry at most. Keep new entries
// more than 120 pixels from the others.
const CollageFace kCollage[] = {
    {{1164, 1384}, 'R'}, {{1513, 1395}, 'R'}, {{1880, 485}, 'R'}, {{1595, 239}, 'R'}, {{1864, 1390}, 'R'},
    {{1695, 749}, 'R'},  {{145, 148}, 'V'},   {{648, 508}, 'V'},  {{141, 450}, 'V'},  {{153, 1375}, 'V'},
    {{386, 292}, 'V'},   {{635, 185}, 'V'},   {{146, 768}, 'J'},  {{388, 516}, 'J'},  {{958, 476}, 'J'},
    {{393, 100}, 'J'},   {{495, 910}, 'J'},   {{955, 172}, 'J'},  {{1148, 837}, 'B'}, {{856, 894}, 'B'},
    {{847, 1316}, 'B'},  {{1185, 1135}, 'B'}, {{121, 1053}, 'B'}, {{455, 1327}, 'B'},
};

struct Figures {
    std::vector<float> d;
    void add(float v) { d.push_back(v); }
    // The value at position q of the sorted list, without interpolation. With 10 values, 0.5 reads
    // d[5], and 1.0 gives index 10, which is capped to 9. Needs at least one value, since size() -
    // 1 wraps around at zero, and a q that is not negative. It sorts d in place, so it is not
    // const.
    float at(double q) {
        std::sort(d.begin(), d.end());
        return d[std::min(d.size() - 1, static_cast<size_t>(q * static_cast<double>(d.size())))];
    }
    // A fraction from 0 to 1, counting values strictly below t; the order of d does not matter.
    double share_below(float t) const {
        return static_cast<double>(std::count_if(d.begin(), d.end(), [t](float v) { return v < t; })) / d.size();
    }
};

}  // namespace

// Squared distances of unit-length descriptors, the component's measure (0.86: the match limit).
// Same person: photographs of one person in the collage; different people: the collage across
// people, and every pair of dlib's annotated faces (no person appears twice there).
TEST(ReidentificationNetwork, PhotographsOfOnePersonAreCloserThanPhotographsOfDifferentPeople) {
    KVUserReidentificationAPI api;
    ASSERT_EQ(api.init(), 0);
    const cv::Mat collage = kvtest::photo("bald_guys.jpg");
    if (collage.empty()) GTEST_SKIP() << "libdlib19.1 example photographs not installed";
    struct Face {
        char person;
        KVUserReidentificationFeatureData features;
    };
    std::vector<Face> faces;
    for (const auto& f : kvtest::found_faces(collage)) {
        const cv::Point c(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
        // Zero means that no listed centre is near; such a detection is left out, as nobody can
        // say whose face it is.
        char person = 0;
        for (const auto& k : kCollage)
            if (cv::norm(k.centre - c) < 60.0) person = k.person;
        if (person == 0) continue;
        uint16_t w = collage.cols, h = collage.rows, ch = 3;
        api.set_face_points(f.x, f.y);
        api.set_image(w, h, ch, collage.data);
        ASSERT_EQ(api.run_create_features(), 0);
        faces.push_back({person, api.get_current_feature_data()});
    }
    // At least 20 of the 24 listed faces, so that the shares checked below rest on enough pairs.
    ASSERT_GE(faces.size(), 20u) << "the detector found too few faces in the collage";

    Figures same, different;
    int nearest_same = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        // Larger than any squared distance of unit-length vectors, which is at most 4, so the
        // first comparison replaces it.
        float best = 1e9f;
        char best_person = 0;
        for (size_t j = 0; j < faces.size(); ++j) {
            if (i == j) continue;
            const float d = KVUserReidentification::full_distance(faces[i].features, faces[j].features);
            if (d < best) best = d, best_person = faces[j].person;
            // The nearest-face search needs both orders of a pair, but the statistics count it
            // once. With all 24 faces found that makes 60 pairs of the same person and 216 of
            // different people.
            if (j > i) (faces[i].person == faces[j].person ? same : different).add(d);
        }
        nearest_same += best_person == faces[i].person;
    }
    Figures annotated;
    const auto described = describeAnnotatedFaces(api);
    // Starting at i + 1 leaves out a face paired with itself, whose distance of 0 would spoil the
    // minimum; 40 faces give 780 pairs.
    for (size_t i = 0; i < described.size(); ++i)
        for (size_t j = i + 1; j < described.size(); ++j)
            annotated.add(KVUserReidentification::full_distance(described[i].features, described[j].features));

    std::printf("same person (collage): %zu pairs, median %.3f, 90%% %.3f, max %.3f, below 0.86: %.0f%%\n",
                same.d.size(), same.at(0.5), same.at(0.9), same.at(1.0), 100.0 * same.share_below(0.86f));
    std::printf("different people (collage): %zu pairs, min %.3f, 10%% %.3f, median %.3f, below 0.86: %.1f%%\n",
                different.d.size(), different.at(0.0), different.at(0.1), different.at(0.5),
                100.0 * different.share_below(0.86f));
    std::printf("different people (annotated faces): %zu pairs, min %.3f, 10%% %.3f, median %.3f\n", annotated.d.size(),
                annotated.at(0.0), annotated.at(0.1), annotated.at(0.5));
    std::printf("nearest other photograph is the same person: %d of %zu\n", nearest_same, faces.size());

    // The nearest other photograph must show the right person for every face, with no exception
    // allowed.
    EXPECT_EQ(nearest_same, static_cast<int>(faces.size()));
    // The two distributions may overlap only in their tails. With 60 and 216 pairs this compares
    // the 55th smallest same-person distance with the 22nd smallest distance between people.
    EXPECT_LT(same.at(0.9), different.at(0.1));
    EXPECT_GE(same.share_below(0.86f), 0.85);
    // With 216 pairs, at most four may fall under the match limit, as 2% is 4.32.
    EXPECT_LE(different.share_below(0.86f), 0.02);
    // Slightly under the 0.86 limit, so a pair of strangers may just count as a match but none may
    // come much closer.
    EXPECT_GE(annotated.at(0.0), 0.8f);
}
