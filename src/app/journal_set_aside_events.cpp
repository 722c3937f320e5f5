#include "app/journal_set_aside_events.h"

#include <string>
#include <vector>

#include "diagnostics/diagnostics_store.h"

namespace quenlark {
namespace {

// The file's name as a diagnostics token: the journal names its files with lower-case letters,
// digits, hyphens and a point, so only those two need another character.
std::string name_as_token(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  for (char& character : name)
    if (character == '-' || character == '.') character = '_';
  return name;
}

}  // namespace

void record_journal_files_set_aside(App& app) {
  std::vector<std::filesystem::path> set_aside;
  {
    auto state = app.desktop().action_journal.state.lock();
    if (state.poisoned()) return;
    set_aside = state->set_aside;
  }
  for (const std::filesystem::path& path : set_aside)
    record_diagnostic_event(app.desktop().diagnostics_store, "actions", "recovery_file", "set_aside",
                            json{{"file", name_as_token(path)}});
}

}  // namespace quenlark
