#include "transport/HttpTransport.h"

#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "core/ByteRange.h"
#include "core/CommandError.h"
#include "core/Files.h"

namespace kvdesk {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void json_answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void text_answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(text, "text/plain; charset=utf-8");
}

// One subscriber's queue of server-sent event messages.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool closed = false;

  void push(std::string m) {
    {
      std::lock_guard lock(mutex);
      if (messages.size() > 1000) messages.pop_front();
      messages.push_back(std::move(m));
    }
    cv.notify_all();
  }
};

class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

HttpTransport::HttpTransport(Context& ctx, const CommandRouter& router, const Assets& assets, std::string token,
                             Mode mode, std::vector<std::string> extra_origins)
    : ctx_(ctx),
      router_(router),
      assets_(assets),
      token_(std::move(token)),
      mode_(mode),
      extra_origins_(std::move(extra_origins)),
      server_(std::make_unique<httplib::Server>()),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  if (token_.empty()) token_ = random_token();
}

HttpTransport::~HttpTransport() { stop(); }

std::string HttpTransport::random_token() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium is unavailable");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string HttpTransport::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int HttpTransport::start(int port) {
  install_routes();
  // Event streams hold a worker each; leave room for them beside commands.
  server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  server_->set_keep_alive_max_count(1000);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  if (port > 0) {
    if (!server_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    port_ = port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port_;
}

void HttpTransport::stop() {
  if (!thread_.joinable()) return;
  stopping_->store(true);
  server_->stop();
  thread_.join();
}

void HttpTransport::install_routes() {
  auto& svr = *server_;

  auto valid_token = [this](const std::string& given) {
    return given.size() == token_.size() && sodium_memcmp(given.data(), token_.data(), token_.size()) == 0;
  };
  auto bearer = [](const httplib::Request& req) -> std::string {
    const std::string h = req.get_header_value("Authorization");
    if (h.size() > 7 && lower(h.substr(0, 7)) == "bearer ") return h.substr(7);
    return {};
  };

  // Host and Origin first: a page of another origin (or a rebound DNS name)
  // never reaches a command, an event or a file.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string port = std::to_string(port_);
    const std::string host = lower(req.get_header_value("Host"));
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      json_answer(res, 403, {{"ok", false}, {"error", "Forbidden host"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = lower(req.get_header_value("Origin"));
      const bool extra = std::find(extra_origins_.begin(), extra_origins_.end(), origin) != extra_origins_.end();
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port && !extra) {
        json_answer(res, 403, {{"ok", false}, {"error", "Forbidden origin"}});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (extra) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
        res.set_header("Vary", "Origin");
      }
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  if (mode_ == Mode::kFull) {
    svr.Post(R"(/invoke/(.+))", [this, valid_token, bearer](const httplib::Request& req, httplib::Response& res) {
      if (!valid_token(bearer(req))) {
        json_answer(res, 401, {{"ok", false}, {"error", "Unauthorized"}});
        return;
      }
      const std::string command = percent_decode(req.matches[1].str());
      nlohmann::json args = nlohmann::json::object();
      if (!req.body.empty()) {
        try {
          args = nlohmann::json::parse(req.body);
        } catch (const std::exception& e) {
          json_answer(res, 400, {{"ok", false}, {"error", std::string("Invalid JSON arguments: ") + e.what()}});
          return;
        }
      }
      Outcome out = router_.invoke(command, args, ctx_);
      if (out.ok)
        json_answer(res, 200, {{"ok", true}, {"value", out.value}});
      else
        json_answer(res, 200, {{"ok", false}, {"error", out.error}});
    });

    svr.Get("/events", [this, valid_token, bearer](const httplib::Request& req, httplib::Response& res) {
      std::string token = req.has_param("token") ? req.get_param_value("token") : bearer(req);
      if (!valid_token(token)) {
        json_answer(res, 401, {{"ok", false}, {"error", "Unauthorized"}});
        return;
      }
      const std::string label = req.has_param("label") ? req.get_param_value("label") : "main";
      auto queue = std::make_shared<EventQueue>();
      auto id = ctx_.events.subscribe(label, [queue](const std::string& event, const nlohmann::json& payload) {
        queue->push("event: " + event + "\ndata: " +
                    payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n");
      });
      auto stopping = stopping_;
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream",
          [queue, stopping, first = true](std::size_t, httplib::DataSink& sink) mutable {
            if (first) {
              first = false;
              static const std::string hello = ": connected\n\n";
              return sink.write(hello.data(), hello.size());
            }
            std::unique_lock lock(queue->mutex);
            queue->cv.wait_for(lock, std::chrono::seconds(1), [&] { return !queue->messages.empty() || queue->closed; });
            if (stopping->load() || queue->closed) return false;
            if (!sink.is_writable()) return false;
            if (queue->messages.empty()) {
              // A comment now and then notices a closed connection.
              static const std::string ping = ":\n\n";
              return sink.write(ping.data(), ping.size());
            }
            std::string m = std::move(queue->messages.front());
            queue->messages.pop_front();
            lock.unlock();
            return sink.write(m.data(), m.size());
          },
          [this, id, queue](bool) {
            ctx_.events.unsubscribe(id);
            std::lock_guard lock(queue->mutex);
            queue->closed = true;
          });
    });
  }

  svr.Get("/asset", [this, valid_token, bearer](const httplib::Request& req, httplib::Response& res) {
    std::string token = req.has_param("token") ? req.get_param_value("token") : bearer(req);
    if (!valid_token(token)) {
      text_answer(res, 401, "Unauthorized");
      return;
    }
    fs::path path;
    try {
      path = ctx_.policy.check(req.has_param("path") ? req.get_param_value("path") : "");
    } catch (const CommandError& e) {
      text_answer(res, 403, e.what());
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      text_answer(res, errno == ENOENT ? 404 : 403, system_error_text(errno));
      return;
    }
    auto file = std::make_shared<FileReader>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      text_answer(res, 404, "Not a file");
      return;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Ranges are handled here, not by the HTTP library.
    const std::string range_header = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();
    ByteRange range{0, size ? size - 1 : 0};
    const RangeResult kind = parse_byte_range(range_header, size, range);
    if (kind == RangeResult::kUnsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    std::uint64_t first = 0, length = size;
    if (kind == RangeResult::kPartial) {
      res.status = 206;
      res.set_header("Content-Range", content_range_header(range, size));
      first = range.first;
      length = range.length();
    } else {
      res.status = 200;
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-store");
    const std::string mime = mime_for_path(path.string());
    if (length == 0) {
      res.set_content("", mime);
      return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(length), mime,
        [file, first, length](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          char buffer[1 << 16];
          std::size_t todo = std::min<std::uint64_t>(want, length - offset);
          std::uint64_t pos = first + offset;
          while (todo > 0) {
            ssize_t n = ::pread(file->fd(), buffer, std::min(todo, sizeof buffer), static_cast<off_t>(pos));
            if (n <= 0) return false;
            if (!sink.write(buffer, static_cast<std::size_t>(n))) return false;
            todo -= static_cast<std::size_t>(n);
            pos += static_cast<std::uint64_t>(n);
          }
          return true;
        });
  });

  if (mode_ == Mode::kFull) {
    const std::string csp = ctx_.config.csp_text("", "");
    svr.Get(R"(/.*)", [this, csp](const httplib::Request& req, httplib::Response& res) {
      ServedAsset a = assets_.serve(req.path);
      res.status = 200;
      res.set_header("Content-Security-Policy", csp);
      res.set_header("Cache-Control", a.is_page ? "no-store" : "max-age=3600");
      res.set_content(*a.body, a.mime);
    });
  }
}

}  // namespace kvdesk
