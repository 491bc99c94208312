// The runtime's file-system calls past the standard library: private folders and files written
// whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvtest/files.h"
#include "runtime/KVPlatformFiles.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(PlatformFiles, PrivateFoldersAreMadeAlongThePathForTheirOwnerOnly) {
    kvtest::TempFolder root("kv_platform_dirs");
    const fs::path deep = root.path / "a" / "b" / "c";
    std::string error;
    ASSERT_TRUE(platform::createPrivateDirectories(deep, error)) << error;
    for (const fs::path& dir : {root.path / "a", root.path / "a" / "b", deep}) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    }
    // Folders already there are kept; a file in the way is an error with the system's text.
    EXPECT_TRUE(platform::createPrivateDirectories(deep, error)) << error;
    { std::ofstream(root.path / "file") << "x"; }
    EXPECT_FALSE(platform::createPrivateDirectories(root.path / "file" / "d", error));
    EXPECT_FALSE(error.empty());
}

TEST(PlatformFiles, AFileIsReplacedWholeOrLeftAsItWas) {
    kvtest::TempFolder root("kv_platform_write");
    const fs::path path = root.path / "store.csv";
    ASSERT_TRUE(platform::writePrivateFileAtomically(path, "first\n"));
    ASSERT_TRUE(platform::writePrivateFileAtomically(path, "second, longer\n"));
    EXPECT_EQ(kvtest::read_file(path), "second, longer\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(root.path), std::vector<std::string>{"store.csv"}) << "no temporary file is left";

    // A folder that does not exist: refused, nothing made.
    EXPECT_FALSE(platform::writePrivateFileAtomically(root.path / "missing" / "store.csv", "x"));
    EXPECT_EQ(entries(root.path), std::vector<std::string>{"store.csv"});
    // A folder in the way of the rename: refused, the temporary file removed.
    fs::create_directory(root.path / "taken");
    { std::ofstream(root.path / "taken" / "inside") << "y"; }
    EXPECT_FALSE(platform::writePrivateFileAtomically(root.path / "taken", "z"));
    EXPECT_EQ(kvtest::read_file(root.path / "taken" / "inside"), "y");
    EXPECT_EQ(entries(root.path).size(), 2u) << "store.csv and taken only";
}

}  // namespace
}  // namespace tvk
