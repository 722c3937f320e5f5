/*
 * Tests the matchers that capability grants rely on. is_bundled_content_url recognises the
 * launcher's custom-scheme origin, UrlPattern matches remote page patterns, and LabelPattern
 * matches web view labels. Each test is a table of inputs with expected outcomes, plus patterns
 * that compile must refuse.
 */
#include <gtest/gtest.h>

#include "context/label_pattern.h"
#include "context/url_pattern.h"
#include "shared/bundled_origin.h"

namespace quenlark {
namespace {

TEST(BundledContent, OnlyTheCustomSchemeOrigin) {
  // The scheme is compared without regard to case, and userinfo and port are ignored. The host,
  // however, must be present and be exactly lowercase localhost. The same name reached over http
  // or https is not bundled content.
  const std::pair<const char*, bool> cases[] = {
      {"quenlark-app://localhost/index.html?desktop=starting", true},
      {"quenlark-app://localhost", true},
      {"QUENLARK-APP://localhost/x", true},
      {"quenlark-app://user:pw@localhost:9/x", true},
      {"http://quenlark-app.localhost/index.html", false},
      {"https://quenlark-app.localhost:8443/a?b#c", false},
      {"http://QUENLARK-APP.localhost/", false},
      {"http://user:pw@quenlark-app.localhost/", false},
      {"quenlark-app://LOCALHOST/", false},
      {"quenlark-app://other/", false},
      {"quenlark-app:/index.html", false},
      {"http://localhost/", false},
      {"ws://quenlark-app.localhost/", false},
      {"http://quenlark-app.localhost.example/", false},
      {"quenlark://localhost/", false},
      {"http://127.0.0.1:4000/", false},
  };
  // Each text must parse first, so a false result means the URL was judged not bundled, not that
  // it failed to parse.
  for (const auto& [text, bundled] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_bundled_content_url(*url), bundled) << text;
  }
}

TEST(UrlPattern, LoopbackPatternReadsAsTheStandardDoes) {
  const auto pattern = UrlPattern::compile("http://127.0.0.1:*/*");
  ASSERT_TRUE(pattern) << pattern.error();
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4000/app?x=1&agent=fabrin#f", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:80/", true},
      {"http://127.1:9/", true},
      {"http://0x7f.1:9/deep/path", true},
      {"HTTP://127.0.0.1:5/", true},
      {"http://a:b@127.0.0.1:5/", true},
      {"https://127.0.0.1:1/", false},
      {"http://localhost:1/", false},
      {"http://127.0.0.2/", false},
      {"http://[::1]:1/", false},
      {"http://127.0.0.1.example/", false},
      {"http://", false},
  };
  for (const auto& [text, matches] : cases) EXPECT_EQ(pattern->matches(text), matches) << text;
}

TEST(UrlPattern, LeftOutComponentsAndLiterals) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  // A literal path must equal the URL's path, while a trailing "*" spans slashes, as "/a*" against
  // "/ab/c" shows. A pattern that leaves out search and hash ignores them in the URL.
  const Case cases[] = {
      // No port in the pattern: only the default port.
      {"http://127.0.0.1/*", "http://127.0.0.1/x", true},
      {"http://127.0.0.1/*", "http://127.0.0.1:81/x", false},
      {"http://127.0.0.1:81/*", "http://127.0.0.1:81/x", true},
      {"http://127.0.0.1:80/*", "http://127.0.0.1/x", true},
      // No path: any path; a literal path matches itself only.
      {"https://example.com", "https://example.com/a/b?c#d", true},
      {"https://example.com/a", "https://example.com/a?q", true},
      {"https://example.com/a", "https://example.com/a/b", false},
      {"https://example.com/a*", "https://example.com/ab/c", true},
      // A search or hash in the pattern is matched as written.
      {"https://example.com/a?x=1", "https://example.com/a?x=1#h", true},
      {"https://example.com/a?x=1", "https://example.com/a?x=2", false},
      {"https://example.com/a#h", "https://example.com/a#h", true},
      {"https://example.com/a#h", "https://example.com/a?q#h", false},
      {"https://example.com/a?*", "https://example.com/a?anything", true},
  };
  for (const Case& c : cases) {
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " " << c.url;
  }
}

TEST(UrlPattern, RefusesWhatItDoesNotRead) {
  // Refused forms: no scheme, named or regex groups, a wildcard host, a non-numeric port,
  // userinfo, "*" inside a segment, an empty host, and a mailto scheme.
  for (const char* text : {"127.0.0.1:*/*", "http://127.0.0.1:*/:id", "http://127.0.0.1:*/(a)",
                           "http://*.example/", "http://127.0.0.1:x/", "http://u@127.0.0.1/",
                           "http://127.0.0.1:*/a*b", "http:///", "mailto://x/"})
    EXPECT_FALSE(UrlPattern::compile(text)) << text;
}

TEST(LabelPattern, ShellStyleMatching) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // Shell-style rules: "*" and "?" as in the shell, and classes negated by "!" or "^". A "]" right
  // after "[" is taken literally. Matching is case-sensitive and covers the whole label.
  const Case cases[] = {
      {"agent-control", "agent-control", true},
      {"agent-control", "Agent-Control", false},
      {"agent-control", "agent-control-2", false},
      {"agent-*", "agent-control", true},
      {"agent-*", "agent-", true},
      {"*-control", "agent-control", true},
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxbc", false},
      {"window-?", "window-1", true},
      {"window-?", "window-12", false},
      {"window-[0-9]", "window-7", true},
      {"window-[!0-9]", "window-7", false},
      {"window-[^0-9]", "window-x", true},
      {"[]]", "]", true},
  };
  for (const Case& c : cases) {
    const auto pattern = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " " << c.label;
  }
  // An unclosed class is a compile error rather than a literal "[".
  EXPECT_FALSE(LabelPattern::compile("window-[0-9"));
}

}  // namespace
}  // namespace quenlark
