// The stored installation id as a damaged disk may leave it: the load always ends with a valid
// id, which the next load keeps.
#include "fuzz_support.h"
#include "update/installation_id.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto directory = fuzz::scratch_directory() / "roaming";
  std::filesystem::create_directories(directory);
  const auto file = directory / installation_id_file_name;
  fuzz::write_bytes(file, fuzz::as_text(data, size));
  const auto id = load_installation_id(directory);
  fuzz::require(id.has_value(), "a regular file always yields an id");
  fuzz::require(is_valid_installation_id(*id), "the id is valid");
  fuzz::require(load_installation_id(directory) == id, "the id is kept once loaded");
  return 0;
}
