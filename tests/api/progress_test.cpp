// The progress line of a slow download: shown on a terminal, redrawn in place and erased at the
// end; never in a pipe. Runs the built velmo against a log that answers each page slowly.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_log.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using testing::replyJson;
using testing::ScriptedServer;
using testing::SignedLog;
using testing::TempHome;

// Runs velmo with args, its standard error (and, on a terminal, everything) read back.
std::string runVelmo(const std::vector<std::string>& args, bool terminal, int& status) {
  std::vector<char*> argv;
  const std::string bin = std::string(VELMO_BIN_DIR) + "/src/cli/velmo";
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fd = -1;
  pid_t pid;
  if (terminal) {
    pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
  } else {
    int p[2];
    if (::pipe(p) != 0) return "";
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 2);
      ::dup2(p[1], 1);
      ::close(p[0]);
    }
    ::close(p[1]);
    fd = p[0];
  }
  if (pid == 0) {
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO on a terminal once the child is gone
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(Progress, OnATerminalOnly) {
  const keys::Key key = keys::Generate("signing", "velmo-log").value();
  SignedLog log = SignedLog::Make(key, 10);
  ScriptedServer server;
  log.serve(server);
  // Pages of two entries, each a quarter of a second late: about 1.3 s in all.
  server.on("/api/v1/entries", [log](const httplib::Request& q, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const size_t start = std::stoull(q.get_param_value("start"));
    json::Value list = json::Value::Array();
    for (size_t i = start; i < log.entries.size() && i < start + 2; ++i) list.push(logd::ToJson(log.entries[i]));
    replyJson(r, json::Value::Object().add("entries", std::move(list)));
  });
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    TempHome home;
    ::setenv("VELMO_SERVER", server.base().c_str(), 1);
    int status = -1;
    const std::string out = runVelmo({"bundle", "localhost:1/acme/app:1"}, terminal, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const size_t shown = out.find("reading the log: ");
    if (!terminal) {
      EXPECT_EQ(shown, std::string::npos) << out;
      continue;
    }
    ASSERT_NE(shown, std::string::npos) << out;
    EXPECT_NE(out.find(" of 10 entries, "), std::string::npos) << out;
    // Redrawn in place, and erased before anything else is written.
    EXPECT_EQ(out.substr(shown - 4, 4), "\r\033[K");
    const size_t erased = out.find("\r\033[K", out.rfind("reading the log: "));
    ASSERT_NE(erased, std::string::npos);
    EXPECT_EQ(out.find("reading the log", erased), std::string::npos);
    EXPECT_NE(out.find("\"format\":\"velmo.bundle/v1\"", erased), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace velmo::logclient
