// The verdicts of velmo-docker-authz: which image requests are judged, by what, and what the
// daemon is told.
//
// A request for an image in a repository that a rule of the policy file matches is judged by
// running `velmo verify <ref> --policy <file> --output json` (the same engine, home and local copy
// as a user's own run) with a time limit. PASS allows and DENY denies; both are kept for a short
// time. A run that gives no verdict (the log or registry unreachable, the time limit reached) is
// denied, unless the plugin is told to fail open, and is never kept. Repositories no rule matches,
// and image ids, get the "others" setting.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "docker/authz.h"

namespace velmo::docker {

struct JudgeOptions {
  std::string policyPath;                        // the policy file (required)
  std::string velmo;                             // the velmo program
  std::vector<std::string> env;                  // the environment of each run ("NAME=value")
  std::chrono::milliseconds timeout{10000};      // one velmo run, start to end
  std::chrono::milliseconds ttl{60000};          // how long a PASS or DENY is kept
  bool othersAllowed = true;                     // repositories no rule matches, and image ids
  bool failOpen = false;                         // allow when a run gives no verdict
  size_t maxKept = 4096;                         // verdicts kept at most
};

struct Verdict {
  bool allow = false;
  std::string msg;     // for the client on a denial
  std::string reason;  // one line for the plugin's own log
};

// The largest output read from one velmo run.
inline constexpr size_t kMaxRunOutput = 1024 * 1024;

// One bounded run of a program: standard output (at most maxOut bytes), the exit status, or
// timedOut when it was killed at the limit.
struct RunOutcome {
  int status = -1;
  bool timedOut = false;
  bool tooLarge = false;
  std::string out;
  std::string startError;  // not empty when the program could not be started
};
RunOutcome RunBounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit, size_t maxOut);

// True for what the daemon takes as an image id rather than a name: "sha256:" and hex digits, or
// hex digits alone (an id's prefix).
bool LooksLikeImageID(std::string_view s);

// Safe to use from several threads at once: verdicts are kept under a lock, runs happen outside it.
class Judge {
 public:
  explicit Judge(JudgeOptions o);
  // The verdict on one request; requests that neither pull nor create are allowed.
  Verdict judge(const ImageRequest& req);
  // The verdict on a whole AuthZReq body (parse errors deny).
  Verdict judgeBody(std::string_view body);
  const JudgeOptions& options() const { return o_; }

 private:
  Verdict others(const std::string& what, const std::string& why);
  Verdict verify(const std::string& ref);
  struct Kept {
    Verdict v;
    std::chrono::steady_clock::time_point until;
  };
  JudgeOptions o_;
  std::mutex mu_;  // guards kept_
  std::map<std::string, Kept> kept_;
};

}  // namespace velmo::docker
