/*
 * Turns payloads into journal frames and envelope lists into their frames back to back,
 * serializing each envelope compactly first. Any serialization or size failure returns a sentence
 * instead of partial content.
 */
#include "actions/action_frame.h"

#include "actions/native_action.h"
#include "core/digest.h"

namespace quenlark {

Result<std::string> encode_action_frame(std::string_view payload) {
  // The length field has four bytes, so a longer payload cannot be framed at all.
  if (payload.size() > 0xFFFFFFFFull) return fail("native Action frame is too large");
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
  // The length goes least significant byte first: 300 is written as 0x2C, 0x01, 0x00, 0x00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  const Sha256 digest = sha256(payload);
  frame.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  frame.append(payload);
  return frame;
}

Result<std::string> encode_envelope_frames(const std::vector<json>& envelopes) {
  std::string content;
  for (const json& envelope : envelopes) {
    auto payload = serialize_compactly(envelope);
    if (!payload) return fail("remaining native Action could not be serialized");
    auto frame = encode_action_frame(*payload);
    if (!frame) return fail(frame.error());
    content += *frame;
  }
  return content;
}

}  // namespace quenlark
