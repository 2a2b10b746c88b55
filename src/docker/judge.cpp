/*
 * Turns one image request into an allow or a deny. The body is parsed into an ImageRequest; judge
 * settles what the kind of use, the reference and the policy file decide by themselves, and hands
 * the rest to verify. That answers from kept_ or runs velmo through RunBounded, and believes its
 * JSON only where the exit status agrees. The options do not change after construction, so
 * concurrent calls share them without a lock.
 */
#include "docker/judge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "json/json.h"
#include "policy/policy.h"
#include "ref/ref.h"

namespace velmo::docker {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged; the
// closing null is how posix_spawn finds the end.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Lower case only, and an empty string is not hex, so a bare "sha256:" is no image id.
bool isHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Verdict allow(std::string reason) { return Verdict{true, "", std::move(reason)}; }
Verdict deny(std::string msg) {
  Verdict v{false, std::move(msg), ""};
  v.reason = v.msg;
  return v;
}

}  // namespace

// "cafe" counts as an id, but "cafe:1" does not, since ':' is no hex digit. The limit of 64
// applies to bare digits only.
bool LooksLikeImageID(std::string_view s) {
  if (s.starts_with("sha256:")) return isHex(s.substr(7));
  return isHex(s) && s.size() <= 64;
}

// argv must hold at least the program, given as a path: posix_spawn does not search PATH.
RunOutcome RunBounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, size_t maxOut) {
  RunOutcome r;
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile. A write end
  // left open there, or here in the parent, would keep read from reporting the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.startError = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = argv, e = env;
  auto ca = cStrings(a);
  auto ce = cStrings(e);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, ca.data(), ce.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.startError = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // the program closed its output
    // Checked before appending, so out never grows past maxOut: with 1000 allowed and 900 held,
    // 100 more bytes fit and 101 end the run.
    if (r.out.size() + static_cast<size_t>(got) > maxOut) {
      r.tooLarge = true;
      break;
    }
    r.out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (r.timedOut || r.tooLarge) ::kill(pid, SIGKILL);
  // The output is closed; the program ends at once or is ended at the deadline.
  int ws = 0;
  // Waiting without blocking lets the deadline also catch a program that closed its output but
  // runs on. The timedOut test keeps that kill from being repeated.
  for (;;) {
    const pid_t w = ::waitpid(pid, &ws, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline && !r.timedOut) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
    }
    ::usleep(2000);
  }
  // A program ended by a signal leaves status at -1, which matches neither PASS nor DENY in
  // verify.
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

Judge::Judge(JudgeOptions o) : o_(std::move(o)) {}

Verdict Judge::others(const std::string& what, const std::string& why) {
  if (o_.othersAllowed) return allow(what + ": " + why + ", allowed (--others allow)");
  return deny(what + ": " + why + ", and velmo-docker-authz denies those (--others deny)");
}

// An unreadable request is denied even with failOpen, which covers only a policy that does not
// load and a run without a verdict.
Verdict Judge::judgeBody(std::string_view body) {
  auto req = ParseAuthZRequest(body);
  if (!req) return deny("velmo-docker-authz cannot read the request: " + req.error().msg);
  auto img = ImageOf(*req);
  if (!img) return deny("velmo-docker-authz cannot judge the request: " + img.error().msg);
  return judge(*img);
}

Verdict Judge::judge(const ImageRequest& req) {
  if (req.Use == ImageUse::None) return allow("");
  const std::string& text = req.Reference;
  if (req.Use == ImageUse::Import && text.empty()) return others("an import without a name", "no repository");
  if (req.Use == ImageUse::Create && LooksLikeImageID(text))
    return others("image id " + text, "an id names no repository, so no rule applies");

  auto parsed = ref::Parse(text);
  if (!parsed) return deny(Quote(text) + " is not an image reference velmo can read: " + parsed.error().msg);
  ref::Ref r = *parsed;
  const std::string repo = r.Repo();

  auto file = policy::Load(o_.policyPath);
  if (!file) {
    const std::string why = "policy " + o_.policyPath + ": " + file.error().msg;
    if (o_.failOpen) return allow(text + ": " + why + "; allowed because velmo-docker-authz fails open");
    return deny(text + " could not be judged (" + why + "), and velmo-docker-authz fails closed");
  }
  // This comes before the import test, so the refusal below meets only imports into a repository
  // that a rule matches.
  if (!file->Match(repo)) return others(repo, "no rule in " + o_.policyPath + " matches it");

  if (req.Use == ImageUse::Import)
    return deny(repo + " is verified by velmo, and an imported image cannot be: push it to its registry, sign "
                "it, and pull it");
  if (r.Tag.empty() && r.Digest.empty()) {
    // The daemon takes a create without tag as :latest, and a pull without tag as every tag.
    if (req.Use == ImageUse::Pull)
      return deny("pulling every tag of " + repo + " cannot be verified: pull one tag (docker velmo pull " + repo +
                  ":<tag>)");
    // A create of app is verified under its latest tag; a reference with a digest is left as it
    // stands.
    r.Tag = "latest";
  }
  return verify(r.String());
}

Verdict Judge::verify(const std::string& ref) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(ref); it != kept_.end()) {
      if (it->second.until > now) {
        Verdict v = it->second.v;
        // v is a copy, so the mark does not pile up in the stored reason.
        v.reason += " (kept)";
        return v;
      }
      kept_.erase(it);
    }
  }
  const std::string see = "velmo verify " + ref + " --policy " + o_.policyPath;
  const RunOutcome run =
      RunBounded({o_.velmo, "verify", ref, "--policy", o_.policyPath, "--output", "json"}, o_.env, o_.timeout,
                 kMaxRunOutput);
  std::string verdict, finding, error;
  int64_t status = -1;
  // Output cut off by a limit is not parsed, so half a document cannot count as a verdict.
  if (run.startError.empty() && !run.timedOut && !run.tooLarge) {
    if (auto v = json::Parse(run.out); v && v->isObject()) {
      (void)json::Get(*v, "verdict", verdict);
      (void)json::Get(*v, "exit_status", status);
      (void)json::Get(*v, "error", error);
      if (const json::Value* f = v->find("findings"); f && f->isArray() && !f->items.empty() && f->items[0].isString())
        finding = f->items[0].text;
    }
  }
  Verdict out;
  bool keep = false;
  // Three signs must agree: a PASS in the JSON with a process status of 2 falls through to the
  // branch without a verdict.
  if (verdict == "PASS" && status == 0 && run.status == 0) {
    out = allow(ref + ": PASS");
    keep = true;
  } else if (verdict == "DENY" && run.status == 1) {
    out = deny(ref + " did not pass velmo verification: " + (finding.empty() ? "DENY" : finding) + " (run: " + see +
               ")");
    keep = true;
  } else {
    // No verdict: the log or registry could not be read, the run failed or took too long.
    std::string why;
    if (!run.startError.empty()) why = run.startError;
    else if (run.timedOut) why = "no verdict within " + policy::FormatDuration(o_.timeout);
    else if (run.tooLarge) why = "velmo's output is too large";
    else if (!error.empty()) why = error;
    else if (!finding.empty()) why = finding;
    else why = "velmo ended with status " + std::to_string(run.status);
    if (o_.failOpen) {
      out = allow(ref + " could not be verified (" + why + "); allowed because velmo-docker-authz fails open");
    } else {
      out = deny(ref + " could not be verified (" + why + "), and velmo-docker-authz fails closed (run: " + see +
                 ")");
    }
  }
  if (keep && o_.ttl.count() > 0) {
    std::lock_guard lock(mu_);
    if (kept_.size() >= o_.maxKept) {
      // Expired verdicts go first; if none has, the table starts over.
      std::erase_if(kept_, [&](const auto& kv) { return kv.second.until <= now; });
      if (kept_.size() >= o_.maxKept) kept_.clear();
    }
    // The clock is read anew because now dates from before the run: after a 10 s run, a 60 s ttl
    // counted from now would have only 50 s left.
    kept_[ref] = Kept{out, Clock::now() + o_.ttl};
  }
  return out;
}

}  // namespace velmo::docker
