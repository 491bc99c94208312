// Face detection: the box arithmetic and size rules with scripted network
// results, and the real network on real photographs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/KVFaceDetect.h"
#include "components/KVFaceDetectAPI.h"
#include "kv_models.h"
#include "kvtest/capture.h"
#include "kvtest/photos.h"

namespace tvk {
// Lets a test swap the facade's detector for one of its own. use() hands ownership to the facade,
// and detector() only lends a pointer that stays valid while the facade keeps that same detector.
struct KVFaceDetectTestAccess {
    static void use(KVFaceDetectAPI& api, std::unique_ptr<KVFaceDetect> detector) {
        // Whatever detector the facade held is destroyed here. The scripted tests rely on this and
        // go straight to detect() without calling init().
        api.detector = std::move(detector);
    }
    static KVFaceDetect* detector(KVFaceDetectAPI& api) { return api.detector.get(); }
};
}  // namespace tvk

using namespace tvk;

namespace {

// Prints x, y, width, height, the same order as the braces in the expected boxes, so a failure
// message can be compared with the test's source directly.
std::string str(const KVBoundingBox& b) {
    std::ostringstream s;
    s << "(" << b.x << ", " << b.y << ", " << b.width << ", " << b.height << ")";
    return s.str();
}

std::string str(const std::vector<KVBoundingBox>& list) {
    std::string s;
    for (const auto& b : list) s += str(b) + " ";
    return s;
}

// Answers with scripted rows (box in working-copy pixels) and remembers what it was given.
class ScriptedNetwork : public KVFaceDetectorYN {
public:
    // The parameter has the same name as the member: inside the parentheses rows is the parameter,
    // so the caller's list is moved in. The default gives a network that finds nothing.
    explicit ScriptedNetwork(std::vector<std::array<float, 4>> rows = {}) : rows(std::move(rows)) {}
    void setInputSize(const cv::Size& s) override { size = s; }
    cv::Size getInputSize() const override { return size; }
    void setScoreThreshold(float) override {}
    // The setters ignore their argument and the getters return constants, so no threshold filters
    // the scripted rows. Whatever a test scripts comes back from detect() in full.
    float getScoreThreshold() const override { return 0.6f; }
    void setNMSThreshold(float) override {}
    float getNMSThreshold() const override { return 0.3f; }
    void setTopK(int) override {}
    int getTopK() const override { return 5000; }
    // Builds one 15-column row per scripted box: columns 0 to 3 take the box, column 14 a value
    // that falls by 0.01 per row (0.90, 0.89, 0.88), and the rest stay zero. With no scripted rows
    // the matrix has zero rows, which is the case of a picture without a face.
    int detect(const cv::Mat& image, cv::Mat& faces) override {
        ++calls;
        seen_size = image.size();
        seen_type = image.type();
        faces = cv::Mat::zeros(int(rows.size()), 15, CV_32F);
        for (size_t i = 0; i < rows.size(); ++i) {
            for (int k = 0; k < 4; ++k) faces.at<float>(int(i), k) = rows[i][size_t(k)];
            faces.at<float>(int(i), 14) = 0.9f - 0.01f * float(i);
        }
        // The rows are filled in even when fail is set, so a caller that looked at them and
        // ignored the return code would report a face. The network failure test depends on that.
        return fail ? 1 : 0;
    }

    std::vector<std::array<float, 4>> rows;
    // The size announced through setInputSize() is kept apart from the size of the image that
    // really arrives (seen_size), so a test can check that the two agree.
    cv::Size size{0, 0};
    cv::Size seen_size{0, 0};
    // No OpenCV matrix type is negative, so -1 means detect() has not run yet.
    int seen_type = -1;
    int calls = 0;
    bool fail = false;
};

// A facade whose detector answers with the given rows.
struct Scripted {
    // The network is shared between this struct and the detector, so a test can still script it or
    // read what it recorded after the detector has taken it. The detector is then moved into the
    // facade, which makes the real box arithmetic run on scripted rows.
    explicit Scripted(std::vector<std::array<float, 4>> rows) {
        network = std::make_shared<ScriptedNetwork>(std::move(rows));
        auto detector = std::make_unique<KVFaceDetectorYuNet>(network);
        KVFaceDetectTestAccess::use(api, std::move(detector));
    }
    KVFaceDetect& detector() { return *KVFaceDetectTestAccess::detector(api); }
    KVFaceDetectAPI api;
    std::shared_ptr<ScriptedNetwork> network;
};

// A result filled with values no test case produces. Comparing against it shows whether detect()
// left a result alone, added to it or cleared it. valid starts false, so tests that must see it
// being cleared set it to true first.
KVFaceDetection sentinel() {
    KVFaceDetection d;
    d.boxes = {KVBoundingBox{1, 2, 3, 4}};
    d.main_box = KVBoundingBox{5, 6, 7, 8};
    d.valid = false;
    return d;
}

// Compares field by field, so a failure names the field that changed and prints the boxes.
void expectSame(const KVFaceDetection& a, const KVFaceDetection& b) {
    EXPECT_EQ(a.main_box, b.main_box) << str(a.main_box);
    EXPECT_EQ(a.boxes, b.boxes) << str(a.boxes);
    EXPECT_EQ(a.valid, b.valid);
}

// Expected when faces were found but none was large enough. kAdditional is the message when at
// least one face was kept and another was dropped for its size.
const char* kAll = "ALL DETECTED FACE(S) RESOLUTION IS NOT SUFFICIENT";
const char* kAdditional = "ADDITIONAL FACE(S) DETECTED BUT THEIR RESOLUTION IS NOT SUFFICIENT";

}  // namespace

// ------------------------------------------------------------------ box arithmetic

TEST(FaceDetectBoxes, HdFrameIsDetectedAt320x180AndScaledBack) {
    // The fractions show the order of the arithmetic: coordinates are cut to whole working-copy
    // pixels first and scaled afterwards. With a factor of 1280 / 320 = 4, x 10.7 becomes 10 and
    // then 40; scaling first would give 42.
    Scripted s({{10.7f, 20.9f, 50.2f, 60.8f}});
    std::vector<std::uint8_t> frame(1280 * 720 * 3, 0);
    KVFaceDetection result;
    EXPECT_EQ(s.api.detect(1280, 720, 3, frame.data(), result), KVFaceDetectAPI::RCODE_OK);
    EXPECT_EQ(s.network->size, cv::Size(320, 180));
    EXPECT_EQ(s.network->seen_size, cv::Size(320, 180));
    EXPECT_EQ(s.detector().get_resized_frame().size(), cv::Size(320, 180));
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.main_box, (KVBoundingBox{40, 80, 200, 240}));
    EXPECT_EQ(result.boxes, (std::vector<KVBoundingBox>{{40, 80, 200, 240}}));
}

TEST(FaceDetectBoxes, ScaleFactorsFollowEachAxis) {
    // 640 x 360: working copy 320 x 180, both axes halved.
    Scripted s({{30.9f, 40.1f, 100.5f, 90.99f}});
    // Again cut, then doubled: 30.9 gives 60, 40.1 gives 80, 100.5 gives 200 and 90.99 gives 180.
    // Rounding the height instead of cutting it would give 182.
    std::vector<std::uint8_t> frame(640 * 360 * 3, 0);
    KVFaceDetection result;
    EXPECT_EQ(s.api.detect(640, 360, 3, frame.data(), result), 0);
    EXPECT_EQ(s.network->size, cv::Size(320, 180));
    EXPECT_EQ(result.main_box, (KVBoundingBox{60, 80, 200, 180}));
    // A portrait frame: 360 x 640 gives a working copy of 320 x 568.
    Scripted p({{10.f, 20.f, 160.f, 200.f}});
    std::vector<std::uint8_t> portrait(360 * 640 * 3, 0);
    KVFaceDetection r2;
    EXPECT_EQ(p.api.detect(360, 640, 3, portrait.data(), r2), 0);
    // 640 * 320 / 360 is 568.9 and is cut to 568, so the two axes have slightly different factors:
    // 360 / 320 = 1.125 across and 640 / 568 = 1.127 down. The height 200 therefore becomes 225.35
    // and ends as 225.
    EXPECT_EQ(p.network->size, cv::Size(320, 568));
    // x: 10 / (320/360) = 11.25 -> 11; y: 20 / (568/640) = 22.5 -> 22.
    EXPECT_EQ(r2.main_box, (KVBoundingBox{11, 22, 180, 225}));
}

TEST(FaceDetectBoxes, WorkingCopyIsTheBilinearResizeOfTheFrame) {
    // Large frames are resized in bands in parallel; the result must be the
    // one of a single bilinear resize, bit for bit.
    const std::vector<std::pair<cv::Size, int>> frames = {
        {{1280, 720}, CV_8UC3}, {{640, 480}, CV_8UC3},  {{1920, 1080}, CV_8UC3}, {{1000, 562}, CV_8UC3},
        {{1280, 720}, CV_8UC1}, {{1280, 720}, CV_8UC4}, {{2560, 1440}, CV_8UC3}, {{320, 240}, CV_8UC3}};
    // The sizes cover whole and fractional ratios (1000 x 562 would need 179.84 rows), one, three
    // and four channels, and a 320 x 240 frame that needs no scaling at all.
    for (const auto& [size, type] : frames) {
        SCOPED_TRACE(testing::Message() << size << " type " << type);
        cv::Mat frame(size, type);
        // Random pixels make a wrong row at the seam between two bands visible, where a flat
        // picture would hide it. The upper bound is exclusive, so 256 allows the full range of a
        // byte.
        cv::randu(frame, 0, 256);
        const cv::Size working(320, KVFaceDetect::workingHeight(size.width, size.height));
        cv::Mat expected, actual;
        cv::resize(frame, expected, working, 0, 0, cv::INTER_LINEAR);
        KVFaceDetectorYN::resizeBilinear(frame, actual, working);
        ASSERT_EQ(actual.size(), expected.size());
        // Size and type are asserted first because cv::norm throws when they differ. A maximum
        // difference of 0 then means that no channel of any pixel deviates.
        ASSERT_EQ(actual.type(), expected.type());
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
    }
}

namespace {
// One row of the table below. The entries are filled by position, so a field added or moved here
// has to be added or moved in each of them.
struct RuleCase {
    const char* name;
    std::vector<std::array<float, 4>> rows;  // working-copy pixels; the frame is 320 x 320, so scale 1
    bool largest;
    int max_faces;
    int code;
    // When set, main and boxes are not looked at and the entries leave them empty.
    bool untouched;                     // result must equal the sentinel
    KVBoundingBox main;                 // when code is 0
    std::vector<KVBoundingBox> boxes;   // appended after the sentinel's box, when code is 0
    std::vector<const char*> warnings;  // expected on standard output
};
}  // namespace

TEST(FaceDetectBoxes, SizeRulesMainFaceAndMaximum) {
    // The size rule works on the squared diagonal, not the area: 140 x 20 gives 19600 + 400 =
    // 20000 and is kept, while 100 x 99 gives 10000 + 9801 = 19801 and is dropped although its
    // area is larger. The maximum is applied before the main face is chosen: of the seven faces
    // the first five stay, and the main one is 150 x 160 from those, not the seventh with 210 x
    // 210.
    const std::vector<RuleCase> cases = {
        {"140x20 is large enough (20000)",
         {{10, 10, 140, 20}},
         true,
         5,
         0,
         false,
         {10, 10, 140, 20},
         {{10, 10, 140, 20}},
         {}},
        {"100x99 is too small (19801)", {{10, 10, 100, 99}}, true, 5, 3, true, {}, {}, {kAll}},
        {"a small second face is dropped",
         {{10, 10, 200, 200}, {220, 220, 90, 90}},
         true,
         5,
         0,
         false,
         {10, 10, 200, 200},
         {{10, 10, 200, 200}},
         {kAdditional}},
        // A face that reaches the picture's edge is kept like any other (the tracker cuts past the
        // edge), and it does not hide the faces beside it.
        {"main face touching the right border",
         {{120, 10, 200, 200}},
         true,
         5,
         0,
         false,
         {120, 10, 200, 200},
         {{120, 10, 200, 200}},
         {}},
        {"main face past the bottom border, another face inside",
         {{10, 120, 150, 250}, {170, 10, 145, 145}},
         true,
         5,
         0,
         false,
         {10, 120, 150, 250},
         {{10, 120, 150, 250}, {170, 10, 145, 145}},
         {}},
        {"main face ending one pixel inside",
         {{119, 119, 200, 200}},
         true,
         5,
         0,
         false,
         {119, 119, 200, 200},
         {{119, 119, 200, 200}},
         {}},
        {"negative x", {{-1, 10, 200, 200}}, true, 5, 0, false, {-1, 10, 200, 200}, {{-1, 10, 200, 200}}, {}},
        {"equal areas: the first in detector order",
         {{160, 160, 150, 150}, {10, 10, 150, 150}},
         true,
         5,
         0,
         false,
         {160, 160, 150, 150},
         {{160, 160, 150, 150}, {10, 10, 150, 150}},
         {}},
        {"largest area wins",
         {{10, 10, 150, 150}, {100, 100, 160, 160}},
         true,
         5,
         0,
         false,
         {100, 100, 160, 160},
         {{10, 10, 150, 150}, {100, 100, 160, 160}},
         {}},
        {"seven faces, maximum five",
         {{0, 0, 150, 150},
          {1, 1, 150, 151},
          {2, 2, 150, 160},
          {3, 3, 150, 152},
          {4, 4, 150, 150},
          {5, 5, 200, 200},
          {6, 6, 210, 210}},
         true,
         5,
         0,
         false,
         {2, 2, 150, 160},
         {{0, 0, 150, 150}, {1, 1, 150, 151}, {2, 2, 150, 160}, {3, 3, 150, 152}, {4, 4, 150, 150}},
         {}},
        {"largest-face mode off: the first box",
         {{10, 10, 150, 150}, {100, 100, 200, 200}},
         false,
         5,
         0,
         false,
         {10, 10, 150, 150},
         {{10, 10, 150, 150}, {100, 100, 200, 200}},
         {}},
        // The box of largest area can be the one with the shorter diagonal: the
        // main face is then chosen among the faces that are kept.
        {"largest area too small, a thinner face kept",
         {{10, 10, 100, 99}, {10, 150, 141, 20}},
         true,
         5,
         0,
         false,
         {10, 150, 141, 20},
         {{10, 150, 141, 20}},
         {kAdditional}},
        {"a too-small main face outside the image spoils nothing",
         {{-5, 10, 100, 99}, {10, 150, 150, 20}},
         true,
         5,
         0,
         false,
         {10, 150, 150, 20},
         {{10, 150, 150, 20}},
         {kAdditional}},
        {"the main face chosen again may reach the edge",
         {{10, 10, 100, 99}, {150, 100, 170, 40}},
         true,
         5,
         0,
         false,
         {150, 100, 170, 40},
         {{150, 100, 170, 40}},
         {kAdditional}},
        {"largest-face mode off, first face too small",
         {{10, 10, 90, 90}, {100, 100, 200, 200}},
         false,
         5,
         0,
         false,
         {100, 100, 200, 200},
         {{100, 100, 200, 200}},
         {kAdditional}},
        {"largest-face mode off, every face too small",
         {{10, 10, 90, 90}, {100, 100, 50, 50}},
         false,
         5,
         3,
         true,
         {},
         {},
         {kAll}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh facade for each case keeps the largest-face mode and the maximum of one case
        // from leaking into the next.
        Scripted s(c.rows);
        s.api.set_largest_face_enabled(c.largest);
        s.api.set_maximum_number_faces(c.max_faces);
        std::vector<std::uint8_t> frame(320 * 320 * 3, 0);
        // Starting from the sentinel distinguishes three outcomes: left untouched, appended to, or
        // overwritten.
        KVFaceDetection result = sentinel();
        int code = -1;
        const kvtest::Captured log = kvtest::capture([&] { code = s.api.detect(320, 320, 3, frame.data(), result); });
        EXPECT_EQ(code, c.code);
        if (c.untouched) {
            expectSame(result, sentinel());
        } else {
            EXPECT_TRUE(result.valid);
            EXPECT_EQ(result.main_box, c.main) << str(result.main_box);
            // detect() appends to the caller's list and does not clear it, so the sentinel's box
            // must still come first. A caller that reuses a result has to empty the list itself.
            std::vector<KVBoundingBox> expected = sentinel().boxes;
            expected.insert(expected.end(), c.boxes.begin(), c.boxes.end());
            EXPECT_EQ(result.boxes, expected) << str(result.boxes);
        }
        for (const char* w : c.warnings) {
            EXPECT_NE(log.out.find(w), std::string::npos) << log.out;
            EXPECT_NE(log.out.find("KV.FaceDetectAPI | WARNING"), std::string::npos) << log.out;
        }
        // A case without expected warnings must print nothing at all on standard output, so a
        // stray message fails it too.
        if (c.warnings.empty()) {
            EXPECT_EQ(log.out, "");
        }
    }
}

// With no face at all the result is changed: main_box is zeroed and valid becomes false, while
// boxes keeps its old content. This differs from the case where all faces are too small, which
// leaves the whole result as it was.
TEST(FaceDetectBoxes, NoFaceClearsTheMainBox) {
    Scripted s({});
    std::vector<std::uint8_t> frame(320 * 240 * 3, 0);
    KVFaceDetection result = sentinel();
    // Set to true so that the false expected below can only come from detect().
    result.valid = true;
    EXPECT_EQ(s.api.detect(320, 240, 3, frame.data(), result), KVFaceDetectAPI::RCODE_OK_NO_DETECTION);
    EXPECT_EQ(result.main_box, KVBoundingBox{});
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.boxes, sentinel().boxes);
}

// The scripted box is large enough to be reported, so only the network's return code can cause the
// error. The caller's result must survive unchanged.
TEST(FaceDetectBoxes, NetworkFailureIsAnErrorNotAnEmptyFrame) {
    Scripted s({{10, 10, 200, 200}});
    s.network->fail = true;
    std::vector<std::uint8_t> frame(320 * 320 * 3, 0);
    KVFaceDetection result = sentinel();
    EXPECT_EQ(s.api.detect(320, 320, 3, frame.data(), result), KVFaceDetectAPI::RCODE_ERROR);
    expectSame(result, sentinel());
}

TEST(FaceDetectBoxes, StoredBoxesAndReset) {
    Scripted s({{10, 10, 200, 200}, {220, 220, 90, 90}});
    std::vector<std::uint8_t> frame(320 * 320 * 3, 0);
    KVFaceDetection result;
    // The second face, 90 x 90, has a squared diagonal of 16200 and is dropped with a warning; the
    // capture keeps that warning out of the test output.
    kvtest::capture([&] { s.api.detect(320, 320, 3, frame.data(), result); });
    // The detector keeps what the network gave (before the size rule) for its overlay.
    EXPECT_EQ(s.detector().get_boxes().size(), 2u);
    EXPECT_EQ(s.detector().get_main_box(), (KVBoundingBox{10, 10, 200, 200}));
    s.api.reset();
    EXPECT_TRUE(s.detector().get_boxes().empty());
    EXPECT_EQ(s.detector().get_main_box(), KVBoundingBox{});
    // The network stays usable after a reset.
    KVFaceDetection again;
    kvtest::capture([&] { EXPECT_EQ(s.api.detect(320, 320, 3, frame.data(), again), 0); });
    // The second call proves that the detection after the reset went through the network and was
    // not answered from stored boxes.
    EXPECT_EQ(s.network->calls, 2);
}

// ------------------------------------------------------------------ images that cannot be analysed

TEST(FaceDetectInput, UnusableImagesGiveNoFaceInsteadOfFailing) {
    // message is only a part of the expected text, so an entry can check just the detail it is
    // about, such as the channel count.
    struct Case {
        const char* name;
        std::uint16_t width, height, channels;
        bool null_data;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no data", 640, 480, 3, true,
         "CANNOT DETECT FACES IN AN IMAGE OF 640 x 480 PIXELS WITH 3 CHANNEL(S) AND NO DATA"},
        {"zero width", 0, 480, 3, false, "CANNOT DETECT FACES IN AN IMAGE OF 0 x 480"},
        {"zero height", 640, 0, 3, false, "CANNOT DETECT FACES IN AN IMAGE OF 640 x 0"},
        {"two channels", 64, 48, 2, false, "WITH 2 CHANNEL(S)"},
        {"five channels", 64, 48, 5, false, "WITH 5 CHANNEL(S)"},
        {"zero channels", 64, 48, 0, false, "WITH 0 CHANNEL(S)"},
        {"so wide the working copy has no rows", 1000, 3, 3, false, "IMAGE OF 1000 x 3 PIXELS IS TOO WIDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s({{10, 10, 200, 200}});
        // The extra byte keeps the buffer from being empty when width or height is 0, so those
        // cases are refused for their size and not for missing data. The channel count is raised
        // to at least 1 for the same reason, and the cast comes first so that the product is
        // computed in size_t.
        std::vector<std::uint8_t> pixels(size_t(c.width) * c.height * std::max<int>(c.channels, 1) + 1, 0);
        KVFaceDetection result = sentinel();
        result.valid = true;
        int code = -1;
        const kvtest::Captured log = kvtest::capture(
            [&] { code = s.api.detect(c.width, c.height, c.channels, c.null_data ? nullptr : pixels.data(), result); });
        EXPECT_EQ(code, KVFaceDetectAPI::RCODE_OK_NO_DETECTION);
        EXPECT_FALSE(result.valid);
        EXPECT_EQ(result.main_box, KVBoundingBox{});
        // The refusal must come before the network is asked. For 1000 x 3 the working copy would
        // have 3 * 320 / 1000 = 0.96 rows, which is cut to none.
        EXPECT_EQ(s.network->calls, 0);
        // Both streams are searched, so the test does not fix which of them carries the message.
        EXPECT_NE((log.out + log.err).find(c.message), std::string::npos) << log.out << log.err;
    }
}

TEST(FaceDetectInput, GreyAndFourChannelImagesReachTheNetworkAsBgr) {
    for (std::uint16_t channels : {1, 3, 4}) {
        SCOPED_TRACE(channels);
        // A 640 x 480 frame is halved to 320 x 240, so the scripted box comes back doubled as 20,
        // 20, 200, 200 whatever the channel count. The image the network saw must have three
        // channels in each case.
        Scripted s({{10, 10, 100, 100}});
        std::vector<std::uint8_t> pixels(size_t(640) * 480 * channels, 77);
        KVFaceDetection result;
        EXPECT_EQ(s.api.detect(640, 480, channels, pixels.data(), result), 0);
        EXPECT_EQ(s.network->seen_type, CV_8UC3);
        EXPECT_EQ(s.network->seen_size, cv::Size(320, 240));
        EXPECT_EQ(result.main_box, (KVBoundingBox{20, 20, 200, 200}));
    }
}

TEST(FaceDetectInput, WithoutADetector) {
    // An unknown detector type is reported on the error stream with its number, and construction
    // still completes.
    const kvtest::Captured made = kvtest::capture([] { KVFaceDetectAPI api(static_cast<KVFaceDetectorType>(3)); });
    EXPECT_NE(made.err.find("KV.FaceDetectAPI | ERROR | INVALID FACE DETECTOR (3)"), std::string::npos) << made.err;

    // The facade is built inside the lambda so that its output is captured, but it has to outlive
    // the lambda; hence the plain pointer, which the unique_ptr takes over right after.
    KVFaceDetectAPI* api = nullptr;
    kvtest::capture([&] { api = new KVFaceDetectAPI(static_cast<KVFaceDetectorType>(1)); });
    std::unique_ptr<KVFaceDetectAPI> owned(api);
    int code = -1;
    const kvtest::Captured init = kvtest::capture([&] { code = api->init(); });
    EXPECT_EQ(code, KVFaceDetectAPI::RCODE_ERROR);
    EXPECT_NE(init.err.find("KV.FaceDetect | ERROR | Face Detector not initialized"), std::string::npos) << init.err;
    std::vector<std::uint8_t> frame(64 * 64 * 3, 0);
    KVFaceDetection result = sentinel();
    // Without a detector the setters, reset() and overlay() must simply return, and only detect()
    // reports an error. The sentinel comparison afterwards shows that the result was not written.
    kvtest::capture([&] {
        api->set_nthreads(2);
        api->set_largest_face_enabled(false);
        api->set_maximum_number_faces(2);
        EXPECT_EQ(api->detect(64, 64, 3, frame.data(), result), KVFaceDetectAPI::RCODE_ERROR);
        api->reset();
        api->overlay();
    });
    expectSame(result, sentinel());

    // A YuNet detector used before init refuses too.
    KVFaceDetectorYuNet unopened;
    KVBoundingBox main{};
    std::vector<KVBoundingBox> boxes;
    cv::Mat image(64, 64, CV_8UC3, cv::Scalar::all(0));
    // The detector itself answers 1 before init(), a plain non-zero code rather than one of the
    // facade's named ones.
    const kvtest::Captured early = kvtest::capture([&] { EXPECT_EQ(unopened.detect(image, main, boxes), 1); });
    EXPECT_NE(early.err.find("Face Detector not initialized"), std::string::npos);
}

// ------------------------------------------------------------------ overlays

TEST(FaceDetectOverlay, DrawsMainAndOtherBoxesInTheirColours) {
    KVFaceDetection d;
    d.valid = true;
    d.main_box = {10, 10, 100, 100};
    // The main box is listed here as well, as detect() returns it. Its edge must still show the
    // main colour and not that of the other boxes.
    d.boxes = {{10, 10, 100, 100}, {150, 150, 100, 100}};
    KVFaceDetectAPI api;

    cv::Mat bgr(320, 320, CV_8UC3, cv::Scalar::all(0));
    api.overlay(320, 320, 3, bgr.data, d);
    // at() takes the row first, so (10, 50) lies on the top edge of the main box. Row 11 is
    // checked for the second line of thickness 2, and row 151 below must be black because the
    // other box is only one pixel thick.
    EXPECT_EQ(bgr.at<cv::Vec3b>(10, 50), cv::Vec3b(0, 255, 255));  // main, thickness 2
    EXPECT_EQ(bgr.at<cv::Vec3b>(11, 50), cv::Vec3b(0, 255, 255));
    EXPECT_EQ(bgr.at<cv::Vec3b>(150, 200), cv::Vec3b(255, 0, 255));  // other, thickness 1
    EXPECT_EQ(bgr.at<cv::Vec3b>(151, 200), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(bgr.at<cv::Vec3b>(60, 60), cv::Vec3b(0, 0, 0));

    cv::Mat bgra(320, 320, CV_8UC4, cv::Scalar::all(0));
    api.overlay(320, 320, 4, bgra.data, d);
    // The picture starts with alpha 0, so the 255 shows that drawing also makes the line opaque.
    EXPECT_EQ(bgra.at<cv::Vec4b>(10, 50), cv::Vec4b(0, 255, 255, 255));
    EXPECT_EQ(bgra.at<cv::Vec4b>(150, 200), cv::Vec4b(255, 0, 255, 255));

    // The background is white here because a black main box could not be seen on a black one.
    cv::Mat grey(320, 320, CV_8UC1, cv::Scalar::all(255));
    api.overlay(320, 320, 1, grey.data, d);
    EXPECT_EQ(grey.at<std::uint8_t>(10, 50), 0);      // the main box is black
    EXPECT_EQ(grey.at<std::uint8_t>(150, 200), 127);  // the others mid-grey

    cv::Mat untouched(320, 320, CV_8UC3, cv::Scalar::all(0));
    // valid alone decides whether anything is drawn: the boxes are still filled in, yet the
    // picture must stay black.
    d.valid = false;
    api.overlay(320, 320, 3, untouched.data, d);
    // countNonZero accepts a single channel only, so the picture is viewed as one channel of three
    // times the width.
    EXPECT_EQ(cv::countNonZero(untouched.reshape(1)), 0);
    api.overlay(320, 320, 3, nullptr, d);  // nothing to draw into: nothing happens
}

TEST(FaceDetectOverlay, LastDetectionIsDrawnIntoTheLastFrame) {
    Scripted s({{10, 10, 100, 100}, {150, 150, 100, 100}});
    std::vector<std::uint8_t> frame(320 * 320 * 3, 0);
    KVFaceDetection result;
    ASSERT_EQ(s.api.detect(320, 320, 3, frame.data(), result), 0);
    // Without arguments the facade draws into the pixels given to the last detect(), which is the
    // caller's own memory. The frame must therefore still exist at this point.
    s.api.overlay();
    // Wraps the frame without copying it, so the drawn lines can be read directly.
    cv::Mat view(320, 320, CV_8UC3, frame.data());
    EXPECT_EQ(view.at<cv::Vec3b>(10, 50), cv::Vec3b(0, 255, 255));
    EXPECT_EQ(view.at<cv::Vec3b>(150, 200), cv::Vec3b(255, 0, 255));
}

// ------------------------------------------------------------------ the real network on photographs

namespace {

struct Annotated {
    std::string file;
    std::vector<KVBoundingBox> faces;
};

// The face boxes of the photographs, from the annotation files that come with them.
std::vector<Annotated> annotations() {
    std::vector<Annotated> list;
    for (const char* name : {"training.xml", "testing.xml"}) {
        std::ifstream in(kvtest::kFacesDir + name);
        std::string line;
        const std::regex image("<image file='([^']+)'");
        const std::regex box("<box top='(-?\\d+)' left='(-?\\d+)' width='(\\d+)' height='(\\d+)'");
        std::smatch m;
        // Works line by line: an image line starts a new entry and each box line after it belongs
        // to that entry. An image and a box on the same line would lose the box. A file that
        // cannot be opened adds nothing, which the minimum number of photographs in the test below
        // would reveal.
        while (std::getline(in, line)) {
            if (std::regex_search(line, m, image)) {
                list.push_back({m[1], {}});
            } else if (std::regex_search(line, m, box) && !list.empty()) {
                // The annotation names top before left, while a box starts with x, so the first
                // two groups are swapped here.
                list.back().faces.push_back({std::stoi(m[2]), std::stoi(m[1]), std::stoi(m[3]), std::stoi(m[4])});
            }
        }
    }
    return list;
}

// A detection is on a face when its centre is near the face's centre and its
// size is of the same order (detection boxes include the forehead and chin,
// the annotations hug the landmarks).
bool onFace(const KVBoundingBox& d, const KVBoundingBox& face, double scale = 1.0) {
    // scale moves the annotation, not the detection, into the enlarged picture. For the face 329,
    // 78, 109, 109 at scale 4 the centre is (1534, 530) and the width 436, so a detection may be
    // off by 174.4 pixels across and 218 down and be between 261.6 and 784.8 wide. Its height is
    // not compared.
    const double fx = scale * (face.x + face.width / 2.0), fy = scale * (face.y + face.height / 2.0);
    const double fw = scale * face.width, fh = scale * face.height;
    const double dx = d.x + d.width / 2.0, dy = d.y + d.height / 2.0;
    const double ratio = d.width / fw;
    return std::abs(dx - fx) <= 0.4 * fw && std::abs(dy - fy) <= 0.5 * fh && ratio >= 0.6 && ratio <= 1.8;
}

// One real detector serves the whole suite, so the model is loaded once. A test that changed its
// settings would change them for the tests after it.
class FaceDetectPhotos : public testing::Test {
protected:
    static void SetUpTestSuite() {
        detector = new KVFaceDetectorYuNet();
        detector->set_nthreads(1);
        // High enough that the maximum does not cut off the crowd picture, where 20 to 26 faces
        // are expected.
        detector->set_maximum_number_faces(100);
        ASSERT_EQ(detector->init(), 0);
    }
    static void TearDownTestSuite() {
        delete detector;
        detector = nullptr;
    }
    // Uses EXPECT because the ASSERT macros need a function returning void. A missing photograph
    // is therefore recorded as a failure but still returned as an empty matrix, which callers that
    // go on to use it should check for.
    static cv::Mat read(const std::string& path) {
        cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
        EXPECT_FALSE(m.empty()) << path << " missing (Debian packages opencv-doc and libdlib19.1)";
        return m;
    }
    static KVFaceDetectorYuNet* detector;
};
KVFaceDetectorYuNet* FaceDetectPhotos::detector = nullptr;

}  // namespace

TEST_F(FaceDetectPhotos, MessiHasOneFaceWhereItIs) {
    cv::Mat m = read(kvtest::kMessi);
    ASSERT_FALSE(m.empty());
    KVBoundingBox main{};
    std::vector<KVBoundingBox> boxes;
    // The detector is asked directly because the facade's size rule would drop this face: 31 x 40
    // has a squared diagonal of only 2561.
    EXPECT_EQ(detector->detect(m, main, boxes), 0);
    ASSERT_EQ(boxes.size(), 1u) << str(boxes);
    const KVBoundingBox expected{226, 93, 31, 40};
    EXPECT_NEAR(main.x, expected.x, 4);
    EXPECT_NEAR(main.y, expected.y, 4);
    EXPECT_NEAR(main.width, expected.width, 4);
    EXPECT_NEAR(main.height, expected.height, 5);
}

TEST_F(FaceDetectPhotos, ScalingAndDetectingInOnePassGivesTheSameFaces) {
    auto network = KVFaceDetectorYN::create(models::face_detection_model(), cv::Size(320, 180));
    ASSERT_NE(network, nullptr);
    cv::Mat photo = read(kvtest::kFacesDir + "2008_002506.jpg");
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(640, 360), cv::Size(1000, 562)}) {
        SCOPED_TRACE(testing::Message() << size);
        cv::Mat frame;
        cv::resize(photo, frame, size, 0, 0, cv::INTER_LINEAR);
        const cv::Size working(320, KVFaceDetect::workingHeight(size.width, size.height));
        // The input size must be set before detecting, since an image of another size is refused,
        // as the end of this test checks.
        network->setInputSize(working);
        cv::Mat scaled, separate, fused, copy;
        cv::resize(frame, scaled, working, 0, 0, cv::INTER_LINEAR);
        ASSERT_EQ(network->detect(scaled, separate), 0);
        // This call takes the full frame, scales it itself and hands back the scaled picture in
        // copy. Both the picture and the rows must equal those of the two separate steps exactly.
        ASSERT_EQ(network->detectScaled(frame, copy, fused), 0);
        EXPECT_EQ(cv::norm(copy, scaled, cv::NORM_INF), 0.0);
        ASSERT_EQ(fused.size(), separate.size());
        // At least three rows are required, otherwise two empty results would count as equal.
        EXPECT_GE(fused.rows, 3);
        EXPECT_EQ(cv::norm(fused, separate, cv::NORM_INF), 0.0);
    }
    // Anything but an image of the input size is refused.
    cv::Mat faces;
    const kvtest::Captured log = kvtest::capture([&] { EXPECT_EQ(network->detect(photo, faces), 1); });
    EXPECT_NE(log.err.find("INPUT IMAGE MUST BE 8-BIT BGR OF THE INPUT SIZE"), std::string::npos) << log.err;
    EXPECT_TRUE(faces.empty());
}

TEST_F(FaceDetectPhotos, AnnotatedFacesAreFound) {
    const auto photos = annotations();
    ASSERT_GE(photos.size(), 9u);
    size_t total = 0, found = 0;
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.file);
        cv::Mat m = read(kvtest::kFacesDir + photo.file);
        if (m.empty()) continue;
        KVBoundingBox main{};
        std::vector<KVBoundingBox> boxes;
        detector->detect(m, main, boxes);
        size_t hits = 0;
        for (const auto& face : photo.faces) {
            bool hit = false;
            for (const auto& b : boxes) hit = hit || onFace(b, face);
            hits += hit;
        }
        total += photo.faces.size();
        found += hits;
        // Whole-number form of at least 80 percent: of 5 faces 4 are enough (40 >= 40), but of 3
        // faces all are needed, since 2 give 20 against 24.
        EXPECT_GE(hits * 10, photo.faces.size() * 8) << hits << " of " << photo.faces.size() << ": " << str(boxes);
        // A few faces in the background are not annotated; nothing like a crowd of false alarms.
        EXPECT_LE(boxes.size(), photo.faces.size() + 2) << str(boxes);
    }
    // Over all photographs together the limit is stricter, 95 percent, so single photographs may
    // reach the lower limit but not many of them.
    EXPECT_GE(found * 100, total * 95) << found << " of " << total;
    std::printf("annotated faces found: %zu of %zu\n", found, total);
}

TEST_F(FaceDetectPhotos, PortraitAndCrowd) {
    KVBoundingBox main{};
    std::vector<KVBoundingBox> boxes;
    cv::Mat tom = read(kvtest::kFacesDir + "Tom_Cruise_avp_2014_4.jpg");
    EXPECT_EQ(detector->detect(tom, main, boxes), 0);
    ASSERT_EQ(boxes.size(), 1u) << str(boxes);
    // One large face in the middle of the picture.
    EXPECT_GT(main.width, tom.cols / 2);
    EXPECT_NEAR(main.x + main.width / 2.0, tom.cols / 2.0, tom.cols * 0.1);

    cv::Mat bald = read(kvtest::kFacesDir + "bald_guys.jpg");
    // The list is reused from the portrait, and its box must not be counted among the crowd.
    boxes.clear();
    main = {};
    EXPECT_EQ(detector->detect(bald, main, boxes), 0);
    EXPECT_GE(boxes.size(), 20u) << str(boxes);
    EXPECT_LE(boxes.size(), 26u) << str(boxes);
}

TEST_F(FaceDetectPhotos, FacadeKeepsTheLargeFacesOfEnlargedPhotos) {
    // The working copy is the same whatever the size of the frame; enlarged
    // four times, these faces pass the minimum diagonal.
    cv::Mat small = read(kvtest::kFacesDir + "2008_002506.jpg");
    ASSERT_FALSE(small.empty());
    cv::Mat big;
    // An empty size tells resize to compute it from the two factors.
    cv::resize(small, big, cv::Size(), 4.0, 4.0, cv::INTER_LINEAR);
    KVFaceDetectAPI api;
    api.set_nthreads(1);
    ASSERT_EQ(api.init(), 0);
    KVFaceDetection result;
    // The facade takes width and height as 16-bit numbers, so an enlarged picture must stay below
    // 65536 pixels on each side.
    EXPECT_EQ(api.detect(std::uint16_t(big.cols), std::uint16_t(big.rows), 3, big.data, result), 0);
    ASSERT_TRUE(result.valid);
    ASSERT_EQ(result.boxes.size(), 3u) << str(result.boxes);
    // These boxes are in the pixels of the small photograph, and onFace() scales them by 4. The
    // annotated 90 x 91 face shows why enlarging is needed: its squared diagonal is 16381 at
    // first, below the 20000 that is known to pass, and 16 times that afterwards.
    const std::vector<KVBoundingBox> faces = {{329, 78, 109, 109}, {224, 95, 91, 91}, {125, 65, 90, 91}};
    for (const auto& face : faces) {
        bool hit = false;
        for (const auto& b : result.boxes) hit = hit || onFace(b, face, 4.0);
        EXPECT_TRUE(hit) << str(face) << " x4 not in " << str(result.boxes);
    }
    // The main face is the largest box.
    for (const auto& b : result.boxes) {
        EXPECT_LE(std::int64_t(b.width) * b.height, std::int64_t(result.main_box.width) * result.main_box.height);
    }

    // At its own size every face of this group photo is below the minimum diagonal.
    cv::Mat group = read(kvtest::kFacesDir + "2008_002470.jpg");
    KVFaceDetection small_result;
    kvtest::Captured log = kvtest::capture([&] {
        EXPECT_EQ(api.detect(std::uint16_t(group.cols), std::uint16_t(group.rows), 3, group.data, small_result), 3);
    });
    EXPECT_NE(log.out.find(kAll), std::string::npos) << log.out;
    EXPECT_FALSE(small_result.valid);
}

TEST_F(FaceDetectPhotos, FacadeOnGreyAndFourChannelPhotos) {
    cv::Mat photo = read(kvtest::kFacesDir + "2008_002506.jpg");
    ASSERT_FALSE(photo.empty());
    cv::Mat big;
    cv::resize(photo, big, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
    cv::Mat grey, bgra;
    cv::cvtColor(big, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(big, bgra, cv::COLOR_BGR2BGRA);
    KVFaceDetectAPI api;
    ASSERT_EQ(api.init(), 0);
    const std::vector<KVBoundingBox> faces = {{329, 78, 109, 109}, {224, 95, 91, 91}, {125, 65, 90, 91}};
    // Pointers are listed to avoid making new matrix headers. Doubling is enough here: the 90 x 91
    // face then has a squared diagonal of 65524. Grey loses the colour, yet the same three faces
    // must be found.
    for (const cv::Mat* image : {&big, &grey, &bgra}) {
        SCOPED_TRACE(image->channels());
        KVFaceDetection result;
        EXPECT_EQ(api.detect(std::uint16_t(image->cols), std::uint16_t(image->rows), std::uint16_t(image->channels()),
                             image->data, result),
                  0);
        EXPECT_EQ(result.boxes.size(), 3u) << str(result.boxes);
        for (const auto& face : faces) {
            bool hit = false;
            for (const auto& b : result.boxes) hit = hit || onFace(b, face, 2.0);
            EXPECT_TRUE(hit) << str(face) << " x2 not in " << str(result.boxes);
        }
    }
}

TEST_F(FaceDetectPhotos, NoFaceInAnEmptyScene) {
    cv::Mat scene(720, 1280, CV_8UC3);
    cv::randu(scene, 0, 255);
    // The blur turns the noise into soft blotches, a picture with texture but no face. The kernel
    // size must be odd, and sigma 0 lets OpenCV derive it from that size.
    cv::GaussianBlur(scene, scene, cv::Size(31, 31), 0);
    KVFaceDetectAPI api;
    ASSERT_EQ(api.init(), 0);
    KVFaceDetection result;
    EXPECT_EQ(api.detect(1280, 720, 3, scene.data, result), 3);
    EXPECT_FALSE(result.valid);
    // The list was empty before the call, so this shows that nothing was appended.
    EXPECT_TRUE(result.boxes.empty());
}
