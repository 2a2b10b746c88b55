// Policy files: which root keys a repository trusts and how strictly it is judged.
//
// A policy file looks like a small YAML document but is read by its own line grammar:
//
//   version: 1
//   rules:
//     - match: localhost:5000/acme/*
//       roots: [k_root_..., k_root_...]
//       require: tag            # tag, digest or witness
//       max_checkpoint_age: 1h
//       on_fail: deny           # warn turns every finding into a warning
//       cosigners: [k_..., k_...]   # cosigner key ids whose cosignatures count
//       cosigner_quorum: 2          # how many of them must have cosigned (default: all)
//
// Every "- " line opens a rule; indentation means nothing; keys are case-sensitive and unknown
// keys are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmo::policy {

inline constexpr std::chrono::nanoseconds kDefaultMaxCheckpointAge = std::chrono::minutes(15);

struct Rule {
  std::string Match;               // repository pattern; empty matches no repository
  std::vector<std::string> Roots;  // trusted root key ids
  std::string Require = "tag";     // "tag", "digest" or "witness"; any other word acts as "tag"
  std::chrono::nanoseconds MaxCheckpointAge = kDefaultMaxCheckpointAge;  // zero means the default
  std::string OnFail = "deny";     // only "warn" (lower case) warns
  std::vector<std::string> Cosigners;  // trusted cosigner key ids; empty: no cosigner check
  size_t CosignerQuorum = 0;           // cosignatures required; 0 means every cosigner listed

  // The cosignatures this rule requires: CosignerQuorum, or the number of cosigners listed.
  size_t Quorum() const { return CosignerQuorum == 0 ? Cosigners.size() : CosignerQuorum; }
};

struct File {
  int64_t Version = 1;
  std::vector<Rule> Rules;

  // The first rule in file order whose pattern matches repo, or nothing.
  std::optional<Rule> Match(std::string_view repo) const;
};

// Reads the whole file at path and parses it. A read error is given as it comes.
Result<File> Load(const std::string& path);

// Parses policy text. Errors: "policy line %q" for a line inside a rule without ":", the
// duration reader's error for an unreadable max_checkpoint_age, "bufio.Scanner: token too
// long" for a line of 64 KiB or more, and for a rule's cosigners: "cosigner_quorum %q is not a
// number", "cosigner_quorum must be at least 1", "cosigner_quorum %d is more than the %d
// cosigners listed" (also when a rule gives a quorum and lists no cosigners).
Result<File> Parse(std::string_view text);

// A pattern ending in "*" matches every repository that begins with the rest of the pattern;
// any other pattern matches only itself.
bool match(std::string_view pattern, std::string_view repo);

// Root ids from a value such as [a, b], a,b or ['a', "b"].
std::vector<std::string> parseList(std::string_view value);

// Reads a duration: an optional sign and one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as 90s, 1h30m or 0.5h; a
// lone 0 needs no unit. Errors: "time: invalid duration %q", "time: missing unit in duration %q",
// "time: unknown unit %q in duration %q".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration cut down (towards zero) to whole seconds as hours, minutes and seconds with
// the leading zero parts left out: 0s, 59s, 16m0s, 1h0m5s, -2m3s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velmo::policy
