// The command router and its table.
#include <gtest/gtest.h>

#include "commands/Commands.h"

namespace kvdesk {
namespace {

// The count pins the table's size, so adding or removing a command means changing the 34 here. The
// loop then makes sure that each listed name has a handler installed.
TEST(CommandTable, HoldsExactlyTheBackendCommands) {
  EXPECT_EQ(command_table().size(), 34u);
  CommandRouter router;
  install_commands(router, Config::load({}));
  for (const auto& name : command_table()) EXPECT_TRUE(router.contains(name)) << name;
}

TEST(CommandTable, NamesAreMatchedWhole) {
  CommandRouter router;
  Config config = Config::load({});
  install_commands(router, config);
  // The lambda answers every variable lookup with the same made-up folder, which keeps the real
  // environment out of the test.
  Context ctx(config, "/nonexistent", [](const char*) -> std::optional<std::string> { return "/nonexistent-home"; });
  // Other case, a space at either end, an unknown name and the empty name: each is refused, and
  // the error repeats the name untrimmed.
  for (const char* name : {"GET_SESSION_PATH", "get_session_path ", " get_session_path", "sdk_cleanup", ""}) {
    Outcome o = router.invoke(name, nlohmann::json::object(), ctx);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Command " + std::string(name) + " not found");
  }
  // The exact name reaches its handler. The call still fails, but with the handler's own error and
  // not with "not found".
  Outcome exact = router.invoke("get_session_path", nlohmann::json::object(), ctx);
  EXPECT_FALSE(exact.ok);
  EXPECT_EQ(exact.error, "No active session found");
}

// Both transports answer with this text; it is the JSON of the wrapping object,
// byte for byte, with invalid UTF-8 replaced.
TEST(CommandAnswers, TextIsTheWrappedValue) {
  // The byte 0xff never occurs in valid UTF-8, and a plain `dump()` would throw on it.
  const nlohmann::json values[] = {nullptr, "File Saved", 3.5, nlohmann::json::array({1, "x"}),
                                   nlohmann::json::parse(R"([{"b":"1","a":"\u00e9"}])"), std::string("bad \xff byte")};
  for (const auto& v : values) {
    const nlohmann::json wrapped = {{"ok", true}, {"value", v}};
    EXPECT_EQ(outcome_text(Outcome{true, v, {}, {}}),
              wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // `nlohmann::json` keeps object keys sorted, so "error" comes before "ok".
  EXPECT_EQ(outcome_text(Outcome{false, nullptr, "No \"session\"", {}}), R"({"error":"No \"session\"","ok":false})");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(outcome_text(Outcome{true, std::string("bad \xff byte"), {}, {}}), "{\"ok\":true,\"value\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace kvdesk
