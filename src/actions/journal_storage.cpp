/*
 * Wraps the journal's file steps so that each leaves the disk in a state a later start can read.
 * Appends are flushed to disk and cut back on failure. Rewrites go through a flushed sibling that
 * is then renamed over the file, and renames and removals flush their directory where they can. A
 * rewrite is either the two calls stage then publish, or rewrite_journal_file for both, and
 * discard clears a staged sibling.
 */
#include "actions/journal_storage.h"

#include <fcntl.h>

#include <system_error>

#include "core/files.h"

namespace quenlark {
namespace {

Status sync_parent(const std::filesystem::path& path) { return sync_directory(path.parent_path()); }

// After a rename or a removal, a crash that loses the directory entry only brings the old file
// back, which holds every action still owed; so a failed directory flush fails nothing.
void flush_parent_if_possible(const std::filesystem::path& path) { (void)sync_parent(path); }

}  // namespace

Status append_journal_frame(const std::filesystem::path& path, std::string_view frame) {
  std::error_code error;
  // A failed existence query reads as a new file, which only adds a directory flush.
  const bool created = !std::filesystem::exists(path, error);
  auto file = open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!file) return fail(file.error());
  // The length before the write, kept so that a failed write can be cut back to it.
  const auto start = file_length(file->get());
  if (!start) return fail(start.error());

  Status written = write_all(file->get(), frame);
  if (written) written = sync_data(file->get());
  // A new file that the directory does not yet durably name could vanish with its frame.
  if (written && created) written = sync_parent(path);
  // The results of the cut and its flush are ignored: the caller gets the write's own error either
  // way.
  if (!written) {
    (void)truncate_file(file->get(), *start);
    (void)sync_data(file->get());
    return written;
  }
  return ok();
}

Status cut_journal_file(const std::filesystem::path& path, std::uint64_t length) {
  // Opened without O_CREAT, so a missing file fails rather than being created.
  auto file = open_regular_file(path, O_WRONLY);
  if (!file) return fail(file.error());
  if (auto cut = truncate_file(file->get(), length); !cut) return cut;
  return sync_data(file->get());
}

std::filesystem::path journal_rewrite_sibling(const std::filesystem::path& path) {
  std::filesystem::path sibling = path;
  sibling += ".tmp";
  return sibling;
}

Status stage_journal_rewrite(const std::filesystem::path& path, std::string_view content) {
  Status staged = write_file_synced(journal_rewrite_sibling(path), content);
  // A failed staging removes the partial sibling so no half-written one is left behind.
  if (!staged) discard_journal_rewrite(path);
  return staged;
}

Status publish_journal_rewrite(const std::filesystem::path& path) {
  // The rename is the step at which the new content takes over; a failed directory flush after it
  // does not fail the rewrite.
  if (auto renamed = rename_file(journal_rewrite_sibling(path), path); !renamed) return renamed;
  flush_parent_if_possible(path);
  return ok();
}

void discard_journal_rewrite(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(journal_rewrite_sibling(path), ignored);
}

Status rewrite_journal_file(const std::filesystem::path& path, std::string_view content) {
  if (auto staged = stage_journal_rewrite(path, content); !staged) return staged;
  // A failed rename leaves the sibling in place, so it is removed here.
  if (auto published = publish_journal_rewrite(path); !published) {
    discard_journal_rewrite(path);
    return published;
  }
  return ok();
}

bool is_journal_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

Status set_aside_journal_file(const std::filesystem::path& path, const std::filesystem::path& aside) {
  if (auto renamed = rename_file(path, aside); !renamed) return renamed;
  flush_parent_if_possible(path);
  return ok();
}

Status remove_journal_file(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  // std::filesystem::remove reports no error for a missing file, so only real failures end up
  // here.
  if (error) return fail(error.message());
  flush_parent_if_possible(path);
  return ok();
}

}  // namespace quenlark
