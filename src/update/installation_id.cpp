/*
 * Loads, repairs or creates the installation id in a directory, using three files: stored, pending
 * and rejected. load_installation_id returns the stored id when its file is a regular file holding
 * a well-formed id. Otherwise it moves or deletes the bad file and creates a fresh id: the id is
 * written to the pending file with exclusive creation, synced, and renamed over the stored file.
 * In this program, build_updater calls it while holding the installation id lock.
 */
#include "update/installation_id.h"

#include <fcntl.h>

#include <array>
#include <system_error>

#include "core/files.h"
#include "core/random.h"
#include "core/unicode_text.h"
#include "core/white_space.h"
#include "platform/file_attributes.h"

namespace quenlark {
namespace {

using platform::FileKind;

constexpr std::string_view id_prefix = "ins-";
// The "ins-" prefix plus 32 hexadecimal digits gives 36 characters.
constexpr std::size_t id_length = 36;

struct IdFiles {
  std::filesystem::path stored;
  std::filesystem::path pending;
  std::filesystem::path rejected;
};

IdFiles id_files(const std::filesystem::path& directory) {
  return {directory / installation_id_file_name, directory / pending_installation_id_file_name,
          directory / rejected_installation_id_file_name};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Status remove_entry(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) return fail("could not delete " + path.filename().string() + ": " + error.message());
  return ok();
}

// What the stored file holds, when it holds a usable id; nothing when it must be rejected.
Result<std::optional<std::string>> read_stored_id(const std::filesystem::path& path) {
  auto file = platform::open_regular_file_for_reading(path);
  if (!file) return fail("could not open the installation id: " + file.error());
  // The buffer is one byte larger than the limit, so an oversized file shows up as a count above
  // the limit without being read whole.
  std::array<char, max_stored_installation_id_bytes + 1> buffer{};
  auto count = read_up_to(file->get(), buffer.data(), buffer.size());
  if (!count) return fail("could not read the installation id: " + count.error());
  // An oversized, non-UTF-8 or malformed file is returned as an empty optional, meaning the id is
  // rejected rather than a read error.
  if (*count > max_stored_installation_id_bytes) return std::optional<std::string>();
  const std::string_view text(buffer.data(), *count);
  if (!is_valid_utf8(text)) return std::optional<std::string>();
  // Surrounding white space is trimmed, so an id followed by a newline still counts.
  const std::string_view trimmed = trim_white_space(text);
  if (!is_valid_installation_id(trimmed)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

// Makes room for a new id: a small rejected file is kept aside for whoever looks into it later,
// a large one is not worth keeping.
Status set_aside_rejected_id(const IdFiles& files) {
  auto stored = platform::examine_own_entry(files.stored);
  if (!stored) return fail("could not examine the rejected id: " + stored.error());
  // With no stored entry there is nothing to set aside.
  if (!*stored) return ok();
  if ((*stored)->kind == FileKind::directory || (*stored)->kind == FileKind::link)
    return fail("the rejected id is not a file");
  // An oversized stored file is deleted rather than kept.
  if ((*stored)->size > max_stored_installation_id_bytes) return remove_entry(files.stored);

  auto rejected = platform::examine_own_entry(files.rejected);
  if (!rejected) return fail("could not examine the earlier rejected id: " + rejected.error());
  // Only one rejected file is kept: an earlier one is removed so the rename has a free target.
  if (*rejected) {
    if ((*rejected)->kind != FileKind::regular) return fail("the earlier rejected id is not a file");
    if (auto removed = remove_entry(files.rejected); !removed) return removed;
  }
  return rename_file(files.stored, files.rejected);
}

Status write_pending_id(const std::filesystem::path& pending, std::string_view id) {
  // O_EXCL with O_NOFOLLOW makes creation fail if anything, including a link, already sits at the
  // pending path; mode 0600 limits the file to its owner.
  auto file = open_file(pending, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return fail("could not create the pending id: " + file.error());
  if (auto written = write_all(file->get(), id); !written) return written;
  // The data is synced before the caller renames the file, so the stored name only ever points at
  // a written id.
  return sync_data(file->get());
}

Result<std::string> create_installation_id(const IdFiles& files, const std::filesystem::path& directory) {
  std::string id = std::string(id_prefix) + random_hex(32);
  if (!is_valid_installation_id(id)) return fail("the new id has the wrong form");

  auto pending = platform::examine_own_entry(files.pending);
  if (!pending) return fail("could not examine the pending id: " + pending.error());
  // A leftover pending file is removed first; otherwise the exclusive create would fail.
  if (*pending) {
    if ((*pending)->kind != FileKind::regular) return fail("the pending id is not a file");
    if (auto removed = remove_entry(files.pending); !removed) return fail(removed.error());
  }

  Status stored = write_pending_id(files.pending, id);
  // The rename happens only after a successful write.
  if (stored) stored = rename_file(files.pending, files.stored);
  std::error_code ignored;
  // This runs on both paths; after a successful rename the pending name is already gone and the
  // error is ignored.
  std::filesystem::remove(files.pending, ignored);
  if (!stored) return fail(stored.error());
  (void)sync_directory(directory);
  return id;
}

}  // namespace

bool is_valid_installation_id(std::string_view text) {
  // The prefix must match exactly, while the hex digits may be upper or lower case.
  if (text.size() != id_length || text.substr(0, id_prefix.size()) != id_prefix) return false;
  for (const char c : text.substr(id_prefix.size()))
    if (!is_hex_digit(c)) return false;
  return true;
}

Result<std::string> load_installation_id(const std::filesystem::path& directory) {
  const IdFiles files = id_files(directory);
  auto first_look = platform::examine_own_entry(files.stored);
  if (!first_look) return fail("could not examine the installation id: " + first_look.error());
  if (*first_look) {
    auto look = platform::examine_own_entry(files.stored);
    if (!look) return fail("could not examine the installation id: " + look.error());
    // A directory or link at the stored path is refused outright instead of being replaced.
    if (*look && ((*look)->kind == FileKind::directory || (*look)->kind == FileKind::link))
      return fail("the installation id is not a file");
    if (*look) {
      auto stored = read_stored_id(files.stored);
      if (!stored) return fail(stored.error());
      if (*stored) return **stored;
      if (auto aside = set_aside_rejected_id(files); !aside) return fail(aside.error());
    }
  }
  // This is reached when there was no stored entry, or after a rejected one has been set aside.
  return create_installation_id(files, directory);
}

}  // namespace quenlark
