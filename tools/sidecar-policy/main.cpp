// Measures the packaged runtime beside the host and writes the compiled-in sidecar policy as a
// C++ source. It uses the host's own measurement code, so the host's check at launch and the
// values pinned here can never disagree about what was measured.
//
//   quenlark-sidecar-policy <directory of the packaged runtime> <output source>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "core/files.h"
#include "platform/file_attributes.h"
#include "runtime/artifact_measurement.h"
#include "runtime/runtime_identity.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlark;

Result<RuntimeSidecarPolicy> measure_policy(const fs::path& base) {
  const fs::path executable = base / kRuntimeExecutableName;
  const auto attributes = platform::own_file_attributes(executable);
  if (!attributes || attributes->kind != platform::FileKind::regular)
    return fail("the runtime executable is missing: " + executable.string());
  auto executable_digest = hash_runtime_artifact(executable);
  if (!executable_digest) return fail(executable_digest.error());
  auto manifest_digest =
      hash_runtime_artifact(base / kRuntimeManifestDirectoryName / kRuntimeManifestName);
  if (!manifest_digest) return fail(manifest_digest.error());
  constexpr auto unbounded = std::numeric_limits<std::uint64_t>::max();
  auto tree = measure_support_tree({RuntimeSupportRoot{"", base / kRuntimeSupportDirectoryName}},
                                   unbounded, unbounded);
  if (!tree) return fail(tree.error());
  if (tree->entry_count == 0 || tree->byte_total == 0)
    return fail("the runtime support directory holds nothing to pin");

  return RuntimeSidecarPolicy{
      .contract = std::string(kSidecarPolicyContract),
      .emergency_disabled = false,
      .executable_bytes = attributes->size,
      .executable_sha256 = std::move(*executable_digest),
      .runtime_id = std::string(kRuntimeId),
      .runtime_manifest_sha256 = std::move(*manifest_digest),
      .runtime_version = std::string(kRuntimeVersion),
      .support_bytes = tree->byte_total,
      .support_file_count = tree->entry_count,
      .support_tree_sha256 = std::move(tree->support_tree_sha256),
      .target_triple = std::string(kRuntimeTargetTriple),
  };
}

// A C++ string literal holding exactly `text`, one source line per policy line.
std::string cpp_literal(const std::string& text) {
  std::string literal = "\"";
  for (const char c : text) {
    if (c == '\n') {
      literal += "\\n\"\n    \"";
    } else if (c == '\r') {
      literal += "\\r";
    } else if (c == '"' || c == '\\') {
      literal += '\\';
      literal += c;
    } else if (c >= 0x20 && c < 0x7F) {
      literal += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
      literal += escaped;
    }
  }
  return literal + "\"";
}

std::string policy_source(const std::string& policy_text) {
  return "// Made by quenlark-sidecar-policy from the packaged runtime. Do not edit.\n"
         "#include \"runtime/sidecar_policy.h\"\n\n"
         "namespace quenlark {\n\n"
         "std::string_view packaged_sidecar_policy_text() {\n"
         "  static constexpr char text[] =\n    " +
         cpp_literal(policy_text) +
         ";\n"
         "  return {text, sizeof text - 1};\n"
         "}\n\n"
         "}  // namespace quenlark\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: quenlark-sidecar-policy <runtime directory> <output source>\n", stderr);
    return 2;
  }
  auto policy = measure_policy(argv[1]);
  if (!policy) {
    std::fprintf(stderr, "quenlark-sidecar-policy: %s\n", policy.error().c_str());
    return 1;
  }
  const fs::path output = argv[2];
  std::error_code error;
  fs::create_directories(output.parent_path(), error);
  const auto written = replace_file(output, output.string() + ".tmp",
                                    policy_source(write_runtime_sidecar_policy(*policy)));
  if (!written) {
    std::fprintf(stderr, "quenlark-sidecar-policy: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
