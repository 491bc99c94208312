/*
 * Builds a Config from four embedded JSON files and answers lookups on it. load reads the files
 * first and then lets the environment lookup override two updater settings; load_from_environment
 * supplies getenv as that lookup. Keys read with at() are required and make the load throw when
 * absent, whereas those read with value() fall back to a default.
 */
#include "core/Config.h"

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kvdesk {

namespace {

nlohmann::json parse_file(const std::string& name) {
  // Empty text stands for an absent file, so an embedded file without content is reported as
  // missing too.
  std::string text = embedded_config_file(name);
  if (text.empty()) throw std::runtime_error("configuration file " + name + " is missing");
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("configuration file " + name + ": " + e.what());
  }
}

}  // namespace

Config Config::load(const std::function<std::optional<std::string>(const char*)>& env) {
  Config c;
  const auto app = parse_file("app.json");
  c.product_name = app.at("productName").get<std::string>();
  c.version = app.at("version").get<std::string>();
  c.company = app.value("company", "");
  c.identifier = app.at("identifier").get<std::string>();
  for (const auto& w : app.at("windows")) {
    WindowSpec s;
    s.label = w.at("label").get<std::string>();
    s.url = w.at("url").get<std::string>();
    s.title = w.at("title").get<std::string>();
    s.width = w.value("width", 1200);
    s.height = w.value("height", 800);
    c.windows.push_back(std::move(s));
  }
  const auto csp = parse_file("csp.json");
  for (const auto& d : csp.at("directives")) {
    // Each directive is an array of its name and its source list; the vector keeps the file's
    // order for csp_text.
    c.csp.emplace_back(d.at(0).get<std::string>(), d.at(1).get<std::vector<std::string>>());
  }
  const auto caps = parse_file("capabilities.json");
  c.shell_commands = caps.at("shellCommands").get<std::vector<std::string>>();
  const auto upd = parse_file("updater.json");
  c.updater.endpoints = upd.at("endpoints").get<std::vector<std::string>>();
  c.updater.pubkey = upd.at("pubkey").get<std::string>();
  c.updater.target = upd.value("target", "linux-x86_64");
  c.updater.max_package_bytes = upd.value("maxPackageBytes", std::uint64_t{1} << 30);
  if (env) {
    // A variable that is set but empty counts as unset. A replacement takes the place of the whole
    // endpoint list.
    if (auto e = env("KV_UPDATER_ENDPOINT"); e && !e->empty()) c.updater.endpoints = {*e};
    if (auto k = env("KV_UPDATER_PUBKEY"); k && !k->empty()) c.updater.pubkey = *k;
  }
  return c;
}

Config Config::load_from_environment() {
  return load([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

const WindowSpec& Config::window(const std::string& label) const {
  for (const auto& w : windows) {
    if (w.label == label) return w;
  }
  throw std::runtime_error("no window labelled " + label + " in the configuration");
}

std::string Config::csp_text(const std::string& asset_sources, const std::string& ipc_sources) const {
  std::string out;
  for (const auto& [directive, sources] : csp) {
    std::string line = directive;
    for (const auto& s : sources) {
      // Only a source equal to the whole placeholder is replaced. With ipc_sources "ipc:", the
      // sources 'self' and $IPC become " 'self' ipc:"; with an empty ipc_sources, just " 'self'".
      std::string value = s == "$ASSET" ? asset_sources : s == "$IPC" ? ipc_sources : s;
      if (!value.empty()) line += " " + value;
    }
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace kvdesk
