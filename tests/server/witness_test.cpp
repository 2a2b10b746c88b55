// Witness records on the server side: the flags, the log's registry logins, and records appended
// by the sequencer (signed by the log key, chained by prev_digest). The path through a real
// registry is in the end-to-end tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "canon/canon.h"
#include "dsse/dsse.h"
#include "fixture.h"
#include "server/daemon/daemon.h"
#include "server/log/witness.h"
#include "statement/statement.h"

namespace velmo::server::testing {
namespace {

const std::string kRepo = "registry.example:5000/team/app";

TEST(WitnessFlags, CommandLine) {
  auto o = ParseArgs({"--witness", "--witness-allow", "Registry.Example, 127.0.0.1", "--witness-allow=b.example",
                      "--witness-timeout", "5", "--witness-auth", "/etc/velmo/auth.json", "--witness-ca", "ca.pem"});
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_TRUE(o->witness);
  EXPECT_EQ(o->witnessAllow, (std::set<std::string>{"registry.example", "127.0.0.1", "b.example"}));
  EXPECT_EQ(o->witnessTimeoutSeconds, 5u);
  EXPECT_EQ(o->witnessAuth, "/etc/velmo/auth.json");
  EXPECT_EQ(o->witnessCA, "ca.pem");
  EXPECT_FALSE(ParseArgs({})->witness) << "off by default";

  struct Bad {
    std::vector<std::string> args;
    std::string msg;
  } bad[] = {
      {{"--witness"}, "--witness needs --witness-allow with the registry hosts the log may read"},
      {{"--witness", "--witness-allow", ""}, "--witness needs --witness-allow with the registry hosts the log may read"},
      {{"--witness-allow", "a.example"}, "--witness-allow, --witness-auth and --witness-ca take effect only with --witness"},
      {{"--witness", "--witness-allow", "a.example:5000"},
       "registry host \"a.example:5000\" is not a host name (give hosts without ports)"},
      {{"--witness", "--witness-allow", "a b"}, "registry host \"a b\" is not a host name (give hosts without ports)"},
      {{"--witness", "--witness-allow", "a.example", "--witness-timeout", "0"},
       "flag --witness-timeout must be from 1 to 60 seconds"},
      {{"--witness", "--witness-allow", "a.example", "--witness-timeout", "61"},
       "flag --witness-timeout must be from 1 to 60 seconds"},
  };
  for (const Bad& b : bad) {
    auto r = ParseArgs(b.args);
    ASSERT_FALSE(r) << b.msg;
    EXPECT_EQ(r.error().msg, b.msg);
  }
  const std::string help = Usage();
  for (const char* flag : {"--witness ", "--witness-allow", "--witness-auth", "--witness-ca", "--witness-timeout"})
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
}

TEST(WitnessLogins, ReadFromADockerStyleFile) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    chmod((dir / name).c_str(), 0600);
    return dir / name;
  };
  const std::string file = write("auth.json", "{\"auths\":{"
                                              "\"Registry.Example:5000\":{\"auth\":\"" +
                                                  Base64Encode(AsBytes("robot:s3cr:et")) +
                                                  "\"},"
                                                  "\"https://index.docker.io/v1/\":{\"auth\":\"" +
                                                  Base64Encode(AsBytes("hubuser:hubpass")) +
                                                  "\"},"
                                                  "\"broken.example\":{\"auth\":\"%%%\"},"
                                                  "\"nocolon.example\":{\"auth\":\"" +
                                                  Base64Encode(AsBytes("nocolon")) + "\"}}}");
  auto logins = Logins::Read(file);
  ASSERT_TRUE(logins) << logins.error().msg;
  EXPECT_EQ(logins->size(), 2u) << "entries without a usable auth are skipped";
  std::string user, secret;
  ASSERT_TRUE(logins->Find("registry.example:5000", user, secret));
  EXPECT_EQ(user, "robot");
  EXPECT_EQ(secret, "s3cr:et");
  ASSERT_TRUE(logins->Find("docker.io", user, secret)) << "the hub's short name finds its legacy key";
  EXPECT_EQ(user, "hubuser");
  EXPECT_FALSE(logins->Find("broken.example", user, secret));
  EXPECT_FALSE(logins->Find("other.example", user, secret));

  struct Bad {
    std::string name, text, msg;
  } bad[] = {
      {"text.json", "not json", "reading " + (dir / "text.json") + ": "},
      {"noauths.json", "{\"credsStore\":\"x\"}", "reading " + (dir / "noauths.json") + ": no \"auths\" object"},
  };
  for (const Bad& b : bad) {
    auto r = Logins::Read(write(b.name, b.text));
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().msg.rfind(b.msg, 0), 0u) << r.error().msg;
  }
  auto missing = Logins::Read(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "reading " + (dir / "missing.json") + ": No such file or directory");
}

// The payload of a logged witness envelope, after checking the envelope under the log key.
statement::Witness Record(const tlog::Entry& e, const keys::PublicKey& logKey) {
  EXPECT_EQ(e.Kind, "witness");
  auto env = dsse::Parse(e.Body);
  EXPECT_TRUE(env) << env.error().msg;
  if (!env) return {};
  EXPECT_EQ(env->payloadType, "application/vnd.velmo.witness.v1+json");
  auto ok = keys::VerifyEnvelope(*env, logKey);
  EXPECT_TRUE(ok) << ok.error().msg;
  auto payload = env->PayloadBytes();
  EXPECT_TRUE(payload);
  const std::string text(AsText(*payload));
  EXPECT_TRUE(canon::Equal(text)) << text;
  auto w = statement::DecodeWitness(text);
  EXPECT_TRUE(w);
  return w ? *w : statement::Witness{};
}

TEST(WitnessRecords, SignedByTheLogAndChainedByPrevDigest) {
  Server server;
  Sequencer& seq = server.seq();
  auto a = seq.AppendWitness(kRepo, "1.0", DigestOf(1), 1767225600);  // 2026-01-01T00:00:00Z
  ASSERT_TRUE(a) << a.error().msg;
  EXPECT_EQ(a->Kind, "witness");
  EXPECT_EQ(a->KeyID, seq.LogKey().KeyID);
  ASSERT_TRUE(seq.AppendWitness(kRepo, "2.0", DigestOf(9), 1767225601));
  ASSERT_TRUE(seq.AppendWitness(kRepo, "1.0", DigestOf(2), 1767225602));
  ASSERT_TRUE(seq.AppendWitness(kRepo, "1.0", DigestOf(2), 1767225603));

  auto view = server.store().Read();
  ASSERT_TRUE(view);
  auto entries = (*view)->Entries(0, 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  struct Want {
    std::string tag, digest, prev, at;
  } want[] = {
      {"1.0", DigestOf(1), "", "2026-01-01T00:00:00Z"},
      {"2.0", DigestOf(9), "", "2026-01-01T00:00:01Z"},
      {"1.0", DigestOf(2), DigestOf(1), "2026-01-01T00:00:02Z"},
      {"1.0", DigestOf(2), DigestOf(2), "2026-01-01T00:00:03Z"},  // an unchanged tag names itself
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    statement::Witness w = Record((*entries)[i], seq.PublicKey());
    EXPECT_EQ(w.Type, "velmo.witness/v1");
    EXPECT_EQ(w.Repo, kRepo);
    EXPECT_EQ(w.TagName, want[i].tag);
    EXPECT_EQ(w.Digest, want[i].digest);
    EXPECT_EQ(w.PrevDigest, want[i].prev);
    EXPECT_EQ(w.ObservedAt, want[i].at);
  }
  auto rows = (*view)->Witnesses(kRepo, "1.0", 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].index, 3u) << "latest first";
  EXPECT_EQ((*rows)[2].index, 0u);

  // The records are part of the signed tree the lookup answers under.
  logclient::ApiClient api = server.client();
  auto v = api.lookup(kRepo + ":1.0");
  ASSERT_TRUE(v) << v.error().msg;
  ASSERT_EQ(v->Witness.size(), 3u);
  EXPECT_EQ(v->Witness[0].Digest, DigestOf(2));
  EXPECT_EQ(v->Witness[0].PrevDigest, DigestOf(2));
  EXPECT_EQ(v->Witness[2].ObservedAt, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(v->Checkpoint);
  EXPECT_EQ(v->Checkpoint->TreeSize, 4u);
}

TEST(WitnessRecords, ConcurrentRecordsOfOneTagFormOneChain) {
  Server server;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) EXPECT_TRUE(server.seq().AppendWitness(kRepo, "1.0", DigestOf(t * 100 + i), 1));
    });
  for (auto& th : threads) th.join();
  auto view = server.store().Read();
  ASSERT_TRUE(view);
  auto entries = (*view)->Entries(0, 100);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 40u);
  std::string before;
  for (const tlog::Entry& e : *entries) {
    statement::Witness w = Record(e, server.seq().PublicKey());
    EXPECT_EQ(w.PrevDigest, before) << e.Index;
    before = w.Digest;
  }
}

TEST(WitnessRecords, TheHookRunsOnceForEachAcceptedTagStatement) {
  Server server;
  std::atomic<int> calls{0};
  std::string seen;
  server.seq().SetTagHook([&](const std::string& repo, const std::string& tag) {
    ++calls;
    seen = repo + ":" + tag;
  });
  logclient::ApiClient api = server.client();
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  TagSigned first = TagEnv(k, kRepo, "1.0", DigestOf(1), 1, "");
  ASSERT_TRUE(api.submit(first.envelope, true));
  EXPECT_EQ(calls, 0) << "not for a trial run";
  ASSERT_TRUE(api.submit(DigestEnv(k, kRepo, DigestOf(5)), false));
  EXPECT_EQ(calls, 0) << "not for a digest statement";
  ASSERT_TRUE(api.submit(first.envelope, false));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, kRepo + ":1.0");
  EXPECT_FALSE(api.submit(TagEnv(k, kRepo, "1.0", DigestOf(2), 1, "").envelope, false)) << "a refused chain";
  EXPECT_EQ(calls, 1) << "not for a refused statement";
  EXPECT_TRUE(api.submit(first.envelope, false)) << "a copy is answered with its entry";
  EXPECT_EQ(calls, 1) << "not for a copy of a logged statement";
}

TEST(WitnessRecords, ReadingsAreRefusedOutsideTheAllowList) {
  Server server;
  std::vector<std::string> lines;
  WitnessOptions wo;
  wo.allow = {"registry.allowed"};
  wo.logLine = [&](const std::string& l) { lines.push_back(l); };
  auto w = Witness::Attach(server.seq(), wo);
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_TRUE(server.seq().Witnessing());
  (*w)->Observe(kRepo, "1.0");
  (*w)->Observe("Not/Normal", "1.0");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "velmo-logd: witness: \"" + kRepo + ":1.0\": no record: this registry host is not read by the log");
  EXPECT_EQ(lines[1], "velmo-logd: witness: \"Not/Normal:1.0\": no record: the statement does not name a "
                      "normalised registry repository and tag");
  auto reg = server.seq().RegistryOf(kRepo, "1.0");
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->Read);
  EXPECT_EQ(reg->Note, "the log could not read the registry: this registry host is not read by the log");
  auto size = (*server.store().Read())->Size();
  EXPECT_EQ(*size, 0u) << "nothing appended";

  WitnessOptions none;
  auto refused = Witness::Attach(server.seq(), none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "witness records need at least one registry host the log may read");
}

}  // namespace
}  // namespace velmo::server::testing
