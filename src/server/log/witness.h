// Witness records: after the log accepts a tag statement, velmo-logd reads that tag at its
// registry and appends what the registry served, signed by the log key. Consumers can then require
// the log's own view of the registry without trusting any publisher key.
//
// Only hosts the operator lists are contacted, so a submission cannot make the server reach into
// networks it should not. A registry that cannot be read never blocks the submission: no record is
// written and one line goes to the server's log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/result.h"
#include "oci/oci.h"
#include "server/log/sequencer.h"

namespace velmo::server {

struct WitnessOptions {
  std::set<std::string> allow;      // registry hosts (lower case, no port) the log may read
  std::string credentials;          // Docker-style config file with "auths"; empty: anonymous
  std::chrono::milliseconds timeout{10000};  // one reading of a tag, token and redirects included
  std::string caFile;               // certificate authorities instead of the system's; empty: system
  std::function<void(const std::string&)> logLine;  // one line per failed reading
  std::function<void(bool ok)> onReading;           // after each reading: a record appended or not
};

// Registry logins read from a credentials file, wiped when the value goes away.
class Logins {
 public:
  Logins() = default;
  ~Logins();
  Logins(const Logins&) = delete;
  Logins& operator=(const Logins&) = delete;
  Logins(Logins&&) = default;
  Logins& operator=(Logins&&) = default;

  // Reads the "auths" member of a Docker-style configuration: registry name -> {"auth": base64 of
  // user ":" secret}. Entries without a usable "auth" are skipped.
  static Result<Logins> Read(const std::string& path);
  bool Find(const std::string& registry, std::string& user, std::string& secret) const;
  size_t size() const { return logins_.size(); }

 private:
  std::map<std::string, std::pair<std::string, std::string>> logins_;
};

// Parses a comma-separated list of registry hosts ("registry.example.com,127.0.0.1"); a port
// or anything but a host name is refused.
Result<std::set<std::string>> ParseAllowList(std::string_view list);

class Witness {
 public:
  // Reads the credentials file, if any, and hooks itself into the sequencer.
  static Result<std::unique_ptr<Witness>> Attach(Sequencer& seq, WitnessOptions opts);

  // Reads repo:tag at its registry and appends a witness record; failures are logged.
  void Observe(const std::string& repo, const std::string& tag);

  // Whether the log reads the registry host (lower case, without port).
  bool Reads(const std::string& host) const { return opts_.allow.count(host) > 0; }
  // Reads the manifest repo:tag points at, for a claim, with the same client, logins, allow list
  // and time limit as witness readings. The failure's message says why.
  Result<Sequencer::Served> ReadManifest(const std::string& repo, const std::string& tag);

 private:
  Witness(Sequencer& seq, WitnessOptions opts) : seq_(seq), opts_(std::move(opts)) {}
  void Failed(const std::string& repo, const std::string& tag, const std::string& why);

  Sequencer& seq_;
  WitnessOptions opts_;
  Logins logins_;
  oci::Client client_;
};

}  // namespace velmo::server
