// Fuzzes what the log reads for claims of repositories: the challenge request body, the
// challenge text inside a claim, a claim submission through every check before the log's state
// and the registry are consulted, and the manifest a registry serves under a claim's tag.
//
// The first input byte picks the parser; the rest is its input.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logd/logd.h"
#include "server/log/claims.h"
#include "server/log/rules.h"
#include "statement/claim.h"

namespace {

using namespace velmo;
using namespace velmo::server;

// A store that holds nothing: a claim's checks before the log's state need none of it.
class EmptyView : public View {
 public:
  Result<uint64_t> Size() override { return uint64_t{0}; }
  Result<std::vector<tlog::Entry>> Entries(uint64_t, uint64_t) override { return std::vector<tlog::Entry>(); }
  Status ScanEntries(uint64_t, uint64_t, const std::function<bool(const EntryRef&)>&) override { return {}; }
  Result<std::vector<tlog::Hash>> Leaves(uint64_t, uint64_t) override { return std::vector<tlog::Hash>(); }
  Result<std::optional<tlog::Checkpoint>> LatestCheckpoint() override { return std::optional<tlog::Checkpoint>(); }
  Result<std::optional<KeyRecord>> Key(std::string_view) override { return std::optional<KeyRecord>(); }
  Result<std::optional<std::string>> Holder(std::string_view) override { return std::optional<std::string>(); }
  Result<std::optional<TagHead>> Head(std::string_view, std::string_view) override { return std::optional<TagHead>(); }
  Result<std::vector<StatementRow>> TagStatements(std::string_view, std::string_view, uint64_t) override { return {}; }
  Result<std::vector<StatementRow>> DigestStatements(std::string_view, std::string_view, uint64_t) override {
    return std::vector<StatementRow>();
  }
  Result<std::vector<StatementRow>> RepoStatements(std::string_view, uint64_t) override { return {}; }
  Result<std::vector<StatementRow>> KeyStatements(std::string_view, uint64_t) override { return {}; }
  Result<std::vector<StatementRow>> Tags(std::string_view, uint64_t) override { return std::vector<StatementRow>(); }
  Result<std::vector<WitnessRow>> Witnesses(std::string_view, std::string_view, uint64_t) override { return {}; }
  Result<std::optional<tlog::Entry>> EntryAt(uint64_t) override { return std::optional<tlog::Entry>(); }
  Result<std::optional<std::string>> Meta(std::string_view) override { return std::optional<std::string>(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      // A request read is written back and read again to the same values.
      auto r = logd::ParseChallengeRequest(text);
      if (!r) break;
      if (text.size() > logd::kMaxChallengeRequest) std::abort();
      auto again = logd::ParseChallengeRequest(json::Write(logd::ToJson(*r)));
      if (!again || again->Repo != r->Repo || again->RootID != r->RootID) std::abort();
      (void)IsRootID(r->RootID);
      break;
    }
    case 1: {
      // A challenge that parses is written back byte for byte.
      auto c = statement::ParseChallenge(text);
      if (c && statement::FormatChallenge(*c) != text) std::abort();
      break;
    }
    case 2: {
      // Whatever passes is a claim signed by the root it names; a refusal is an api answer.
      EmptyView view;
      auto c = Prepare(std::string(text), view, Route::kClaims);
      if (c) {
        if (c->kind != "claim" || c->keyID != c->rootID || c->claim.rootID != c->rootID) std::abort();
      } else if (c.error().isApi() && c.error().apiCode.empty()) {
        std::abort();
      }
      break;
    }
    case 3: {
      (void)statement::CheckClaimArtifact(text, "registry.example/team/app", "k_root_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                          "c1.1.00000000000000000000000000000000."
                                          "0000000000000000000000000000000000000000000000000000000000000000");
      break;
    }
  }
  return 0;
}
