// The engine's inner operations, shared by its statement checks and open to its tests.
//
// Every search looks only at entries whose index is below the anchored checkpoint's tree size.
// Entries are read at most once per run: each search first takes a quick look at an entry's
// envelope (see quick.h) and decodes only the entries that can matter to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsse/dsse.h"
#include "keys/keys.h"
#include "statement/statement.h"
#include "tlog/tlog.h"
#include "verify/verify.h"

namespace velmo::verify {

// The failure recorder: every finding of a run goes through it. Under an OnFail of exactly
// "warn" it becomes a warning; under anything else, an error.
class Recorder {
 public:
  Recorder(Result& r, std::string_view onFail) : r_(&r), warn_(onFail == "warn") {}
  void operator()(std::string msg) const { (warn_ ? r_->Warnings : r_->Errors).push_back(std::move(msg)); }

 private:
  Result* r_;
  bool warn_;
};

// The log's entries whose Kind equals kind exactly and whose Index is below size, in log order.
std::vector<const tlog::Entry*> ofKind(const Source& log, std::string_view kind, uint64_t size);
// True when id equals one of roots exactly.
bool allowed(const std::vector<std::string>& roots, std::string_view id);
// The first checkpoint of the log whose NoteHash, TreeSize, Root and Slot equal the anchor's, or null.
const tlog::Checkpoint* anchored(const Source& log, const tlog::Anchor& a);

// --- Tag statements --------------------------------------------------------------------------

struct ParsedTag {
  std::string payload;  // the canonical statement bytes
  statement::Tag tag;
  dsse::Envelope env;   // the envelope as read, for its signatures
};
// Reads an envelope whose payload must be a canonical tag statement: the envelope reader's,
// base64 decoder's and JSON reader's errors, "statement is not canonical", "not a tag statement".
velmo::Result<ParsedTag> parseTag(std::string_view body);

// The readable tag statements for one repository and tag below a tree size, found in one pass
// over the log. An entry is decoded fully only when it is asked for, and at most once.
class TagStatements {
 public:
  TagStatements(const Source& log, uint64_t size, std::string_view repo, std::string_view tag);

  struct Found {
    const tlog::Entry* entry;
    const ParsedTag* parsed;
  };
  // The statement with the greatest seq (never a negative one), the earliest in log order of
  // equals; nothing when there is none.
  std::optional<Found> newest();
  // The last statement in log order whose seq is exactly seq; nothing when there is none.
  std::optional<Found> last(int64_t seq);

 private:
  struct Candidate {
    const tlog::Entry* entry;
    int64_t seq;
    enum { Unread, Good, Bad } state;
    std::optional<ParsedTag> parsed;
  };
  bool confirm(Candidate& c);

  std::string repo_, tag_;
  std::vector<Candidate> all_;  // in log order
};

// The chain check of the checked statement: seq 1 names no previous statement; any other seq
// names the hash of the last statement with seq one lower. "first statement must not name a
// previous one", "sequence skips a statement", "previous statement hash does not match".
Status prevChain(TagStatements& found, const statement::Tag& checked);
// Overload that collects the statements itself (one pass over the log).
Status prevChain(const Source& log, uint64_t size, const statement::Tag& checked);

// Proves the entry inside the anchored tree: "statement is not in the anchored tree",
// "inclusion proof", "anchored root does not match the tree".
Status included(const Source& log, const tlog::Entry& e, const tlog::Checkpoint& cp);

// --- Publisher keys and revocation -----------------------------------------------------------

struct Publisher {
  std::string RootID;       // as the register statement writes it
  keys::PublicKey Signing;  // the registered signing key
};
// The first readable register statement for keyID below size decides: its keys must decode and
// match their ids, and the root key must have signed it ("delegation signature"). None at all:
// "signing key is not registered".
velmo::Result<Publisher> publisher(const Source& log, std::string_view keyID, uint64_t size);
// True when a revocation of keyID was logged below size in an entry whose slot is at or below slot.
bool revoked(const Source& log, std::string_view keyID, uint64_t slot, uint64_t size);

// The publisher, policy and signature step shared by the tag and digest checks.
void checkSigner(const Recorder& fail, const Source& log, const Input& in, const tlog::Checkpoint& cp,
                 std::string_view keyID, const dsse::Envelope& env);

// --- Statement checks ------------------------------------------------------------------------

void tagDoc(Result& r, const Source& log, const Recorder& fail, std::string_view repo, std::string_view tag, const Input& in,
            const tlog::Checkpoint& cp);
void digestDoc(Result& r, const Source& log, const Recorder& fail, std::string_view repo, const Input& in, const tlog::Checkpoint& cp);
void witness(Result& r, const Source& log, const Recorder& fail, std::string_view repo, std::string_view tag, const Input& in,
             const tlog::Checkpoint& cp);

}  // namespace velmo::verify
