/*
 * Compares the generated text with the file already on disk and replaces it through a ".tmp" file
 * only when they differ; an unreadable existing file counts as different.
 */
#include "generated_output.h"

#include <cstdio>

#include "core/files.h"

namespace quenlark::tools {

int write_generated_source(const std::string& path, const std::string& source, const char* tool) {
  auto existing = read_file(path);
  if (existing && *existing == source) return 0;
  auto written = replace_file(path, path + ".tmp", source);
  if (!written) {
    std::fprintf(stderr, "%s: %s: %s\n", tool, path.c_str(), written.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quenlark::tools
