// The facade: image conversion into the engine, overlays in the caller's layout,
// refusal of unusable input, and whole-library runs on real photographs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/QuorinAPI.h"
#include "engine/SDK.h"
#include "kvtest/capture.h"
#include "kvtest/files.h"
#include "kvtest/photos.h"
#include "runtime/KVLog.h"

namespace tvk {
// Gives the tests a way to the engine held by a facade. engine() returns a reference into the
// object that api.sdk owns, so that reference must not be used after use() has put another engine
// in its place.
struct QuorinAPITestAccess {
    static SDK& engine(QuorinAPI& api) { return *api.sdk; }
    // Takes ownership of the given engine and destroys the one the facade held. Settings go to the
    // engine, so a test calls this first and sets the data directory, log level and the rest
    // afterwards.
    static void use(QuorinAPI& api, std::unique_ptr<SDK> sdk) { api.sdk = std::move(sdk); }
};
}  // namespace tvk

using namespace tvk;

namespace {

// A folder for the neutral-face store of one test, removed afterwards.
struct DataFolder : kvtest::TempFolder {
    // Declare it before the facade in a test: locals are destroyed in reverse order, so the folder
    // is then removed after the engine that was pointed at it is gone.
    DataFolder() : TempFolder("kv-facade") {}
};

// Bytes per pixel, since channels are 8 bits wide. The in-place overlay test multiplies pixel
// positions by it. A value outside the enumerators falls through the switch and gives 0.
int channelsOf(QuorinImageType t) {
    switch (t) {
        case QuorinImageType::BGR:
        case QuorinImageType::RGB: return 3;
        case QuorinImageType::BGRA:
        case QuorinImageType::RGBA: return 4;
        case QuorinImageType::GRAY: return 1;
    }
    return 0;
}

// Text for the SCOPED_TRACE messages, so that a failure inside the nested layout and mirror loops
// says which combination it belongs to.
const char* nameOf(QuorinImageType t) {
    switch (t) {
        case QuorinImageType::BGR: return "BGR";
        case QuorinImageType::RGB: return "RGB";
        case QuorinImageType::BGRA: return "BGRA";
        case QuorinImageType::RGBA: return "RGBA";
        case QuorinImageType::GRAY: return "GRAY";
    }
    return "?";
}

// The layouts that the looping tests go through. A new layout needs an entry here and a case in
// channelsOf, nameOf, pack and the table of expected marks in the in-place overlay test.
const std::vector<QuorinImageType> kLayouts = {QuorinImageType::BGR, QuorinImageType::RGB, QuorinImageType::BGRA,
                                               QuorinImageType::RGBA, QuorinImageType::GRAY};

// A BGR image in the given layout, packed.
std::vector<std::uint8_t> pack(const cv::Mat& bgr, QuorinImageType type, std::uint8_t alpha = 77) {
    cv::Mat out;
    switch (type) {
        // clone() gives a buffer without gaps between rows even if the source is a view into a
        // larger image; the single range copy at the end depends on that.
        case QuorinImageType::BGR: out = bgr.clone(); break;
        case QuorinImageType::RGB: cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB); break;
        case QuorinImageType::BGRA:
            cv::cvtColor(bgr, out, cv::COLOR_BGR2BGRA);
            // Reshaping to one channel and one row per pixel turns alpha into column 3: a 2 x 3
            // image becomes 6 rows of 4 bytes. The reshaped header shares memory with out, so
            // setTo writes into out itself. The default 77 differs from the 255 that cvtColor
            // fills in, which lets a test see whether alpha was rewritten.
            out.reshape(1, out.rows * out.cols).col(3).setTo(alpha);
            break;
        case QuorinImageType::RGBA:
            cv::cvtColor(bgr, out, cv::COLOR_BGR2RGBA);
            out.reshape(1, out.rows * out.cols).col(3).setTo(alpha);
            break;
        case QuorinImageType::GRAY: cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY); break;
    }
    // Copies rows x columns x bytes per pixel in one go, for example 2 x 3 x 4 = 24 bytes for a
    // small BGRA image. The result has no row padding, as the facade calls take a width and height
    // but no stride.
    return std::vector<std::uint8_t>(out.data, out.data + out.total() * out.elemSize());
}

// Draws one red pixel at column 1 of the top row, and remembers where it drew.
class MarkingRenderer : public OverlayRenderer {
public:
    // Records the address and size of the image before marking it. The access as Vec3b needs an
    // 8-bit, three-channel image at least two columns wide, so the test images must not be
    // narrower than that.
    void overlay(cv::Mat& image, std::vector<SDKFaceData>&, KVAVADPredictions&, PipelineContainer&) override {
        drawn_into = image.data;
        size = image.size();
        image.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 255);
    }
    // Static because the factory creates the renderer for the engine and the test has no handle on
    // the object. The values therefore survive from one call and one test to the next; the address
    // is meant for comparison, not for reading pixels.
    static inline const std::uint8_t* drawn_into = nullptr;
    static inline cv::Size size;
};

// A facade whose engine draws with the marking renderer.
std::unique_ptr<QuorinAPI> markingFacade(const DataFolder& folder) {
    // The order matters: the engine with the replaced factory goes in first, then the settings
    // that must reach that engine, then init. The check on init is an EXPECT because the fatal
    // ASSERT macros cannot be used in a function that returns a value.
    auto api = std::make_unique<QuorinAPI>();
    // Starts from the product's own factories and swaps a single one, so the rest of the engine
    // under the overlay tests is the real one.
    SDKFactories f = SDKFactories::product();
    f.overlay_renderer = [] { return std::unique_ptr<OverlayRenderer>(std::make_unique<MarkingRenderer>()); };
    QuorinAPITestAccess::use(*api, std::make_unique<SDK>(f));
    api->set_neutral_data_directory(folder.path.string());
    api->set_log_level(KV_LOG_ERRORS);
    EXPECT_EQ(api->init(), 0);
    return api;
}

}  // namespace

TEST(Facade, VersionText) {
    QuorinAPI api;
    EXPECT_EQ(api.version(), "3.2.0");
}

TEST(Facade, LogLevelUpToFour) {
    // The level is read and set through static calls and not kept per facade object, so the test
    // saves it here and puts it back at the end to avoid changing the output of later tests.
    const KVLogLevel before = KVLogAPI::GetKVLogLevel();
    QuorinAPI api;
    api.set_log_level(2);
    EXPECT_EQ(KVLogAPI::GetKVLogLevel(), 2);
    api.set_log_level(5);
    EXPECT_EQ(KVLogAPI::GetKVLogLevel(), 2) << "above 4 changes nothing";
    api.set_log_level(-1);
    // Only the upper side is limited: 5 is ignored, but -1 is taken over as it is.
    EXPECT_EQ(int(KVLogAPI::GetKVLogLevel()), -1);
    api.set_log_level(4);
    EXPECT_EQ(KVLogAPI::GetKVLogLevel(), 4);
    KVLogAPI::SetLogLevel(before);
}

// Every layout, with and without mirroring, reaches the engine as its own BGR copy.
TEST(Facade, EveryLayoutReachesTheEngineAsAMirroredOrPlainBgrCopy) {
    // Blue lies in 10 to 12, green is 100 or 110 and red lies in 200 to 205, so exchanged channels
    // show up. Blue and red also change with x, which exposes a missing or wrong mirroring. The
    // pixel at row 1, column 2 is (12, 110, 205).
    cv::Mat bgr(2, 3, CV_8UC3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(10 + x, 100 + 10 * y, 200 + x + 3 * y);
    for (QuorinImageType type : kLayouts) {
        for (bool mirror : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(type)) + (mirror ? " mirrored" : ""));
            QuorinAPI api;
            std::vector<std::uint8_t> pixels = pack(bgr, type);
            const std::vector<std::uint8_t> original = pixels;
            api.set_image(3, 2, pixels.data(), type, mirror);
            const cv::Mat frame = QuorinAPITestAccess::engine(api).currentFrame();
            // Type and size are fatal checks because cv::norm further down throws when its two
            // inputs differ in either.
            ASSERT_EQ(frame.type(), CV_8UC3);
            ASSERT_EQ(frame.size(), cv::Size(3, 2));
            EXPECT_NE(frame.data, pixels.data()) << "the engine holds its own copy";
            cv::Mat expected;
            // Colour cannot be recovered from grey, so the expected image is built from the packed
            // grey bytes, each repeated in three channels. The const_cast is there because the Mat
            // constructor takes a non-const pointer; the bytes are only read.
            if (type == QuorinImageType::GRAY) {
                cv::Mat grey(2, 3, CV_8UC1, const_cast<std::uint8_t*>(original.data()));
                cv::cvtColor(grey, expected, cv::COLOR_GRAY2BGR);
            } else {
                // A separate copy is needed because the flip below works in place; without it the
                // first mirrored round would reverse bgr for the rounds that follow.
                expected = bgr.clone();
            }
            if (mirror) cv::flip(expected, expected, 1);
            EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0);
            EXPECT_EQ(pixels, original) << "the caller's buffer is unchanged";
            // Later changes to the caller's buffer do not reach the engine.
            std::memset(pixels.data(), 0, pixels.size());
            EXPECT_EQ(cv::norm(QuorinAPITestAccess::engine(api).currentFrame(), expected, cv::NORM_INF), 0.0);
        }
    }
}

TEST(Facade, TwoByTwoRgbMirroredArrivesAsBgrWithColumnsExchanged) {
    // Pixels (r, g, b): (1,2,3) (4,5,6) / (7,8,9) (10,11,12).
    std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    QuorinAPI api;
    api.set_image(2, 2, rgb, QuorinImageType::RGB, true);
    const cv::Mat f = QuorinAPITestAccess::engine(api).currentFrame();
    // Column 0 of the engine's frame comes from column 1 of the input: RGB (4, 5, 6) moves left
    // through the mirroring and its channels turn round to BGR (6, 5, 4).
    EXPECT_EQ(f.at<cv::Vec3b>(0, 0), cv::Vec3b(6, 5, 4));
    EXPECT_EQ(f.at<cv::Vec3b>(0, 1), cv::Vec3b(3, 2, 1));
    EXPECT_EQ(f.at<cv::Vec3b>(1, 0), cv::Vec3b(12, 11, 10));
    EXPECT_EQ(f.at<cv::Vec3b>(1, 1), cv::Vec3b(9, 8, 7));
    EXPECT_EQ(rgb[0], 1);
}

TEST(Facade, UnusableImagesAreRefusedWithAClearError) {
    DataFolder folder;
    QuorinAPI api;
    api.set_neutral_data_directory(folder.path.string());
    std::vector<std::uint8_t> pixels(64 * 48 * 3, 9);
    api.set_image(64, 48, pixels.data(), QuorinImageType::BGR, false);
    // Proves that a good image does arrive, so that the empty frame checked in each case below
    // really is the effect of a refused call.
    ASSERT_FALSE(QuorinAPITestAccess::engine(api).currentFrame().empty());

    // The type is a plain int so that a case can hold numbers that are no layout; it is cast at
    // each call. The message is looked for as a part of the captured error output, not compared as
    // a whole.
    struct Case {
        const char* name;
        std::uint16_t width, height;
        bool null_data;
        int type;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"null data", 64, 48, true, 1001, "set_image: no image data (null pointer)"},
        {"unknown type", 64, 48, false, 1006, "set_image: unknown image type 1006"},
        {"type zero", 64, 48, false, 0, "set_image: unknown image type 0"},
        {"zero width", 0, 48, false, 1001, "set_image: empty image (0 x 48)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loads a good frame again for each case. Otherwise the frame would still be empty from
        // the case before, and the check for a stale frame would prove nothing.
        api.set_image(64, 48, pixels.data(), QuorinImageType::BGR, false);
        const kvtest::Captured log = kvtest::capture([&] {
            api.set_image(c.width, c.height, c.null_data ? nullptr : pixels.data(),
                          static_cast<QuorinImageType>(c.type), false);
        });
        EXPECT_NE(log.err.find(c.message), std::string::npos) << log.err;
        EXPECT_TRUE(QuorinAPITestAccess::engine(api).currentFrame().empty()) << "no stale frame is analysed";

        // Both outputs start with values that a refusal must not produce: the id has to keep its
        // text and the code has to change from 0 to 1. init was not called here, yet the answer is
        // 1 and not the 2 that other calls give before init, so the image is judged first.
        std::string id = "untouched";
        int code = 0;
        const kvtest::Captured enrol = kvtest::capture([&] {
            code = api.add_neutral_face(c.width, c.height, c.null_data ? nullptr : pixels.data(),
                                        static_cast<QuorinImageType>(c.type), false, "primary", id);
        });
        EXPECT_EQ(code, 1);
        EXPECT_EQ(id, "untouched");
        EXPECT_NE(enrol.err.find("add_neutral_face:"), std::string::npos) << enrol.err;
        kvtest::capture([&] {
            EXPECT_EQ(
                api.add_neutral_face_to_existing_identity(id, c.width, c.height, c.null_data ? nullptr : pixels.data(),
                                                          static_cast<QuorinImageType>(c.type), false, "x"),
                1);
        });

        // Overlays draw nothing and leave the caller's buffer alone.
        const std::vector<std::uint8_t> before = pixels;
        const kvtest::Captured drawn = kvtest::capture([&] {
            api.overlay(c.width, c.height, c.null_data ? nullptr : pixels.data(), static_cast<QuorinImageType>(c.type),
                        true);
        });
        EXPECT_NE(drawn.err.find("overlay:"), std::string::npos) << drawn.err;
        EXPECT_EQ(pixels, before);
        // The second overload takes the caller's unique_ptr and may put another array in it, so it
        // needs a heap array of its own and cannot be given the vector's memory. In the null case
        // the pointer simply stays empty.
        std::unique_ptr<std::uint8_t[]> buffer;
        if (!c.null_data) {
            buffer.reset(new std::uint8_t[pixels.size()]);
            std::memcpy(buffer.get(), pixels.data(), pixels.size());
        }
        const std::uint8_t* held = buffer.get();
        // Copies, because this overload takes width and height by reference and can change them.
        // On refusal the pointer, width and height must all come back as they went in.
        std::uint16_t w = c.width, h = c.height;
        kvtest::capture([&] { api.overlay(w, h, buffer, static_cast<QuorinImageType>(c.type), true); });
        EXPECT_EQ(buffer.get(), held);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

TEST(Facade, InPlaceOverlayDrawsIntoTheCallersBufferInItsLayoutAndOrientation) {
    DataFolder folder;
    auto api = markingFacade(folder);
    cv::Mat bgr(4, 5, CV_8UC3, cv::Scalar(20, 40, 60));
    // An odd pixel in the last row and last column. If a mirrored image were not turned back after
    // drawing, this pixel would end up in column 0 and the comparison below would fail.
    bgr.at<cv::Vec3b>(3, 4) = cv::Vec3b(1, 2, 3);
    for (QuorinImageType type : kLayouts) {
        for (bool mirror : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(type)) + (mirror ? " mirrored" : ""));
            std::vector<std::uint8_t> pixels = pack(bgr, type);
            const std::vector<std::uint8_t> original = pixels;
            // The address is static and would still hold the value of the previous round, so it is
            // cleared before each call.
            MarkingRenderer::drawn_into = nullptr;
            api->overlay(5, 4, pixels.data(), type, mirror);
            if (type == QuorinImageType::BGR) {
                // This is expected with mirroring too. The renderer always marks column 1 and the
                // mark must come out at column 3, so the caller's buffer itself is flipped for the
                // drawing and flipped back afterwards.
                EXPECT_EQ(MarkingRenderer::drawn_into, pixels.data()) << "BGR is drawn in place";
            } else {
                EXPECT_NE(MarkingRenderer::drawn_into, pixels.data());
            }
            const int n = channelsOf(type);
            // The renderer sees the mirrored image, so column 1 there is column 5 - 1 - 1 = 3 for
            // the caller.
            const int marked = mirror ? 3 : 1;  // column of the mark in the caller's orientation
            // The mark, in the caller's layout.
            std::vector<std::uint8_t> mark;
            // Pure red in each byte order. The grey value is the red weight of the usual
            // conversion, 0.299 x 255 = 76.2, rounded to 76. The layouts with alpha get 255, not
            // the 77 that pack stored.
            switch (type) {
                case QuorinImageType::BGR: mark = {0, 0, 255}; break;
                case QuorinImageType::RGB: mark = {255, 0, 0}; break;
                case QuorinImageType::BGRA: mark = {0, 0, 255, 255}; break;
                case QuorinImageType::RGBA: mark = {255, 0, 0, 255}; break;
                case QuorinImageType::GRAY: mark = {76}; break;
            }
            for (int x = 0; x < 5; ++x) {
                for (int y = 0; y < 4; ++y) {
                    // Byte offset of a pixel in the packed buffer, row by row. With three
                    // channels, x = 1 and y = 2 give (2 x 5 + 1) x 3 = 33.
                    const size_t at = (size_t(y) * 5 + size_t(x)) * size_t(n);
                    std::vector<std::uint8_t> got(pixels.begin() + std::ptrdiff_t(at),
                                                  pixels.begin() + std::ptrdiff_t(at + n));
                    std::vector<std::uint8_t> want(original.begin() + std::ptrdiff_t(at),
                                                   original.begin() + std::ptrdiff_t(at + n));
                    if (n == 4) want[3] = 255;  // written back opaque
                    if (y == 0 && x == marked) want = mark;
                    // Unmarked grey pixels can be compared exactly although they pass through BGR:
                    // three equal channels convert back to the same grey value.
                    EXPECT_EQ(got, want) << "pixel " << x << "," << y;
                }
            }
        }
    }
}

TEST(Facade, CanvasOverlayReplacesTheBufferWhenTheDrawingLivesElsewhere) {
    DataFolder folder;
    auto api = markingFacade(folder);

    // BGR with no canvas: the caller keeps its array and size.
    {
        const size_t bytes = 64 * 48 * 3;
        std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes]);
        std::memset(data.get(), 50, bytes);
        const std::uint8_t* held = data.get();
        std::uint16_t w = 64, h = 48;
        api->overlay(w, h, data, QuorinImageType::BGR, false);
        EXPECT_EQ(data.get(), held);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        EXPECT_EQ(data[3 + 2], 255);  // the mark at column 1, red channel
    }
    // 640 x 480 RGBA into a 1280 x 720 canvas: a new array, 1280 x 720, still RGBA.
    {
        // The canvas size stays set on the engine, so the mirrored block further down uses it
        // without setting it again. The last block removes it with 0 x 0.
        api->set_overlay_canvas_size(1280, 720);
        const size_t bytes = 640 * 480 * 4;
        std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes]);
        // Four different values per pixel, so a changed channel order cannot go unnoticed, and an
        // alpha of 40 that must come back as 255.
        for (size_t i = 0; i < bytes; i += 4) {
            data[i] = 10, data[i + 1] = 20, data[i + 2] = 30, data[i + 3] = 40;
        }
        const std::uint8_t* held = data.get();
        std::uint16_t w = 640, h = 480;
        api->overlay(w, h, data, QuorinImageType::RGBA, false);
        EXPECT_NE(data.get(), held);
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
        EXPECT_EQ(MarkingRenderer::size, cv::Size(1280, 720));
        // Wraps the returned array without copying, so it is valid only while data holds that
        // array. Mat and at() take the row first, whereas cv::Size and the facade take the width
        // first.
        cv::Mat out(720, 1280, CV_8UC4, data.get());
        // The frame is scaled by 1.5 to 960 x 720 and centred: black bars of 160 on each side.
        EXPECT_EQ(out.at<cv::Vec4b>(360, 640), cv::Vec4b(10, 20, 30, 255));
        // The scale is the smaller of 1280 / 640 = 2 and 720 / 480 = 1.5, and the bars are (1280 -
        // 960) / 2 wide. The frame fills columns 160 to 1119, so 100 and 1200 lie in the bars,
        // which must be opaque.
        EXPECT_EQ(out.at<cv::Vec4b>(360, 100), cv::Vec4b(0, 0, 0, 255));
        EXPECT_EQ(out.at<cv::Vec4b>(360, 1200), cv::Vec4b(0, 0, 0, 255));
        // Column 1 lies inside the left bar, where no frame pixel can be. The mark can only be
        // there if the renderer draws after the frame has been placed on the canvas.
        EXPECT_EQ(out.at<cv::Vec4b>(0, 1), cv::Vec4b(255, 0, 0, 255));  // the mark, on the canvas
    }
    // Mirrored into the canvas: the caller gets the canvas in its own orientation.
    {
        const size_t bytes = 640 * 480 * 3;
        std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes]);
        std::memset(data.get(), 90, bytes);
        std::uint16_t w = 640, h = 480;
        api->overlay(w, h, data, QuorinImageType::BGR, true);
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
        cv::Mat out(720, 1280, CV_8UC3, data.get());
        // The mark at column 1 of the mirrored canvas returns to the caller at 1280 - 1 - 1 =
        // 1278. The pixel in the middle shows that the frame is there as well.
        EXPECT_EQ(out.at<cv::Vec3b>(0, 1278), cv::Vec3b(0, 0, 255));
        EXPECT_EQ(out.at<cv::Vec3b>(360, 640), cv::Vec3b(90, 90, 90));
    }
    // Without a canvas, the other layouts still come back in a new array of the same size.
    {
        api->set_overlay_canvas_size(0, 0);
        std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[8 * 6]);
        std::memset(data.get(), 200, 8 * 6);
        const std::uint8_t* held = data.get();
        std::uint16_t w = 8, h = 6;
        api->overlay(w, h, data, QuorinImageType::GRAY, false);
        EXPECT_NE(data.get(), held);
        EXPECT_EQ(w, 8);
        EXPECT_EQ(h, 6);
        // Red mark turned into grey, 0.299 x 255 rounded; its neighbour keeps the 200 it had
        // before.
        EXPECT_EQ(data[1], 76);
        EXPECT_EQ(data[2], 200);
    }
}

TEST(Facade, ForwardsSettingsToTheEngine) {
    DataFolder folder;
    QuorinAPI api;
    api.set_neutral_data_directory(folder.path.string());
    SDK& engine = QuorinAPITestAccess::engine(api);
    kvtest::capture([&] {
        // The two refused values come before the accepted one, so the 3 read from the engine's
        // context can only stem from the call that returned 0.
        EXPECT_EQ(api.set_max_faces_to_track(6), 1);
        EXPECT_EQ(api.set_max_faces_to_track(0), 1);
    });
    EXPECT_EQ(api.set_max_faces_to_track(3), 0);
    EXPECT_EQ(engine.context().max_faces, 3u);
    api.set_min_process_time(12.5f);
    EXPECT_FLOAT_EQ(engine.minProcessTime(), 12.5f);
    kvtest::capture([&] { api.set_video_fps(25.0f); });
    EXPECT_FLOAT_EQ(engine.videoFps(), 25.0f);
    api.set_min_face_diagonal(90);
    EXPECT_EQ(engine.context().min_face_diagonal, 90);
    api.set_inference_increment_enabled(false);
    EXPECT_FALSE(engine.context().inference_increment);
    api.set_overlay_canvas_size(320, 200);
    EXPECT_EQ(engine.overlayCanvasWidth(), 320);
    EXPECT_EQ(engine.overlayCanvasHeight(), 200);
    // Before init the engine answers "not initialised".
    EXPECT_EQ(api.run(), 2);
    EXPECT_EQ(api.clear_neutral_faces(), 2);
    EXPECT_TRUE(api.get_neutral_faces().empty());
    std::vector<QuorinPredictions> out;
    api.get_predictions(out);
    EXPECT_TRUE(out.empty());
    // Both outputs start with values that differ from the expected answer, so the call must write
    // them even though no analysis has run.
    float mood = 5.0f;
    bool valid = true;
    api.retrieve_mood(mood, valid);
    EXPECT_EQ(mood, 0.0f);
    EXPECT_FALSE(valid);
}

TEST(Facade, ExceptionsInsideTheLibraryBecomeTheCallsFailureCode) {
    DataFolder folder;
    QuorinAPI api;
    SDKFactories f = SDKFactories::product();
    // The return type has to be spelled out: a lambda whose body only throws would be deduced as
    // returning void and would not fit the factory.
    f.detector = [](int) -> std::unique_ptr<FaceDetector> { throw std::runtime_error("no detector today"); };
    // The engine is built outside the check for exceptions, so the test also relies on the
    // constructor not calling the detector factory. The throw has to come during init.
    QuorinAPITestAccess::use(api, std::make_unique<SDK>(f));
    api.set_neutral_data_directory(folder.path.string());
    int code = 0;
    const std::string log = kvtest::capture([&] { EXPECT_NO_THROW(code = api.init()); }).err;
    EXPECT_EQ(code, 1);
    // The text of the exception is kept: the caller reads it behind a fixed prefix here, and the
    // log line carries it behind the name of the call.
    EXPECT_EQ(api.last_init_error(), "Initialisation failed: no detector today");
    EXPECT_NE(log.find("init: no detector today"), std::string::npos) << log;
}

// ------------------------------------------------------------------ real photographs

namespace {

// Detection boxes include forehead and chin; the annotation boxes hug the
// landmarks: a reported box is on a face when their centres are close and
// their sizes of the same order.
bool onFace(const QuorinPredictions& p, const cv::Rect& face, double scale) {
    const double fx = scale * (face.x + face.width / 2.0), fy = scale * (face.y + face.height / 2.0);
    const double fw = scale * face.width, fh = scale * face.height;
    const double px = p.detection_x + p.detection_width / 2.0, py = p.detection_y + p.detection_height / 2.0;
    const double ratio = p.detection_width / fw;
    // Compares in enlarged pixels, with tolerances that grow with the face. A face of 31 x 40 at
    // scale 5 measures 155 x 200, so the centres may differ by 62 across and 100 down, and the box
    // may be 93 to 279 wide. The height of the box is not compared.
    return std::abs(px - fx) <= 0.4 * fw && std::abs(py - fy) <= 0.5 * fh && ratio >= 0.6 && ratio <= 1.8;
}

struct Photo {
    std::string path;
    double scale;                 // enlarged so that every face passes the minimum diagonal
    std::vector<cv::Rect> faces;  // where a person sees them (annotation boxes, original pixels)
};

// The number of rectangles matters as well as their places, because expectFaces demands exactly
// that many predictions. The layout test picks its photograph by index, so a new entry in front
// would change which one it uses.
const std::vector<Photo> kPhotos = {
    {kvtest::kMessi, 5.0, {{226, 93, 31, 40}}},
    {kvtest::kFacesDir + "2008_002506.jpg", 2.0, {{329, 78, 109, 109}, {224, 95, 91, 91}, {125, 65, 90, 91}}},
    {kvtest::kFacesDir + "2008_001322.jpg", 3.0, {{104, 162, 76, 76}, {232, 218, 63, 63}, {344, 155, 90, 90}}},
    {kvtest::kFacesDir + "2008_001009.jpg", 2.0, {{145, 79, 76, 76}, {125, 214, 90, 91}}},
    {kvtest::kFacesDir + "2009_004587.jpg", 3.0, {{154, 46, 75, 76}, {266, 280, 63, 63}}},
};

void expectFaces(const std::vector<QuorinPredictions>& out, const Photo& photo, double scale, int frame_width,
                 bool mirrored) {
    // A fatal failure leaves this helper but not the test that called it, so the caller goes on
    // with its remaining checks.
    ASSERT_EQ(out.size(), photo.faces.size());
    for (const auto& p : out) {
        EXPECT_TRUE(p.detection_valid);
        EXPECT_GE(p.detection_width, 100);
        EXPECT_GE(p.detection_height, 100);
    }
    for (cv::Rect face : photo.faces) {
        // Moves the annotation to the mirrored picture, in original pixels. With an original 500
        // wide, a face at x = 329 and 109 wide moves to 500 - 329 - 109 = 62. The loop variable is
        // a copy, so the photo table keeps its values.
        if (mirrored) face.x = int(frame_width / scale) - face.x - face.width;
        bool seen = false;
        for (const auto& p : out) seen = seen || onFace(p, face, scale);
        EXPECT_TRUE(seen) << "no box on the face at " << face;
    }
    // What the engine can say about a face on top of its box depends on the
    // analyses in the build; whatever it says must fit the box.
    for (const auto& p : out) {
        if (!p.landmarks.valid) continue;
        EXPECT_TRUE(p.visibility_valid);
        ASSERT_EQ(p.landmarks.x.size(), 68u);
        ASSERT_EQ(p.landmarks.y.size(), 68u);
        EXPECT_EQ(p.landmarks.visibility.size(), 68u);
        const cv::Rect box(p.detection_x, p.detection_y, p.detection_width, p.detection_height);
        // The box widened by a quarter of its size on each side, since landmarks may lie slightly
        // outside it. A box at 100, 100 of 200 x 200 allows points from 50 up to, but not
        // including, 350.
        const cv::Rect around(box.x - box.width / 4, box.y - box.height / 4, box.width * 3 / 2, box.height * 3 / 2);
        for (size_t i = 0; i < 68; ++i) {
            EXPECT_TRUE(around.contains(cv::Point(int(p.landmarks.x[i]), int(p.landmarks.y[i]))))
                << "landmark " << i << " at " << p.landmarks.x[i] << "," << p.landmarks.y[i] << " outside " << box;
        }
    }
}

}  // namespace

TEST(FacadePhotos, RunReportsTheFacesAPersonSeesWithBoxesOnThem) {
    DataFolder folder;
    QuorinAPI api;
    api.set_neutral_data_directory(folder.path.string());
    api.set_min_process_time(0);
    api.set_log_level(KV_LOG_ERRORS);
    ASSERT_EQ(api.init(), 0);
    for (const auto& photo : kPhotos) {
        SCOPED_TRACE(photo.path);
        cv::Mat original = cv::imread(photo.path, cv::IMREAD_COLOR);
        ASSERT_FALSE(original.empty()) << "Debian packages opencv-doc and libdlib19.1 provide the photographs";
        cv::Mat frame;
        cv::resize(original, frame, cv::Size(), photo.scale, photo.scale, cv::INTER_LINEAR);
        // One initialised engine serves all the photographs. It is reset before each new picture,
        // while the repeated frames below are fed without a reset so that following faces from
        // frame to frame is exercised.
        api.reset();
        // The facade gets no stride, so the rows must lie together in memory; cv::resize ensures
        // this by allocating a fresh image. The enlarged sides must also fit into 16 bits.
        api.set_image(std::uint16_t(frame.cols), std::uint16_t(frame.rows), frame.data, QuorinImageType::BGR, false);
        EXPECT_EQ(api.run(), 0);
        std::vector<QuorinPredictions> out;
        api.get_predictions(out);
        expectFaces(out, photo, photo.scale, frame.cols, false);

        // A second read appends: the caller's vector is never cleared.
        api.get_predictions(out);
        EXPECT_EQ(out.size(), 2 * photo.faces.size());

        // Further frames of the same picture: faces that the engine follows keep
        // their boxes on the faces.
        for (int i = 0; i < 3; ++i) {
            api.set_image(std::uint16_t(frame.cols), std::uint16_t(frame.rows), frame.data, QuorinImageType::BGR,
                          false);
            api.run();
            std::vector<QuorinPredictions> later;
            api.get_predictions(later);
            for (const auto& p : later) {
                bool seen = false;
                // This looks the other way round from expectFaces: each reported box must lie on
                // some face, but a face without a box is allowed in these later frames.
                for (const auto& face : photo.faces) seen = seen || onFace(p, face, photo.scale);
                // The first run above was frame 1, so i = 0 is reported as frame 2.
                EXPECT_TRUE(seen) << "frame " << i + 2 << ": box " << p.detection_x << "," << p.detection_y << " "
                                  << p.detection_width << "x" << p.detection_height << " on no face";
            }
        }
    }
}

TEST(FacadePhotos, EveryLayoutAndMirroringFindsTheSameFaces) {
    DataFolder folder;
    QuorinAPI api;
    api.set_neutral_data_directory(folder.path.string());
    api.set_min_process_time(0);
    api.set_log_level(KV_LOG_ERRORS);
    ASSERT_EQ(api.init(), 0);
    const Photo& photo = kPhotos[1];
    cv::Mat original = cv::imread(photo.path, cv::IMREAD_COLOR);
    ASSERT_FALSE(original.empty());
    cv::Mat frame;
    cv::resize(original, frame, cv::Size(), photo.scale, photo.scale, cv::INTER_LINEAR);
    for (QuorinImageType type : kLayouts) {
        for (bool mirror : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(type)) + (mirror ? " mirrored" : ""));
            std::vector<std::uint8_t> pixels = pack(frame, type);
            api.reset();
            api.set_image(std::uint16_t(frame.cols), std::uint16_t(frame.rows), pixels.data(), type, mirror);
            EXPECT_EQ(api.run(), 0);
            std::vector<QuorinPredictions> out;
            api.get_predictions(out);
            // Boxes are expected in the coordinates of the mirrored frame that the engine
            // analysed, unlike overlays, which come back in the caller's own orientation.
            expectFaces(out, photo, photo.scale, frame.cols, mirror);
        }
    }
}

// ------------------------------------------------------------------ records filled from the engine

TEST(FacadeRecords, GroupsAreCopiedOnlyWhenValid) {
    DataFolder folder;
    QuorinAPI api;
    api.set_neutral_data_directory(folder.path.string());
    api.set_log_level(KV_LOG_ERRORS);
    ASSERT_EQ(api.init(), 0);
    SDK& engine = QuorinAPITestAccess::engine(api);
    PipelineContainer& pipelines = engine.pipelines();
    // Fatal, because the test writes to the pipelines at index 0, 1 and 2.
    ASSERT_GE(pipelines.size(), 3u);

    // The records hold just the address of an identity, so both identities must stay alive until
    // the last read of predictions.
    KVUserReidentificationIdentity named(2, {}, "Ann", std::string(64, 'c'));
    KVUserReidentificationIdentity unnamed(3, {}, "", "");

    // Face 0: every group valid.
    SDKFaceData a;
    a.reid.valid = true;
    a.reid.current_identity_number = 2;
    a.reid.identities_count = 4;
    a.reid.identity = &named;
    a.tracked_box = {-5, 7, 120, 130};
    a.face_points.valid = true;
    a.face_points.x_68.assign(68, 1.5f);
    a.face_points.y_68.assign(68, 2.5f);
    a.face_points.visibility_68.assign(68, true);
    // A decoy: the 66-point set holds other values, and the check for 68 entries fails if the
    // wrong set is copied.
    a.face_points.x_66.assign(66, 9.f);
    a.face_points.mouth_visible = true;
    a.face_points.left_eye_visible = true;
    // Filled by position, so the values shift if the order of the members changes. The second one
    // is read back as the pitch, the last one is the valid flag.
    a.face_orientation = {10.f, -5.f, 2.f, 0.f, 0.f, 0.f, true};
    a.face_position = {1.f, 2.f, 3.f, true};
    a.gaze.valid = true;
    a.gaze.yaw = 0.25f;
    a.gaze.mean_vector_z = -0.5f;
    a.gaze.left_eye_used = true;
    // Two lists of numbers follow the names. The first must come out as the values; 7 and 8 must
    // not.
    a.au_output = {{"AU01", "AU02"}, {1.f, 2.f}, {7.f, 8.f}, true};
    a.affect.valid = true;
    a.affect.valence = 0.5f;
    a.affect.dominance = -0.25f;
    // This score is no group of its own in the output: it is read back as the confidence of
    // valence, arousal and dominance alike.
    a.imho_valid = true;
    a.imho_score = 0.6f;
    a.image_quality.valid = 1;
    a.image_quality.acceptable = 1;
    a.image_quality.nir = 1;
    a.emotion_zones = {{"Calm", "Tense"}, {0.75f, 0.25f}, "Calm", true};
    a.emotion_zone_confidence = 0.3f;
    a.vvad = {true, 0.9f, true};
    a.attention.valid = true;
    a.attention.looked_at_area = "screen";
    a.attention.gaze_direction_y = 0.125f;
    a.attention.intersection_y = 4.f;
    a.confusion = {0.7f, true};
    a.engagement.has_data = true;
    a.engagement.intent = true;
    a.engagement.score = 0.8f;

    // Face 1: identity without a name, a box of width 0, nothing else valid.
    SDKFaceData b;
    b.reid.valid = true;
    b.reid.current_identity_number = 3;
    b.reid.identities_count = 4;
    b.reid.identity = &unnamed;
    // The other numbers are not zero, so the checks can tell that the whole box group is skipped
    // and not just the width.
    b.tracked_box = {30, 40, 0, 50};
    b.affect.valence = 0.9f;                  // not valid: not copied
    b.emotion_zones.current_label = "Tense";  // not valid: reads "Unknown"

    // Face 2: counted identities but no match; gaze valid with the right eye.
    SDKFaceData c;
    // The count is set although reid.valid stays false, to show that the count is not copied by
    // itself.
    c.reid.identities_count = 4;
    c.gaze.valid = true;
    c.gaze.left_eye_used = false;
    c.affect.valid = true;
    c.affect.valence = -0.5f;

    const SDKFaceData records[] = {a, b, c};
    for (size_t i = 0; i < 3; ++i) {
        // Writes the finished record straight into the pipeline, so the copying can be tested with
        // known values and without an image or a run.
        pipelines.at(i).getCompletedFrameData() = records[i];
        // Predictions come from the active pipelines in the order in which they were activated, so
        // this loop fixes that a, b and c appear one after the other.
        pipelines.markAsActive(&pipelines.at(i));
    }

    std::vector<QuorinPredictions> out(1);  // a record already there stays first
    api.get_predictions(out);
    ASSERT_EQ(out.size(), 4u);
    const QuorinPredictions& pa = out[1];
    const QuorinPredictions& pb = out[2];
    const QuorinPredictions& pc = out[3];

    EXPECT_EQ(pa.face_id.current, 2);
    EXPECT_EQ(pa.face_id.count, 4);
    EXPECT_TRUE(pa.face_id.valid);
    EXPECT_EQ(pa.face_id.name, "Ann");
    EXPECT_EQ(pa.face_id.persistent_face_id, std::string(64, 'c'));
    EXPECT_TRUE(pa.detection_valid);
    EXPECT_EQ(pa.detection_x, -5) << "a negative x with a positive size is copied";
    EXPECT_EQ(pa.detection_height, 130);
    EXPECT_TRUE(pa.visibility_valid && pa.visibility_mouth && pa.visibility_left_eye);
    EXPECT_FALSE(pa.visibility_nose || pa.visibility_right_eye);
    EXPECT_TRUE(pa.landmarks.valid);
    EXPECT_EQ(pa.landmarks.x.size(), 68u) << "the 68-point set";
    EXPECT_EQ(pa.landmarks.y[67], 2.5f);
    EXPECT_TRUE(pa.head_angles_valid);
    EXPECT_EQ(pa.head_pitch, -5.f);
    EXPECT_TRUE(pa.head_position_valid);
    EXPECT_EQ(pa.head_z, 3.f);
    EXPECT_TRUE(pa.gaze_valid);
    EXPECT_EQ(pa.gaze_angle_yaw, 0.25f);
    EXPECT_EQ(pa.gaze_vector_mean_z, -0.5f);
    EXPECT_TRUE(pa.gaze_left_eye_tracked);
    EXPECT_FALSE(pa.gaze_right_eye_tracked);
    EXPECT_TRUE(pa.action_units.valid);
    EXPECT_EQ(pa.action_units.names, (std::vector<std::string>{"AU01", "AU02"}));
    EXPECT_EQ(pa.action_units.values, (std::vector<float>{1.f, 2.f})) << "the processed values";
    EXPECT_EQ(pa.action_units.confidence, 0.f);
    EXPECT_TRUE(pa.affect_valid);
    EXPECT_EQ(pa.valence, 0.5f);
    EXPECT_EQ(pa.dominance, -0.25f);
    EXPECT_EQ(pa.valence_confidence, 0.6f);
    EXPECT_EQ(pa.arousal_confidence, 0.6f);
    EXPECT_EQ(pa.dominance_confidence, 0.6f);
    EXPECT_TRUE(pa.image_quality_valid && pa.image_quality_acceptable && pa.image_quality_nir);
    EXPECT_FALSE(pa.image_quality_blurry || pa.image_quality_too_dark || pa.image_quality_too_bright);
    EXPECT_TRUE(pa.emotion_zones.valid);
    EXPECT_EQ(pa.emotion_zones.current, "Calm");
    EXPECT_EQ(pa.emotion_zones.probabilities, (std::vector<float>{0.75f, 0.25f}));
    EXPECT_EQ(pa.emotion_zones.confidence, 0.3f);
    EXPECT_TRUE(pa.vvad_valid && pa.vvad_state);
    EXPECT_EQ(pa.vvad_confidence, 0.9f);
    EXPECT_TRUE(pa.attention_valid);
    EXPECT_EQ(pa.attention_looked_object, "screen");
    EXPECT_EQ(pa.attention_gaze_vector_y, 0.125f);
    EXPECT_EQ(pa.attention_intersection_y, 4.f);
    EXPECT_TRUE(pa.confusion_valid);
    EXPECT_EQ(pa.confusion_score, 0.7f);
    EXPECT_TRUE(pa.engagement_valid && pa.engagement_intention);
    EXPECT_EQ(pa.engagement_score, 0.8f);
    EXPECT_FALSE(pa.avad_valid) << "no audio result in this frame";

    EXPECT_EQ(pb.face_id.current, 3);
    EXPECT_TRUE(pb.face_id.valid);
    EXPECT_TRUE(pb.face_id.name.empty());
    EXPECT_TRUE(pb.face_id.persistent_face_id.empty());
    EXPECT_FALSE(pb.detection_valid);
    EXPECT_EQ(pb.detection_x, 0) << "a box of width 0 leaves the box group at its defaults";
    EXPECT_EQ(pb.detection_y, 0);
    EXPECT_EQ(pb.detection_height, 0);
    EXPECT_FALSE(pb.affect_valid);
    EXPECT_EQ(pb.valence, 0.f);
    EXPECT_FALSE(pb.emotion_zones.valid);
    EXPECT_EQ(pb.emotion_zones.current, "Unknown");
    EXPECT_TRUE(pb.emotion_zones.labels.empty());
    EXPECT_FALSE(pb.landmarks.valid || pb.visibility_valid || pb.gaze_valid || pb.head_angles_valid);

    EXPECT_EQ(pc.face_id.current, 0);
    EXPECT_EQ(pc.face_id.count, 0) << "no identity: the whole group is reset";
    EXPECT_FALSE(pc.face_id.valid);
    EXPECT_TRUE(pc.gaze_valid);
    EXPECT_FALSE(pc.gaze_left_eye_tracked);
    EXPECT_TRUE(pc.gaze_right_eye_tracked);
    EXPECT_TRUE(pc.affect_valid);
    EXPECT_EQ(pc.valence_confidence, 0.f) << "no image-quality score";

    // One record per active face, in the active order; an index beyond them leaves the record alone.
    QuorinPredictions untouched;
    untouched.detection_x = 42;
    // Three faces are active, with indexes 0 to 2, so 3 is the first index beyond them and the 42
    // must survive.
    engine.get_predictions(untouched, 3);
    EXPECT_EQ(untouched.detection_x, 42);
    engine.get_predictions(untouched, 2);
    // Index 2 is the third record, whose gaze is valid without the left eye, so the right eye
    // counts as tracked.
    EXPECT_TRUE(untouched.gaze_right_eye_tracked);
}
