// The action journal file as a crash may leave it: what loads, written again as frames, loads
// as the same actions.
#include "actions/journal_load.h"
#include "fuzz_support.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch_directory() / "native-recovery.bin";
  fuzz::write_bytes(file, fuzz::as_text(data, size));
  const auto loaded = load_journal_file(file);
  if (!loaded) return 0;
  fuzz::require(loaded->frames_length <= loaded->file_length, "the frames lie inside the file");
  const auto frames = encode_envelope_frames(loaded->envelopes);
  if (!frames) return 0;  // the writer's own limits may be tighter than the reader's
  fuzz::write_bytes(file, *frames);
  const auto again = load_journal_file(file);
  fuzz::require(again.has_value(), "written frames load");
  fuzz::require(again->envelopes == loaded->envelopes, "written frames load as the same actions");
  fuzz::require(again->frames_length == frames->size(), "written frames are whole");
  return 0;
}
