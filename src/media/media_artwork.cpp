/*
 * Turns a cover-art file into a data URL. read_artwork_data_url opens the file through the
 * platform layer and reads at most artwork_load_limit bytes. It asks sniff_image_type for a MIME
 * type from the leading signature, then base64-encodes the bytes behind a "data:<type>;base64,"
 * prefix. A failed open, size query or read, an empty file, or an unknown signature gives none
 * rather than an error.
 */
#include "media/media_artwork.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "platform/file_attributes.h"

namespace quenlark {
namespace {

bool starts_with(std::string_view bytes, std::string_view signature) { return bytes.starts_with(signature); }

}  // namespace

std::optional<std::string> sniff_image_type(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "image/gif";
  // WebP needs twelve bytes: "RIFF", four size bytes, then "WEBP" at offset 8. The size test comes
  // first, so substr never starts past the end of a short input.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  // Besides "BM", a bitmap needs its fourteen-byte file header, so a short text that happens to
  // begin with "BM" is not taken for an image.
  if (starts_with(bytes, "BM"sv) && bytes.size() >= 14) return "image/bmp";
  return std::nullopt;
}

std::optional<std::string> read_artwork_data_url(const std::filesystem::path& file) {
  auto opened = platform::open_regular_file_for_reading(file);
  if (!opened) return std::nullopt;
  const auto length = file_length(opened->get());
  if (!length || *length == 0) return std::nullopt;
  // Sized from the reported length and capped at the limit: an 8 MiB file gets a 5 MiB buffer, and
  // only its first 5 MiB are read and sent.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(*length, artwork_load_limit)));
  std::size_t filled = 0;
  // read_some may return fewer bytes than asked, so the loop keeps reading. A zero return is end
  // of file, for instance when the file shrank after its length was taken; the bytes read so far
  // are kept.
  while (filled < buffer.size()) {
    auto got = platform::read_some(*opened, std::span(buffer).subspan(filled));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    filled += *got;
  }
  if (filled == 0) return std::nullopt;
  // Trimmed to the bytes actually read, so neither the sniffing nor the encoding sees unfilled
  // zeros.
  buffer.resize(filled);
  const auto type = sniff_image_type(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  if (!type) return std::nullopt;
  return "data:" + *type + ";base64," + base64_encode(buffer);
}

}  // namespace quenlark
