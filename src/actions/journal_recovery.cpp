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

// How much one start reads and offers at most: two full files, so that a full file never keeps
// the files behind it from being offered at all, and the memory and time of a start stay bounded
// however many files a folder holds (hosts before this one let them pile up).
constexpr std::size_t kMaxOfferedActions = 2 * kMaxJournalActions;
constexpr std::uint64_t kMaxOfferedBytes = 2 * kMaxLoadedFileBytes;

// What the journal counts as held beside a run that has no file to go on in: as much as it may
// hold, so that no frame fits.
constexpr std::uint64_t kNoRoomAtAll = kMaxJournalFileBytes;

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
std::vector<JournalSource> replace_by_salvage(const std::filesystem::path& damaged, Salvage salvage,
                                              std::vector<std::filesystem::path>& set_aside) {
  std::vector<JournalSource> written;
  if (!write_spread(salvage_recovery_path(damaged), std::move(salvage.actions), 1, written)) return {};
  if (!set_aside_journal_file(damaged, damaged_recovery_path(damaged))) return {};
  set_aside.push_back(damaged_recovery_path(damaged));
  return written;
}

// A file whose salvage is already there, written by a start killed before it set the file aside,
// is set aside now, before any file is read: the salvage stands for it, and wherever a start's
// bound falls between the two, the file must never be salvaged, and its actions offered, again.
void set_aside_salvaged_files(const std::filesystem::path& directory, std::vector<std::filesystem::path>& set_aside) {
  std::vector<std::filesystem::path> salvaged;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::filesystem::path& path = entry.path();
    if (is_recovery_file_name(path.filename().string()) && is_journal_file(salvage_recovery_path(path)))
      salvaged.push_back(path);
  }
  for (const auto& path : salvaged)
    if (set_aside_journal_file(path, damaged_recovery_path(path))) set_aside.push_back(damaged_recovery_path(path));
}

// What one recovery file gives, in order. A recovery file is the host's own continuation of the
// journal, so the torn tail of an append to it that a power loss caught in flight is cut off: the
// actions acknowledged before it stay owed. A recovery file with damage is never cut or
// rewritten: its salvage replaces it. So does a copy of its sound frames when its tail cannot be
// cut (the file belongs to another user, left by a run under sudo), with no gap, as nothing owed
// is lost: kept in its place, the file would hold the files behind it back at every start.
// Nothing from a file that is no journal file (unreadable, oversized, foreign). Absent when the
// file's actions cannot be taken now (its salvage not written): they wait, with every file
// behind them.
std::optional<std::vector<JournalSource>> sources_of(const std::filesystem::path& path, const std::vector<json>& copied,
                                                     GapWriter& gaps, std::vector<std::filesystem::path>& set_aside) {
  auto loaded = load_journal_file(path);
  if (!loaded) return std::vector<JournalSource>{};
  treat_unsound_whole_as_damage(*loaded);
  Salvage salvage = salvage_journal_file(*loaded, copied, gaps);
  if (!salvage.damaged) {
    if (auto source = keep_sound_file(path, std::move(*loaded))) return std::vector<JournalSource>{std::move(*source)};
  }
  std::vector<JournalSource> written = replace_by_salvage(path, std::move(salvage), set_aside);
  if (written.empty()) return std::nullopt;
  return written;
}

// Sorts after the time of any action: a file of an earlier host whose first frame is unsound
// starts, once salvaged, with a gap made now.
constexpr std::string_view kAfterEveryTime = "~";

// The time a file of an earlier host was first recorded in, from its first frame alone.
std::string first_recorded(const std::filesystem::path& path) {
  if (file_length_or_zero(path) == 0) return {};
  const auto first = load_first_action(path);
  if (!first) return std::string(kAfterEveryTime);
  const json* time = find_member(*first, "client_time");
  return time == nullptr ? std::string() : as_text(*time).value_or("");
}

// The order of the journal's files: their places, read from their names, and for files of
// earlier hosts, which have none and come first, the time their first action was recorded.
struct FileOrder {
  bool placed = false;
  RecoveryPlace place;
  std::string first_recorded;
  std::string name;
  auto operator<=>(const FileOrder&) const = default;
};

FileOrder order_of(const std::filesystem::path& path) {
  FileOrder order;
  const auto place = place_of(path);
  order.placed = place.has_value();
  if (place) order.place = *place;
  if (!order.placed) order.first_recorded = first_recorded(path);
  order.name = path.filename().string();
  return order;
}

std::vector<std::filesystem::path> recovery_paths_oldest_first(const std::filesystem::path& directory) {
  std::vector<std::pair<FileOrder, std::filesystem::path>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    if (is_recovery_file_name(entry.path().filename().string()) && is_journal_file(entry.path()))
      found.emplace_back(order_of(entry.path()), entry.path());
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> paths;
  for (auto& [order, path] : found) paths.push_back(std::move(path));
  return paths;
}

// What a start takes of the journal's files: whole files, oldest first, as long as they fit its
// bound. The first file that does not, and every file behind it, wait unread for a later start,
// which offers them; meanwhile they count by their size towards the journal's limit.
class Offer {
 public:
  bool has_room_for(std::size_t count, std::uint64_t bytes) const {
    return taken_.empty() || (count_ + count <= kMaxOfferedActions && bytes_ + bytes <= kMaxOfferedBytes);
  }

  void take(JournalSource file) {
    newest_ = file.path;
    if (waits_ || !has_room_for(file.envelopes.size(), file.length)) {
      waits_ = true;
      left_.push_back(PendingFile{file.path, file.envelopes.size(), file.length});
      return;
    }
    count_ += file.envelopes.size();
    bytes_ += file.length;
    taken_.push_back(std::move(file));
  }
  void wait() { waits_ = true; }
  // Files this start does not read: the newest file is known again only once one is taken behind them.
  void leave_unread(std::vector<std::filesystem::path> paths) {
    if (paths.empty()) return;
    waits_ = true;
    newest_.reset();
    unread_ = std::move(paths);
  }

  bool waits() const { return waits_; }
  std::vector<JournalSource>& taken() { return taken_; }
  // The files this start wrote or moved and then could not take.
  const std::vector<PendingFile>& left() const { return left_; }
  const std::vector<std::filesystem::path>& unread() const { return unread_; }
  // The file behind every other when this start knows where its frames end, taken or not.
  const std::optional<std::filesystem::path>& newest() const { return newest_; }

 private:
  std::vector<JournalSource> taken_;
  std::vector<PendingFile> left_;
  std::vector<std::filesystem::path> unread_;
  std::optional<std::filesystem::path> newest_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
  bool waits_ = false;
};

// Takes the recovery files oldest first, reading each only when the ones before it were taken.
void take_recovery_files(const std::filesystem::path& directory, const std::vector<json>& copied, GapWriter& gaps,
                         std::vector<std::filesystem::path>& set_aside, Offer& offer) {
  const std::vector<std::filesystem::path> paths = recovery_paths_oldest_first(directory);
  std::size_t next = 0;
  for (; next < paths.size() && !offer.waits(); ++next) {
    // A file of at least one action, as long as the file is: it waits unread if that cannot fit.
    if (!offer.has_room_for(1, file_length_or_zero(paths[next]))) break;
    auto sources = sources_of(paths[next], copied, gaps, set_aside);
    if (!sources) break;
    for (JournalSource& source : *sources) offer.take(std::move(source));
  }
  offer.leave_unread(std::vector<std::filesystem::path>(paths.begin() + static_cast<std::ptrdiff_t>(next), paths.end()));
}

// A sound journal file beside recovery files takes a place behind them all, unchanged, in one
// rename; an empty one is dropped; one that cannot move waits where it is, the newest file.
void move_behind(const std::filesystem::path& primary, JournalSource sound, Offer& offer) {
  if (!is_journal_file(primary)) return;
  if (sound.envelopes.empty()) {
    (void)remove_journal_file(primary);
    return;
  }
  const auto moved = new_recovery_path(primary);
  if (!moved || !set_aside_journal_file(primary, *moved)) {
    offer.wait();
  } else {
    sound.path = *moved;
  }
  offer.take(std::move(sound));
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
CarryOver carry_over(const std::filesystem::path& first, const std::optional<LoadedJournalFile>& faulty,
                     GapWriter& gaps) {
  Salvage salvage;
  if (faulty) salvage = salvage_journal_file(*faulty, {}, gaps);
  // The end of the file was lost, or all of it: the gap stands behind what was kept.
  if (!faulty || faulty->torn_tail || salvage.actions.empty()) gaps.append_to(salvage.actions);
  CarryOver carried{first};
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

// The files taken, the file the journal goes on in (its actions pending when this start took
// every file), and what the journal holds beyond both: the files left for a later start, and
// `held_back` more bytes (a journal file whose frames wait to be carried over). Without a file to
// go on in, there is no room for a run's action at all.
RecoveredJournal recovered_from(Offer& offer, const std::optional<std::filesystem::path>& target,
                                const std::filesystem::path& primary, std::uint64_t held_back) {
  RecoveredJournal recovered{target.value_or(primary)};
  for (JournalSource& file : offer.taken()) {
    recovered.files.push_back(PendingFile{file.path, file.envelopes.size(), file.length});
    std::move(file.envelopes.begin(), file.envelopes.end(), std::back_inserter(recovered.envelopes));
  }
  if (target && !offer.waits() && (recovered.files.empty() || recovered.files.back().path != *target))
    recovered.files.push_back(PendingFile{*target, 0, 0});
  std::vector<PendingFile> known = recovered.files;
  known.insert(known.end(), offer.left().begin(), offer.left().end());
  for (const PendingFile& file : known) {
    if (file.path != recovered.path) continue;
    recovered.recorded_bytes = file.bytes;
    recovered.recorded_count = file.count;
  }
  recovered.unread_bytes = held_back;
  for (const PendingFile& file : offer.left())
    if (file.path != recovered.path) recovered.unread_bytes += file.bytes;
  for (const std::filesystem::path& path : offer.unread()) recovered.unread_bytes += file_length_or_zero(path);
  if (!target) recovered.unread_bytes = kNoRoomAtAll;
  return recovered;
}

}  // namespace

RecoveredJournal recover_journal(const std::filesystem::path& primary, const MakeGap& make_gap) {
  remove_leftover_rewrites(primary);
  settle_spread_writes(primary.parent_path());
  std::vector<std::filesystem::path> set_aside;
  set_aside_salvaged_files(primary.parent_path(), set_aside);
  GapWriter gaps(make_gap);
  PrimaryFile read = read_primary(primary);
  const std::vector<json> copied = read.faulty ? read.faulty->envelopes : std::vector<json>{};
  Offer offer;
  take_recovery_files(primary.parent_path(), copied, gaps, set_aside, offer);
  std::vector<JournalSource>& sources = offer.taken();

  // The journal file alone: the journal goes on in it, full or not.
  if (read.sound && sources.empty() && !offer.waits()) {
    offer.take(std::move(*read.sound));
    RecoveredJournal recovered = recovered_from(offer, primary, primary, 0);
    recovered.made_gap = gaps.made_any();
    recovered.set_aside = std::move(set_aside);
    return recovered;
  }
  if (read.sound) move_behind(primary, std::move(*read.sound), offer);
  std::optional<std::filesystem::path> target;
  std::vector<json> unwritten;
  std::string write_fault;
  std::optional<std::filesystem::path> kept;
  std::uint64_t held_back = 0;
  if (!read.sound) {
    const CarriedOver shown = carried_over(primary, sources, read.faulty, read.tag);
    kept = shown.file;
    // A file this start left unread shows a carry-over by its name, which a file of an earlier
    // host does not have; beside one of those, and when no name orders after the newest file,
    // the frames stay in the journal file for a later start, and count by its size meanwhile.
    const bool shown_by_names = std::all_of(offer.unread().begin(), offer.unread().end(),
                                            [](const std::filesystem::path& path) { return place_of(path).has_value(); });
    const auto first = shown.shown || !shown_by_names ? std::nullopt : new_recovery_path(primary, read.tag);
    if (!shown.shown && !first) held_back = file_length_or_zero(primary);
    if (first) {
      CarryOver carried = carry_over(*first, read.faulty, gaps);
      kept = carried.first;
      write_fault = std::move(carried.write_fault);
      unwritten = std::move(carried.unwritten);
      if (!unwritten.empty()) target = carried.first;
      for (JournalSource& file : carried.written) offer.take(std::move(file));
    }
  }
  if (read.faulty && unwritten.empty() && !sources.empty() && kept == sources.back().path) {
    unwritten = carry_copies_ahead_of_their_gap(sources.back(), *read.faulty, gaps);
    if (!unwritten.empty()) target = sources.back().path;
  }
  // The journal goes on in the newest file, or, when this start does not know where that one's
  // frames end (it waits unread), in a new file behind it.
  if (!target) target = offer.newest() ? offer.newest() : new_recovery_path(primary);

  RecoveredJournal recovered = recovered_from(offer, target, primary, held_back);
  recovered.unwritten = std::move(unwritten);
  recovered.write_fault = std::move(write_fault);
  recovered.kept_when_emptied = kept;
  recovered.made_gap = gaps.made_any();
  recovered.set_aside = std::move(set_aside);
  return recovered;
}

}  // namespace quenlark
