#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quenlark {

// The sentences a proof gives for a path it cannot write to.
struct ProofPathErrors {
  const char* not_absolute;
  const char* no_parent;
  const char* no_directory;
};

// The path a harness named for a proof, once it is absolute, names something below the root
// and sits in an existing directory (links followed).
Result<std::filesystem::path> check_proof_path(std::string_view value, const ProofPathErrors& errors);

}  // namespace quenlark
