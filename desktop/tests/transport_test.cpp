// The loopback HTTP transport: token, Host and Origin checks, the page, local
// media with byte ranges, and restarting in place.
#include <gtest/gtest.h>

#include <fstream>

#include "support/ServedApp.h"

namespace kvtest {
namespace {

// Checks over real HTTP who may talk to the program and what it answers. Each test gets a fresh
// temporary root and a newly started program, then sends requests through a client, adding auth()
// where the token is not what is being tested. Commands carry the token in a header, while events
// and media carry it in the query string. The last test has the program relaunch itself and
// watches its standard output for a second announcement.
class Transport : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: it is built from tmp's path, and reverse destruction stops the program
  // before its folder is removed.
  ServedApp app{tmp.path()};
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + app.token()}}; }
};

TEST_F(Transport, AnnouncesALoopbackAddressAndARandomToken) {
  EXPECT_GT(app.port(), 0);
  EXPECT_EQ(app.token().size(), 64u);
  // The second program has its own root and runs alongside the first, so the two can't share a
  // port.
  TempDir other_root;
  ServedApp other(other_root.path());
  EXPECT_NE(other.token(), app.token());
  EXPECT_NE(other.port(), app.port());
}

TEST_F(Transport, CommandsNeedTheToken) {
  auto c = app.client();
  // The refused forms are no header, a wrong token, the right token with one character added, and
  // the right token without "Bearer ". The third would pass if only the beginning were compared.
  for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
                                    httplib::Headers{{"Authorization", "Bearer " + app.token() + "x"}},
                                    httplib::Headers{{"Authorization", app.token()}}}) {
    auto res = c.Post("/invoke/get_all_accounts", h, "{}", "application/json");
    // Stops the test when no answer came, since the next line dereferences the result.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // %7C is the encoded "|", so the command is "plugin:app|version".
  auto ok = c.Post("/invoke/plugin:app%7Cversion", auth(), "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body), nlohmann::json::parse(R"({"ok":true,"value":"1.0.1"})"));
  // With a valid token, a malformed body gives 400, and the answer is still JSON with ok set to
  // false.
  auto bad = c.Post("/invoke/get_all_accounts", auth(), "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(nlohmann::json::parse(bad->body)["ok"]);
  auto events = c.Get("/events?label=main&token=wrong");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST_F(Transport, ForeignHostOrOriginIsForbidden) {
  auto c = app.client();
  const std::string port = std::to_string(app.port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}}, 200},
  };
  for (auto& k : cases) {
    // Starting from the valid token means a 403 can only be due to the Host or Origin header.
    httplib::Headers h = auth();
    h.insert(k.headers.begin(), k.headers.end());
    auto res = c.Post("/invoke/get_remembered_email", h, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << k.headers.begin()->second;
    // The page is fetched without a token: it needs none, yet the same Host and Origin rules apply
    // to it.
    auto page = c.Get("/", k.headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, k.status);
  }
}

TEST_F(Transport, ThePageAnswersEveryRoute) {
  auto c = app.client();
  // Unknown paths get the page too, with status 200 rather than 404, and with the same security
  // headers.
  for (const char* path : {"/", "/report", "/report?token=x&label=report", "/analysis", "/no/such/thing"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_NE(res->body.find("<title>Visualiser</title>"), std::string::npos) << path;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  }
}

TEST_F(Transport, LocalMediaWithByteRangesUnderThePathPolicy) {
  fs::create_directories(app.data_dir());
  std::string bytes;
  // The byte at offset i is the digit i % 10, so a range that is off by one shows up in the body:
  // offsets 995 to 999 hold "56789".
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('0' + i % 10));
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is requested.
  std::ofstream(app.data_dir() / "clip.mp4") << bytes;
  auto c = app.client();
  const std::string url = "/asset?path=" + httplib::detail::encode_query_param((app.data_dir() / "clip.mp4").string()) +
                          "&token=" + app.token();

  auto whole = c.Get(url.c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  // The file's last offset is 999. "-3" asks for the final three bytes, 997 to 999; an end of 5000
  // is cut back to 999; a start of 1000 lies past the end and gives 416 with just the total size.
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=10-19", 206, bytes.substr(10, 10), "bytes 10-19/1000"},
      {"bytes=995-", 206, bytes.substr(995), "bytes 995-999/1000"},
      {"bytes=-3", 206, bytes.substr(997), "bytes 997-999/1000"},
      {"bytes=990-5000", 206, bytes.substr(990), "bytes 990-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
  };
  for (const auto& k : cases) {
    auto res = c.Get(url.c_str(), {{"Range", k.range}});
    ASSERT_TRUE(res) << k.range;
    EXPECT_EQ(res->status, k.status) << k.range;
    EXPECT_EQ(res->body, k.body) << k.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), k.content_range) << k.range;
  }

  // The token is valid here, so the refusal comes from the path; the request after it reverses
  // this, with a permitted path and no token.
  auto refused = c.Get(("/asset?path=%2Fetc%2Fpasswd&token=" + app.token()).c_str());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Path not permitted");
  auto no_token =
      c.Get(("/asset?path=" + httplib::detail::encode_query_param((app.data_dir() / "clip.mp4").string())).c_str());
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
}

TEST_F(Transport, RelaunchKeepsTheAddressAndToken) {
  // Saving an account and signing in first gives the program a session to lose, which the final
  // check relies on.
  ASSERT_TRUE(
      app.invoke("save_account_info", {{"config", {{"email", "a@b"}, {"password", "p"}}}, {"allowOverwrite", false}})
          .ok);
  ASSERT_EQ(app.invoke("verify_password", {{"email", "a@b"}, {"password", "p"}}).value, true);
  Reply r = app.invoke("plugin:process|relaunch");
  ASSERT_TRUE(r.ok) << r.error;
  // The restarted program announces itself again on the same address with the
  // same token, and has forgotten who signed in.
  const std::string again = "Serving http://127.0.0.1:" + std::to_string(app.port()) + "/?token=" + app.token();
  // Polls for up to about 10 seconds. stdout_text leaves out the first announcement, so a match
  // can only come from the relaunched program, writing to the same pipe.
  for (int i = 0; i < 100 && app.stdout_text().find(again) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(app.stdout_text().find(again), std::string::npos);
  // This error shows that the sign-in did not survive, while the request itself got through with
  // the old port and token.
  Reply after = app.invoke("factory_reset_backend");
  EXPECT_EQ(after.error, "Sign in before performing a factory reset.");
}

}  // namespace
}  // namespace kvtest
