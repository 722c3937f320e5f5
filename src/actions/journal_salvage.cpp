#include "actions/journal_salvage.h"

#include <algorithm>
#include <cstddef>
#include <map>

#include "actions/action_frame.h"
#include "actions/native_action.h"

namespace quenlark {
namespace {

constexpr std::size_t kNotCopied = static_cast<std::size_t>(-1);

// The copied actions that were still owed, by their place in `copied`: empty when the file
// neither holds nor names any of them, so that all were committed.
std::vector<bool> owed_copied_actions(const LoadedJournalFile& loaded, const std::map<std::string, std::size_t>& copied,
                                      const std::vector<std::size_t>& held) {
  bool owed = false;
  for (const std::size_t index : held) owed = owed || index != kNotCopied;
  const auto names_one = [&](const UnsoundStretch& stretch) {
    for (const std::string& id : stretch.named_actions)
      if (copied.contains(id)) return true;
    return false;
  };
  // Damage that names no copy tells nothing of which copies were still owed: a commit empties the
  // file that stands for them, and an append torn on the emptied file leaves just such bytes. The
  // copies stay committed then; the gap the load records tells of what the damage may have held.
  for (const UnsoundStretch& stretch : loaded.damage) owed = owed || names_one(stretch);
  if (!owed) return {};
  std::vector<bool> lost(copied.size(), true);
  for (const std::size_t index : held)
    if (index != kNotCopied) lost[index] = false;
  return lost;
}

std::uint64_t frame_length(const json& envelope) {
  const auto payload = serialize_compactly(envelope);
  return kFrameHeaderBytes + (payload ? payload->size() : 0);
}

bool fits(std::size_t count, std::uint64_t bytes, std::uint64_t byte_limit) {
  return count <= kMaxJournalActions && bytes <= byte_limit;
}

}  // namespace

void GapWriter::append_to(std::vector<json>& actions) {
  std::optional<std::string> parent;
  if (!actions.empty()) {
    if (std::string id = action_id_of(actions.back()); !id.empty()) parent = std::move(id);
  }
  ++made_;
  actions.push_back(make_(std::move(parent), actions.size() + 1));
}

std::string action_id_of(const json& envelope) {
  const json* id = find_member(envelope, "action_id");
  return id == nullptr ? std::string() : as_text(*id).value_or("");
}

Salvage salvage_journal_file(const LoadedJournalFile& loaded, const std::vector<json>& copied, GapWriter& gaps) {
  std::map<std::string, std::size_t> copied_places;
  for (std::size_t index = 0; index < copied.size(); ++index)
    if (std::string id = action_id_of(copied[index]); !id.empty()) copied_places.emplace(std::move(id), index);
  std::vector<std::size_t> held(loaded.envelopes.size(), kNotCopied);
  for (std::size_t index = 0; index < held.size(); ++index) {
    const auto found = copied_places.find(action_id_of(loaded.envelopes[index]));
    if (found != copied_places.end()) held[index] = found->second;
  }
  const std::vector<bool> lost = owed_copied_actions(loaded, copied_places, held);
  // For each sound frame, the place in `copied` of the first copied action from it on.
  std::vector<std::size_t> next_held(held.size() + 1, copied.size());
  for (std::size_t index = held.size(); index-- > 0;)
    next_held[index] = held[index] != kNotCopied ? held[index] : next_held[index + 1];

  Salvage salvage;
  std::size_t next_lost = 0;
  // Only what lay between the sound copies on either side of the damage can have been lost to it;
  // a copy missing between two sound copies with no damage between them was left out on purpose.
  std::size_t last_held = kNotCopied;
  const auto skip_past_last_held = [&] {
    if (last_held != kNotCopied) next_lost = std::max(next_lost, last_held + 1);
  };
  const auto put_back_below = [&](std::size_t bound) {
    for (; next_lost < lost.size() && next_lost < bound; ++next_lost)
      if (lost[next_lost]) salvage.actions.push_back(copied[next_lost]);
  };
  std::size_t stretch = 0;
  for (std::size_t index = 0; index <= loaded.envelopes.size(); ++index) {
    for (; stretch < loaded.damage.size() && loaded.damage[stretch].sound_frames_before == index; ++stretch) {
      skip_past_last_held();
      put_back_below(next_held[index]);
      gaps.append_to(salvage.actions);
      salvage.damaged = true;
    }
    if (index == loaded.envelopes.size()) break;
    salvage.actions.push_back(loaded.envelopes[index]);
    if (held[index] != kNotCopied) last_held = held[index];
  }
  if (!loaded.torn_tail) return salvage;
  const std::size_t before_tail = salvage.actions.size();
  skip_past_last_held();
  put_back_below(lost.size());
  if (salvage.actions.size() > before_tail) {
    gaps.append_to(salvage.actions);
    salvage.damaged = true;
  }
  return salvage;
}

std::vector<std::vector<json>> split_into_files(std::vector<json> actions) {
  std::vector<std::vector<json>> files(1);
  std::uint64_t bytes = 0;
  for (json& action : actions) {
    const std::uint64_t length = frame_length(action);
    if (!files.back().empty() && !fits(files.back().size() + 1, bytes + length, kMaxLoadedFileBytes)) {
      files.emplace_back();
      bytes = 0;
    }
    bytes += length;
    files.back().push_back(std::move(action));
  }
  return files;
}

}  // namespace quenlark
