// Debian's docker-registry on a loopback port for the registry writer's and the claim command's
// tests: open or behind an htpasswd login, with deletes enabled or not. The process dies with the
// test program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/text.h"
#include "oci/oci.h"
#include "testutil.h"

namespace velmo::testutil {

inline constexpr const char* kRegistryBin = "/usr/bin/docker-registry";
inline constexpr const char* kUser = "pusher";
inline constexpr const char* kPass = "push secret:1";

// A registry with its own storage and configuration.
class Registry {
 public:
  Registry(bool withLogin, bool deletes) {
    port_ = testutil::freePort();
    std::string yml = "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                      "storage:\n  filesystem:\n    rootdirectory: " + dir_ / "data" + "\n";
    if (deletes) yml += "  delete:\n    enabled: true\n";
    yml += "http:\n  addr: " + host() + "\n  secret: velmo-push-test\n";
    if (withLogin) {
      const std::string line = testutil::runOutput(std::string("htpasswd -nbB ") + kUser + " '" + kPass + "'");
      testutil::writeFile(dir_ / "htpasswd", std::string(TrimSpace(line)) + "\n");
      yml += "auth:\n  htpasswd:\n    realm: velmo-test\n    path: " + dir_ / "htpasswd" + "\n";
    }
    testutil::writeFile(dir_ / "config.yml", yml);
    const std::string cfg = dir_ / "config.yml", logPath = dir_ / "registry.log";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(kRegistryBin, "docker-registry", "serve", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once /v2/ answers at all; a resolve of a missing tag is the probe.
    oci::Client c = client(false);
    ref::Ref probe{host(), "probe/x", "none", ""};
    for (int i = 0; i < 400 && !ready_; i++) {
      auto d = c.Resolve(std::chrono::steady_clock::now() + std::chrono::seconds(5), probe);
      ready_ = d || d.error().msg.find("Head ") != 0;
      if (!ready_) usleep(50 * 1000);
    }
  }
  ~Registry() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return testutil::readFile(dir_ / "registry.log"); }

  // A client for this registry, with the login or without any.
  oci::Client client(bool withLogin, std::string pass = kPass) const {
    oci::Client c;
    c.PlainHTTP.insert(host());
    if (withLogin)
      c.Creds = [pass](const std::string&, std::string& u, std::string& s) {
        u = kUser;
        s = pass;
        return true;
      };
    return c;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace velmo::testutil
