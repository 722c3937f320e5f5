#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/guarded.h"
#include "platform/https_client.h"
#include "shared/app_settings.h"
#include "update/update_client.h"
#include "update/updater_failure.h"

namespace quenlark {

class App;

// Everything a build of the update client reads.
struct UpdaterEnvironment {
  UpdaterSettings settings;
  std::string running_version;
  std::string installer_kind;
  // The application's roaming directory, where the installation id lives.
  std::filesystem::path application_directory;
  GuardedSection& installation_id_lock;
  platform::HttpsClient* https = nullptr;
  std::function<std::optional<std::string>()> system_version;
};

struct UpdaterBuildError {
  enum class Kind { installation_id_unavailable, updater_failure };
  Kind kind = Kind::installation_id_unavailable;
  UpdaterFailure failure;  // for `updater_failure`
};

// A client for one update operation: the installation id loaded, repaired or created under the
// installation id lock, and sent with the operating-system text on every request.
tl::expected<UpdateClient, UpdaterBuildError> build_updater(const UpdaterEnvironment& environment,
                                                            std::optional<std::chrono::milliseconds> timeout);

// The host's own environment: its update service (or the one a test put in its place), its
// version, its roaming directory and its HTTPS client.
UpdaterEnvironment updater_environment(App& app);

}  // namespace quenlark
