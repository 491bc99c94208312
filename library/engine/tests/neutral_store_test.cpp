// The neutral-face store and its file neutral_data.csv: columns, quoting, loading errors, saving
// only what this engine loaded, private files, the per-user folder, removal of identities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "components/KVUserReidentification.h"
#include "engine/KVUserReidentificationTask.h"
#include "engine_doubles.h"
#include "kv_engine_test_models.h"
#include "kvtest/files.h"
#include "runtime/KVLog.h"

using namespace tvk;
using namespace tvk::testing_doubles;
namespace fs = std::filesystem;

namespace {

using kvtest::read_file;

// Runs whole engines on a neutral_data.csv in a temporary folder. An engine loads the file into
// its context at init, the tests read or change that map, and destroying the engine writes it
// back. The inner braces in the tests therefore matter: leaving them is what triggers the save,
// and the file is inspected only afterwards. The data folder must be set before init, and an
// engine that never loaded successfully must leave the file alone.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Makes a repeatable vector, so a test can compute the expected features again instead of keeping
// them. The values run from -0.04 to 0.056: with seed 1, entry 0 is 13 thousandths less 0.04, so
// -0.027, and entry 12 wraps at 97 and gives -0.04.
KVUserReidentificationFeatureData features(float seed) {
    KVUserReidentificationFeatureData f{};
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = 0.001f * static_cast<float>((i * 7 + static_cast<size_t>(seed * 13)) % 97) - 0.04f;
    return f;
}

// A record line of the file: id, name (written as given), AU values, 512 features.
std::string record(const std::string& id, const std::string& name, size_t aus, size_t feats, float value = 0.25f) {
    std::ostringstream s;
    s << id << "," << name;
    // The counts are free so that a test can write short records. A full one has 15 units and 512
    // features, which with id and name makes 529 fields.
    for (size_t i = 0; i < aus; ++i) s << "," << value;
    for (size_t i = 0; i < feats; ++i) s << "," << 0.001 * static_cast<double>(i % 50);
    s << "\n";
    return s.str();
}

class NeutralStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = KVLogAPI::GetKVLogLevel();
        KVLogAPI::SetLogLevel(KV_LOG_ERROR_ONLY);
        dir_ = kvtest::test_temp_path("kv_neutral");
        // Clears what an interrupted earlier run may have left. The data folder is not created
        // here; write_file or the engine makes it.
        fs::remove_all(dir_);
        store_ = dir_ / "data" / "neutral_data.csv";
    }
    void TearDown() override {
        // The engines are locals of the test bodies, so their saving destructors have already run
        // and can't write the folder anew.
        fs::remove_all(dir_);
        KVLogAPI::SetLogLevel(saved_);
    }

    // Returns the engine not yet initialised, so a test can still change the folder or check what
    // happens without init.
    std::unique_ptr<SDK> engine() {
        // The fixture switches re-identification off; this puts the real task back, running on a
        // test model.
        SDKFactories f = fixture_.factories();
        f.reid_task = [] {
            return std::make_unique<KVUserReidentificationTask>(models::test_reidentification_standin_model());
        };
        auto sdk = std::make_unique<SDK>(f);
        // The detector double reads the frame number through this pointer, so it has to be set for
        // each new engine.
        fixture_.script->ctx = &sdk->context();
        sdk->set_min_process_time(0.0f);
        sdk->set_neutral_data_directory((dir_ / "data").string());
        return sdk;
    }

    EngineFixture fixture_;
    KVLogLevel saved_ = KV_LOG_ERRORS;
    fs::path dir_, store_;
};

TEST_F(NeutralStoreTest, WritesQuotedNamesAndReadsThemBack) {
    // The quotes belong to the name. In the file each one is doubled and the whole field is quoted
    // again, which gives the three quotes in a row expected below.
    const std::string tricky = "\"ab, cd\"";
    {
        auto sdk = engine();
        ASSERT_EQ(sdk->init(), 0);
        auto& store = sdk->context().neutral_data;
        // Just two of the 15 units are given. The save fills the other 13 with 0.0, so the record
        // still has its full width and loads with 15.
        store["id-comma"] = {features(1), {1.5f, 2.0f}, tricky};
        store["id-break"] = {features(2), std::vector<float>(15, 0.125f), "first\nsecond"};
        store["id-empty"] = {features(3), std::vector<float>(15, 0.0f), ""};
    }
    const std::string text = read_file(store_);
    std::istringstream lines(text);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("persistent_face_id,user_facing_name,AU01,AU02,AU04,", 0), 0u);
    EXPECT_NE(header.find(",AU45,RF1,RF2,"), std::string::npos);
    EXPECT_EQ(header.substr(header.size() - 6), ",RF512");
    // 528 commas separate 529 columns: id, name, 15 units and 512 features.
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 528);
    EXPECT_NE(text.find("id-comma,\"\"\"ab, cd\"\"\",1.500000,2.000000,0.0,0.0,"), std::string::npos)
        << text.substr(0, 300);
    EXPECT_NE(text.find("id-break,\"first\nsecond\",0.125000,"), std::string::npos);
    EXPECT_NE(text.find("id-empty,,0.000000,"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    auto sdk = engine();
    ASSERT_EQ(sdk->init(), 0);
    auto& store = sdk->context().neutral_data;
    ASSERT_EQ(store.size(), 3u);
    EXPECT_EQ(store.at("id-comma").user_facing_name, tricky);
    EXPECT_EQ(store.at("id-break").user_facing_name, "first\nsecond");
    EXPECT_EQ(store.at("id-empty").user_facing_name, "");
    EXPECT_EQ(store.at("id-comma").action_units.size(), 15u);
    EXPECT_FLOAT_EQ(store.at("id-comma").action_units[0], 1.5f);
    EXPECT_FLOAT_EQ(store.at("id-comma").action_units[2], 0.0f);
    const auto f1 = features(1);
    // The file keeps six decimals, so rounding may move a value by up to half of the last one,
    // 5e-7.
    for (size_t i = 0; i < 512; ++i) ASSERT_NEAR(store.at("id-comma").features[i], f1[i], 5e-7f) << i;
    // Each stored face is a known identity under its own persistent id and name.
    const auto listed = sdk->get_neutral_faces();
    EXPECT_EQ(listed.size(), 3u);
}

TEST_F(NeutralStoreTest, MalformedRecordsStopLoadingAndTheFileIsKept) {
    const std::string header = "persistent_face_id,user_facing_name\n";
    // An empty message marks the case that ends in the general exception text instead of a
    // specific one.
    struct Case {
        const char* what;
        std::string bad;
        const char* message;
    };
    // In the second case 511 features fill entries 0 to 510, so the message shows entry 511 still
    // at zero. In the last, 1e99 is beyond what a float can hold; it takes the place of the first
    // unit, and the 14 units and 512 features after it make the record otherwise complete.
    const Case cases[] = {
        {"14 action units", record("short", "s", 14, 0),
         "Not enough action unit values in neutral data file for face ID short. Expected 15, got 14."},
        {"528 fields", record("narrow", "n", 15, 511),
         "Not enough reidentification feature values in neutral data file for face ID narrow. Expected 512, got 511. "
         "feature[0]=0.000000 feature[511]=0.000000"},
        {"not a number", "bad,b,x\n", "Invalid action unit value in neutral data file for face ID bad: x"},
        {"beyond the float range", "big,b,1e99" + record("", "", 14, 512).substr(1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The good record comes first, to show that loading stops at the bad one without dropping
        // what was read before it.
        const std::string text = header + record("good", "g", 15, 512) + c.bad;
        write_file(store_, text);
        {
            // This engine holds just the good record when it is destroyed. Saving then would lose
            // the bad line, which is why the file is compared after the closing brace.
            auto sdk = engine();
            testing::internal::CaptureStderr();
            EXPECT_EQ(sdk->init(), 1);
            const std::string err = testing::internal::GetCapturedStderr();
            if (*c.message) {
                EXPECT_NE(err.find(c.message), std::string::npos) << err;
            }
            if (!*c.message) {
                EXPECT_NE(err.find("Exception occurred while loading neutral data"), std::string::npos) << err;
            }
            EXPECT_EQ(sdk->context().neutral_data.count("good"), 1u) << "records before the bad one stay loaded";
            EXPECT_FALSE(sdk->isInitialised());
        }
        EXPECT_EQ(read_file(store_), text) << "the store was rewritten after a failed load";
    }
}

TEST_F(NeutralStoreTest, TwoRecordsWithOneIdKeepTheFirstNameAndFeaturesAndTheSecondActionUnits) {
    // The units differ, 0.5 in the first record and 1.0 in the second, so the value found below
    // tells which record supplied them.
    const std::string text = "h\n" + record("twice", "first", 15, 512, 0.5f) + record("twice", "second", 15, 512, 1.0f);
    write_file(store_, text);
    auto sdk = engine();
    ASSERT_EQ(sdk->init(), 0);
    auto& store = sdk->context().neutral_data;
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store.at("twice").user_facing_name, "first");
    EXPECT_FLOAT_EQ(store.at("twice").action_units[0], 1.0f);
}

TEST_F(NeutralStoreTest, SavedOnlyByAnEngineThatLoadedItAsAPrivateFile) {
    const std::string text = "h\n" + record("kept", "k", 15, 512);
    write_file(store_, text);
    ::chmod(store_.c_str(), 0644);
    { auto sdk = engine(); }  // never initialised
    // The map of an engine that was not initialised is empty, so a save from it would have wiped
    // out the stored face.
    EXPECT_EQ(read_file(store_), text);
    {
        auto sdk = engine();
        ASSERT_EQ(sdk->init(), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(store_.c_str(), &st), 0);
    // The file started as 0644, so the save tightens the mode instead of keeping it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The test wrote 0.25 and the engine writes six decimals, so this text proves that the file
    // was saved again.
    EXPECT_NE(read_file(store_).find("kept,k,0.250000,"), std::string::npos);
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(store_.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // A folder the engine makes is private too.
    fs::remove_all(dir_);
    {
        auto sdk = engine();
        // Replaces the folder set by engine(). Neither level exists yet, so the engine has to
        // create both.
        sdk->set_neutral_data_directory((dir_ / "new" / "deeper").string());
        ASSERT_EQ(sdk->init(), 0);
        sdk->context().neutral_data["x"] = {features(4), {}, "x"};
    }
    ASSERT_EQ(::stat((dir_ / "new" / "deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(dir_ / "new" / "deeper" / "neutral_data.csv"));

    // Cleared, then destroyed: the file goes.
    {
        auto sdk = engine();
        sdk->set_neutral_data_directory((dir_ / "new" / "deeper").string());
        ASSERT_EQ(sdk->init(), 0);
        // Shows that the face was loaded, so the missing file below is the result of clearing and
        // not of an empty start.
        EXPECT_EQ(sdk->context().neutral_data.size(), 1u);
        EXPECT_EQ(sdk->clear_neutral_faces(), 0);
    }
    EXPECT_FALSE(fs::exists(dir_ / "new" / "deeper" / "neutral_data.csv"));
}

TEST_F(NeutralStoreTest, NumbersIgnoreTheProcessLocale) {
    // With this facet a stream would print 1.5 as 1,5, and the comma would split one value into
    // two fields.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // Streams take the global locale when they are constructed, so it has to be in place before
    // the engine loads and for as long as it saves.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
    {
        auto sdk = engine();
        ASSERT_EQ(sdk->init(), 0);
        sdk->context().neutral_data["l"] = {features(5), std::vector<float>(15, 1.5f), "l"};
    }
    std::locale::global(before);
    EXPECT_NE(read_file(store_).find("l,l,1.500000,1.500000,"), std::string::npos);
}

TEST_F(NeutralStoreTest, KilledWritersNeverLeaveAPartialStore) {
    // A writer process loads the store and saves it again and again (one face more or less each
    // time) until it is killed at a random moment; after every kill the file must load whole. Without
    // re-identification the store keeps the file's ids, so the faces can be checked by id.
    constexpr size_t kFaces = 300;  // about 1.6 MB, so a save takes a while
    // Uses the fixture's factories as they are, without a re-identification task. The writer, the
    // reader and the first fill all share the same folder.
    auto plain = [&] {
        auto sdk = std::make_unique<SDK>(fixture_.factories());
        sdk->set_min_process_time(0.0f);
        sdk->set_neutral_data_directory((dir_ / "data").string());
        return sdk;
    };
    {
        auto sdk = plain();
        ASSERT_EQ(sdk->init(), 0);
        for (size_t i = 0; i < kFaces; ++i)
            sdk->context().neutral_data["face-" + std::to_string(i)] = {
                features(float(i)), std::vector<float>(15, 0.5f), "Person " + std::to_string(i)};
    }
    // Opened before the fork so that both processes hold it. The reading end doesn't block,
    // because the parent keeps its own writing end open and would otherwise wait forever for more
    // bytes.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    // A fixed seed repeats the same sequence of delays, though where a kill lands still depends on
    // the machine.
    std::mt19937 rng(26);
    size_t saves = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(pipe_fds[0]);
            auto sdk = plain();
            // _exit ends the child without running destructors or the rest of the test program,
            // which would touch the folder shared with the parent. The codes 3, 4 and 5 tell which
            // step failed.
            if (sdk->init() != 0) ::_exit(3);  // the store did not load: a partial file
            auto& store = sdk->context().neutral_data;
            for (;;) {
                // erase returns 0 when the face is absent, so the store alternates between 301 and
                // 300 faces and successive saves differ in length.
                if (store.erase("extra") == 0) store["extra"] = {features(1000), {}, "Extra"};
                if (sdk->save_persistent_neutral_data() != 0) ::_exit(4);
                const char saved = 1;
                // One byte is sent after each finished save, so the parent counts completed saves;
                // one cut off by the kill is not counted.
                if (::write(pipe_fds[1], &saved, 1) != 1) ::_exit(5);
            }
        }
        // The writer's init takes a few hundred milliseconds, each save some tens.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 500));
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        // The child must still have been looping when it was killed. If it ended by itself, its
        // exit code is printed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
        char buffer[4096];
        // Empties the pipe each round; the loop ends when read finds nothing and returns -1.
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) saves += static_cast<size_t>(n);

        auto sdk = plain();
        ASSERT_EQ(sdk->init(), 0);
        const auto& store = sdk->context().neutral_data;
        // Both sizes are right: the kill may leave the save with the extra face or the one without
        // it.
        ASSERT_TRUE(store.size() == kFaces || store.size() == kFaces + 1) << store.size();
        // Steps of 37 check nine faces, 0 to 296, spread over the file. The last feature is
        // compared below because a record cut short would lose it first.
        for (size_t i = 0; i < kFaces; i += 37) {
            const auto it = store.find("face-" + std::to_string(i));
            ASSERT_NE(it, store.end()) << i;
            EXPECT_EQ(it->second.user_facing_name, "Person " + std::to_string(i));
            EXPECT_EQ(it->second.action_units, std::vector<float>(15, 0.5f));
            EXPECT_NEAR(it->second.features[511], features(float(i))[511], 5e-7f);
        }
        sdk->context().neutral_data.clear();
        // Destroying a loaded engine with an empty map removes the file in its folder, so the
        // reader is pointed elsewhere to keep the store for the next round.
        sdk->set_neutral_data_directory((dir_ / "unused").string());  // this reader writes nothing back
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The kills fell among many saves, so some of them fell inside one.
    EXPECT_GE(saves, 20u);
}

TEST_F(NeutralStoreTest, DataFolderIsUnderHomeOrTheWorkingFolder) {
    const char* saved = std::getenv("HOME");
    // The text is copied because setenv may invalidate the pointer from getenv; afterwards the
    // pointer only tells whether HOME was set.
    const std::string keep = saved ? saved : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // The folder is worked out from HOME at the time of the call, and a temporary engine without
    // init is enough to ask for it.
    EXPECT_EQ(SDK().get_default_user_data_directory(), (dir_ / "home" / ".local/share/KV.Quorin").string());
    ::unsetenv("HOME");
    EXPECT_EQ(SDK().get_default_user_data_directory(), (fs::current_path() / ".local/share/KV.Quorin").string());
    if (saved) ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
