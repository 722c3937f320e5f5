/*
 * Reads the asset table the build generates: it finds files by path with a binary search, inflates
 * their brotli streams, and gathers the CSP hash sources for a page. AssetProvider keeps the table
 * by value and no method changes it. load_asset and csp_hashes_for_page both go through
 * find_by_path, so both rely on each span being sorted by path bytes.
 */
#include "context/asset_table.h"

#include <algorithm>

#include <brotli/decode.h>

namespace quenlark {
namespace {

template <class Entry, class KeyOf>
const Entry* find_by_path(std::span<const Entry> entries, std::string_view path, KeyOf key_of) {
  // lower_bound returns the first entry whose key is not less than the path, and the exact compare
  // below rejects near misses. For example, "/b" in ["/a.css", "/app.js"] lands at the end and
  // gives null.
  auto found = std::lower_bound(entries.begin(), entries.end(), path,
                                [&](const Entry& entry, std::string_view wanted) {
                                  return key_of(entry) < wanted;
                                });
  if (found == entries.end() || key_of(*found) != path) return nullptr;
  return &*found;
}

std::optional<Bytes> decompress(std::span<const std::uint8_t> stream) {
  // The null arguments select brotli's default allocator. If creation fails, the call gives no
  // bytes, the same as a bad stream.
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  Bytes out;
  std::uint8_t chunk[16384];
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Output is drained 16 KiB at a time. Success, an error, or a request for more input all end the
  // loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // The decoder advanced next_out past what it wrote, so [chunk, next_out) is exactly this
    // pass's output.
    out.insert(out.end(), chunk, next_out);
  }
  // A stream that ends early asks for more input; trailing bytes after the end are garbage too.
  bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  // The decoder is destroyed on both the success path and the failure path.
  BrotliDecoderDestroyInstance(decoder);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Bytes> AssetProvider::load_asset(std::string_view path) const {
  const CompressedAsset* asset = find_by_path(table_.compressed_assets, path,
                                              [](const CompressedAsset& a) { return a.path; });
  if (asset == nullptr) return std::nullopt;
  return decompress(asset->brotli_stream);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::list_assets()
    const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> assets;
  assets.reserve(table_.compressed_assets.size());
  // Gives the compressed streams, not their contents, in table order.
  for (const CompressedAsset& asset : table_.compressed_assets)
    assets.emplace_back(asset.path, asset.brotli_stream);
  return assets;
}

std::vector<CspHashSource> AssetProvider::csp_hashes_for_page(std::string_view html_path) const {
  // The global hashes come first, then the page's own. Duplicates are left here; add_source in
  // complete_policy drops them. An unknown page adds nothing.
  std::vector<CspHashSource> hashes(table_.script_hashes.begin(), table_.script_hashes.end());
  const PageScriptHashes* page = find_by_path(table_.page_script_hashes, html_path,
                                              [](const PageScriptHashes& p) { return p.page_path; });
  if (page != nullptr) hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  return hashes;
}

}  // namespace quenlark
