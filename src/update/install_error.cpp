/*
 * Maps an updater failure to one fixed sentence for the page. Any kind without its own case gets
 * the generic install sentence.
 */
#include "update/install_error.h"

namespace quenlark {

std::string install_error_text(const UpdaterFailure& failure) {
  switch (failure.kind) {
    case UpdaterFailureKind::no_endpoints:
      return "This build does not have an update channel.";
    case UpdaterFailureKind::transport_failure:
      // A failure that is both reads as the missing connection.
      if (failure.connection_failure) return "Quenlark could not reach the update service.";
      // A timeout is reported only when the connection itself did not fail.
      if (failure.timed_out) return kUpdateServiceTooSlow;
      return "Quenlark could not install the update.";
    case UpdaterFailureKind::download_failure:
      return "The update download was interrupted.";
    case UpdaterFailureKind::signature_rejected:
    case UpdaterFailureKind::signature_undecodable:
    case UpdaterFailureKind::invalid_package_format:
      return kUpdateNotVerified;
    default:
      return "Quenlark could not install the update.";
  }
}

}  // namespace quenlark
