/*
 * Tests the asset table the generator produces, served through AssetProvider, using FixtureTable
 * trees on disk and the embedded launcher and isolation tables. The tests check that each file is
 * found only by its exact path with a leading slash. They check that script hashes are SHA-256
 * over the served bytes, in case-insensitive path order, with style rules after them. They also
 * check that per-page lists add the page's inline script hashes, that a damaged compressed stream
 * reads as missing, and that the inline script finder skips scripts that have a source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_fixture.h"
#include "asset_tree.h"
#include "context/asset_table.h"
#include "core/bytes.h"
#include "core/digest.h"
#include "context/isolation_frame.h"
#include "html_inline_scripts.h"

namespace quenlark {
namespace {

using testing::FixtureTable;

// Turns decoded bytes into a string so they can be compared with the fixture contents.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The policy source of a served file, from the digest and Base64 alone (not the generator's own
// hashing, whose mistakes it must catch): SHA-256 over the bytes exactly as served.
std::string served_bytes_hash(const Bytes& bytes) { return "'sha256-" + base64_encode(sha256(bytes)) + "'"; }

// a.js, A.js and b.js exercise the case-insensitive ordering, and the CR LF in index.html and
// sub/c.mjs shows where line endings are kept and where they are changed.
const std::map<std::string, std::string> fixture_files = {
    {"index.html", "<!doctype html><script type=\"module\" src=\"/main.js\"></script>"
                   "<script>\r\nboot();\r\n</script>"},
    {"plain.html", "<p>no scripts</p>"},
    {"b.js", "export const b = 1;\n"},
    {"a.js", "export const a = 1;\n"},
    {"A.js", "export const A = 1;\n"},
    {"sub/c.mjs", "postMessage(1);\r\n"},
    {"style.css", "body{}"},
};

TEST(AssetTableGenerator, HoldsEveryFileByItsPath) {
  FixtureTable fixture(fixture_files);
  AssetProvider provider(fixture.table());
  std::vector<std::string> paths;
  // Every listed path starts with a slash, even though the fixture keys have none.
  for (const auto& [path, stream] : provider.list_assets()) paths.emplace_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/A.js", "/a.js", "/b.js", "/index.html", "/plain.html",
                                             "/style.css", "/sub/c.mjs"}));
  for (const auto& [path, contents] : fixture_files) {
    auto loaded = provider.load_asset("/" + path);
    ASSERT_TRUE(loaded) << path;
    EXPECT_EQ(text_of(*loaded), contents);
  }
  // Listed bytes are the streams, not the files.
  EXPECT_NE(std::string(provider.list_assets()[2].second.begin(), provider.list_assets()[2].second.end()),
            fixture_files.at("b.js"));
}

TEST(AssetTableGenerator, LooksUpExactPathsOnly) {
  FixtureTable fixture(fixture_files);
  AssetProvider provider(fixture.table());
  // A missing leading slash, a different letter case, a directory, the root and the empty path all
  // miss, because the provider does no resolving of its own.
  for (std::string_view missing : {"index.html", "/INDEX.HTML", "/sub", "/sub/", "/", "", "/missing.js"})
    EXPECT_FALSE(provider.load_asset(missing)) << missing;
}

// Known answers, worked out apart from the generator: SHA-256 of each file's bytes, in Base64.
TEST(AssetTableGenerator, ScriptHashesAreOverTheFilesBytesInCaseInsensitiveOrder) {
  FixtureTable fixture(fixture_files);
  std::vector<std::string> actual;
  for (const CspHashSource& hash : fixture.table().script_hashes) {
    EXPECT_EQ(hash.kind, CspHashSource::Kind::script);
    actual.emplace_back(hash.source);
  }
  // Four script files give four hashes; index.html, plain.html and style.css add none here, and
  // .mjs counts as a script.
  EXPECT_EQ(actual, (std::vector<std::string>{
                        "'sha256-+AZjBOcssiLdO5aN/1iUjIcGdIrGbOri4k/yhsPZpRo='",  // /A.js
                        "'sha256-A37NHbOMIwwkh4fmD9e/wMsBAbGHtZU1tudIO+di01A='",  // /a.js
                        "'sha256-TWwwWqOGbB1WvrajsjlP6dxLPOXzdWojVxOe/vvZadA='",  // /b.js
                        // /sub/c.mjs keeps its CR LF: a served file is hashed as it is.
                        "'sha256-IxFmd+CC6ZpNtCis7twncYBNhfRp6BosBUhCPEYdv2o='",
                    }));
  // The same name in upper and lower case orders the uppercase one first; otherwise letters
  // compare without case, so /a.js comes before /B.js.
  EXPECT_TRUE(tools::path_less_ignoring_case("/A.js", "/a.js"));
  EXPECT_TRUE(tools::path_less_ignoring_case("/a.js", "/B.js"));
  EXPECT_FALSE(tools::path_less_ignoring_case("/b.js", "/A.js"));
}

TEST(AssetTableGenerator, HashesInlineScriptsPerPage) {
  FixtureTable fixture(fixture_files);
  AssetProvider provider(fixture.table());
  auto index = provider.csp_hashes_for_page("/index.html");
  // index.html gets five entries: the four file script hashes that every page gets, then its one
  // inline script.
  ASSERT_EQ(index.size(), 5u);
  // The parser gives the inline script its text with CR LF turned into LF.
  EXPECT_EQ(index.back().source, "'sha256-RNvFDR9HqPVhIGMgz604ECZD7T+EFOdFtWjBMtLhNZU='");
  // A page with no inline script, and a path that is not a page at all, get only the four shared
  // hashes.
  EXPECT_EQ(provider.csp_hashes_for_page("/plain.html").size(), 4u);
  EXPECT_EQ(provider.csp_hashes_for_page("/style.css").size(), 4u);
  // Only the two HTML files have entries of their own.
  EXPECT_EQ(fixture.tree().page_script_hashes.size(), 2u);
}

TEST(AssetTableGenerator, AddsStyleRulesAfterTheScripts) {
  // With one script file and one style rule, the rule's hash follows the script's in the same list
  // and is marked as a style.
  FixtureTable fixture({{"x.js", "1"}}, {"p{}"});
  ASSERT_EQ(fixture.table().script_hashes.size(), 2u);
  EXPECT_EQ(fixture.table().script_hashes[1].kind, CspHashSource::Kind::style);
  EXPECT_EQ(fixture.table().script_hashes[1].source, tools::csp_hash_source("p{}"));
}

TEST(AssetTable, CorruptStreamReadsAsMissing) {
  FixtureTable fixture({{"a.txt", std::string(2000, 'a')}});
  const CompressedAsset& good = fixture.table().compressed_assets.front();
  // Three broken streams: the valid one cut by three bytes, the valid one with a zero byte added,
  // and four bytes that form no stream; each must load as missing, not as partial or padded
  // content.
  Bytes truncated(good.brotli_stream.begin(), good.brotli_stream.end() - 3);
  Bytes trailing(good.brotli_stream.begin(), good.brotli_stream.end());
  trailing.push_back(0);
  Bytes nonsense = {0xFF, 0xFF, 0xFF, 0xFF};
  for (const Bytes* stream : {&truncated, &trailing, &nonsense}) {
    CompressedAsset asset{"/a.txt", *stream};
    // A one-entry table over the broken stream, with no hashes and no pages.
    AssetProvider provider(EmbeddedAssetTable{std::span(&asset, 1), {}, {}});
    EXPECT_FALSE(provider.load_asset("/a.txt"));
  }
}

TEST(InlineScripts, FindsOnlyScriptsWithoutSource) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // The cases cover element and attribute names in any case, src in either case, a '>' inside a
  // quoted attribute, a script inside a comment, elements whose names only resemble script, and an
  // unclosed script, which yields nothing.
  const std::vector<Case> cases = {
      {"<script>a</script><SCRIPT type='x'>b</Script>", {"a", "b"}},
      {"<script src=\"/x.js\"></script><script async SRC=/y.js></script>", {}},
      {"<script data-x=\"a>b\">c</script>", {"c"}},
      {"<!-- <script>hidden</script> --><script>shown</script>", {"shown"}},
      {"<scripts>no</scripts><noscript>x</noscript>", {}},
      {"<script>unterminated", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::inline_script_texts(c.html), c.scripts) << c.html;
}

TEST(EmbeddedTables, LauncherTableServesItsPagesAndHashesItsScripts) {
  AssetProvider provider(embedded_ui_assets());
  ASSERT_TRUE(provider.load_asset("/index.html"));
  EXPECT_FALSE(provider.load_asset("index.html"));
  EXPECT_FALSE(provider.load_asset("/INDEX.HTML"));
  std::size_t scripts = 0;
  for (const auto& [path, stream] : provider.list_assets()) {
    if (!path.ends_with(".js") && !path.ends_with(".mjs")) continue;
    ++scripts;
    // Each served script is hashed apart from the generator, and that hash must appear somewhere
    // in the embedded list.
    std::string hash = served_bytes_hash(*provider.load_asset(path));
    bool listed = false;
    for (const CspHashSource& entry : embedded_ui_assets().script_hashes) listed |= entry.source == hash;
    EXPECT_TRUE(listed) << path;
  }
  // The launcher's hash list has exactly as many entries as there are served scripts.
  EXPECT_EQ(scripts, embedded_ui_assets().script_hashes.size());
  // /index.html gets that same number of entries, so it adds no inline hashes of its own.
  EXPECT_TRUE(provider.csp_hashes_for_page("/index.html").size() == scripts);
}

TEST(EmbeddedTables, IsolationTableCarriesTheFrameStyleHash) {
  const EmbeddedAssetTable& table = embedded_isolation_assets();
  // The isolation table holds two files and two hashes: the hook script's first, then the frame
  // style's.
  ASSERT_EQ(table.compressed_assets.size(), 2u);
  ASSERT_EQ(table.script_hashes.size(), 2u);
  EXPECT_EQ(table.script_hashes[1].kind, CspHashSource::Kind::style);
  EXPECT_EQ(table.script_hashes[1].source, tools::csp_hash_source(isolation_frame_style));
  AssetProvider provider(table);
  const std::string hook = served_bytes_hash(*provider.load_asset("/index.js"));
  EXPECT_EQ(table.script_hashes[0].source, hook);
  auto page = provider.csp_hashes_for_page("/index.html");
  ASSERT_EQ(page.size(), 4u);
  // The last of the page's four entries must equal the hook script's hash, worked out from its
  // served bytes.
  EXPECT_EQ(page[3].source, hook);
}

}  // namespace
}  // namespace quenlark
