// The command router: one table of command names, one handler per name, shared
// by every transport.
//
// A handler receives its JSON arguments and the application context and answers
// a JSON value (null when there is nothing to answer) or throws CommandError
// with the text the front-end receives. Names are compared as whole,
// case-sensitive strings; a name outside the table fails with
// "Command <name> not found".
//
// Adding handlers from another source file (see commands/Commands.h):
//
//   // commands/MediaCommands.cpp
//   #include "commands/Commands.h"
//   namespace kvdesk {
//   void install_media_commands(CommandRouter& router) {
//     router.handle("splice_video", [](const Args& args, Context& ctx) -> nlohmann::json {
//       auto input = ctx.policy.check(args.string("inputPath"));
//       ...
//       return out.string();
//     });
//   }
//   }
//
// and one line in install_commands() (commands/Commands.cpp):
//   install_media_commands(router);
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Args.h"

namespace kvdesk {

class Context;

using Handler = std::function<nlohmann::json(const Args& args, Context& ctx)>;
// A handler that answers its value as JSON text it wrote itself (a large value
// written piece by piece, never held as a JSON tree).
using TextHandler = std::function<std::string(const Args& args, Context& ctx)>;

struct Outcome {
  bool ok = false;
  nlohmann::json value;    // when ok
  std::string error;       // when not ok
  std::string value_text;  // when ok and answered by a text handler: the value's JSON text (value is then null)
};

// The answer's JSON text, {"ok":true,"value":...} or {"ok":false,"error":"..."}
// (invalid UTF-8 replaced). The value is written where it is, never copied
// into a wrapping object first: a large answer (a results file as rows) would
// otherwise be held twice while it is written.
std::string outcome_text(const Outcome& out);

class CommandRouter {
 public:
  // Adds a name to the table; until a handler is installed it answers
  // "Command <name> is not available in this build".
  void declare(const std::string& name);
  // Installs the handler of a declared name (throws std::logic_error otherwise,
  // so a typo in a registration is caught at start-up).
  void handle(const std::string& name, Handler handler);
  // The same for a handler that writes its value's JSON text itself.
  void handle_text(const std::string& name, TextHandler handler);
  // Adds a name with its handler in one step (shell plugin commands).
  void define(const std::string& name, Handler handler);

  bool contains(std::string_view name) const;
  bool implemented(std::string_view name) const;

  // Runs the command on the calling thread. Never throws.
  Outcome invoke(std::string_view name, const nlohmann::json& args, Context& ctx) const;

  // Optional trace of command names (never arguments: they may hold passwords).
  void set_trace(bool on) { trace_ = on; }

 private:
  struct Entry {
    Handler handler;
    bool implemented = false;
    TextHandler text_handler;  // instead of handler when set
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> table_;
  bool trace_ = false;
};

}  // namespace kvdesk
