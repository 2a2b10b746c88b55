#include "server/web/metrics.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace velmo::server {

namespace pm = prometheus;

struct Metrics::Impl {
  pm::Registry registry;

  pm::Family<pm::Counter>& accepted = pm::BuildCounter()
                                          .Name("velmo_submissions_accepted_total")
                                          .Help("Submissions accepted (dry_run: trial runs, not logged)")
                                          .Register(registry);
  pm::Family<pm::Counter>& refused = pm::BuildCounter()
                                         .Name("velmo_submissions_refused_total")
                                         .Help("Submissions refused, by error code")
                                         .Register(registry);
  pm::Family<pm::Histogram>& latency = pm::BuildHistogram()
                                           .Name("velmo_http_request_duration_seconds")
                                           .Help("Time from a request's first byte to its answer, by route")
                                           .Register(registry);
  pm::Histogram& groups = pm::BuildHistogram()
                              .Name("velmo_commit_group_entries")
                              .Help("Entries committed together in one durable transaction")
                              .Register(registry)
                              .Add({}, pm::Histogram::BucketBoundaries{1, 2, 4, 8, 16, 32, 64, 128, 256, 512});
  pm::Family<pm::Counter>& witness = pm::BuildCounter()
                                         .Name("velmo_witness_readings_total")
                                         .Help("Readings of a registry for witness records, by result")
                                         .Register(registry);
  pm::Family<pm::Counter>& claims = pm::BuildCounter()
                                        .Name("velmo_logd_claims_total")
                                        .Help("Answers of the claim routes (challenges made, claims logged, refusals), by result")
                                        .Register(registry);
  pm::Gauge& connections = pm::BuildGauge()
                               .Name("velmo_http_open_connections")
                               .Help("Client connections open now")
                               .Register(registry)
                               .Add({});
  pm::Gauge& treeSize =
      pm::BuildGauge().Name("velmo_tree_size").Help("Entries covered by the newest checkpoint").Register(registry).Add({});
  pm::Family<pm::Gauge>& checkpointAge = pm::BuildGauge()
                                             .Name("velmo_checkpoint_age_seconds")
                                             .Help("Age of the newest checkpoint (absent before the first entry)")
                                             .Register(registry);
  pm::Gauge& ready = pm::BuildGauge()
                         .Name("velmo_ready")
                         .Help("1 while submissions can be accepted (GET /readyz answers 200), else 0")
                         .Register(registry)
                         .Add({});
  pm::Family<pm::Gauge>& notReady = pm::BuildGauge()
                                        .Name("velmo_not_ready")
                                        .Help("1 for each reason submissions cannot be accepted now, by reason")
                                        .Register(registry);
  pm::Family<pm::Gauge>& storeBytes = pm::BuildGauge()
                                          .Name("velmo_store_bytes")
                                          .Help("Bytes the store takes on disk")
                                          .Register(registry);

  // Histograms per route, made on first use (routes are a small fixed set).
  std::mutex mu;
  // The cosigners' metrics, registered at their first use, so that a log without cosigners
  // shows none of them.
  pm::Family<pm::Counter>* cosignPushes = nullptr;
  pm::Family<pm::Counter>* cosignFailures = nullptr;
  pm::Histogram* cosignQuorum = nullptr;

  void Cosigning() {
    std::lock_guard<std::mutex> lock(mu);
    if (cosignPushes) return;
    cosignPushes = &pm::BuildCounter()
                        .Name("velmo_cosigner_pushes_total")
                        .Help("Checkpoints pushed to a cosigner and cosigned, by cosigner key id")
                        .Register(registry);
    cosignFailures = &pm::BuildCounter()
                          .Name("velmo_cosigner_push_failures_total")
                          .Help("Pushes to a cosigner that brought no cosignature, by cosigner key id and code")
                          .Register(registry);
    cosignQuorum = &pm::BuildHistogram()
                        .Name("velmo_cosigner_quorum_seconds")
                        .Help("Time from a checkpoint's publication until every cosigner had cosigned it or a later one")
                        .Register(registry)
                        .Add({}, pm::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
                                                                 10, 30, 60, 300});
  }
  std::map<std::string, pm::Histogram*, std::less<>> routes;

  pm::Histogram& Route(std::string_view route) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = routes.find(route);
    if (it != routes.end()) return *it->second;
    static const pm::Histogram::BucketBoundaries kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};
    pm::Histogram& h = latency.Add({{"route", std::string(route)}}, kBuckets);
    routes.emplace(std::string(route), &h);
    return h;
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {
  // The outcomes that exist from the start, so that a rate over them is defined at once.
  impl_->accepted.Add({{"dry_run", "false"}});
  impl_->accepted.Add({{"dry_run", "true"}});
  impl_->witness.Add({{"result", "ok"}});
  impl_->witness.Add({{"result", "failed"}});
  for (const char* r : kClaimResults) impl_->claims.Add({{"result", r}});
}

Metrics::~Metrics() = default;

void Metrics::Request(std::string_view route, double seconds) { impl_->Route(route).Observe(seconds); }

void Metrics::Submission(bool dryRun, std::string_view refusedCode) {
  if (refusedCode.empty())
    impl_->accepted.Add({{"dry_run", dryRun ? "true" : "false"}}).Increment();
  else
    impl_->refused.Add({{"code", std::string(refusedCode)}}).Increment();
}

void Metrics::CommitGroup(size_t entries) { impl_->groups.Observe(static_cast<double>(entries)); }

void Metrics::WitnessReading(bool ok) { impl_->witness.Add({{"result", ok ? "ok" : "failed"}}).Increment(); }

void Metrics::Claim(std::string_view result) {
  std::string label = "refused";
  for (const char* r : kClaimResults)
    if (result == r) label = r;
  impl_->claims.Add({{"result", label}}).Increment();
}

void Metrics::CosignerPush(std::string_view keyID, std::string_view failureCode) {
  impl_->Cosigning();
  if (failureCode.empty())
    impl_->cosignPushes->Add({{"cosigner", std::string(keyID)}}).Increment();
  else
    impl_->cosignFailures->Add({{"cosigner", std::string(keyID)}, {"code", std::string(failureCode)}}).Increment();
}

void Metrics::CosignerQuorum(double seconds) {
  impl_->Cosigning();
  impl_->cosignQuorum->Observe(seconds);
}

void Metrics::ConnectionOpened() { impl_->connections.Increment(); }

void Metrics::ConnectionClosed() { impl_->connections.Decrement(); }

std::string Metrics::Page(const Sequencer& seq) {
  Impl& m = *impl_;
  if (auto cp = seq.Latest()) {
    m.treeSize.Set(static_cast<double>(cp->TreeSize));
    m.checkpointAge.Add({}).Set(static_cast<double>(std::max<int64_t>(0, seq.Now() - cp->Time)));
  } else {
    m.treeSize.Set(0);
  }
  {
    const auto reasons = seq.readiness().Check();
    m.ready.Set(reasons.empty() ? 1 : 0);
    for (const std::string& name : seq.readiness().Names()) {
      const bool holds = std::any_of(reasons.begin(), reasons.end(), [&](const NotReady& r) { return r.name == name; });
      m.notReady.Add({{"reason", name}}).Set(holds ? 1 : 0);
    }
  }
  if (auto bytes = storeBytes ? storeBytes() : std::nullopt)
    m.storeBytes.Add({}).Set(static_cast<double>(*bytes));
  else if (m.storeBytes.Has({}))
    m.storeBytes.Remove(&m.storeBytes.Add({}));  // no figure rather than an old one
  std::ostringstream out;
  pm::TextSerializer().Serialize(out, m.registry.Collect());
  return out.str();
}

uint64_t FilesBytes(const std::vector<std::string>& paths) {
  uint64_t total = 0;
  for (const std::string& p : paths) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace velmo::server
