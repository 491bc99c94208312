// The updater through the loopback transport: a release server in the test
// process, packages signed with a test key given to the program as a setting.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/Files.h"
#include "support/ServedApp.h"
#include "support/Signing.h"

namespace kvtest {
namespace {

std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

class Updates : public ::testing::Test {
 protected:
  Updates() {
    fs::create_directories(install_dir());
    server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest.dump(), "application/json");
    });
    server.Get("/package.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/gzip");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    app = std::make_unique<ServedApp>(
        tmp.path(), std::map<std::string, std::string>{
                        {"KV_UPDATER_ENDPOINT", "http://127.0.0.1:" + std::to_string(port) + "/latest.json"},
                        {"KV_UPDATER_PUBKEY", key.public_key_setting()},
                        {"KV_UPDATE_INSTALL_DIR", install_dir().string()}});
  }
  ~Updates() override {
    app.reset();
    server.stop();
    thread.join();
  }
  fs::path install_dir() const { return tmp.path() / "install"; }
  void publish(const std::string& version, const std::string& pkg, const std::string& signature) {
    package = pkg;
    manifest = {{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2026-03-05T14:07:09Z"},
                {"platforms",
                 {{"linux-x86_64",
                   {{"url", "http://127.0.0.1:" + std::to_string(port) + "/package.tar.gz"}, {"signature", signature}}}}}};
  }
  std::vector<std::string> installed() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(install_dir())) out.push_back(e.path().lexically_relative(install_dir()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp;
  SigningKey key;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  nlohmann::json manifest;
  std::string package;
  std::unique_ptr<ServedApp> app;
};

TEST_F(Updates, ASignedNewerReleaseInstalls) {
  const std::string pkg = make_tar_gz({{"ombrix_desktop_data_analyser", "new program"}, {"lib/libx.so", "lib"}});
  publish("1.0.2", pkg, key.sign(pkg));
  Reply found = app->invoke("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value["version"], "1.0.2");
  EXPECT_EQ(found.value["currentVersion"], "1.0.1");
  EXPECT_EQ(found.value["body"], "Fixes");
  Reply done = app->invoke("plugin:updater|install", {{"version", "1.0.2"}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(installed(), (std::vector<std::string>{"lib", "lib/libx.so", "ombrix_desktop_data_analyser"}));
  EXPECT_EQ(kvdesk::read_file(install_dir() / "ombrix_desktop_data_analyser"), "new program");
  struct stat st {};
  ::stat((install_dir() / "ombrix_desktop_data_analyser").c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(Updates, ATamperedPackageIsRefusedBeforeUnpacking) {
  const std::string pkg = make_tar_gz({{"ombrix_desktop_data_analyser", "new program"}});
  const std::string signature = key.sign(pkg);
  std::string tampered = make_tar_gz({{"ombrix_desktop_data_analyser", "evil program"}});
  publish("1.0.2", tampered, signature);
  ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
  Reply r = app->invoke("plugin:updater|install");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Update refused: the package signature does not verify");
  EXPECT_TRUE(installed().empty());

  SigningKey stranger;
  publish("1.0.2", pkg, stranger.sign(pkg));
  ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
  EXPECT_EQ(app->invoke("plugin:updater|install").error, "Update refused: the package was signed with a different key");
  EXPECT_TRUE(installed().empty());
}

TEST_F(Updates, OnlyANewerVersionIsOffered) {
  const std::string pkg = make_tar_gz({{"ombrix_desktop_data_analyser", "old program"}});
  for (const char* v : {"1.0.1", "1.0.0", "0.9.9"}) {
    publish(v, pkg, key.sign(pkg));
    Reply r = app->invoke("plugin:updater|check");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null()) << v;
    EXPECT_EQ(app->invoke("plugin:updater|install").error, "No update is available");
  }
  EXPECT_TRUE(installed().empty());
}

TEST_F(Updates, APackageWithUnsafeNamesIsRefusedEvenWhenSigned) {
  const std::string pkg = make_tar_gz({{"../escaped", "x"}});
  publish("1.0.2", pkg, key.sign(pkg));
  ASSERT_TRUE(app->invoke("plugin:updater|check").ok);
  Reply r = app->invoke("plugin:updater|install");
  EXPECT_NE(r.error.find("unsafe name"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
  EXPECT_TRUE(installed().empty());
}

}  // namespace
}  // namespace kvtest
