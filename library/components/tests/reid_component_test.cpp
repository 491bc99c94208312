// The re-identification component's identity list: matching, proposals, numbering, updates,
// removal, the descriptor file, and the inputs it refuses. The stand-in descriptor network and
// hand-made descriptors; real annotated faces where a run is needed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "components/KVUserReidentification.h"
#include "components/KVUserReidentificationAPI.h"
#include "kv_component_test_models.h"
#include "reid_faces.h"
#include "runtime/KVLog.h"

using namespace tvk;
namespace fs = std::filesystem;

namespace {

// A unit descriptor pointing along axis i, turned towards axis j so that its squared distance to
// the pure axis i is d.
KVUserReidentificationFeatureData towards(size_t i, size_t j, float d) {
    // d fixes the cosine: cos = 1 - d / 2. For d = 0.5 that is f[i] = 0.75 and f[j] =
    // sqrt(0.4375), about 0.661, and the squared distance to axis i is 0.0625 + 0.4375 = 0.5. i
    // and j must differ, or the second assignment overwrites the first.
    KVUserReidentificationFeatureData f{};
    const float c = 1.0f - d / 2.0f;  // |a - b|^2 = 2 - 2 cos
    f[i] = c;
    f[j] = std::sqrt(std::max(0.0f, 1.0f - c * c));
    return f;
}
KVUserReidentificationFeatureData axis(size_t i) { return towards(i, i + 1, 0.0f); }

class ReidComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERROR_ONLY);
    }
    void TearDown() override { KVLogAPI::SetLogLevel(saved_); }

    // Hands the component a real face; false when the examples are missing.
    bool face(KVUserReidentificationAPI& api) {
        const auto faces = kvtest::annotated_faces();
        if (faces.empty()) return false;
        photo_ = kvtest::photo(faces.front().image);
        if (photo_.empty()) return false;
        uint16_t w = photo_.cols, h = photo_.rows, c = 3;
        api.set_face_points(faces.front().x, faces.front().y);
        // set_image() is given a raw pointer. The pixels belong to photo_, a member, so the
        // pointer stays valid for the run() calls a test makes after face() has returned.
        api.set_image(w, h, c, photo_.data);
        return true;
    }

    KVLogLevel saved_ = KV_LOG_ERRORS;
    cv::Mat photo_;
};

TEST_F(ReidComponentTest, AFirstRunMakesIdentityOneNamedByTheHashOfItsDescriptor) {
    KVUserReidentificationAPI api;
    ASSERT_EQ(api.init(models::test_reidentification_standin_model()), 0);
    if (!face(api)) GTEST_SKIP() << "libdlib19.1 examples not installed";
    ASSERT_EQ(api.run(), 0);
    KVUserReidentificationPredictions p;
    api.get_predictions(p);
    EXPECT_EQ(p.identities_count, 1u);
    EXPECT_EQ(p.current_identity_number, 1);
    EXPECT_TRUE(p.valid);
    ASSERT_NE(p.identity, nullptr);
    const auto& f = api.get_current_feature_data();
    double norm = 0;
    for (float v : f) norm += double(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-5);
    std::string hash;
    // The persistent id is the SHA-256 of the descriptor's raw bytes, 512 floats of 4 bytes =
    // 2048. A change in the last bit of a single float gives another id, so equal ids mean equal
    // descriptors, not merely similar faces.
    ASSERT_EQ(KVResourceAPI::getSha256(std::string(reinterpret_cast<const char*>(f.data()), 2048), hash), 0);
    EXPECT_EQ(p.identity->persistent_id, hash);
    // The same face again is the same identity.
    ASSERT_EQ(api.run(), 0);
    api.get_predictions(p);
    EXPECT_EQ(p.identities_count, 1u);
    EXPECT_EQ(p.current_identity_number, 1);
    // A second init only warns.
    EXPECT_EQ(api.init(), 0);
}

// The network's input is the 112 x 112 window at (8, 8) of the whole 256 x 256 alignment halved
// (RGB, scaled to [0, 1]), exactly: the warp that stops short of the pixels the window never reads
// gives every pixel as the whole alignment does. Real faces, each also shifted by a fraction of a
// pixel and by whole pixels towards the photograph's corners.
TEST_F(ReidComponentTest, TheNetworkReadsTheWindowOfTheWholeAlignment) {
    const auto faces = kvtest::annotated_faces();
    if (faces.empty()) GTEST_SKIP() << "libdlib19.1 examples not installed";
    KVUserReidentification c;
    ASSERT_EQ(c.init(models::test_reidentification_standin_model()), 0);
    int checked = 0;
    for (const auto& f : faces) {
        cv::Mat image = kvtest::photo(f.image);
        if (image.empty()) continue;
        for (const cv::Point2f shift : {cv::Point2f(0, 0), cv::Point2f(0.37f, -0.61f), cv::Point2f(-40, -40)}) {
            SCOPED_TRACE(testing::Message() << f.image << " shifted " << shift);
            std::vector<float> x = f.x, y = f.y;
            for (float& v : x) v += shift.x;
            for (float& v : y) v += shift.y;
            c.set_face_points(x, y);
            c.set_image(static_cast<uint16_t>(image.cols), static_cast<uint16_t>(image.rows), 3, image.data);
            ASSERT_EQ(c.run_create_features(), 0);
            cv::Mat points(static_cast<int>(x.size()), 2, CV_32F);
            for (int i = 0; i < points.rows; ++i) {
                points.at<float>(i, 0) = x[static_cast<size_t>(i)];
                points.at<float>(i, 1) = y[static_cast<size_t>(i)];
            }
            cv::Mat aligned, half, rgb, expected;
            // The expected input is built the long way. The 112 pixel window leaves 8 pixels on
            // each side of the halved 128 pixel image, so it depends on rows and columns 16 to 239
            // of the full alignment and not on the 16 pixels around them.
            cv::warpAffine(image, aligned, c.alignment_transform(points), cv::Size(256, 256), cv::INTER_LINEAR,
                           cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
            cv::resize(aligned, half, cv::Size(128, 128), 0, 0, cv::INTER_LINEAR);
            cv::cvtColor(half(cv::Rect(8, 8, 112, 112)), rgb, cv::COLOR_BGR2RGB);
            rgb.convertTo(expected, CV_32FC3, 1.0 / 255.0);
            // The sizes are checked first because norm() needs them to match. The largest
            // difference must then be exactly 0, so a change of interpolation, border, channel
            // order or scaling in the component can show up here.
            ASSERT_EQ(c.crop().size(), expected.size());
            EXPECT_EQ(cv::norm(c.crop(), expected, cv::NORM_INF), 0.0);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(ReidComponentTest, ProposalsReuseOnlyTheSameIdentityAndDistancesStopEarly) {
    KVUserReidentification c;
    // Identities 1..5 with known persistent ids; 2 and 5 lie at 0.5 and 0.3 from the probe.
    const KVUserReidentificationFeatureData probe = axis(0);
    const KVUserReidentificationFeatureData features[5] = {axis(10), towards(0, 20, 0.5f), axis(30), axis(40),
                                                           towards(0, 50, 0.3f)};
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, features[k], "", "id" + std::to_string(k + 1)),
                                     nullptr),
                  0);
    KVUserReidentificationIdentity* out = nullptr;
    // A proposal at 0.3 from 5 is a new identity (warning only): matching is for runs.
    ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, probe, "", ""), &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->number, 6);
    // Identical to identity 3: identity 3, nothing new.
    ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, features[2], "new name", ""), &out), 0);
    EXPECT_EQ(out->number, 3);
    EXPECT_EQ(out->user_facing_name, "");
    EXPECT_EQ(c.known_identities().size(), 6u);
    // A persistent id identity 4 has: identity 4 unchanged.
    ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, features[0], "other", "id4"), &out), 0);
    EXPECT_EQ(out->number, 4);
    // The proposed descriptor is that of identity 1, but the persistent id belongs to identity 4.
    // The id decides, and the stored descriptor is kept.
    EXPECT_EQ(out->features, features[3]);
    EXPECT_EQ(out->user_facing_name, "");

    // The early stop: a sum that reaches 0.86 after 100 terms is far, whatever follows.
    KVUserReidentificationFeatureData a{}, b{};
    // Each of the first 100 terms adds 0.0087, so the sum passes 0.86 at term 99 (0.8613) and
    // stands at 0.87 after term 100. Each later term would add 1.
    for (size_t i = 0; i < 100; ++i) a[i] = std::sqrt(0.0087f);
    for (size_t i = 100; i < 512; ++i) b[i] = 1.0f;
    EXPECT_GE(KVUserReidentification::distance(a, b), 0.86f);
    // A result under 0.9 means that not one of the later terms was added, while full_distance()
    // comes to 0.87 + 412. Values from distance() at or above the limit therefore only say "far"
    // and cannot be ranked against each other.
    EXPECT_LT(KVUserReidentification::distance(a, b), 0.9f) << "the sum ran on past the limit";
    EXPECT_GT(KVUserReidentification::full_distance(a, b), 400.0f);
}

TEST_F(ReidComponentTest, NumbersAreNeverSharedAfterARemoval) {
    KVUserReidentification c;
    for (size_t k = 0; k < 3; ++k)
        ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, axis(k * 10), "", "p" + std::to_string(k + 1)),
                                     nullptr),
                  0);
    // Keeps a pointer into the list across a removal. propose_identity() hands out pointers to
    // identities too, so the container must not move the remaining entries when one in the middle
    // goes, as a std::vector would.
    const KVUserReidentificationIdentity* kept = &c.known_identities().back();  // identity 3
    ASSERT_EQ(c.remove_identity("p2"), 0);
    EXPECT_EQ(c.known_identities().size(), 2u);
    EXPECT_EQ(kept->number, 3) << "identities keep their address and number";
    KVUserReidentificationIdentity* out = nullptr;
    // Two identities are left, numbers 1 and 3. Counting the entries and adding one would give 3
    // again; the new one has to be 4.
    ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, axis(100), "", ""), &out), 0);
    EXPECT_EQ(out->number, 4) << "a new identity took the number of one that still exists";
    EXPECT_EQ(c.remove_identity("p2"), 1);
    // Removing the current identity clears it.
    ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, axis(0), "", "p1"), &out), 0);
    // The proposal above found p1 by its persistent id and made it current. After the removal the
    // predictions hold a null pointer and number 0, so nothing in them refers to the deleted
    // entry.
    ASSERT_EQ(c.remove_identity("p1"), 0);
    KVUserReidentificationPredictions p;
    c.get_predictions(p);
    EXPECT_FALSE(p.valid);
    EXPECT_EQ(p.identity, nullptr);
    EXPECT_EQ(p.current_identity_number, 0);
}

TEST_F(ReidComponentTest, UpdatesAndExistingIdNumbers) {
    KVUserReidentification c;
    KVUserReidentificationIdentity* id = nullptr;
    ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, axis(0), "n", "p"), &id), 0);
    auto same = axis(0);
    ASSERT_EQ(c.update_identity(*id, same), 0);
    EXPECT_EQ(id->features, axis(0));
    auto other = axis(1);
    // The update averages old and new entry by entry: (1 + 0) / 2 = 0.5 in both places. The result
    // is not scaled back to unit length, being about 0.707 long, and the persistent id is not
    // recomputed from it.
    ASSERT_EQ(c.update_identity(*id, other), 0);
    EXPECT_FLOAT_EQ(id->features[0], 0.5f);
    EXPECT_FLOAT_EQ(id->features[1], 0.5f);
    EXPECT_EQ(id->persistent_id, "p");

    KVUserReidentificationIdentity* out = nullptr;
    EXPECT_EQ(c.propose_identity_for_existing_id(KVUserReidentificationIdentity(0, axis(3), "x", ""), &out), 2);
    EXPECT_EQ(c.propose_identity_for_existing_id(KVUserReidentificationIdentity(7, axis(3), "x", ""), &out), 1);
    // Unlike update_identity(), this replaces the descriptor outright. An empty name leaves the
    // stored name alone, and the persistent id passed in has no effect.
    ASSERT_EQ(c.propose_identity_for_existing_id(KVUserReidentificationIdentity(1, axis(3), "", "ignored"), &out), 0);
    EXPECT_EQ(out, id);
    EXPECT_EQ(id->features, axis(3));
    EXPECT_EQ(id->user_facing_name, "n");
    EXPECT_EQ(id->persistent_id, "p");
}

TEST_F(ReidComponentTest, DescriptorFileRoundTrip) {
    const fs::path file = fs::temp_directory_path() / ("kv_reid_descriptors_" + std::to_string(::getpid()) + ".csv");
    KVUserReidentification c;
    for (size_t k = 0; k < 3; ++k)
        ASSERT_EQ(c.propose_identity(
                      KVUserReidentificationIdentity(0, towards(k * 10, k * 10 + 1, 0.123456789f), "", ""), nullptr),
                  0);
    c.save_face_descriptors(file.c_str());
    c.reset();
    EXPECT_TRUE(c.known_identities().empty());
    ASSERT_TRUE(c.load_face_descriptors(file.c_str()));
    ASSERT_EQ(c.known_identities().size(), 3u);
    int n = 1;
    for (const auto& id : c.known_identities()) {
        EXPECT_EQ(id.number, n++);
        EXPECT_EQ(id.persistent_id.size(), 64u);
    }
    // Both loads parse the same text and so give the same floats, which lets each row match the
    // identity made by the first load.
    ASSERT_TRUE(c.load_face_descriptors(file.c_str()));
    EXPECT_EQ(c.known_identities().size(), 3u) << "reloaded descriptors are the identities loaded before";

    // Refused lines: the identities before them stay.
    struct Case {
        const char* text;
        const char* message;
    };
    std::string row(511, ' ');
    row.clear();
    for (int i = 0; i < 511; ++i) row += "0.1,";
    const Case cases[] = {{"abc\n", "Could not parse value: 'abc'"},
                          {"0.1,0.2\n", "Could not read the data: incorrect width"},
                          {"", nullptr}};
    for (const Case& k : cases) {
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before it is read. Opening it truncates what the previous case wrote.
        std::ofstream(file) << row << "0.5\n" << k.text;
        KVUserReidentification d;
        testing::internal::CaptureStderr();
        EXPECT_EQ(d.load_face_descriptors(file.c_str()), k.message == nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        if (k.message != nullptr) {
            EXPECT_NE(err.find(k.message), std::string::npos) << err;
        }
        // The good first row counts even when load_face_descriptors() returns false: a later bad
        // row does not undo it, so a caller must not take false to mean an unchanged list.
        EXPECT_EQ(d.known_identities().size(), 1u);
    }
    fs::remove(file);
    KVUserReidentification e;
    EXPECT_FALSE(e.load_face_descriptors(file.c_str()));
}

TEST_F(ReidComponentTest, RefusesInputsItCannotAlign) {
    KVUserReidentificationAPI api;
    ASSERT_EQ(api.init(models::test_reidentification_standin_model()), 0);
    if (!face(api)) GTEST_SKIP() << "libdlib19.1 examples not installed";
    const auto faces = kvtest::annotated_faces();
    std::vector<float> x(faces.front().x.begin(), faces.front().x.begin() + 45);
    std::vector<float> y(faces.front().y.begin(), faces.front().y.begin() + 45);
    api.set_face_points(x, y);
    EXPECT_EQ(api.run(), 1) << "45 points";
    // Good points are put back so that the channel count is the only reason left for a refusal:
    // grey has 1 channel and BGRA 4, where 3 are needed.
    api.set_face_points(faces.front().x, faces.front().y);
    cv::Mat grey, bgra;
    cv::cvtColor(photo_, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(photo_, bgra, cv::COLOR_BGR2BGRA);
    for (cv::Mat* m : {&grey, &bgra}) {
        uint16_t w = m->cols, h = m->rows, c = m->channels();
        api.set_image(w, h, c, m->data);
        EXPECT_EQ(api.run(), 1) << c << " channels";
        KVUserReidentificationPredictions p;
        api.get_predictions(p);
        EXPECT_FALSE(p.valid);
    }
    // All points on one spot define no alignment.
    std::vector<float> spot(68, 100.0f);
    uint16_t w = photo_.cols, h = photo_.rows, c = 3;
    // The three-channel photograph returns, leaving the points as the only thing wrong. Points on
    // one spot have no size or direction from which a scale and rotation could be found.
    api.set_image(w, h, c, photo_.data);
    api.set_face_points(spot, spot);
    EXPECT_EQ(api.run(), 1);
    KVUserReidentificationAPI empty;
    ASSERT_EQ(empty.init(models::test_reidentification_standin_model()), 0);
    EXPECT_EQ(empty.run(), 1) << "no points";
}

TEST_F(ReidComponentTest, ADescriptorWithoutLengthFailsTheRun) {
    for (auto model : {models::test_reidentification_zero_model, models::test_reidentification_nan_model}) {
        KVUserReidentificationAPI api;
        ASSERT_EQ(api.init(model()), 0);
        if (!face(api)) GTEST_SKIP() << "libdlib19.1 examples not installed";
        // Dividing a zero or NaN descriptor by its length gives NaN entries. Comparisons such as
        // less-than are false for NaN, so a distance threshold could never match such an identity
        // again; the run has to fail before the list grows.
        EXPECT_EQ(api.run(), 1);
        KVUserReidentificationPredictions p;
        api.get_predictions(p);
        EXPECT_FALSE(p.valid);
        EXPECT_EQ(p.identities_count, 0u) << "no identity is made of a descriptor without length";
    }
}

TEST_F(ReidComponentTest, OverlaysDrawIntoTheCallersImage) {
    KVUserReidentification c;
    KVUserReidentificationIdentity* id = nullptr;
    ASSERT_EQ(c.propose_identity(KVUserReidentificationIdentity(0, axis(0), "", "p"), &id), 0);
    cv::Mat canvas(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    uint16_t w = 320, h = 240, ch = 3;
    // The box covers x 60 to 180 and y 40 to 140. The canvas is newly allocated and so has no
    // padding between rows, which matters because the component gets only the sizes and a raw
    // pointer.
    c.overlay(w, h, ch, canvas.data, 60, 40, 120, 100, true);
    // Identity 1's colour (red) on the box edge, the label band below it.
    EXPECT_EQ(canvas.at<cv::Vec3b>(40, 120), cv::Vec3b(0, 0, 255));
    // The strip starts at y = 141, one row under the box's bottom edge at 140. countNonZero()
    // takes single-channel data, hence reshape(1).
    EXPECT_GT(cv::countNonZero(cv::Mat(canvas, cv::Rect(60, 141, 120, 20)).reshape(1)), 0);
    cv::Mat hint(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    c.overlay_user_hint(w, h, ch, hint.data, "Look here", 1.0f);
    EXPECT_GT(cv::countNonZero(hint.reshape(1)), 0);
}

}  // namespace
