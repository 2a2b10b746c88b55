// The web page's files as the server sends them: types, the security policy that keeps script to
// the served file, and a page that needs no inline script or style to work under it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "fixture.h"
#include "server/web/webpage.h"

namespace velmo::server::testing {
namespace {

TEST(WebPageFiles, ServedWithTheirTypesAndPolicy) {
  Server s;
  std::string host = s.url().substr(7);
  httplib::Client c(host.substr(0, host.find(':')), std::stoi(host.substr(host.find(':') + 1)));
  struct Case {
    const char* path;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/app.js\" defer></script>"},
      {"/index.html", "text/html; charset=utf-8", "<form id=\"search\""},
      {"/app.js", "text/javascript; charset=utf-8", "textContent"},
      {"/style.css", "text/css; charset=utf-8", "body {"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto res = c.Get(k.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
    EXPECT_NE(res->body.find(k.contains), std::string::npos);
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    auto head = c.Head(k.path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
  }
  // The JSON interface keeps its answers as they were.
  auto key = c.Get("/api/v1/log-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(key->has_header("Content-Security-Policy"));
  auto other = c.Get("/app.js.map");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

// Under the policy an inline script, event attribute or style attribute would not run: the page
// must not need any.
TEST(WebPageFiles, NothingInline) {
  const WebFile* page = FindWebFile("/");
  ASSERT_NE(page, nullptr);
  const std::string html(page->body);
  std::smatch m;
  EXPECT_FALSE(std::regex_search(html, m, std::regex("<script(?![^>]*\\bsrc=)", std::regex::icase))) << m.str();
  EXPECT_FALSE(std::regex_search(html, m, std::regex("\\son[a-z]+\\s*=", std::regex::icase))) << m.str();
  EXPECT_FALSE(std::regex_search(html, m, std::regex("\\sstyle\\s*=|<style", std::regex::icase))) << m.str();
  EXPECT_FALSE(std::regex_search(html, m, std::regex("https?://"))) << "nothing fetched from elsewhere";
  const std::string js(FindWebFile("/app.js")->body);
  EXPECT_EQ(js.find("innerHTML"), std::string::npos);
  EXPECT_EQ(js.find("outerHTML"), std::string::npos);
  EXPECT_EQ(js.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(js.find("document.write"), std::string::npos);
  EXPECT_EQ(js.find("eval("), std::string::npos);
}

}  // namespace
}  // namespace velmo::server::testing
