#include "diagnostics/proof_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/random.h"

namespace quenlark {
namespace {

// A sibling no one else names: hidden, with a random part, in the directory of `path`. Its length
// does not grow with the proof's own name, so any name the directory takes has a sibling too.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  return path.parent_path() / (".quenlark-" + random_hex(16) + ".tmp");
}

// Writes `content` to a new file that nothing else can have opened, and flushes it to the disk.
Status write_new_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  auto file = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file) return fail(file.error());
  if (auto written = write_all(file->get(), content); !written) return written;
  if (::fsync(file->get()) != 0) return fail(os_error_text(errno));
  return ok();
}

// The file that links at `path` end in, whether it exists or not, so that replacing it keeps
// the links, as writing through them would. The system's own bound on a chain of links holds.
std::filesystem::path link_target(const std::filesystem::path& path) {
  constexpr int max_links = 40;
  std::filesystem::path current = path;
  for (int followed = 0; followed < max_links; ++followed) {
    std::error_code error;
    if (!std::filesystem::is_symlink(current, error)) return current;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

}  // namespace

Result<std::optional<std::string>> read_existing_proof(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::optional<std::string>();
  auto file = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return fail(file.error());
  if (::fstat(file->get(), &status) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(status.st_mode)) return fail("the file was replaced by something that is not a regular file");
  std::string content(proof_file_max_bytes + 1, '\0');
  auto read = read_up_to(file->get(), content.data(), content.size());
  if (!read) return fail(read.error());
  if (*read > proof_file_max_bytes) return fail("the file is larger than a proof can be");
  content.resize(*read);
  return std::optional<std::string>(std::move(content));
}

Status replace_proof_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path target = link_target(path);
  const std::filesystem::path temporary = temporary_sibling(target);
  if (auto written = write_new_file(temporary, content, 0644); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (auto renamed = rename_file(temporary, target); !renamed) {
    ::unlink(temporary.c_str());
    return renamed;
  }
  return sync_directory(target.parent_path());
}

Status create_owner_only_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path temporary = temporary_sibling(path);
  Status created = write_new_file(temporary, content, 0600);
  // A hard link never replaces what is there, so the file appears whole or not at all.
  if (created && ::link(temporary.c_str(), path.c_str()) != 0) created = fail(os_error_text(errno));
  ::unlink(temporary.c_str());
  if (!created) return created;
  return sync_directory(path.parent_path());
}

}  // namespace quenlark
