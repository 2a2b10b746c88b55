// Whether the server can accept submissions now, and if not, why: the answer of GET /readyz and
// of the velmo_ready metrics. Reads may still be served while it is not ready (that is /healthz).
//
// Reasons come from two kinds of sources, each under a short fixed name (the metrics' label):
// conditions that are set when something happens and cleared when it stops (a failed write, then
// a successful one), and probes asked at every check (damage found, a store behind what this
// server has seen, a disk below its floor). Other parts of the server add their own with Register.
// Every method is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmo::server {

// One reason the server cannot accept submissions.
struct NotReady {
  std::string name;  // short fixed name, such as "writes" or "damage"
  std::string what;  // what is wrong, for the answer and the log
};

class Readiness {
 public:
  // Gives the reason's text while the condition holds, nothing otherwise. Called at every check,
  // so it must be cheap; it must not call back into this object.
  using Probe = std::function<std::optional<std::string>()>;

  // Adds a probe under name (replacing one of the same name). Names are shown in the metrics even
  // while their probe is content.
  void Register(const std::string& name, Probe probe);
  // Makes a condition's name known (shown in the metrics as not holding) before it is first set.
  void Declare(const std::string& name);
  // Sets or clears a condition under name; Set replaces the text of one already set.
  void Set(const std::string& name, std::string what);
  void Clear(const std::string& name);
  bool IsSet(const std::string& name) const;

  // Every reason that holds now: conditions first, then probes, each group by name. Empty: ready.
  std::vector<NotReady> Check() const;
  // Every name known so far (conditions ever set, probes registered), sorted.
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> set_;
  std::map<std::string, Probe> probes_;
  std::vector<std::string> seen_;  // names ever set, for the metrics
};

// The reasons in one line, "; " between them.
std::string Describe(const std::vector<NotReady>& reasons);

}  // namespace velmo::server
