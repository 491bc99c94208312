// The updater through the loopback transport: a release server in the test
// process, packages signed with a test key given to the program as a setting.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/Base64.h"
#include "core/Files.h"
#include "support/ServedApp.h"
#include "support/Signing.h"

namespace kvtest {
namespace {

// The archive is written by libarchive into one memory buffer, with entries in the order given.
// Only regular files are added: "lib/libx.so" goes in without an entry for "lib", so whoever
// unpacks it has to create the directory.
std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The compressed archive has to fit in this buffer of 1048576 bytes, as libarchive's memory
  // writer does not grow it.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size is part of the tar header, so it must be set before the header is written, and the
    // data that follows must match it.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    // The owner's execute bit in this mode is what the install test looks for on the unpacked
    // program.
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes out what the gzip filter still holds, so the count in used is final only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The trusted comment the packaging step writes for a version.
std::string release(const std::string& version) {
  // Fields are separated by tabs. The updater's refusals quote the version named here, so a test
  // can sign one version and publish another.
  return "timestamp:1700000000\tfile:package.tar.gz\tversion:" + version;
}

// A fixture with its own directory, key, server and running program for each test. The handlers
// read the manifest and package members on the server's thread without a lock, so a test publishes
// between invocations and not during one.
class Updates : public ::testing::Test {
 protected:
  Updates() {
    fs::create_directories(install_dir());
    server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest.dump(), "application/json");
    });
    // The pattern takes any path ending in .tar.gz, so /package.tar.gz and the longer name made by
    // the packaging script both get the bytes now in package.
    server.Get(R"(/.*\.tar\.gz)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/gzip");
    });
    // The system picks a free port, and it must be known before the program starts because the
    // endpoint setting contains it.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    app = std::make_unique<ServedApp>(
        tmp.path(), std::map<std::string, std::string>{
                        {"KV_UPDATER_ENDPOINT", "http://127.0.0.1:" + std::to_string(port) + "/latest.json"},
                        {"KV_UPDATER_PUBKEY", key.public_key_setting()},
                        {"KV_UPDATE_INSTALL_DIR", install_dir().string()}});
  }
  // The program goes first, while its server still answers. Stopping the server then makes
  // listen_after_bind return, without which the join would wait forever; destroying a thread that
  // was not joined would end the process.
  ~Updates() override {
    app.reset();
    server.stop();
    thread.join();
  }
  fs::path install_dir() const { return tmp.path() / "install"; }
  // The three arguments are not checked against each other, so a test can serve one package with
  // the signature of another or announce a version the signature does not name.
  void publish(const std::string& version, const std::string& pkg, const std::string& signature) {
    package = pkg;
    manifest = {
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-03-05T14:07:09Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", "http://127.0.0.1:" + std::to_string(port) + "/package.tar.gz"}, {"signature", signature}}}}}};
  }
  // Paths are relative to the install directory and include directories as well as files. They are
  // sorted because directory iteration has no fixed order.
  std::vector<std::string> installed() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(install_dir()))
      out.push_back(e.path().lexically_relative(install_dir()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last, after the members that use paths beneath it.
  TempDir tmp;
  SigningKey key;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // What /latest.json answers; null until a test publishes or assigns it.
  nlohmann::json manifest;
  std::string package;
  std::unique_ptr<ServedApp> app;
};

TEST_F(Updates, ASignedNewerReleaseInstalls) {
  const std::string pkg = make_tar_gz({{"ombrix_desktop_data_analyser", "new program"}, {"lib/libx.so", "lib"}});
  publish("1.0.2", pkg, key.sign(pkg, true, release("1.0.2")));
  Reply found = app->invoke("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value["version"], "1.0.2");
  // The program under test reports 1.0.1, which is why 1.0.2 counts as newer throughout these
  // tests.
  EXPECT_EQ(found.value["currentVersion"], "1.0.1");
  EXPECT_EQ(found.value["body"], "Fixes");
  Reply done = app->invoke("plugin:updater|install", {{"version", "1.0.2"}});
  ASSERT_TRUE(done.ok) << done.error;
  // "lib" appears although the archive has no entry for it, which shows that the installer creates
  // missing parent directories.
  EXPECT_EQ(installed(), (std::vector<std::string>{"lib", "lib/libx.so", "ombrix_desktop_data_analyser"}));
  EXPECT_EQ(kvdesk::read_file(install_dir() / "ombrix_desktop_data_analyser"), "new program");
  struct stat st {};
  ::stat((install_dir() / "ombrix_desktop_data_analyser").c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(Updates, ATamperedPackageIsRefusedBeforeUnpacking) {
  const std::string pkg = make_tar_gz({{"ombrix_desktop_data_analyser", "new program"}});
  // The signature covers the honest package while the server hands out the other one, so only the
  // bytes are wrong.
  const std::string signature = key.sign(pkg, true, release("1.0.2"));
  std::string tampered = make_tar_gz({{"ombrix_desktop_data_analyser", "evil program"}});
  publish("1.0.2", tampered, signature);
  // The check still succeeds, because the package is refused at install and not when the manifest
  // is read.
  ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
  Reply r = app->invoke("plugin:updater|install");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Update refused: the package signature does not verify");
  EXPECT_TRUE(installed().empty());

  // Here the bytes and the version are right and only the key differs, which must give its own
  // message.
  SigningKey stranger;
  publish("1.0.2", pkg, stranger.sign(pkg, true, release("1.0.2")));
  ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
  EXPECT_EQ(app->invoke("plugin:updater|install").error, "Update refused: the package was signed with a different key");
  EXPECT_TRUE(installed().empty());
}

TEST_F(Updates, OnlyANewerVersionIsOffered) {
  const std::string pkg = make_tar_gz({{"ombrix_desktop_data_analyser", "old program"}});
  // The same version, a lower patch number and a lower major number. 0.9.9 has larger minor and
  // patch numbers than 1.0.1, so it would pass if the major number did not decide first.
  for (const char* v : {"1.0.1", "1.0.0", "0.9.9"}) {
    publish(v, pkg, key.sign(pkg));
    Reply r = app->invoke("plugin:updater|check");
    ASSERT_TRUE(r.ok) << r.error;
    // Having nothing to offer is a successful answer with a null value, not an error.
    EXPECT_TRUE(r.value.is_null()) << v;
    EXPECT_EQ(app->invoke("plugin:updater|install").error, "No update is available");
  }
  EXPECT_TRUE(installed().empty());
}

TEST_F(Updates, TheVersionTheSignatureCoversDecides) {
  // The manifest is not signed: an old package offered under a new number, or
  // a signature that names no version, installs nothing.
  const std::string pkg = make_tar_gz({{"ombrix_desktop_data_analyser", "old program"}});
  // Each trusted comment is signed with the right key over the right bytes, so only the version
  // text can cause the refusal. The match must be exact: 9.0.1 is refused for 9.0.0 although it is
  // newer. An empty version counts as none, and "banana" gets a message of its own.
  const struct {
    std::string trusted;
    std::string error;
  } cases[] = {
      {"timestamp:1700000000\tfile:package.tar.gz",
       "Update refused: the signature does not name the package's version"},
      {release("0.9.0"), "Update refused: the package is signed as version 0.9.0, not 9.0.0"},
      {release("1.0.1"), "Update refused: the package is signed as version 1.0.1, not 9.0.0"},
      {release("9.0.1"), "Update refused: the package is signed as version 9.0.1, not 9.0.0"},
      {"version:", "Update refused: the signature does not name the package's version"},
      {"version:banana", "Update refused: the signed version \"banana\" is not a version"},
  };
  for (const auto& c : cases) {
    publish("9.0.0", pkg, key.sign(pkg, true, c.trusted));
    ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
    Reply r = app->invoke("plugin:updater|install");
    EXPECT_EQ(r.error, c.error) << c.trusted;
    EXPECT_TRUE(installed().empty()) << c.trusted;
  }
  // The same package and key install once the signed version agrees, so the refusals above came
  // from the comment alone.
  publish("9.0.0", pkg, key.sign(pkg, true, release("9.0.0")));
  ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
  Reply ok = app->invoke("plugin:updater|install");
  EXPECT_TRUE(ok.ok) << ok.error;
}

TEST_F(Updates, APackageFromThePackagingStepInstalls) {
  // The packaging step with a key made here: minisign signs the package with
  // its version in the trusted comment, and the manifest is written beside it.
  const fs::path work = tmp.path() / "release";
  fs::create_directories(work / "program" / "lib");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the script packs it.
  std::ofstream(work / "program" / "ombrix_desktop_data_analyser") << "new program";
  std::ofstream(work / "program" / "lib" / "libx.so") << "lib";
  const std::string script = std::string(KV_SOURCE_DIR) + "/scripts/package-update.sh";
  // The -W option makes a key without a password, so nothing waits for input. The base URL carries
  // the fixture's port, so the package address in the generated manifest leads back to this
  // server.
  const std::string cmd = "cd '" + work.string() + "' && minisign -G -W -p key.pub -s key.sec > /dev/null 2>&1 && " +
                          "bash '" + script +
                          "' --version 1.0.2 --key key.sec --base-url http://127.0.0.1:" + std::to_string(port) +
                          " --out out --target linux-x86_64 program > script.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << kvdesk::read_file(work / "script.log");
  const std::string pub = kvdesk::read_file(work / "key.pub");
  nlohmann::json made = nlohmann::json::parse(kvdesk::read_file(work / "out" / "latest.json"));
  EXPECT_EQ(made["version"], "1.0.2");
  package = kvdesk::read_file(work / "out" / "ombrix_desktop_data_analyser-1.0.2-linux-x86_64.tar.gz");
  // The script's manifest is served as it is, because publish would replace the signature and
  // address under test.
  manifest = made;
  // The running program was given the fixture's key, so it has to be started again with the one
  // minisign made. The old program is stopped before its successor starts on the same directory.
  app.reset();
  app = std::make_unique<ServedApp>(
      tmp.path(), std::map<std::string, std::string>{
                      {"KV_UPDATER_ENDPOINT", "http://127.0.0.1:" + std::to_string(port) + "/latest.json"},
                      {"KV_UPDATER_PUBKEY", kvdesk::base64_encode(pub)},
                      {"KV_UPDATE_INSTALL_DIR", install_dir().string()}});
  Reply found = app->invoke("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value["version"], "1.0.2");
  Reply done = app->invoke("plugin:updater|install");
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(kvdesk::read_file(install_dir() / "ombrix_desktop_data_analyser"), "new program");
  EXPECT_EQ(kvdesk::read_file(install_dir() / "lib" / "libx.so"), "lib");
}

TEST_F(Updates, APackageWithUnsafeNamesIsRefusedEvenWhenSigned) {
  // From the install directory this name leads to tmp/escaped, one level up, which is where the
  // test looks for a stray file. The signature is valid, so the name alone causes the refusal.
  const std::string pkg = make_tar_gz({{"../escaped", "x"}});
  publish("1.0.2", pkg, key.sign(pkg, true, release("1.0.2")));
  ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
  Reply r = app->invoke("plugin:updater|install");
  EXPECT_NE(r.error.find("unsafe name"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
  EXPECT_TRUE(installed().empty());
}

}  // namespace
}  // namespace kvtest
