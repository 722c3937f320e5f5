#pragma once

#include <string_view>

namespace quenlark {

// The one runtime this host launches. These are fixed in the host on purpose: a policy that
// names another runtime, version or platform is denied, whatever else it pins.
inline constexpr std::string_view kRuntimeId = "quenlark-runtime";
inline constexpr std::string_view kRuntimeVersion = "0.2.0-preview.31";

// The platform the host and its runtime are built for, named as a target triple. The host and
// the policy generator are built by the same compiler, so both see the same text.
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
inline constexpr std::string_view kRuntimeTargetTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__) && defined(__GLIBC__)
inline constexpr std::string_view kRuntimeTargetTriple = "aarch64-unknown-linux-gnu";
#else
#error "the runtime's target triple is not known for this platform"
#endif

// File names of the packaged runtime beside the host's executable.
inline constexpr std::string_view kRuntimeExecutableName = "quenlark-runtime";
inline constexpr std::string_view kRuntimeSupportDirectoryName = "quenlark-runtime-lib";
inline constexpr std::string_view kRuntimeManifestDirectoryName = "runtime";
inline constexpr std::string_view kRuntimeManifestName = "manifest.json";

}  // namespace quenlark
