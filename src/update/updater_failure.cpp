/*
 * Maps each updater failure kind to the lower-case token that tests and diagnostics use, spelled
 * like the enumerator itself.
 */
#include "update/updater_failure.h"

namespace quenlark {

// There is one case per enumerator, so a new kind that lacks a case here falls through to the
// final return and is reported as "other".
std::string_view failure_kind_token(UpdaterFailureKind kind) {
  switch (kind) {
    case UpdaterFailureKind::no_endpoints: return "no_endpoints";
    case UpdaterFailureKind::version_unreadable: return "version_unreadable";
    case UpdaterFailureKind::release_document_unreadable: return "release_document_unreadable";
    case UpdaterFailureKind::unsupported_architecture: return "unsupported_architecture";
    case UpdaterFailureKind::unsupported_operating_system: return "unsupported_operating_system";
    case UpdaterFailureKind::url_unreadable: return "url_unreadable";
    case UpdaterFailureKind::platform_entry_missing: return "platform_entry_missing";
    case UpdaterFailureKind::fallback_platform_entries_missing: return "fallback_platform_entries_missing";
    case UpdaterFailureKind::insecure_endpoint: return "insecure_endpoint";
    case UpdaterFailureKind::transport_failure: return "transport_failure";
    case UpdaterFailureKind::download_failure: return "download_failure";
    case UpdaterFailureKind::signature_rejected: return "signature_rejected";
    case UpdaterFailureKind::signature_undecodable: return "signature_undecodable";
    case UpdaterFailureKind::invalid_package_format: return "invalid_package_format";
    case UpdaterFailureKind::other: return "other";
  }
  // Only a value outside the named enumerators, such as one cast from an integer, gets here; it
  // reads as "other", never as an empty view.
  return "other";
}

}  // namespace quenlark
