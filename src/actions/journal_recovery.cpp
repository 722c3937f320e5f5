#include "actions/journal_recovery.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "actions/action_frame.h"
#include "actions/journal_storage.h"
#include "actions/native_action.h"
#include "core/bytes.h"
#include "core/random.h"

namespace quenlark {
namespace {

constexpr std::string_view kRecoveryPrefix = "actions-recovery-";
constexpr std::string_view kRecoverySuffix = ".bin";

struct SoundFile {
  std::filesystem::path path;
  std::vector<json> envelopes;
  std::filesystem::file_time_type written_at;
};

void remove_stale_rewrite(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(journal_rewrite_sibling(path), ignored);
}

// Whatever follows the last sound frame is cut off, or the next append would land behind it and
// make the whole file unreadable; a file that cannot be cut counts as faulty.
std::optional<SoundFile> keep_sound_file(const std::filesystem::path& path, LoadedJournalFile loaded) {
  if (loaded.file_length > loaded.frames_length && !cut_journal_file(path, loaded.frames_length))
    return std::nullopt;
  std::error_code error;
  const auto written_at = std::filesystem::last_write_time(path, error);
  return SoundFile{path, std::move(loaded.envelopes), error ? std::filesystem::file_time_type{} : written_at};
}

// A recovery file is the host's own continuation of the journal, so the torn tail of an append to
// it that a power loss caught in flight (cut short, zeros, a wild length, stale bytes) is cut off:
// the actions acknowledged before it stay owed. Only the faulty `native-recovery.bin` itself is
// kept untouched.
std::optional<SoundFile> load_sound_file(const std::filesystem::path& path) {
  auto loaded = load_journal_file(path);
  if (!loaded) return std::nullopt;
  return keep_sound_file(path, std::move(*loaded));
}

std::vector<SoundFile> sound_recovery_files(const std::filesystem::path& directory) {
  std::vector<SoundFile> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (!is_recovery_file_name(name) || !is_journal_file(entry.path())) continue;
    remove_stale_rewrite(entry.path());
    if (auto sound = load_sound_file(entry.path())) found.push_back(std::move(*sound));
  }
  std::sort(found.begin(), found.end(), [](const SoundFile& left, const SoundFile& right) {
    return left.written_at != right.written_at ? left.written_at < right.written_at : left.path < right.path;
  });
  return found;
}

std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(length);
}

// Folds the other sound files into the target's, oldest first, as far as the journal's limits
// allow; what does not fit stays on disk for a later start.
RecoveredJournal fold_into(SoundFile target, std::vector<SoundFile> others) {
  std::vector<SoundFile> folded;
  std::size_t actions = target.envelopes.size();
  for (SoundFile& other : others) {
    if (actions + other.envelopes.size() > kMaxJournalActions) continue;
    actions += other.envelopes.size();
    folded.push_back(std::move(other));
  }
  RecoveredJournal recovered{target.path, target.envelopes, file_length_or_zero(target.path), false};
  if (folded.empty()) return recovered;

  std::vector<const SoundFile*> order{&target};
  for (const SoundFile& file : folded) order.push_back(&file);
  std::stable_sort(order.begin(), order.end(), [](const SoundFile* left, const SoundFile* right) {
    return left->written_at < right->written_at;
  });
  std::vector<json> envelopes;
  for (const SoundFile* file : order)
    envelopes.insert(envelopes.end(), file->envelopes.begin(), file->envelopes.end());
  const auto content = encode_envelope_frames(envelopes);
  if (!content || content->size() > kMaxJournalFileBytes) return recovered;
  if (!rewrite_journal_file(target.path, *content)) return recovered;
  for (const SoundFile& file : folded) (void)remove_journal_file(file.path);
  return RecoveredJournal{target.path, std::move(envelopes), content->size(), false};
}

// After a fault the journal goes on in a fresh recovery file. When the faulty file only has a torn
// tail (the append a power loss caught in flight), the sound frames before it start the new file,
// so they are delivered like loaded actions and survive another crash; the faulty file itself
// stays as it is.
RecoveredJournal start_recovery_file(const std::filesystem::path& primary, std::vector<json> salvaged) {
  const std::filesystem::path path = new_recovery_path(primary);
  if (salvaged.empty()) return RecoveredJournal{path, {}, 0, true};
  const auto content = encode_envelope_frames(salvaged);
  if (!content || content->size() > kMaxJournalFileBytes || !rewrite_journal_file(path, *content))
    return RecoveredJournal{path, {}, 0, true};
  return RecoveredJournal{path, std::move(salvaged), content->size(), true};
}

}  // namespace

bool is_recovery_file_name(const std::string& name) {
  const std::size_t id_length = 4 + 32;
  if (name.size() != kRecoveryPrefix.size() + id_length + kRecoverySuffix.size()) return false;
  if (name.compare(0, kRecoveryPrefix.size(), kRecoveryPrefix) != 0) return false;
  if (name.compare(name.size() - kRecoverySuffix.size(), kRecoverySuffix.size(), kRecoverySuffix) != 0)
    return false;
  const std::string id = name.substr(kRecoveryPrefix.size(), id_length);
  return id.compare(0, 4, "rec-") == 0 && is_lower_hex(std::string_view(id).substr(4), 32);
}

std::filesystem::path new_recovery_path(const std::filesystem::path& primary) {
  return primary.parent_path() /
         (std::string(kRecoveryPrefix) + new_prefixed_id("rec") + std::string(kRecoverySuffix));
}

RecoveredJournal recover_journal(const std::filesystem::path& primary) {
  remove_stale_rewrite(primary);
  std::optional<SoundFile> main_file;
  std::vector<json> salvaged;
  bool torn_primary = false;
  if (!is_journal_file(primary)) {
    main_file = SoundFile{primary, {}, {}};
  } else if (auto loaded = load_journal_file(primary); loaded && loaded->torn_tail) {
    torn_primary = true;
    salvaged = std::move(loaded->envelopes);
  } else if (loaded) {
    main_file = keep_sound_file(primary, std::move(*loaded));
  }
  std::vector<SoundFile> recovery_files = sound_recovery_files(primary.parent_path());

  if (main_file) return fold_into(std::move(*main_file), std::move(recovery_files));
  RecoveredJournal recovered;
  // A recovery file already goes on from the faulty file; the start that met the fault copied its
  // sound frames into it, so they are not taken again.
  if (!recovery_files.empty()) {
    SoundFile newest = std::move(recovery_files.back());
    recovery_files.pop_back();
    recovered = fold_into(std::move(newest), std::move(recovery_files));
  } else {
    recovered = start_recovery_file(primary, std::move(salvaged));
  }
  recovered.keep_when_committed = torn_primary;
  return recovered;
}

}  // namespace quenlark
