// The registry client and the credential set-up against a real registry (Debian's
// docker-registry, the Distribution registry) on a loopback port: once open, once behind
// htpasswd basic authentication. Each suite starts its registries once and kills them at the end.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/text.h"
#include "cli/creds.h"
#include "crypto/sha256.h"
#include "registry.h"
#include "testutil.h"

namespace velmo::cli {
namespace {

using testutil::EnvVar;
using testutil::TempDir;

using testutil::kPass;
using testutil::kRegistryBin;
using testutil::kUser;

std::string digestOf(std::string_view data) { return "sha256:" + HexEncode(crypto::Sha256(data)); }

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct HTTPResult {
  long status = 0;
  std::string headers, body;
  std::string header(const std::string& name) const {
    std::string lower = Lower(headers), key = "\n" + Lower(name) + ":";
    size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size(), end = headers.find('\r', start);
    return std::string(TrimSpace(headers.substr(start, end - start)));
  }
};

// One plain HTTP exchange for setting the registry up.
HTTPResult exchange(const std::string& method, const std::string& url, const std::string& body = "",
                    const std::string& contentType = "", const std::string& basic = "") {
  HTTPResult r;
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  if (!contentType.empty()) hdrs = curl_slist_append(hdrs, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (method == "PUT" || method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (!basic.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, basic.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

// The shared test registry (registry.h), with the plain HTTP pushes this suite makes its images with.
class Registry : public testutil::Registry {
 public:
  explicit Registry(bool withAuth) : testutil::Registry(withAuth, false) {}
  std::string base() const { return "http://" + host(); }
  int port() const { return std::stoi(host().substr(host().rfind(':') + 1)); }

  // Pushes a small image (config blob, one layer blob, OCI manifest); gives the manifest digest
  // the registry reported, or an empty text with the failure in `why`.
  std::string push(const std::string& repo, const std::string& tag, const std::string& basic, std::string& why) {
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    const std::string layer = "velmo test layer " + tag;
    for (const std::string* blob : {&config, &layer}) {
      HTTPResult up = exchange("POST", base() + "/v2/" + repo + "/blobs/uploads/", "", "", basic);
      std::string loc = up.header("Location");
      if (up.status != 202 || loc.empty()) {
        why = "upload start " + std::to_string(up.status) + " " + up.body;
        return {};
      }
      if (!loc.starts_with("http")) loc = base() + loc;
      loc += (loc.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digestOf(*blob);
      HTTPResult put = exchange("PUT", loc, *blob, "application/octet-stream", basic);
      if (put.status != 201) {
        why = "blob put " + std::to_string(put.status) + " " + put.body;
        return {};
      }
    }
    const std::string manifest =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + digestOf(config) +
        R"(","size":)" + std::to_string(config.size()) +
        R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
        digestOf(layer) + R"(","size":)" + std::to_string(layer.size()) + "}]}";
    HTTPResult put = exchange("PUT", base() + "/v2/" + repo + "/manifests/" + tag, manifest,
                              "application/vnd.oci.image.manifest.v1+json", basic);
    if (put.status != 201) {
      why = "manifest put " + std::to_string(put.status) + " " + put.body;
      return {};
    }
    if (put.header("Docker-Content-Digest") != digestOf(manifest)) {
      why = "registry reported " + put.header("Docker-Content-Digest");
      return {};
    }
    return digestOf(manifest);
  }
};

class RealRegistry : public ::testing::Test {
 protected:
  static inline std::unique_ptr<Registry> open_, locked_;
  static inline std::string openDigest_, lockedDigest_, setupError_;

  static void SetUpTestSuite() {
    if (access(kRegistryBin, X_OK) != 0) {
      setupError_ = std::string(kRegistryBin) + " is not installed (scripts/setup installs it)";
      return;
    }
    open_ = std::make_unique<Registry>(false);
    locked_ = std::make_unique<Registry>(true);
    if (!open_->ready() || !locked_->ready()) {
      setupError_ = "registry did not start: " + open_->log() + locked_->log();
      return;
    }
    std::string why;
    openDigest_ = open_->push("team/app", "v1", "", why);
    if (!openDigest_.empty())
      lockedDigest_ = locked_->push("team/app", "v1", std::string(kUser) + ":" + kPass, why);
    if (openDigest_.empty() || lockedDigest_.empty()) setupError_ = "push failed: " + why;
  }
  static void TearDownTestSuite() {
    open_.reset();
    locked_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    std::filesystem::create_directories(cfgDir);
    std::filesystem::create_directories(binDir);
  }

  // Writes a helper "docker-credential-<name>" that logs the keys it is asked for and answers
  // with the test login for the locked registry's host.
  void helper(const std::string& name) {
    testutil::writeFile(binDir + "/docker-credential-" + name,
                        "#!/bin/sh\nkey=$(cat)\nprintf '%s\\n' \"$key\" >> '" + helperLog + "'\n"
                        "[ \"$key\" = '" + locked_->host() + "' ] || exit 1\n"
                        "printf '{\"Username\":\"%s\",\"Secret\":\"%s\"}' '" + kUser + "' '" + kPass + "'\n",
                        0755);
  }
  void config(const std::string& json) { testutil::writeFile(cfgDir + "/config.json", json); }
  Result<std::string> resolveText(const std::string& text) {
    auto r = ref::Parse(text);
    if (!r) return Fail(r.error());
    return resolve(*r);
  }

  TempDir dir;
  std::string cfgDir = dir / "docker", binDir = dir / "bin", helperLog = dir / "helper.log";
  EnvVar dockerConfig{"DOCKER_CONFIG", cfgDir};
  EnvVar path{"PATH", binDir + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

TEST_F(RealRegistry, OpenRegistryAnonymously) {
  // A helper is configured but never runs: the registry does not ask for credentials.
  helper("test");
  config(R"({"credsStore":"test"})");
  auto d = resolveText(open_->host() + "/team/app:v1");
  ASSERT_TRUE(d.has_value()) << d.error().msg;
  EXPECT_EQ(*d, openDigest_);
  EXPECT_EQ(testutil::readFile(helperLog), "");
  // The loopback name with a port is reached over plain http too.
  d = resolveText("localhost:" + std::to_string(open_->port()) + "/team/app:v1");
  ASSERT_TRUE(d.has_value()) << d.error().msg;
  EXPECT_EQ(*d, openDigest_);
}

TEST_F(RealRegistry, MissingTagOrRepository) {
  for (const char* path : {"/team/app:v2", "/team/other:v1"}) {
    auto d = resolveText(open_->host() + path);
    ASSERT_FALSE(d.has_value()) << path;
    EXPECT_EQ(d.error().msg, "tag not found in the registry") << path;
  }
}

TEST_F(RealRegistry, LockedRegistryWithoutCredentials) {
  auto d = resolveText(locked_->host() + "/team/app:v1");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().msg, "the registry wants credentials for this repository");
}

TEST_F(RealRegistry, LockedRegistryWithConfigAuths) {
  config(R"({"auths":{")" + locked_->host() + R"(":{"auth":")" +
         Base64Encode(AsBytes(std::string(kUser) + ":" + kPass)) + R"("}}})");
  auto d = resolveText(locked_->host() + "/team/app:v1");
  ASSERT_TRUE(d.has_value()) << d.error().msg;
  EXPECT_EQ(*d, lockedDigest_);
  // A wrong password gets a second 401, and there is no third attempt.
  config(R"({"auths":{")" + locked_->host() + R"(":{"auth":")" +
         Base64Encode(AsBytes(std::string(kUser) + ":wrong")) + R"("}}})");
  d = resolveText(locked_->host() + "/team/app:v1");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().msg, "the registry wants credentials for this repository");
}

TEST_F(RealRegistry, LockedRegistryWithCredentialHelper) {
  helper("test");
  config(R"({"credsStore":"none-such","credHelpers":{")" + locked_->host() + R"(":"test"}})");
  auto d = resolveText(locked_->host() + "/team/app:v1");
  ASSERT_TRUE(d.has_value()) << d.error().msg;
  EXPECT_EQ(*d, lockedDigest_);
  EXPECT_EQ(testutil::readFile(helperLog), locked_->host() + "\n");
}

}  // namespace
}  // namespace velmo::cli
