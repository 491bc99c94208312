// Core pieces of the backend: the path policy, files, CSV, base64, byte
// ranges, versions, package signatures, folders and configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/AppPaths.h"
#include "core/Args.h"
#include "core/Base64.h"
#include "core/ByteRange.h"
#include "core/CommandError.h"
#include "core/Config.h"
#include "core/CsvReader.h"
#include "core/Files.h"
#include "core/Minisign.h"
#include "core/PathPolicy.h"
#include "core/Version.h"
#include "support/ServedApp.h"
#include "support/Signing.h"

namespace kvdesk {
namespace {

using kvtest::TempDir;

// Runs f and hands back the message of a CommandError, so a test can compare refusals as plain
// text. An empty result means nothing was thrown, which is why many expectations below only ask
// for something other than "". An exception of another type passes straight through and fails the
// test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

// Integers arrive as JSON text from the page: a number outside the type is
// refused, never wrapped round into another (possibly negative) value.
TEST(Args, IntegersAreReadExactlyOrRefused) {
  struct Case {
    const char* text;
    // An empty optional means that reading the number at this width must be refused. The two
    // widths are judged separately because a value can fit one and not the other.
    std::optional<std::int64_t> i64;
    std::optional<std::int32_t> i32;
  };
  // The rows sit on the edges of each type. 2147483648 is 2^31, one past the largest int32, so i64
  // gives it and i32 refuses it. 18446744073709551615 is 2^64-1, which would turn into -1 if it
  // were cast to a signed type. 12.0 passes because it is whole, 12.5 does not, and a quoted "5"
  // is a string, not a number.
  const Case cases[] = {
      {"7", 7, 7},
      {"-3", -3, -3},
      {"12.0", 12, 12},
      {"2147483648", 2147483648LL, std::nullopt},
      {"-2147483649", -2147483649LL, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"12.5", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The value goes through the JSON parser instead of being built from a C++ literal, so Args
    // meets the number kinds the parser really picks: signed, unsigned or floating.
    const nlohmann::json value = nlohmann::json::parse(std::string("{\"n\":") + c.text + "}");
    const Args args("cmd", value);
    if (c.i64) {
      EXPECT_EQ(args.i64("n"), *c.i64) << c.text;
    } else {
      EXPECT_NE(error_of([&] { (void)args.i64("n"); }).find("invalid args `n` for command `cmd`"), std::string::npos)
          << c.text;
    }
    if (c.i32) {
      EXPECT_EQ(args.i32("n"), *c.i32) << c.text;
    } else {
      EXPECT_NE(error_of([&] { (void)args.i32("n"); }), "") << c.text;
    }
  }
}

TEST(PathPolicy, PermitsApplicationFoldersPickedAndCreatedFilesOnly) {
  TempDir tmp;
  const fs::path app = tmp.path() / "app";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(app / "sub");
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "picked.mp4") << "x";
  std::ofstream(elsewhere / "other.mp4") << "x";
  std::ofstream(app / "account_vault.json") << "[]";
  // The link's own path lies inside the permitted root but its target does not, so a comparison of
  // path text alone would let it through.
  fs::create_symlink("/etc/passwd", app / "link-out");
  fs::create_directories(tmp.path() / "export");

  PathPolicy policy;
  policy.add_root(app);
  // Denials win over the root that contains them. Matching by prefix also covers names derived
  // from the vault's, such as account_vault.json.unreadable-1 in the table below.
  policy.deny_name_prefix(app, "account_vault.json");
  policy.deny(app / "webview");
  // This grant covers the one file only: other.mp4 in the same folder stays refused. The tree
  // grant on the next line covers what lies beneath the folder.
  policy.grant_file(elsewhere / "picked.mp4");
  policy.grant_tree(tmp.path() / "export");

  struct Case {
    std::string path;
    // Dot-dot parts are judged by where they lead: app/sub/../y.csv ends in app and is permitted,
    // while app/../elsewhere/other.mp4 leaves it and is refused. Relative and empty paths are
    // refused outright.
    bool permitted;
  } cases[] = {
      {(app / "session.csv").string(), true},  // may not exist yet
      {(app / "sub" / "x.jpg").string(), true},
      {(app / "sub" / ".." / "y.csv").string(), true},
      {(elsewhere / "picked.mp4").string(), true},
      {(tmp.path() / "export" / "a.csv").string(), true},
      {(elsewhere / "other.mp4").string(), false},
      {(app / ".." / "elsewhere" / "other.mp4").string(), false},
      {(app / "link-out").string(), false},  // a link out of the folder
      {(app / "account_vault.json").string(), false},
      {(app / "account_vault.json.unreadable-1").string(), false},
      {(app / "webview" / "localstorage").string(), false},
      {"/etc/passwd", false},
      {"relative/file.csv", false},
      {"", false},
      {app.string() + "x/file", false},  // a sibling that shares the prefix
  };
  for (const auto& c : cases) {
    // permitted() and check() must agree, so each refused path is also put through the throwing
    // form, whose message is the same whatever the reason for the refusal.
    EXPECT_EQ(policy.permitted(c.path), c.permitted) << c.path;
    if (!c.permitted) {
      EXPECT_EQ(error_of([&] { policy.check(c.path); }), "Path not permitted") << c.path;
    }
  }
}

TEST(PathPolicy, SingleFileNames) {
  for (const char* ok : {"live_session_1_face_3", "session_overview", "a b.c"}) EXPECT_TRUE(is_single_file_name(ok));
  // A backslash is refused as well, although Linux allows it in a file name. Spaces and inner dots
  // are fine, as the line above shows.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b"}) EXPECT_FALSE(is_single_file_name(bad));
  EXPECT_EQ(error_of([] { require_single_file_name("../x"); }), "Invalid file name: ../x");
}

TEST(Files, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path f = tmp.path() / "vault.json";
  write_file_atomic(f, "first", 0600);
  // The first write creates the file and this one replaces it, so content and mode are checked
  // after a replacement.
  write_file_atomic(f, "second", 0600);
  EXPECT_EQ(read_file(f), "second");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  // Each regular file adds one, so a temporary left beside the target would make the count 2.
  for (auto& e : fs::directory_iterator(tmp.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
  // A missing parent folder is not created; the caller gets the system's own error text.
  EXPECT_EQ(error_of([&] { write_file_atomic(tmp.path() / "missing" / "x", "y"); }), "No such file or directory");
}

TEST(Files, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain, ünïcödé €"));
  EXPECT_FALSE(is_valid_utf8(std::string("\xff\xfe", 2)));
  // These two bytes would decode to 0x2F, a slash, which must be written as one byte. The three
  // bytes on the next line would decode to U+D800, half of a surrogate pair.
  EXPECT_FALSE(is_valid_utf8(std::string("\xc0\xaf", 2)));      // overlong
  EXPECT_FALSE(is_valid_utf8(std::string("\xed\xa0\x80", 3)));  // surrogate
}

TEST(Csv, RowsBecomeHeaderKeyedObjects) {
  auto rows = csv_to_objects("a,b\n1,x\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["a"], "1");
  EXPECT_EQ(rows[0]["b"], "x");

  // One input covers CRLF line ends, a comma, doubled quotes and a line break inside quotes, and a
  // blank line. The blank line yields no row, hence two rows and not three.
  auto quoted = csv_to_objects("name,note\r\n\"Smith, J\",\"said \"\"hi\"\"\nagain\"\r\n\r\n x , \r\n");
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[0]["name"], "Smith, J");
  EXPECT_EQ(quoted[0]["note"], "said \"hi\"\nagain");
  EXPECT_EQ(quoted[1]["name"], " x ");  // no trimming
  EXPECT_EQ(quoted[1]["note"], " ");

  EXPECT_EQ(csv_to_objects("a,b\n").size(), 0u);
  EXPECT_EQ(csv_to_objects("").size(), 0u);
  EXPECT_NE(error_of([] { csv_to_objects("a,b\n1,2,3\n"); }).find("found record with 3 fields"), std::string::npos);
  EXPECT_NE(error_of([] { csv_to_objects("a\n\"open\n"); }).find("unterminated"), std::string::npos);
}

// The report reads results files as JSON text written record by record; it is
// the JSON tree's text, byte for byte, or the same error.
TEST(Csv, ObjectsWrittenAsTextAreTheTreesText) {
  std::string controls = "c";
  // Starts at 1 to leave out NUL. The run includes line feed and carriage return, so the field
  // that carries it below has to be quoted.
  for (char c = 1; c < 0x20; ++c) controls += c;
  controls += "\x7f";
  // Inputs where text written by hand could drift from the tree: a byte order mark, headers out of
  // alphabetical order, a repeated header, characters that need escaping, and a byte that is not
  // UTF-8. A short record and an unclosed quote compare the error path.
  const std::string cases[] = {
      "",
      "a,b\n",
      "a,b\n1,x\n",
      "\xEF\xBB\xBFz,a\r\n1,2\r\n\r\n3,4",
      "b,a,\"c \"\"q\"\"\"\n\"x\ny\",\"\\\",\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n",
      "k,l\n\"" + controls + "\",\"=cmd|' /C calc'!A0\"\n",
      "a,a\n1,2\n",
      "a,b\n1\n",
      "a,b\n\"open,1\n",
      "a\n\xFF\n",
      "Face ID Current,Frame Index,Emotion Zone\n1,0,Happy\n2,1,\n",
  };
  for (const std::string& text : cases) {
    std::string tree, written;
    try {
      // Compact output with non-ASCII characters left unescaped. The replace handler substitutes
      // invalid UTF-8 where the default would throw a JSON exception, which the catch below does
      // not name.
      tree = csv_to_objects(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const CommandError& e) {
      // Errors go into the same string under a prefix, so one comparison also catches the case
      // where one reader fails and the other succeeds.
      tree = std::string("error: ") + e.what();
    }
    try {
      written = csv_to_objects_text(text);
    } catch (const CommandError& e) {
      written = std::string("error: ") + e.what();
    }
    EXPECT_EQ(written, tree) << text;
  }
}

TEST(Base64, DataUrlPartAndStrictDecoding) {
  EXPECT_EQ(base64_payload("data:image/jpeg;base64,QUJD"), "QUJD");
  // The payload is what stands between the first comma and the next; text with no comma is taken
  // whole.
  EXPECT_EQ(base64_payload("a,QUJD,rest"), "QUJD");
  EXPECT_EQ(base64_payload("QUJD"), "QUJD");
  EXPECT_EQ(base64_payload("prefix,"), "");
  EXPECT_EQ(base64_decode("QUJD"), "ABC");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_NE(error_of([] { base64_decode("QUJ"); }), "");
  EXPECT_NE(error_of([] { base64_decode("QU*D"); }), "");
  // One byte encodes to two characters plus padding, so "QQ==" would be the accepted form.
  EXPECT_NE(error_of([] { base64_decode("QQ"); }), "");  // padding required
}

TEST(ByteRanges, Interpretation) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeResult kind;
    // Both ends are inclusive: the last 5 of 100 bytes are 95 to 99. Ends past the data are
    // clamped, so 95-2000 also stops at 99, but a start of 100 has no byte to give and is
    // unsatisfiable. Reversed, multiple or foreign-unit ranges fall back to the whole file. The
    // bounds are compared for partial results only.
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-9", 100, RangeResult::kPartial, 0, 9},       {"bytes=90-", 100, RangeResult::kPartial, 90, 99},
      {"bytes=-5", 100, RangeResult::kPartial, 95, 99},      {"bytes=-500", 100, RangeResult::kPartial, 0, 99},
      {"bytes=95-2000", 100, RangeResult::kPartial, 95, 99}, {"bytes=100-", 100, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 100, RangeResult::kWhole, 0, 0},         {"bytes=0-1,5-6", 100, RangeResult::kWhole, 0, 0},
      {"items=0-1", 100, RangeResult::kWhole, 0, 0},         {"", 100, RangeResult::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r;
    EXPECT_EQ(parse_byte_range(c.header, c.size, r), c.kind) << c.header;
    if (c.kind == RangeResult::kPartial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(Versions, Ordering) {
  EXPECT_GT(compare_versions("1.0.2", "1.0.1"), 0);
  // Parts compare as numbers; as text, "1.10.0" would sort before "1.9.9".
  EXPECT_GT(compare_versions("1.10.0", "1.9.9"), 0);
  EXPECT_EQ(compare_versions("v1.0.1", "1.0.1"), 0);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), 0);
  // A pre-release ranks below the release it leads up to.
  EXPECT_LT(compare_versions("1.0.1-beta.1", "1.0.1"), 0);
  EXPECT_LT(compare_versions("1.0.0", "1.0.1"), 0);
  EXPECT_THROW(compare_versions("latest", "1.0.0"), std::invalid_argument);
}

TEST(PackageSignatures, OnlyTheConfiguredKeyOverTheExactBytesVerifies) {
  kvtest::SigningKey key, other;
  const std::string data = "package bytes";
  // Both settings of the signer's flag must yield a signature that verifies.
  EXPECT_NO_THROW(verify_minisign(data, key.sign(data, true), key.public_key_setting()));
  EXPECT_NO_THROW(verify_minisign(data, key.sign(data, false), key.public_key_setting()));
  EXPECT_NE(error_of([&] { verify_minisign("package bytez", key.sign(data), key.public_key_setting()); }), "");
  EXPECT_NE(error_of([&] { verify_minisign(data, other.sign(data), key.public_key_setting()); }), "");
  EXPECT_NE(error_of([&] { verify_minisign(data, "not base64!", key.public_key_setting()); }), "");
  // A changed trusted comment breaks the global signature.
  std::string file = base64_decode(key.sign(data));
  // The replacement has the same 20 characters in length, and the data and its own signature stay
  // untouched, so only the check over the trusted comment can refuse the file.
  file.replace(file.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  EXPECT_NE(error_of([&] { verify_minisign(data, base64_encode(file), key.public_key_setting()); }), "");
}

TEST(Configuration, ShippedValuesAndOverrides) {
  // With an empty lookup no override applies, so these are the built-in values.
  Config c = Config::load({});
  EXPECT_EQ(c.identifier, "com.tavisk.ombrix-desktop-data-analyser");
  EXPECT_EQ(c.version, "1.0.1");
  EXPECT_EQ(c.window("main").title, "Visualiser");
  EXPECT_EQ(c.window("report").url, "/report");
  EXPECT_EQ(c.window("report").title, "OMBRIX Session Report");
  EXPECT_EQ(c.window("report").width, 1200);
  EXPECT_EQ(c.window("report").height, 800);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string& e = c.updater.endpoints[0];
  EXPECT_EQ(e.substr(e.size() - std::string("releases/latest/download/latest.json").size()),
            "releases/latest/download/latest.json");
  // The shipped key is a valid Ed25519 minisign key (a bad signature, not a bad key, is reported).
  EXPECT_NE(
      error_of([&] { verify_minisign("x", kvtest::SigningKey().sign("x"), c.updater.pubkey); }).find("different key"),
      std::string::npos);
  const std::string csp = c.csp_text("asset:", "");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  // The semicolon in the expected text pins 'self' as the last script source, so an added one
  // would fail here.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("media-src 'self' asset: blob:"), std::string::npos);

  Config o = Config::load([](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "KV_UPDATER_ENDPOINT") return "http://127.0.0.1:1/latest.json";
    if (std::string(n) == "KV_UPDATER_PUBKEY") return "KEY";
    return std::nullopt;
  });
  // An override replaces the list of endpoints instead of adding to it. The key is taken as given:
  // "KEY" is no valid key, yet loading succeeds.
  EXPECT_EQ(o.updater.endpoints, std::vector<std::string>{"http://127.0.0.1:1/latest.json"});
  EXPECT_EQ(o.updater.pubkey, "KEY");
}

TEST(Folders, XdgPlaces) {
  TempDir tmp;
  auto env_with = [&](std::map<std::string, std::string> m) {
    // The map is captured by value because the returned lookup outlives the argument it was built
    // from.
    return [m](const char* n) -> std::optional<std::string> {
      auto it = m.find(n);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  const std::string home = (tmp.path() / "home").string();
  AppPaths plain("id", env_with({{"HOME", home}}));
  EXPECT_EQ(plain.data_dir(), fs::path(home) / ".local/share/id");
  EXPECT_EQ(plain.local_data_dir(), fs::path(home) / ".local/share/id");
  EXPECT_EQ(plain.downloads_dir(), fs::path(home) / "Downloads");

  fs::create_directories(tmp.path() / "cfg");
  // The comment line must be skipped and $HOME expanded from the supplied lookup, not from the
  // environment of the test process.
  std::ofstream(tmp.path() / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  AppPaths xdg("id",
               env_with({{"HOME", home}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", (tmp.path() / "cfg").string()}}));
  EXPECT_EQ(xdg.data_dir(), fs::path("/d/id"));
  EXPECT_EQ(xdg.downloads_dir(), fs::path(home) / "Téléchargements");

  // The XDG rules accept absolute paths only, so a relative XDG_DATA_HOME counts as unset and the
  // default under HOME applies.
  AppPaths relative("id", env_with({{"HOME", home}, {"XDG_DATA_HOME", "rel"}}));
  EXPECT_EQ(relative.data_dir(), fs::path(home) / ".local/share/id");
}

}  // namespace
}  // namespace kvdesk
