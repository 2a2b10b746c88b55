/*
 * Keeps the conditions that hold now and the registered probes under one mutex, and builds the
 * list of reasons from both at each check. Names live apart in seen_, which Clear leaves alone, so
 * a condition stays listed after it ends.
 */
#include "server/log/readiness.h"

#include <algorithm>
#include <set>

namespace velmo::server {

void Readiness::Register(const std::string& name, Probe probe) {
  std::lock_guard<std::mutex> lock(mu_);
  probes_[name] = std::move(probe);
}

void Readiness::Declare(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) seen_.push_back(name);
}

void Readiness::Set(const std::string& name, std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  set_[name] = std::move(what);
  if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) seen_.push_back(name);
}

void Readiness::Clear(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  set_.erase(name);
}

bool Readiness::IsSet(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_.contains(name);
}

std::vector<NotReady> Readiness::Check() const {
  std::vector<NotReady> out;
  // A check works on its own copy, so it may still call a probe that Register has just replaced;
  // whatever a probe refers to must outlive such checks.
  std::map<std::string, Probe> probes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, what] : set_) out.push_back({name, what});
    probes = probes_;  // asked outside the lock: a probe may read the store
  }
  // A condition and a probe sharing a name give two reasons here, but one entry in Names.
  for (const auto& [name, probe] : probes)
    if (auto what = probe()) out.push_back({name, std::move(*what)});
  return out;
}

std::vector<std::string> Readiness::Names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> names(seen_.begin(), seen_.end());
  for (const auto& [name, probe] : probes_) names.insert(name);
  return {names.begin(), names.end()};
}

std::string Describe(const std::vector<NotReady>& reasons) {
  std::string out;
  // Reasons "a" and "b" give "a; b"; none give an empty string.
  for (const NotReady& r : reasons) out += (out.empty() ? "" : "; ") + r.what;
  return out;
}

}  // namespace velmo::server
