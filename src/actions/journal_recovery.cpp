#include "actions/journal_recovery.h"

#include <algorithm>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <system_error>

#include "actions/action_frame.h"
#include "actions/journal_load.h"
#include "actions/journal_spread.h"
#include "actions/journal_storage.h"
#include "actions/native_action.h"
#include "core/bytes.h"
#include "core/digest.h"
#include "core/random.h"

namespace quenlark {
namespace {

constexpr std::string_view kRecoveryPrefix = "actions-recovery-";
constexpr std::string_view kDamagedPrefix = "actions-damaged-";
constexpr std::string_view kRecoverySuffix = ".bin";

// A sound file whose actions the journal goes on with.
struct JournalSource {
  std::filesystem::path path;
  std::vector<json> envelopes;
  std::filesystem::file_time_type written_at;
};

std::filesystem::file_time_type written_at(const std::filesystem::path& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  return error ? std::filesystem::file_time_type{} : time;
}

bool older(const JournalSource& left, const JournalSource& right) {
  return left.written_at != right.written_at ? left.written_at < right.written_at : left.path < right.path;
}

std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(length);
}

// A rewrite whose rename never happened stands for nothing: the file it would have replaced, or
// no file at all, still holds what is owed.
void remove_leftover_rewrites(const std::filesystem::path& primary) {
  std::vector<std::filesystem::path> leftovers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(primary.parent_path(), error)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".tmp") continue;
    const std::filesystem::path rewritten = path.parent_path() / path.stem();
    const std::string name = rewritten.filename().string();
    if (rewritten == primary || is_recovery_file_name(name) || name.starts_with("actions-continued-"))
      leftovers.push_back(path);
  }
  for (const auto& path : leftovers) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::vector<std::filesystem::path> recovery_paths(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    if (is_recovery_file_name(entry.path().filename().string()) && is_journal_file(entry.path()))
      paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Whatever follows the last sound frame is cut off, or the next append would land behind it and
// make the whole file unreadable; a file that cannot be cut counts as faulty.
std::optional<JournalSource> keep_sound_file(const std::filesystem::path& path, LoadedJournalFile loaded) {
  if (loaded.file_length > loaded.frames_length && !cut_journal_file(path, loaded.frames_length))
    return std::nullopt;
  return JournalSource{path, std::move(loaded.envelopes), written_at(path)};
}

// A recovery file starts as a whole written in one step, and a commit that empties it leaves it
// empty; so a file with no sound frame at all is damage, with its gap, unless all of it is one
// frame cut short: the first append to the emptied file, caught in flight.
void treat_unsound_whole_as_damage(LoadedJournalFile& loaded) {
  if (!loaded.envelopes.empty() || !loaded.torn_tail || loaded.tail_cut_short) return;
  loaded.damage.push_back(std::move(*loaded.torn_tail));
  loaded.torn_tail.reset();
}

// The salvage is durably in its own file before the damaged file is set aside, so a kill at any
// step leaves the damaged file to salvage again or the salvage to find by its name. Until both
// steps are done neither file's actions are taken.
std::optional<JournalSource> replace_by_salvage(const std::filesystem::path& damaged, Salvage salvage) {
  const std::filesystem::path path = salvage_recovery_path(damaged);
  const auto dated = written_at(damaged);
  std::vector<std::vector<json>> files = split_into_files(std::move(salvage.actions));
  if (!write_in_files(path, files, dated)) return std::nullopt;
  if (!set_aside_journal_file(damaged, damaged_recovery_path(damaged))) return std::nullopt;
  return JournalSource{path, std::move(files.front()), dated};
}

// A recovery file is the host's own continuation of the journal, so the torn tail of an append to
// it that a power loss caught in flight is cut off: the actions acknowledged before it stay owed.
// A recovery file with damage is never cut or rewritten: its salvage replaces it.
std::vector<JournalSource> recovery_sources(const std::vector<std::filesystem::path>& paths,
                                            const std::vector<json>& copied, GapWriter& gaps) {
  std::vector<JournalSource> found;
  for (const auto& path : paths) {
    auto loaded = load_journal_file(path);
    if (!loaded) continue;
    if (is_journal_file(salvage_recovery_path(path))) {
      // Salvaged by a start killed before it set the file aside; the salvage is among `paths`.
      (void)set_aside_journal_file(path, damaged_recovery_path(path));
      continue;
    }
    treat_unsound_whole_as_damage(*loaded);
    Salvage salvage = salvage_journal_file(*loaded, copied, gaps);
    auto source = salvage.damaged ? replace_by_salvage(path, std::move(salvage))
                                  : keep_sound_file(path, std::move(*loaded));
    if (source) found.push_back(std::move(*source));
  }
  return found;
}

// The oldest actions of a file that cannot be taken in whole, as many as fit in half of the room
// the target leaves: a run that ends with an action owed never empties the target at a start, so
// without this a file that never fits whole would wait for good; the other half stays for the
// run's own actions. The rest stays in the file, which keeps its date and so its place among the
// files that wait. A part goes behind everything the target holds: once a file has given one,
// the target may hold newer actions than the file's rest, so each part follows the last, and a
// fold repeated after a kill gives the same order as one that was not.
struct TakenPart {
  JournalSource part;
  std::vector<json> rest;
};

std::optional<TakenPart> oldest_part(JournalSource& file, std::size_t count, std::uint64_t bytes) {
  const std::size_t count_room = count < kMaxJournalActions ? (kMaxJournalActions - count) / 2 : 0;
  const std::uint64_t bytes_room = bytes < kMaxJournalFileBytes ? (kMaxJournalFileBytes - bytes) / 2 : 0;
  std::size_t taken = 0;
  std::uint64_t taken_bytes = 0;
  for (; taken < file.envelopes.size() && taken < count_room; ++taken) {
    const auto frame = encode_envelope_frames({file.envelopes[taken]});
    if (!frame || taken_bytes + frame->size() > bytes_room) break;
    taken_bytes += frame->size();
  }
  if (taken == 0 || taken == file.envelopes.size()) return std::nullopt;
  const auto split = file.envelopes.begin() + static_cast<std::ptrdiff_t>(taken);
  return TakenPart{JournalSource{file.path, std::vector<json>(file.envelopes.begin(), split), file.written_at},
                   std::vector<json>(split, file.envelopes.end())};
}

// Folds the other files into the target's, oldest first, as long as the whole still loads; the
// first that does not fit gives its oldest part (see oldest_part) and waits with the rest, and
// every newer file waits on disk for a later start, so the order holds.
//
// The rest of a file that gave a part is staged before the target is rewritten and takes its name
// after: a kill in between leaves the part in both files, and the next fold drops from the file
// what the target already holds.
RecoveredJournal fold_into(JournalSource target, std::vector<JournalSource> others) {
  std::sort(others.begin(), others.end(), older);
  std::set<std::string> held;
  for (const json& envelope : target.envelopes) held.insert(action_id_of(envelope));
  std::size_t count = target.envelopes.size();
  std::uint64_t bytes = file_length_or_zero(target.path);
  std::vector<JournalSource> folded;
  std::optional<TakenPart> partly;
  for (JournalSource& other : others) {
    std::erase_if(other.envelopes, [&](const json& envelope) { return held.contains(action_id_of(envelope)); });
    const auto content = encode_envelope_frames(other.envelopes);
    if (!content || count + other.envelopes.size() > kMaxJournalActions || bytes + content->size() > kMaxLoadedFileBytes) {
      partly = oldest_part(other, count, bytes);
      break;
    }
    count += other.envelopes.size();
    bytes += content->size();
    for (const json& envelope : other.envelopes) held.insert(action_id_of(envelope));
    folded.push_back(std::move(other));
  }
  if (partly) {
    const auto rest = encode_envelope_frames(partly->rest);
    if (!rest || !stage_journal_rewrite(partly->part.path, *rest, partly->part.written_at)) partly.reset();
  }
  RecoveredJournal recovered{target.path, target.envelopes, file_length_or_zero(target.path)};
  const bool adds = partly || std::any_of(folded.begin(), folded.end(), [](const JournalSource& file) {
                      return !file.envelopes.empty();
                    });
  if (adds) {
    std::vector<const JournalSource*> order{&target};
    for (const JournalSource& file : folded) order.push_back(&file);
    std::stable_sort(order.begin(), order.end(), [](const JournalSource* left, const JournalSource* right) {
      return left->written_at < right->written_at;
    });
    if (partly) order.push_back(&partly->part);
    std::vector<json> envelopes;
    for (const JournalSource* file : order)
      envelopes.insert(envelopes.end(), file->envelopes.begin(), file->envelopes.end());
    const auto content = encode_envelope_frames(envelopes);
    if (!content || !rewrite_journal_file(target.path, *content)) {
      if (partly) discard_journal_rewrite(partly->part.path);
      return recovered;
    }
    recovered = RecoveredJournal{target.path, std::move(envelopes), content->size()};
  }
  if (partly) (void)publish_journal_rewrite(partly->part.path);
  for (const JournalSource& file : folded) (void)remove_journal_file(file.path);
  return recovered;
}

// An earlier start already carried the faulty journal file's sound frames over into a recovery
// file: the journal goes on in one of them (step 4), or, when none can be read now, in a fresh one
// that the first append creates.
RecoveredJournal go_on_in_recovery(const std::filesystem::path& primary, std::vector<JournalSource> sources) {
  if (sources.empty()) return RecoveredJournal{new_recovery_path(primary)};
  // The oldest files go first, as many as one file can hold; the newest of them takes the others
  // in, and every newer file waits its turn.
  std::sort(sources.begin(), sources.end(), older);
  std::size_t taken = 0;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  for (; taken < sources.size(); ++taken) {
    count += sources[taken].envelopes.size();
    bytes += file_length_or_zero(sources[taken].path);
    if (taken > 0 && (count > kMaxJournalActions || bytes > kMaxLoadedFileBytes)) break;
  }
  JournalSource target = std::move(sources[taken - 1]);
  sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(taken - 1));
  return fold_into(std::move(target), std::move(sources));
}

// A disk with no room for the copies may still hold the gap: it is written alone, as the gap that
// closes the copies (its parent the last of them), and the copies wait in memory to be written
// ahead of it, and offered, once there is room. A later start knows them still unwritten while
// the file opens with that gap and holds none of them.
bool write_gap_alone(RecoveredJournal& recovered, std::vector<json>& actions, GapWriter& gaps) {
  const bool closed = is_collection_gap(actions.back());
  if (!closed) gaps.append_to(actions);
  const std::vector<json> gap{actions.back()};
  const auto content = encode_envelope_frames(gap);
  Status written = content ? rewrite_journal_file(recovered.path, *content) : Status(fail(content.error()));
  if (!written) {
    recovered.write_fault = written.error();
    if (!closed) actions.pop_back();
    return false;
  }
  actions.pop_back();
  recovered.envelopes = gap;
  recovered.recorded_bytes = content->size();
  return true;
}

std::optional<std::string> parent_of(const json& envelope) {
  const json* parents = find_member(envelope, "parent_action_ids");
  if (parents == nullptr || !parents->is_array() || parents->size() != 1) return std::nullopt;
  return as_text(parents->front());
}

// The copies an earlier start could not write ahead of its gap go there now, or wait again.
void carry_copies_ahead_of_their_gap(RecoveredJournal& recovered, const LoadedJournalFile& faulty,
                                     GapWriter& gaps) {
  if (recovered.envelopes.empty() || !is_collection_gap(recovered.envelopes.front())) return;
  const auto parent = parent_of(recovered.envelopes.front());
  if (!parent) return;
  std::set<std::string> held;
  for (const json& envelope : recovered.envelopes) held.insert(action_id_of(envelope));
  bool closes_the_copies = false;
  for (const json& copy : faulty.envelopes) {
    if (held.contains(action_id_of(copy))) return;
    closes_the_copies = closes_the_copies || action_id_of(copy) == *parent;
  }
  if (!closes_the_copies) return;
  std::vector<json> ahead = salvage_journal_file(faulty, {}, gaps).actions;
  const auto last = std::find_if(ahead.begin(), ahead.end(), [&](const json& action) { return action_id_of(action) == *parent; });
  if (last == ahead.end()) return;
  ahead.erase(last + 1, ahead.end());
  std::vector<json> whole = ahead;
  whole.insert(whole.end(), recovered.envelopes.begin(), recovered.envelopes.end());
  const auto content = encode_envelope_frames(whole);
  if (split_into_files(whole).size() == 1 && content && rewrite_journal_file(recovered.path, *content)) {
    recovered.envelopes = std::move(whole);
    recovered.recorded_bytes = content->size();
    return;
  }
  recovered.unwritten = std::move(ahead);
}

// After a fault the journal goes on in a fresh recovery file, which starts with the sound frames
// of the faulty file (delivered like loaded actions, and surviving another crash) and the gap,
// all written in one step: a kill leaves either no file, and the next start does the same again,
// or the whole of it. The faulty file itself stays as it is.
RecoveredJournal start_recovery_file(const std::filesystem::path& primary,
                                     const std::optional<LoadedJournalFile>& faulty, GapWriter& gaps) {
  Salvage salvage;
  if (faulty) salvage = salvage_journal_file(*faulty, {}, gaps);
  // The end of the file was lost, or all of it: the gap stands behind what was kept.
  if (!faulty || faulty->torn_tail || salvage.actions.empty()) gaps.append_to(salvage.actions);
  RecoveredJournal recovered{new_recovery_path(primary)};
  std::vector<std::vector<json>> files = split_into_files(std::move(salvage.actions));
  const auto content = encode_envelope_frames(files.front());
  Status written = content ? write_in_files(recovered.path, files, std::filesystem::file_time_type::clock::now())
                           : Status(fail(content.error()));
  if (written) {
    recovered.recorded_bytes = content->size();
    recovered.envelopes = std::move(files.front());
    return recovered;
  }
  recovered.write_fault = written.error();
  if (files.size() == 1 && files.front().size() > 1) (void)write_gap_alone(recovered, files.front(), gaps);
  recovered.unwritten = std::move(files.front());
  return recovered;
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

std::filesystem::path salvage_recovery_path(const std::filesystem::path& damaged) {
  const Sha256 digest = sha256(damaged.filename().string());
  const std::string id = to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  return damaged.parent_path() / (std::string(kRecoveryPrefix) + "rec-" + id + std::string(kRecoverySuffix));
}

RecoveredJournal recover_journal(const std::filesystem::path& primary, const MakeGap& make_gap) {
  remove_leftover_rewrites(primary);
  settle_spread_writes(primary.parent_path());
  GapWriter gaps(make_gap);
  PrimaryFile read = read_primary(primary);
  const std::vector<json> copied = read.faulty ? read.faulty->envelopes : std::vector<json>{};
  const std::vector<std::filesystem::path> found = recovery_paths(primary.parent_path());
  std::vector<JournalSource> sources = recovery_sources(found, copied, gaps);

  RecoveredJournal recovered = read.sound     ? fold_into(std::move(*read.sound), std::move(sources))
                               : found.empty() ? start_recovery_file(primary, read.faulty, gaps)
                                               : go_on_in_recovery(primary, std::move(sources));
  if (!read.sound && read.faulty && !found.empty()) carry_copies_ahead_of_their_gap(recovered, *read.faulty, gaps);
  recovered.made_gap = gaps.made_any();
  recovered.keep_when_committed = !read.sound && read.faulty.has_value();
  return recovered;
}

}  // namespace quenlark
