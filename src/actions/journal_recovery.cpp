#include "actions/journal_recovery.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "actions/action_frame.h"
#include "actions/journal_load.h"
#include "actions/journal_spread.h"
#include "actions/journal_storage.h"
#include "actions/native_action.h"
#include "core/files.h"

namespace quenlark {
namespace {

// How much one start offers at most: two full files, so that a full file never keeps the files
// behind it from being offered at all, and the memory a start takes stays bounded however many
// files a runtime that acknowledges nothing lets pile up.
constexpr std::size_t kMaxOfferedActions = 2 * kMaxJournalActions;
constexpr std::uint64_t kMaxOfferedBytes = 2 * kMaxLoadedFileBytes;

// A file is appended to only with room for a run's worth of actions left; a fuller one is left
// as it is and the journal goes on in a new file behind it.
constexpr std::size_t kRoomActions = 64;
constexpr std::uint64_t kRoomBytes = 64 * 1024;

// A sound file whose actions the journal goes on with.
struct JournalSource {
  std::filesystem::path path;
  std::vector<json> envelopes;
  std::uint64_t length = 0;
};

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
  return JournalSource{path, std::move(loaded.envelopes), loaded.frames_length};
}

// A recovery file starts as a whole written in one step, and a commit that empties it leaves it
// empty; so a file with no sound frame at all is damage, with its gap, unless all of it is one
// frame cut short: the first append to the emptied file, caught in flight.
void treat_unsound_whole_as_damage(LoadedJournalFile& loaded) {
  if (!loaded.envelopes.empty() || !loaded.torn_tail || loaded.tail_cut_short) return;
  loaded.damage.push_back(std::move(*loaded.torn_tail));
  loaded.torn_tail.reset();
}

// Writes the actions from `first` on, over as many files as they need, in one step.
Status write_spread(const std::filesystem::path& first, std::vector<json> actions, std::uint32_t step,
                    std::vector<JournalSource>& written) {
  std::vector<std::vector<json>> files = split_into_files(std::move(actions));
  const std::vector<std::filesystem::path> paths = spread_paths(first, files.size(), step);
  if (auto done = write_in_files(paths, files); !done) return done;
  for (std::size_t index = 0; index < files.size(); ++index)
    written.push_back(JournalSource{paths[index], std::move(files[index]), file_length_or_zero(paths[index])});
  return ok();
}

// The salvage is durably in its own files before the damaged file is set aside, so a kill at any
// step leaves the damaged file to salvage again or the salvage to find by its name. Until both
// steps are done neither file's actions are taken.
std::vector<JournalSource> replace_by_salvage(const std::filesystem::path& damaged, Salvage salvage) {
  std::vector<JournalSource> written;
  if (!write_spread(salvage_recovery_path(damaged), std::move(salvage.actions), 1, written)) return {};
  if (!set_aside_journal_file(damaged, damaged_recovery_path(damaged))) return {};
  return written;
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
    if (salvage.damaged) {
      for (JournalSource& source : replace_by_salvage(path, std::move(salvage))) found.push_back(std::move(source));
    } else if (auto source = keep_sound_file(path, std::move(*loaded))) {
      found.push_back(std::move(*source));
    }
  }
  return found;
}

// The order of the journal's files, read from the files alone: their places, and for files of
// earlier hosts, which have none and come first, the time their first action was recorded.
struct FileOrder {
  bool placed = false;
  RecoveryPlace place;
  std::string first_recorded;
  std::string name;
  auto operator<=>(const FileOrder&) const = default;
};

FileOrder order_of(const JournalSource& source) {
  FileOrder order;
  const auto place = place_of(source.path);
  order.placed = place.has_value();
  if (place) order.place = *place;
  if (!order.placed && !source.envelopes.empty()) {
    const json* time = find_member(source.envelopes.front(), "client_time");
    order.first_recorded = time == nullptr ? std::string() : as_text(*time).value_or("");
  }
  order.name = source.path.filename().string();
  return order;
}

void order_oldest_first(std::vector<JournalSource>& sources) {
  std::stable_sort(sources.begin(), sources.end(), [](const JournalSource& left, const JournalSource& right) {
    return order_of(left) < order_of(right);
  });
}

// A sound journal file beside recovery files takes a place behind them all, unchanged, in one
// rename; an empty one is dropped.
std::optional<JournalSource> move_behind(const std::filesystem::path& primary, JournalSource sound) {
  if (!is_journal_file(primary)) return std::nullopt;
  if (sound.envelopes.empty()) {
    (void)remove_journal_file(primary);
    return std::nullopt;
  }
  const std::filesystem::path moved = new_recovery_path(primary);
  if (set_aside_journal_file(primary, moved)) sound.path = moved;
  return sound;
}

// The file that shows that the faulty journal file's sound frames were carried over, if any.
struct CarriedOver {
  bool shown = false;
  // The recovery file that shows it and must therefore stay.
  std::optional<std::filesystem::path> file;
};

// A file tagged after the faulty file's bytes, under its recovery name or set aside as damaged.
std::optional<std::filesystem::path> tagged_after(const std::filesystem::path& primary, const std::string& tag) {
  constexpr std::string_view damaged = "actions-damaged-";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(primary.parent_path(), error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(damaged)) name = "actions-recovery-" + name.substr(damaged.size());
    if (tag_of(entry.path().parent_path() / name) == tag) return entry.path();
  }
  return std::nullopt;
}

CarriedOver carried_over(const std::filesystem::path& primary, std::vector<JournalSource>& sources,
                         const std::optional<LoadedJournalFile>& faulty, const std::string& tag) {
  if (const auto tagged = tagged_after(primary, tag)) return {true, *tagged};
  std::set<std::string> copies;
  if (faulty)
    for (const json& envelope : faulty->envelopes) copies.insert(action_id_of(envelope));
  for (JournalSource& source : sources) {
    const bool holds_one = std::any_of(source.envelopes.begin(), source.envelopes.end(),
                                       [&](const json& envelope) { return copies.contains(action_id_of(envelope)); });
    const auto place = place_of(source.path);
    // An earlier host emptied the file it had carried the frames over into instead of removing it.
    if (!place && (holds_one || source.envelopes.empty())) return {true, source.path};
    if (!holds_one) continue;
    // The file takes the tag in its place, so that it still shows this once a commit empties it.
    const auto tagged = recovery_path_at(source.path.parent_path(), *place, tag);
    if (set_aside_journal_file(source.path, tagged)) source.path = tagged;
    return {true, source.path};
  }
  return {};
}

// A disk with no room for the copies may still hold the gap: it is written alone, as the gap that
// closes the copies (its parent the last of them), and the copies wait in memory to be written
// ahead of it, and offered, once there is room. A later start knows them still unwritten while
// the file opens with that gap and holds none of them.
std::optional<JournalSource> write_gap_alone(const std::filesystem::path& path, std::vector<json>& actions,
                                             GapWriter& gaps, std::string& fault) {
  const bool closed = is_collection_gap(actions.back());
  if (!closed) gaps.append_to(actions);
  const std::vector<json> gap{actions.back()};
  const auto content = encode_envelope_frames(gap);
  Status written = content ? rewrite_journal_file(path, *content) : Status(fail(content.error()));
  if (!written) {
    fault = written.error();
    if (!closed) actions.pop_back();
    return std::nullopt;
  }
  actions.pop_back();
  return JournalSource{path, gap, content->size()};
}

std::optional<std::string> parent_of(const json& envelope) {
  const json* parents = find_member(envelope, "parent_action_ids");
  if (parents == nullptr || !parents->is_array() || parents->size() != 1) return std::nullopt;
  return as_text(parents->front());
}

// The copies an earlier start could not write ahead of its gap go there now, or wait again; gives
// those that wait.
std::vector<json> carry_copies_ahead_of_their_gap(JournalSource& file, const LoadedJournalFile& faulty,
                                                  GapWriter& gaps) {
  if (file.envelopes.empty() || !is_collection_gap(file.envelopes.front())) return {};
  const auto parent = parent_of(file.envelopes.front());
  if (!parent) return {};
  std::set<std::string> held;
  for (const json& envelope : file.envelopes) held.insert(action_id_of(envelope));
  bool closes_the_copies = false;
  for (const json& copy : faulty.envelopes) {
    if (held.contains(action_id_of(copy))) return {};
    closes_the_copies = closes_the_copies || action_id_of(copy) == *parent;
  }
  if (!closes_the_copies) return {};
  std::vector<json> ahead = salvage_journal_file(faulty, {}, gaps).actions;
  const auto last = std::find_if(ahead.begin(), ahead.end(), [&](const json& action) { return action_id_of(action) == *parent; });
  if (last == ahead.end()) return {};
  ahead.erase(last + 1, ahead.end());
  std::vector<json> whole = ahead;
  whole.insert(whole.end(), file.envelopes.begin(), file.envelopes.end());
  const auto content = encode_envelope_frames(whole);
  if (split_into_files(whole).size() == 1 && content && rewrite_journal_file(file.path, *content)) {
    file.envelopes = std::move(whole);
    file.length = content->size();
    return {};
  }
  return ahead;
}

// What carrying a faulty journal file's sound frames over left.
struct CarryOver {
  std::filesystem::path first;
  std::vector<JournalSource> written;
  std::vector<json> unwritten;
  std::string write_fault;
};

// The faulty file's sound frames (delivered like loaded actions, and surviving another crash) and
// the gap go to a new place behind every file, tagged after the faulty file's bytes, all written
// in one step: a kill leaves either no file, and the next start does the same again, or the whole
// of it. The faulty file itself stays as it is.
CarryOver carry_over(const std::filesystem::path& primary, const std::optional<LoadedJournalFile>& faulty,
                     const std::string& tag, GapWriter& gaps) {
  Salvage salvage;
  if (faulty) salvage = salvage_journal_file(*faulty, {}, gaps);
  // The end of the file was lost, or all of it: the gap stands behind what was kept.
  if (!faulty || faulty->torn_tail || salvage.actions.empty()) gaps.append_to(salvage.actions);
  CarryOver carried{new_recovery_path(primary, tag)};
  const std::vector<json> actions = salvage.actions;
  Status written = write_spread(carried.first, std::move(salvage.actions), kPartsApart, carried.written);
  if (written) return carried;
  carried.write_fault = written.error();
  std::vector<std::vector<json>> files = split_into_files(actions);
  if (files.size() == 1 && files.front().size() > 1) {
    if (auto gap = write_gap_alone(carried.first, files.front(), gaps, carried.write_fault))
      carried.written.push_back(std::move(*gap));
  }
  carried.unwritten = std::move(files.front());
  return carried;
}

// The journal file as this start finds it.
struct PrimaryFile {
  std::optional<JournalSource> sound;
  // Faulty but readable: its sound frames, and whether its end was lost.
  std::optional<LoadedJournalFile> faulty;
  // Its bytes' tag, when faulty.
  std::string tag;
};

// The tag of a faulty file's bytes: its length and as much of it as the loader would read, so
// that a huge file costs no more than a loadable one.
std::string faulty_file_tag(const std::filesystem::path& path) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return tag_for("");
  const std::uint64_t length = file_length(file->get()).value_or(0);
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxLoadedFileBytes)), '\0');
  bytes.resize(read_up_to(file->get(), bytes.data(), bytes.size()).value_or(0));
  return tag_for(std::to_string(length) + ":" + bytes);
}

PrimaryFile read_primary(const std::filesystem::path& primary) {
  if (!is_journal_file(primary)) return PrimaryFile{JournalSource{primary, {}, 0}, std::nullopt, {}};
  const std::string tag = faulty_file_tag(primary);
  auto loaded = load_journal_file(primary);
  if (!loaded) return PrimaryFile{std::nullopt, std::nullopt, tag};
  if (!loaded->sound()) return PrimaryFile{std::nullopt, std::move(loaded), tag};
  return PrimaryFile{keep_sound_file(primary, std::move(*loaded)), std::nullopt, tag};
}

bool has_room(const JournalSource& file) {
  return file.envelopes.size() + kRoomActions <= kMaxJournalActions && file.length + kRoomBytes <= kMaxJournalFileBytes;
}

// Offers whole files, oldest first, within the start's bound, and goes on in `target`.
RecoveredJournal offer(std::vector<JournalSource> sources, const std::filesystem::path& target) {
  RecoveredJournal recovered{target};
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  std::size_t taken = 0;
  for (; taken < sources.size(); ++taken) {
    const JournalSource& file = sources[taken];
    if (taken > 0 && (count + file.envelopes.size() > kMaxOfferedActions || bytes + file.length > kMaxOfferedBytes)) break;
    count += file.envelopes.size();
    bytes += file.length;
    recovered.files.push_back(PendingFile{file.path, file.envelopes.size()});
    recovered.envelopes.insert(recovered.envelopes.end(), file.envelopes.begin(), file.envelopes.end());
  }
  if (taken == sources.size() && (sources.empty() || sources.back().path != target))
    recovered.files.push_back(PendingFile{target, 0});
  for (const JournalSource& file : sources) {
    if (file.path != target) continue;
    recovered.recorded_bytes = file.length;
    recovered.recorded_count = file.envelopes.size();
  }
  return recovered;
}

}  // namespace

RecoveredJournal recover_journal(const std::filesystem::path& primary, const MakeGap& make_gap) {
  remove_leftover_rewrites(primary);
  settle_spread_writes(primary.parent_path());
  GapWriter gaps(make_gap);
  PrimaryFile read = read_primary(primary);
  const std::vector<json> copied = read.faulty ? read.faulty->envelopes : std::vector<json>{};
  std::vector<JournalSource> sources = recovery_sources(recovery_paths(primary.parent_path()), copied, gaps);

  // The journal file alone: the journal goes on in it, full or not.
  if (read.sound && sources.empty()) {
    RecoveredJournal recovered = offer({*read.sound}, primary);
    recovered.made_gap = gaps.made_any();
    return recovered;
  }
  if (read.sound) {
    if (auto moved = move_behind(primary, std::move(*read.sound))) sources.push_back(std::move(*moved));
  }
  std::optional<std::filesystem::path> target;
  std::vector<json> unwritten;
  std::string write_fault;
  std::optional<std::filesystem::path> kept;
  if (!read.sound) {
    const CarriedOver shown = carried_over(primary, sources, read.faulty, read.tag);
    kept = shown.file;
    if (!shown.shown) {
      CarryOver carried = carry_over(primary, read.faulty, read.tag, gaps);
      for (JournalSource& file : carried.written) sources.push_back(std::move(file));
      kept = carried.first;
      write_fault = std::move(carried.write_fault);
      unwritten = std::move(carried.unwritten);
      if (!unwritten.empty()) target = carried.first;
    }
  }
  order_oldest_first(sources);
  if (read.faulty && unwritten.empty() && !sources.empty() && kept == sources.back().path) {
    unwritten = carry_copies_ahead_of_their_gap(sources.back(), *read.faulty, gaps);
    if (!unwritten.empty()) target = sources.back().path;
  }
  if (!target) target = !sources.empty() && has_room(sources.back()) ? sources.back().path : new_recovery_path(primary);

  RecoveredJournal recovered = offer(std::move(sources), *target);
  recovered.unwritten = std::move(unwritten);
  recovered.write_fault = std::move(write_fault);
  recovered.kept_when_emptied = kept;
  recovered.made_gap = gaps.made_any();
  return recovered;
}

}  // namespace quenlark
