// The authorization plugin's bodies: what is read from them, and which requests bring in or
// start an image, in every spelling the daemon routes to the same handler.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "docker/authz.h"

namespace velmo::docker {
namespace {

// RequestBody travels as base64 text inside the JSON, so a body written plainly in a test has to
// be encoded before it is spliced in.
std::string b64(const std::string& s) { return Base64Encode(AsBytes(s)); }

// Builds a request in the form the parser leaves it, so that the tables below can drive ImageOf
// without ParseAuthZRequest. The body is therefore given plain, not as base64.
AuthZRequest req(std::string method, std::string uri, std::string body = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  AuthZRequest r;
  r.RequestMethod = std::move(method);
  r.RequestURI = std::move(uri);
  r.RequestBody = std::move(body);
  r.RequestHeaders = std::move(headers);
  return r;
}

TEST(AuthZ, ReadsTheDaemonsRequest) {
  // The encoded body is joined in between the raw literals, and the parsed RequestBody must come
  // back decoded. The JSON member is spelled RequestUri while the struct's field is RequestURI.
  // The null RequestPeerCertificates is there to show that a member without a value does not fail
  // the parse.
  const std::string body = R"({"User":"alice","UserAuthNMethod":"TLS","RequestMethod":"POST",)"
                           R"("RequestUri":"/v1.41/containers/create?name=x","RequestBody":")" +
                           b64(R"({"Image":"app:1"})") +
                           R"(","RequestHeaders":{"Content-Type":"application/json","User-Agent":"Docker-Client"},)"
                           R"("RequestPeerCertificates":null})";
  auto r = ParseAuthZRequest(body);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->User, "alice");
  EXPECT_EQ(r->RequestMethod, "POST");
  EXPECT_EQ(r->RequestURI, "/v1.41/containers/create?name=x");
  EXPECT_EQ(r->RequestBody, R"({"Image":"app:1"})");
  // This has to be an ASSERT, because the next line indexes element 0 and must not run on an empty
  // list.
  ASSERT_EQ(r->RequestHeaders.size(), 2u);
  EXPECT_EQ(r->RequestHeaders[0].second, "application/json");

  // The daemon's decoder matches member names without regard to case; so does this one.
  auto lower = ParseAuthZRequest(R"({"requestmethod":"GET","requesturi":"/_ping","ResponseStatusCode":200})");
  ASSERT_TRUE(lower) << lower.error().msg;
  EXPECT_EQ(lower->RequestURI, "/_ping");
  EXPECT_EQ(lower->ResponseStatusCode, 200);
}

TEST(AuthZ, RefusesMalformedBodies) {
  // The two length cases are built from the limits plus one, so each is the smallest input over
  // its limit, and the expected texts pin the figures as 65536 and 8388608. The oversized body is
  // all blanks, which is not JSON either, so expecting the size message shows that the size is
  // what gets reported.
  const struct {
    const char* name;
    std::string body;
    // An empty text means that only the "authz: " prefix is checked, as for the cases "not json"
    // and "uri a number".
    std::string error;
  } cases[] = {
      {"not json", "{", ""},
      {"not an object", "[]", "authz: the body is not a JSON object"},
      {"body not base64", R"({"RequestBody":"%%%"})", "authz: RequestBody is not base64 text"},
      {"body a number", R"({"RequestBody":5})", "authz: RequestBody is not base64 text"},
      {"headers an array", R"({"RequestHeaders":[]})", "authz: RequestHeaders is not an object"},
      {"header a number", R"({"RequestHeaders":{"A":1}})", "authz: the header \"A\" is not text"},
      {"uri a number", R"({"RequestUri":1})", ""},
      {"uri too long", R"({"RequestUri":")" + std::string(kMaxRequestURI + 1, 'a') + "\"}",
       "authz: RequestUri longer than 65536 bytes"},
      {"too large", std::string(kMaxAuthZBody + 1, ' '), "authz: body larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthZRequest(c.body);
    // A success carries no error to read, so an accepted body ends the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().msg.starts_with("authz: ")) << c.name << ": " << r.error().msg;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().msg, c.error) << c.name;
    }
  }
}

TEST(AuthZ, FindsTheImageARequestBringsInOrStarts) {
  const std::string json = "application/json";
  const struct {
    const char* name;
    AuthZRequest r;
    // None and a nameless import both have an empty reference, so the use has to be compared as
    // well as the reference.
    ImageUse use;
    std::string ref;
  } cases[] = {
      {"pull with tag", req("POST", "/v1.41/images/create?fromImage=127.0.0.1%3A5000%2Facme%2Fapp&tag=1.0"),
       ImageUse::Pull, "127.0.0.1:5000/acme/app:1.0"},
      {"pull by digest in tag", req("POST", "/images/create?fromImage=app&tag=sha256%3Aab"), ImageUse::Pull,
       "app@sha256:ab"},
      {"pull, tag in fromImage", req("POST", "/v1.24/images/create?fromImage=app:2"), ImageUse::Pull, "app:2"},
      {"tag replaces fromImage's tag", req("POST", "/images/create?fromImage=host:5000/app:2&tag=3"), ImageUse::Pull,
       "host:5000/app:3"},
      {"pull of every tag", req("POST", "/images/create?fromImage=app"), ImageUse::Pull, "app"},
      {"first value counts", req("POST", "/images/create?fromImage=a&fromImage=b&tag=1"), ImageUse::Pull, "a:1"},
      {"escaped key", req("POST", "/images/create?from%49mage=evil&tag=1"), ImageUse::Pull, "evil:1"},
      {"plus is a blank", req("POST", "/images/create?fromImage=a+b"), ImageUse::Pull, "a b"},
      {"method in lower case", req("post", "/images/create?fromImage=a&tag=1"), ImageUse::Pull, "a:1"},
      {"doubled slashes", req("POST", "//v1.41//images//create?fromImage=a&tag=1"), ImageUse::Pull, "a:1"},
      {"escaped path", req("POST", "/v1.41/images/%63reate?fromImage=a&tag=1"), ImageUse::Pull, "a:1"},
      {"dot segments", req("POST", "/v1.41/./images/x/../create?fromImage=a&tag=1"), ImageUse::Pull, "a:1"},
      {"import", req("POST", "/images/create?fromSrc=-&repo=app&tag=1"), ImageUse::Import, "app:1"},
      {"import without a name", req("POST", "/images/create?fromSrc=-"), ImageUse::Import, ""},
      {"create", req("POST", "/v1.41/containers/create?name=c", R"({"Image":"app:1","Cmd":["x"]})"),
       ImageUse::Create, "app:1"},
      {"create, member in lower case, last one counts",
       req("POST", "/containers/create", R"({"Image":"good:1","image":"evil:1"})"), ImageUse::Create, "evil:1"},
      {"create by image id", req("POST", "/containers/create", R"({"Image":"sha256:0123"})"), ImageUse::Create,
       "sha256:0123"},
      {"get of create", req("GET", "/images/create?fromImage=a"), ImageUse::None, ""},
      {"image list", req("GET", "/v1.41/images/json"), ImageUse::None, ""},
      {"container start", req("POST", "/v1.41/containers/abc/start"), ImageUse::None, ""},
      {"tag", req("POST", "/v1.41/images/app/tag?repo=b&tag=1"), ImageUse::None, ""},
      {"a name ending in create", req("POST", "/v1.41/images/x/create"), ImageUse::None, ""},
      {"json content type", req("POST", "/images/create?fromImage=a&tag=1", "", {{"content-type", json}}),
       ImageUse::Pull, "a:1"},
  };
  // A request that has nothing to do with images is a success with ImageUse::None, not an error,
  // so the ASSERT_TRUE holds for those rows too.
  for (const auto& c : cases) {
    auto got = ImageOf(c.r);
    ASSERT_TRUE(got) << c.name << ": " << got.error().msg;
    EXPECT_EQ(got->Use, c.use) << c.name;
    EXPECT_EQ(got->Reference, c.ref) << c.name;
  }
}

TEST(AuthZ, RequestsItCannotJudgeAreErrors) {
  // These requests do reach an image route, but what they name cannot be settled, so answering
  // None would be wrong. For a=a;tag=1 style queries, one reader would see a tag of 1 and another
  // a value containing the semicolon; the expected result is an error, not a choice. The escape
  // %zz has no hex digits, and the path creat%e ends after a single one.
  const struct {
    const char* name;
    AuthZRequest r;
    std::string error;
  } cases[] = {
      {"create without body", req("POST", "/v1.41/containers/create"),
       "authz: a container's creation without a readable JSON body"},
      {"create with bad body", req("POST", "/containers/create", "{"),
       "authz: a container's creation without a readable JSON body"},
      {"create, Image a number", req("POST", "/containers/create", R"({"Image":1})"),
       "authz: a container's creation without a readable JSON body"},
      // A form body would override the query, and plugins never see form bodies.
      {"pull with form body",
       req("POST", "/images/create?fromImage=good&tag=1", "",
           {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}),
       "authz: a pull whose parameters come in a form body"},
      {"bad escape in query", req("POST", "/images/create?fromImage=a%zz"),
       "authz: the request's query cannot be read"},
      {"semicolon in query", req("POST", "/images/create?fromImage=a;tag=1"),
       "authz: the request's query cannot be read"},
      {"bad escape in path", req("POST", "/images/creat%e"), "authz: the request's path cannot be read"},
      {"neither fromImage nor fromSrc", req("POST", "/images/create?tag=1"), "authz: a pull without fromImage"},
  };
  for (const auto& c : cases) {
    auto got = ImageOf(c.r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().msg, c.error) << c.name;
  }
}

// Msg and Err appear in the JSON only when they are not empty, and an allowing answer carries
// Allow alone. ActivateAnswer is the reply to the daemon's plugin handshake, naming the subsystem
// the plugin serves.
TEST(AuthZ, Answers) {
  EXPECT_EQ(Answer(true), R"({"Allow":true})");
  EXPECT_EQ(Answer(false, "velmo: DENY", ""), R"({"Allow":false,"Msg":"velmo: DENY"})");
  EXPECT_EQ(Answer(false, "", "log unreachable"), R"({"Allow":false,"Err":"log unreachable"})");
  EXPECT_EQ(ActivateAnswer(), R"({"Implements":["authz"]})");
}

}  // namespace
}  // namespace velmo::docker
