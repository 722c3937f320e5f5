#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quenlark {

// Cover art larger than this is not refused; only its beginning is sent.
inline constexpr std::size_t artwork_load_limit = 5'242'880;

// The cover art in `file` as a data URL, when it is a regular file (no link followed, never a
// FIFO or device) whose first bytes show an image format; none otherwise.
std::optional<std::string> read_artwork_data_url(const std::filesystem::path& file);

// The image type named by the bytes' signature; none for anything that is not an image.
std::optional<std::string> sniff_image_type(std::string_view bytes);

}  // namespace quenlark
