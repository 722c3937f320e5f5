#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quenlark {

// The roles by which the update client's failures are told apart; the check and the install
// each map them to their own outcome.
enum class UpdaterFailureKind {
  no_endpoints,
  version_unreadable,
  release_document_unreadable,
  unsupported_architecture,
  unsupported_operating_system,
  url_unreadable,
  platform_entry_missing,
  fallback_platform_entries_missing,
  insecure_endpoint,
  transport_failure,
  download_failure,
  signature_rejected,
  signature_undecodable,
  invalid_package_format,
  other,
};

struct UpdaterFailure {
  UpdaterFailureKind kind = UpdaterFailureKind::other;
  // Only for a transport failure: no connection could be established, or the request ran out
  // of time. Both may be set; readers that care test the connection first.
  bool connection_failure = false;
  bool timed_out = false;
  // The cause in the client's own words, for diagnostics and tests; never shown to a user.
  std::string detail;
};

template <class T>
using UpdaterResult = tl::expected<T, UpdaterFailure>;

inline tl::unexpected<UpdaterFailure> updater_failure(UpdaterFailureKind kind, std::string detail = {}) {
  return tl::unexpected<UpdaterFailure>(UpdaterFailure{.kind = kind, .detail = std::move(detail)});
}

// A lower-case token naming the kind, as tests and diagnostics spell it.
std::string_view failure_kind_token(UpdaterFailureKind kind);

}  // namespace quenlark
