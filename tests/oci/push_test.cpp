// The registry writer against a real registry (Debian's docker-registry) on a loopback port:
// open with deletes enabled, and behind an htpasswd login with deletes disabled. What a real
// registry cannot be made to do (hand out an upload address on another host, answer a bearer
// scope) is played by a fake.
#include "oci/push.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "statement/claim.h"
#include "registry.h"
#include "testutil.h"

namespace velmo::oci {
namespace {

using testutil::FakeServer;
using testutil::TempDir;

using testutil::Registry;
using testutil::kRegistryBin;
using testutil::kUser;

Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

struct Artifact {
  statement::ClaimArtifact a;
  std::vector<Blob> blobs;
  std::string tag;
};
Artifact claimArtifact(const std::string& repo, const std::string& nonce) {
  Artifact out;
  const std::string challenge = "c1.1900000000." + nonce + "." + std::string(64, 'b');
  out.a = *statement::BuildClaimArtifact(repo, "k_root_x", challenge);
  out.blobs = {{out.a.configDigest, out.a.config}, {out.a.layerDigest, out.a.layer}};
  out.tag = "velmo-claim-" + nonce;
  return out;
}

class PushRegistry : public ::testing::Test {
 protected:
  static inline std::unique_ptr<Registry> open_, locked_;
  static inline std::string setupError_;
  static void SetUpTestSuite() {
    if (access(kRegistryBin, X_OK) != 0) {
      setupError_ = std::string(kRegistryBin) + " is not installed (scripts/setup installs it)";
      return;
    }
    open_ = std::make_unique<Registry>(false, true);
    locked_ = std::make_unique<Registry>(true, false);
    if (!open_->ready() || !locked_->ready()) setupError_ = "registry did not start: " + open_->log() + locked_->log();
  }
  static void TearDownTestSuite() {
    open_.reset();
    locked_.reset();
  }
  void SetUp() override {
    if (!setupError_.empty()) GTEST_FAIL() << setupError_;
  }
};

TEST_F(PushRegistry, PushThenDeleteOnAnOpenRegistry) {
  const Client c = open_->client(false);
  const ref::Ref r{open_->host(), "team/app", "", ""};
  Artifact art = claimArtifact(r.Repo(), std::string(32, '1'));
  auto pushed = Push(c, soon(), r, art.blobs, art.tag, statement::kOciManifestType, art.a.manifest);
  ASSERT_TRUE(pushed) << pushed.error().msg;
  EXPECT_EQ(*pushed, art.a.manifestDigest);
  ref::Ref tagged = r;
  tagged.Tag = art.tag;
  auto served = c.Resolve(soon(), tagged);
  ASSERT_TRUE(served) << served.error().msg;
  EXPECT_EQ(*served, art.a.manifestDigest);

  // A second claim shares the empty config blob, which the registry already has: it is not sent
  // again, and the push still works.
  Artifact second = claimArtifact(r.Repo(), std::string(32, '2'));
  ASSERT_TRUE(Push(c, soon(), r, second.blobs, second.tag, statement::kOciManifestType, second.a.manifest));

  auto del = Delete(c, soon(), r, art.a.manifestDigest);
  ASSERT_TRUE(del) << del.error().msg;
  auto gone = c.Resolve(soon(), tagged);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().msg, "tag not found in the registry");
}

TEST_F(PushRegistry, LoginRequired) {
  const ref::Ref r{locked_->host(), "team/app", "", ""};
  const std::string host = locked_->host();
  struct Case {
    const char* name;
    Client c;
    std::string want;  // the start of the message; empty: the push works
  };
  const Case cases[] = {
      {"no credentials", locked_->client(false), "no registry credentials for " + host + " (docker login " + host + ")"},
      {"wrong password", locked_->client(true, "not it"), "the registry refused the push to " + r.Repo() + ": 401"},
      {"the login", locked_->client(true), ""},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Artifact art = claimArtifact(r.Repo(), std::string(31, 'a') + std::to_string(n++));
    auto pushed = Push(tc.c, soon(), r, art.blobs, art.tag, statement::kOciManifestType, art.a.manifest);
    if (tc.want.empty()) {
      ASSERT_TRUE(pushed) << pushed.error().msg;
      EXPECT_EQ(*pushed, art.a.manifestDigest);
      // This registry keeps what it stores: the delete is refused with its reason.
      auto del = Delete(tc.c, soon(), r, *pushed);
      ASSERT_FALSE(del);
      EXPECT_TRUE(del.error().msg.starts_with("405 Method Not Allowed")) << del.error().msg;
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_TRUE(pushed.error().msg.starts_with(tc.want)) << pushed.error().msg;
    }
  }
}

// A registry whose upload address points elsewhere must not receive the blob or the login there.
TEST(Push, UploadAddressOnAnotherHostIsRefused) {
  FakeServer reg, elsewhere;
  reg.srv().Get(R"(/v2/.*)", [&](const httplib::Request& q, httplib::Response& a) {
    reg.record(q);
    a.status = 404;
  });
  reg.srv().Post(R"(/v2/.*)", [&](const httplib::Request& q, httplib::Response& a) {
    reg.record(q);
    a.status = 202;
    a.set_header("Location", "http://" + elsewhere.host() + "/upload/1");
  });
  elsewhere.srv().Put(R"(/.*)", [&](const httplib::Request& q, httplib::Response& a) {
    elsewhere.record(q);
    a.status = 201;
  });
  Client c;
  c.PlainHTTP = {reg.host(), elsewhere.host()};
  const ref::Ref r{reg.host(), "team/app", "", ""};
  Artifact art = claimArtifact(r.Repo(), std::string(32, 'c'));
  auto pushed = Push(c, soon(), r, art.blobs, art.tag, statement::kOciManifestType, art.a.manifest);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().msg,
            "the registry sent an upload address on another host (http://" + elsewhere.host() + "/upload/1)");
  EXPECT_TRUE(elsewhere.seen().empty());
}

// A token registry: the token is asked for pull and push, and a refusal carries the registry's text.
TEST(Push, BearerScopeAndRefusalText) {
  FakeServer reg;
  std::string scope;
  reg.srv().Get("/token", [&](const httplib::Request& q, httplib::Response& a) {
    reg.record(q);
    scope = q.get_param_value("scope");
    a.set_content(R"({"token":"t0k"})", "application/json");
  });
  reg.srv().Get(R"(/v2/.*)", [&](const httplib::Request& q, httplib::Response& a) {
    reg.record(q);
    if (q.get_header_value("Authorization") != "Bearer t0k") {
      a.status = 401;
      a.set_header("WWW-Authenticate", "Bearer realm=\"http://" + reg.host() + "/token\",service=\"reg\"");
      return;
    }
    a.status = 404;
  });
  reg.srv().Post(R"(/v2/.*)", [&](const httplib::Request& q, httplib::Response& a) {
    reg.record(q);
    a.status = 403;
    a.set_content("{\"errors\":[{\"code\":\"DENIED\",\"message\":\"requested access\\nto the resource is denied\"}]}",
                  "application/json");
  });
  Client c;
  c.PlainHTTP = {reg.host()};
  c.Creds = [](const std::string&, std::string& u, std::string& s) {
    u = "someone";
    s = "pw";
    return true;
  };
  const ref::Ref r{reg.host(), "team/app", "", ""};
  Artifact art = claimArtifact(r.Repo(), std::string(32, 'd'));
  auto pushed = Push(c, soon(), r, art.blobs, art.tag, statement::kOciManifestType, art.a.manifest);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(scope, "repository:team/app:pull,push");
  EXPECT_EQ(pushed.error().msg,
            "the registry refused the push to " + r.Repo() + ": 403 Forbidden: requested access?to the resource is denied");
}

TEST(RegistryErrorText, Forms) {
  EXPECT_EQ(registryErrorText(R"({"errors":[{"code":"UNSUPPORTED","message":"The operation is unsupported."}]})"),
            "The operation is unsupported.");
  EXPECT_EQ(registryErrorText(R"({"errors":[{"code":"DENIED"}]})"), "DENIED");
  EXPECT_EQ(registryErrorText(R"({"errors":[]})"), "");
  EXPECT_EQ(registryErrorText("<html>bad gateway</html>"), "");
  EXPECT_EQ(registryErrorText(R"({"errors":[{"message":")" + std::string(300, 'x') + "\"}]}").size(), 200u);
}

}  // namespace
}  // namespace velmo::oci
