// The configuration compiled into the program (desktop/config/*.json).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Platform.h"

namespace kvdesk {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 text of a minisign public key file
  std::string target = "linux-x86_64";
  std::uint64_t max_package_bytes = 1ull << 30;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string company;
  std::string identifier;
  std::vector<WindowSpec> windows;  // in configuration order; "main" first
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;
  std::vector<std::string> shell_commands;  // shell services the front-end may call
  UpdaterSettings updater;

  // Parses the embedded files; the environment may replace the updater's
  // endpoint (KV_UPDATER_ENDPOINT) and public key (KV_UPDATER_PUBKEY).
  // Throws std::runtime_error on a malformed file.
  static Config load(const std::function<std::optional<std::string>(const char*)>& env);
  static Config load_from_environment();

  const WindowSpec& window(const std::string& label) const;
  // The policy text with $ASSET and $IPC replaced by the transport's sources.
  std::string csp_text(const std::string& asset_sources, const std::string& ipc_sources) const;
};

// The raw configuration files, by file name ("app.json", ...); empty when absent.
std::string embedded_config_file(const std::string& name);

}  // namespace kvdesk
