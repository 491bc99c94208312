// The shell services the front-end may call besides the command table: the
// program version, the updater (check, then download-verify-install) and the
// restart. Only those listed in the capability configuration are installed.
#include <chrono>

#include "commands/Commands.h"

namespace kvdesk {

namespace {

nlohmann::json describe(const UpdateInfo& u) {
  return {{"rid", u.version},
          {"version", u.version},
          {"currentVersion", u.current_version},
          {"date", u.date.empty() ? nlohmann::json(nullptr) : nlohmann::json(u.date)},
          {"body", u.body.empty() ? nlohmann::json(nullptr) : nlohmann::json(u.body)}};
}

}  // namespace

void install_shell_commands(CommandRouter& router, const Config& config) {
  std::map<std::string, Handler> services;
  services["plugin:app|version"] = [](const Args&, Context& ctx) -> nlohmann::json { return ctx.config.version; };
  services["plugin:updater|check"] = [](const Args&, Context& ctx) -> nlohmann::json {
    auto found = ctx.updater.check();
    if (!found) return nullptr;
    return describe(*found);
  };
  services["plugin:updater|install"] = [](const Args& args, Context& ctx) -> nlohmann::json {
    // Installs the release held by the last check; the version the front-end
    // names must be that one.
    auto held = ctx.updater.held();
    if (!held) held = ctx.updater.check();
    if (!held) throw CommandError("No update is available");
    if (auto wanted = args.optional_string("version"); wanted && *wanted != held->version)
      throw CommandError("The update " + *wanted + " is no longer offered");
    ctx.updater.install(*held);
    return nullptr;
  };
  services["plugin:process|relaunch"] = [](const Args&, Context& ctx) -> nlohmann::json {
    ctx.process().relaunch();
    return nullptr;
  };
  for (const auto& name : config.shell_commands) {
    auto it = services.find(name);
    if (it != services.end()) router.define(name, it->second);
  }
}

}  // namespace kvdesk
