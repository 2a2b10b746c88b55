#include "server/http/server.h"

#include <pthread.h>
#include <signal.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "server/http/errors.h"
#include "server/http/parser.h"

namespace velmo::server::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64u << 10;     // one read from a socket
constexpr size_t kOutHigh = 64u << 10;       // unsent answer bytes above which a connection is not read
constexpr size_t kCopyBody = 16u << 10;      // bodies up to this size go out in one piece with the head
constexpr size_t kHeadFree = 16u << 10;      // a connection's head memory that the heads' budget never refuses
// After a refusal the client may still be sending: its write side is shut (the answer ends with
// a FIN) and its bytes are read and dropped for a while, so that the kernel does not answer them
// with a reset that destroys the refusal in flight. The drop ends when the client closes, after
// kLingerQuiet of silence, after kLinger in all, or after kLingerBytes.
constexpr auto kLinger = std::chrono::seconds(30);
constexpr auto kLingerQuiet = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64u << 20;
// Memory freed after a burst (bodies, answers) is given back to the system once what is held has
// fallen to half of a peak of at least kTrimPeak, at most once every kTrimEvery.
constexpr size_t kTrimPeak = 32u << 20;
constexpr auto kTrimEvery = std::chrono::seconds(1);
constexpr auto kSweep = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(5);  // for answers still being written at a stop

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 304: return "Not Modified";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

std::string AnswerHead(int status, size_t length, const std::string& allow, bool close,
                       const char* type = "application/json", const char* headers = nullptr,
                       const std::string& etag = "", int64_t retryAfter = 0) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  h += etag.empty() ? "Cache-Control: no-store\r\n"
                    : "Cache-Control: public, max-age=31536000, immutable\r\nETag: " + etag + "\r\n";
  if (status != 304) h += "Content-Length: " + std::to_string(length) + "\r\nContent-Type: " + type + "\r\n";
  h += "X-Content-Type-Options: nosniff\r\n";
  if (headers) h += headers;
  if (!allow.empty()) h += "Allow: " + allow + "\r\n";
  if (retryAfter > 0) h += "Retry-After: " + std::to_string(retryAfter) + "\r\n";
  h += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return h;
}

// Request targets in the log: printable ASCII only, cut to a sensible length.
std::string Printable(std::string_view s) {
  if (s.empty()) return "-";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s.substr(0, 512)) {
    if (ch > ' ' && ch < 0x7f) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  if (s.size() > 512) out += "...";
  return out;
}

// What the per-address limit counts by: an IPv4 address, or an IPv6 address's /64 network (one
// client commonly holds a whole /64).
void AddressOf(const sockaddr_storage& sa, std::string& shown, std::string& key) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    shown = key = text;
    return;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  shown = text;
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    char v4[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], v4, sizeof v4);
    key = v4;
    return;
  }
  key = "v6:" + std::string(reinterpret_cast<const char*>(in6->sin6_addr.s6_addr), 8);
}

// A request handed to a worker.
struct Job {
  uint64_t conn = 0;
  Call call;
  std::string method, target;
  Clock::time_point start;
  // direct: the connection has nothing else to send, so the worker writes the answer to fd itself
  // (the I/O thread keeps fd open and touches none of it until the job is done).
  bool direct = false, headOnly = false, close = false;
  int fd = -1;
  size_t bodyHeld = 0;  // of the bodies' budget, given back once the request is served
};

struct Done {
  uint64_t conn = 0;
  Answer answer;
  bool direct = false, close = false;
  std::shared_ptr<const std::string> head;  // direct: the answer's head as written
  ssize_t sent = 0;                          // direct: bytes written; -1: the connection failed
  size_t bodyHeld = 0;
};

// One client connection, owned by the I/O thread.
struct Conn {
  int fd = -1;
  uint64_t id = 0;
  std::string addr, addrKey;
  http::Parser parser;
  std::string pending;  // bytes read but not yet parsed: later pipelined requests
  struct Piece {
    std::shared_ptr<const std::string> data;
    size_t off = 0;
  };
  std::deque<Piece> out;
  size_t outBytes = 0;
  uint32_t events = 0;

  bool busy = false;             // a request is with a worker
  bool closeAfterWrite = false;  // no further request is read; close once the answers are out
  bool lingering = false;        // answered and shut for writing; reading and dropping until EOF
  bool readEof = false;          // the client sends nothing more
  bool dead = false;             // failed while a worker writes to it: closed once the worker is done
  bool direct = false;           // the worker of its request writes the answer itself
  size_t served = 0;
  size_t lingered = 0;  // bytes dropped while lingering
  size_t bodyHeld = 0;  // of the bodies' budget, for the body being read
  size_t headHeld = 0;  // of the heads' budget: the reader's head and the pipelined bytes waiting
  // The pace at which the client takes its answers: bytes sent since rateStart, while answers wait.
  size_t rateSent = 0;
  Clock::time_point rateStart;

  // The request being read or served.
  int route = 0;  // 0: none (yet)
  bool submit = false, headOnly = false, keepAlive = true;  // submit: a POST to a route that takes it
  std::string param, query;
  std::optional<Answer> rejected;  // decided from the head; sent once the (empty) request is complete

  Clock::time_point started, lastRead, lastWrite, lastActive, lingerUntil;

  Conn(size_t headBytes, size_t bodyBytes) : parser(http::Limits{headBytes, bodyBytes}) {}
};

}  // namespace

struct Server::Impl {
  Service& service;
  ServerOptions opts;

  int listenFd = -1, epollFd = -1, wakeFd = -1, spareFd = -1;
  std::atomic<bool> stopping{false};
  size_t maxConns = 0;

  std::mutex jobMu;
  std::condition_variable jobCv;
  // Requests wait for a worker per client address and are taken from the addresses in turn, so
  // that many requests from one address (a crowd that never reads its answers, say) delay a
  // client elsewhere by one request at most, not by all of theirs.
  std::unordered_map<std::string, std::deque<Job>> jobs;
  std::deque<std::string> turns;  // addresses with waiting requests, in the order they are served
  bool jobsClosed = false;
  std::vector<std::thread> workers;

  std::mutex doneMu;
  std::vector<Done> done;
  // Connections whose client sent more while their request was served, with the I/O thread
  // waiting for the answer to be done: their workers wake it (see Work).
  std::unordered_set<uint64_t> waiting;

  // Owned by the I/O thread.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<std::string, size_t> perAddress;
  uint64_t nextID = 2;  // 0: the listening socket, 1: the wake-up eventfd
  std::vector<char> readBuf = std::vector<char>(kReadChunk);
  Clock::time_point now = Clock::now();
  // Answers queued and not yet sent, each buffer counted once however many connections hold it
  // (a shared page); bodies being read or served, counted by their announced size.
  std::unordered_map<const std::string*, size_t> queued;
  size_t unsentBytes = 0, bodyBytes = 0, headBytes = 0;
  size_t trimMark = 0;  // the most held since memory was last given back
  Clock::time_point lastTrim;

  Impl(Service& s, ServerOptions o) : service(s), opts(std::move(o)) {
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~Impl() {
    for (int fd : {listenFd, epollFd, wakeFd, spareFd})
      if (fd >= 0) close(fd);
  }

  void Wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
  }

  // --- Request log ---

  void Log(const std::string& remote, std::string_view method, std::string_view target, int status, size_t bytes,
           Clock::time_point start) {
    if (!opts.logLine) return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1fms", static_cast<double>(us) / 1000.0);
    opts.logLine(Printable(remote) + " " + Printable(method) + " " + Printable(target) + " " + std::to_string(status) +
                 " " + std::to_string(bytes) + " " + dur);
  }

  // A request's time from its first byte to its answer, told to the service; told
  // before the answer is sent, so that a client that has its answer finds it counted.
  void Count(int route, bool submit, Clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    service.Answered(route, submit, static_cast<double>(us) / 1e6);
  }

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(jobMu);
        jobCv.wait(lock, [&] { return jobsClosed || !turns.empty(); });
        if (turns.empty()) return;  // closed and drained
        std::string addr = std::move(turns.front());
        turns.pop_front();
        auto it = jobs.find(addr);
        job = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) jobs.erase(it);
        else turns.push_back(std::move(addr));
      }
      Answer a = service.Handle(job.call);
      Count(job.call.route, job.call.post, job.start);
      const size_t length = a.body ? a.body->size() : 0;
      Done d;
      d.conn = job.conn;
      d.bodyHeld = job.bodyHeld;
      if (job.direct) {
        // Written from here at once: the answer does not wait for the I/O thread to wake.
        d.direct = true;
        d.close = job.close;
        d.head = std::make_shared<const std::string>(
            AnswerHead(a.status, length, a.allow, job.close, a.type, a.headers, a.etag, a.retryAfter));
        iovec iov[2] = {{const_cast<char*>(d.head->data()), d.head->size()},
                        {const_cast<char*>(length ? a.body->data() : ""), job.headOnly ? 0 : length}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        do {
          d.sent = sendmsg(job.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (d.sent < 0 && errno == EINTR);
        if (d.sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) d.sent = 0;
      }
      Log(job.call.remote, job.method, job.target, a.status, length, job.start);
      // An answer written whole on a connection that stays open needs nothing of the I/O thread
      // at once: it takes it on its next round (within its 50 ms wait at most), unless it already
      // waits for it. That saves a wake-up of the I/O thread for each request.
      const bool quiet = d.direct && !d.close && d.sent >= 0 &&
                         static_cast<size_t>(d.sent) == d.head->size() + (job.headOnly ? 0 : length);
      d.answer = std::move(a);
      bool wake;
      {
        std::lock_guard<std::mutex> lock(doneMu);
        const bool waited = waiting.erase(d.conn) > 0;
        wake = !quiet || waited || stopping;
        done.push_back(std::move(d));
      }
      if (wake) Wake();
    }
  }

  // --- Connections (I/O thread) ---

  bool WantsRead(const Conn& c) const {
    return c.lingering || (!c.busy && !c.closeAfterWrite && !c.readEof && c.outBytes < kOutHigh);
  }

  // strict: drop EPOLLIN as soon as the connection does not want to read. Otherwise a connection
  // that waits only for its worker keeps it: its client sends nothing until it has its answer,
  // which saves two epoll_ctl calls per request; one that sends anyway (pipelining, or its end)
  // wakes the loop once, which then drops it (see Loop).
  void UpdateInterest(Conn& c, bool strict = false) {
    uint32_t ev = (WantsRead(c) ? EPOLLIN : 0u) | (c.outBytes > 0 && !c.lingering ? EPOLLOUT : 0u);
    if (!strict && (c.events & EPOLLIN) && c.busy && !c.lingering && !c.closeAfterWrite && !c.readEof &&
        c.outBytes < kOutHigh)
      ev |= EPOLLIN;
    if (ev == c.events) return;
    epoll_event e{};
    e.events = ev;
    e.data.u64 = c.id;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &e);
    c.events = ev;
  }

  void Close(Conn& c) {
    for (const Conn::Piece& p : c.out) Unhold(p.data);
    ReleaseBody(c);
    headBytes -= c.headHeld;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    service.ConnectionClosed();
    auto it = perAddress.find(c.addrKey);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    conns.erase(c.id);  // c is gone
  }

  void Hold(const std::shared_ptr<const std::string>& data) {
    if (++queued[data.get()] == 1) unsentBytes += data->size();
    trimMark = std::max(trimMark, unsentBytes + bodyBytes);
  }

  void Unhold(const std::shared_ptr<const std::string>& data) {
    auto it = queued.find(data.get());
    if (it == queued.end()) return;
    if (--it->second == 0) {
      unsentBytes -= data->size();
      queued.erase(it);
    }
  }

  // What a connection holds of heads being read and pipelined bytes waiting, counted in all.
  void CountHead(Conn& c) {
    const size_t held = c.parser.HeadBytes() + c.pending.capacity();
    headBytes = headBytes - c.headHeld + held;
    c.headHeld = held;
  }

  void ReleaseBody(Conn& c) {
    bodyBytes -= c.bodyHeld;
    c.bodyHeld = 0;
  }

  void Queue(Conn& c, std::shared_ptr<const std::string> data) {
    if (!data || data->empty()) return;
    if (c.outBytes == 0) {
      c.lastWrite = c.rateStart = now;
      c.rateSent = 0;
    }
    c.outBytes += data->size();
    Hold(data);
    c.out.push_back(Conn::Piece{std::move(data), 0});
  }

  // Queues the answer to the current request; close: the connection ends after it.
  void QueueAnswer(Conn& c, Answer a, bool close) {
    ++c.served;
    if (c.served >= opts.keepAliveRequests || stopping) close = true;
    const size_t length = a.body ? a.body->size() : 0;
    std::string head = AnswerHead(a.status, length, a.allow, close, a.type, a.headers, a.etag, a.retryAfter);
    if (c.headOnly || length == 0) {
      Queue(c, std::make_shared<const std::string>(std::move(head)));
    } else if (length <= kCopyBody) {
      head += *a.body;
      Queue(c, std::make_shared<const std::string>(std::move(head)));
    } else {
      Queue(c, std::make_shared<const std::string>(std::move(head)));
      Queue(c, std::move(a.body));
    }
    if (close) c.closeAfterWrite = true;
  }

  // An answer made here, without a worker, logged here, and told to the service as a refusal.
  void Refuse(Conn& c, Answer a, bool close) {
    const http::Request& r = c.parser.request();
    service.Refused(c.route, c.submit, a);
    Count(c.route, c.submit, c.started);
    Log(c.addr, r.method, r.target, a.status, a.body ? a.body->size() : 0, c.started);
    QueueAnswer(c, std::move(a), close);
  }

  // The head of a request is in: route it, and refuse what can be refused before its body.
  void OnHead(Conn& c) {
    http::Request& r = c.parser.request();
    c.headOnly = r.method == "HEAD";
    size_t q = r.target.find('?');
    c.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    c.param.clear();
    c.route = service.Route(http::PercentDecode(std::string_view(r.target).substr(0, q), false), c.param);
    c.submit = false;
    std::optional<Answer> reject;
    const std::string allow = c.route == 0 ? std::string() : service.Allow(c.route);
    if (c.route == 0) {
      reject = service.Refusal(404, code::kNotFound, "no such path");
    } else if (r.method == "GET" || r.method == "HEAD") {
      // A body sent with a read is read and dropped; it is never taken as a request of its own.
      if (r.HasBody()) c.parser.DiscardBody();
    } else if (r.method == "POST" && service.TakesPost(c.route)) {
      c.submit = true;
      if (const std::string* type = r.Field("content-type")) {
        std::string media = http::MediaType(*type);
        if (media != "application/json")
          reject = service.Refusal(415, code::kBadRequest,
                              "a submission is sent as application/json, not " + Quote(media.substr(0, 100)));
      }
    } else {
      reject = service.Refusal(405, code::kBadRequest, "this path takes " + allow + ", not " + Printable(r.method));
      reject->allow = allow;
    }
    if (reject) {
      if (r.HasBody()) {
        // Answered without reading the body; the connection cannot carry another request.
        Refuse(c, std::move(*reject), true);
        return;
      }
      c.rejected = std::move(reject);
      return;
    }
    if (c.submit && r.HasBody()) {
      // Bodies being read or served have a budget in all: beyond it a submission is refused
      // before its body is read, so that many unfinished bodies cannot take the memory.
      const size_t need = r.chunked ? static_cast<size_t>(c.parser.limits().bodyBytes)
                                    : static_cast<size_t>(r.contentLength);
      if (bodyBytes + need > opts.bodyBudgetBytes) {
        Refuse(c,
               service.Refusal(503, code::kUnavailable, "the server is receiving too many submissions at once; try again later"),
               true);
        return;
      }
      bodyBytes += need;
      c.bodyHeld = need;
      trimMark = std::max(trimMark, unsentBytes + bodyBytes);
    }
    if (r.expectContinue && r.minor == 1 && r.HasBody())
      Queue(c, std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n"));
  }

  // A whole request is in: answer a refusal decided from its head, or hand it to a worker.
  void OnRequest(Conn& c) {
    http::Request& r = c.parser.request();
    c.keepAlive = r.keepAlive;
    if (c.rejected) {
      Answer a = std::move(*c.rejected);
      c.rejected.reset();
      Refuse(c, std::move(a), !c.keepAlive);
      c.parser.Reset();
      return;
    }
    if (unsentBytes > opts.answerBudgetBytes && r.method != "POST" && service.LargeAnswer(c.route)) {
      // Answers that clients have not taken hold too much memory already: reads with large
      // answers wait until they have.
      Refuse(c, service.Refusal(503, code::kUnavailable, "the server holds too many answers not yet read; try again later"),
             !c.keepAlive);
      c.parser.Reset();
      return;
    }
    Job job;
    job.conn = c.id;
    job.call.route = c.route;
    job.call.post = c.submit;
    job.call.param = c.param;
    job.call.query = std::move(c.query);
    job.call.body = std::move(r.body);
    job.method = std::move(r.method);
    job.target = std::move(r.target);
    if (const std::string* inm = r.Field("if-none-match")) job.call.ifNoneMatch = *inm;
    job.call.remote = c.addr;
    job.start = c.started;
    job.direct = c.outBytes == 0;
    job.headOnly = c.headOnly;
    job.close = !c.keepAlive || c.served + 1 >= opts.keepAliveRequests || stopping;
    job.fd = c.fd;
    job.bodyHeld = c.bodyHeld;
    c.bodyHeld = 0;
    c.parser.Reset();
    if (!job.call.post && service.Immediate(job.call.route)) {
      // Answered from memory at once: a trip through a worker would cost two thread wake-ups.
      Answer a = service.Handle(job.call);
      Count(job.call.route, job.call.post, job.start);
      Log(job.call.remote, job.method, job.target, a.status, a.body ? a.body->size() : 0, job.start);
      QueueAnswer(c, std::move(a), !c.keepAlive);
      return;
    }
    c.busy = true;
    c.direct = job.direct;
    {
      std::lock_guard<std::mutex> lock(jobMu);
      std::deque<Job>& waiting = jobs[c.addrKey];
      if (waiting.empty()) turns.push_back(c.addrKey);
      waiting.push_back(std::move(job));
    }
    jobCv.notify_one();
  }

  // Feeds bytes to the connection's parser while it may take another request; the rest waits.
  void Drive(Conn& c, std::string_view data) {
    for (;;) {
      if (c.closeAfterWrite || c.lingering) return;  // nothing more is read from this client
      if (c.busy || c.outBytes >= kOutHigh) {
        c.pending.append(data);
        CountHead(c);
        return;
      }
      const bool was = c.parser.Started();
      http::Parser::Step step = c.parser.Feed(data);
      CountHead(c);
      if (step == http::Parser::Step::kMore && !c.parser.InBody() && c.headHeld > kHeadFree &&
          headBytes > opts.headBudgetBytes) {
        // Unfinished heads take too much memory in all: a large one is refused, small ones
        // (every ordinary request) are still read.
        Refuse(c, service.Refusal(503, code::kUnavailable, "the server is receiving too many requests at once; try again later"),
               true);
        return;
      }
      if (!was && c.parser.Started()) {  // a new request begins
        c.started = now;
        c.headOnly = false;
        c.rejected.reset();
        c.route = 0;  // until its head names one (a refusal before it counts as "other")
        c.submit = false;
      }
      switch (step) {
        case http::Parser::Step::kMore:
          return;
        case http::Parser::Step::kHead:
          OnHead(c);
          continue;
        case http::Parser::Step::kDone:
          OnRequest(c);
          continue;
        case http::Parser::Step::kFail: {
          int status = c.parser.status();
          // A submission whose head was read but not yet routed (a declared length over the limit,
          // say) is still a submission.
          if (c.route == 0 && c.parser.request().method == "POST") {
            const std::string& target = c.parser.request().target;
            std::string ignored;
            const int route =
                service.Route(http::PercentDecode(std::string_view(target).substr(0, target.find('?')), false), ignored);
            if (route != 0 && service.TakesPost(route)) {
              c.route = route;
              c.submit = true;
            }
          }
          Refuse(c, service.Refusal(status, status == 413 ? code::kTooLarge : code::kBadRequest, c.parser.message()),
                 true);
          return;
        }
      }
    }
  }

  // Sends what it can; false when the connection was closed.
  bool Flush(Conn& c) {
    while (!c.out.empty()) {
      iovec iov[16];
      size_t n = 0;
      for (auto it = c.out.begin(); it != c.out.end() && n < 16; ++it, ++n) {
        iov[n].iov_base = const_cast<char*>(it->data->data() + it->off);
        iov[n].iov_len = it->data->size() - it->off;
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = n;
      ssize_t w = sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        Close(c);
        return false;
      }
      c.lastWrite = now;
      size_t left = static_cast<size_t>(w);
      c.outBytes -= left;
      c.rateSent += left;
      while (left > 0) {
        Conn::Piece& p = c.out.front();
        size_t take = std::min(left, p.data->size() - p.off);
        p.off += take;
        left -= take;
        if (p.off == p.data->size()) {
          Unhold(p.data);
          c.out.pop_front();
        }
      }
    }
    c.lastActive = now;
    return true;
  }

  // Writes, closes or lingers as the state asks, parses waiting pipelined requests, and sets what
  // epoll watches. False when the connection was closed.
  bool Pump(Conn& c) {
    for (;;) {
      if (!Flush(c)) return false;
      if (c.outBytes > 0) break;
      if (c.closeAfterWrite && !c.lingering && !c.busy) {
        if (c.readEof || stopping) {
          Close(c);
          return false;
        }
        shutdown(c.fd, SHUT_WR);
        c.lingering = true;
        c.lingerUntil = now + kLinger;
        c.lastRead = now;
        // Nothing more is read into memory: what the request held is given back now.
        std::string().swap(c.pending);
        c.parser.Reset();
        CountHead(c);
        ReleaseBody(c);
        break;
      }
      if (!c.pending.empty() && !c.busy && !c.closeAfterWrite) {
        std::string data;
        data.swap(c.pending);
        Drive(c, data);
        continue;
      }
      break;
    }
    UpdateInterest(c);
    return true;
  }

  void OnReadable(Conn& c) {
    for (int round = 0; round < 4; ++round) {
      ssize_t n = recv(c.fd, readBuf.data(), readBuf.size(), 0);
      if (n > 0) {
        if (c.lingering) {  // dropped, up to a limit
          c.lastRead = now;
          c.lingered += static_cast<size_t>(n);
          if (c.lingered > kLingerBytes) {
            Close(c);
            return;
          }
          continue;
        }
        c.lastRead = now;
        Drive(c, std::string_view(readBuf.data(), static_cast<size_t>(n)));
        if (!Pump(c)) return;
        if (!WantsRead(c)) return;
        continue;
      }
      if (n == 0) {
        c.readEof = true;
        if (c.lingering || (!c.busy && c.outBytes == 0)) {
          Close(c);
          return;
        }
        // An answer is still to come or to go out: send it, then close.
        c.closeAfterWrite = true;
        c.pending.clear();
        UpdateInterest(c);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(c);
      return;
    }
  }

  // Answers a connection that cannot be taken and closes it.
  void Turn(int fd, const std::string& why) {
    Answer a = service.Refusal(503, code::kUnavailable, why);
    const std::string& body = *a.body;
    std::string text = AnswerHead(503, body.size(), "", true) + body;
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
  }

  void Accept() {
    for (;;) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spareFd >= 0) {
          // Out of descriptors: the spare one makes room to take the connection and close it,
          // so that it does not wait in the queue and wake this loop again and again.
          close(spareFd);
          int f = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (f >= 0) close(f);
          spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
          continue;
        }
        return;
      }
      std::string addr, key;
      AddressOf(sa, addr, key);
      if (conns.size() >= maxConns) {
        Turn(fd, "the server has too many connections; try again later");
        continue;
      }
      if (opts.connectionsPerAddress > 0) {
        auto it = perAddress.find(key);
        if (it != perAddress.end() && it->second >= opts.connectionsPerAddress) {
          Turn(fd, "too many connections from this address; try again later");
          continue;
        }
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>(opts.headBytes, opts.bodyBytes);
      c->fd = fd;
      c->id = nextID++;
      c->addr = std::move(addr);
      c->addrKey = std::move(key);
      c->lastActive = c->lastRead = c->lastWrite = now;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = c->id;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e) != 0) {
        close(fd);
        continue;
      }
      c->events = EPOLLIN;
      service.ConnectionOpened();
      ++perAddress[c->addrKey];
      conns.emplace(c->id, std::move(c));
    }
  }

  // Answers that workers finished; woken: the wake-up eventfd fired and is to be reset.
  void TakeDone(bool woken) {
    if (woken) {
      uint64_t count = 0;
      (void)!read(wakeFd, &count, sizeof count);
    }
    std::vector<Done> list;
    {
      std::lock_guard<std::mutex> lock(doneMu);
      list.swap(done);
    }
    for (Done& d : list) {
      bodyBytes -= d.bodyHeld;
      auto it = conns.find(d.conn);
      if (it == conns.end()) continue;  // the client went away meanwhile
      Conn& c = *it->second;
      c.busy = false;
      if (!d.direct) {
        QueueAnswer(c, std::move(d.answer), !c.keepAlive);
      } else {
        ++c.served;
        if (d.sent < 0 || c.dead) {
          Close(c);
          continue;
        }
        // What the worker could not write goes out from here.
        size_t sent = static_cast<size_t>(d.sent);
        if (sent < d.head->size()) {
          Queue(c, d.head);
          c.out.back().off = sent;
          c.outBytes -= sent;
          sent = 0;
        } else {
          sent -= d.head->size();
        }
        if (!c.headOnly && d.answer.body && sent < d.answer.body->size()) {
          Queue(c, d.answer.body);
          c.out.back().off = sent;
          c.outBytes -= sent;
        }
        if (c.out.empty()) c.lastActive = now;
        if (d.close || stopping) c.closeAfterWrite = true;
      }
      Pump(c);
    }
  }

  // Time limits: the whole request, silence within a request, an answer that does not move, an
  // idle connection, a lingering close.
  void Sweep() {
    const auto requestLimit = std::chrono::seconds(opts.requestSeconds);
    const auto readLimit = std::chrono::seconds(opts.readTimeoutSeconds);
    const auto writeLimit = std::chrono::seconds(opts.writeTimeoutSeconds);
    const auto idleLimit = std::chrono::seconds(opts.keepAliveSeconds);
    const auto rateWindow = std::chrono::seconds(opts.slowReadSeconds);
    const double rateFloor = static_cast<double>(opts.slowReadBytesPerSecond) * opts.slowReadSeconds;
    std::vector<uint64_t> closing, late, cut;
    for (auto& [id, cp] : conns) {
      Conn& c = *cp;
      if (c.lingering) {
        if (now >= c.lingerUntil || now - c.lastRead > kLingerQuiet) closing.push_back(id);
      } else if (c.busy) {
        continue;
      } else if (c.outBytes > 0) {
        if (now - c.lastWrite > writeLimit) {
          closing.push_back(id);
        } else if (opts.slowReadSeconds > 0 && now - c.rateStart >= rateWindow) {
          // A client that takes its answer slower than the floor holds it (and a connection)
          // for too long: cut off. Measured over whole windows while answers wait.
          if (static_cast<double>(c.rateSent) < rateFloor) {
            cut.push_back(id);
          } else {
            c.rateStart = now;
            c.rateSent = 0;
          }
        }
      } else if (c.parser.Started()) {
        if (now - c.started > requestLimit || now - c.lastRead > readLimit) late.push_back(id);
      } else if (now - c.lastActive > idleLimit || stopping) {
        closing.push_back(id);
      }
    }
    for (uint64_t id : closing)
      if (auto it = conns.find(id); it != conns.end()) Close(*it->second);
    for (uint64_t id : cut) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      // Reset rather than closed: what the kernel still holds for this client is dropped too,
      // instead of trickling out to it for minutes.
      linger l{1, 0};
      setsockopt(it->second->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      Close(*it->second);
    }
    Trim();
    for (uint64_t id : late) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      Refuse(c, service.Refusal(408, code::kBadRequest, "the request did not arrive in time"), true);
      Pump(c);
    }
  }

  // After a burst of large bodies or answers, the memory they took is given back to the system
  // (the allocator keeps freed memory for reuse otherwise), once what is held has fallen to half.
  void Trim() {
    const size_t held = unsentBytes + bodyBytes;
    trimMark = std::max(trimMark, held);
    if (trimMark < kTrimPeak || held > trimMark / 2 || now - lastTrim < kTrimEvery) return;
    malloc_trim(0);
    lastTrim = now;
    trimMark = held;
  }

  // At a stop: no new connections, no new requests; requests with workers are answered.
  void BeginStop() {
    if (listenFd >= 0) {
      epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
      close(listenFd);
      listenFd = -1;
    }
    std::vector<uint64_t> idle;
    for (auto& [id, cp] : conns) {
      Conn& c = *cp;
      if (!c.busy && c.outBytes == 0) idle.push_back(id);
      else c.closeAfterWrite = true;
    }
    for (uint64_t id : idle)
      if (auto it = conns.find(id); it != conns.end()) Close(*it->second);
  }

  // For an event of a connection whose request is being served: takes the answers done meanwhile,
  // or else asks its worker to wake this thread when it is done. False when the connection was
  // closed on the way.
  bool AwaitDone(uint64_t id) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(doneMu);
        if (done.empty()) {
          waiting.insert(id);
          return true;
        }
      }
      TakeDone(false);
      auto it = conns.find(id);
      if (it == conns.end()) return false;
      if (!it->second->busy) return true;
    }
  }

  Status Loop() {
    epoll_event evs[256];
    bool stopBegun = false;
    Clock::time_point lastSweep = Clock::now(), stopAt{};
    for (;;) {
      now = Clock::now();
      if (stopping && !stopBegun) {
        stopBegun = true;
        stopAt = now;
        BeginStop();
      }
      if (stopBegun) {
        bool anyBusy = false;
        for (auto& [id, cp] : conns) anyBusy = anyBusy || cp->busy;
        if (conns.empty() || (!anyBusy && now - stopAt > kStopGrace)) return {};
      }
      int n = epoll_wait(epollFd, evs, 256, 50);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err("the server stopped accepting connections");
      }
      now = Clock::now();
      // Answers finished since the last round come first: a worker that wrote its answer whole
      // does not wake this thread (see Work), and its client may have sent the next request.
      bool woken = false;
      for (int i = 0; i < n; ++i) woken = woken || evs[i].data.u64 == 1;
      TakeDone(woken);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = evs[i].data.u64;
        if (id == 0) {
          Accept();
          continue;
        }
        if (id == 1) continue;  // taken above
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        if (it->second->busy && !AwaitDone(id)) continue;  // the connection was closed
        it = conns.find(id);
        Conn& c = *it->second;
        if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
          if (c.busy && c.direct) {
            // The worker still writes to this descriptor: it stays open until the job is done.
            c.dead = true;
            epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
            continue;
          }
          Close(c);
          continue;
        }
        if (evs[i].events & EPOLLIN) {
          // Left registered while the connection waits for its worker (UpdateInterest): the
          // client's bytes stay in the kernel until the answer has gone.
          if (!WantsRead(c)) {
            UpdateInterest(c, true);
          } else {
            OnReadable(c);
            it = conns.find(id);
            if (it == conns.end()) continue;
          }
        }
        if (evs[i].events & EPOLLOUT) Pump(*it->second);
      }
      if (now - lastSweep >= kSweep) {
        lastSweep = now;
        Sweep();
      }
    }
  }
};

Server::Server(Service& service, ServerOptions opts) : impl_(std::make_unique<Impl>(service, std::move(opts))) {}

Server::~Server() { Stop(); }

Result<int> Server::Bind(const std::string& host, int port) {
  Impl& m = *impl_;
  const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
  if (m.listenFd >= 0) return Err(where + ": the server is bound already");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return Err(where);
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A listen queue long enough for bursts of clients.
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return Err(where);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int bound = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  m.listenFd = fd;
  // Every connection is a descriptor: take what the hard limit allows, and keep some for the store.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  const size_t files = rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
  m.maxConns = std::min(m.opts.maxConnections, files > 128 ? files - 64 : files / 2);
  return bound;
}

Status Server::Serve() {
  Impl& m = *impl_;
  if (m.listenFd < 0) return Err("the server is not bound to an address");
  if (m.wakeFd < 0) return Err("the server stopped accepting connections");
  m.epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (m.epollFd < 0) return Err("the server stopped accepting connections");
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;
  epoll_ctl(m.epollFd, EPOLL_CTL_ADD, m.listenFd, &e);
  e.data.u64 = 1;
  epoll_ctl(m.epollFd, EPOLL_CTL_ADD, m.wakeFd, &e);
  for (size_t i = 0; i < std::max<size_t>(m.opts.threads, 1); ++i)
    m.workers.emplace_back([&m] {
      pthread_setname_np(pthread_self(), "http-worker");
      m.Work();
    });

  Status result = m.Loop();

  {
    std::lock_guard<std::mutex> lock(m.jobMu);
    m.jobsClosed = true;
  }
  m.jobCv.notify_all();
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  while (!m.conns.empty()) m.Close(*m.conns.begin()->second);
  if (m.listenFd >= 0) {
    close(m.listenFd);
    m.listenFd = -1;
  }
  close(m.epollFd);
  m.epollFd = -1;
  return result;
}

void Server::Stop() {
  impl_->stopping = true;
  impl_->Wake();
}

}  // namespace velmo::server::http

namespace velmo::server {

sigset_t BlockStopSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return sigs;
}

Result<std::pair<std::string, int>> ParseListen(std::string_view address) {
  std::string host;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return Err("listen address " + Quote(address) + " must be host:port or [v6 address]:port");
    host = std::string(address.substr(1, close - 1));
    portText = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon)
      return Err("listen address " + Quote(address) + " must be host:port or [v6 address]:port");
    host = std::string(address.substr(0, colon));
    portText = address.substr(colon + 1);
  }
  uint64_t port = 0;
  if (host.empty() || !ParseUint64(portText, port) || port > 65535)
    return Err("listen address " + Quote(address) + " needs a host and a port from 0 to 65535");
  return std::make_pair(host, static_cast<int>(port));
}

}  // namespace velmo::server
