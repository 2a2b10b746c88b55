/*
 * Runs a private dockerd for a test and builds small images for it to pull. Dockerd's constructor
 * writes a configuration, spawns the daemon and polls it through engineGet until it answers; stop,
 * called by the destructor and on a failed start, ends the process and clears up what it may leave
 * behind. pid_ ties these together: it is positive only while there is a child to signal and reap.
 * pushImage works without the daemon: it wraps the seed in a tar layer, uploads layer and config
 * to the registry, and then puts the manifest that names both. Failures are thrown as
 * runtime_error with the log or the registry's answer in the text.
 */
#include "dockerd.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dockertest {
namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// libcurl calls this once per piece received, so it appends. Returning any number other than size
// * n would make libcurl abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// A tar archive (POSIX ustar) of one regular file.
std::string tarOf(const std::string& name, const std::string& data) {
  // The header is one 512-byte block whose untouched bytes stay zero, which ends the text fields.
  // The name field is 100 bytes long, so a longer name would run into the mode at offset 100.
  std::string h(512, '\0');
  auto put = [&](size_t at, const std::string& s) { h.replace(at, s.size(), s); };
  // Gives width - 1 digits and leaves the field's last byte to the zero already in the header:
  // octal(0644, 8) is "0000644".
  auto octal = [](uint64_t v, size_t width) {
    std::string s(width - 1, '0');
    for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s;
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(data.size(), 12));
  // A fixed modification time keeps the archive, and so its digest, the same for the same seed.
  put(136, octal(1700000000, 12));
  // The checksum is defined over the header with its own field filled with blanks, so they must be
  // in place before the sum is taken.
  put(148, std::string(8, ' '));
  h[156] = '0';
  // The literal is split because "\000" in one piece would be read as a single octal escape. The
  // explicit length 8 is needed because the text holds a NUL.
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL cover seven of the field's eight bytes; the blank written before remains
  // as the last one, as the format has it.
  put(148, octal(sum, 7) + std::string(1, '\0'));
  std::string out = h + data;
  // Data is padded to whole blocks: 7 bytes get 505 zeros, and the outer remainder makes a length
  // that is already a multiple of 512 get none. Two zero blocks then mark the archive's end.
  out.append((512 - data.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

}  // namespace

std::string cannotRunDockerd() {
  if (::geteuid() != 0) return "the Docker daemon tests run as root only";
  for (const char* p : {"/usr/sbin/dockerd", "/usr/bin/containerd", "/usr/sbin/runc"})
    if (!executable(p)) return std::string(p) + " is missing (scripts/setup installs docker.io)";
  if (!executable(kDockerCli)) return std::string(kDockerCli) + " is missing (scripts/setup installs docker.io)";
  return "";
}

// When a constructor throws, the destructor does not run, so each failure after the spawn has to
// leave no child behind by itself: it is either already reaped or ended by stop().
Dockerd::Dockerd(const std::string& dir, const std::vector<std::string>& extra)
    : dir_(dir), socket_(dir + "/docker.sock") {
  // An empty configuration of its own keeps the machine's /etc/docker/daemon.json out of the test.
  e2e::writeFile(dir + "/daemon.json", "{}\n");
  std::vector<std::string> argv{"/usr/sbin/dockerd",
                                "--config-file", dir + "/daemon.json",
                                "--data-root", dir + "/data",
                                "--exec-root", dir + "/exec",
                                "--pidfile", dir + "/docker.pid",
                                "-H", "unix://" + socket_,
                                "--iptables=false", "--ip6tables=false", "--bridge=none",
                                "--ip-masq=false", "--userland-proxy=false"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/dockerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This must follow the opening of descriptor 1, so that both outputs land in the same log file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn. The
  // closing nullptr ends the list.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  // The daemon gets PATH alone, so proxy or Docker settings in the test's environment do not reach
  // it.
  char* env[] = {path.data(), nullptr};
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number and does not report it through errno.
  if (rc != 0) die("cannot start dockerd: " + std::string(std::strerror(rc)));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < limit) {
    // While the socket is not there yet the status is not 200 and the loop goes on.
    if (engineGet(socket_, "/_ping").status == 200) return;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
      // The child has just been reaped, so its number may be given to another process and must not
      // be signalled later.
      pid_ = -1;
      die("dockerd ended before it answered:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop();
  die("dockerd did not answer /_ping within 90 s:\n" + log());
}

Dockerd::~Dockerd() { stop(); }

// A log that cannot be read gives an empty text, so that building an error message does not
// replace the real failure with another one.
std::string Dockerd::log() const {
  try {
    return e2e::readFile(dir_ + "/dockerd.log");
  } catch (...) {
    return "";
  }
}

void Dockerd::stop() {
  // Makes a second call do nothing. It also matters for kill, where 0 and -1 address whole groups
  // of processes instead of one.
  if (pid_ <= 0) return;
  // dockerd stops the containerd it started before it ends.
  ::kill(pid_, SIGTERM);
  int ws = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // 0 means that the child still runs. Its pid, once reaped, or -1 on an error ends the loop.
  while (::waitpid(pid_, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
  // A containerd left behind (dockerd killed) is found by its pid file and ended too.
  try {
    const std::string pid = e2e::readFile(dir_ + "/exec/containerd/containerd.pid");
    const long p = std::stol(pid);
    // Signal 0 only tests whether the process exists. The bound keeps out init as well as 0 and
    // negative numbers. A missing or unreadable pid file throws and is ignored by the catch.
    if (p > 1 && ::kill(static_cast<pid_t>(p), 0) == 0) ::kill(static_cast<pid_t>(p), SIGKILL);
  } catch (...) {
  }
  // Mounts under the data root would keep the temporary folder from being removed.
  ::umount2((dir_ + "/data/overlay2").c_str(), MNT_DETACH);
}

e2e::Answer engineGet(const std::string& socket, const std::string& path) {
  e2e::Answer a;
  CURL* h = curl_easy_init();
  // The host name only completes the URL; the connection goes to the Unix socket.
  const std::string url = "http://docker" + path;
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for its timeouts, which could disturb other threads of the
  // test program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(h);
  return a;
}

std::string pushImage(const std::string& registryHost, const std::string& repository, const std::string& tag,
                      const std::string& seed) {
  const std::string base = "http://" + registryHost + "/v2/" + repository;
  auto upload = [&](const std::string& blob) {
    const std::string digest = "sha256:" + e2e::sha256Hex(blob);
    const e2e::Answer start = e2e::http("POST", base + "/blobs/uploads/", "", {"Content-Length: 0"});
    if (start.status != 202) die("blob upload start: " + std::to_string(start.status) + " " + start.body);
    // The registry chooses where the upload continues. The address may be a bare path, which gets
    // the host put in front, and may already have a query: /x?state=1 becomes
    // /x?state=1&digest=..., while /x gets a question mark.
    std::string loc = start.headers.at("location");
    if (loc.starts_with("/")) loc = "http://" + registryHost + loc;
    loc += (loc.find('?') == std::string::npos ? "?" : "&");
    loc += "digest=" + digest;
    const e2e::Answer put = e2e::http("PUT", loc, blob, {"Content-Type: application/octet-stream"});
    if (put.status != 201) die("blob upload: " + std::to_string(put.status) + " " + put.body);
    return digest;
  };
  // An uncompressed layer: its digest is also its diff id.
  const std::string layer = tarOf("seed", seed + "\n");
  const std::string layerDigest = upload(layer);
  // The seed is placed in the JSON without escaping, so it must not contain quotes, backslashes or
  // control characters.
  const std::string config = "{\"architecture\":\"amd64\",\"os\":\"linux\",\"config\":{\"Cmd\":[\"/seed\"],"
                             "\"Labels\":{\"seed\":\"" + seed + "\"}},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"" +
                             layerDigest + "\"]}}";
  const std::string configDigest = upload(config);
  const std::string manifest =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.docker.distribution.manifest.v2+json\","
      "\"config\":{\"mediaType\":\"application/vnd.docker.container.image.v1+json\",\"size\":" +
      std::to_string(config.size()) + ",\"digest\":\"" + configDigest +
      "\"},\"layers\":[{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar\",\"size\":" +
      std::to_string(layer.size()) + ",\"digest\":\"" + layerDigest + "\"}]}";
  // Comes last because a registry may refuse a manifest whose blobs it does not have. Pushing to a
  // tag that exists moves it to the new manifest.
  const e2e::Answer put = e2e::http("PUT", base + "/manifests/" + tag, manifest,
                                    {"Content-Type: application/vnd.docker.distribution.manifest.v2+json"});
  if (put.status != 201) die("manifest put: " + std::to_string(put.status) + " " + put.body);
  // The digest is taken over the very bytes that were sent, so the manifest must not be changed or
  // reformatted in between.
  return "sha256:" + e2e::sha256Hex(manifest);
}

}  // namespace dockertest
