#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quenlark {

// Appends one frame and flushes it to the disk. A failed or short write cuts the file back to
// its earlier length, so a later append never lands behind half a frame.
Status append_journal_frame(const std::filesystem::path& path, std::string_view frame);

// Cuts a torn tail off the file, leaving its first `length` bytes.
Status cut_journal_file(const std::filesystem::path& path, std::uint64_t length);

// The sibling that a rewrite is prepared in before it replaces the journal file.
std::filesystem::path journal_rewrite_sibling(const std::filesystem::path& path);

// A rewrite in two steps: the new content is flushed to the sibling first, then renamed over
// the journal file. A crash between them leaves the old file, which still holds every action.
Status stage_journal_rewrite(const std::filesystem::path& path, std::string_view content);
Status publish_journal_rewrite(const std::filesystem::path& path);
// A staged rewrite given up: the file keeps what it held.
void discard_journal_rewrite(const std::filesystem::path& path);
// Both in one.
Status rewrite_journal_file(const std::filesystem::path& path, std::string_view content);

// True for a regular file; anything else, or a failed query, is not a journal file.
bool is_journal_file(const std::filesystem::path& path);

// Moves a file aside under another name in the same directory, its bytes untouched.
Status set_aside_journal_file(const std::filesystem::path& path, const std::filesystem::path& aside);

// Removes the file and flushes the directory; a missing file is no failure.
Status remove_journal_file(const std::filesystem::path& path);

}  // namespace quenlark
