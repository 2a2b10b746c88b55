#include "logd/logd.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velmo::logd {
namespace {

template <class T>
T read(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  T rec{};
  auto st = FromJson(*v, rec);
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().msg);
  return rec;
}

template <class T>
std::string readError(std::string_view text) {
  T rec{};
  auto st = FromJson(json::Parse(text).value(), rec);
  return st ? "" : st.error().msg;
}

TEST(WireRecords, WrittenInFieldOrder) {
  CheckpointView cp{12, "ab", "velmo.log/v1\n<&>", "cd", "2025-12-16T07:28:20Z", 1765870100, 110, 5, false};
  EXPECT_EQ(json::Write(ToJson(cp)),
            R"({"tree_size":12,"root":"ab","note":"velmo.log/v1\n\u003c\u0026\u003e","note_hash":"cd",)"
            R"("time":"2025-12-16T07:28:20Z","unix":1765870100,"slot":110,"age_seconds":5,"anchored":false})");

  EXPECT_EQ(json::Write(ToJson(LogKey{"o", "k_x", "n", "ZWQ=", "bWw="})),
            R"({"origin":"o","key_id":"k_x","note_name":"n","ed25519":"ZWQ=","mldsa65":"bWw="})");

  EXPECT_EQ(json::Write(ToJson(EntryView{3, "tag", 7, -1, std::string("\0\xff", 2)})),
            R"({"index":3,"kind":"tag","slot":7,"time":-1,"body":"AP8="})");

  Accepted a;
  a.Index = 1;
  a.Kind = "tag";
  a.Body = "b";
  EXPECT_EQ(json::Write(ToJson(a)),
            R"({"index":1,"kind":"tag","slot":0,"time":"","body":"Yg==","key_id":"","root_id":"",)"
            R"("checkpoint":{"tree_size":0,"root":"","note":"","note_hash":"","time":"","unix":0,"slot":0,)"
            R"("age_seconds":0,"anchored":false}})");
  a.DryRun = true;
  EXPECT_NE(json::Write(ToJson(a)).find(R"("root_id":"","dry_run":true,"checkpoint")"), std::string::npos);

  EXPECT_EQ(json::Write(ToJson(KeyStatus{"active", std::nullopt})), R"({"state":"active","revoked":null})");
  EXPECT_EQ(json::Write(ToJson(KeyStatus{"revoked", 4})), R"({"state":"revoked","revoked":{"index":4}})");
  EXPECT_EQ(json::Write(ToJson(ErrorBody{"registered", "key already registered", std::nullopt})),
            R"({"code":"registered","error":"key already registered","index":null})");
}

// The submission answer's own writer gives the bytes of the general one, escapes included.
TEST(WireRecords, AcceptedWrittenDirectlyAsByTheGeneralWriter) {
  Accepted plain;
  plain.Index = 1;
  plain.Kind = "tag";
  plain.Body = "b";
  Accepted full;
  full.Index = UINT64_MAX;
  full.Kind = "digest";
  full.Slot = 18446744073709551615u;
  full.Time = "2026-12-18T09:00:00Z";
  full.Body = std::string("{\"payload\":\"\0\xff<&>\u2028\"}", 23);
  full.KeyID = "k_\"quoted\"\\";
  full.RootID = "k_root_\x01\x7f\xc3\xa9\xe2\x80\xa8\xff";
  full.DryRun = true;
  full.Checkpoint = {12, "ab", "velmo.log/v1\n12\nq83=\n\n\xe2\x80\x94 velmo.log abc<&>\n", "cd",
                     "2025-12-16T07:28:20Z", -1765870100, 110, -5, true};
  Accepted empty;
  for (const Accepted* a : {&plain, &full, &empty}) EXPECT_EQ(WriteAccepted(*a), json::Write(ToJson(*a)));
}

TEST(WireRecords, LookupOmitsEmptyMembersAndWritesNulls) {
  LookupView l;
  l.Ref = "r";
  l.Repo = "p";
  l.State = "none";
  EXPECT_EQ(json::Write(ToJson(l)),
            R"({"ref":"r","repo":"p","state":"none","tags":[],"statements":[],"key":null,"witness":[],)"
            R"("registry":{"read":false,"note":""},"checkpoint":null})");

  StatementView s;
  s.Kind = "tag";
  s.Seq = 2;
  s.Prev = "sha256:x";
  s.Proof = ProofView{3, "l", "r", {{"h", true}}, true};
  s.Checks = {{"sig", "ok", "good"}};
  s.Errors = {"e"};
  l.Tag = "1.0";
  l.Statements = {s};
  l.Key = KeyBrief{"k", "kr", "revoked", std::nullopt, 0, ""};
  l.Reg = Registry{true, "sha256:d", "n", "at"};
  l.Checkpoint = CheckpointView{};
  const std::string out = json::Write(ToJson(l));
  EXPECT_NE(out.find(R"("repo":"p","tag":"1.0","state":"none")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("index":0,"kind":"tag","repo":"","seq":2,"digest":"","prev":"sha256:x","issued_at":"")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("sig_sizes":{"ed25519":0,"mldsa65":0},"proof":{"tree_size":3,"leaf":"l","root":"r",)"
                     R"("hashes":[{"hash":"h","left":true}],"ok":true},"checks":[{"name":"sig","state":"ok",)"
                     R"("word":"good"}],"ok":false,"errors":["e"],"word":""})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("key":{"id":"k","root_id":"kr","state":"revoked","revoked_entry":null})"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("registry":{"read":true,"digest":"sha256:d","note":"n","at":"at"})"), std::string::npos) << out;

  // What is written reads back to the same values.
  const LookupView back = read<LookupView>(out);
  ASSERT_EQ(back.Statements.size(), 1u);
  EXPECT_EQ(back.Statements[0].Seq, 2);
  EXPECT_EQ(back.Statements[0].Prev, "sha256:x");
  ASSERT_TRUE(back.Statements[0].Proof);
  EXPECT_EQ(back.Statements[0].Proof->Hashes.size(), 1u);
  EXPECT_TRUE(back.Statements[0].Proof->Hashes[0].Left);
  EXPECT_EQ(back.Statements[0].Errors, std::vector<std::string>{"e"});
  ASSERT_TRUE(back.Key);
  EXPECT_FALSE(back.Key->RevokedEntry);
  EXPECT_EQ(back.Reg.Digest, "sha256:d");
  EXPECT_TRUE(back.Checkpoint);
  EXPECT_EQ(json::Write(ToJson(back)), out);
}

TEST(WireRecords, ReadLeniently) {
  // Names in any letter case, unknown members ignored, a repeated member takes its later value.
  const LogKey k = read<LogKey>(R"({"ORIGIN":"o","Key_Id":"k1","key_id":"k2","extra":[1,{}],"mldsa65":null})");
  EXPECT_EQ(k.Origin, "o");
  EXPECT_EQ(k.KeyID, "k2");
  EXPECT_EQ(k.MLDSA65, "");

  const EntryView e = read<EntryView>(R"({"index":4,"kind":"tag","slot":9,"body":"aGk="})");
  EXPECT_EQ(e.Index, 4u);
  EXPECT_EQ(e.Time, 0);
  EXPECT_EQ(e.Body, "hi");

  const KeyStatus revoked = read<KeyStatus>(R"({"state":"revoked","revoked":{"index":7}})");
  EXPECT_EQ(revoked.RevokedIndex, std::optional<uint64_t>(7));
  EXPECT_FALSE(read<KeyStatus>(R"({"state":"active","revoked":null})").RevokedIndex);

  const ErrorBody err = read<ErrorBody>(R"({"code":"already_revoked","error":"gone","index":12})");
  EXPECT_EQ(err.Code, "already_revoked");
  EXPECT_EQ(err.Index, std::optional<int64_t>(12));

  std::vector<EntryView> page = read<std::vector<EntryView>>(R"({"entries":[{"index":0},{"index":1}]})");
  EXPECT_EQ(page.size(), 2u);
  EXPECT_TRUE(read<std::vector<EntryView>>(R"({"entries":null})").empty());
  EXPECT_TRUE(read<std::vector<EntryView>>("null").empty());
}

// Bodies are decoded exactly as the shared base64 decoder decodes them, errors included.
TEST(WireRecords, BodiesDecodeAsBase64) {
  std::vector<std::string> texts = {"", "YQ==", "YWI=", "YWJj", "YWJjZA==", "YR==", "YWJ\njZA==\r\n", "YWJjZA",
                                    "YWJjZA=", "A===", "====", "YW=j", "YW Jj", "YWJj\xff", "////", "+/+/"};
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  texts.push_back(Base64Encode(AsBytes(all)));
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EntryView e;
    const Status st = FromJson(json::Value::Object().add("body", json::Value::String(t)), e);
    auto want = Base64Decode(t);
    ASSERT_EQ(st.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(e.Body, std::string(AsText(*want)));
    } else {
      EXPECT_EQ(st.error().msg, want.error().msg);
    }
  }
}

TEST(WireRecords, WrongTypesFail) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {readError<CheckpointView>(R"({"tree_size":-1})"),
       "json: cannot unmarshal number -1 into field \"tree_size\" of type uint64"},
      {readError<CheckpointView>(R"({"root":5})"), "json: cannot unmarshal number into field \"root\" of type string"},
      {readError<EntryView>(R"({"body":"@@@@"})"), "illegal base64 data at input byte 0"},
      {readError<Accepted>(R"({"checkpoint":[]})"),
       "json: cannot unmarshal array into field \"checkpoint\" of type object"},
      {readError<LookupView>(R"({"statements":{}})"),
       "json: cannot unmarshal object into field \"statements\" of type array"},
      {readError<LookupView>(R"({"tags":[1]})"), "json: cannot unmarshal number into field \"tags\" of type object"},
      {readError<std::vector<EntryView>>(R"([])"), "json: cannot unmarshal array into an object"},
      {readError<KeyStatus>(R"({"revoked":{"index":"x"}})"),
       "json: cannot unmarshal string into field \"index\" of type uint64"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The challenge records: written in field order, and the server's reading of a request.
TEST(ClaimRecords, ChallengeRequestAndAnswer) {
  EXPECT_EQ(json::Write(ToJson(ChallengeView{"r.example/a", "k_root_x", "c1.1.n.m", "velmo-claim-n", "2026-01-01T00:00:00Z"})),
            R"({"repo":"r.example/a","root_id":"k_root_x","challenge":"c1.1.n.m","tag":"velmo-claim-n",)"
            R"("expires_at":"2026-01-01T00:00:00Z"})");
  auto v = read<ChallengeView>(R"({"REPO":"a","root_id":"b","challenge":"c","tag":"d","expires_at":"e","x":1})");
  EXPECT_EQ(v.Repo, "a");
  EXPECT_EQ(v.ExpiresAt, "e");

  struct Case {
    std::string body, repo, root, error;
  } cases[] = {
      {R"({"repo":"r.example/a","root_id":"k_root_x"})", "r.example/a", "k_root_x", ""},
      {R"({"Repo":"a","ROOT_ID":"b","other":[1]})", "a", "b", ""},
      {R"({"repo":"a","repo":"c","root_id":"b"})", "c", "b", ""},
      {"[]", "", "", "the request is not a JSON object"},
      {R"({"root_id":"b"})", "", "", "the request needs \"repo\" as a string"},
      {R"({"repo":null,"root_id":"b"})", "", "", "the request needs \"repo\" as a string"},
      {R"({"repo":"a","root_id":1})", "", "", "the request needs \"root_id\" as a string"},
      {"{\"repo\":\"" + std::string(70000, 'a') + "\",\"root_id\":\"b\"}", "", "", "the request is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    auto r = ParseChallengeRequest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().msg;
      EXPECT_EQ(r->Repo, c.repo) << c.body;
      EXPECT_EQ(r->RootID, c.root) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().msg, c.error) << c.body.substr(0, 80);
    }
  }
  auto notJson = ParseChallengeRequest("{");
  ASSERT_FALSE(notJson);
  EXPECT_TRUE(notJson.error().msg.starts_with("the request is not JSON: ")) << notJson.error().msg;
}

}  // namespace
}  // namespace velmo::logd
