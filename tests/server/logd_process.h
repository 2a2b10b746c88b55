// The built velmo-logd program run as its operators run it, with its standard error (and output)
// in files, for the tests of start-up, stopping and crashes.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velmo::server::testing {

inline const std::string kBinary = std::string(VELMO_BIN_DIR) + "/src/server/velmo-logd";
inline const std::string kPass = "a passphrase for the log key";

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One run of velmo-logd with its standard error in a file.
class Process {
 public:
  // pass: the passphrase in the program's environment (none when empty).
  Process(const std::vector<std::string>& args, const std::string& errPath, const std::string& pass = kPass)
      : err_(errPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("VELMO_LOGD_PASSPHRASE=", 0) != 0) env.emplace_back(*e);
    if (!pass.empty()) env.push_back("VELMO_LOGD_PASSPHRASE=" + pass);
    std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (errPath + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) ADD_FAILURE() << "cannot start " << kBinary << ": " << rc;
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The address from "velmo-logd listening on ADDR", once the line appears; empty if the program
  // ended first.
  std::string Address() {
    const std::string mark = "velmo-logd listening on ";
    for (int i = 0; i < 60000; ++i) {  // the program, not a timer, decides; this only bounds a hang
      std::string text = ReadAll(err_);
      if (size_t at = text.find(mark); at != std::string::npos) {
        size_t end = text.find('\n', at);
        if (end != std::string::npos) return text.substr(at + mark.size(), end - at - mark.size());
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return "";
      }
      usleep(2000);
    }
    return "";
  }

  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  }
  void Signal(int sig) { kill(pid_, sig); }
  // A clean stop: SIGTERM, and the program ends with status 0.
  void Stop() {
    kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(), 0) << Err();
  }
  std::string Err() const { return ReadAll(err_); }
  std::string Out() const { return ReadAll(err_ + ".out"); }

 private:
  std::string err_;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace velmo::server::testing
