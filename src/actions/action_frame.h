#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

// A frame is a 4-byte little-endian payload length, the payload's SHA-256 and the payload, the
// envelope as compact JSON. The file is frames back to back, with no header.
inline constexpr std::size_t kFrameHeaderBytes = 36;
inline constexpr std::uint64_t kMaxLoadedPayloadBytes = 0x400000;
inline constexpr std::uint64_t kMaxLoadedFileBytes = 0x400000;
inline constexpr std::size_t kMaxJournalActions = 4096;
// The writer leaves a page of headroom below what the loader accepts.
inline constexpr std::uint64_t kMaxJournalFileBytes = 0x3FF000;

Result<std::string> encode_action_frame(std::string_view payload);

// The envelopes' frames back to back, as a rewrite of the journal file holds them.
Result<std::string> encode_envelope_frames(const std::vector<json>& envelopes);

// The frames of a journal file that loaded without a fault, or the sound frames before a torn tail.
struct LoadedJournalFile {
  std::vector<json> envelopes;
  // Where the last sound frame ends; one to three bytes of a torn length may follow it.
  std::uint64_t frames_length = 0;
  std::uint64_t file_length = 0;
  // After the last sound frame comes the append a power loss caught in flight, whatever it left:
  // a frame cut short, a length of zero or past the end, zeros or stale blocks that fail their
  // digest. The frames before it are sound.
  bool torn_tail = false;
};

// Absent when the file is unreadable, oversized or foreign (a frame whose digest holds over
// something that is not an action), or holds too many frames. A file with a torn tail is loaded
// with `torn_tail` set.
std::optional<LoadedJournalFile> load_journal_file(const std::filesystem::path& path);

}  // namespace quenlark
