// The loopback transport under hostile or careless clients: real program, real
// sockets. Requests are refused before their body is read; slow clients,
// event streams that never read and many clients at once leave the commands
// answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/ServedApp.h"

namespace kvtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain TCP connection to the program, from a chosen loopback address.
class Raw {
 public:
  Raw(int port, const char* from = "127.0.0.1", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  // Reads until the head of an answer has arrived (and `body` more bytes), the
  // connection closes or the time is up; answers what arrived.
  std::string read_answer(std::chrono::milliseconds limit, std::size_t body = 0) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() >= head + 4 + body) return got;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether the server closed the connection within the time.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

class TransportLimits : public ::testing::Test {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(app.port()); }
  // A cheap command through a fresh client; answers whether it came back in time.
  bool command_answers(std::chrono::seconds limit = 10s) {
    httplib::Client c("127.0.0.1", app.port());
    c.set_read_timeout(limit.count(), 0);
    c.set_connection_timeout(limit.count(), 0);
    auto res =
        c.Post("/invoke/get_remembered_email", {{"Authorization", "Bearer " + app.token()}}, "{}", "application/json");
    return res && res->status == 200 && res->body == R"({"ok":true,"value":"None"})";
  }

  TempDir tmp;
  ServedApp app{tmp.path()};
};

TEST_F(TransportLimits, RequestsAreRefusedBeforeTheirBodyIsRead) {
  // Each head announces a body that is never sent: the answer must come from
  // the head alone.
  const std::string token = app.token();
  const struct {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"no token", "Content-Length: 104857600\r\n", 401},
      {"a wrong token", "Authorization: Bearer " + std::string(64, '0') + "\r\nContent-Length: 104857600\r\n", 401},
      {"a foreign origin",
       "Authorization: Bearer " + token + "\r\nOrigin: http://evil.example\r\nContent-Length: 104857600\r\n", 403},
      {"a body over the limit", "Authorization: Bearer " + token + "\r\nContent-Length: 134217729\r\n", 413},
      {"a body of unknown length", "Authorization: Bearer " + token + "\r\nTransfer-Encoding: chunked\r\n", 411},
  };
  for (const auto& c : cases) {
    Raw raw(app.port());
    ASSERT_TRUE(raw.connected());
    raw.send("POST /invoke/get_all_accounts HTTP/1.1\r\nHost: " + host() + "\r\n" + c.head + "\r\n");
    const std::string answer = raw.read_answer(5s);
    EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
  }
  Raw foreign_host(app.port());
  foreign_host.send(
      "POST /invoke/get_all_accounts HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 104857600\r\n\r\n");
  EXPECT_EQ(status_of(foreign_host.read_answer(5s)), 403);

  // A body at the limit is read and answered.
  const std::string frame(64, 'A');
  Raw fine(app.port());
  const std::string body = R"({"email":")" + frame + "\"}";
  fine.send("POST /invoke/get_remembered_email HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(status_of(fine.read_answer(10s)), 200);
}

TEST_F(TransportLimits, SlowClientsDoNotHoldTheCommands) {
  // 50 clients that send their request head one line every two seconds.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Raw>(app.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("POST /invoke/get_all_accounts HTTP/1.1\r\nHost: " + host() + "\r\n");
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done) {
      for (auto& s : slow) s->send("X-Slow: 1\r\n");
      for (int k = 0; k < 20 && !done; ++k) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  int answered = 0;
  for (int k = 0; k < 10; ++k) answered += command_answers(5s) ? 1 : 0;
  done = true;
  dribble.join();
  EXPECT_EQ(answered, 10);
}

TEST_F(TransportLimits, EventStreamsThatNeverReadDoNotHoldTheCommands) {
  // 48 pages listen to "main" and never read what they are sent.
  std::vector<std::unique_ptr<Raw>> streams;
  for (int i = 0; i < 48; ++i) {
    streams.push_back(std::make_unique<Raw>(app.port(), "127.0.0.1", 4096));
    ASSERT_TRUE(streams.back()->connected());
    streams.back()->send("GET /events?label=main&token=" + app.token() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);
  // Events for them: each report window announced to "main" (large ones, so
  // the streams' buffers fill up).
  const std::string long_path = "/data/" + std::string(64 * 1024, 's') + ".csv";
  httplib::Client c("127.0.0.1", app.port());
  c.set_read_timeout(10, 0);
  int answered = 0;
  for (int k = 0; k < 100; ++k) {
    auto res = c.Post("/invoke/open_report_window", {{"Authorization", "Bearer " + app.token()}},
                      nlohmann::json{{"path", long_path}}.dump(), "application/json");
    answered += res && res->status == 200 ? 1 : 0;
  }
  EXPECT_EQ(answered, 100);
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(command_answers(5s));
}

TEST_F(TransportLimits, TwoHundredClientsAtOnceAreAllServed) {
  // Each client keeps its connection and asks every 200 ms for four seconds,
  // as pages do.
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", app.port());
      c.set_keep_alive(true);
      c.set_read_timeout(5, 0);
      c.set_connection_timeout(5, 0);
      const auto end = Clock::now() + 4s;
      while (Clock::now() < end) {
        auto res = c.Post("/invoke/get_remembered_email", {{"Authorization", "Bearer " + app.token()}}, "{}",
                          "application/json");
        (res && res->status == 200 ? ok : failed)++;
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(ok.load(), 200 * 10);
}

TEST_F(TransportLimits, OneClientAddressCannotTakeEveryConnection) {
  // 256 idle connections from one address fill its share.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<Raw>(app.port(), "127.0.0.1"));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(300ms);
  Raw more(app.port(), "127.0.0.1");
  more.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_TRUE(more.closed_within(5s)) << "a connection beyond the address's share is closed";

  // Another address still gets in.
  Raw other(app.port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(status_of(other.read_answer(5s)), 200);

  idle.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(command_answers(5s));
}

TEST_F(TransportLimits, AKeptAliveConnectionCarriesABoundedNumberOfRequests) {
  Raw raw(app.port());
  ASSERT_TRUE(raw.connected());
  const std::string body = "{}";
  const std::string request = "POST /invoke/get_remembered_email HTTP/1.1\r\nHost: " + host() +
                              "\r\nAuthorization: Bearer " + app.token() + "\r\nContent-Length: 2\r\n\r\n" + body;
  const std::string expected_body = R"({"ok":true,"value":"None"})";
  int served = 0;
  std::string last;
  for (int i = 0; i < 1100; ++i) {
    if (!raw.send(request)) break;
    last = raw.read_answer(5s, expected_body.size());
    if (status_of(last) != 200) break;
    ++served;
    if (last.find("Connection: close") != std::string::npos) break;
  }
  EXPECT_EQ(served, 1000);
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(raw.closed_within(5s));
}

}  // namespace
}  // namespace kvtest
