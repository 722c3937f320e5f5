#include "diagnostics/proof_path.h"

#include <system_error>

namespace quenlark {

Result<std::filesystem::path> check_proof_path(std::string_view value, const ProofPathErrors& errors) {
  const std::filesystem::path path(value);
  if (!path.is_absolute()) return fail(errors.not_absolute);
  // A trailing separator does not make a name of its own: "/a/b/" lies in "/a", and "/" or
  // "//" lie in nothing.
  const std::size_t last = value.find_last_not_of('/');
  if (last == std::string_view::npos) return fail(errors.no_parent);
  const std::filesystem::path parent = std::filesystem::path(value.substr(0, last + 1)).parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(parent, error)) return fail(errors.no_directory);
  return path;
}

}  // namespace quenlark
