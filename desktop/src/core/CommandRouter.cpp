/*
 * Keeps the command table behind one mutex and turns each call into an Outcome. Names enter
 * through declare or define; handle and handle_text replace the entry of a name already present,
 * so its declaration must come first. invoke looks the name up, runs its handler and converts what
 * that throws into error text, and outcome_text renders the Outcome as JSON.
 */
#include "core/CommandRouter.h"

#include <cstdio>
#include <stdexcept>

#include "core/CommandError.h"

namespace kvdesk {

void CommandRouter::declare(const std::string& name) {
  std::lock_guard lock(mutex_);
  // A name already present is left alone, so declaring it again cannot put the placeholder back
  // over an installed handler.
  if (table_.count(name)) return;
  table_[name] = Entry{[name](const Args&, Context&) -> nlohmann::json {
                         throw CommandError("Command " + name + " is not available in this build");
                       },
                       false, nullptr};
}

void CommandRouter::handle(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(name);
  if (it == table_.end()) throw std::logic_error("handler for a command outside the table: " + name);
  it->second = Entry{std::move(handler), true, nullptr};
}

void CommandRouter::handle_text(const std::string& name, TextHandler handler) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(name);
  if (it == table_.end()) throw std::logic_error("handler for a command outside the table: " + name);
  it->second = Entry{nullptr, true, std::move(handler)};
}

void CommandRouter::define(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  table_[name] = Entry{std::move(handler), true, nullptr};
}

bool CommandRouter::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return table_.find(name) != table_.end();
}

bool CommandRouter::implemented(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(name);
  return it != table_.end() && it->second.implemented;
}

std::string outcome_text(const Outcome& out) {
  const auto text = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (!out.ok) return text(nlohmann::json{{"ok", false}, {"error", out.error}});
  // Empty value_text means the answer is in value, so a text handler that returns an empty string
  // is written as null.
  std::string value = out.value_text.empty() ? text(out.value) : std::string();
  const std::string& written = out.value_text.empty() ? value : out.value_text;
  std::string answer;
  // The prefix is 19 characters and the closing brace one, so 20 extra bytes hold the whole answer
  // without regrowth.
  answer.reserve(written.size() + 20);
  answer += "{\"ok\":true,\"value\":";
  answer += written;
  // written may refer to value, so it must not be read after this line.
  value = std::string();
  answer += '}';
  return answer;
}

Outcome CommandRouter::invoke(std::string_view name, const nlohmann::json& args, Context& ctx) const {
  Handler handler;
  TextHandler text_handler;
  {
    // The handlers are copied out so that they run without the lock; one that calls back into the
    // router would otherwise deadlock.
    std::lock_guard lock(mutex_);
    auto it = table_.find(name);
    if (it == table_.end()) return Outcome{false, nullptr, "Command " + std::string(name) + " not found", {}};
    handler = it->second.handler;
    text_handler = it->second.text_handler;
  }
  if (trace_) std::fprintf(stderr, "invoke %.*s\n", static_cast<int>(name.size()), name.data());
  const nlohmann::json empty = nlohmann::json::object();
  // Null arguments reach the handler as an empty object.
  const nlohmann::json& arguments = args.is_null() ? empty : args;
  try {
    Args a{std::string(name), arguments};
    if (text_handler) return Outcome{true, nullptr, {}, text_handler(a, ctx)};
    return Outcome{true, handler(a, ctx), {}, {}};
  } catch (const std::exception& e) {
    if (trace_) std::fprintf(stderr, "failed %.*s: %s\n", static_cast<int>(name.size()), name.data(), e.what());
    return Outcome{false, nullptr, e.what(), {}};
  } catch (...) {
    return Outcome{false, nullptr, "Unknown error", {}};
  }
}

}  // namespace kvdesk
