/*
 * Tests how the bundled site is served. serve_bundled_request resolves a request path against an
 * AssetProvider over a FixtureTable and answers with the asset, a MIME type chosen by extension
 * and, for pages, a Content-Security-Policy built from the site's base policy. That policy gains
 * the page's script hashes, the isolation frame origin under frame-src, and fresh nonces wherever
 * the page holds nonce placeholders. complete_policy is also tested on its own for how it extends
 * existing directives and adds missing ones.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "asset_fixture.h"
#include "asset_tree.h"
#include "context/bundled_policy.h"
#include "context/bundled_protocol.h"

namespace quenlark {
namespace {

using testing::FixtureTable;

// The base policy given to the site; the tests compare served directives against these sources to
// see what was added.
constexpr std::string_view policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "object-src 'none'";
// The one frame origin the site allows; it must appear under frame-src after 'self'.
constexpr std::string_view frame_origin = "quenlark-app://isolation-frame.localhost";

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Returns the value of the first header with exactly this name, or an empty string when there is
// none, so a missing policy compares equal to "".
std::string header(const BundledResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

// The sources of one directive of a policy, as one string.
std::string directive(const std::string& policy_text, const std::string& name) {
  std::smatch match;
  // A directive counts only at the start of the policy or after "; ", so a name inside another
  // directive's sources is not matched; for "a x; script-src 'self' h" and script-src, the result
  // is "'self' h".
  std::regex pattern("(^|; )" + name + " ([^;]*)");
  return std::regex_search(policy_text, match, pattern) ? match[2].str() : std::string("<absent>");
}

class BundledProtocol : public ::testing::Test {
 protected:
  // The fixture holds a page with an inline script, a directory with its own index, a file named
  // like that directory plus .txt, a page with nonce placeholders, a UTF-8 file name with a space,
  // and files of several extensions.
  FixtureTable fixture{{
      {"index.html", "<p>index</p>"},
      {"x.html", "<p>x</p><script>inline();</script>"},
      {"dir/index.html", "<p>dir</p>"},
      {"dir.txt", "dir text"},
      {"nonce.html", "<script nonce=\"__QUENLARK_SCRIPT_NONCE__\">a()</script>"
                     "<style nonce=\"__QUENLARK_STYLE_NONCE__\"></style>"
                     "<script nonce=\"__QUENLARK_SCRIPT_NONCE__\">b()</script>"},
      {"caf\xC3\xA9 menu.html", "<p>accent</p>"},
      {"app.js", "1"},
      {"worker.mjs", "2"},
      {"font.woff2", "w"},
      {"logo.svg", "<svg/>"},
  }};
  AssetProvider assets{fixture.table()};
  // The site serves through assets by pointer, so assets must be declared before site and outlive
  // it, which this member order gives.
  BundledSite site{&assets, std::string(policy), {std::string(frame_origin)}, {}};

  BundledResponse serve(std::string_view path) { return serve_bundled_request(site, path); }
};

TEST_F(BundledProtocol, ResolvesRequestPaths) {
  struct Case {
    std::string_view request;
    std::string_view body;
  };
  // An empty path or a lone slash gives the index and queries are dropped. .html may be left off,
  // with or without a trailing slash, and a directory gives its index.html. Escapes decode in
  // either hex case, and anything unknown, badly encoded or in another letter case falls back to
  // the index page with status 200.
  const Case cases[] = {
      {"/", "<p>index</p>"},
      {"", "<p>index</p>"},
      {"/index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3", "<p>index</p>"},
      {"/x", "<p>x</p><script>inline();</script>"},
      {"/x/", "<p>x</p><script>inline();</script>"},
      {"/dir/", "<p>dir</p>"},
      {"/dir", "<p>dir</p>"},
      {"/dir.txt", "dir text"},
      {"/caf%C3%A9%20menu", "<p>accent</p>"},
      {"/caf%c3%a9%20menu.html", "<p>accent</p>"},
      {"/%64ir.txt", "dir text"},
      {"/unknown/page", "<p>index</p>"},
      {"/caf%FF", "<p>index</p>"},
      {"/APP.JS", "<p>index</p>"},
  };
  for (const Case& c : cases) {
    BundledResponse response = serve(c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(text_of(response.body), c.body) << c.request;
  }
}

TEST_F(BundledProtocol, DecodesPathsAndReplacesBadUtf8) {
  // Only the root gains index.html. An invalid escape stays as written, an escaped slash becomes a
  // real one, a byte that is not valid UTF-8 becomes U+FFFD (EF BF BD), and a double slash is not
  // collapsed.
  EXPECT_EQ(asset_path_for_request("/"), "/index.html");
  EXPECT_EQ(asset_path_for_request("/a%2Fb"), "/a/b");
  EXPECT_EQ(asset_path_for_request("/a%zz"), "/a%zz");
  EXPECT_EQ(asset_path_for_request("/a%FFb"), "/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(asset_path_for_request("//double"), "//double");
}

TEST_F(BundledProtocol, EmptyTableAnswersNotFound) {
  // With no assets, even the fallback to the index fails, so the answer is 404 instead of 200.
  AssetProvider empty(EmbeddedAssetTable{});
  BundledSite nothing{&empty, std::string(policy), {}, {}};
  EXPECT_EQ(serve_bundled_request(nothing, "/").status, 404);
}

TEST_F(BundledProtocol, GivesMimeTypesByExtension) {
  struct Case {
    std::string_view request;
    std::string_view mime;
  };
  const Case cases[] = {{"/worker.mjs", "text/javascript"}, {"/app.js", "text/javascript"},
                        {"/font.woff2", "font/woff2"},       {"/logo.svg", "image/svg+xml"},
                        {"/x", "text/html"},                 {"/dir.txt", "text/plain"}};
  for (const Case& c : cases) EXPECT_EQ(serve(c.request).mime_type, c.mime) << c.request;
  // An extension with no known type gets the generic binary type.
  EXPECT_EQ(mime_type_for("/model.c3s"), "application/octet-stream");
}

TEST_F(BundledProtocol, PolicyFollowsTheServedPage) {
  // csp_hash_source gives the policy source for a text, and it serves here as the known answer for
  // x.html's inline script and for app.js.
  std::string inline_hash = tools::csp_hash_source("inline();");
  std::string app_hash = tools::csp_hash_source("1");

  std::string x_policy = header(serve("/x"), "Content-Security-Policy");
  EXPECT_NE(directive(x_policy, "script-src").find(inline_hash), std::string::npos);
  EXPECT_NE(directive(x_policy, "script-src").find(app_hash), std::string::npos);

  // The fallback serves the index page, so the index page's policy comes with it.
  std::string fallback_policy = header(serve("/nowhere"), "Content-Security-Policy");
  // The fallback body is the index page, which has no inline script, so x.html's inline hash must
  // be absent while app.js's file hash stays.
  EXPECT_EQ(directive(fallback_policy, "script-src").find(inline_hash), std::string::npos);
  EXPECT_NE(directive(fallback_policy, "script-src").find(app_hash), std::string::npos);

  // Assets that are not pages get no policy header at all.
  EXPECT_EQ(header(serve("/app.js"), "Content-Security-Policy"), "");
}

TEST_F(BundledProtocol, PolicyLetsThePageFrameTheIsolationOrigin) {
  std::string served = header(serve("/"), "Content-Security-Policy");
  // frame-src is missing from the base policy, so it is added with 'self' and the frame origin.
  // object-src and style-src keep their base sources, because this page has no style hash or nonce
  // to add.
  EXPECT_EQ(directive(served, "frame-src"), "'self' " + std::string(frame_origin));
  EXPECT_EQ(directive(served, "object-src"), "'none'");
  EXPECT_EQ(directive(served, "style-src"), "'self' 'unsafe-inline'");
}

TEST_F(BundledProtocol, FillsFreshNoncesOnlyWherePlaceholdersStand) {
  BundledResponse first = serve("/nonce");
  BundledResponse second = serve("/nonce");
  // A filled nonce is 32 lowercase hex characters; the placeholders do not match this pattern, so
  // three matches means all three were filled.
  std::regex nonce_attribute("nonce=\"([0-9a-f]{32})\"");
  std::string body = text_of(first.body);
  std::vector<std::string> nonces;
  for (std::sregex_iterator it(body.begin(), body.end(), nonce_attribute), end; it != end; ++it)
    nonces.push_back((*it)[1].str());
  ASSERT_EQ(nonces.size(), 3u);
  // Both script placeholders share one nonce, and the style placeholder gets a different one.
  EXPECT_EQ(nonces[0], nonces[2]);
  EXPECT_NE(nonces[0], nonces[1]);

  std::string first_policy = header(first, "Content-Security-Policy");
  EXPECT_NE(directive(first_policy, "script-src").find("'nonce-" + nonces[0] + "'"), std::string::npos);
  EXPECT_NE(directive(first_policy, "style-src").find("'nonce-" + nonces[1] + "'"), std::string::npos);
  // A second request gets new nonces, so both the body and the policy change between requests.
  EXPECT_NE(text_of(second.body), body);
  EXPECT_NE(header(second, "Content-Security-Policy"), first_policy);

  std::string plain_policy = header(serve("/"), "Content-Security-Policy");
  // A page without placeholders gets no nonce source anywhere in its policy.
  EXPECT_EQ(plain_policy.find("'nonce-"), std::string::npos);
}

TEST(BundledPolicy, CompletesDirectives) {
  // complete_policy is given one script hash, one style hash, one frame origin and the nonce n.
  const CspHashSource hashes[] = {{CspHashSource::Kind::script, "'sha256-s'"},
                                  {CspHashSource::Kind::style, "'sha256-t'"}};
  const std::string frames[] = {"quenlark-app://f.localhost"};
  struct Case {
    std::string_view policy;
    std::string_view completed;
  };
  // A missing style-src or frame-src is added starting with 'self' when default-src is 'self', and
  // without it when default-src is 'none'. A source already present is not added again, and a
  // double space between directives comes out as a single "; ".
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-s' 'nonce-n'; style-src 'self' 'sha256-t'; "
       "frame-src 'self' quenlark-app://f.localhost"},
      {"default-src 'none'",
       "default-src 'none'; script-src 'sha256-s' 'nonce-n'; style-src 'sha256-t'; "
       "frame-src quenlark-app://f.localhost"},
      {"script-src 'self' 'sha256-s';  style-src a; frame-src b",
       "script-src 'self' 'sha256-s' 'nonce-n'; style-src a 'sha256-t'; frame-src b quenlark-app://f.localhost"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(complete_policy(c.policy, {hashes, "n", std::nullopt, frames}), c.completed) << c.policy;
}

}  // namespace
}  // namespace quenlark
