// The flat C interface: texture layouts on small buffers, the frame size the results file reports
// for turned textures, safety without a facade, refused arguments and buffer ownership.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "api/QuorinWrapper.h"
#include "api/TextureLayout.h"
#include "kvtest/files.h"

namespace {

namespace fs = std::filesystem;

// A 3 x 2 image whose pixels are a b c / d e f, every channel byte holding the pixel's letter.
std::vector<std::uint8_t> letters(int channels) {
    // The pixels lie row after row without padding: for four channels the buffer is aaaabbbbcccc
    // then ddddeeeeffff, 24 bytes. A transform that moves whole pixels can then be checked by
    // reading off six letters.
    std::vector<std::uint8_t> buffer;
    for (char c : std::string("abcdef")) buffer.insert(buffer.end(), static_cast<size_t>(channels), std::uint8_t(c));
    return buffer;
}

// The pixel letters of a buffer, checking every channel byte agrees.
std::string read(const std::uint8_t* data, int pixels, int channels) {
    std::string out;
    // pixels is the total number and not a row length, so a 3 x 2 and a 2 x 3 image both read as
    // six letters. The string says nothing of the shape; callers compare width and height
    // separately.
    for (int i = 0; i < pixels; ++i) {
        // A move by part of a pixel leaves mixed letters inside one: shifted by one byte, the
        // first RGBA pixel would be aaab and fail at channel 3. The expectation is not fatal, so
        // the string is still completed and compared afterwards. With one channel the loop does
        // nothing.
        for (int c = 1; c < channels; ++c) EXPECT_EQ(data[i * channels + c], data[i * channels]) << "pixel " << i;
        out += static_cast<char>(data[i * channels]);
    }
    return out;
}

// One row of the tables for both the native and the unity test, with a 3 x 2 input and mirror =
// false throughout. handed and caller are kept apart because a quarter turn works in a new image
// and leaves the caller's pixels alone, while the other changes happen in the caller's own buffer.
struct Case {
    int orientation;
    std::string handed;  // pixels handed on, row by row
    int width, height;   // their size
    bool mirror;         // the mirror flag handed on for mirror = false
    std::string caller;  // the caller's buffer afterwards
    bool turned;         // a new image was made
};

TEST(TextureLayout, NativeOrientationCodesOnAThreeByTwoRgbaBuffer) {
    // For abc / def a clockwise turn reads each column from the bottom up, starting at the left:
    // da, eb, fc, hence "daebfc" at 2 x 3. Counter-clockwise reads each column from the top down,
    // starting at the right: cf, be, ad, hence "cfbead". The mirror flag is inverted for 1001 to
    // 1003 and passed through for 1000 and the unknown code.
    const Case cases[] = {
        {1000, "defabc", 3, 2, false, "defabc", false},  // upside down, in place
        {1001, "daebfc", 2, 3, true, "abcdef", true},    // 90 degrees clockwise, new image
        {1002, "cfbead", 2, 3, true, "abcdef", true},    // 90 degrees counter-clockwise, new image
        {1003, "abcdef", 3, 2, true, "abcdef", false},   // untouched, mirror inverted
        {7, "abcdef", 3, 2, false, "abcdef", false},     // unknown code: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        // The letters are made anew for each case, since code 1000 rewrites the buffer and would
        // otherwise feed its result into the next row.
        std::vector<std::uint8_t> buffer = letters(4);
        tvk::texture::Prepared p = tvk::texture::prepare_native(buffer.data(), 3, 2, false, c.orientation);
        EXPECT_EQ(read(p.data, 6, 4), c.handed);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.mirror, c.mirror);
        EXPECT_EQ(p.turned, c.turned);
        // The pointer handed on is the caller's exactly when no new image was made. Callers can
        // therefore not assume that changes to p.data reach their own buffer.
        EXPECT_EQ(p.data == buffer.data(), !c.turned);
        EXPECT_EQ(read(buffer.data(), 6, 4), c.caller);
        // A starting flag of true must give the opposite of the table value: true for 1000, false
        // for 1001. The temporary buffer lives until the end of this statement, so only the flag
        // may be taken from the result, not its data pointer.
        EXPECT_EQ(tvk::texture::prepare_native(letters(4).data(), 3, 2, true, c.orientation).mirror, !c.mirror);
    }
}

TEST(TextureLayout, UnityOrientationCodesOnAThreeByTwoRgbBuffer) {
    // Here the mirror flag is inverted for each code in the table, even the unknown 0, unlike the
    // native table where 1000 and 7 leave it alone. Code 1003 differs too: it reverses the order
    // of all six pixels in place, giving "fedcba", where the native path leaves them as they were.
    const Case cases[] = {
        {1001, "daebfc", 2, 3, true, "abcdef", true},  {1002, "cfbead", 2, 3, true, "abcdef", true},
        {1003, "fedcba", 3, 2, true, "fedcba", false},  // 180 degrees in the caller's buffer
        {1000, "abcdef", 3, 2, true, "abcdef", false}, {0, "abcdef", 3, 2, true, "abcdef", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        std::vector<std::uint8_t> buffer = letters(3);
        tvk::texture::Prepared p = tvk::texture::prepare_unity(buffer.data(), 3, 2, false, c.orientation);
        EXPECT_EQ(read(p.data, 6, 3), c.handed);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.mirror, c.mirror);
        EXPECT_EQ(p.turned, c.turned);
        EXPECT_EQ(read(buffer.data(), 6, 3), c.caller);
        EXPECT_FALSE(tvk::texture::prepare_unity(letters(3).data(), 3, 2, true, c.orientation).mirror);
    }
}

TEST(TextureLayout, PlainTransformsOnOddAndSinglePixelSizes) {
    // The two channels hold different values on purpose. Flipping a single pixel must change
    // nothing; an implementation that reversed bytes instead of pixels would give {2, 1}.
    std::vector<std::uint8_t> one = {1, 2};
    tvk::texture::flip_vertical(one.data(), 1, 1, 2);
    tvk::texture::flip_both(one.data(), 1, 1, 2);
    EXPECT_EQ(one, (std::vector<std::uint8_t>{1, 2}));
    // Three rows: the middle row stays.
    std::vector<std::uint8_t> rows = {1, 2, 3, 4, 5, 6};  // 2 x 3, one channel
    // The arguments are width, height and channels. Rows 1 2 / 3 4 / 5 6 become 5 6 / 3 4 / 1 2:
    // the outer rows change places while the order within each row stays.
    tvk::texture::flip_vertical(rows.data(), 2, 3, 1);
    EXPECT_EQ(rows, (std::vector<std::uint8_t>{5, 6, 3, 4, 1, 2}));
    std::vector<std::uint8_t> copy(6);
    // This variant writes to a second buffer, which the caller must size to width x height x
    // channels, here 6. rows is already flipped at this point, so flipping it again has to give
    // the starting image.
    tvk::texture::flipped_vertical(rows.data(), 2, 3, 1, copy.data());
    EXPECT_EQ(copy, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    // A clockwise then a counter-clockwise turn gives the image back.
    std::vector<std::uint8_t> turned(6), back(6);
    // The turn makes 1 2 / 3 4 / 5 6 into 5 3 1 / 6 4 2, now three wide and two high. That is why
    // the return turn is given 3, 2: each call takes the size of its source, not of its result.
    tvk::texture::rotate_clockwise(copy.data(), 2, 3, 1, turned.data());
    tvk::texture::rotate_counter_clockwise(turned.data(), 3, 2, 1, back.data());
    EXPECT_EQ(back, copy);
}

std::vector<std::vector<std::string>> readCsv(const fs::path& file) {
    std::ifstream in(file);
    // A file that cannot be opened yields no rows and no error, so callers must assert the row
    // count before indexing. Splitting is at each comma without regard to quotes. Empty fields
    // between commas are kept, so "1,,3" gives three fields; a comma at the very end of a line
    // adds none.
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string f;
        while (std::getline(s, f, ',')) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

// Every facade-bound call answers without a facade: codes 2, getters 0, nothing written.
void expectNoFacade() {
    EXPECT_EQ(QuorinWrapper_init(), 2);
    EXPECT_EQ(QuorinWrapper_run(), 2);
    EXPECT_EQ(QuorinWrapper_start_write(), 2);
    // The missing facade is reported before the arguments are looked at. The null configuration
    // gives 2 here, and so do the null buffers below, although the same kind of buffer gives 1
    // once a facade exists.
    EXPECT_EQ(QuorinWrapper_start_write_with_config(nullptr), 2);
    EXPECT_EQ(QuorinWrapper_set_max_faces_to_track(2), 2);
    EXPECT_EQ(QuorinWrapper_clear_neutral_faces(), 2);
    EXPECT_EQ(QuorinWrapper_add_emotion_zone("x", 0, 0, 1, 1), 2);
    EXPECT_EQ(QuorinWrapper_get_emotion_zone_label(0, nullptr, 0), 2);
    EXPECT_EQ(QuorinWrapper_get_last_write_error(nullptr, 0), 2);
    EXPECT_EQ(QuorinWrapper_get_detections_count(), 0);
    EXPECT_EQ(QuorinWrapper_get_emotion_zones_count(), 0);
    // The marker -7 is a value the getter would hardly produce, and it differs from 0. A getter
    // that cleared its output before failing would be noticed.
    float mood = -7.0f;
    EXPECT_EQ(QuorinWrapper_retrieve_mood(&mood), 0);
    EXPECT_EQ(mood, -7.0f);
    int x = -7, y = -7, w = -7, h = -7;
    EXPECT_EQ(QuorinWrapper_get_face_detection(0, &x, &y, &w, &h), 0);
    EXPECT_EQ(x, -7);
    std::vector<std::uint8_t> pixels(4 * 4 * 4, 9);
    const std::uint16_t side = 4;
    // The results of the calls from here to set_output_path are not read. What is checked is that
    // each returns without a facade and that the 64 bytes still hold 9 at the end.
    QuorinWrapper_set_image(&side, &side, pixels.data(), 1004, false);
    QuorinWrapper_set_image_unity_native(pixels.data(), 4, 4, false, 1000);
    QuorinWrapper_overlay_unity(pixels.data(), 4, 4, false, 1003);
    QuorinWrapper_reset();
    QuorinWrapper_stop_write();
    QuorinWrapper_set_output_path("/nonexistent/never.csv");
    EXPECT_EQ(pixels, std::vector<std::uint8_t>(4 * 4 * 4, 9)) << "no call touched the buffer";
}

TEST(Wrapper, EveryCallIsSafeBeforeCreateAndAfterDealloc) {
    // The calls take no handle, so the facade is state of the whole process. Releasing it first
    // gives this test a known start whatever ran before, and shows that a release with nothing
    // created is accepted.
    QuorinWrapper_dealloc();
    expectNoFacade();
    char* version = nullptr;
    // The version can be asked for without a facade. The library supplies the string through the
    // pointer, and the caller gives it back with QuorinWrapper_free_string. Starting from null
    // lets the assertion notice a call that set nothing.
    QuorinWrapper_version(&version);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "3.2.0");
    QuorinWrapper_free_string(version);
    QuorinWrapper_free_string(nullptr);

    void* first = QuorinWrapper_create();
    ASSERT_NE(first, nullptr);
    void* second = QuorinWrapper_create();  // the first is destroyed, not leaked
    ASSERT_NE(second, nullptr);
    // Between create and init the facade exists but is not initialised; getters must already
    // answer 0 in that state.
    EXPECT_EQ(QuorinWrapper_get_detections_count(), 0);
    QuorinWrapper_dealloc();
    expectNoFacade();
    QuorinWrapper_dealloc();  // twice is harmless
}

// One facade, initialised once, for the tests that run frames.
class WrapperFrames : public ::testing::Test {
protected:
    // Runs once before the first test of the group: folder, facade, settings, then init. All tests
    // of the group share this facade, so what one sets is still in force in the next; a test that
    // changes the canvas size or the zones has to put them back.
    static void SetUpTestSuite() {
        folder_ = new kvtest::TempFolder("kv_wrapper");
        ASSERT_NE(QuorinWrapper_create(), nullptr);
        QuorinWrapper_set_log_level(1);
        QuorinWrapper_set_neutral_data_directory(folder_->path.c_str());
        QuorinWrapper_set_min_process_time(0.0f);
        ASSERT_EQ(QuorinWrapper_init(), 0);
    }
    static void TearDownTestSuite() {
        // The facade goes first, because it was given paths inside the folder and may still use
        // them until it is released.
        QuorinWrapper_dealloc();
        delete folder_;
    }
    // Static because the set-up function is static, and a pointer so that the folder is created
    // when the group runs and not at program start.
    static kvtest::TempFolder* folder_;
};
kvtest::TempFolder* WrapperFrames::folder_ = nullptr;

TEST_F(WrapperFrames, ResultsFileReportsTheSizeOfTheTurnedImage) {
    const fs::path csv = folder_->path / "turned.csv";
    QuorinWrapper_set_output_path(csv.c_str());
    ASSERT_EQ(QuorinWrapper_start_write(), 0);
    struct Frame {
        const char* call;
        int orientation;
        int width, height;  // expected in the results file for a 40 x 24 texture
    };
    // Only the quarter turns 1001 and 1002 exchange the sides, 40 x 24 becoming 24 x 40. The other
    // codes, the unknown 5 among them, keep the size even where the pixels are flipped or turned
    // by 180 degrees.
    const Frame frames[] = {
        {"native", 1000, 40, 24}, {"native", 1001, 24, 40},   {"native", 1002, 24, 40}, {"native", 1003, 40, 24},
        {"native", 5, 40, 24},    {"unity", 1001, 24, 40},    {"unity", 1002, 24, 40},  {"unity", 1003, 40, 24},
        {"unity", 1000, 40, 24},  {"alternative", 0, 40, 24},
    };
    for (const Frame& f : frames) {
        std::vector<std::uint8_t> texture(40 * 24 * 4, 100);
        if (std::string(f.call) == "native") {
            QuorinWrapper_set_image_unity_native(texture.data(), 40, 24, false, f.orientation);
        } else if (std::string(f.call) == "unity") {
            QuorinWrapper_set_image_unity(texture.data(), 40, 24, false, f.orientation);
        } else {
            void* data = texture.data();
            // The call takes a pointer to the data pointer, so it could exchange it.
            // QuorinWrapper_overlay does just that with its argument; this one must not.
            QuorinWrapper_set_image_unity_alternative(&data, 40, 24, false);
            EXPECT_EQ(data, texture.data()) << "the caller's pointer is left as it was";
        }
        QuorinWrapper_run();  // a blank texture: no face, one blank row
    }
    // Writing has to be stopped before the file is read, otherwise rows may still be missing from
    // it.
    QuorinWrapper_stop_write();
    const auto rows = readCsv(csv);
    // Fatal, because the rows are indexed below without further checks. Ten frames and the header
    // make 11 lines.
    ASSERT_EQ(rows.size(), 1 + std::size(frames));
    const auto& header = rows[0];
    // Columns are found by name, so the test does not depend on their order. A missing name is
    // recorded as a failure and 0 is returned; the test then goes on with the first column and is
    // still reported as failed.
    const auto column = [&](const std::string& name) {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        ADD_FAILURE() << "no column " << name;
        return size_t(0);
    };
    const size_t wc = column("Frame Width"), hc = column("Frame Height");
    // Rows follow the order of the frames, and row 0 is the header, so frame k stands in row k +
    // 1.
    for (size_t k = 0; k < std::size(frames); ++k) {
        SCOPED_TRACE(std::string(frames[k].call) + " " + std::to_string(frames[k].orientation));
        EXPECT_EQ(rows[k + 1][wc], std::to_string(frames[k].width));
        EXPECT_EQ(rows[k + 1][hc], std::to_string(frames[k].height));
    }
}

// A results file the system could not take in full is told from a complete one: stop_write
// answers nothing, so the reason is asked for after it.
TEST_F(WrapperFrames, AResultsFileCutShortNamesItsReasonAfterStopWrite) {
    char text[256];
    // With a facade, a null buffer or a capacity of 0 is a refused argument and gives 1; the same
    // query without a facade gives 2.
    EXPECT_EQ(QuorinWrapper_get_last_write_error(nullptr, 8), 1);
    EXPECT_EQ(QuorinWrapper_get_last_write_error(text, 0), 1);
    std::vector<std::uint8_t> frame(64 * 48 * 3, 80);
    const std::uint16_t w = 64, h = 48;
    // One complete results file of a single frame. The path is set before start_write, which opens
    // the run. A failed assertion in here leaves only the lambda, and the test goes on after the
    // call.
    const auto analyse = [&](const fs::path& csv) {
        QuorinWrapper_set_output_path(csv.c_str());
        ASSERT_EQ(QuorinWrapper_start_write(), 0);
        QuorinWrapper_set_image(&w, &h, frame.data(), 1001, false);
        QuorinWrapper_run();
        QuorinWrapper_stop_write();
    };

    analyse(folder_->path / "whole.csv");
    // The buffer is filled with x and has no terminator, so reading it as empty proves that the
    // call wrote one. The code 0 says that the question was answered; whether writing failed is
    // told by the text alone.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(QuorinWrapper_get_last_write_error(text, sizeof text), 0);
    EXPECT_STREQ(text, "") << "every write succeeded";

    // Files of this process may not grow past 64 bytes, fewer than the header: the results file
    // fails to be written as on a full disk.
    const fs::path cut = folder_->path / "cut.csv";
    {
        // The limit applies to the whole process, so the block holds just the one analysis and
        // lifts it before anything else is written. The reason is asked for afterwards and must
        // still be available then.
        kvtest::FileSizeLimit limit(64);
        ASSERT_TRUE(limit.set());
        analyse(cut);
        ASSERT_TRUE(limit.restore());
    }
    ASSERT_EQ(QuorinWrapper_get_last_write_error(text, sizeof text), 0);
    EXPECT_STRNE(text, "") << "a failed write must not read as a complete file";
    // Room for three characters and the terminator. A longer reason is cut to fit and the call
    // still answers 0, so callers cannot learn of the cut from the code.
    char small[4];
    ASSERT_EQ(QuorinWrapper_get_last_write_error(small, sizeof small), 0);
    EXPECT_EQ(std::strlen(small), 3u) << "truncated to the capacity";
}

TEST_F(WrapperFrames, AllColumnGroupsThroughTheCStruct) {
    const fs::path csv = folder_->path / "all.csv";
    QuorinWrapper_set_output_path(csv.c_str());
    QuorinWrapperCSVConfig all;
    // Setting each byte to 1 makes every field of the structure non-zero whatever its width. A
    // column group added later is switched on too, without a change here.
    std::memset(&all, 1, sizeof all);
    ASSERT_EQ(QuorinWrapper_start_write_with_config(&all), 0);
    std::vector<std::uint8_t> frame(64 * 48 * 3, 80);
    const std::uint16_t w = 64, h = 48;
    QuorinWrapper_set_image(&w, &h, frame.data(), 7, false);  // unknown type: read as BGR
    QuorinWrapper_run();
    QuorinWrapper_stop_write();
    const auto rows = readCsv(csv);
    // The header and at least one row are needed, because rows[0] and rows[1] are read below.
    ASSERT_GE(rows.size(), 2u);
    const std::string header = [&] {
        std::string s;
        for (const auto& f : rows[0]) s += f + ",";
        return s;
    }();
    for (const char* name :
         {"Frame Width", "Face ID Valid", "Face Detection Valid", "Head Position Valid", "Head Orientation Valid",
          "Face Landmarks Valid", "Gaze Valid", "ImHO Valid", "Face Image Quality Valid"}) {
        // A comma follows each name in the joined header, the last one included. Searching for the
        // name with its comma makes sure the match ends where the column name ends.
        EXPECT_NE(header.find(std::string(name) + ","), std::string::npos) << name;
    }
    EXPECT_NE(header.find("AU"), std::string::npos) << "action-unit columns";
    // A frame without a face must still fill all columns; a shorter row would put values under the
    // wrong headings.
    EXPECT_EQ(rows[1].size(), rows[0].size());
}

TEST_F(WrapperFrames, RefusedArgumentsAndOutOfRangeFacesWriteNothing) {
    const std::uint16_t zero = 0, w = 8;
    std::vector<std::uint8_t> pixels(8 * 8 * 3, 1);
    QuorinWrapper_set_image(nullptr, &w, pixels.data(), 1001, false);
    QuorinWrapper_set_image(&w, &w, nullptr, 1001, false);
    QuorinWrapper_set_image(&zero, &w, pixels.data(), 1001, false);
    QuorinWrapper_set_image_unity(pixels.data(), 0, 8, false, 0);
    // 70000 does not fit the 16-bit sizes that QuorinWrapper_set_image takes. Cut to 16 bits it
    // would become 4464 and look valid, so it has to be refused while it is still an int.
    QuorinWrapper_set_image_unity(pixels.data(), 70000, 8, false, 0);
    QuorinWrapper_set_image_unity_native(nullptr, 8, 8, false, 1001);
    QuorinWrapper_set_image_unity_alternative(nullptr, 8, 8, false);
    QuorinWrapper_overlay_unity_native(pixels.data(), -1, 8, false, 1001);
    // From here on the calls report the refusal as 1. This differs from the 2 of a missing facade,
    // so a caller can tell a bad argument from a facade that was not created.
    EXPECT_EQ(QuorinWrapper_add_neutral_face(nullptr, &w, pixels.data(), 1001, false, "x", nullptr), 1);
    EXPECT_EQ(QuorinWrapper_add_neutral_face_unity_native(pixels.data(), 0, 8, false, 1000, nullptr, nullptr), 1);
    EXPECT_EQ(QuorinWrapper_add_neutral_face_to_existing_identity(nullptr, &w, &w, pixels.data(), 1001, false, "x"), 1);
    EXPECT_EQ(QuorinWrapper_remove_neutral_face_with_persistent_face_id(nullptr), 1);
    EXPECT_EQ(QuorinWrapper_remove_neutral_face_with_user_defined_name(nullptr), 1);
    EXPECT_EQ(QuorinWrapper_add_emotion_zone(nullptr, 0, 0, 1, 1), 1);
    EXPECT_EQ(QuorinWrapper_load_object_mappings(nullptr), 1);
    EXPECT_EQ(QuorinWrapper_set_audio(nullptr, nullptr, nullptr, nullptr, nullptr), 1);

    // A blank frame has no face: every getter answers 0 and leaves its outputs alone.
    QuorinWrapper_set_image(&w, &w, pixels.data(), 1001, false);
    QuorinWrapper_run();
    // Fatal, because with a face present index 0 would be valid and the loop below would expect
    // the wrong answers.
    ASSERT_EQ(QuorinWrapper_get_detections_count(), 0);
    // With a count of 0, index 0 is already the first one out of range; 1 lies further out and -1
    // is below the range.
    for (int face : {0, 1, -1}) {
        float f[68];
        bool b[68];
        int i[4] = {-3, -3, -3, -3};
        char text[128] = "unchanged";
        std::fill(std::begin(f), std::end(f), -3.0f);
        // The same array serves several outputs at once, which works because nothing may be
        // written. The markers -3 and "unchanged" are read back after all the calls.
        EXPECT_EQ(QuorinWrapper_get_landmarks(face, f, f, b), 0);
        EXPECT_EQ(QuorinWrapper_get_aus(face, f, f), 0);
        EXPECT_EQ(QuorinWrapper_get_confusion(face, f), 0);
        EXPECT_EQ(QuorinWrapper_get_face_detection(face, i, i + 1, i + 2, i + 3), 0);
        EXPECT_EQ(QuorinWrapper_get_face_id(face, i, i + 1, text, text), 0);
        EXPECT_EQ(QuorinWrapper_get_attention(face, text, 8, b), 0);
        EXPECT_EQ(QuorinWrapper_get_emotion_zones_with_capacity(face, f, 68, i, f), 0);
        EXPECT_EQ(f[0], -3.0f);
        EXPECT_EQ(i[0], -3);
        EXPECT_STREQ(text, "unchanged");
    }
}

TEST_F(WrapperFrames, EmotionZoneCountAndLabelsSizeTheCallersBuffers) {
    // The number of zones is taken as found, and later counts are compared with it, so the test
    // holds however many labels the engine starts with.
    const int before = QuorinWrapper_get_emotion_zones_count();
    char small[6];
    std::memset(small, 'x', sizeof small);
    // Valid indices end at before - 1. The buffer has six bytes but a capacity of 4 is announced,
    // which leaves two bytes to show a write past the end. A capacity of 0 is refused as well,
    // since not even the terminator would fit.
    EXPECT_EQ(QuorinWrapper_get_emotion_zone_label(before, small, 4), 1) << "index past the labels";
    EXPECT_EQ(QuorinWrapper_get_emotion_zone_label(-1, small, 4), 1);
    EXPECT_EQ(QuorinWrapper_get_emotion_zone_label(0, small, 0), 1);
    EXPECT_EQ(QuorinWrapper_get_emotion_zone_label(0, nullptr, 4), 1);
    EXPECT_EQ(small[0], 'x') << "refused calls write nothing";
    // An engine that refuses new zones ends the test here as skipped. The checks on refused
    // arguments above have run by then in either case.
    if (QuorinWrapper_add_emotion_zone("Wrapper Zone", 0.5f, 0.5f, 0.2f, 0.2f) != 0) {
        GTEST_SKIP() << "the engine keeps no editable emotion zones yet (" << before << " labels)";
    }
    const int count = QuorinWrapper_get_emotion_zones_count();
    EXPECT_EQ(count, before + 1);
    bool found = false;
    // The new label is looked for at each index, because its position among the others is not part
    // of what is tested.
    for (int k = 0; k < count; ++k) {
        char label[64];
        ASSERT_EQ(QuorinWrapper_get_emotion_zone_label(k, label, sizeof label), 0);
        found = found || std::string(label) == "Wrapper Zone";
    }
    EXPECT_TRUE(found);
    // With a capacity of 4 the label gives three characters and a terminator at index 3; "Wrapper
    // Zone" in first place would read "Wra". Index 4 still holds the x from the start.
    ASSERT_EQ(QuorinWrapper_get_emotion_zone_label(0, small, 4), 0);
    EXPECT_EQ(std::strlen(small), 3u) << "truncated to capacity - 1";
    EXPECT_EQ(small[4], 'x') << "nothing past the capacity";
    // The removal is checked and also needed: the facade is shared, and the zone would otherwise
    // remain for later tests.
    EXPECT_EQ(QuorinWrapper_remove_emotion_zone("Wrapper Zone"), 0);
    EXPECT_EQ(QuorinWrapper_get_emotion_zones_count(), before);
}

TEST_F(WrapperFrames, OverlayNeverReleasesTheCallersBuffer) {
    std::vector<std::uint8_t> mine(32 * 24 * 3, 50);
    const std::vector<std::uint8_t> original = mine;
    std::uint16_t w = 32, h = 24;
    std::uint8_t* data = mine.data();
    QuorinWrapper_set_image(&w, &h, data, 1001, false);
    QuorinWrapper_run();
    for (bool canvas : {false, true}) {
        SCOPED_TRACE(canvas ? "canvas 64 x 64" : "no canvas");
        QuorinWrapper_set_overlay_canvas_size(canvas ? 64 : 0, canvas ? 64 : 0);
        // The overlay writes the size of its result to w and h, 64 x 64 with a canvas, and
        // replaces data. All three must describe the caller's own image again before the next
        // round.
        w = 32;
        h = 24;
        data = mine.data();
        QuorinWrapper_overlay(&w, &h, &data, 1001, false, false);
        ASSERT_NE(data, mine.data()) << "the caller gets a buffer of the library's";
        EXPECT_EQ(mine, original) << "the caller's buffer is neither released nor drawn on";
        if (canvas) {
            EXPECT_EQ(w, 64);
            EXPECT_EQ(h, 64);
        }
        // The library's own buffer goes round again and is released by the library.
        std::uint8_t* first = data;
        // Now the input is the library's buffer from the first call, with w and h as that call
        // left them. The library may draw in it or return another one.
        QuorinWrapper_overlay(&w, &h, &data, 1001, false, false);
        // If the buffer was exchanged, the old one has been released by the library, and a further
        // release must answer 1. If it was kept, first and data are the same and the check would
        // spoil the release below, so it is left out.
        if (data != first) {
            EXPECT_EQ(QuorinWrapper_free_buffer(first), 1) << "already released by the library";
        }
        EXPECT_EQ(QuorinWrapper_free_buffer(data), 0);
        EXPECT_EQ(QuorinWrapper_free_buffer(data), 1) << "released once";
    }
    // A pointer the library did not hand out is refused and not freed. The vector still owns this
    // memory and releases it at the end of the test.
    EXPECT_EQ(QuorinWrapper_free_buffer(mine.data()), 1);
    EXPECT_EQ(QuorinWrapper_free_buffer(nullptr), 1);
    // Size 0 x 0 means no canvas, as in the first round. It is put back because the shared facade
    // keeps the setting.
    QuorinWrapper_set_overlay_canvas_size(0, 0);
}

// The pixel letters of a buffer, read from each pixel's first byte.
std::string firstBytes(const std::uint8_t* data, int pixels, int channels) {
    std::string out;
    for (int i = 0; i < pixels; ++i) out += static_cast<char>(data[i * channels]);
    return out;
}

TEST_F(WrapperFrames, OverlayTexturesLeaveTheCallersBufferInTheDocumentedLayout) {
    // No face is followed after a reset, so the drawing leaves the pixels alone and only the
    // layout changes show.
    QuorinWrapper_reset();
    struct Overlay {
        const char* call;
        int orientation;
        std::string after;
    };
    // Turning around both axes reverses the pixel order. Native 1000 first flips abcdef to defabc,
    // which reversed is "cbafed"; 1001 turns it to daebfc, reversed "cfbead". After a quarter turn
    // the caller's buffer holds a 2 x 3 image, which fits because it has the same six pixels, but
    // must be read with the new width.
    const Overlay cases[] = {
        {"native", 1000, "cbafed"},  // upside down, then around both axes
        {"native", 1001, "cfbead"},  // turned clockwise (2 x 3) copied back, then around both axes
        {"native", 1002, "daebfc"}, {"native", 1003, "fedcba"},
        {"native", 9, "fedcba"},    {"unity", 1001, "abcdef"},     // the drawing goes into the turned copy only
        {"unity", 1002, "abcdef"},  {"unity", 1003, "fedcba"},     // turned 180 degrees in place
        {"unity", 1000, "abcdef"},  {"alternative", 0, "defabc"},  // flipped upside down in place, and stays so
    };
    for (const Overlay& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.orientation));
        const bool rgb = std::string(c.call) == "unity";
        // The unity call is given three bytes a pixel and the other two are given four. The stride
        // used when reading back has to match, or the letters would come from the wrong pixels.
        std::vector<std::uint8_t> buffer = letters(rgb ? 3 : 4);
        if (std::string(c.call) == "native") {
            QuorinWrapper_overlay_unity_native(buffer.data(), 3, 2, false, c.orientation);
        } else if (rgb) {
            QuorinWrapper_overlay_unity(buffer.data(), 3, 2, false, c.orientation);
        } else {
            void* data = buffer.data();
            QuorinWrapper_overlay_unity_alternative(&data, 3, 2, false);
        }
        EXPECT_EQ(firstBytes(buffer.data(), 6, rgb ? 3 : 4), c.after);
    }
}

TEST_F(WrapperFrames, NeutralFaceWithoutAPersistentIdAnswersOneAndWritesNothing) {
    std::vector<std::uint8_t> blank(64 * 64 * 3, 120);
    const std::uint16_t side = 64;
    // The caller supplies the id buffer, sized by the wrapper's constant. Filling it with x makes
    // any write visible, even of an empty string, since that would put a terminator at index 0.
    char id[QUORIN_WRAPPER_FACE_ID_BYTES];
    std::memset(id, 'x', sizeof id);
    // The arguments are valid here and the image merely holds no face, yet the answer is 1, as for
    // refused arguments. A caller cannot tell the two cases apart by the code and must not read id
    // after it.
    EXPECT_EQ(QuorinWrapper_add_neutral_face(&side, &side, blank.data(), 1001, false, nullptr, id), 1);
    EXPECT_EQ(id[0], 'x');
    EXPECT_EQ(id[64], 'x');
    std::vector<std::uint8_t> texture(64 * 64 * 4, 120);
    // The texture entry point has to behave alike although code 1001 turns the image first. A name
    // is given this time and makes no difference.
    EXPECT_EQ(QuorinWrapper_add_neutral_face_unity_native(texture.data(), 64, 64, false, 1001, "nobody", id), 1);
    EXPECT_EQ(id[0], 'x');
}

}  // namespace
