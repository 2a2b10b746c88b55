// Wire records of the log server's HTTP JSON interface, shared by the client and the server.
// Byte lists travel as standard base64; members marked "omitted when empty" are left out when
// empty, zero, false or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace velmo::logd {

struct LogKey {
  std::string Origin, KeyID, NoteName, Ed25519, MLDSA65;
};

struct CheckpointView {
  uint64_t TreeSize = 0;
  std::string Root;      // 64 hex digits
  std::string Note;
  std::string NoteHash;  // 64 hex digits
  std::string Time;      // display text
  int64_t Unix = 0;
  uint64_t Slot = 0;
  int64_t AgeSeconds = 0;
  bool Anchored = false;
};

struct EntryView {
  uint64_t Index = 0;
  std::string Kind;
  uint64_t Slot = 0;
  int64_t Time = 0;
  std::string Body;  // raw bytes; base64 on the wire
};

struct Accepted {
  uint64_t Index = 0;
  std::string Kind;
  uint64_t Slot = 0;
  std::string Time;
  std::string Body;  // raw bytes; base64 on the wire
  std::string KeyID, RootID;
  bool DryRun = false;  // omitted when empty
  CheckpointView Checkpoint;
};

struct TagBrief {
  std::string Tag;
  int64_t Seq = 0;
  std::string Digest;
};

struct SigSizes {
  int64_t Ed25519 = 0, MLDSA65 = 0;
};

struct ProofHash {
  std::string Hash;
  bool Left = false;
};

struct ProofView {
  uint64_t TreeSize = 0;
  std::string Leaf, Root;
  std::vector<ProofHash> Hashes;
  bool OK = false;
};

struct Check {
  std::string Name, State, Word;
};

struct StatementView {
  uint64_t Index = 0;
  std::string Kind, Repo;
  std::string Tag;  // omitted when empty
  int64_t Seq = 0;  // omitted when empty
  std::string Digest;
  std::string Prev;  // omitted when empty
  std::string IssuedAt, KeyID, RootID, LoggedAt;
  uint64_t Slot = 0;
  std::string Canonical;
  int64_t CanonicalLen = 0;
  std::string Hash;
  SigSizes Sizes;
  std::optional<ProofView> Proof;  // null when absent
  std::vector<Check> Checks;
  bool OK = false;
  std::vector<std::string> Errors;
  std::string Word;
  std::string Pull;  // omitted when empty
};

struct KeyBrief {
  std::string ID, RootID, State;
  std::optional<int64_t> RevokedEntry;  // null when absent
  uint64_t RevokedSlot = 0;             // omitted when empty
  std::string Reason;                   // omitted when empty
};

struct WitnessView {
  uint64_t Index = 0;
  std::string Digest, PrevDigest, ObservedAt;
};

struct Registry {
  bool Read = false;
  std::string Digest;  // omitted when empty
  std::string Note;
  std::string At;  // omitted when empty
};

struct LookupView {
  std::string Ref, Repo;
  std::string Tag;     // omitted when empty
  std::string Digest;  // omitted when empty
  std::string State;
  std::string Message;  // omitted when empty
  std::string Holder;   // omitted when empty
  // "claimed by root <id> at entry <n>" when the holder holds the repository by a proven claim;
  // omitted when empty
  std::string Claim;
  std::vector<TagBrief> Tags;
  std::vector<StatementView> Statements;
  std::optional<KeyBrief> Key;
  std::vector<WitnessView> Witness;
  Registry Reg;
  std::optional<CheckpointView> Checkpoint;
};

// The answer to GET /api/v1/keys/<id>.
struct KeyStatus {
  std::string State;
  std::optional<uint64_t> RevokedIndex;  // "revoked": {"index": n} or null
};

// The answer to GET /api/v1/keys/<id>/statements: the key and the statements it signed, latest
// first.
struct KeyStatementsView {
  KeyBrief Key;
  std::vector<StatementView> Statements;
};

// The answer to GET /api/v1/proof: the audit path of an entry's leaf in a tree, lowercase hex,
// from the leaf's level upward (RFC 6962 order; each hash's side follows from index and size).
struct InclusionView {
  uint64_t Index = 0, TreeSize = 0;
  std::string LeafHash;
  std::vector<std::string> AuditPath;
};

// A consistency proof: the tree of the first From entries is a prefix of the tree of the first
// To entries. Proof holds lowercase hexadecimal hashes in the order tlog::VerifyConsistency reads.
struct ConsistencyView {
  uint64_t From = 0, To = 0;
  std::vector<std::string> Proof;
};

// A cosigner's public key record: its key id, name and two public keys in standard base64.
struct CosignerRecord {
  std::string KeyID, Name, Ed25519, MLDSA65;
};

// The answer of GET /api/v1/cosignatures: a checkpoint, the log's cosigners, and the cosignature
// lines (without their final line feed) that the log holds for that checkpoint's note.
struct CosignaturesView {
  CheckpointView Checkpoint;
  std::vector<CosignerRecord> Cosigners;
  std::vector<std::string> Cosignatures;
};

// The request of POST /api/v1/claims/challenge: a repository (registry/repository, without tag
// or digest) and the root key id that means to claim it.
struct ChallengeRequest {
  std::string Repo, RootID;
};

// Its answer: the challenge, the tag to push the claim's artifact under, and when the challenge
// expires (RFC 3339, UTC, whole seconds).
struct ChallengeView {
  std::string Repo, RootID, Challenge, Tag, ExpiresAt;
};

// The log server's reading of a challenge request: a JSON object (at most kMaxChallengeRequest
// bytes) with "repo" and "root_id" as strings; other members are ignored. Messages: "the request
// is larger than 64 KiB", "the request is not JSON: %v", "the request is not a JSON object",
// "the request needs \"repo\" as a string" (and "root_id"). The values are not checked here.
inline constexpr size_t kMaxChallengeRequest = 64 * 1024;
Result<ChallengeRequest> ParseChallengeRequest(std::string_view body);

// The log server's error answer body.
struct ErrorBody {
  std::string Code;   // "code"
  std::string Error;  // "error"
  std::optional<int64_t> Index;
};

// JSON forms: members in the order of the records above.
json::Value ToJson(const LogKey&);
json::Value ToJson(const CheckpointView&);
json::Value ToJson(const EntryView&);
json::Value ToJson(const Accepted&);
// json::Write(ToJson(a)), byte for byte, written straight into one string: the answer to every
// submission, of some 14 KB (the envelope in base64 and the checkpoint's note).
std::string WriteAccepted(const Accepted& a);
json::Value ToJson(const LookupView&);
json::Value ToJson(const KeyStatus&);
json::Value ToJson(const KeyStatementsView&);
json::Value ToJson(const InclusionView&);
json::Value ToJson(const ConsistencyView&);
json::Value ToJson(const ErrorBody&);
json::Value ToJson(const CosignerRecord&);
json::Value ToJson(const CosignaturesView&);
json::Value ToJson(const ChallengeRequest&);
json::Value ToJson(const ChallengeView&);

// Lenient readers (unknown members ignored, names matched exactly or without regard to case).
Status FromJson(const json::Value&, LogKey&);
Status FromJson(const json::Value&, CheckpointView&);
Status FromJson(const json::Value&, EntryView&);
Status FromJson(const json::Value&, Accepted&);
Status FromJson(const json::Value&, LookupView&);
Status FromJson(const json::Value&, ConsistencyView&);
Status FromJson(const json::Value&, KeyStatus&);
Status FromJson(const json::Value&, ErrorBody&);
Status FromJson(const json::Value&, CosignerRecord&);
Status FromJson(const json::Value&, CosignaturesView&);
Status FromJson(const json::Value&, ChallengeView&);

// The page answer of GET /api/v1/entries: {"entries": [...]}.
Status FromJson(const json::Value&, std::vector<EntryView>& page);

}  // namespace velmo::logd
