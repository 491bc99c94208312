/*
 * Sets up the path policy at construction and guards access to the host's services. Each accessor
 * throws CommandError while its service is unset, so a command run through the router fails with
 * that text instead of using a null pointer.
 */
#include "core/Context.h"

#include "core/CommandError.h"

namespace kvdesk {

// paths and updater are built from the config member, not the moved-from parameter, so config must
// stay declared before them.
Context::Context(Config cfg, std::filesystem::path install_dir, AppPaths::EnvLookup env)
    : config(std::move(cfg)),
      paths(config.identifier, std::move(env)),
      updater(config.updater, config.version, std::move(install_dir)) {
  try {
    // Both folders are resolved before a root is added, so a CommandError from either leaves the
    // policy without both.
    const auto data = paths.data_dir();
    const auto local = paths.local_data_dir();
    policy.add_root(data);
    if (local != data) policy.add_root(local);
    // The account files, their temporary and moved-aside copies.
    policy.deny_name_prefix(data, kVaultFile);
    policy.deny_name_prefix(data, std::string(".") + kVaultFile);
    policy.deny_name_prefix(data, kRememberFile);
    policy.deny_name_prefix(data, std::string(".") + kRememberFile);
    policy.deny(paths.webview_data_dir());
  } catch (const CommandError&) {
    // No home folder: nothing is permitted except what the user picks.
  }
}

void Context::dispatch_to_main(std::function<void()> work) const {
  if (!dispatcher_) throw CommandError("no event loop is running");
  dispatcher_(std::move(work));
}

WindowService& Context::windows() const {
  if (!windows_) throw CommandError("No window service is available");
  return *windows_;
}

DialogService& Context::dialogs() const {
  if (!dialogs_) throw CommandError("No dialog service is available");
  return *dialogs_;
}

ProcessService& Context::process() const {
  if (!process_) throw CommandError("No process service is available");
  return *process_;
}

}  // namespace kvdesk
