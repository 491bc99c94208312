// The loopback HTTP transport: the same front-end and commands as the native
// window, for a machine without a display and for the browser tests.
//
//   bind       127.0.0.1 only, on a free port (or the port asked for)
//   token      random per run (32 bytes, hex); compared in constant time
//   commands   POST /invoke/<command>, JSON arguments as body,
//              "Authorization: Bearer <token>"
//              200 {"ok":true,"value":...} or {"ok":false,"error":"..."},
//              401 without a valid token, 400 for a body that is not JSON,
//              411 without a Content-Length, 413 above the body limit
//   events     GET /events?label=<window>&token=<token> (server-sent events:
//              "event: <name>" and "data: <json>")
//   media      GET /asset?path=<path>&token=<token>, byte ranges, path policy
//              (403 "Path not permitted"); regular files only
//   page       GET / and every other path: the front-end (assets by path)
//   all        403 when Host is not 127.0.0.1:PORT / localhost:PORT, or when
//              an Origin header names another origin
//
// The native windows use a media-only instance of this server: WebKitGTK's
// media player cannot read a custom URI scheme, so their local media (videos,
// face images) come from /asset here, with the token, and only /asset answers.
// Their page origin (ombrix://localhost) is then an allowed Origin.
//
// Serving (libmicrohttpd, event-driven): a few polling threads read and write
// every connection, so a slow or stalled client costs a connection slot, never
// a thread. Host, Origin, token and the declared body size are checked when the
// request head has arrived, before any of the body is read. A complete command
// request is handed to a command worker and its connection set aside until the
// answer is ready; event streams are fed by the polling threads as events
// arrive and hold no worker at all. Commands that wait for the analysis library
// run on workers of their own, so a queue of live frames never delays the
// other commands. See Limits for the numbers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Assets.h"
#include "core/CommandRouter.h"
#include "core/Context.h"
#include "core/WorkerPool.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kvdesk {

class HttpTransport {
 public:
  enum class Mode { kFull, kMediaOnly };

  struct Limits {
    // The largest request body: a camera frame of 8192 x 8192 pixels as the
    // base64 JPEG text of a browser canvas (about 93 MiB even for a frame of
    // pure noise), with room to spare. Larger bodies are answered 413 unread.
    std::uint64_t max_body = 128ull << 20;
    // All request bodies being received or waiting for their command,
    // together; a request that would go beyond is answered 503 unread.
    std::uint64_t bodies_in_flight = 256ull << 20;
    // Open connections from one client address, and in all.
    unsigned per_address = 256;
    unsigned connections = 1024;
    // A connection that neither sends nor takes anything for this long is
    // closed (also between the requests of a kept-alive connection).
    unsigned idle_timeout_s = 20;
    // Requests on one connection; the last one is answered "Connection: close".
    unsigned requests_per_connection = 1000;
    // Size of a request head (request line and headers).
    std::size_t max_head = 64u << 10;
    unsigned polling_threads = 4;
    unsigned command_workers = 32;
    unsigned analysis_workers = 8;
    unsigned event_streams = 256;
    // Event streams get a comment line when nothing was sent for this long,
    // which also notices a client that went away.
    unsigned event_ping_s = 15;
    // Events waiting for a stream that does not read; the oldest go first.
    std::size_t event_backlog_bytes = 1u << 20;
  };

  HttpTransport(Context& ctx, const CommandRouter& router, const Assets& assets, std::string token,
                Mode mode = Mode::kFull, std::vector<std::string> extra_origins = {});
  HttpTransport(Context& ctx, const CommandRouter& router, const Assets& assets, std::string token, Mode mode,
                std::vector<std::string> extra_origins, Limits limits);
  ~HttpTransport();

  // Binds and starts serving on background threads; answers the port.
  // Throws std::runtime_error when the port cannot be bound.
  int start(int port = 0);
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base_url() const;
  const Limits& limits() const { return limits_; }

  static std::string random_token();

  // Commands that wait for the analysis library's lock (or hold it for long)
  // and run on the analysis workers.
  static bool is_analysis_command(const std::string& name);

  struct Exchange;
  struct Stream;

 private:
  friend struct Handlers;

  // Reserves room for a request body among the bodies in flight.
  bool reserve_body(std::uint64_t bytes);
  void release_body(std::uint64_t bytes);
  void janitor();

  Context& ctx_;
  const CommandRouter& router_;
  const Assets& assets_;
  std::string token_;
  Mode mode_;
  std::vector<std::string> extra_origins_;
  Limits limits_;
  std::string csp_;
  int port_ = 0;
  int listen_fd_ = -1;
  MHD_Daemon* daemon_ = nullptr;

  // Connections set aside while their command runs, and live event streams;
  // both are resumed (and answered or ended) when the server stops.
  std::mutex state_mutex_;
  bool stopping_ = false;
  std::set<std::shared_ptr<Exchange>> waiting_;
  std::list<std::weak_ptr<Stream>> streams_;
  std::atomic<unsigned> stream_count_{0};

  std::mutex budget_mutex_;
  std::uint64_t bodies_ = 0;

  std::thread janitor_;
  std::mutex janitor_mutex_;
  std::condition_variable janitor_cv_;

  // Declared last: destroyed first, waiting for running commands while the
  // rest of the transport still exists.
  std::unique_ptr<WorkerPool> analysis_workers_;
  std::unique_ptr<WorkerPool> command_workers_;
};

}  // namespace kvdesk
