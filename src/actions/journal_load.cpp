#include "actions/journal_load.h"

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "actions/action_order.h"
#include "actions/native_action.h"
#include "core/digest.h"
#include "core/files.h"

namespace quenlark {
namespace {

// Looking for the frames behind damage hashes candidates whose header fits; garbage that keeps
// announcing long payloads could make that quadratic, so the digests one load may compute while
// searching are bounded, and whatever lies past that bound counts as unsound.
constexpr std::uint64_t kMaxSearchDigestBytes = 16 * kMaxLoadedFileBytes;

std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t index = 4; index-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + index]);
  return value;
}

bool is_action_envelope(const json& value) {
  const json* contract = find_member(value, "contract");
  return contract != nullptr && contract->is_string() && *contract == kNativeActionContract;
}

class FrameScanner {
 public:
  explicit FrameScanner(std::string_view bytes) : bytes_(bytes) {}

  // The payload of a frame at `at` whose length fits and whose digest holds.
  std::optional<std::string_view> sound_payload_at(std::size_t at) {
    const auto length = fitting_length_at(at);
    if (!length) return std::nullopt;
    const std::string_view payload = bytes_.substr(at + kFrameHeaderBytes, *length);
    const Sha256 digest = sha256(payload);
    if (!std::equal(digest.begin(), digest.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                    [](std::uint8_t left, char right) { return left == static_cast<std::uint8_t>(right); }))
      return std::nullopt;
    return payload;
  }

  // The first offset from `from` on where a sound frame starts, or the end of the file. Only an
  // offset whose length fits and whose payload opens a JSON object is hashed.
  std::size_t next_sound_frame(std::size_t from) {
    for (std::size_t at = from; at + kFrameHeaderBytes < bytes_.size(); ++at) {
      const auto length = fitting_length_at(at);
      if (!length || bytes_[at + kFrameHeaderBytes] != '{') continue;
      if (digested_ + *length > kMaxSearchDigestBytes) return bytes_.size();
      digested_ += *length;
      if (sound_payload_at(at)) return at;
    }
    return bytes_.size();
  }

 private:
  std::optional<std::size_t> fitting_length_at(std::size_t at) const {
    if (bytes_.size() - at < kFrameHeaderBytes) return std::nullopt;
    const std::uint32_t length = read_le32(bytes_, at);
    if (length == 0 || length > kMaxLoadedPayloadBytes || length > bytes_.size() - at - kFrameHeaderBytes)
      return std::nullopt;
    return length;
  }

  std::string_view bytes_;
  std::uint64_t digested_ = 0;
};

// The ids that envelopes write under "action_id" and again under "idempotency_id", so one
// damaged byte rarely hides an action's id.
std::vector<std::string> named_actions(std::string_view stretch) {
  std::vector<std::string> named;
  for (const std::string_view key : {std::string_view(R"("action_id":")"), std::string_view(R"("idempotency_id":")")}) {
    for (std::size_t at = stretch.find(key); at != std::string_view::npos; at = stretch.find(key, at + 1)) {
      const std::size_t start = at + key.size();
      const std::size_t end = stretch.find('"', start);
      if (end == std::string_view::npos || end == start || end - start > 64) continue;
      named.emplace_back(stretch.substr(start, end - start));
    }
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return named;
}

std::string action_id_of_envelope(const json& envelope) {
  const json* id = find_member(envelope, "action_id");
  return id == nullptr ? std::string() : as_text(*id).value_or("");
}

// A frame that repeats an action the file already holds, or that was recorded before the action
// ahead of it, is earlier content of the file shown again, where a power loss caught an append
// in flight: stale blocks can hold whole frames. Behind unsound bytes, frames of another run
// count by their time too; frames of the file's own appends that follow damage are newer than
// everything before it.
bool shown_again(const json& envelope, const std::vector<json>& before, const std::set<std::string>& held,
                 bool after_unsound) {
  if (held.contains(action_id_of_envelope(envelope))) return true;
  return !before.empty() && recorded_before(envelope, before.back(), after_unsound);
}

}  // namespace

std::optional<LoadedJournalFile> load_journal_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  const auto length = file_length(file->get());
  if (!length || *length > kMaxLoadedFileBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(*length), '\0');
  const auto got = read_up_to(file->get(), bytes.data(), bytes.size());
  if (!got || *got != bytes.size()) return std::nullopt;

  LoadedJournalFile loaded;
  loaded.file_length = *length;
  FrameScanner scanner(bytes);
  const auto stretch = [&](std::size_t from, std::size_t to) {
    return UnsoundStretch{loaded.envelopes.size(), named_actions(std::string_view(bytes).substr(from, to - from))};
  };
  std::set<std::string> held;
  constexpr std::size_t kSound = static_cast<std::size_t>(-1);
  std::size_t unsound_from = kSound;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (unsound_from == kSound && bytes.size() - at < 4) break;
    const auto payload = scanner.sound_payload_at(at);
    if (!payload) {
      if (unsound_from == kSound) unsound_from = at;
      at = scanner.next_sound_frame(at + 1);
      continue;
    }
    const bool after_unsound = unsound_from != kSound;
    auto envelope = parse_json_strict(*payload);
    const bool action = envelope && is_action_envelope(*envelope);
    if (!action && !after_unsound) return std::nullopt;
    if (!action || shown_again(*envelope, loaded.envelopes, held, after_unsound)) {
      if (!after_unsound) unsound_from = at;
      break;
    }
    if (after_unsound) loaded.damage.push_back(stretch(unsound_from, at));
    unsound_from = kSound;
    if (std::string id = action_id_of_envelope(*envelope); !id.empty()) held.insert(std::move(id));
    loaded.envelopes.push_back(std::move(*envelope));
    if (loaded.envelopes.size() > kMaxJournalActions) return std::nullopt;
    at += kFrameHeaderBytes + payload->size();
    loaded.frames_length = at;
  }
  if (unsound_from != kSound) {
    loaded.torn_tail = stretch(unsound_from, bytes.size());
    if (bytes.size() - unsound_from >= 4) {
      const std::uint32_t declared = read_le32(bytes, unsound_from);
      loaded.tail_cut_short = declared > 0 && declared <= kMaxLoadedPayloadBytes &&
                              std::uint64_t{unsound_from} + kFrameHeaderBytes + declared > bytes.size();
    }
  }
  return loaded;
}

std::optional<json> load_first_action(const std::filesystem::path& path) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  std::string frame(kFrameHeaderBytes, '\0');
  auto got = read_up_to(file->get(), frame.data(), frame.size());
  if (!got || *got != frame.size()) return std::nullopt;
  const std::uint32_t length = read_le32(frame, 0);
  if (length == 0 || length > kMaxLoadedPayloadBytes) return std::nullopt;
  frame.resize(kFrameHeaderBytes + length);
  got = read_up_to(file->get(), frame.data() + kFrameHeaderBytes, length);
  if (!got || *got != length) return std::nullopt;
  const auto payload = FrameScanner(frame).sound_payload_at(0);
  if (!payload) return std::nullopt;
  auto envelope = parse_json_strict(*payload);
  if (!envelope || !is_action_envelope(*envelope)) return std::nullopt;
  return std::move(*envelope);
}

}  // namespace quenlark
