#include "actions/journal_recovery.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "actions/action_frame.h"
#include "actions/journal_load.h"
#include "actions/journal_storage.h"
#include "actions/native_action.h"
#include "core/bytes.h"
#include "core/random.h"

namespace quenlark {
namespace {

constexpr std::string_view kRecoveryPrefix = "actions-recovery-";
constexpr std::string_view kDamagedPrefix = "actions-damaged-";
constexpr std::string_view kRecoverySuffix = ".bin";

// A file whose actions the journal goes on with.
struct JournalSource {
  std::filesystem::path path;
  std::vector<json> envelopes;
  std::filesystem::file_time_type written_at;
  // The file has damage: `envelopes` is its salvage, and the file itself is set aside as it is
  // once they are taken. `file_ids` are the ids of its own sound frames.
  bool damaged = false;
  std::vector<std::string> file_ids;
};

void remove_stale_rewrite(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(journal_rewrite_sibling(path), ignored);
}

std::filesystem::file_time_type written_at(const std::filesystem::path& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  return error ? std::filesystem::file_time_type{} : time;
}

// Whatever follows the last sound frame is cut off, or the next append would land behind it and
// make the whole file unreadable; a file that cannot be cut counts as faulty.
std::optional<JournalSource> keep_sound_file(const std::filesystem::path& path, LoadedJournalFile loaded) {
  if (loaded.file_length > loaded.frames_length && !cut_journal_file(path, loaded.frames_length))
    return std::nullopt;
  return JournalSource{path, std::move(loaded.envelopes), written_at(path)};
}

// A recovery file is the host's own continuation of the journal, so the torn tail of an append to
// it that a power loss caught in flight is cut off: the actions acknowledged before it stay owed.
// A recovery file with damage is never cut or rewritten.
std::optional<JournalSource> load_recovery_file(const std::filesystem::path& path, const std::vector<json>& copied,
                                                GapWriter& gaps) {
  auto loaded = load_journal_file(path);
  if (!loaded) return std::nullopt;
  Salvage salvage = salvage_journal_file(*loaded, copied, gaps);
  if (!salvage.damaged) return keep_sound_file(path, std::move(*loaded));
  JournalSource source{path, std::move(salvage.actions), written_at(path), true, {}};
  for (const json& envelope : loaded->envelopes) source.file_ids.push_back(action_id_of(envelope));
  return source;
}

std::vector<JournalSource> recovery_sources(const std::filesystem::path& directory, const std::vector<json>& copied,
                                            GapWriter& gaps) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (is_recovery_file_name(name) && is_journal_file(entry.path())) paths.push_back(entry.path());
  }
  std::vector<JournalSource> found;
  for (const auto& path : paths) {
    remove_stale_rewrite(path);
    if (auto source = load_recovery_file(path, copied, gaps)) found.push_back(std::move(*source));
  }
  std::sort(found.begin(), found.end(), [](const JournalSource& left, const JournalSource& right) {
    return left.written_at != right.written_at ? left.written_at < right.written_at : left.path < right.path;
  });
  return found;
}

std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(length);
}

// A start that crashed after writing a damaged file's salvage into the target and before setting
// the file aside: its frames are all in the target already.
bool salvaged_before(const JournalSource& source, const std::set<std::string>& held) {
  if (!source.damaged || source.file_ids.empty()) return false;
  return std::all_of(source.file_ids.begin(), source.file_ids.end(),
                     [&](const std::string& id) { return held.contains(id); });
}

// Done only after the salvage is safely in the target, so a crash in between leaves both, and
// `salvaged_before` keeps the next start from taking the same actions twice.
void retire(const JournalSource& source) {
  if (source.damaged)
    (void)set_aside_journal_file(source.path, damaged_recovery_path(source.path));
  else
    (void)remove_journal_file(source.path);
}

// Folds the other files into the target's, oldest first, as far as the journal's limits allow;
// what does not fit stays on disk for a later start.
RecoveredJournal fold_into(JournalSource target, std::vector<JournalSource> others) {
  std::set<std::string> held;
  for (const json& envelope : target.envelopes) held.insert(action_id_of(envelope));
  std::vector<JournalSource> folded;
  std::size_t actions = target.envelopes.size();
  for (JournalSource& other : others) {
    if (salvaged_before(other, held)) {
      retire(other);
      continue;
    }
    if (actions + other.envelopes.size() > kMaxJournalActions) continue;
    actions += other.envelopes.size();
    folded.push_back(std::move(other));
  }
  RecoveredJournal recovered{target.path, target.envelopes, file_length_or_zero(target.path)};
  if (folded.empty()) return recovered;

  std::vector<const JournalSource*> order{&target};
  for (const JournalSource& file : folded) order.push_back(&file);
  std::stable_sort(order.begin(), order.end(), [](const JournalSource* left, const JournalSource* right) {
    return left->written_at < right->written_at;
  });
  std::vector<json> envelopes;
  for (const JournalSource* file : order)
    envelopes.insert(envelopes.end(), file->envelopes.begin(), file->envelopes.end());
  const auto content = encode_envelope_frames(envelopes);
  if (!content || content->size() > kMaxJournalFileBytes) return recovered;
  if (!rewrite_journal_file(target.path, *content)) return recovered;
  for (const JournalSource& file : folded) retire(file);
  return RecoveredJournal{target.path, std::move(envelopes), content->size()};
}

// After a fault the journal goes on in a fresh recovery file. The sound frames of the faulty
// file start it, so they are delivered like loaded actions and survive another crash; the faulty
// file itself stays as it is.
RecoveredJournal start_recovery_file(const std::filesystem::path& primary, std::vector<json> salvaged) {
  const std::filesystem::path path = new_recovery_path(primary);
  if (salvaged.empty()) return RecoveredJournal{path, {}, 0};
  const auto content = encode_envelope_frames(salvaged);
  if (!content || content->size() > kMaxJournalFileBytes || !rewrite_journal_file(path, *content))
    return RecoveredJournal{path, {}, 0};
  return RecoveredJournal{path, std::move(salvaged), content->size()};
}

// The journal file as this start finds it.
struct PrimaryFile {
  std::optional<JournalSource> sound;
  // Faulty but readable: its sound frames, and whether its end was lost.
  std::optional<LoadedJournalFile> faulty;
};

PrimaryFile read_primary(const std::filesystem::path& primary) {
  if (!is_journal_file(primary)) return PrimaryFile{JournalSource{primary, {}, {}}, std::nullopt};
  auto loaded = load_journal_file(primary);
  if (!loaded) return {};
  if (!loaded->sound()) return PrimaryFile{std::nullopt, std::move(loaded)};
  return PrimaryFile{keep_sound_file(primary, std::move(*loaded)), std::nullopt};
}

// The journal goes on in a recovery file: the newest sound one, a fresh one holding what the
// damaged ones give, or a fresh one started from the faulty journal file's sound frames.
RecoveredJournal go_on_in_recovery(const std::filesystem::path& primary, const PrimaryFile& read,
                                   std::vector<JournalSource> sources, GapWriter& gaps) {
  const auto newest_sound = std::find_if(sources.rbegin(), sources.rend(),
                                         [](const JournalSource& source) { return !source.damaged; });
  if (newest_sound != sources.rend()) {
    JournalSource target = std::move(*newest_sound);
    sources.erase(std::next(newest_sound).base());
    return fold_into(std::move(target), std::move(sources));
  }
  // A recovery file already goes on from the faulty file; the start that met the fault copied its
  // sound frames into it, so they are not taken again, only those its damage lost.
  if (!sources.empty()) {
    JournalSource fresh{new_recovery_path(primary), {}, std::filesystem::file_time_type::max()};
    RecoveredJournal recovered = fold_into(std::move(fresh), std::move(sources));
    recovered.gap_owed = recovered.envelopes.empty();
    return recovered;
  }
  if (!read.faulty) {
    RecoveredJournal recovered = start_recovery_file(primary, {});
    recovered.gap_owed = true;
    return recovered;
  }
  Salvage salvage = salvage_journal_file(*read.faulty, {}, gaps);
  RecoveredJournal recovered = start_recovery_file(primary, std::move(salvage.actions));
  recovered.gap_owed = read.faulty->torn_tail.has_value() || recovered.envelopes.empty();
  return recovered;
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

std::filesystem::path damaged_recovery_path(const std::filesystem::path& recovery) {
  const std::string name = recovery.filename().string();
  return recovery.parent_path() / (std::string(kDamagedPrefix) + name.substr(kRecoveryPrefix.size()));
}

RecoveredJournal recover_journal(const std::filesystem::path& primary, const MakeGap& make_gap) {
  remove_stale_rewrite(primary);
  GapWriter gaps(make_gap);
  PrimaryFile read = read_primary(primary);
  const std::vector<json> copied = read.faulty ? read.faulty->envelopes : std::vector<json>{};
  std::vector<JournalSource> sources = recovery_sources(primary.parent_path(), copied, gaps);

  RecoveredJournal recovered = read.sound ? fold_into(std::move(*read.sound), std::move(sources))
                                          : go_on_in_recovery(primary, read, std::move(sources), gaps);
  recovered.gap_written = gaps.wrote_any_of(recovered.envelopes);
  recovered.keep_when_committed = !read.sound && read.faulty.has_value();
  return recovered;
}

}  // namespace quenlark
