#include "transport/HttpTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "core/ByteRange.h"
#include "core/CommandError.h"
#include "core/Files.h"

namespace kvdesk {

namespace {

using Clock = std::chrono::steady_clock;

// The lambda takes unsigned char because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? std::string(v) : std::string();
}

// Tells an absent header from an empty one; header() returns an empty string for both.
bool has_header(MHD_Connection* c, const char* name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name) != nullptr;
}

std::string query(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
  return v ? std::string(v) : std::string();
}

bool has_query(MHD_Connection* c, const char* name) {
  return MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name) != nullptr;
}

std::string bearer(MHD_Connection* c) {
  const std::string h = header(c, "Authorization");
  // The scheme is 7 characters with its space and matches in either case, while the token keeps
  // its own case. "Bearer " with nothing after it counts as no token.
  if (h.size() > 7 && lower(h.substr(0, 7)) == "bearer ") return h.substr(7);
  return {};
}

// Compact output has no line breaks, which the single data line of an event relies on. Invalid
// UTF-8 is replaced instead of throwing, so a bad string cannot abort an answer.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Per connection: how many requests it has carried.
struct ConnectionState {
  unsigned requests = 0;
};

}  // namespace

// One command request: its body, then its answer.
struct HttpTransport::Exchange {
  MHD_Connection* connection = nullptr;
  std::string command;
  std::string body;
  std::atomic<std::uint64_t> reserved{0};  // of the bodies in flight, until the command has its arguments
  bool close_after = false;
  // The fields below are guarded by the transport's state mutex.
  bool submitted = false;
  bool suspended = false;  // set aside by the server; only then may it be resumed
  bool answered = false;   // status and answer are set
  int status = 0;
  std::string answer;
};

// One event stream: the events it has not sent yet.
struct HttpTransport::Stream {
  // end_stream is handed only the stream, so it reaches the subscription and the stream count
  // through this pointer.
  HttpTransport* transport = nullptr;
  // Guards the queue, the send position and the flags below, which polling threads, event
  // publishers, the janitor and stop() all touch.
  std::mutex mutex;
  MHD_Connection* connection = nullptr;
  std::deque<std::string> pending;
  // Sum of the sizes in pending; the message in current is no longer counted.
  std::size_t pending_bytes = 0;
  std::string current;
  std::size_t sent = 0;  // of current
  bool suspended = false;
  bool ended = false;
  bool ping_due = false;
  Clock::time_point last_write = Clock::now();
  std::uint64_t subscription = 0;
  std::size_t backlog_limit = 0;

  // Called with the mutex held. The oldest events are dropped to get back under the limit, but the
  // newest is kept even when it alone is too big. With a limit of 100 and 60 + 30 bytes queued,
  // pushing 40 makes 130, so the 60 goes and 70 remain. The message in current is not touched, so
  // a client never sees half an event.
  void push(std::string message) {
    pending_bytes += message.size();
    pending.push_back(std::move(message));
    while (pending_bytes > backlog_limit && pending.size() > 1) {
      pending_bytes -= pending.front().size();
      pending.pop_front();
    }
  }
};

// The libmicrohttpd callbacks, with access to the transport.
struct Handlers {
  using Exchange = HttpTransport::Exchange;
  using Stream = HttpTransport::Stream;

  static void common_headers(HttpTransport& t, MHD_Connection* c, MHD_Response* r) {
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    // Only the configured extra origins get the cross-origin headers; the server's own pages do
    // not need them. Vary keeps a cache from giving one origin's answer to another.
    if (has_header(c, "Origin")) {
      const std::string origin = lower(header(c, "Origin"));
      if (std::find(t.extra_origins_.begin(), t.extra_origins_.end(), origin) != t.extra_origins_.end()) {
        MHD_add_response_header(r, "Access-Control-Allow-Origin", origin.c_str());
        MHD_add_response_header(r, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
        MHD_add_response_header(r, "Vary", "Origin");
      }
    }
  }

  static MHD_Result send(HttpTransport& t, MHD_Connection* c, int status, const std::string& body, const char* mime,
                         bool close = false, bool no_store = true) {
    // The bytes are copied because body is often a temporary that is gone before the polling
    // thread sends it.
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", mime);
    if (no_store) MHD_add_response_header(r, "Cache-Control", "no-store");
    if (close) MHD_add_response_header(r, "Connection", "close");
    common_headers(t, c, r);
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), r);
    // Drops only the local reference; a queued response holds its own until it has been sent.
    MHD_destroy_response(r);
    return ok;
  }

  static MHD_Result send_json(HttpTransport& t, MHD_Connection* c, int status, const nlohmann::json& body,
                              bool close = false) {
    return send(t, c, status, dump(body), "application/json", close);
  }

  static MHD_Result send_error(HttpTransport& t, MHD_Connection* c, int status, const std::string& text,
                               bool close = false) {
    return send_json(t, c, status, {{"ok", false}, {"error", text}}, close);
  }

  // sodium_memcmp compares in constant time but needs equal lengths, so the size is tested first.
  // The constructor never leaves token_ empty, so a request without a token fails here.
  static bool valid_token(const HttpTransport& t, const std::string& given) {
    return given.size() == t.token_.size() && sodium_memcmp(given.data(), t.token_.data(), t.token_.size()) == 0;
  }

  // Host and Origin: a page of another origin (or a rebound DNS name) never
  // reaches a command, an event or a file. Answers the refusal text, or "".
  static std::string foreign(const HttpTransport& t, MHD_Connection* c) {
    const std::string port = std::to_string(t.port_);
    const std::string host = lower(header(c, "Host"));
    // The match includes the port, and a missing Host header reads as empty and is refused too. A
    // missing Origin is accepted, since clients need not send one.
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return "Forbidden host";
    if (has_header(c, "Origin")) {
      const std::string origin = lower(header(c, "Origin"));
      const bool extra = std::find(t.extra_origins_.begin(), t.extra_origins_.end(), origin) != t.extra_origins_.end();
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port && !extra)
        return "Forbidden origin";
    }
    return {};
  }

  // Counts this request and tells whether it is the connection's last. With a limit of 100, the
  // 100th call returns true and its answer carries Connection: close. Call it once per request, as
  // on_request does: the later calls for a command's body return before reaching it.
  static bool closing(HttpTransport& t, MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    if (!state) return false;
    return ++state->requests >= t.limits_.requests_per_connection;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* upload, size_t* upload_size, void** request_cls) {
    auto& t = *static_cast<HttpTransport*>(cls);
    // libmicrohttpd calls this several times for one request: with the headers, with each piece of
    // body, and at the end. Only begin_command sets the request pointer, so a non-null value means
    // a command is already under way.
    if (*request_cls != nullptr) return continue_command(t, c, upload, upload_size, request_cls);

    const bool close = closing(t, c);
    if (const std::string refusal = foreign(t, c); !refusal.empty()) return send_error(t, c, 403, refusal, true);
    const std::string path = url ? url : "/";
    const std::string verb = method ? method : "";
    const bool full = t.mode_ == HttpTransport::Mode::kFull;

    if (full && path.rfind("/invoke/", 0) == 0) {
      if (verb != "POST") return send_error(t, c, 405, "Method not allowed", true);
      // "/invoke/" is 8 characters, so "/invoke/stop_recording" gives "stop_recording".
      return begin_command(t, c, path.substr(8), close, request_cls);
    }
    if (verb != "GET" && verb != "HEAD") return send_error(t, c, 405, "Method not allowed", true);
    // A GET carries no body; one that says it does is not read.
    if (has_header(c, "Content-Length") && header(c, "Content-Length") != "0")
      return send_error(t, c, 400, "A GET request has no body", true);
    if (full && path == "/events") return begin_stream(t, c);
    if (path == "/asset") return serve_file(t, c, close);
    if (!full) return send(t, c, 404, "Not found", "text/plain; charset=utf-8", close);
    return serve_page(t, c, path, close);
  }

  // --- commands --------------------------------------------------------------

  static MHD_Result begin_command(HttpTransport& t, MHD_Connection* c, const std::string& command, bool close,
                                  void** request_cls) {
    // A command takes its token from the Authorization header alone; streams and files also accept
    // it in the query, because browser event sources and media elements cannot set headers.
    if (!valid_token(t, bearer(c))) return send_error(t, c, 401, "Unauthorized", true);
    // The body's size is known before any of it is read.
    if (has_header(c, "Transfer-Encoding")) return send_error(t, c, 411, "A Content-Length is required", true);
    std::uint64_t length = 0;
    if (has_header(c, "Content-Length")) {
      const std::string text = header(c, "Content-Length");
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
      // strtoull stops at the first non-digit, so "12abc" leaves end on the "a". It would also
      // negate "-1" into a huge value, and it reports overflow only through errno, which is why
      // errno is cleared first.
      if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
        return send_error(t, c, 400, "Invalid Content-Length", true);
      length = v;
    }
    if (length > t.limits_.max_body)
      return send_error(t, c, 413,
                        "Request body too large (" + std::to_string(length) + " bytes; the limit is " +
                            std::to_string(t.limits_.max_body) + ")",
                        true);
    // From here the reservation must be returned on each way out: below if memory runs out, in
    // on_completed if the command was never submitted, otherwise by the worker.
    if (!t.reserve_body(length)) return send_error(t, c, 503, "Server busy: too many large requests at once", true);
    auto ex = std::make_shared<Exchange>();
    ex->connection = c;
    ex->command = command;
    ex->reserved.store(length);
    ex->close_after = close;
    // Taking the whole size at once makes a shortage show up here, where it can still be answered,
    // and lets the later appends go without reallocating.
    try {
      ex->body.reserve(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
      t.release_body(length);
      return send_error(t, c, 503, "Server busy: out of memory", true);
    }
    *request_cls = new std::shared_ptr<Exchange>(std::move(ex));
    // No response is queued yet, so libmicrohttpd goes on to read the body and calls on_request
    // again.
    return MHD_YES;
  }

  static MHD_Result continue_command(HttpTransport& t, MHD_Connection* c, const char* upload, size_t* upload_size,
                                     void** request_cls) {
    // A copy of the pointer, so the exchange outlives the holder that on_completed deletes.
    auto ex = *static_cast<std::shared_ptr<Exchange>*>(*request_cls);
    if (*upload_size > 0) {
      // Never more than the declared length: the server holds the client to it.
      ex->body.append(upload, *upload_size);
      *upload_size = 0;
      // Setting the size to zero above reports the piece as consumed; otherwise the same bytes
      // would be offered again.
      return MHD_YES;
    }
    std::unique_lock lock(t.state_mutex_);
    // Reached at the end of the body and again after each resume. The first pass normally falls
    // through to submit the command; the pass after the worker's resume finds answered set and
    // sends the result.
    if (ex->answered || t.stopping_) {
      t.waiting_.erase(ex);
      lock.unlock();
      if (!ex->answered) return send_error(t, c, 503, "Server stopping", true);
      return send(t, c, ex->status, ex->answer, "application/json", ex->close_after);
    }
    if (ex->submitted) return MHD_YES;  // the answer follows when the command is done
    ex->submitted = true;
    // The flag and the suspension are both set under the state mutex and before the job is
    // submitted. A fast worker has to wait for the mutex, so it cannot resume a connection that is
    // not yet suspended.
    ex->suspended = true;
    t.waiting_.insert(ex);
    MHD_suspend_connection(c);
    lock.unlock();

    // The lanes have separate threads, so analysis work cannot use up the workers that answer the
    // other commands.
    WorkerPool& lane = HttpTransport::is_analysis_command(ex->command) ? *t.analysis_workers_ : *t.command_workers_;
    // The job holds its own reference to the exchange, so a client that disconnects while the
    // command runs does not pull the data from under it.
    lane.submit([&t, ex] {
      bool stopping;
      {
        std::lock_guard lock(t.state_mutex_);
        stopping = t.stopping_;
      }
      // Jobs still queued when stop() begins are skipped; answered then stays false and the
      // request gets the 503.
      if (!stopping) run_command(t, *ex);
      // exchange(0) leaves nothing behind, so the same bytes cannot be released twice.
      t.release_body(ex->reserved.exchange(0));
      std::lock_guard done(t.state_mutex_);
      // The worker wrote status and answer without the lock; setting answered under it is what
      // publishes them to the polling thread.
      ex->answered = !stopping;
      // If stop() has already resumed the connection, or will find the flag cleared, only one side
      // resumes it. The worker leaves the connection alone when the flag is off, as it may be gone
      // by then.
      if (ex->suspended) {
        ex->suspended = false;
        MHD_resume_connection(ex->connection);
      }
    });
    return MHD_YES;
  }

  // Runs on a worker thread. An empty body means an empty argument object. Unparseable JSON gives
  // 400; whatever the router returns is sent with 200, and the outcome text tells how it went.
  static void run_command(HttpTransport& t, Exchange& ex) {
    nlohmann::json args = nlohmann::json::object();
    std::string body = std::move(ex.body);
    ex.body = std::string();
    if (!body.empty()) {
      try {
        args = nlohmann::json::parse(body);
      } catch (const std::exception& e) {
        ex.status = 400;
        ex.answer = dump({{"ok", false}, {"error", std::string("Invalid JSON arguments: ") + e.what()}});
        return;
      }
    }
    // Frees the raw text before the command starts, so a large body is not held in memory next to
    // its parsed form.
    body = std::string();
    Outcome out = t.router_.invoke(ex.command, args, t.ctx_);
    // The arguments go before the answer text is built, for the same reason.
    args = nullptr;
    ex.status = 200;
    ex.answer = outcome_text(out);
  }

  // --- event streams -------------------------------------------------------------

  static MHD_Result begin_stream(HttpTransport& t, MHD_Connection* c) {
    const std::string token = has_query(c, "token") ? query(c, "token") : bearer(c);
    if (!valid_token(t, token)) return send_error(t, c, 401, "Unauthorized", true);
    const std::string label = has_query(c, "label") ? query(c, "label") : "main";
    if (t.stream_count_.load() >= t.limits_.event_streams)
      return send_error(t, c, 503, "Server busy: too many event streams", true);

    auto stream = std::make_shared<Stream>();
    stream->transport = &t;
    stream->connection = c;
    stream->backlog_limit = t.limits_.event_backlog_bytes;
    // A line starting with a colon is a comment in the event stream format; sending one at once
    // gives the client its first bytes before any event happens.
    stream->current = ": connected\n\n";
    // The subscription must not keep the stream alive: the response's holder owns it, and a late
    // event finds the weak pointer expired.
    std::weak_ptr<Stream> weak = stream;
    stream->subscription =
        t.ctx_.events.subscribe(label, [&t, weak](const std::string& event, const nlohmann::json& payload) {
          auto s = weak.lock();
          if (!s) return;
          std::lock_guard lock(s->mutex);
          if (s->ended) return;
          // An event "done" with payload {"n":1} becomes the lines "event: done" and "data:
          // {"n":1}"; the blank line after them makes the client dispatch it.
          s->push("event: " + event + "\ndata: " + dump(payload) + "\n\n");
          wake(t, *s);
        });
    {
      // The check and the registration share one lock with stop(), so a stream is either in the
      // list that stop() ends or refused here.
      std::lock_guard lock(t.state_mutex_);
      if (t.stopping_) {
        t.ctx_.events.unsubscribe(stream->subscription);
        return send_error(t, c, 503, "Server stopping", true);
      }
      t.streams_.push_back(stream);
    }
    ++t.stream_count_;
    // The response owns this holder; libmicrohttpd passes it to read_stream and finally to
    // end_stream, which deletes it.
    auto* holder = new std::shared_ptr<Stream>(stream);
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &read_stream, holder, &end_stream);
    if (!r) {
      // Without a response nothing would call end_stream, so it is called by hand. It lowers the
      // stream count, which is why the count is raised before this point.
      end_stream(holder);
      return MHD_NO;
    }
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    // Asks a reverse proxy not to buffer, which would hold events back.
    MHD_add_response_header(r, "X-Accel-Buffering", "no");
    common_headers(t, c, r);
    const MHD_Result ok = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ok;
  }

  // Resumes a stream that waits for something to send. Stream mutex held;
  // once the server stops, only stop() resumes streams.
  static void wake(HttpTransport&, Stream& s) {
    // Clearing the flag before resuming pairs each suspension with one resume. A stream that is
    // not suspended needs no wake-up, because its next read picks up the pending event.
    if (!s.suspended || s.ended) return;
    s.suspended = false;
    MHD_resume_connection(s.connection);
  }

  // Called by a polling thread for the next bytes of the body. It takes a new event only when
  // current is fully sent, so events longer than the buffer go out in pieces: 40,000 bytes with a
  // max of 16,384 leave as 16,384, 16,384 and 7,232.
  static ssize_t read_stream(void* cls, uint64_t, char* buf, size_t max) {
    auto& s = **static_cast<std::shared_ptr<Stream>*>(cls);
    std::lock_guard lock(s.mutex);
    if (s.ended) return MHD_CONTENT_READER_END_OF_STREAM;
    if (s.current.size() == s.sent) {
      s.current.clear();
      s.sent = 0;
      if (!s.pending.empty()) {
        s.current = std::move(s.pending.front());
        s.pending_bytes -= s.current.size();
        s.pending.pop_front();
      } else if (s.ping_due) {
        s.current = ":\n\n";
      }
      // Cleared even when a real event was taken, since that event keeps the connection busy just
      // as well.
      s.ping_due = false;
    }
    if (s.current.empty()) {
      // Nothing to send: set aside until an event (or the ping) wakes it,
      // so the polling thread does not spin.
      s.suspended = true;
      // The stream mutex is held from the empty check to here, so an event cannot slip in between:
      // its callback waits, then finds suspended set and wakes the stream.
      MHD_suspend_connection(s.connection);
      return 0;
    }
    const std::size_t n = std::min(max, s.current.size() - s.sent);
    std::memcpy(buf, s.current.data() + s.sent, n);
    s.sent += n;
    s.last_write = Clock::now();
    return static_cast<ssize_t>(n);
  }

  // ---- local files -----------------------------------------------------------------

  static MHD_Result serve_file(HttpTransport& t, MHD_Connection* c, bool close) {
    const std::string token = has_query(c, "token") ? query(c, "token") : bearer(c);
    if (!valid_token(t, token)) return send(t, c, 401, "Unauthorized", "text/plain; charset=utf-8", true);
    fs::path path;
    try {
      // The policy decides which path may be opened and refuses by throwing, which becomes a 403
      // with its message.
      path = t.ctx_.policy.check(query(c, "path"));
    } catch (const CommandError& e) {
      return send(t, c, 403, e.what(), "text/plain; charset=utf-8", close);
    }
    // Opened without blocking (a FIFO never holds a thread) and checked after
    // opening: only a regular file is served.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const int err = errno;
      return send(t, c, err == ENOENT ? 404 : 403, system_error_text(err), "text/plain; charset=utf-8", close);
    }
    struct stat st {};
    // fstat looks at the opened descriptor, so the file that was checked is the file that is sent,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return send(t, c, 404, "Not a file", "text/plain; charset=utf-8", close);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // An empty file has no last byte; size - 1 would wrap around to the largest 64-bit value.
    ByteRange range{0, size ? size - 1 : 0};
    const RangeResult kind = parse_byte_range(header(c, "Range"), size, range);
    // A 416 answer has no body but names the real size, so the client can ask again with a range
    // that fits.
    if (kind == RangeResult::kUnsatisfiable) {
      ::close(fd);
      MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      MHD_add_response_header(r, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
      common_headers(t, c, r);
      if (close) MHD_add_response_header(r, "Connection", "close");
      const MHD_Result ok = MHD_queue_response(c, 416, r);
      MHD_destroy_response(r);
      return ok;
    }
    std::uint64_t first = 0, length = size;
    int status = 200;
    // For "bytes=200-299" of a 1000-byte file this sends 100 bytes from offset 200 with status
    // 206. Without a partial range the whole file goes out with 200.
    if (kind == RangeResult::kPartial) {
      status = 206;
      first = range.first;
      length = range.length();
    }
    // The descriptor belongs to the response from here on.
    MHD_Response* r = MHD_create_response_from_fd_at_offset64(length, fd, first);
    // No response took over the descriptor, so it still has to be closed here.
    if (!r) {
      ::close(fd);
      return MHD_NO;
    }
    if (status == 206) MHD_add_response_header(r, "Content-Range", content_range_header(range, size).c_str());
    MHD_add_response_header(r, "Accept-Ranges", "bytes");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "Content-Type", mime_for_path(path.string()).c_str());
    if (close) MHD_add_response_header(r, "Connection", "close");
    common_headers(t, c, r);
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), r);
    MHD_destroy_response(r);
    return ok;
  }

  // Reached only in full mode, where start() has filled in the policy text. Pages are fetched anew
  // each time, while other assets may be cached for an hour.
  static MHD_Result serve_page(HttpTransport& t, MHD_Connection* c, const std::string& path, bool close) {
    ServedAsset a = t.assets_.serve(path);
    MHD_Response* r =
        MHD_create_response_from_buffer(a.body->size(), const_cast<char*>(a.body->data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", a.mime.c_str());
    MHD_add_response_header(r, "Content-Security-Policy", t.csp_.c_str());
    MHD_add_response_header(r, "Cache-Control", a.is_page ? "no-store" : "max-age=3600");
    if (close) MHD_add_response_header(r, "Connection", "close");
    common_headers(t, c, r);
    const MHD_Result ok = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ok;
  }

  // --- life of requests and connections ----------------------------------------------

  static void end_stream(void* cls) {
    // Runs when the response is destroyed, whether the stream ended or the client left. The local
    // copy keeps the stream and its mutex alive after the holder is deleted.
    auto* holder = static_cast<std::shared_ptr<Stream>*>(cls);
    auto stream = *holder;
    delete holder;
    HttpTransport& t = *stream->transport;
    t.ctx_.events.unsubscribe(stream->subscription);
    {
      std::lock_guard lock(stream->mutex);
      // An event callback may already hold a reference despite the unsubscribe; ended keeps it
      // from resuming a connection that is finished.
      stream->ended = true;
    }
    --t.stream_count_;
  }

  static void on_completed(void* cls, MHD_Connection*, void** request_cls, MHD_RequestTerminationCode) {
    auto& t = *static_cast<HttpTransport*>(cls);
    // Only commands have a holder; the other requests never set the pointer.
    if (*request_cls == nullptr) return;
    auto* holder = static_cast<std::shared_ptr<Exchange>*>(*request_cls);
    auto ex = *holder;
    delete holder;
    *request_cls = nullptr;
    {
      std::lock_guard lock(t.state_mutex_);
      // Once out of the set, this connection can no longer be resumed by stop().
      t.waiting_.erase(ex);
    }
    // A request that was refused or aborted gives its room back; one whose
    // command runs gives it back when the command has its arguments.
    if (!ex->submitted) t.release_body(ex->reserved.exchange(0));
  }

  // The counter lives as long as the socket, across the requests of a kept-alive connection;
  // closing() reads it back through the socket context.
  static void on_connection(void*, MHD_Connection*, void** socket_context, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      *socket_context = new ConnectionState();
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      delete static_cast<ConnectionState*>(*socket_context);
      *socket_context = nullptr;
    }
  }
};

HttpTransport::HttpTransport(Context& ctx, const CommandRouter& router, const Assets& assets, std::string token,
                             Mode mode, std::vector<std::string> extra_origins)
    : HttpTransport(ctx, router, assets, std::move(token), mode, std::move(extra_origins), Limits{}) {}

HttpTransport::HttpTransport(Context& ctx, const CommandRouter& router, const Assets& assets, std::string token,
                             Mode mode, std::vector<std::string> extra_origins, Limits limits)
    : ctx_(ctx),
      router_(router),
      assets_(assets),
      token_(std::move(token)),
      mode_(mode),
      extra_origins_(std::move(extra_origins)),
      limits_(limits) {
  if (token_.empty()) token_ = random_token();
  // Request origins are lowered before they are compared, so a configured origin with capitals
  // would otherwise never match.
  for (auto& o : extra_origins_) o = lower(o);
}

HttpTransport::~HttpTransport() { stop(); }

std::string HttpTransport::random_token() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium is unavailable");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // Two hex digits per byte plus the terminating zero: 32 bytes need 65 characters.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string HttpTransport::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool HttpTransport::is_analysis_command(const std::string& name) {
  static const std::set<std::string> names = {"initialize_sdk",   "process_live_frame", "calibrate_baseline",
                                              "prepare_analysis", "run_video_analysis", "start_recording",
                                              "stop_recording"};
  return names.count(name) != 0;
}

// Checks and adds under one lock, so two requests cannot both take the last room. With a limit of
// 100 and 70 in use, 30 fits and 31 is refused.
bool HttpTransport::reserve_body(std::uint64_t bytes) {
  std::lock_guard lock(budget_mutex_);
  if (bytes > 0 && bodies_ + bytes > limits_.bodies_in_flight) return false;
  bodies_ += bytes;
  return true;
}

void HttpTransport::release_body(std::uint64_t bytes) {
  std::lock_guard lock(budget_mutex_);
  // Clamped so that the unsigned total stops at zero instead of wrapping.
  bodies_ -= std::min(bodies_, bytes);
}

// Handlers may run as soon as the daemon exists, so the policy text, both worker pools and the
// port that the Host check compares against are all set before it starts.
int HttpTransport::start(int port) {
  if (mode_ == Mode::kFull) csp_ = ctx_.config.csp_text("", "");
  command_workers_ = std::make_unique<WorkerPool>(limits_.command_workers);
  analysis_workers_ = std::make_unique<WorkerPool>(limits_.analysis_workers);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  addr.sin_port = htons(static_cast<std::uint16_t>(port > 0 ? port : 0));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1024) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    if (port > 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  // Without the suspend and resume flag, neither waiting commands nor idle streams could be set
  // aside.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Handlers::on_request, this,                         //
                             MHD_OPTION_LISTEN_SOCKET, listen_fd_,                                            //
                             MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(limits_.polling_threads),     //
                             MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits_.connections),         //
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits_.per_address),  //
                             MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.idle_timeout_s),    //
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits_.max_head),       //
                             MHD_OPTION_NOTIFY_COMPLETED, &Handlers::on_completed, this,                      //
                             MHD_OPTION_NOTIFY_CONNECTION, &Handlers::on_connection, this,                    //
                             MHD_OPTION_END);
  if (!daemon_) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("cannot start the loopback server on 127.0.0.1:" + std::to_string(port_));
  }
  // Started last, so the failure paths above have no thread to join.
  janitor_ = std::thread([this] { janitor(); });
  return port_;
}

// Once a second: event streams with nothing sent for a while get their ping
// (which also finds the ones whose client went away).
void HttpTransport::janitor() {
  std::unique_lock wait(janitor_mutex_);
  for (;;) {
    // An early wake-up does no harm: it only means an extra pass, and stopping_ is checked on each
    // one.
    janitor_cv_.wait_for(wait, std::chrono::seconds(1));
    std::vector<std::shared_ptr<Stream>> live;
    {
      std::lock_guard lock(state_mutex_);
      if (stopping_) return;
      for (auto it = streams_.begin(); it != streams_.end();) {
        if (auto s = it->lock()) {
          // Strong references are gathered under the state mutex and used after it is released, so
          // the two kinds of mutex are not held together here.
          live.push_back(std::move(s));
          ++it;
        } else {
          it = streams_.erase(it);
        }
      }
    }
    const auto now = Clock::now();
    for (auto& s : live) {
      std::lock_guard lock(s->mutex);
      if (s->ended) continue;
      // A stream that is not suspended is still sending, so it needs no ping. ping_due has to be
      // set before the wake, or read_stream would find nothing and suspend again.
      if (s->suspended && now - s->last_write >= std::chrono::seconds(limits_.event_ping_s)) {
        s->ping_due = true;
        Handlers::wake(*this, *s);
      }
    }
  }
}

void HttpTransport::stop() {
  // A transport that was never started, or is already stopped, has no daemon, so the destructor
  // may call this after an explicit stop().
  if (!daemon_) return;
  std::vector<std::shared_ptr<Stream>> live;
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
    for (auto& w : streams_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  janitor_cv_.notify_all();
  // The janitor is gone before the streams are resumed below, and it takes the state mutex itself,
  // so the join happens without that lock.
  if (janitor_.joinable()) janitor_.join();
  // New connections are no longer accepted, while those already open can still be served their
  // last answers.
  MHD_quiesce_daemon(daemon_);
  // Every set-aside connection is resumed: streams end, waiting commands are
  // answered 503 (their commands finish on their workers, unanswered).
  for (auto& s : live) {
    std::lock_guard lock(s->mutex);
    const bool was_suspended = s->suspended;
    // With ended set, read_stream reports the end of the stream and wake() does nothing, so this
    // resume is the last one.
    s->ended = true;
    s->suspended = false;
    if (was_suspended) MHD_resume_connection(s->connection);
  }
  {
    std::lock_guard lock(state_mutex_);
    for (auto& ex : waiting_) {
      if (ex->suspended) {
        ex->suspended = false;
        MHD_resume_connection(ex->connection);
      }
    }
  }
  // Give the polling threads a moment to send what the resumed connections owe.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must come after the resumes, since libmicrohttpd does not allow stopping a daemon that still
  // has suspended connections.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  // After quiescing, the listening socket belongs to the caller, so the daemon does not close it.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  // Waits for commands still running.
  analysis_workers_.reset();
  // Queued jobs refer to this transport and its mutexes, so the pools have to go while those still
  // exist.
  command_workers_.reset();
}

}  // namespace kvdesk
