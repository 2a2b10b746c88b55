/*
 * Runs the real programs as child processes and reaches the servers among them over HTTP. Children
 * start through spawn, with output sent to files: runProgram waits for the end, Running can be
 * polled, and Daemon waits until a ready text with an address shows up in the log file. LogServer,
 * CosignerServer and Registry build their URLs from that address, so they are usable once
 * constructed. A pid_ of -1 marks a child already collected, which keeps destructors from
 * signalling a process number that may have been reused. Setup failures are thrown through die.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "json/json.h"

namespace e2e {
namespace {

// Being noreturn, it can end functions such as Daemon::start that have no value to give on
// failure.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Callback for nftw. remove takes files and empty directories alike, and a non-zero result ends
// the walk.
int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is what posix_spawn needs to find the end.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts a program; its standard input is /dev/null and its two output streams go to files.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, const std::string& outPath,
            const std::string& errPath, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so relative output paths are resolved before the child
  // changes directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<std::string> envs;
  // This is the child's whole environment; nothing is inherited from the test process.
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  auto a = cStrings(args);
  auto e = cStrings(envs);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error code
  // instead of setting errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Gives the exit status, or 128 plus the signal number as shells do: a child ended by SIGKILL (9)
// gives 137. A waitpid failure other than an interruption gives -1.
int waitFor(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  return 128 + WTERMSIG(ws);
}

// curl may deliver a body in several pieces, so they are appended. Returning less than was given
// would make curl abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Called per header line. Names are lowered so that a lookup such as at("location") works however
// the server spells it; a repeated name keeps its last value, and the status line is skipped for
// want of a colon.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  std::string h(p, size * n);
  auto* m = static_cast<std::map<std::string, std::string>*>(ud);
  const size_t colon = h.find(':');
  if (colon != std::string::npos) {
    std::string name = h.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*m)[name] = value;
  }
  return size * n;
}

std::string binary(const std::string& rel) { return std::string(VELMO_BIN_DIR) + rel; }

// Starting from PATH alone keeps the settings of whoever runs the tests out of the children.
Env baseEnv() { return Env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}; }

// Reads the key record from disk under home/keys, and throws if the file, its JSON or the field is
// missing.
std::string keyField(const std::string& home, const std::string& name, const std::string& field) {
  auto v = velmo::json::Parse(readFile(home + "/keys/" + name + ".json"));
  if (!v) die("key record of " + name + ": " + v.error().msg);
  std::string out;
  if (!velmo::json::Get(*v, field, out)) die("key record of " + name);
  return out;
}

}  // namespace

// --- files -----------------------------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable string.
  std::string tmpl = "/tmp/velmo-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  path_ = tmpl;
}

// FTW_DEPTH visits contents before their directory, so the directory is empty when removed.
// FTW_PHYS does not follow symbolic links, so what they point to is left alone.
TempDir::~TempDir() { ::nftw(path_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// mode counts when the file is created, less the umask; an existing file is emptied and keeps its
// permissions.
void writeFile(const std::string& path, const std::string& data, int mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) die("cannot write " + path);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) die("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// --- programs --------------------------------------------------------------------------------

std::vector<std::string> Outcome::lines() const {
  // The local out hides the member of that name, hence this->out below.
  std::vector<std::string> out;
  std::string cur;
  for (char c : this->out) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both give a and b.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Blocks until the program ends, with no time limit, then reads both files before io removes them.
Outcome runProgram(const std::vector<std::string>& argv, const Env& env, const std::string& cwd) {
  TempDir io;
  const pid_t pid = spawn(argv, env, io / "out", io / "err", cwd);
  Outcome r;
  r.status = waitFor(pid);
  r.out = readFile(io / "out");
  r.err = readFile(io / "err");
  return r;
}

// Members are built in the order of their declaration, so io_ must be declared before pid_: spawn
// already writes into it.
Running::Running(const std::vector<std::string>& argv, const Env& env, const std::string& cwd)
    : pid_(spawn(argv, env, io_ / "out", io_ / "err", cwd)) {}

// The child is killed and collected here, before io_ is destroyed and its directory removed.
Running::~Running() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_);
  }
}

std::string Running::errSoFar() const { return readFile(io_ / "err"); }
std::string Running::outSoFar() const { return readFile(io_ / "out"); }

// Empty while the child runs, and also once its outcome has been handed out, so a caller must keep
// the outcome it gets.
std::optional<Outcome> Running::poll() {
  if (pid_ <= 0) return std::nullopt;
  int ws = 0;
  if (::waitpid(pid_, &ws, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  Outcome r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = readFile(io_ / "out");
  r.err = readFile(io_ / "err");
  return r;
}

// For a child that poll has not collected yet: waitpid on -1 would take whichever child ends
// first.
Outcome Running::wait() {
  Outcome r;
  r.status = waitFor(std::exchange(pid_, -1));
  r.out = readFile(io_ / "out");
  r.err = readFile(io_ / "err");
  return r;
}

std::unique_ptr<Daemon> Daemon::start(const std::vector<std::string>& argv, const Env& env,
                                      const std::string& logPath, const std::string& ready, std::string& after) {
  auto d = std::unique_ptr<Daemon>(new Daemon);
  // Standard output is dropped and logPath gets standard error, so the ready text has to be
  // printed there.
  d->pid_ = spawn(argv, env, "/dev/null", logPath, "");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    const std::string log = readFile(logPath);
    if (const size_t at = log.find(ready); at != std::string::npos) {
      const size_t from = at + ready.size();
      const size_t end = log.find_first_of(" \"\n", from);
      // With no delimiter yet, the line may be half written; reading again avoids taking a port
      // cut short.
      if (end != std::string::npos) {
        after = log.substr(from, end - from);
        return d;
      }
    }
    // A server that ended is reported at once with its log, instead of after the full wait.
    int ws = 0;
    if (::waitpid(d->pid_, &ws, WNOHANG) == d->pid_) {
      d->pid_ = -1;
      die(argv[0] + " ended before it was ready:\n" + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Throwing destroys d, whose destructor stops the child that is still running.
  die(argv[0] + " did not become ready:\n" + readFile(logPath));
}

Daemon::~Daemon() { stop(); }

// SIGTERM lets the program shut down in its own way, and waiting for it means its files and port
// are free on return. A second call does nothing.
void Daemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitFor(pid_);
  pid_ = -1;
}

// SIGKILL cannot be caught, so the program gets no chance to tidy up, as in a crash.
void Daemon::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitFor(pid_);
  pid_ = -1;
}

// --- HTTP ------------------------------------------------------------------------------------

Answer http(const std::string& method, const std::string& url, const std::string& body,
            const std::vector<std::string>& headers) {
  // A static local is initialised once even when threads call http together, which
  // curl_global_init needs.
  static const bool once = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)once;
  CURL* h = curl_easy_init();
  Answer a;
  curl_slist* list = nullptr;
  for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for timeouts, which would be unsound in a test with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // CUSTOMREQUEST changes just the method word; without NOBODY curl would wait for a body that a
  // HEAD answer does not have.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (method == "POST" || method == "PUT") {
    // curl keeps the pointer without copying, and body outlives the call. The explicit size lets
    // data with zero bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  // Thrown after the handle and list are freed. HTTP error statuses are not failures here; they
  // come back in the answer.
  if (rc != CURLE_OK) die(method + " " + url + ": " + curl_easy_strerror(rc));
  return a;
}

// --- servers ---------------------------------------------------------------------------------

LogServer::LogServer(const std::string& dir, const std::vector<std::string>& extra, const std::string& listen) {
  // Database, key and log file lie in dir, so a later LogServer on the same directory carries on
  // with the same log.
  Env env = baseEnv();
  env["VELMO_LOGD_PASSPHRASE"] = "log server passphrase";
  std::string addr;
  std::vector<std::string> argv{binary("/src/server/velmo-logd"), "--listen", listen, "--db", dir + "/log.db",
                                "--key", dir + "/log.key", "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  d_ = Daemon::start(argv, env, dir + "/logd.log", "velmo-logd listening on ", addr);
  // Built from the printed address, not from listen, so a listen address with port 0 works too.
  url_ = "http://" + addr;
}

Outcome LogServer::refusedStart(const std::string& dir, const std::vector<std::string>& extra,
                                const std::string& listen) {
  Env env = baseEnv();
  env["VELMO_LOGD_PASSPHRASE"] = "log server passphrase";
  std::vector<std::string> argv{binary("/src/server/velmo-logd"), "--listen", listen, "--db", dir + "/log.db",
                                "--key", dir + "/log.key", "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Running is used rather than Daemon because an early end is the expected result here.
  Running run(argv, env, "");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (auto done = run.poll()) return *done;
    if (run.errSoFar().find("velmo-logd listening on ") != std::string::npos) {
      ::kill(run.pid(), SIGTERM);
      Outcome o = run.wait();
      // No exit status or signal result from waitFor's scheme for an ended child is negative, so
      // -1 tells callers that the server did start.
      o.status = -1;
      return o;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("velmo-logd neither started nor ended:\n" + run.errSoFar());
}

std::string LogServer::keyID() const {
  auto v = velmo::json::Parse(http("GET", url_ + "/api/v1/log-key").body);
  std::string id;
  if (!v || !velmo::json::Get(*v, "key_id", id)) die("log key");
  return id;
}

uint64_t LogServer::treeSize() const {
  const Answer a = http("GET", url_ + "/api/v1/checkpoint");
  // A log with no checkpoint yet answers 404, which counts as size 0.
  if (a.status == 404) return 0;
  auto v = velmo::json::Parse(a.body);
  uint64_t n = 0;
  if (!v || !velmo::json::Get(*v, "tree_size", n)) die("checkpoint");
  return n;
}

CosignerServer::CosignerServer(const std::string& dir, const std::vector<std::string>& logs,
                               const std::vector<std::string>& extra, const std::string& listen)
    : dir_(dir) {
  // Kept without --listen, which start adds, so that a restart can reuse the rest.
  argv_ = {binary("/src/cosigner/velmo-cosigner"), "--db", dir + "/cosigner.db", "--key", dir + "/cosigner.key"};
  for (const std::string& l : logs) argv_.insert(argv_.end(), {"--log", l});
  argv_.insert(argv_.end(), extra.begin(), extra.end());
  start(listen);
}

void CosignerServer::start(const std::string& listen) {
  Env env = baseEnv();
  env["VELMO_COSIGNER_PASSPHRASE"] = "cosigner passphrase";
  std::vector<std::string> argv = argv_;
  argv.insert(argv.end(), {"--listen", listen});
  // Each start writes a standard error file of its own.
  const std::string logPath = dir_ + "/cosigner." + std::to_string(starts_++) + ".log";
  // listen may refer to listen_ itself, as in restart. argv already holds its own copy, so
  // overwriting listen_ here is harmless.
  d_ = Daemon::start(argv, env, logPath, "velmo-cosigner listening on ", listen_);
  // The log is read once, so the key line has to be printed before the ready line.
  const std::string text = readFile(logPath);
  const std::string tag = "velmo-cosigner key ";
  const size_t at = text.find(tag);
  if (at == std::string::npos) die("velmo-cosigner printed no key line:\n" + text);
  keyID_ = text.substr(at + tag.size(), text.find_first_of(" \n", at + tag.size()) - at - tag.size());
  url_ = "http://" + listen_;
}

// Joins the logs of the starts so far, oldest first.
std::string CosignerServer::logText() const {
  std::string all;
  for (int i = 0; i < starts_; ++i) all += readFile(dir_ + "/cosigner." + std::to_string(i) + ".log");
  return all;
}

void CosignerServer::kill9() {
  if (d_) d_->kill9();
  d_.reset();
}

// The old process is stopped first, so that its address and database are free for the new one.
// This works after kill9 as well, when d_ is already null.
void CosignerServer::restart() {
  d_.reset();
  start(listen_);
}

Registry::Registry(const std::string& dir, const std::vector<Login>& logins, bool deletes) : logins_(logins) {
  std::string config =
      "version: 0.1\n"
      "log:\n"
      "  level: info\n"
      "storage:\n"
      "  filesystem:\n"
      "    rootdirectory: " + dir + "/data\n";
  // The indentation places this under storage, so it must be added before the next top-level
  // section.
  if (deletes) config += "  delete:\n    enabled: true\n";
  if (!logins.empty()) {
    std::string passwords;
    for (const Login& l : logins) {
      // -n prints the entry instead of writing a file, -b takes the password from the arguments
      // and -B picks bcrypt, the hash the registry accepts. The first line of output is the entry.
      const Outcome r = runProgram({"/usr/bin/htpasswd", "-nbB", l.user, l.password}, baseEnv());
      if (r.status != 0) die("htpasswd: " + r.err);
      passwords += r.out.substr(0, r.out.find('\n')) + "\n";
    }
    writeFile(dir + "/htpasswd", passwords, 0600);
    config += "auth:\n  htpasswd:\n    realm: e2e\n    path: " + dir + "/htpasswd\n";
  }
  config +=
      "http:\n"
      "  addr: 127.0.0.1:0\n"
      "  secret: e2e-test-secret\n";
  writeFile(dir + "/config.yml", config);
  d_ = Daemon::start({"/usr/bin/docker-registry", "serve", dir + "/config.yml"}, baseEnv(), dir + "/registry.log",
                     "listening on ", host_);
}

void Registry::stop() { d_->stop(); }

// Uses the first login; a registry without logins gets no header.
std::vector<std::string> Registry::auth() const {
  if (logins_.empty()) return {};
  const std::string pair = logins_[0].user + ":" + logins_[0].password;
  return {"Authorization: Basic " +
          velmo::Base64Encode({reinterpret_cast<const uint8_t*>(pair.data()), pair.size()})};
}

// Blobs go up before the manifest, because a registry may refuse a manifest that names blobs it
// does not hold. Returns the digest of the exact manifest bytes.
std::string Registry::pushRaw(const std::string& repository, const std::vector<std::string>& blobs,
                              const std::string& manifest, const std::string& mediaType, const std::string& reference) {
  const std::string base = "http://" + host_ + "/v2/" + repository;
  for (const std::string& blob : blobs) {
    const std::string digest = "sha256:" + sha256Hex(blob);
    std::vector<std::string> h = auth();
    h.push_back("Content-Length: 0");
    const Answer start = http("POST", base + "/blobs/uploads/", "", h);
    if (start.status != 202) die("blob upload start: " + std::to_string(start.status) + " " + start.body);
    std::string loc = start.headers.at("location");
    // The upload location may be a path or a full URL, and may already carry a query, so the
    // digest is joined with ? or & to suit.
    if (loc.starts_with("/")) loc = "http://" + host_ + loc;
    loc += (loc.find('?') == std::string::npos ? "?" : "&");
    loc += "digest=" + digest;
    h = auth();
    h.push_back("Content-Type: application/octet-stream");
    const Answer put = http("PUT", loc, blob, h);
    if (put.status != 201) die("blob upload: " + std::to_string(put.status) + " " + put.body);
  }
  std::vector<std::string> h = auth();
  h.push_back("Content-Type: " + mediaType);
  const Answer put = http("PUT", base + "/manifests/" + reference, manifest, h);
  if (put.status != 201) die("manifest put: " + std::to_string(put.status) + " " + put.body);
  return "sha256:" + sha256Hex(manifest);
}

// Builds a one-layer image from seed: the same seed gives the same digest, another seed another
// one. seed is put into JSON as it stands, so it must not hold quotes or backslashes.
std::string Registry::push(const std::string& repository, const std::string& tag, const std::string& seed) {
  const std::string layer = "layer of " + seed;
  const std::string layerDigest = "sha256:" + sha256Hex(layer);
  const std::string config = "{\"architecture\":\"amd64\",\"os\":\"linux\",\"config\":{\"Labels\":{\"seed\":\"" + seed +
                             "\"}},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"" + layerDigest + "\"]}}";
  const std::string configDigest = "sha256:" + sha256Hex(config);
  const std::string manifest =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.docker.distribution.manifest.v2+json\","
      "\"config\":{\"mediaType\":\"application/vnd.docker.container.image.v1+json\",\"size\":" +
      std::to_string(config.size()) + ",\"digest\":\"" + configDigest +
      "\"},\"layers\":[{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar.gzip\",\"size\":" +
      std::to_string(layer.size()) + ",\"digest\":\"" + layerDigest + "\"}]}";
  return pushRaw(repository, {layer, config}, manifest, "application/vnd.docker.distribution.manifest.v2+json", tag);
}

long Registry::manifestStatus(const std::string& repository, const std::string& reference) {
  std::vector<std::string> h = auth();
  // Both the OCI and the Docker type are accepted, so a manifest of either kind can be found.
  h.push_back("Accept: application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json");
  return http("GET", "http://" + host_ + "/v2/" + repository + "/manifests/" + reference, "", h).status;
}

std::string dockerConfig(const std::string& host, const Login& login) {
  const std::string pair = login.user + ":" + login.password;
  return "{\"auths\":{\"" + host + "\":{\"auth\":\"" +
         velmo::Base64Encode({reinterpret_cast<const uint8_t*>(pair.data()), pair.size()}) + "\"}}}\n";
}

// The socket is bound but does not listen, so connections are refused while the port stays
// reserved.
DeadPort::DeadPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero here, so the kernel picks a free one, which getsockname then reports.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

DeadPort::~DeadPort() { ::close(fd_); }

// --- users -----------------------------------------------------------------------------------

User::User(const std::string& server) {
  ::mkdir((dir_ / "docker").c_str(), 0700);
  ::mkdir((dir_ / "home").c_str(), 0700);
  // Home, keys and Docker settings lie in a directory of this user's own, so two users in one test
  // act like two computers.
  env = baseEnv();
  env["HOME"] = dir_ / "home";
  env["VELMO_HOME"] = home();
  env["VELMO_PASSPHRASE"] = "correct horse battery staple";
  env["VELMO_SERVER"] = server;
  env["DOCKER_CONFIG"] = dir_ / "docker";
}

Outcome User::velmo(const std::vector<std::string>& args, const std::string& cwd) const {
  std::vector<std::string> argv{binary("/src/cli/velmo")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Without a cwd the program runs in the user's directory, so relative file names in args resolve
  // there.
  return runProgram(argv, env, cwd.empty() ? dir() : cwd);
}

std::unique_ptr<Running> User::start(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{binary("/src/cli/velmo")};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Running>(argv, env, dir());
}

std::string User::keyID(const std::string& name) const { return keyField(home(), name, "key_id"); }
std::string User::rootID(const std::string& name) const { return keyField(home(), name, "root_id"); }

// --- text ------------------------------------------------------------------------------------

velmo::json::Value parse(const std::string& text) {
  auto v = velmo::json::Parse(text);
  if (!v) throw std::runtime_error("json: " + v.error().msg + ": " + text);
  return *v;
}

std::string sha256Hex(const std::string& data) { return velmo::HexEncode(velmo::crypto::Sha256(data)); }

// "sha256:" and 64 hex digits make 71 characters; the result keeps the first and last four digits,
// as in "sha256:aaaa...aaaa". Other lengths pass unchanged.
std::string shortD(const std::string& d) { return d.size() == 71 ? d.substr(0, 11) + "..." + d.substr(67) : d; }

std::string shortK(const std::string& id) {
  if (id.size() <= 6) return id;
  // Keeps four characters after the prefix: "k_root_abcdef" gives "k_root_abcd..." and "k_abcdef"
  // gives "k_abcd...".
  return id.rfind("k_root_", 0) == 0 ? id.substr(0, 11) + "..." : id.substr(0, 6) + "...";
}

std::string grouped(uint64_t n) {
  std::string s = std::to_string(n), out;
  for (size_t i = 0; i < s.size(); i++) {
    // A comma goes where the digits left are a multiple of three: 1234567 has six left at i = 1
    // and three at i = 4, giving 1,234,567. i > 0 keeps 123 from starting with one.
    if (i > 0 && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

}  // namespace e2e
