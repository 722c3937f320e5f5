/*
 * Checks that a downloaded package looks like a program or a script, writes it as a new executable
 * into a fresh private directory under the given parent, and starts it detached. write_installer
 * creates the directory and calls write_program, which creates the file exclusively, writes every
 * byte and syncs the data. Any failure after the directory exists removes the whole directory. The
 * format check runs before anything touches the disk, and the empty-parent check runs before a
 * directory is made.
 */
#include "update/installer_start.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>
#include <string_view>

#include "core/files.h"

namespace quenlark {
namespace {

// Compares each prefix character, taken as an unsigned byte, with the package's leading bytes; a
// package shorter than the prefix never matches.
bool starts_with(const Bytes& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char expected, std::uint8_t byte) { return static_cast<std::uint8_t>(expected) == byte; });
}

Status write_program(const std::filesystem::path& installer, const Bytes& package) {
  // O_EXCL and O_NOFOLLOW make the open fail if anything, a link included, already sits at the
  // path, so only a file this call created is written; mode 0700 leaves it executable by the owner
  // alone.
  auto file = open_file(installer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
  if (!file) return fail(file.error());
  const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
  if (auto written = write_all(file->get(), bytes); !written) return written;
  // Success needs the bytes to reach storage, not only the write calls to finish.
  return sync_data(file->get());
}

// An installer that never ran is of no use to anyone: its file and its directory go, so a full
// disk is not left fuller by the part that did fit.
void remove_installer(const std::filesystem::path& installer) {
  std::error_code ignored;
  // Removes the installer's parent, which is the private directory made by write_installer, with
  // everything in it; errors are dropped because this runs only on a path that is already failing.
  std::filesystem::remove_all(installer.parent_path(), ignored);
}

UpdaterResult<std::filesystem::path> write_installer(const std::filesystem::path& parent, const Bytes& package) {
  auto directory = make_private_directory(parent, "installer-");
  if (!directory) return updater_failure(UpdaterFailureKind::other, directory.error());
  const std::filesystem::path installer = *directory / kInstallerFileName;
  if (auto written = write_program(installer, package); !written) {
    // After a partial write, the directory and whatever part of the file landed are removed before
    // the failure returns.
    remove_installer(installer);
    return updater_failure(UpdaterFailureKind::other, written.error());
  }
  return installer;
}

}  // namespace

bool has_installer_format(const Bytes& package) {
  // "#!" marks an interpreter script and 0x7F followed by "ELF" marks an ELF executable; anything
  // else is refused before a byte is written.
  return starts_with(package, "#!") || starts_with(package, "\x7f" "ELF");
}

UpdaterResult<void> start_update_installer(platform::ProcessShell& processes, const std::filesystem::path& parent,
                                           const Bytes& package) {
  if (!has_installer_format(package))
    return updater_failure(UpdaterFailureKind::invalid_package_format, "the package is not a program");
  if (parent.empty()) return updater_failure(UpdaterFailureKind::other, "no directory for the installer");
  auto installer = write_installer(parent, package);
  if (!installer) return tl::unexpected(installer.error());
  // The file is closed before the start: a program still open for writing cannot run.
  if (auto started = processes.start_detached({.program = *installer, .working_directory = installer->parent_path()});
      !started) {
    // If the start fails, the written installer goes with its directory; once started, the
    // directory stays, because the running installer uses it as its working directory.
    remove_installer(*installer);
    return updater_failure(UpdaterFailureKind::other, started.error());
  }
  return {};
}

}  // namespace quenlark
