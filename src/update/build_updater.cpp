/*
 * Builds the update client used for one update operation, together with the environment it reads
 * from. build_updater checks for an HTTPS client, creates the builder, sets the version rule and
 * then adds two headers: the installation id, which is settled on disk under the installation id
 * lock, and the operating-system text. Any builder error comes back as an updater failure. A
 * missing id comes back as the separate id-unavailable kind, with no detail. updater_environment
 * takes its values from the App, and a test override of the updater settings replaces the
 * configured ones.
 */
#include "update/build_updater.h"

#include <system_error>

#include "context/product_info.h"
#include "platform/system_version.h"
#include "shared/app.h"
#include "shared/maker_settings.h"
#include "update/installation_id.h"
#include "update/os_version_text.h"
#include "update/version_rule.h"

namespace quenlark {
namespace {

constexpr std::string_view install_id_header = "x-quenlark-install-id";
constexpr std::string_view os_version_header = "x-quenlark-os-version";

// A default error has the installation_id_unavailable kind and an empty failure.
tl::unexpected<UpdaterBuildError> id_unavailable() {
  return tl::unexpected<UpdaterBuildError>(UpdaterBuildError{});
}

tl::unexpected<UpdaterBuildError> refused(UpdaterFailure failure) {
  return tl::unexpected<UpdaterBuildError>(
      UpdaterBuildError{.kind = UpdaterBuildError::Kind::updater_failure, .failure = std::move(failure)});
}

// The id settled under the lock; nothing when any step of it failed.
std::optional<std::string> settle_installation_id(const UpdaterEnvironment& environment) {
  const std::filesystem::path& directory = environment.application_directory;
  if (directory.empty()) return std::nullopt;
  std::error_code error;
  // The directory is created before the lock is taken, so loading the id can write its files
  // there.
  std::filesystem::create_directories(directory, error);
  if (error) return std::nullopt;
  // The lock stays held until this function returns, so loading or creating the id in this process
  // never overlaps with another build.
  auto lock = environment.installation_id_lock.lock();
  if (lock.poisoned()) return std::nullopt;
  auto id = load_installation_id(directory);
  if (!id) return std::nullopt;
  return *std::move(id);
}

}  // namespace

tl::expected<UpdateClient, UpdaterBuildError> build_updater(const UpdaterEnvironment& environment,
                                                            std::optional<std::chrono::milliseconds> timeout) {
  // This is checked first because the builder is handed a reference to the client.
  if (environment.https == nullptr)
    return refused({.kind = UpdaterFailureKind::other, .detail = "the host has no HTTPS client"});
  auto builder = UpdateClientBuilder::create(environment.settings, environment.running_version,
                                             environment.installer_kind, *environment.https);
  if (!builder) return refused(builder.error());
  builder->set_version_rule(is_newer_release);

  const std::optional<std::string> id = settle_installation_id(environment);
  if (!id) return id_unavailable();
  if (auto added = builder->add_header(std::string(install_id_header), *id); !added) return refused(added.error());

  // Without a system-version function, os_version_text receives nullopt.
  const std::string os_text =
      os_version_text(environment.system_version ? environment.system_version() : std::nullopt);
  if (auto added = builder->add_header(std::string(os_version_header), os_text); !added) return refused(added.error());

  // Without a timeout, the builder keeps its own default.
  if (timeout) builder->set_timeout(*timeout);
  auto client = std::move(*builder).build();
  if (!client) return refused(client.error());
  return *std::move(client);
}

UpdaterEnvironment updater_environment(App& app) {
  const auto& replaced = app.updater_settings_override();
  return UpdaterEnvironment{
      .settings = replaced ? *replaced : build_updater_settings(configured_update_hosts(), maker::update_public_key),
      .running_version = std::string(product_version_text),
      .installer_kind = std::string(installer_kind),
      .application_directory = app.folders().roaming_data,
      .installation_id_lock = app.desktop().installation_id_lock,
      .https = app.https_client(),
      .system_version = platform::system_version_text};
}

}  // namespace quenlark
