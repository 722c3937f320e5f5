/*
 * Walks every regular file under a root, reads and brotli-compresses each one, and names it by its
 * "/"-joined path relative to the root. Script files are hashed over their raw bytes. Each HTML
 * page gets its own list of hashes of its inline script texts, taken after newline normalization.
 * Assets end up in byte order of path, script hashes in case-insensitive path order, and then
 * hashes of the extra style rules are appended. The first read, walk or compression failure ends
 * the whole build with an error naming the file or root.
 */
#include "asset_tree.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <brotli/encode.h>

#include "core/digest.h"
#include "core/files.h"
#include "html_inline_scripts.h"

namespace quenlark::tools {
namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_script_asset(std::string_view path) { return ends_with(path, ".js") || ends_with(path, ".mjs"); }
bool is_html_asset(std::string_view path) { return ends_with(path, ".html"); }

Result<Bytes> brotli_compress(std::string_view contents) {
  Bytes out(BrotliEncoderMaxCompressedSize(contents.size()));
  // A zero bound from the encoder leaves the buffer empty, so a fallback of the input size plus
  // 1024 bytes is allocated instead.
  if (out.empty()) out.resize(contents.size() + 1024);
  // On entry `size` is the buffer's capacity; the encoder overwrites it with the length it
  // actually wrote, and the resize below trims to that.
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, contents.size(),
                            reinterpret_cast<const std::uint8_t*>(contents.data()), &size,
                            out.data()) != BROTLI_TRUE)
    return fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string asset_path_of(const fs::path& root, const fs::path& file) {
  std::string path;
  // Iterating a relative path yields its components, so any platform separator becomes "/"; for
  // example root/css/site.css becomes "/css/site.css".
  for (const fs::path& part : fs::relative(file, root)) path += "/" + part.string();
  return path;
}

}  // namespace

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // A CR directly followed by LF consumes both, so "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string csp_hash_source(std::string_view bytes) {
  Sha256 digest = sha256(bytes);
  return "'sha256-" + base64_encode(digest) + "'";
}

std::string inline_csp_hash_source(std::string_view text) { return csp_hash_source(normalize_newlines(text)); }

bool path_less_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                              [&](char x, char y) { return lower(x) < lower(y); });
  bool b_first = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                              [&](char x, char y) { return lower(x) < lower(y); });
  // Paths equal except for case compare false both ways, so byte order decides them: "README.js"
  // sorts before "readme.js" because 'R' is below 'r'. Otherwise case is ignored, so "a.js" sorts
  // before "B.js" although byte order would reverse them.
  if (a_first != b_first) return a_first;
  return a < b;
}

Result<AssetTree> build_asset_tree(const fs::path& root,
                                   const std::vector<std::string>& extra_style_rules) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return fail("not a directory: " + root.string());

  std::vector<fs::path> files;
  // The loop stops on the first error from construction, increment or the file-kind check below,
  // and that error is reported after the loop.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) return fail("cannot walk " + root.string() + ": " + error.message());

  AssetTree tree;
  std::vector<std::pair<std::string, std::string>> scripts;  // path, hash source
  for (const fs::path& file : files) {
    Result<std::string> contents = read_file(file);
    if (!contents) return fail(file.string() + ": " + contents.error());
    Result<Bytes> compressed = brotli_compress(*contents);
    if (!compressed) return fail(file.string() + ": " + compressed.error());
    std::string path = asset_path_of(root, file);
    // External scripts are hashed over the exact bytes served, with no newline normalization.
    if (is_script_asset(path)) scripts.emplace_back(path, csp_hash_source(*contents));
    if (is_html_asset(path)) {
      // The map's operator[] adds a key for every HTML asset, even one with no inline scripts, so
      // each page has an entry.
      std::vector<HashEntry>& page = tree.page_script_hashes[path];
      for (const std::string& script : inline_script_texts(*contents))
        page.push_back({HashKind::script, inline_csp_hash_source(script)});
    }
    tree.assets.push_back({std::move(path), std::move(*compressed)});
  }

  std::sort(tree.assets.begin(), tree.assets.end(),
            [](const TreeAsset& a, const TreeAsset& b) { return a.path < b.path; });
  // Each script is sorted by its path, but only the hash source is kept below, so the order alone
  // carries the path ordering.
  std::sort(scripts.begin(), scripts.end(),
            [](const auto& a, const auto& b) { return path_less_ignoring_case(a.first, b.first); });
  for (auto& [path, source] : scripts) tree.script_hashes.push_back({HashKind::script, source});
  // Style-rule hashes are normalized like inline text and always come after every script hash.
  for (const std::string& rule : extra_style_rules)
    tree.script_hashes.push_back({HashKind::style, inline_csp_hash_source(rule)});
  return tree;
}

}  // namespace quenlark::tools
