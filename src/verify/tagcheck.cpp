// The tag statement check: the newest statement for a tag, its inclusion, publisher, signature,
// revocation, chain and rollback.
#include <algorithm>
#include <limits>
#include <numeric>

#include "base/encoding.h"
#include "canon/canon.h"
#include "verify/engine.h"
#include "verify/quick.h"

namespace velmo::verify {

velmo::Result<ParsedTag> parseTag(std::string_view body) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  VASSIGN(velmo::Bytes raw, env.PayloadBytes());
  std::string payload(AsText(raw));
  if (!canon::Equal(payload)) return Err("statement is not canonical");
  VASSIGN(statement::Tag t, statement::DecodeTag(payload));
  if (t.Type != statement::kTagType) return Err("not a tag statement");
  return ParsedTag{std::move(payload), std::move(t), std::move(env)};
}

TagStatements::TagStatements(const Source& log, uint64_t size, std::string_view repo, std::string_view tag)
    : repo_(repo), tag_(tag) {
  const std::vector<Needle> needles{Needle(repo, true), Needle(tag, true)};
  std::string payload;
  statement::Tag t;
  for (const tlog::Entry* e : ofKind(log, statement::kKindTag, size)) {
    const Quick look = quickLook(e->Body, needles, payload);
    if (look == Quick::Skip) continue;
    if (look == Quick::Full) {
      // Read in full now; it counts only if it reads.
      auto p = parseTag(e->Body);
      if (!p || p->tag.Repo != repo_ || p->tag.TagName != tag_) continue;
      const int64_t seq = p->tag.Seq;
      all_.push_back(Candidate{e, seq, Candidate::Good, std::move(*p)});
      continue;
    }
    // The payload as the envelope would give it: enough to know which statement it is. The
    // envelope itself and the canonical form are checked when the statement is asked for.
    if (!quickTag(payload, t)) {
      auto slow = statement::DecodeTag(payload);
      if (!slow) continue;
      t = std::move(*slow);
    }
    if (t.Type != statement::kTagType || t.Repo != repo_ || t.TagName != tag_) continue;
    all_.push_back(Candidate{e, t.Seq, Candidate::Unread, std::nullopt});
  }
}

bool TagStatements::confirm(Candidate& c) {
  if (c.state == Candidate::Unread) {
    auto p = parseTag(c.entry->Body);
    if (p && p->tag.Repo == repo_ && p->tag.TagName == tag_ && p->tag.Seq == c.seq) {
      c.parsed = std::move(*p);
      c.state = Candidate::Good;
    } else {
      c.state = Candidate::Bad;
    }
  }
  return c.state == Candidate::Good;
}

std::optional<TagStatements::Found> TagStatements::newest() {
  // Greatest seq first, log order among equals; the first one that reads is the newest.
  std::vector<size_t> order(all_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all_[a].seq > all_[b].seq; });
  for (size_t i : order) {
    Candidate& c = all_[i];
    if (c.seq < 0) break;
    if (confirm(c)) return Found{c.entry, &*c.parsed};
  }
  return std::nullopt;
}

std::optional<TagStatements::Found> TagStatements::last(int64_t seq) {
  for (auto it = all_.rbegin(); it != all_.rend(); ++it)
    if (it->seq == seq && confirm(*it)) return Found{it->entry, &*it->parsed};
  return std::nullopt;
}

Status prevChain(TagStatements& found, const statement::Tag& checked) {
  if (checked.Seq == 1) {
    if (checked.Prev.empty()) return {};
    return Err("first statement must not name a previous one");
  }
  if (checked.Seq == std::numeric_limits<int64_t>::min()) return Err("sequence skips a statement");
  auto before = found.last(checked.Seq - 1);
  if (!before) return Err("sequence skips a statement");
  if (statement::Hash(before->parsed->payload) != checked.Prev) return Err("previous statement hash does not match");
  return {};
}

Status prevChain(const Source& log, uint64_t size, const statement::Tag& checked) {
  TagStatements found(log, size, checked.Repo, checked.TagName);
  return prevChain(found, checked);
}

Status included(const Source& log, const tlog::Entry& e, const tlog::Checkpoint& cp) {
  auto proof = log.ProofAt(e.Index, cp.TreeSize);
  if (!proof) return Err("statement is not in the anchored tree");
  if (tlog::Apply(proof->first, proof->second) != cp.Root) return Err("inclusion proof");
  auto root = log.PrefixRoot(cp.TreeSize);
  if (!root || *root != cp.Root) return Err("anchored root does not match the tree");
  return {};
}

void checkSigner(const Recorder& fail, const Source& log, const Input& in, const tlog::Checkpoint& cp,
                 std::string_view keyID, const dsse::Envelope& env) {
  auto pub = publisher(log, keyID, cp.TreeSize);
  if (!pub) {
    fail(pub.error().msg);
  } else if (!allowed(in.Rule.Roots, pub->RootID)) {
    fail("root key is not in the policy");
  } else if (!keys::VerifyEnvelope(env, pub->Signing)) {
    fail("signature");
  }
}

void tagDoc(Result& r, const Source& log, const Recorder& fail, std::string_view repo, std::string_view tag, const Input& in,
            const tlog::Checkpoint& cp) {
  TagStatements found(log, cp.TreeSize, repo, tag);
  const auto chosen = found.newest();
  if (!chosen) {
    fail("no tag statement in the anchored log");
    return;
  }
  const statement::Tag& t = chosen->parsed->tag;
  const tlog::Entry& e = *chosen->entry;
  r.Digest = t.Digest;
  r.Seq = t.Seq;
  r.KeyID = t.KeyID;
  r.Found = true;
  r.Entry = static_cast<int64_t>(e.Index);

  if (!in.Digest.empty() && in.Digest != t.Digest) fail("tag points at a different digest");
  if (auto s = included(log, e, cp); !s) fail(s.error().msg);
  // The envelope as it was read when the statement was chosen: reading the same bytes again
  // would give the same envelope.
  checkSigner(fail, log, in, cp, t.KeyID, chosen->parsed->env);
  if (revoked(log, t.KeyID, e.Slot, cp.TreeSize)) fail("key was revoked before this statement");
  if (auto s = prevChain(found, t); !s) fail(s.error().msg);
  if (static_cast<uint64_t>(t.Seq) < in.Seen) fail("this computer has seen a newer statement");
}

}  // namespace velmo::verify
