#include "actions/action_frame.h"

#include <fcntl.h>

#include "actions/native_action.h"
#include "core/digest.h"
#include "core/files.h"

namespace quenlark {
namespace {

std::uint32_t read_le32(const char* bytes) {
  std::uint32_t value = 0;
  for (int index = 3; index >= 0; --index)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[index]);
  return value;
}

enum class FrameRead { whole, file_ended, failed };

FrameRead read_exactly(int fd, char* buffer, std::size_t count) {
  const auto got = read_up_to(fd, buffer, count);
  if (!got) return FrameRead::failed;
  return *got == count ? FrameRead::whole : FrameRead::file_ended;
}

bool is_action_envelope(const json& value) {
  const json* contract = find_member(value, "contract");
  return contract != nullptr && contract->is_string() && *contract == kNativeActionContract;
}

}  // namespace

Result<std::string> encode_action_frame(std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFull) return fail("native Action frame is too large");
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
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

std::optional<LoadedJournalFile> load_journal_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  const auto length = file_length(file->get());
  if (!length || *length > kMaxLoadedFileBytes) return std::nullopt;

  LoadedJournalFile loaded;
  loaded.file_length = *length;
  const auto torn = [&loaded]() -> std::optional<LoadedJournalFile> {
    loaded.torn_tail = true;
    return std::move(loaded);
  };
  while (true) {
    char length_bytes[4];
    const auto got = read_up_to(file->get(), length_bytes, sizeof length_bytes);
    if (!got) return std::nullopt;
    if (*got < sizeof length_bytes) return loaded;

    const std::uint32_t payload_length = read_le32(length_bytes);
    if (payload_length == 0 || payload_length > kMaxLoadedPayloadBytes) return torn();
    if (payload_length > loaded.file_length - loaded.frames_length - sizeof length_bytes) return torn();
    Sha256 stored{};
    std::string payload;
    FrameRead read = read_exactly(file->get(), reinterpret_cast<char*>(stored.data()), stored.size());
    if (read == FrameRead::whole) {
      payload.assign(payload_length, '\0');
      read = read_exactly(file->get(), payload.data(), payload.size());
    }
    if (read == FrameRead::failed) return std::nullopt;
    if (read == FrameRead::file_ended || sha256(payload) != stored) return torn();

    auto envelope = parse_json_strict(payload);
    if (!envelope || !is_action_envelope(*envelope)) return std::nullopt;
    loaded.envelopes.push_back(std::move(*envelope));
    if (loaded.envelopes.size() > kMaxJournalActions) return std::nullopt;
    loaded.frames_length += kFrameHeaderBytes + payload_length;
  }
}

}  // namespace quenlark
