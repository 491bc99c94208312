// The embedded networks and tables: each loads from its accessor, has the interface
// its component feeds and reads, and answers differently to different inputs.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kv_models.h"
#include "kvtest/photos.h"
#include "runtime/KVONNX.h"
#include "runtime/KVONNXAPI.h"
#include "runtime/KVResourceAPI.h"

using namespace tvk;

namespace {

using Tensor = std::vector<float>;

// What one tensor of a network must look like. The parameterised test compares name and shape for
// exact equality, and the product of the dimensions must equal the element count the runtime
// reports.
struct TensorInfo {
    std::string name;
    std::vector<unsigned> shape;
};

// One row of the parameter table. The position of an entry in inputs or outputs is also its tensor
// index in the network, so reordering entries breaks the test. The model is held as a function
// pointer, so building the table fetches no model; the test calls it once for each session it
// opens.
struct NetworkCase {
    const char* entry;
    EncryptedModel (*model)();
    std::vector<TensorInfo> inputs;
    std::vector<TensorInfo> outputs;
    float low, high;  // every output value lies in [low, high]
};

// Adding a row here adds a test. Tensor layouts differ: the re-identification face is channel-last
// (112, 112, 3), the other face and eye images are channel-first, and the affect network has its
// 60 time steps as the first dimension.
const NetworkCase kNetworks[] = {
    {"gaze",
     models::gaze_model,
     {{"eye_image", {1, 3, 120, 200}}, {"head_angles", {1, 2}}},
     {{"gaze_vector", {1, 3}}},
     -1.f,
     1.f},
    {"action_units", models::action_units_model, {{"face", {1, 3, 128, 128}}}, {{"action_units", {1, 18}}}, 0.f, 5.f},
    {"affect",
     models::affect_model,
     {{"features", {60, 117}}},
     {{"valence_arousal", {60, 2}}, {"dominance", {60, 1}}},
     -1.f,
     1.f},
    {"visual_voice",
     models::visual_voice_model,
     {{"lip_offsets", {1, 10, 16}}},
     {{"talking_scores", {1, 2}}},
     0.f,
     1.f},
    {"reidentification",
     models::reidentification_model,
     {{"face", {1, 112, 112, 3}}},
     {{"descriptor", {1, 512}}},
     -1e4f,
     1e4f},
};

// Product of the dimensions, for example {1, 3, 120, 200} gives 72000. An empty shape gives 1, the
// size of a scalar.
size_t elements(const std::vector<unsigned>& shape) {
    size_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Two inputs whose coarse statistics differ: a rising ramp and a falling curve over the flat index.
Tensor ramp(size_t n) {
    // Starts at 0.1 and stays below 0.9; n = 4 gives 0.1, 0.3, 0.5, 0.7.
    Tensor t(n);
    for (size_t i = 0; i < n; ++i) t[i] = 0.1f + 0.8f * float(i) / float(n);
    return t;
}
Tensor curve(size_t n) {
    // Starts at 0.9 and falls faster towards the end; n = 4 gives 0.9, 0.85, 0.7, 0.45.
    Tensor t(n);
    for (size_t i = 0; i < n; ++i) t[i] = 0.9f - 0.8f * std::pow(float(i) / float(n), 2.f);
    return t;
}

// Runs one network on the given inputs and copies out every output.
std::vector<Tensor> infer(KVONNXAPI& net, std::vector<Tensor> inputs) {
    // The by-value parameter owns the buffers until the function returns, so the pointers set here
    // are still valid during run(). The checks are EXPECT because ASSERT needs a function that
    // returns void.
    for (unsigned i = 0; i < inputs.size(); ++i) EXPECT_EQ(net.set_input_tensor(i, inputs[i].data()), 0);
    EXPECT_EQ(net.run(), 0);
    size_t n = 0;
    net.get_noutputs(n);
    std::vector<Tensor> outputs;
    for (unsigned i = 0; i < n; ++i) {
        size_t size = 0;
        float* data = nullptr;
        EXPECT_EQ(net.get_output_tensor_size(i, size), 0);
        EXPECT_EQ(net.get_output_tensor(i, data), 0);
        // Copying the values keeps a result independent of later runs on the same network; the
        // tests compare results from several runs.
        outputs.emplace_back(data, data + size);
    }
    return outputs;
}

// Largest absolute difference at any index. Needs b to be at least as long as a. A NaN difference
// is dropped, because std::max keeps d when the comparison is false, so check for finite values
// first where that matters.
float maxDifference(const Tensor& a, const Tensor& b) {
    float d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// Gaze yaw of a vector, as the gaze component reads it.
float gazeYaw(const Tensor& v) { return -std::atan2(v[0], -v[2]) * 57.295776f; }

// Uses the stored length, so the plain text needs no terminating zero. When there is no data the
// result is empty, and the callers then stop at their check for at least two lines.
std::string decryptText(const EncryptedModel& model) {
    DecryptedModel plain;
    EXPECT_TRUE(KVResourceAPI::decrypt_buffer(model, plain));
    if (!plain.data) return {};
    return std::string(reinterpret_cast<const char*>(plain.data.get()), plain.length);
}

// A final line feed adds no extra entry, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "", "b". A carriage return would stay at the end of its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// imread returns an empty image instead of throwing when the file can't be read, so the failure is
// recorded here with the file name. A loaded photo has 8-bit channels in BGR order.
cv::Mat facePhoto(const char* file) {
    cv::Mat img = cv::imread(kvtest::face_photo(file));
    EXPECT_FALSE(img.empty()) << file;
    return img;
}

// An image as a planar (channel-major) float tensor, channels in the given order, scaled to [0, 1],
// then (v - mean) * factor per plane; the action-unit and gaze components feed their networks this way.
Tensor planar(const cv::Mat& bgr, cv::Size size, const int order[3], const float mean[3], const float factor[3]) {
    // Size is width first, so {200, 120} fills a tensor of shape {1, 3, 120, 200}.
    cv::Mat resized, f;
    cv::resize(bgr, resized, size);
    resized.convertTo(f, CV_32FC3, 1.0 / 255);
    std::vector<cv::Mat> ch;
    cv::split(f, ch);
    Tensor t;
    for (int p = 0; p < 3; ++p) {
        // order picks the source channel, while mean and factor follow the output plane. A value
        // of 128 in plane 0 with mean 0.485 and factor 1 / 0.228 becomes (0.502 - 0.485) / 0.228,
        // about 0.074.
        cv::Mat plane = (ch[order[p]] - mean[p]) * factor[p];
        t.insert(t.end(), plane.begin<float>(), plane.end<float>());
    }
    return t;
}

// A 112 x 112 interleaved RGB crop in [0, 1], the re-identification network's input.
Tensor rgbCrop(const cv::Mat& bgr) {
    cv::Mat resized, rgb, f;
    cv::resize(bgr, resized, cv::Size(112, 112));
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(f, CV_32FC3, 1.0 / 255);
    // Reading the pixels as one flat range needs continuous memory, which holds because convertTo
    // allocated f as a whole new image.
    return Tensor(reinterpret_cast<float*>(f.data), reinterpret_cast<float*>(f.data) + f.total() * 3);
}

// Squared Euclidean distance after scaling both vectors to length 1, which equals 2 - 2 * cosine:
// 0 for the same direction, 2 for perpendicular, 4 for opposite. The copies are scaled in place,
// so the caller's descriptors stay as they were. A vector of zeros has no direction and would give
// NaN.
float unitDistance(Tensor a, Tensor b) {
    auto normalise = [](Tensor& v) {
        double n = 0;
        for (float x : v) n += double(x) * x;
        for (float& x : v) x = float(x / std::sqrt(n));
    };
    normalise(a);
    normalise(b);
    float d = 0;
    for (size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    return d;
}

}  // namespace

class EmbeddedNetwork : public testing::TestWithParam<NetworkCase> {};

// Checks the interface before running anything: the counts are asserted first, so the later loops
// can use table indices on the network, and the shapes then size the generated inputs.
TEST_P(EmbeddedNetwork, HasTheComponentsInterfaceAndAnswersEachInput) {
    const NetworkCase& c = GetParam();
    KVONNXAPI net;
    ASSERT_EQ(net.init(c.model()), 0);

    size_t n = 0;
    ASSERT_EQ(net.get_ninputs(n), 0);
    ASSERT_EQ(n, c.inputs.size());
    ASSERT_EQ(net.get_noutputs(n), 0);
    ASSERT_EQ(n, c.outputs.size());
    // Compares one tensor with its table entry; the flag selects the input or output getters. An
    // ASSERT that fails in here leaves only the lambda, and the test goes on with the next tensor.
    auto check = [&](bool input, unsigned i, const TensorInfo& want) {
        std::string name;
        std::vector<unsigned> shape;
        size_t size = 0;
        ASSERT_EQ(input ? net.get_input_tensor_name(i, name) : net.get_output_tensor_name(i, name), 0);
        ASSERT_EQ(input ? net.get_input_tensor_shape(i, shape) : net.get_output_tensor_shape(i, shape), 0);
        ASSERT_EQ(input ? net.get_input_tensor_size(i, size) : net.get_output_tensor_size(i, size), 0);
        EXPECT_EQ(name, want.name);
        EXPECT_EQ(shape, want.shape) << name;
        EXPECT_EQ(size, elements(want.shape)) << name;
    };
    for (unsigned i = 0; i < c.inputs.size(); ++i) check(true, i, c.inputs[i]);
    for (unsigned i = 0; i < c.outputs.size(); ++i) check(false, i, c.outputs[i]);

    // Every tensor is 32-bit float.
    KVONNX raw(KV_ONNX_PROVIDER_CPU);
    // The element type is read from the ONNX Runtime session itself, so a second session is opened
    // on the same model.
    ASSERT_EQ(raw.init(c.model()), 0);
    const auto& session = raw.getSession();
    for (size_t i = 0; i < c.inputs.size(); ++i)
        EXPECT_EQ(session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType(),
                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    for (size_t i = 0; i < c.outputs.size(); ++i)
        EXPECT_EQ(session->GetOutputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType(),
                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);

    std::vector<Tensor> a, b;
    for (const auto& want : c.inputs) {
        a.push_back(ramp(elements(want.shape)));
        b.push_back(curve(elements(want.shape)));
    }
    // The first input runs again after the second, so state left over from the run in between
    // would show up as a changed result. That comparison is exact, without tolerance.
    const auto outA = infer(net, a);
    const auto outB = infer(net, b);
    const auto outA2 = infer(net, a);
    for (size_t o = 0; o < c.outputs.size(); ++o) {
        SCOPED_TRACE(c.outputs[o].name);
        ASSERT_EQ(outA[o].size(), elements(c.outputs[o].shape));
        for (const auto* out : {&outA[o], &outB[o]})
            for (float v : *out) {
                // Must come before maxDifference, which would pass over NaN values.
                ASSERT_TRUE(std::isfinite(v));
                EXPECT_GE(v, c.low);
                EXPECT_LE(v, c.high);
            }
        EXPECT_GT(maxDifference(outA[o], outB[o]), 1e-3f) << "the output does not follow the input";
        EXPECT_EQ(outA[o], outA2[o]) << "the same input gave another output";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EmbeddedNetwork, testing::ValuesIn(kNetworks),
                         [](const testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.entry); });

TEST(GazeNetwork, GivesAUnitVectorNearTheHeadDirectionAndUsesBothInputs) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::gaze_model()), 0);
    const int bgr[3] = {0, 1, 2};
    const float mean[3] = {0.485f, 0.456f, 0.406f}, factor[3] = {1 / 0.228f, 1 / 0.224f, 1 / 0.225f};
    const cv::Mat photo = facePhoto("2008_001009.jpg");
    // The 60 x 36 crop has the same 5:3 ratio as the 200 x 120 input, so resizing doesn't distort
    // it. The photo must be at least 90 x 54 pixels for a crop starting at one third to fit.
    const Tensor eye = planar(photo(cv::Rect(photo.cols / 3, photo.rows / 3, 60, 36)), {200, 120}, bgr, mean, factor);
    const Tensor otherEye = planar(photo(cv::Rect(10, 10, 60, 36)), {200, 120}, bgr, mean, factor);

    struct Case {
        float pitch, yaw;
    };
    for (const Case& head : {Case{0, 0}, Case{10, 20}, Case{-15, -35}, Case{15, 35}}) {
        SCOPED_TRACE(testing::Message() << "head pitch " << head.pitch << " yaw " << head.yaw);
        // The second input takes pitch first, then yaw, both in degrees.
        const auto v = infer(net, {eye, {head.pitch, head.yaw}})[0];
        EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0f, 1e-5f);
        EXPECT_LT(v[2], 0.f);  // towards the camera
        // Near the head's direction, read as the gaze component reads it (a face turned towards the
        // image's right gives a negative gaze yaw, a face turned down a positive gaze pitch, as in its
        // fallback); the eye turns it by at most 30 degrees either way.
        const float yaw = gazeYaw(v), pitch = -std::asin(v[1]) * 57.295776f;
        // The signs are opposite for yaw and equal for pitch. With a head yaw of 20, a vector with
        // v[0] = 0.342 and v[2] = -0.940 reads as -20, an exact match. The extra 0.01 leaves room
        // for rounding.
        EXPECT_NEAR(yaw, -head.yaw, 30.01f);
        EXPECT_NEAR(pitch, head.pitch, 30.01f);
    }
    const auto still = infer(net, {eye, {5, 5}})[0];
    // Each comparison changes one input and holds the other fixed, so a difference can come only
    // from the changed one.
    EXPECT_GT(maxDifference(still, infer(net, {otherEye, {5, 5}})[0]), 1e-4f) << "the eye image is not used";
    EXPECT_GT(maxDifference(still, infer(net, {eye, {5, 6}})[0]), 1e-4f) << "the head angles are not used";
}

TEST(ActionUnitNetwork, LeavesTheEyesOpenOnRealFaces) {
    // AU45 (output 17) at 4.5 or more closes both eyes for gaze; a stand-in must not do that on ordinary faces.
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::action_units_model()), 0);
    // Picks red, green, blue from OpenCV's BGR order, so the first mean and factor apply to red.
    const int rgb[3] = {2, 1, 0};
    const float mean[3] = {0.485f, 0.456f, 0.406f}, factor[3] = {1 / 0.228f, 1 / 0.224f, 1 / 0.225f};
    std::vector<Tensor> results;
    for (const char* file : {"2008_001009.jpg", "2008_002079.jpg", "2009_004587.jpg", "Tom_Cruise_avp_2014_4.jpg"}) {
        const auto out = infer(net, {planar(facePhoto(file), {128, 128}, rgb, mean, factor)})[0];
        ASSERT_EQ(out.size(), 18u);
        EXPECT_LT(out[17], 4.5f) << file;
        results.push_back(out);
    }
    // Guards against a network that passes the limit above by giving one constant answer.
    EXPECT_GT(maxDifference(results[0], results[1]), 1e-3f);
}

TEST(AffectNetwork, ScoresEveryStepFromItsOwnRow) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::affect_model()), 0);
    // 30 rows of history at the bottom, zero rows above, as the affect component fills the window.
    Tensor rows(60 * 117, 0.f);
    // The sine keeps the values between 0.1 and 0.9 and makes the history rows differ from one
    // another.
    for (int r = 30; r < 60; ++r)
        for (int f = 0; f < 117; ++f) rows[r * 117 + f] = 0.5f + 0.4f * std::sin(0.37f * r + 0.11f * f);
    const auto out = infer(net, {rows});
    const Tensor& va = out[0];
    const Tensor& dominance = out[1];
    // Rows 0 to 29 are identical zero rows, so their scores must match exactly; influence from the
    // position or from the filled rows would separate them. va holds two values a row: valence at
    // r * 2, arousal at r * 2 + 1.
    for (int r = 1; r < 30; ++r) {
        EXPECT_EQ(va[r * 2], va[0]);
        EXPECT_EQ(va[r * 2 + 1], va[1]);
        EXPECT_EQ(dominance[r], dominance[0]);
    }
    EXPECT_NE(va[30 * 2], va[59 * 2]);
    EXPECT_NE(va[30 * 2 + 1], va[59 * 2 + 1]);
    EXPECT_NE(dominance[30], dominance[59]);
}

TEST(VisualVoiceNetwork, SequenceLengthComesFromTheInputAndScoresSumToOne) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::visual_voice_model()), 0);
    std::vector<unsigned> shape;
    ASSERT_EQ(net.get_input_tensor_shape(0, shape), 0);
    ASSERT_GE(shape.size(), 3u);
    const unsigned steps = shape[1], features = shape[2];
    // With one step there would be no odd step, and the talking sequence would equal the resting
    // one.
    EXPECT_GE(steps, 2u);
    EXPECT_EQ(features, 16u);

    // Inner-lip offsets of a face at rest, then the same lips opening and closing.
    Tensor still(steps * features), talking(steps * features);
    for (unsigned t = 0; t < steps; ++t)
        for (unsigned k = 0; k < 8; ++k) {
            // Each step stores eight x values, then eight y values. For t = 1 and k = 6, x is 0.17
            // and y is 0.61 at rest and 0.69 when talking; on even steps both sequences are the
            // same.
            const float x = -0.25f + 0.07f * k, y = 0.55f + 0.03f * (k % 4);
            const float open = (k >= 5 ? 1.f : -1.f) * 0.08f * float(t % 2);  // lower lip (points 65-67) moves
            still[t * features + k] = talking[t * features + k] = x;
            still[t * features + 8 + k] = y;
            talking[t * features + 8 + k] = y + open;
        }
    const auto a = infer(net, {still})[0];
    const auto b = infer(net, {talking})[0];
    for (const auto* s : {&a, &b}) {
        EXPECT_NEAR((*s)[0] + (*s)[1], 1.f, 1e-5f);
        EXPECT_FALSE(std::isnan((*s)[1]));
    }
    EXPECT_GT(std::abs(a[1] - b[1]), 1e-3f) << "lip movement does not change the score";
}

TEST(ReidentificationNetwork, NearCropsGiveNearDescriptors) {
    KVONNXAPI net;
    ASSERT_EQ(net.init(models::reidentification_model()), 0);
    const cv::Mat first = facePhoto("2008_002470.jpg"), second = facePhoto("2008_007676.jpg");
    cv::Mat brighter;
    // Computes 1.1 * v + 12 and keeps the 8-bit type, so 100 becomes 122 and 240 is clamped to
    // 255.
    first.convertTo(brighter, -1, 1.1, 12);
    const auto a = infer(net, {rgbCrop(first)})[0];
    const auto a2 = infer(net, {rgbCrop(brighter)})[0];
    const auto b = infer(net, {rgbCrop(second)})[0];
    EXPECT_LT(unitDistance(a, a2), unitDistance(a, b));
    EXPECT_LT(unitDistance(a, a2), 0.86f);  // the same face under other light stays one identity

    // Even a featureless crop has a descriptor that can be normalised.
    const auto flat = infer(net, {Tensor(112 * 112 * 3, 0.5f)})[0];
    // The squared length must stay above zero, since normalising divides by its root.
    double norm = 0;
    for (float v : flat) norm += double(v) * v;
    EXPECT_GT(norm, 1e-6);
}

TEST(EmotionZoneMap, ParsesIntoTheEightZonesPlacedOnTheAffectCircle) {
    const std::string text = decryptText(models::emotion_zones_model());
    const auto all = lines(text);
    ASSERT_GE(all.size(), 2u);
    // A zone is a Gaussian bump: valence and row give its centre, sv and sr its widths along these
    // two axes.
    struct Zone {
        std::string label;
        float valence, row, sv, sr;
    };
    std::vector<Zone> zones;
    for (size_t i = 1; i < all.size(); ++i) {  // the first line is the header
        if (all[i].empty()) continue;
        std::vector<std::string> fields;
        std::stringstream in(all[i]);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        // getline yields no field after a trailing comma, so a row whose last value is empty has
        // four fields and fails here.
        ASSERT_EQ(fields.size(), 5u) << all[i];
        zones.push_back(
            {fields[0], std::stof(fields[1]), std::stof(fields[2]), std::stof(fields[3]), std::stof(fields[4])});
    }
    std::vector<std::string> labels;
    for (const auto& z : zones) labels.push_back(z.label);
    // The order is part of the check, and a missing, extra or repeated zone fails too.
    EXPECT_EQ(labels, (std::vector<std::string>{"Happy", "Ecstatic", "Surprised", "Neutral", "Sad", "Angry", "Shocked",
                                                "Horrified"}));

    // Expected quadrant per label: sign of valence and of arousal (0: near zero, 2: either).
    const std::map<std::string, std::pair<int, int>> quadrant = {
        {"Happy", {1, 2}}, {"Ecstatic", {1, 1}}, {"Surprised", {2, 1}}, {"Neutral", {0, 0}},
        {"Sad", {-1, -1}}, {"Angry", {-1, 1}},   {"Shocked", {2, 1}},   {"Horrified", {-1, 1}}};
    // Values within 0.1 of zero count as neutral, so -0.05 gives 0 and -0.2 gives -1.
    auto sign = [](float v) { return std::abs(v) < 0.1f ? 0 : (v > 0 ? 1 : -1); };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.label);
        const float arousal = -z.row;  // the map's row axis is the negated arousal
        EXPECT_GT(z.sv, 0.f);
        EXPECT_GT(z.sr, 0.f);
        EXPECT_LE(std::abs(z.valence), 1.f);
        EXPECT_LE(std::abs(arousal), 1.f);
        const auto [v, a] = quadrant.at(z.label);
        if (v != 2) {
            EXPECT_EQ(sign(z.valence), v);
        }
        if (a != 2) {
            EXPECT_EQ(sign(arousal), a);
        }
    }

    // At its own centre every zone wins over the others (read on the map's 200-sample grid).
    auto axis = [](int k) { return -1.0 + k * 2.0 / 199; };
    auto nearest = [&](double v) {
        int best = 0;
        for (int k = 1; k < 200; ++k)
            if (std::abs(axis(k) - v) < std::abs(axis(best) - v)) best = k;
        return best;
    };
    auto value = [&](const Zone& z, int row, int col) {
        auto g = [&](int r, int c) {
            const double dv = axis(c) - z.valence, dr = axis(r) - z.row;
            return std::exp(-(dv * dv / (2.0 * z.sv * z.sv) + dr * dr / (2.0 * z.sr * z.sr)));
        };
        // A centre seldom falls on a sample, so dividing by the value at the nearest sample makes
        // each zone peak at exactly 1 on the grid.
        return g(row, col) / g(nearest(z.row), nearest(z.valence));  // the grid's peak
    };
    for (const auto& z : zones) {
        const int row = nearest(z.row), col = nearest(z.valence);
        for (const auto& other : zones)
            if (&other != &z) {
                // The zone's own value is 1 here, so every other zone must stay below 1 at this
                // sample.
                EXPECT_LT(value(other, row, col), value(z, row, col)) << z.label << " vs " << other.label;
            }
    }
}

TEST(AreasOfInterestTable, ParsesIntoFlatNamedAreasWithTheScreenFirst) {
    const std::string text = decryptText(models::areas_of_interest_model());
    const auto all = lines(text);
    ASSERT_GE(all.size(), 2u);
    struct Area {
        std::string name;
        cv::Vec3d c[4];
    };
    std::vector<Area> areas;
    for (size_t i = 1; i < all.size(); ++i) {
        const std::string& line = all[i];
        // Lines starting with # are comments and are skipped; an empty line is an error.
        if (!line.empty() && line[0] == '#') continue;
        ASSERT_FALSE(line.empty());
        Area a;
        std::istringstream in(line);
        std::getline(in, a.name, ',');
        for (int k = 0; k < 12; ++k) {
            float v = 0;
            ASSERT_TRUE(in >> v) << line << " number " << k;
            // Three numbers make a corner: k = 7 is the y of corner 2.
            a.c[k / 3][k % 3] = v;
            // Reads the one character after the number. After the twelfth the line must end, so a
            // trailing comma, space or carriage return fails.
            const int separator = in.get();
            ASSERT_TRUE(k == 11 ? separator == EOF : separator == ',') << line;
        }
        areas.push_back(a);
    }
    ASSERT_FALSE(areas.empty());
    EXPECT_EQ(areas[0].name, "Screen");
    for (size_t i = 0; i < areas.size(); ++i) {
        const Area& a = areas[i];
        SCOPED_TRACE(a.name);
        EXPECT_FALSE(a.name.empty());
        for (size_t j = 0; j < i; ++j) EXPECT_NE(areas[j].name, a.name);
        // The cross product of the edges from corner 0 to corners 1 and 3 is normal to the area,
        // and its length is zero when the three corners lie on a line. Projecting corner 2 on the
        // unit normal gives its distance from their plane.
        const cv::Vec3d n = (a.c[1] - a.c[0]).cross(a.c[3] - a.c[0]);
        EXPECT_GT(cv::norm(n), 1e-3) << "degenerate area";
        EXPECT_NEAR((a.c[2] - a.c[0]).dot(n / cv::norm(n)), 0.0, 1e-6) << "corners not in one plane";
    }
    // The screen faces the camera (plane X = 0) and lies right below it.
    const Area& screen = areas[0];
    for (const auto& c : screen.c) EXPECT_EQ(c[0], 0.0);
    const double ys[] = {screen.c[0][1], screen.c[1][1], screen.c[2][1], screen.c[3][1]};
    const double zs[] = {screen.c[0][2], screen.c[1][2], screen.c[2][2], screen.c[3][2]};
    // The screen must extend to both sides of Y = 0. No corner may lie above Z = 0, though an edge
    // may touch it, and at least one must be below -0.1.
    EXPECT_LT(*std::min_element(ys, ys + 4), 0.0);
    EXPECT_GT(*std::max_element(ys, ys + 4), 0.0);
    EXPECT_LE(*std::max_element(zs, zs + 4), 0.0);
    EXPECT_LT(*std::min_element(zs, zs + 4), -0.1);
}
