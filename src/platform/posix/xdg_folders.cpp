#include "platform/posix/xdg_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/files.h"

namespace quenlark::platform {
namespace {

std::optional<std::filesystem::path> absolute_value(const EnvironmentLookup& environment,
                                                    std::string_view name) {
  const auto value = environment(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

Result<std::filesystem::path> home_folder(const EnvironmentLookup& environment) {
  if (auto home = absolute_value(environment, "HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return fail("the home folder is unknown");
}

// A directory this user owns that no one else may enter or write to.
bool is_private_directory(const std::filesystem::path& folder) {
  struct stat status {};
  return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
         (status.st_mode & 077) == 0;
}

Result<std::filesystem::path> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

}  // namespace

// $XDG_RUNTIME_DIR when it is the user's own and closed to others; otherwise (it is unset for a
// user without a session) a 0700 folder of the user's own under the temporary directory. Both are
// checked, since another user who can write where the folder should be could have made it first.
Result<std::filesystem::path> private_runtime_folder(const EnvironmentLookup& environment) {
  if (auto runtime = absolute_value(environment, "XDG_RUNTIME_DIR"); runtime && is_private_directory(*runtime))
    return *runtime;
  const auto base = absolute_value(environment, "TMPDIR").value_or("/tmp");
  const auto folder = base / ("quenlark-" + std::to_string(getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  if (!is_private_directory(folder)) return fail("the private runtime folder is not the user's own");
  return folder;
}

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<Folders> xdg_folders(std::string_view identifier, const EnvironmentLookup& environment) {
  auto home = home_folder(environment);
  if (!home) return fail(home.error());
  auto runtime = private_runtime_folder(environment);
  if (!runtime) return fail(runtime.error());
  auto executable = own_executable();
  if (!executable) return fail(executable.error());

  const auto data_home = absolute_value(environment, "XDG_DATA_HOME").value_or(*home / ".local/share");
  const auto config_home = absolute_value(environment, "XDG_CONFIG_HOME").value_or(*home / ".config");
  return Folders{
      .local_data = data_home / identifier,
      .roaming_data = config_home / identifier,
      .user_runtime = *runtime,
      .executable = *executable,
  };
}

}  // namespace quenlark::platform
