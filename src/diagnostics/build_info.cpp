/*
 * Reports the source revision, the architecture chosen at compile time from predefined macros, and
 * the platform names, and gathers them into JSON objects for records; the revision is "unknown"
 * when the build defines no QUENLARK_SOURCE_REVISION.
 */
#include "diagnostics/build_info.h"

#ifndef QUENLARK_SOURCE_REVISION
#define QUENLARK_SOURCE_REVISION "unknown"
#endif

namespace quenlark {

std::string_view source_revision() { return QUENLARK_SOURCE_REVISION; }

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

json build_info() {
  return json{{"commit", source_revision()}, {"version", host_version}};
}

json platform_info() {
  return json{{"arch", build_architecture()}, {"os", platform_os}, {"webview", platform_webview}};
}

}  // namespace quenlark
