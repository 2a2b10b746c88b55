// The HTTP server on its own, answering with a small set of routes that are not the log's: what
// it asks of a Service (routes, methods, immediate answers, refusals) and what it tells it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http/errors.h"
#include "server/http/server.h"

namespace velmo::server::testing {
namespace {

enum : int { kNone, kHello, kEcho };

// Two routes: GET /hello answered at once, and /echo/<name>, which also takes a POST and answers
// with what it was given. Records what the server tells it.
class Toy final : public http::Service {
 public:
  int Route(std::string_view path, std::string& param) const override {
    if (path == "/hello") return kHello;
    if (path.starts_with("/echo/")) {
      param = std::string(path.substr(6));
      return kEcho;
    }
    return kNone;
  }
  std::string Allow(int route) const override { return route == kEcho ? "GET, HEAD, POST" : "GET, HEAD"; }
  bool TakesPost(int route) const override { return route == kEcho; }
  bool LargeAnswer(int) const override { return false; }
  bool Immediate(int route) const override { return route == kHello; }

  http::Answer Handle(http::Call& call) override {
    std::unique_lock<std::mutex> lock(mu);
    calls.push_back(call);
    if (call.param == "together") {
      // Held until `gate` such calls wait, so that their workers finish at the same moment.
      if (++atGate % gate == 0) gateCv.notify_all();
      const int round = (atGate - 1) / gate;
      gateCv.wait_for(lock, std::chrono::seconds(30), [&] { return atGate >= (round + 1) * gate; });
    }
    if (call.route == kHello) {
      http::Answer a{200, std::make_shared<const std::string>("hi"), {}, "text/plain", "X-Toy: 1\r\n"};
      return a;
    }
    return http::Answer{200, std::make_shared<const std::string>(call.param + "|" + call.query + "|" + call.body)};
  }
  http::Answer Refusal(int status, const char* code, std::string msg) const override {
    http::Answer a{status, std::make_shared<const std::string>(std::string(code) + ": " + msg)};
    a.code = code;
    return a;
  }
  void Answered(int route, bool post, double) override {
    std::lock_guard<std::mutex> lock(mu);
    answered.push_back(std::to_string(route) + (post ? " post" : ""));
  }
  void Refused(int route, bool post, const http::Answer& a) override {
    std::lock_guard<std::mutex> lock(mu);
    refused.push_back(std::to_string(route) + (post ? " post " : " ") + a.code);
  }
  void ConnectionOpened() override { ++opened; }
  void ConnectionClosed() override { ++closed; }

  std::mutex mu;
  std::condition_variable gateCv;
  int gate = 1, atGate = 0;
  std::vector<http::Call> calls;
  std::vector<std::string> answered, refused;
  std::atomic<int> opened{0}, closed{0};
};

// Sends one request and reads until the server closes the connection.
std::string Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

TEST(HttpServerCore, AnswersWithAnotherSetOfRoutes) {
  Toy toy;
  http::ServerOptions opts;
  opts.threads = 2;
  opts.bodyBytes = 64;
  std::mutex logMu;
  std::vector<std::string> lines;
  opts.logLine = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    lines.push_back(line);
  };
  http::Server server(toy, opts);
  auto port = server.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().msg;
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });

  struct Case {
    const char* name;
    std::string request;
    std::string head;  // the answer's first line
    std::vector<std::string> has;  // further text the answer holds
  };
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"immediate route, its type and extra headers", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", {"Content-Type: text/plain\r\n", "X-Toy: 1\r\n", "Connection: close\r\n\r\nhi"}},
      {"worker route with a path parameter and a query",
       "GET /echo/a%62c?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", {"\r\n\r\nabc|x=1|"}},
      {"post with a body", "POST /echo/p HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 4\r\nConnection: close\r\n\r\nbody",
       "HTTP/1.1 200 OK", {"\r\n\r\np||body"}},
      {"no route", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
       {"not_found: no such path"}},
      {"a method the route does not take", "DELETE /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", {"Allow: GET, HEAD\r\n", "bad_request: this path takes GET, HEAD, not DELETE"}},
      {"post to a route that takes none", "POST /hello HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed", {"Allow: GET, HEAD\r\n"}},
      {"post of another media type", "POST /echo/p HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 415 Unsupported Media Type", {"bad_request: a submission is sent as application/json"}},
      {"post over the body limit", "POST /echo/p HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 65\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", {"too_large: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(*port, c.request);
    EXPECT_TRUE(got.starts_with(c.head + "\r\n")) << got;
    for (const std::string& h : c.has) EXPECT_NE(got.find(h), std::string::npos) << h << " in " << got;
  }

  server.Stop();
  serving.join();

  // The service answered the three requests that reached it, with what the request held.
  ASSERT_EQ(toy.calls.size(), 3u);
  EXPECT_EQ(toy.calls[0].route, kHello);
  EXPECT_EQ(toy.calls[1].param, "abc");
  EXPECT_EQ(toy.calls[1].query, "x=1");
  EXPECT_FALSE(toy.calls[1].post);
  EXPECT_TRUE(toy.calls[2].post);
  EXPECT_EQ(toy.calls[2].body, "body");
  EXPECT_EQ(toy.calls[2].remote, "127.0.0.1");
  // Every request was counted, refusals under their route (0 when there is none) and told apart.
  EXPECT_EQ(toy.answered, (std::vector<std::string>{"1", "2", "2 post", "0", "1", "1", "2 post", "2 post"}));
  EXPECT_EQ(toy.refused, (std::vector<std::string>{"0 not_found", "1 bad_request", "1 bad_request",
                                                    "2 post bad_request", "2 post too_large"}));
  EXPECT_EQ(toy.opened.load(), 8);
  EXPECT_EQ(toy.closed.load(), 8);
  // The request log: client, method, target, status, bytes and time, no time stamp of its own.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(lines[0].starts_with("127.0.0.1 GET /hello 200 2 ")) << lines[0];
  EXPECT_TRUE(lines[3].starts_with("127.0.0.1 GET /nothing 404 ")) << lines[3];
}

// Sends a request on an open connection and reads one answer with a body of `body` bytes.
std::string Ask(int fd, const std::string& request, size_t body) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos && out.size() >= end + 4 + body) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return out;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Many workers finish at the same moment, round after round, on keep-alive connections: each
// connection's next request is read only once the I/O thread has taken its finished answer, so
// an answer whose wake-up was lost would leave its connection hanging.
TEST(HttpServerCore, AnswersFinishedTogetherAreAllTakenRoundAfterRound) {
  constexpr int kClients = 8, kRounds = 20;
  Toy toy;
  toy.gate = kClients;
  http::ServerOptions opts;
  opts.threads = kClients;
  http::Server server(toy, opts);
  auto port = server.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().msg;
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(*port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        for (int r = 0; r < kRounds; ++r) {
          std::string got = Ask(fd, "GET /echo/together HTTP/1.1\r\nHost: x\r\n\r\n", 10);
          if (!got.starts_with("HTTP/1.1 200 OK\r\n") || !got.ends_with("\r\n\r\ntogether||")) break;
          ++answered;
        }
      }
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  server.Stop();
  serving.join();
  EXPECT_EQ(answered.load(), kClients * kRounds);
}

}  // namespace
}  // namespace velmo::server::testing
