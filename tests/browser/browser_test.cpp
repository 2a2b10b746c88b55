// The log's web page as a visitor sees it: a real headless Chromium loads the page from a real
// server, runs its script, and its document is read back. Values written by signers must appear
// as text, never as markup.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/text.h"
#include "fixture.h"
#include "logclient/api.h"

namespace velmo::server::testing {
namespace {

bool HaveChromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// The document after the page's script has run, as Chromium writes it out.
std::string Dom(const std::string& url) {
  TempDir profile;
  const std::string out = profile / "dom.html";
  // CI runs as root, where Chromium's sandbox cannot start; virtual time lets the page's
  // requests finish before the document is written, and the limit ends a browser that hangs.
  const std::string cmd = "timeout 25 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                          "--disable-extensions --disable-background-networking --user-data-dir=" +
                          profile.path() + " --virtual-time-budget=5000 --dump-dom '" + url + "' > " + out +
                          " 2> " + (profile / "err.txt");
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  std::ifstream in(out);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Has(const std::string& dom, const std::string& text) { return dom.find(text) != std::string::npos; }

class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed";
    api_ = std::make_unique<logclient::ApiClient>(server_.client());
    RegisterAll(*api_, Alice());
    ASSERT_TRUE(api_->submit(TagEnv(key(), kRepo, "1.0", DigestOf(1), 1, "").envelope, false));
    // The server takes any tag text; this one is markup that must stay text on the page.
    ASSERT_TRUE(api_->submit(TagEnv(key(), kRepo, kMarkup, DigestOf(2), 1, "").envelope, false));
  }
  const keys::Key& key() { return Alice().signing[0]; }
  std::string page(const std::string& hash) { return server_.url() + "/#" + hash; }

  static constexpr const char* kRepo = "registry.example:5000/team/app";
  static constexpr const char* kMarkup = "<i>owned</i><script>document.title='owned'</script>";
  Server server_;
  std::unique_ptr<logclient::ApiClient> api_;
};

TEST_F(WebPage, SearchShowsARepositorysStatementsAsText) {
  const std::string dom = Dom(page("q=" + QueryEscape(kRepo)));
  EXPECT_TRUE(Has(dom, "Lookup of registry.example:5000/team/app")) << dom;
  EXPECT_TRUE(Has(dom, "Statements (2, latest first)")) << dom;
  EXPECT_TRUE(Has(dom, DigestOf(1))) << dom;
  EXPECT_TRUE(Has(dom, key().ID())) << dom;
  EXPECT_TRUE(Has(dom, "href=\"#entry=2\"")) << dom;
  // The header: the log's key and its newest checkpoint.
  EXPECT_TRUE(Has(dom, LogKey().ID())) << dom;
  EXPECT_TRUE(Has(dom, "4 entries, root ")) << dom;
  // The markup tag is text: escaped in the document, no element made of it, no script run.
  EXPECT_TRUE(Has(dom, "&lt;i&gt;owned&lt;/i&gt;&lt;script&gt;")) << dom;
  EXPECT_FALSE(Has(dom, "<i>owned")) << dom;
  EXPECT_TRUE(Has(dom, "<title>velmo log</title>")) << dom;
}

TEST_F(WebPage, TagSearchAndKeySearch) {
  const std::string tag = Dom(page("q=" + QueryEscape(std::string(kRepo) + ":1.0")));
  EXPECT_TRUE(Has(tag, "Statements (1, latest first)")) << tag;
  EXPECT_TRUE(Has(tag, "Witness records (0)")) << tag;
  EXPECT_TRUE(Has(tag, "Signing key of the newest statement")) << tag;
  EXPECT_TRUE(Has(tag, "state-active")) << tag;

  const std::string k = Dom(page("q=" + key().ID()));
  EXPECT_TRUE(Has(k, "<h2>Key</h2>")) << k;
  EXPECT_TRUE(Has(k, "<span class=\"state-active\">active</span>")) << k;
  // Beside its state, the statements the key signed, latest first, with their entries.
  EXPECT_TRUE(Has(k, "Statements signed by this key (2, latest first)")) << k;
  EXPECT_TRUE(Has(k, Alice().root.ID())) << k;
  EXPECT_TRUE(Has(k, DigestOf(1))) << k;
  EXPECT_TRUE(Has(k, "href=\"#entry=2\"")) << k;
  EXPECT_TRUE(Has(k, "href=\"#entry=3\"")) << k;
  EXPECT_LT(k.find(DigestOf(2)), k.find(DigestOf(1))) << k;
  EXPECT_TRUE(Has(k, "&lt;i&gt;owned&lt;/i&gt;")) << k;
  EXPECT_FALSE(Has(k, "<i>owned")) << k;
}

TEST_F(WebPage, EntryPageDecodesTheStatement) {
  const std::string dom = Dom(page("entry=3"));
  EXPECT_TRUE(Has(dom, "<h2>Entry 3</h2>")) << dom;
  EXPECT_TRUE(Has(dom, "velmo.tag/v1")) << dom;
  EXPECT_TRUE(Has(dom, DigestOf(2))) << dom;
  EXPECT_TRUE(Has(dom, "&lt;i&gt;owned&lt;/i&gt;")) << dom;
  EXPECT_FALSE(Has(dom, "<i>owned")) << dom;
  EXPECT_TRUE(Has(dom, "Entry 3 is covered by the newest checkpoint")) << dom;
  // The page hashed the entry and followed the log's audit path to the checkpoint's root.
  auto cp = api_->checkpoint();
  ASSERT_TRUE(cp) << cp.error().msg;
  EXPECT_TRUE(Has(dom, "Included under checkpoint of size 4 (root " + cp->Root + ")")) << dom;
  EXPECT_FALSE(Has(dom, "NOT verified")) << dom;
  // So for the first entry, whose path runs the other way.
  const std::string first = Dom(page("entry=0"));
  EXPECT_TRUE(Has(first, "Included under checkpoint of size 4 (root " + cp->Root + ")")) << first;

  const std::string missing = Dom(page("entry=99"));
  EXPECT_TRUE(Has(missing, "The log has no entry 99.")) << missing;
}

}  // namespace
}  // namespace velmo::server::testing
