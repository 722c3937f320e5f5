#pragma once

#include <string>

namespace quenlark::tools {

// Writes a generated source file, leaving an unchanged one alone so the host does not rebuild
// it; reports a failure on standard error under the tool's name. Returns the exit code.
int write_generated_source(const std::string& path, const std::string& source, const char* tool);

}  // namespace quenlark::tools
