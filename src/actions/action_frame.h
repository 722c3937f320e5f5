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

// The frames of a journal file that loaded without a fault, or the sound frames before the torn
// end of one that was cut inside a frame.
struct LoadedJournalFile {
  std::vector<json> envelopes;
  // Where the last complete frame ends; one to three bytes of a torn length may follow it.
  std::uint64_t frames_length = 0;
  std::uint64_t file_length = 0;
  // The file ends inside a frame's digest or payload: an append that a power loss cut short. The
  // file is faulty, but the frames before that one are sound.
  bool torn_frame = false;
};

// Absent when the file is unreadable, oversized, corrupt or foreign. A file that ends inside a
// frame is loaded with `torn_frame` set.
std::optional<LoadedJournalFile> load_journal_file(const std::filesystem::path& path);

}  // namespace quenlark
