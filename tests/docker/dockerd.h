// A real Docker daemon for tests: Debian's dockerd started as root with its own data root, exec
// root, socket, pid file and configuration in a temporary folder, no iptables rules and no bridge,
// and stopped (with the containerd it started) when the value goes away. Also a small image that
// the daemon can really pull, pushed straight to a registry through its HTTP API (no network, no
// docker build).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../e2e/harness.h"

namespace dockertest {

// Why this machine cannot run a daemon ("" when it can): not root, or dockerd, containerd or runc
// missing. Tests skip with this text.
std::string cannotRunDockerd();

class Dockerd {
 public:
  // Starts dockerd with its files under dir and waits (up to 90 s) until GET /_ping answers OK.
  // Throws with the daemon's log when it ends or does not answer.
  // extra: more flags for dockerd (e.g. --authorization-plugin=NAME).
  explicit Dockerd(const std::string& dir, const std::vector<std::string>& extra = {});
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;
  const std::string& socket() const { return socket_; }
  std::string host() const { return "unix://" + socket_; }  // for DOCKER_HOST and -H
  std::string log() const;                                  // what the daemon wrote so far
  void stop();

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// GET <path> on the daemon's socket: the status (0 when it cannot be reached) and the body.
e2e::Answer engineGet(const std::string& socket, const std::string& path);

// Pushes a runnable image (one real tar layer holding /seed, a config naming its diff id) to
// repository:tag; gives the manifest digest the registry serves for it.
std::string pushImage(const std::string& registryHost, const std::string& repository, const std::string& tag,
                      const std::string& seed);

// The docker command of Debian's docker.io package (the one scripts/setup installs).
inline constexpr const char* kDockerCli = "/usr/bin/docker";

}  // namespace dockertest
