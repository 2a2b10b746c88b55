// The verification engine: judges a repository's tag (or a bare digest) against a replayed copy
// of the transparency log under one policy rule.
//
// The engine reads nothing and prints nothing. It never stops at the first finding: every finding
// becomes a short message in the result, and the verify command looks for fixed words inside
// those messages, so their wording is part of this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/keys.h"
#include "policy/policy.h"
#include "tlog/tlog.h"

namespace velmo::verify {

// What the engine reads the log through: entries in index order (the whole log, or a part that
// holds every entry a run can read), the log's checkpoints, and the roots and proofs of its tree.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::span<const tlog::Entry> Entries() const = 0;
  virtual std::span<const tlog::Checkpoint> Checkpoints() const = 0;
  // As tlog::Log's: "index out of range", "tree size".
  virtual velmo::Result<std::pair<tlog::Proof, tlog::Hash>> ProofAt(uint64_t index, uint64_t size) const = 0;
  virtual velmo::Result<tlog::Hash> PrefixRoot(uint64_t size) const = 0;
};

// A whole replayed log, read where it lies.
class LogSource final : public Source {
 public:
  explicit LogSource(const tlog::Log& log) : log_(&log) {}
  std::span<const tlog::Entry> Entries() const override { return log_->Entries; }
  std::span<const tlog::Checkpoint> Checkpoints() const override { return log_->Checkpoints; }
  velmo::Result<std::pair<tlog::Proof, tlog::Hash>> ProofAt(uint64_t index, uint64_t size) const override {
    return log_->ProofAt(index, size);
  }
  velmo::Result<tlog::Hash> PrefixRoot(uint64_t size) const override { return log_->PrefixRoot(size); }

 private:
  const tlog::Log* log_;
};

// Part of a log at one checkpoint, as a local copy of the log hands it out: the entries a run can
// read, each with its inclusion proof under the checkpoint, whose root the copy has checked.
class PartSource final : public Source {
 public:
  PartSource(std::vector<tlog::Entry> entries, std::vector<tlog::Proof> proofs, tlog::Checkpoint cp);
  std::span<const tlog::Entry> Entries() const override { return entries_; }
  std::span<const tlog::Checkpoint> Checkpoints() const override { return {&cp_, 1}; }
  velmo::Result<std::pair<tlog::Proof, tlog::Hash>> ProofAt(uint64_t index, uint64_t size) const override;
  velmo::Result<tlog::Hash> PrefixRoot(uint64_t size) const override;

 private:
  std::vector<tlog::Entry> entries_;
  std::vector<tlog::Proof> proofs_;
  tlog::Checkpoint cp_;
};

// The cosigned checkpoint the caller read and checked for a rule that lists cosigners (its note
// under the log key, its root against the tree this run reads, each cosignature under its
// cosigner's key).
struct Cosigned {
  bool Read = false;    // a cosigned checkpoint was read and checked
  uint64_t Size = 0;    // its tree size
  size_t Count = 0;     // trusted cosigners with a valid cosignature of it
  std::string Problem;  // why none was read, when Read is false
};

// What the caller hands to one run. The engine only reads it.
struct Input {
  const tlog::Log* Log = nullptr;         // the replayed log; may be absent
  const Source* From = nullptr;           // read instead of Log when set
  keys::PublicKey LogKey;                 // checkpoint notes must verify under it
  tlog::Anchor Anchor;                    // the checkpoint this run is anchored to
  std::chrono::system_clock::time_point Now;  // the time of the run, for the checkpoint's age
  policy::Rule Rule;                      // Roots, Require, MaxCheckpointAge and OnFail are read
  uint64_t Seen = 0;                      // highest tag statement number accepted before; 0 when none
  std::string Digest;                     // the digest the tag should point at; empty for no expectation
  Cosigned Cosigners;                     // read only when the rule lists cosigners
};

// What one run found.
struct Result {
  bool OK = false;                    // Errors is empty at the end of the run
  std::vector<std::string> Errors;    // findings that deny, in the order found
  std::vector<std::string> Warnings;  // findings that only warn (the rule's OnFail is "warn")
  std::string Digest;                 // the checked statement's digest, or what the witness saw
  int64_t Seq = 0;                    // seq of the checked tag statement; 0 for the other checks
  std::string KeyID;                  // signing key of the checked statement
  std::string Pull;                   // "docker pull <repo>@<digest>" after a passing run with a statement
  bool Found = false;                 // a tag or digest statement was chosen for checking
  int64_t Entry = -1;                 // the log index of the statement checked; -1 when none
};

// Runs one verification of repo:tag (tag empty for a digest-only reference): anchors on the
// input's checkpoint, checks its signature and age, then runs the statement check the rule
// requires ("digest", "witness", or else the tag check); under a rule that lists cosigners, the
// cosigner quorum: "checkpoint has %d of %d required cosignatures", and "entry %s was logged
// after the newest cosigned checkpoint (size %s)" for a statement beyond it. Never fails as an
// operation.
Result Tag(std::string_view repo, std::string_view tag, const Input& in);

// Closes a run: OK when there are no errors, and the pull line when OK, a statement was found
// and a digest is known.
void done(Result& r, std::string_view repo);

}  // namespace velmo::verify
