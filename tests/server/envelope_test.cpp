// Submitted envelopes that readers could read differently are refused: a member given twice (a
// reader that keeps the first sees another statement than one that keeps the last), or members
// beyond the envelope's own, in the envelope or in a signature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsse/dsse.h"
#include "fixture.h"
#include "json/json.h"

namespace velmo::server::testing {
namespace {

// Signs two tag envelopes, takes them apart with the real parser and joins their quoted members
// back into JSON text by hand. Each malformed body goes through the client to an in-process
// server, as a trial and then for real, and must be refused with a 400 whose message names the
// member. The log's size is read afterwards, so a body stored despite its refusal would show. A
// proper envelope with its members in another order goes last, to the same server, because its
// expected index counts on nothing but the registrations being there.
const std::string kRepo = "registry.example/team/envelopes";

std::string Q(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// The members of an envelope written out by hand, so that they can be repeated, reordered or
// added to.
struct Parts {
  std::string payload, type;
  std::vector<dsse::Signature> sigs;
};

// ASSERT_TRUE cannot be used in a function that returns a value, so a parse failure is recorded
// with EXPECT_TRUE and empty Parts are returned.
Parts PartsOf(const std::string& envelope) {
  auto e = dsse::Parse(envelope);
  EXPECT_TRUE(e) << e.error().msg;
  return e ? Parts{e->payload, e->payloadType, e->signatures} : Parts{};
}

// The extra text goes in raw between sig and alg, so it must bring its own leading comma:
// ,"note":"hi" gives {"keyid":...,"sig":...,"note":"hi","alg":...}.
std::string SigText(const dsse::Signature& s, const std::string& extra = "") {
  return "{\"keyid\":" + Q(s.keyid) + ",\"sig\":" + Q(s.sig) + extra + ",\"alg\":" + Q(s.alg) + "}";
}

// Reads two signatures without checking the count, so p must come from an envelope that parsed and
// has both. Only the first takes the extra text, which is why the expected messages name signature
// 1.
std::string Sigs(const Parts& p, const std::string& extraInFirst = "") {
  return "[" + SigText(p.sigs[0], extraInFirst) + "," + SigText(p.sigs[1]) + "]";
}

TEST(LogdEnvelope, OnlyEnvelopesEveryReaderReadsAlikeAreStored) {
  Server s;
  auto api = s.client();
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  // Both are built from the same arguments except the digest, so b.payload is a well-formed
  // statement that the signatures of a do not cover.
  const Parts a = PartsOf(TagEnv(k, kRepo, "1.0", DigestOf(1), 1, "").envelope);
  const Parts b = PartsOf(TagEnv(k, kRepo, "1.0", DigestOf(2), 1, "").envelope);
  const std::string type = "\"payloadType\":" + Q(a.type);
  const std::string sigs = "\"signatures\":" + Sigs(a);

  struct Case {
    const char* name;
    std::string body;
    // Looked for anywhere in the error text, so a case may give just its beginning, as those
    // ending in "besides" do.
    std::string message;
  } cases[] = {
      {"payload twice, another statement first",
       "{\"payload\":" + Q(b.payload) + ",\"payload\":" + Q(a.payload) + "," + type + "," + sigs + "}",
       "the envelope repeats the member \"payload\""},
      {"payload twice, the second through an escape",
       "{\"payload\":" + Q(a.payload) + "," + type + "," + sigs + ",\"pay\\u006coad\":" + Q(b.payload) + "}",
       "the envelope repeats the member \"payload\""},
      {"payloadType twice",
       "{\"payload\":" + Q(a.payload) + "," + type + "," + type + "," + sigs + "}",
       "the envelope repeats the member \"payloadType\""},
      {"signatures twice",
       "{\"payload\":" + Q(a.payload) + "," + type + "," + sigs + "," + sigs + "}",
       "the envelope repeats the member \"signatures\""},
      {"a member of another case",
       "{\"Payload\":" + Q(b.payload) + ",\"payload\":" + Q(a.payload) + "," + type + "," + sigs + "}",
       "the envelope has a member \"Payload\" besides payload, payloadType and signatures"},
      {"900 KB in a member of its own",
       "{\"payload\":" + Q(a.payload) + "," + type + "," + sigs + ",\"padding\":\"" + std::string(900000, 'x') +
           "\"}",
       "the envelope has a member \"padding\" besides payload, payloadType and signatures"},
      {"an empty member name",
       "{\"\":1,\"payload\":" + Q(a.payload) + "," + type + "," + sigs + "}",
       "the envelope has a member \"\" besides"},
      {"a long member name is cut short in the answer",
       "{\"payload\":" + Q(a.payload) + "," + type + "," + sigs + ",\"" + std::string(5000, 'n') + "\":null}",
       "the envelope has a member \"" + std::string(40, 'n') + "\"... besides"},
      {"a signature with sig twice",
       "{\"payload\":" + Q(a.payload) + "," + type + ",\"signatures\":" +
           Sigs(a, ",\"sig\":" + Q(b.sigs[0].sig)) + "}",
       "signature 1 repeats the member \"sig\""},
      {"a signature with a member of its own",
       "{\"payload\":" + Q(a.payload) + "," + type + ",\"signatures\":" + Sigs(a, ",\"note\":\"hi\"") + "}",
       "signature 1 has a member \"note\" besides keyid, sig and alg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool dryRun : {true, false}) {
      auto r = api.submit(c.body, dryRun);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().httpStatus, 400);
      EXPECT_EQ(r.error().apiCode, "bad_envelope");
      EXPECT_NE(r.error().msg.find(c.message), std::string::npos) << r.error().msg;
    }
  }
  auto cp = api.checkpoint();
  ASSERT_TRUE(cp);
  // Alice has two signing keys, so the registrations hold indexes 0 and 1 and the next entry gets
  // 2.
  EXPECT_EQ(cp->TreeSize, 2u) << "only the registrations are stored";

  // The envelope's own members, once each, are stored as sent, in any order and with white space.
  const std::string reordered = "{ " + sigs + ",\n" + type + ", \"payload\" : " + Q(a.payload) + " }";
  auto ok = api.submit(reordered, false);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->Body, reordered);
  EXPECT_EQ(ok->Index, 2u);
}

}  // namespace
}  // namespace velmo::server::testing
