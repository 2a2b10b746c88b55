// Fuzzes what the log server reads from the network: a submission's body through every check
// before the log's state is consulted (envelope, payload type, canonical statement, keys,
// signatures), and the lookup references, listen addresses and command lines it parses.
//
// The first input byte picks the parser; the rest is its input. The store is a fixed view in
// which one signing key is registered, so tag, digest and revoke statements reach the signature
// checks. A fifth parser reads the input as a statement of each kind: one that is exactly its
// record's encoding must be canonical, which the submission checks rely on to skip the canonical
// check of a statement that passes.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "canon/canon.h"
#include "server/api/http.h"
#include "server/daemon/daemon.h"
#include "server/log/rules.h"
#include "server/log/views.h"
#include "statement/statement.h"

namespace {

using namespace velmo;
using namespace velmo::server;

// A store holding one registered key and nothing else.
class FixedView : public View {
 public:
  FixedView() {
    // The key's public halves do not matter for parsing: the checks must fail cleanly on them.
    key_.keyID = "k_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    key_.rootID = "k_root_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    key_.ed25519.assign(32, 7);
    key_.mldsa65.assign(1952, 9);
    key_.rootEd25519.assign(32, 7);
    key_.rootMLDSA65.assign(1952, 9);
  }
  Result<uint64_t> Size() override { return uint64_t{1}; }
  Result<std::vector<tlog::Entry>> Entries(uint64_t, uint64_t) override { return std::vector<tlog::Entry>(); }
  Status ScanEntries(uint64_t, uint64_t, const std::function<bool(const EntryRef&)>&) override { return {}; }
  Result<std::vector<tlog::Hash>> Leaves(uint64_t, uint64_t) override { return std::vector<tlog::Hash>(); }
  Result<std::optional<tlog::Checkpoint>> LatestCheckpoint() override { return std::optional<tlog::Checkpoint>(); }
  Result<std::optional<KeyRecord>> Key(std::string_view id) override {
    if (id == key_.keyID) return std::optional<KeyRecord>(key_);
    return std::optional<KeyRecord>();
  }
  Result<std::optional<std::string>> Holder(std::string_view) override { return std::optional<std::string>(); }
  Result<std::optional<TagHead>> Head(std::string_view, std::string_view) override {
    return std::optional<TagHead>();
  }
  Result<std::vector<StatementRow>> TagStatements(std::string_view, std::string_view, uint64_t) override {
    return std::vector<StatementRow>();
  }
  Result<std::vector<StatementRow>> DigestStatements(std::string_view, std::string_view, uint64_t) override {
    return std::vector<StatementRow>();
  }
  Result<std::vector<StatementRow>> RepoStatements(std::string_view, uint64_t) override {
    return std::vector<StatementRow>();
  }
  Result<std::vector<StatementRow>> KeyStatements(std::string_view, uint64_t) override {
    return std::vector<StatementRow>();
  }
  Result<std::vector<StatementRow>> Tags(std::string_view, uint64_t) override { return std::vector<StatementRow>(); }
  Result<std::vector<WitnessRow>> Witnesses(std::string_view, std::string_view, uint64_t) override {
    return std::vector<WitnessRow>();
  }
  Result<std::optional<tlog::Entry>> EntryAt(uint64_t) override { return std::optional<tlog::Entry>(); }
  Result<std::optional<std::string>> Meta(std::string_view) override { return std::optional<std::string>(); }

 private:
  KeyRecord key_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      FixedView view;
      auto c = Prepare(std::string(text), view);
      // Whatever passes must be one of the four kinds, with its signer named; a refusal is an
      // answer with a status and a code.
      if (c) {
        if (c->kind != "register" && c->kind != "tag" && c->kind != "digest" && c->kind != "revoke") std::abort();
        if (c->keyID.empty()) std::abort();
      } else if (c.error().isApi() && c.error().apiCode.empty()) {
        std::abort();
      }
      break;
    }
    case 1: {
      auto r = ParseLookupRef(text);
      if (r && r->repo.empty()) std::abort();
      break;
    }
    case 2: {
      auto r = ParseListen(text);
      if (r && (r->second < 0 || r->second > 65535)) std::abort();
      break;
    }
    case 3: {
      std::vector<std::string> args;
      size_t start = 0;
      for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\0') {
          args.emplace_back(text.substr(start, i - start));
          start = i + 1;
        }
      (void)ParseArgs(args);
      break;
    }
    case 4: {
      auto encodes = [&](const auto& rec) {
        if (!rec) return false;
        auto enc = statement::Encode(*rec);
        return enc && enc->bytes == text;
      };
      if ((encodes(statement::DecodeTag(text)) || encodes(statement::DecodeDigest(text)) ||
           encodes(statement::DecodeRegister(text)) || encodes(statement::DecodeRevoke(text)) ||
           encodes(statement::DecodeClaim(text))) &&
          !canon::Equal(text))
        std::abort();
      break;
    }
  }
  return 0;
}
