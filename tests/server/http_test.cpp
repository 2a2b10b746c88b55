// The log server's HTTP layer against hostile and odd clients: the request reader on its own
// (a table of inputs), then a real server on loopback spoken to through raw sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../bench/fill_store.h"
#include "base/text.h"
#include "fixture.h"
#include "json/json.h"
#include "server/daemon/daemon.h"
#include "server/http/parser.h"
#include "server/store/sqlite_store.h"

namespace velmo::server::testing {
namespace {

using http::Parser;

// --- The request reader ---

struct ParseCase {
  const char* name;
  std::string input;
  int status;  // 0: a complete request
  std::string method = "", target = "", body = "";
  bool keepAlive = true;
  std::string rest = "";  // bytes left after the request
};

// Feeds the input whole, or one byte at a time; the outcome must not depend on how it arrives.
struct Outcome {
  int status = -1;  // -1: still waiting for bytes
  http::Request req;
  std::string rest;
};

Outcome ParseAll(const std::string& input, bool byteByByte, http::Limits limits = {}) {
  Parser p(limits);
  Outcome o;
  std::string_view in(input);
  while (true) {
    std::string_view piece = byteByByte ? in.substr(0, 1) : in;
    const size_t before = piece.size();
    Parser::Step s = p.Feed(piece);
    in.remove_prefix(before - piece.size());
    if (s == Parser::Step::kFail) {
      o.status = p.status();
      return o;
    }
    if (s == Parser::Step::kDone) {
      o.status = 0;
      o.req = p.request();
      o.rest = std::string(in);
      return o;
    }
    if (s == Parser::Step::kMore && in.empty()) return o;
  }
}

TEST(HttpParser, TableOfRequests) {
  const std::string big(70000, 'a');
  std::string manyFields = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  manyFields += "\r\n";
  const ParseCase cases[] = {
      {"plain get", "GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET", "/api/v1/log-key"},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, "GET", "/", "", false},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, "GET", "/", "", true},
      {"connection close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, close\r\n\r\n", 0, "GET", "/", "", false},
      {"blank line before", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET", "/"},
      {"length body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET", 0, "POST", "/p", "hello", true, "GET"},
      {"same length twice", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nhi", 0, "POST", "/p", "hi"},
      {"length list of one value", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\nhi", 0, "POST", "/p", "hi"},
      {"chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\nX-T: 1\r\n\r\nX",
       0, "POST", "/p", "hello!", true, "X"},
      {"chunked upper-case hex", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", 0,
       "POST", "/p", "0123456789"},
      {"value blanks trimmed", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length:   0 \t\r\n\r\n", 0, "GET", "/"},
      {"bare lf in head", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"bare cr in head", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", 400},
      {"nul in head", std::string("GET / HTTP/1.1\r\nHost: \0\r\n\r\n", 27), 400},
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"two spaces in request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // Targets: a path, or an http(s) URI whose path and query are taken.
      {"absolute form", "GET http://x/api/v1/log-key?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET", "/api/v1/log-key?a=1"},
      {"absolute form without a path", "GET http://x:7400 HTTP/1.1\r\nHost: y\r\n\r\n", 0, "GET", "/"},
      {"absolute form, query only", "GET HTTPS://[::1]:7400?q=1 HTTP/1.1\r\nHost: y\r\n\r\n", 0, "GET", "/?q=1"},
      {"absolute form of another scheme", "GET ftp://x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute form with user information", "GET http://u:p@x/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute form without a host", "GET http:///api/v1/log-key HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute form with a fragment", "GET http://x/p#f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target neither path nor uri", "GET api/v1/log-key HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // Host: exactly one in HTTP/1.1, at most one in HTTP/1.0, and a valid authority.
      {"no host in http/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"no host in http/1.1, absolute form", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"host twice", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"same host twice", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400},
      {"host twice in http/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"host list", "GET / HTTP/1.1\r\nHost: x, y\r\n\r\n", 400},
      {"host with a path", "GET / HTTP/1.1\r\nHost: x/y\r\n\r\n", 400},
      {"host with user information", "GET / HTTP/1.1\r\nHost: u@x\r\n\r\n", 400},
      {"host with a bad port", "GET / HTTP/1.1\r\nHost: x:80a\r\n\r\n", 400},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, "GET", "/"},
      {"host with a port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:7400\r\n\r\n", 0, "GET", "/"},
      {"ipv6 host", "GET / HTTP/1.1\r\nHost: [::1]:7400\r\n\r\n", 0, "GET", "/"},
      {"no host in http/1.0", "GET / HTTP/1.0\r\n\r\n", 0, "GET", "/", "", false},
      {"control byte in target", "GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"http/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
      {"not a version", "GET / HTTP/1.1x\r\n\r\n", 400},
      {"differing lengths", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"differing length list", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!", 400},
      {"signed length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", 400},
      {"empty length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 400},
      {"length and chunked", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in http/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip coding", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"gzip then chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunked twice", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"expectation other than continue", "POST /p HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
      {"declared length over the limit", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000000\r\n\r\n", 413},
      {"length of many digits", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"chunk over the limit", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", 413},
      {"chunk size of many digits", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\n", 413},
      {"chunk size not hex", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", 400},
      {"bare lf in chunk line", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\na\r\n0\r\n\r\n", 400},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"too many fields", manyFields, 431},
      {"trailers over the limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + big + "\r\n\r\n", 431},
  };
  for (const ParseCase& c : cases) {
    for (bool byByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byByte ? " (byte by byte)" : ""));
      Outcome o = ParseAll(c.input, byByte);
      ASSERT_EQ(o.status, c.status);
      if (c.status != 0) continue;
      EXPECT_EQ(o.req.method, c.method);
      EXPECT_EQ(o.req.target, c.target);
      EXPECT_EQ(o.req.body, c.body);
      EXPECT_EQ(o.req.keepAlive, c.keepAlive);
      EXPECT_EQ(o.rest, c.rest);
    }
  }
}

// What arrives is counted as it arrives: an endless header line or body is refused once it
// passes the limit, without waiting for an end that never comes.
TEST(HttpParser, EndlessInputIsRefusedAtTheLimit) {
  struct Case {
    const char* name;
    std::string head;
    char filler;
    int status;
    size_t limit;
  } cases[] = {
      {"header line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: ", 'a', 431, 64u << 10},
      {"many small fields", "GET / HTTP/1.1\r\nHost: x\r\n", 'x', 431, 64u << 10},
      {"length body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 'a', 0, 1u << 20},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 'c', 413, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p;
    std::string_view head(c.head);
    Parser::Step s = p.Feed(head);
    size_t sent = c.head.size();
    std::string block;
    if (c.filler == 'x') {
      for (int i = 0; block.size() < 8192; ++i) block += "X-" + std::to_string(i) + ": 1\r\n";
    } else if (c.filler == 'c') {
      for (int i = 0; i < 1024; ++i) block += "400\r\n" + std::string(1024, 'b') + "\r\n";
    } else {
      block.assign(8192, c.filler);
    }
    while (sent < 8 * c.limit && s != Parser::Step::kFail && s != Parser::Step::kDone) {
      std::string_view in(block);
      do {
        s = p.Feed(in);
      } while (s == Parser::Step::kHead);
      sent += block.size() - in.size();
    }
    if (c.status == 0) {
      EXPECT_EQ(s, Parser::Step::kDone);  // exactly at the limit is fine
    } else {
      ASSERT_EQ(s, Parser::Step::kFail);
      EXPECT_EQ(p.status(), c.status);
      // The verdict came within the limit plus one block (for chunked, plus its framing).
      EXPECT_LE(sent, 2 * c.limit + (64u << 10) + block.size());
    }
  }
}

TEST(HttpParser, QueryAndMediaType) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(http::ParseQuery("start=1&limit=2"), (P{{"start", "1"}, {"limit", "2"}}));
  EXPECT_EQ(http::ParseQuery("ref=a%2Bb+c%3A1&&dry_run"), (P{{"ref", "a+b c:1"}, {"dry_run", ""}}));
  EXPECT_EQ(http::ParseQuery("x=%zz%4"), (P{{"x", "%zz%4"}}));
  EXPECT_EQ(http::ParseQuery("=1&a=b=c"), (P{{"a", "b=c"}}));
  EXPECT_EQ(http::PercentDecode("/api/v1/keys/k%5Fa+b", false), "/api/v1/keys/k_a+b");
  EXPECT_EQ(http::MediaType(" Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(http::MediaType("application/x-www-form-urlencoded"), "application/x-www-form-urlencoded");
}

// --- A real server, raw sockets ---

struct Answer {
  int status = 0;
  std::map<std::string, std::string> fields;  // lower-case names
  std::string body;
  std::string code() const {
    auto v = json::Parse(body);
    std::string c;
    if (v) (void)json::Get(*v, "code", c);
    return c;
  }
  std::string error() const {
    auto v = json::Parse(body);
    std::string e;
    if (v) (void)json::Get(*v, "error", e);
    return e;
  }
};

// A client socket that sends exactly what a test writes.
class Raw {
 public:
  // receiveBuffer: a small kernel buffer (set before connecting), for a client that reads slowly.
  explicit Raw(int port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next answer (a 100 Continue counts as one), or nothing when the connection ends or
  // nothing comes within the time.
  std::optional<Answer> Read(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a;
        std::string head = buf_.substr(0, end);
        a.status = std::atoi(head.substr(9, 3).c_str());
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos) {
          size_t next = head.find("\r\n", pos + 2);
          std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
          size_t colon = line.find(':');
          if (colon != std::string::npos) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            a.fields[Lower(line.substr(0, colon))] = v == std::string::npos ? std::string() : line.substr(v);
          }
          pos = next;
        }
        size_t length = a.fields.count("content-length") ? std::stoul(a.fields["content-length"]) : 0;
        if (head_ || a.status == 100) length = 0;
        if (buf_.size() >= end + 4 + length) {
          a.body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return a;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // The server closed the connection (end of stream or reset) within the time; bytes that
  // arrive meanwhile are dropped.
  bool Closed(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    buf_.clear();
    while (Fill(deadline)) buf_.clear();
    return eof_;
  }

  // Reads up to n bytes that arrive within the time; false once the connection has ended.
  bool Take(size_t n, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    std::string b(n, '\0');
    ssize_t got = recv(fd_, b.data(), n, 0);
    if (got <= 0) return false;
    return true;
  }

  void ExpectHeadOnly(bool on) { head_ = on; }
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[65536];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false, head_ = false;
};

// A log server in this process with the HTTP options a test needs, over a log of that many
// entries (tag statements of about 6 KB each).
class Logd {
 public:
  explicit Logd(HttpOptions ho = {}, uint64_t entries = 0) {
    auto store = OpenSQLite(dir_ / "log.db");
    if (!store) std::abort();
    store_ = std::move(*store);
    if (entries > 0 && !bench::FillStore(*store_, entries, LogKey(), Alice().signing[0])) std::abort();
    SequencerOptions so;
    so.refreshSeconds = 0;
    auto seq = Sequencer::Open(*store_, LogKey(), so);
    if (!seq) std::abort();
    seq_ = std::move(*seq);
    http_ = std::make_unique<HttpServer>(*seq_, ho);
    auto port = http_->Bind("127.0.0.1", 0);
    if (!port) std::abort();
    port_ = *port;
    thread_ = std::thread([this] { served_ = http_->Serve(); });
  }
  ~Logd() {
    http_->Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Sequencer> seq_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  Status served_;
  int port_ = 0;
};

std::string Get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + more + "\r\n";
}

std::string Post(const std::string& target, const std::string& body, const std::string& more = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + more +
         "\r\n" + body;
}

struct LogdRawHttp : ::testing::Test {
  Logd logd;
};

TEST_F(LogdRawHttp, AnswersCarryTheirHeaders) {
  Raw c(logd.port());
  ASSERT_TRUE(c.Send(Get("/api/v1/log-key")));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->fields["content-type"], "application/json");
  EXPECT_EQ(a->fields["x-content-type-options"], "nosniff");
  EXPECT_EQ(a->fields["cache-control"], "no-store");
  EXPECT_NE(a->body.find("\"key_id\""), std::string::npos) << a->body;
  // HEAD: the same head, no body.
  ASSERT_TRUE(c.Send("HEAD /api/v1/log-key HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.ExpectHeadOnly(true);
  auto h = c.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->fields["content-length"], std::to_string(a->body.size()));
  c.ExpectHeadOnly(false);
  ASSERT_TRUE(c.Send(Get("/api/v1/checkpoint")));
  auto cp = c.Read();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->status, 404);
  EXPECT_EQ(cp->code(), "empty");
  // The client's "Connection: close", and HTTP/1.0 without keep-alive, end the connection.
  for (const char* request : {"GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /api/v1/entries HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    Raw d(logd.port());
    ASSERT_TRUE(d.Send(request));
    auto a = d.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->fields["connection"], "close");
    EXPECT_TRUE(d.Closed());
  }
}

// Refusals that end the connection, each before the rest of the request is read.
TEST_F(LogdRawHttp, OversizedRequestsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;
  } cases[] = {
      {"endless header line", "GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a'), 431,
       "bad_request"},
      {"declared length of 2 GB", "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000000\r\n\r\n",
       413, "too_large"},
      {"conflicting lengths", "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400, "bad_request"},
      {"length and chunked",
       "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "bad_request"},
      {"unknown path with a body", "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 404,
       "not_found"},
      {"unknown path with a body over the limit",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413, "too_large"},
      {"a known path with another method and a body",
       "PUT /api/v1/entries HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 405, "bad_request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->code(), k.code) << a->body;
    EXPECT_EQ(a->fields["connection"], "close");
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(LogdRawHttp, ChunkedBodyOverTheLimitIsRefusedBeforeItEnds) {
  Raw c(logd.port());
  ASSERT_TRUE(c.Send("POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // A body of 4 MiB is announced chunk by chunk; the answer comes after the first MiB.
  const std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
  size_t sent = 0;
  while (sent < (1u << 20) + (128u << 10) && c.Send(chunk)) sent += 65536;
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->code(), "too_large");
  EXPECT_EQ(a->error(), "a request body is limited to 1048576 bytes");
  EXPECT_TRUE(c.Closed());
}

// A body sent with a GET, even late, is read and dropped: it never becomes a request of its own.
TEST_F(LogdRawHttp, GetBodyIsNeverASecondRequest) {
  const std::string smuggled = Get("/api/v1/keys/k_smuggled");
  Raw c(logd.port());
  ASSERT_TRUE(c.Send("GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                     "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.Send(smuggled));
  ASSERT_TRUE(c.Send(Get("/api/v1/checkpoint")));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->code(), "empty") << "the GET's body was taken as a request: " << second->body;
  EXPECT_FALSE(c.Read(300)) << "one answer too many";
}

TEST_F(LogdRawHttp, PipelinedRequestsAreAnsweredInOrder) {
  Raw c(logd.port());
  ASSERT_TRUE(c.Send(Get("/api/v1/log-key") + Get("/api/v1/checkpoint") + Get("/api/v1/keys/k_nobody") +
                     Get("/api/v1/entries?start=x") + Get("/nowhere")));
  const std::pair<int, const char*> want[] = {
      {200, ""}, {404, "empty"}, {404, "unknown_key"}, {400, "bad_request"}, {404, "not_found"}};
  for (const auto& [status, code] : want) {
    auto a = c.Read();
    ASSERT_TRUE(a) << status << " " << code;
    EXPECT_EQ(a->status, status);
    if (*code) {
      EXPECT_EQ(a->code(), code);
    }
  }
}

TEST_F(LogdRawHttp, KnownPathsWithAnotherMethodGet405) {
  struct Case {
    std::string request;
    const char* allow;
  } cases[] = {
      {"PUT /api/v1/log-key HTTP/1.1\r\nHost: x\r\n\r\n", "GET, HEAD"},
      {"DELETE /api/v1/entries HTTP/1.1\r\nHost: x\r\n\r\n", "GET, HEAD, POST"},
      {"POST /api/v1/lookup?ref=a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "GET, HEAD"},
      {"OPTIONS /api/v1/keys/k_abc HTTP/1.1\r\nHost: x\r\n\r\n", "GET, HEAD"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 405);
    EXPECT_EQ(a->fields["allow"], k.allow);
    EXPECT_EQ(a->code(), "bad_request");
  }
}

TEST_F(LogdRawHttp, SubmissionQueryAndContentType) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;
    const char* error;
  } cases[] = {
      {"empty dry_run", Post("/api/v1/entries?dry_run=", "{}"), 400, "bad_request", "dry_run must be 1 or 0"},
      {"dry_run without a value", Post("/api/v1/entries?dry_run", "{}"), 400, "bad_request", "dry_run must be 1 or 0"},
      {"dry_run yes", Post("/api/v1/entries?dry_run=yes", "{}"), 400, "bad_request", "dry_run must be 1 or 0"},
      {"form body", Post("/api/v1/entries", std::string(9000, 'a'), "Content-Type: application/x-www-form-urlencoded\r\n"),
       415, "bad_request", "a submission is sent as application/json, not \"application/x-www-form-urlencoded\""},
      {"text body", Post("/api/v1/entries", "{}", "Content-Type: text/plain\r\n"), 415, "bad_request",
       "a submission is sent as application/json, not \"text/plain\""},
      // JSON, with or without parameters, and no type at all reach the envelope checks.
      {"json with charset", Post("/api/v1/entries", "{}", "Content-Type: application/json; charset=utf-8\r\n"), 400,
       "bad_envelope", nullptr},
      {"no content type", Post("/api/v1/entries?dry_run=0", "{}"), 400, "bad_envelope", nullptr},
      {"dry run", Post("/api/v1/entries?dry_run=true", "{}"), 400, "bad_envelope", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Raw c(logd.port());  // a refusal before the body ends its connection
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->code(), k.code);
    if (k.error) {
      EXPECT_EQ(a->error(), k.error);
    }
  }
  Raw d(logd.port());
  ASSERT_TRUE(d.Send("POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = d.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(d.Send("{}"));
  auto a = d.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->code(), "bad_envelope");
}

// Many connections that send a request a byte at a time hold no thread: an ordinary client is
// still answered, by a server with only two workers.
TEST(LogdRawHttpSlow, TricklingConnectionsDoNotStopOthers) {
  HttpOptions ho;
  ho.threads = 2;
  ho.connectionsPerAddress = 0;
  Logd logd(ho);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Raw>(logd.port()));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->Send("POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  }
  for (int round = 0; round < 3; ++round) {
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(Get("/api/v1/log-key")));
    auto a = c.Read(5000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    for (auto& s : slow) s->Send("\"");
  }
}

TEST(LogdRawHttpSlow, RequestMustArriveWithinItsDeadline) {
  HttpOptions ho;
  ho.requestSeconds = 1;
  Logd logd(ho);
  Raw c(logd.port());
  const std::string request = Get("/api/v1/log-key");
  std::optional<Answer> a;
  for (size_t i = 0; i < request.size() && !a; ++i) {
    if (!c.Send(request.substr(i, 1))) break;
    a = c.Read(250);  // a byte every quarter second: never silent long, never done in time
  }
  ASSERT_TRUE(a) << "the trickler was never cut off";
  EXPECT_EQ(a->status, 408);
  EXPECT_TRUE(c.Closed());
}

TEST(LogdRawHttpSlow, ConnectionsPerAddressAreLimited) {
  HttpOptions ho;
  ho.connectionsPerAddress = 3;
  Logd logd(ho);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(logd.port()));
    ASSERT_TRUE(held.back()->Send(Get("/api/v1/log-key")));
    ASSERT_TRUE(held.back()->Read());
  }
  Raw extra(logd.port());
  auto a = extra.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->code(), "unavailable");
  held.pop_back();
  // Once one is closed, a new one is taken.
  for (int i = 0; i < 50; ++i) {
    Raw again(logd.port());
    if (again.Send(Get("/api/v1/log-key"))) {
      auto b = again.Read();
      if (b && b->status == 200) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "a freed place was not given again";
}

TEST(LogdRawHttpSlow, ConnectionsPerAddressFlag) {
  auto dflt = ParseArgs({});
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->connectionsPerAddress, 64u);
  auto none = ParseArgs({"--connections-per-address", "0"});
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_EQ(none->connectionsPerAddress, 0u);
  EXPECT_FALSE(ParseArgs({"--connections-per-address", "many"}));
  EXPECT_FALSE(ParseArgs({"--connections-per-address", "2000000"}));
}


// The Host rules and the absolute form, through the server: a refusal ends the connection, a
// request in absolute form is routed on its path.
TEST_F(LogdRawHttp, HostRulesAndTheAbsoluteForm) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"absolute form", "GET http://127.0.0.1/api/v1/log-key HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"absolute form with a query", "GET HTTP://x:7400/api/v1/entries?start=0&limit=1 HTTP/1.1\r\nHost: y\r\n\r\n", 200},
      {"absolute form of an unknown path", "GET http://x/nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"no host", "GET /api/v1/log-key HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"two hosts in http/1.0", "GET /api/v1/log-key HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"no host in http/1.0", "GET /api/v1/log-key HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status) << a->body;
    if (k.status == 400) {
      EXPECT_EQ(a->code(), "bad_request");
      EXPECT_EQ(a->fields["connection"], "close");
      EXPECT_TRUE(c.Closed());
    }
  }
}

// A client that sends a large body as fast as it can, and reads only once it has sent it all,
// still gets the 413 and a clean end of the stream, not a reset that would destroy the answer.
TEST_F(LogdRawHttp, FastSenderRefusedInMidBodyGetsTheRefusal) {
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    Raw c(logd.port());
    // With a length, the refusal comes at the head: the body follows all the same.
    ASSERT_TRUE(c.Send(chunked ? "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               : "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n"));
    const std::string chunk =
        chunked ? "10000\r\n" + std::string(65536, 'x') + "\r\n" : std::string(65536, 'x');
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(c.Send(chunk)) << "cut off after " << i << " blocks of 64 KiB";
    auto a = c.Read();
    ASSERT_TRUE(a) << "the refusal was lost";
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->code(), "too_large");
    EXPECT_TRUE(c.Closed());
  }
}

// Submission bodies being read share a budget: once it is taken, a submission is refused with 503
// before its body is read, and the room comes back when a body is done with.
TEST(LogdRawHttpSlow, BodiesInFlightHaveABudget) {
  HttpOptions ho;
  ho.bodyBudgetBytes = 3u << 20;
  Logd logd(ho);
  const std::string head = "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Raw>(logd.port()));
    ASSERT_TRUE(holders.back()->Send(head + std::string(1000000, '{')));
  }
  const std::string requests[] = {head, "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  Post("/api/v1/entries", "{}")};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 80));
    // The holders' heads may still be on their way: the refusal comes once they are read.
    std::optional<Answer> a;
    for (int tries = 0; tries < 100; ++tries) {
      Raw c(logd.port());
      ASSERT_TRUE(c.Send(request));
      a = c.Read();
      ASSERT_TRUE(a);
      if (a->status == 503) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->code(), "unavailable");
    EXPECT_EQ(a->error(), "the server is receiving too many submissions at once; try again later");
  }
  // Reads are not affected.
  Raw reader(logd.port());
  ASSERT_TRUE(reader.Send(Get("/api/v1/log-key")));
  auto key = reader.Read();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 200);
  // A holder goes away: its room is given to the next submission.
  holders.pop_back();
  for (int tries = 0; tries < 100; ++tries) {
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(Post("/api/v1/entries", "{}")));
    auto a = c.Read();
    ASSERT_TRUE(a);
    if (a->status == 400) {
      EXPECT_EQ(a->code(), "bad_envelope");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the room of a closed connection was not given back";
}

// Unfinished heads have a budget in all: beyond it a large head is refused with 503, while an
// ordinary request is still read and answered.
TEST(LogdRawHttpSlow, UnfinishedHeadsHaveABudget) {
  HttpOptions ho;
  ho.headBudgetBytes = 256u << 10;
  Logd logd(ho);
  const std::string partial = "GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a');
  std::vector<std::unique_ptr<Raw>> holders;
  std::optional<Answer> refused;
  for (int i = 0; i < 40 && !refused; ++i) {
    holders.push_back(std::make_unique<Raw>(logd.port()));
    ASSERT_TRUE(holders.back()->Send(partial));
    for (auto& h : holders) {
      auto a = h->Read(i < 10 ? 20 : 200);
      if (a) {
        refused = a;
        break;
      }
    }
  }
  ASSERT_TRUE(refused) << "forty unfinished heads of 60 KB were all kept";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->code(), "unavailable");
  EXPECT_EQ(refused->error(), "the server is receiving too many requests at once; try again later");
  Raw c(logd.port());
  ASSERT_TRUE(c.Send(Get("/api/v1/log-key")));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

std::string EntriesRequest(int start) {
  return Get("/api/v1/entries?start=" + std::to_string(start) + "&limit=1000");
}

// Clients that ask for a large page and never read it: one buffer serves all who asked for the
// same page; answers not yet taken have a budget, beyond which reads of pages get 503 while the
// log key is still answered; a fresh client is served once the answers are gone.
TEST(LogdRawHttpSlow, UnreadAnswersAreSharedAndHaveABudget) {
  HttpOptions ho;
  ho.answerBudgetBytes = 16u << 20;  // two pages of 1000 entries (about 7 MB each)
  ho.connectionsPerAddress = 0;
  Logd logd(ho, 1010);
  std::vector<std::unique_ptr<Raw>> sleepers;
  auto sleeper = [&](int start) {
    sleepers.push_back(std::make_unique<Raw>(logd.port(), 4096));
    ASSERT_TRUE(sleepers.back()->Send(EntriesRequest(start) + EntriesRequest(start)));
  };
  // Twenty clients of one page hold one page: a reader of another page is still served.
  for (int i = 0; i < 20; ++i) sleeper(1);
  for (int round = 0; round < 5; ++round) {
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(EntriesRequest(2)));
    auto a = c.Read();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << "round " << round << ": " << a->body;
    EXPECT_GT(a->body.size(), 5u << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Two more pages that nobody reads: the budget is spent.
  sleeper(3);
  sleeper(4);
  std::optional<Answer> refused;
  for (int tries = 0; tries < 100 && !(refused && refused->status == 503); ++tries) {
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(EntriesRequest(5)));
    refused = c.Read();
    ASSERT_TRUE(refused);
    if (refused->status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->code(), "unavailable");
  EXPECT_EQ(refused->error(), "the server holds too many answers not yet read; try again later");
  {
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(Get("/api/v1/log-key") + Get("/api/v1/entries?start=0&limit=1")));
    for (int i = 0; i < 2; ++i) {
      auto a = c.Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, i == 0 ? 200 : 503);
    }
  }
  // The sleepers leave: their answers are dropped and pages are served again.
  sleepers.clear();
  for (int tries = 0; tries < 100; ++tries) {
    Raw c(logd.port());
    ASSERT_TRUE(c.Send(EntriesRequest(5)));
    auto a = c.Read();
    ASSERT_TRUE(a);
    if (a->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the memory of closed connections' answers was not given back";
}

// A client that takes its answer slower than the floor is cut off; one that reads at once is not.
TEST(LogdRawHttpSlow, SlowReaderIsCutOff) {
  HttpOptions ho;
  ho.slowReadSeconds = 1;
  ho.slowReadBytesPerSecond = 1u << 20;
  Logd logd(ho, 1001);
  Raw fast(logd.port());
  ASSERT_TRUE(fast.Send(EntriesRequest(0) + EntriesRequest(1)));
  for (int i = 0; i < 2; ++i) {
    auto a = fast.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  Raw slow(logd.port(), 4096);
  ASSERT_TRUE(slow.Send(EntriesRequest(1)));
  // 1 KiB every tenth of a second: it never stops, but it is far below the floor.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) {
    open = slow.Take(1024, 100);
    if (open) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(open) << "the slow reader was never cut off";
}

TEST(LogdRawHttpSlow, MemoryFlags) {
  auto dflt = ParseArgs({});
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->bodyMemoryMiB, 128u);
  EXPECT_EQ(dflt->answerMemoryMiB, 128u);
  EXPECT_EQ(dflt->minReadRate, 1024u);
  auto set = ParseArgs({"--body-memory", "16", "--answer-memory=32", "--min-read-rate", "0"});
  ASSERT_TRUE(set) << set.error().msg;
  EXPECT_EQ(set->bodyMemoryMiB, 16u);
  EXPECT_EQ(set->answerMemoryMiB, 32u);
  EXPECT_EQ(set->minReadRate, 0u);
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--body-memory", "0"}, {"--answer-memory", "0"}, {"--body-memory", "2000000"}, {"--min-read-rate", "x"}}) {
    auto r = ParseArgs(bad);
    EXPECT_FALSE(r) << bad[0] << " " << bad[1];
  }
  EXPECT_EQ(ParseArgs({"--body-memory", "0"}).error().msg, "flag --body-memory is in MiB and must be from 1 to 1048576");
}
}  // namespace
}  // namespace velmo::server::testing
