#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace quenlark
