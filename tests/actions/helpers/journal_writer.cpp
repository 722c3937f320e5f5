// A journal writer for the crash test, which kills it at random moments.
//
//   journal_writer record JOURNAL NOTES FIRST
//     opens the journal, then records actions numbered from FIRST on and commits them in
//     deliveries, for ever; after each success it appends a note: "r N" once action N is
//     recorded, "d N..." before the delivery holding those actions is committed and "c N..."
//     once it is. A kill between the two leaves a delivery whose commit may or may not have
//     landed.
//   journal_writer dump JOURNAL
//     opens the journal as a start does and prints the numbers of the actions it holds, in order.
//   journal_writer list JOURNAL
//     the same, one line per action it holds: the probe's number, or "gap" for a collection gap.
//   journal_writer run JOURNAL NUMBER
//     a run whose runtime acknowledges everything: lists what the start offers as `list` does,
//     commits it, then records probe NUMBER and prints "recorded" or "refused"; then "aside NAME"
//     for each file the start set aside.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "actions/action_journal.h"
#include "core/clock.h"

using namespace quenlark;

namespace {

constexpr std::string_view probe_prefix = "probe_";
constexpr std::uint64_t actions_per_delivery = 7;

// One write per note, so a kill leaves whole notes only.
void note(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

std::string probe_stage(std::uint64_t number) { return std::string(probe_prefix) + std::to_string(number); }

// The number of one of our probes; the journal also holds actions of its own, such as gaps.
std::optional<std::string> probe_number(const json& action) {
  const json* body = find_member(action, "body");
  const json* stage = body == nullptr ? nullptr : find_member(*body, "stage");
  if (stage == nullptr || !stage->is_string()) return std::nullopt;
  const auto& text = stage->get_ref<const std::string&>();
  if (text.rfind(probe_prefix, 0) != 0) return std::nullopt;
  return text.substr(probe_prefix.size());
}

int record_for_ever(ActionJournal& journal, const Clock& clock, int notes, std::uint64_t number) {
  while (true) {
    for (std::uint64_t i = 0; i < actions_per_delivery; ++i, ++number) {
      auto recorded = record_action(journal, clock, "runtime.startup.phase", json{{"stage", probe_stage(number)}});
      if (!recorded || !*recorded) return 4;
      note(notes, "r " + std::to_string(number) + "\n");
    }
    auto batches = next_action_batches(journal);
    if (!batches) return 5;
    std::string numbers;
    for (const ActionBatch& batch : *batches)
      for (const json& action : batch.actions)
        if (auto number = probe_number(action)) numbers += " " + *number;
    note(notes, "d" + numbers + "\n");
    for (const ActionBatch& batch : *batches)
      if (!commit_action_batch(journal, batch.batch_id)) return 6;
    note(notes, "c" + numbers + "\n");
  }
}

void print_loaded(ActionJournal& journal) {
  auto state = journal.state.lock();
  for (const json& action : state->pending)
    if (auto number = probe_number(action)) std::printf("%s\n", number->c_str());
}

void list_loaded(ActionJournal& journal) {
  auto state = journal.state.lock();
  for (const json& action : state->pending) {
    if (auto number = probe_number(action)) {
      std::printf("%s\n", number->c_str());
      continue;
    }
    const json* type = find_member(action, "type");
    std::printf("%s\n", type != nullptr && *type == "runtime.collection.gap" ? "gap" : "other");
  }
}

int run_once(ActionJournal& journal, const Clock& clock, std::uint64_t number) {
  auto batches = next_action_batches(journal);
  if (!batches) return 5;
  list_loaded(journal);
  for (const ActionBatch& batch : *batches)
    if (!commit_action_batch(journal, batch.batch_id)) return 6;
  auto recorded = record_action(journal, clock, "runtime.startup.phase", json{{"stage", probe_stage(number)}});
  if (!recorded) return 4;
  std::printf("%s\n", *recorded ? "recorded" : "refused");
  for (const auto& path : journal.state.lock()->set_aside) std::printf("aside %s\n", path.filename().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  SystemClock clock;
  ActionJournal journal;
  if (!open_action_journal(journal, argv[2], clock)) return 1;
  if (mode == "dump") {
    print_loaded(journal);
    return 0;
  }
  if (mode == "list") {
    list_loaded(journal);
    return 0;
  }
  if (mode == "run" && argc == 4) return run_once(journal, clock, std::strtoull(argv[3], nullptr, 10));
  if (mode != "record" || argc != 5) return 2;
  const int notes = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (notes < 0) return 1;
  return record_for_ever(journal, clock, notes, std::strtoull(argv[4], nullptr, 10));
}
