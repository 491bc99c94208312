// The command router and its table.
#include <gtest/gtest.h>

#include "commands/Commands.h"

namespace kvdesk {
namespace {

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
  Context ctx(config, "/nonexistent", [](const char*) -> std::optional<std::string> { return "/nonexistent-home"; });
  for (const char* name : {"GET_SESSION_PATH", "get_session_path ", " get_session_path", "sdk_cleanup", ""}) {
    Outcome o = router.invoke(name, nlohmann::json::object(), ctx);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Command " + std::string(name) + " not found");
  }
  Outcome exact = router.invoke("get_session_path", nlohmann::json::object(), ctx);
  EXPECT_FALSE(exact.ok);
  EXPECT_EQ(exact.error, "No active session found");
}

}  // namespace
}  // namespace kvdesk
