// The loopback HTTP transport: the same front-end and commands as the native
// window, for a machine without a display and for the browser tests.
//
//   bind       127.0.0.1 only, on a free port (or the port asked for)
//   token      random per run (32 bytes, hex); compared in constant time
//   commands   POST /invoke/<command>, JSON arguments as body,
//              "Authorization: Bearer <token>"
//              200 {"ok":true,"value":...} or {"ok":false,"error":"..."},
//              401 without a valid token, 400 for a body that is not JSON
//   events     GET /events?label=<window>&token=<token> (server-sent events:
//              "event: <name>" and "data: <json>")
//   media      GET /asset?path=<path>&token=<token>, byte ranges, path policy
//              (403 "Path not permitted")
//   page       GET / and every other path: the front-end (assets by path)
//   all        403 when Host is not 127.0.0.1:PORT / localhost:PORT, or when
//              an Origin header names another origin
//
// The native windows use a media-only instance of this server: WebKitGTK's
// media player cannot read a custom URI scheme, so their local media (videos,
// face images) come from /asset here, with the token, and only /asset answers.
// Their page origin (ombrix://localhost) is then an allowed Origin.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Assets.h"
#include "core/CommandRouter.h"
#include "core/Context.h"

namespace httplib {
class Server;
}

namespace kvdesk {

class HttpTransport {
 public:
  enum class Mode { kFull, kMediaOnly };

  HttpTransport(Context& ctx, const CommandRouter& router, const Assets& assets, std::string token,
                Mode mode = Mode::kFull, std::vector<std::string> extra_origins = {});
  ~HttpTransport();

  // Binds and starts serving on a background thread; answers the port.
  // Throws std::runtime_error when the port cannot be bound.
  int start(int port = 0);
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base_url() const;

  static std::string random_token();

 private:
  void install_routes();

  Context& ctx_;
  const CommandRouter& router_;
  const Assets& assets_;
  std::string token_;
  Mode mode_;
  std::vector<std::string> extra_origins_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::shared_ptr<std::atomic<bool>> stopping_;
};

}  // namespace kvdesk
