#include "core/url.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenlark {
namespace {

using nlohmann::json;

Url parsed(std::string_view input) {
  auto url = Url::parse(input);
  if (!url) ADD_FAILURE() << "\"" << input << "\" did not parse: " << url.error();
  return url ? *url : *Url::parse("about:blank");
}

// ---- The shared browser test data ---------------------------------------------------------

std::string with_prefix(char prefix, const std::optional<std::string>& text) {
  return text && !text->empty() ? prefix + *text : "";
}

// The same fields a browser's URL object shows, built from the accessors.
std::map<std::string, std::string> visible_fields(const Url& url) {
  const std::string hostname = url.host().value_or("");
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  return {
      {"href", url.href()},
      {"origin", url.origin_text()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url.path()},
      {"search", with_prefix('?', url.query())},
      {"hash", with_prefix('#', url.fragment())},
      {"searchParams", serialize_form_pairs(query_pairs(url))},
  };
}

Result<Url> resolve(const json& entry) {
  const std::string input = entry.at("input").get<std::string>();
  if (!entry.at("base").is_string()) return Url::parse(input);
  const auto base = Url::parse(entry.at("base").get<std::string>());
  // A base that does not parse makes the whole resolution fail, as in browsers.
  if (!base) return fail("the base did not parse: " + base.error());
  return Url::parse(input, &*base);
}

// What differs from the entry's expectation; empty when the entry passes.
std::vector<std::string> differences(const json& entry) {
  const Result<Url> result = resolve(entry);
  if (entry.contains("failure")) {
    if (result) return {"expected failure, got " + result->href()};
    return {};
  }
  if (!result) return {"expected success, got failure: " + result.error()};
  std::vector<std::string> found;
  for (const auto& [field, actual] : visible_fields(*result)) {
    if (!entry.contains(field)) continue;
    const std::string expected = entry.at(field).get<std::string>();
    if (actual != expected) {
      found.push_back(field + ": expected \"" + expected + "\", got \"" + actual + "\"");
    }
  }
  return found;
}

TEST(UrlTestData, EveryEntryMatchesTheBrowsers) {
  const std::string path = QUENLARK_TESTDATA_DIR "/url/urltestdata.json";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot open " << path;
  const json entries = json::parse(file);
  ASSERT_TRUE(entries.is_array());

  // Every entry runs: ASCII, IPv4, IPv6, file, opaque and internationalised hosts alike.
  std::size_t total = 0;
  std::size_t passed = 0;
  for (const json& entry : entries) {
    if (entry.is_string()) continue;  // a comment
    ++total;
    const std::vector<std::string> found = differences(entry);
    if (found.empty()) {
      ++passed;
      continue;
    }
    std::string report;
    for (const std::string& line : found) report += "\n  " + line;
    ADD_FAILURE() << "input " << entry.at("input").dump() << " base " << entry.at("base").dump()
                  << report;
  }
  std::cout << "[ urltestdata ] " << total << " entries: " << passed << " passed, "
            << total - passed << " failed, 0 skipped\n";
  // A loader that reads nothing would otherwise pass.
  EXPECT_GT(total, 800u);
}

// ---- What the host itself parses ------------------------------------------------------------

struct ParseCase {
  const char* input;
  const char* href;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::uint16_t port_or_default;
  const char* path;
  const char* origin;
};

TEST(Url, ParsesTheHostsOwnUrls) {
  const std::vector<ParseCase> cases = {
      // IPv4 written as one number, hex, octal and short forms all name the loopback address.
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", {}, 80, "/", "http://127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", {}, 80, "/", "http://127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", {}, 80, "/", "http://127.0.0.1"},
      {"http://0177.0.0.01/", "http://127.0.0.1/", "127.0.0.1", {}, 80, "/", "http://127.0.0.1"},
      {"http://0x7F000001./", "http://127.0.0.1/", "127.0.0.1", {}, 80, "/", "http://127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", {}, 80, "/",
       "http://127.0.0.1"},
      {"HTTP://EXAMPLE.COM", "http://example.com/", "example.com", {}, 80, "/",
       "http://example.com"},
      // Non-ASCII names go through IDNA; full-width dots and letters fold to ASCII first.
      {"http://Bücher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example",
       {}, 80, "/", "http://xn--bcher-kva.example"},
      {"http://ＥＸ.com。/", "http://ex.com./", "ex.com.", {},
       80, "/", "http://ex.com."},
      {"https://example.com:443/", "https://example.com/", "example.com", {}, 443, "/",
       "https://example.com"},
      {"ws://localhost:80/socket", "ws://localhost/socket", "localhost", {}, 80, "/socket",
       "ws://localhost"},
      {"wss://localhost:8443", "wss://localhost:8443/", "localhost", 8443, 8443, "/",
       "wss://localhost:8443"},
      {"ftp://files.example:21/a", "ftp://files.example/a", "files.example", {}, 21, "/a",
       "ftp://files.example"},
      {"http://127.0.0.1:04000/app", "http://127.0.0.1:4000/app", "127.0.0.1", 4000, 4000,
       "/app", "http://127.0.0.1:4000"},
      {"  \t http://h/a\n/b \x01", "http://h/a/b", "h", {}, 80, "/a/b", "http://h"},
      // IPv6: the longest run of zeros is compressed, the first one when runs tie.
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "[::1]", 8080, 8080, "/",
       "http://[::1]:8080"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]",
       {}, 80, "/", "http://[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", {}, 80, "/",
       "http://[1:0:0:2::3]"},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/", "[1:2:3:4:5:6:0:8]", {}, 80,
       "/", "http://[1:2:3:4:5:6:0:8]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", {}, 80, "/",
       "http://[::ffff:7f00:1]"},
      {"http://[1::]/", "http://[1::]/", "[1::]", {}, 80, "/", "http://[1::]"},
      // Credentials are kept, percent-encoded, and never in the origin.
      {"http://us er:p@ss@h/", "http://us%20er:p%40ss@h/", "h", {}, 80, "/", "http://h"},
      // Dot segments, in every spelling, and backslashes in special URLs.
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d", "h", {}, 80, "/a/d", "http://h"},
      {"http://h\\a\\b", "http://h/a/b", "h", {}, 80, "/a/b", "http://h"},
      {"http://h/a/..", "http://h/", "h", {}, 80, "/", "http://h"},
      {"http://h/{x}^`", "http://h/%7Bx%7D%5E%60", "h", {}, 80, "/%7Bx%7D%5E%60", "http://h"},
      // Files: "localhost" means no host, and drive letters are normalised and never climbed.
      {"file:///C:/Users/x", "file:///C:/Users/x", "", {}, 0, "/C:/Users/x", "null"},
      {"file://localhost/etc/hosts", "file:///etc/hosts", "", {}, 0, "/etc/hosts", "null"},
      {"file:c|/a/../../b", "file:///c:/b", "", {}, 0, "/c:/b", "null"},
      {"FILE://Server/share", "file://server/share", "server", {}, 0, "/share", "null"},
      // Other schemes: hosts are opaque and keep their case; paths may be opaque.
      {"quenlark://App.Local/path?q#f", "quenlark://App.Local/path?q#f", "App.Local", {}, 0,
       "/path", "null"},
      {"foo://h:99", "foo://h:99", "h", 99, 99, "", "null"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", std::nullopt, {}, 0,
       "Someone@Example.com", "null"},
      {"javascript:alert(1)", "javascript:alert(1)", std::nullopt, {}, 0, "alert(1)", "null"},
      {"javascript:x  ?y", "javascript:x %20?y", std::nullopt, {}, 0, "x %20", "null"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", std::nullopt, {}, 0,
       "//not-a-host/", "null"},
      {"blob:https://example.com:443/uuid", "blob:https://example.com:443/uuid", std::nullopt,
       {}, 0, "https://example.com:443/uuid", "https://example.com"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->origin_text(), c.origin);
    // The serialisation must read back as itself, or the host would change URLs it forwards.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, KeepsComponentsSeparate) {
  const Url url = parsed("https://user:pa%3Ass@Example.com:8443/a/b%20c/?q=1&r#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pa%3Ass");
  EXPECT_TRUE(url.includes_credentials());
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"a", "b%20c", ""}));
  EXPECT_EQ(url.query(), "q=1&r");
  EXPECT_EQ(url.fragment(), "frag");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());

  const Url opaque = parsed("mailto:x?subject=hi");
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_FALSE(opaque.is_special());
  EXPECT_TRUE(opaque.path_segments().empty());
  EXPECT_EQ(opaque.query(), "subject=hi");
  EXPECT_EQ(opaque.fragment(), std::nullopt);
}

TEST(Url, RefusesWhatBrowsersRefuse) {
  const std::vector<const char*> inputs = {
      // IPv4, once the last label is a number: each number must parse and fit.
      "http://256.256.256.256/",
      "http://0x100000000/",
      "http://4294967296/",
      "http://1.2.3.4.5/",
      "http://09.0.0.1/",
      "http://0x1g.1/",
      // Ports.
      "http://example.com:65536/",
      "http://example.com:8a/",
      // IPv6.
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1.2.3.256]/",
      // Forbidden host code points, also once percent-decoded, and in opaque hosts.
      "http://a b/",
      "http://a%20b/",
      "http://a<b/",
      "foo://a b/",
      // Missing hosts.
      "http://",
      "http://user@/",
      "http://:80/",
      // Nothing to resolve against.
      "relative/path",
      "",
      // U+FFFD is never in a domain.
      "http://\xE2\x98\x83%EF%BF%BD/",
  };
  for (const char* input : inputs) {
    const auto url = Url::parse(input);
    if (url) {
      ADD_FAILURE() << "\"" << input << "\" parsed as " << url->href();
    } else {
      EXPECT_FALSE(url.error().empty()) << input;
    }
  }
}

TEST(Url, ResolvesRelativeReferences) {
  const Url base = parsed("http://127.0.0.1:4000/app/index.html?x=1#f");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "http://127.0.0.1:4000/app/index.html?x=1"},
      {"other.html", "http://127.0.0.1:4000/app/other.html"},
      {"../other", "http://127.0.0.1:4000/other"},
      {"../../../../other", "http://127.0.0.1:4000/other"},
      {"./", "http://127.0.0.1:4000/app/"},
      {"?y=2", "http://127.0.0.1:4000/app/index.html?y=2"},
      {"#g", "http://127.0.0.1:4000/app/index.html?x=1#g"},
      {"/a/./b/../c", "http://127.0.0.1:4000/a/c"},
      {"%2e%2E/x", "http://127.0.0.1:4000/x"},
      {"\\a\\b", "http://127.0.0.1:4000/a/b"},
      {"//example.com/a", "http://example.com/a"},
      {"\\\\example.com\\a", "http://example.com/a"},
      {"http:x", "http://127.0.0.1:4000/app/x"},
      {"https:x", "https://x/"},
      {"quenlark:rest", "quenlark:rest"},
  };
  for (const auto& [input, expected] : cases) {
    const auto url = Url::parse(input, &base);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->href(), expected) << input;
  }

  const Url opaque = parsed("mailto:x@y");
  EXPECT_FALSE(Url::parse("z", &opaque));
  const auto fragment_only = Url::parse("#top", &opaque);
  ASSERT_TRUE(fragment_only);
  EXPECT_EQ(fragment_only->href(), "mailto:x@y#top");

  const Url drive = parsed("file:///C:/dir/file");
  const std::vector<std::pair<const char*, const char*>> file_cases = {
      {"/x", "file:///C:/x"},
      {"../../..", "file:///C:/"},
      {"D|/x", "file:///D:/x"},
      {"//server/x", "file://server/x"},
  };
  for (const auto& [input, expected] : file_cases) {
    const auto url = Url::parse(input, &drive);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->href(), expected) << input;
  }
}

TEST(Url, EncodesEachComponentWithItsOwnSet) {
  // The same characters, once in each component: what is encoded differs on purpose.
  const Url special = parsed("http://h/ \"#<>'`{}^?");
  EXPECT_EQ(special.path(), "/%20%22");
  const Url query = parsed("http://h/?a \"<>'`{}^|#f \"<>'`{}");
  EXPECT_EQ(query.query(), "a%20%22%3C%3E%27`{}^|");
  EXPECT_EQ(query.fragment(), "f%20%22%3C%3E'%60{}");
  const Url other = parsed("foo://h/p?a'b");
  EXPECT_EQ(other.query(), "a'b");
  const Url path = parsed("http://h/a`{}^?b");
  EXPECT_EQ(path.path(), "/a%60%7B%7D%5E");
  const Url opaque = parsed("foo:a b\x01\xC3\xA9`{}");
  EXPECT_EQ(opaque.path(), "a b%01%C3%A9`{}");
  const Url user = parsed("foo://a;b=c[d]|:e@f@h/");
  EXPECT_EQ(user.username(), "a%3Bb%3Dc%5Bd%5D%7C");
  EXPECT_EQ(user.password(), "e%40f");
  // Ill-formed UTF-8 is read as U+FFFD rather than passed through.
  const Url broken = parsed("http://h/\xFF");
  EXPECT_EQ(broken.path(), "/%EF%BF%BD");
}

TEST(Url, SettersEncodeAndReserialise) {
  struct Case {
    const char* input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    const char* href;
  };
  const std::vector<Case> cases = {
      {"http://h/p?old#old", "a'b c%41", "x y`%41", "http://h/p?a%27b%20c%41#x%20y%60%41"},
      {"foo://h/p", "a'b c", std::nullopt, "foo://h/p?a'b%20c"},
      {"http://h/p?old#old", std::nullopt, std::nullopt, "http://h/p"},
      {"http://h/p", "", "", "http://h/p?#"},
      {"http://h/p", "#?", "#?", "http://h/p?%23?##?"},
      {"mailto:x", "subject=\xC3\xA9", std::nullopt, "mailto:x?subject=%C3%A9"},
  };
  for (const Case& c : cases) {
    Url url = parsed(c.input);
    url.set_query(c.query);
    url.set_fragment(c.fragment);
    EXPECT_EQ(url.href(), c.href) << c.input;
    const auto again = Url::parse(url.href());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->href(), url.href());
  }
}

// ---- Forms --------------------------------------------------------------------------------

TEST(FormUrlencoded, EncodesEverythingButLettersDigitsAndFourMarks) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a b&c=d/é", "a+b%26c%3Dd%2F%C3%A9"},
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()+,;:@$%#?", "%7E%21%27%28%29%2B%2C%3B%3A%40%24%25%23%3F"},
      {"\n\x7F", "%0A%7F"},
      {"\xFF", "%EF%BF%BD"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(form_urlencode(text), expected) << text;
}

TEST(FormUrlencoded, ParsesPairs) {
  const std::vector<std::pair<const char*, FormPairs>> cases = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a+b=c%20d%2B", {{"a b", "c d+"}}},
      {"&&x&=y&", {{"x", ""}, {"", "y"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"%zz=%&%4=%4g", {{"%zz", "%"}, {"%4", "%4g"}}},
      {"a=%FF&%C3%A9=%e2%82%AC", {{"a", "\xEF\xBF\xBD"}, {"\xC3\xA9", "\xE2\x82\xAC"}}},
      {"", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(parse_form_pairs(query), expected) << query;
}

TEST(FormUrlencoded, SerialisesPairsSoTheyReadBack) {
  const FormPairs pairs = {{"desktop", "switching"}, {"a b", "c&d=e"}, {"", ""}, {"é", "+%"}};
  const std::string text = serialize_form_pairs(pairs);
  EXPECT_EQ(text, "desktop=switching&a+b=c%26d%3De&=&%C3%A9=%2B%25");
  EXPECT_EQ(parse_form_pairs(text), pairs);
  EXPECT_EQ(serialize_form_pairs({}), "");
}

TEST(FormUrlencoded, AppendsAPairBeforeTheFragment) {
  struct Case {
    const char* input;
    const char* name;
    const char* value;
    const char* href;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4000/app?x=1#f", "agent", "fabrin",
       "http://127.0.0.1:4000/app?x=1&agent=fabrin#f"},
      {"http://127.0.0.1:4000/app", "a b", "c&d", "http://127.0.0.1:4000/app?a+b=c%26d"},
      {"http://h/app?", "k", "v", "http://h/app?k=v"},
      {"http://h/app#frag", "k", "", "http://h/app?k=#frag"},
      // The existing query stays byte for byte, even where a form encoder would differ.
      {"http://h/app?sig=a%20b+c&flag", "k", "'", "http://h/app?sig=a%20b+c&flag&k=%27"},
      {"quenlark://app/view?x", "k", "v", "quenlark://app/view?x&k=v"},
  };
  for (const Case& c : cases) {
    Url url = parsed(c.input);
    append_query_pair(url, c.name, c.value);
    EXPECT_EQ(url.href(), c.href) << c.input;
  }
}

TEST(FormUrlencoded, ReplacesTheWholeQuery) {
  Url url = parsed("http://127.0.0.1:4000/app?old=1&x=2#f");
  set_query_pairs(url, {{"desktop", "switching"}, {"agent", "fabrin"}});
  EXPECT_EQ(url.href(), "http://127.0.0.1:4000/app?desktop=switching&agent=fabrin#f");
  EXPECT_EQ(query_pairs(url), (FormPairs{{"desktop", "switching"}, {"agent", "fabrin"}}));

  set_query_pairs(url, {});
  EXPECT_EQ(url.href(), "http://127.0.0.1:4000/app#f");
  EXPECT_EQ(url.query(), std::nullopt);
  EXPECT_TRUE(query_pairs(url).empty());

  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "http://127.0.0.1:4000/app");
}

}  // namespace
}  // namespace quenlark
