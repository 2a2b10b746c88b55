// GET /metrics: the Prometheus text page, read back after a known run of submissions and checked
// with promtool when it is installed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "fixture.h"
#include "server/log/witness.h"

namespace velmo::server::testing {
namespace {

// The samples of a text exposition page: "name{labels}" exactly as written, to its value.
std::map<std::string, double> Samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.rfind(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    if (blank == std::string::npos) continue;
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// Sends raw bytes on a new connection and reads until the server closes it; the status line's
// code, or 0.
int RawStatus(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  close(fd);
  return in.size() > 12 && in.starts_with("HTTP/1.1 ") ? std::atoi(in.substr(9, 3).c_str()) : 0;
}

bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST(Metrics, CountWhatTheServerDid) {
  std::atomic<int64_t> now{1765870000};
  auto metrics = std::make_shared<Metrics>();
  Server s(Server::Config{"", 0, [&now] { return now.load(); }, "", metrics});
  auto api = s.client();

  // Accepted: two keys registered, one tag statement, and a trial run that logs nothing.
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  const std::string repo = "registry.example:5000/team/app";
  TagSigned first = TagEnv(k, repo, "1.0", DigestOf(1), 1, "");
  ASSERT_TRUE(api.submit(first.envelope, false));
  ASSERT_TRUE(api.submit(TagEnv(k, repo, "1.0", DigestOf(2), 2, first.hash).envelope, true));
  // Refused: a key registered again, and a statement by a key the log does not know.
  auto again = api.submit(RegisterEnv(Alice().root, k), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().apiCode, "registered");
  auto stranger = api.submit(TagEnv(Bob().signing[0], "registry.example:5000/bob/app", "1.0", DigestOf(3), 1, "").envelope,
                             false);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().apiCode, "unregistered");
  ASSERT_TRUE(api.lookup(repo + ":1.0"));

  // A registry reading that fails (its host is not on the allow list).
  WitnessOptions wo;
  wo.allow = {"registry.allowed"};
  wo.onReading = [metrics](bool ok) { metrics->WitnessReading(ok); };
  auto w = Witness::Attach(s.seq(), wo);
  ASSERT_TRUE(w) << w.error().msg;
  (*w)->Observe(repo, "1.0");
  now += 42;

  std::string host = s.url().substr(7);
  httplib::Client c(host.substr(0, host.find(':')), std::stoi(host.substr(host.find(':') + 1)));
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto m = Samples(res->body);

  struct Want {
    const char* sample;
    double value;
  } wants[] = {
      {"velmo_submissions_accepted_total{dry_run=\"false\"}", 3},
      {"velmo_submissions_accepted_total{dry_run=\"true\"}", 1},
      {"velmo_submissions_refused_total{code=\"registered\"}", 1},
      {"velmo_submissions_refused_total{code=\"unregistered\"}", 1},
      {"velmo_tree_size", 3},
      {"velmo_checkpoint_age_seconds", 42},
      // One group per submission, since each waited for its answer before the next was sent.
      {"velmo_commit_group_entries_count", 3},
      {"velmo_commit_group_entries_sum", 3},
      {"velmo_commit_group_entries_bucket{le=\"1\"}", 3},
      {"velmo_witness_readings_total{result=\"ok\"}", 0},
      {"velmo_witness_readings_total{result=\"failed\"}", 1},
      {"velmo_http_request_duration_seconds_count{route=\"submit\"}", 6},
      {"velmo_http_request_duration_seconds_count{route=\"lookup\"}", 1},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.sample);
    auto it = m.find(want.sample);
    ASSERT_NE(it, m.end()) << res->body;
    EXPECT_EQ(it->second, want.value);
  }
  EXPECT_GT(m["velmo_store_bytes"], 0);
  EXPECT_GE(m["velmo_http_open_connections"], 1) << "this one at least";
  EXPECT_EQ(m.count("velmo_http_request_duration_seconds_count{route=\"metrics\"}"), 0u)
      << "a request is counted once it is answered";
  EXPECT_EQ(m["velmo_http_request_duration_seconds_bucket{route=\"submit\",le=\"+Inf\"}"], 6);

  // The page as a scraper's linter sees it.
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir tmp;
  { std::ofstream(tmp / "page.txt") << res->body; }
  std::string cmd = "promtool check metrics < " + (tmp / "page.txt") + " > " + (tmp / "out.txt") + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream outFile(tmp / "out.txt");
  std::string out((std::istreambuf_iterator<char>(outFile)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  EXPECT_EQ(out, "");
}

// Submissions refused by the HTTP layer before the sequencer sees them count as refused
// submissions under their code (and in the submit route's latency); other refusals do not.
TEST(Metrics, SubmissionsRefusedBeforeTheHandler) {
  Server s;
  const int port = std::stoi(s.url().substr(s.url().rfind(':') + 1));
  const std::string entries = "/api/v1/entries";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"wrong media type", "POST " + entries + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       415},
      {"declared length over the limit",
       "POST " + entries + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 99999999\r\n\r\n",
       413},
      {"chunked body over the limit", "POST " + entries + "?dry_run=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          "FFFFFF\r\n" + std::string(70000, 'a'),
       413},
      {"both length and chunked", "POST " + entries + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       400},
      // Not submissions: a malformed read, another method, another path.
      {"malformed read", "GET " + entries + " HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", 400},
      {"another method", "PUT " + entries + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405},
      {"another path", "POST /api/v1/lookup HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405},
  };
  for (const Case& c : cases) EXPECT_EQ(RawStatus(port, c.request), c.status) << c.name;

  httplib::Client http(s.url());
  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  auto m = Samples(res->body);
  EXPECT_EQ(m["velmo_submissions_refused_total{code=\"too_large\"}"], 2) << res->body;
  EXPECT_EQ(m["velmo_submissions_refused_total{code=\"bad_request\"}"], 2) << res->body;
  EXPECT_EQ(m["velmo_http_request_duration_seconds_count{route=\"submit\"}"], 4) << res->body;
  EXPECT_EQ(m["velmo_submissions_accepted_total{dry_run=\"false\"}"], 0);
}

TEST(Metrics, PageOfAnEmptyLogAndItsMethods) {
  Server s;
  std::string host = s.url().substr(7);
  httplib::Client c(host.substr(0, host.find(':')), std::stoi(host.substr(host.find(':') + 1)));
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto m = Samples(res->body);
  EXPECT_EQ(m["velmo_tree_size"], 0);
  EXPECT_EQ(m.count("velmo_checkpoint_age_seconds"), 0u) << "no checkpoint, no age";
  EXPECT_EQ(m.count("velmo_store_bytes"), 0u) << "a server told nothing of its store";
  auto post = c.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
}

// A PostgreSQL store's size is the database's, read at each scrape; while the database is away
// the page leaves it out instead of showing an old figure, and still answers.
TEST(Metrics, StoreBytesOfAPostgresDatabase) {
  PgCluster cluster;  // its own, since it is stopped
  auto metrics = std::make_shared<Metrics>();
  Server s(Server::Config{.db = cluster.NewDatabase(), .metrics = metrics});
  std::string host = s.url().substr(7);
  httplib::Client c(host.substr(0, host.find(':')), std::stoi(host.substr(host.find(':') + 1)));
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_GT(Samples(res->body)["velmo_store_bytes"], 0);

  cluster.Pause();
  res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Samples(res->body).count("velmo_store_bytes"), 0u) << res->body;
  cluster.Resume();
  res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_GT(Samples(res->body)["velmo_store_bytes"], 0) << "read again once the database is back";
}

}  // namespace
}  // namespace velmo::server::testing
