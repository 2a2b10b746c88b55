// What the end-to-end tests drive: the built velmo and velmo-logd programs, Debian's registry,
// and small HTTP helpers. Every server listens on a loopback port that the kernel picks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace e2e {

// A directory that is removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data, int mode = 0644);
bool exists(const std::string& path);

// One finished run of a program.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines() const;  // standard output cut at line ends
};

using Env = std::map<std::string, std::string>;

// Runs argv[0] (a path) with exactly the given environment, standard input from /dev/null, in
// cwd when not empty, and waits for it.
Outcome runProgram(const std::vector<std::string>& argv, const Env& env, const std::string& cwd = "");

// A program left running while the test goes on; the test waits for it, or kills it first.
class Running {
 public:
  Running(const std::vector<std::string>& argv, const Env& env, const std::string& cwd);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();
  pid_t pid() const { return pid_; }
  Outcome wait();  // what it printed and how it ended (128 + the signal that ended it)
  std::optional<Outcome> poll();  // the same when it has ended, else nothing (without waiting)
  std::string errSoFar() const;  // what it has written to standard error so far
  std::string outSoFar() const;  // and to standard output

 private:
  TempDir io_;
  pid_t pid_ = -1;
};

// A server process started by a test and stopped (SIGTERM, then waited for) with the value.
class Daemon {
 public:
  // Starts the program with its standard error in logPath and waits until a line of that file
  // holds `ready`; gives the text after `ready` on that line up to its first blank or quote.
  static std::unique_ptr<Daemon> start(const std::vector<std::string>& argv, const Env& env,
                                       const std::string& logPath, const std::string& ready, std::string& after);
  ~Daemon();
  void stop();
  // Ends it with SIGKILL and waits for it.
  void kill9();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// An HTTP answer.
struct Answer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
Answer http(const std::string& method, const std::string& url, const std::string& body = "",
            const std::vector<std::string>& headers = {});

// velmo-logd with its own database and key file.
class LogServer {
 public:
  // Extra flags go after the usual ones; the server's standard error goes to dir/logd.log. It
  // listens on listen (HOST:PORT; the default lets the kernel pick the port).
  explicit LogServer(const std::string& dir, const std::vector<std::string>& extra = {},
                     const std::string& listen = "127.0.0.1:0");
  std::string url() const { return url_; }  // http://127.0.0.1:PORT
  std::string keyID() const;                // the log key's id, as the server reports it
  uint64_t treeSize() const;                // the latest checkpoint's size (0 without one)
  std::string listen() const { return url_.substr(7); }  // HOST:PORT
  void stop() { d_.reset(); }
  // Runs velmo-logd as the constructor would, for a start that is expected to be refused: gives
  // how it ended, or status -1 and what it wrote when it began to serve instead (it is stopped).
  static Outcome refusedStart(const std::string& dir, const std::vector<std::string>& extra = {},
                              const std::string& listen = "127.0.0.1:0");

 private:
  std::unique_ptr<Daemon> d_;
  std::string url_;
};

// velmo-cosigner with its own database and key file in dir, watching the logs given as
// URL=KEYID; each start's standard error goes to a file of its own in dir.
class CosignerServer {
 public:
  CosignerServer(const std::string& dir, const std::vector<std::string>& logs,
                 const std::vector<std::string>& extra = {}, const std::string& listen = "127.0.0.1:0");
  std::string url() const { return url_; }
  std::string keyID() const { return keyID_; }   // as the start printed it
  std::string listen() const { return listen_; }  // HOST:PORT in use
  pid_t pid() const { return d_ ? d_->pid() : -1; }
  void stop() { d_.reset(); }
  // Ends it with SIGKILL, as a power cut would, and waits for it.
  void kill9();
  // Starts it again on the same address, database and key.
  void restart();
  // What every start so far wrote to standard error.
  std::string logText() const;

 private:
  void start(const std::string& listen);
  std::string dir_;
  std::vector<std::string> argv_;
  std::unique_ptr<Daemon> d_;
  std::string url_, keyID_, listen_;
  int starts_ = 0;
};

// A registry account (user name and password).
struct Login {
  std::string user, password;
};

// Debian's docker-registry serving a directory. With logins, every request needs one of them
// (an htpasswd file, bcrypt, made with apache2-utils' htpasswd); deletes can be allowed.
class Registry {
 public:
  explicit Registry(const std::string& dir, const std::vector<Login>& logins = {}, bool deletes = false);
  std::string host() const { return host_; }  // 127.0.0.1:PORT
  // Pushes a small image (a config blob and one layer, both made from `seed`) to
  // repository:tag and gives the manifest digest the registry serves for it. Uses the first
  // login when the registry has any.
  std::string push(const std::string& repository, const std::string& tag, const std::string& seed);
  // Pushes blobs as they are, then manifest (of mediaType) under reference; gives the digest.
  std::string pushRaw(const std::string& repository, const std::vector<std::string>& blobs,
                      const std::string& manifest, const std::string& mediaType, const std::string& reference);
  // The status of a GET of a manifest by tag or digest (with the first login).
  long manifestStatus(const std::string& repository, const std::string& reference);
  void stop();

 private:
  std::vector<std::string> auth() const;  // the Authorization header of the first login, if any
  std::unique_ptr<Daemon> d_;
  std::string host_;
  std::vector<Login> logins_;
};

// A Docker configuration file (config.json) whose "auths" give login for host.
std::string dockerConfig(const std::string& host, const Login& login);

// A loopback port on which nothing listens while the value lives (bound, never listening).
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Someone using velmo: their own home, passphrase, log address and empty Docker set-up.
class User {
 public:
  User(const std::string& server);
  Outcome velmo(const std::vector<std::string>& args, const std::string& cwd = "") const;
  std::unique_ptr<Running> start(const std::vector<std::string>& args) const;
  Env env;
  std::string home() const { return dir_.path() + "/velmo"; }
  std::string dir() const { return dir_.path(); }
  std::string statePath() const { return home() + "/state"; }
  // Key ids from the key record of a name.
  std::string keyID(const std::string& name) const;
  std::string rootID(const std::string& name) const;

 private:
  TempDir dir_;
};

std::string sha256Hex(const std::string& data);
// The short forms the reports use, written out independently of the program.
std::string shortD(const std::string& digest);
std::string shortK(const std::string& keyID);
// 1234567 as "1,234,567".
std::string grouped(uint64_t n);
// JSON a test expects to read (an answer, a program's output); throws with the text when it is not.
velmo::json::Value parse(const std::string& text);

}  // namespace e2e
