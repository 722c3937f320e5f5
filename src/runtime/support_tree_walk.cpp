/*
 * Walks a packaged runtime support tree to list its entries, and measures each link's target text.
 * Recursion goes through directories but does not list them as entries. Links are accepted only
 * when their target resolves strictly inside one of the canonical roots and ends at a non-link.
 * `visits` and `entries` are shared across the whole recursion, so the visit boundary, entry
 * boundary and depth boundary all apply to the tree as a whole. Entry paths are UTF-8 and joined
 * with "/", and the walk fails on the first breach.
 */
#include <limits>

#include "core/digest.h"
#include "core/bytes.h"
#include "platform/file_attributes.h"
#include "runtime/artifact_measurement.h"

namespace quenlark {
namespace {

namespace fs = std::filesystem;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  // An example trace: E2 82 AC has lead 0xE2, so the length is 3 and the first bits are 2. The
  // value becomes 0x82, then 0x20AC, which is at least 0x800 and so accepted. E0 80 80 decodes to
  // 0 and is rejected as overlong. Two-byte overlongs are already excluded, because the lead byte
  // must be at least 0xC2.
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length;
    std::uint32_t point;
    if (lead < 0x80) { ++index; continue; }
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; point = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; point = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; point = lead & 0x07; }
    else return false;
    if (index + length > text.size()) return false;
    for (std::size_t offset = 1; offset < length; ++offset) {
      const auto next = static_cast<unsigned char>(text[index + offset]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    index += length;
  }
  return true;
}

// Clamps at the maximum rather than wrapping: max − 1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  const auto largest = std::numeric_limits<std::uint64_t>::max();
  return left > largest - right ? largest : left + right;
}

// The components of `item` below `root`, or nothing when it does not lie under it.
std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& item) {
  // Components are compared as plain strings after empty ones are dropped; nothing is normalized,
  // so both paths must already be spelled alike. An item equal to the root yields an empty list.
  std::vector<std::string> root_parts;
  for (const auto& part : root)
    if (!part.empty()) root_parts.push_back(part.native());
  std::vector<std::string> item_parts;
  for (const auto& part : item)
    if (!part.empty()) item_parts.push_back(part.native());
  if (item_parts.size() < root_parts.size()) return std::nullopt;
  for (std::size_t index = 0; index < root_parts.size(); ++index)
    if (item_parts[index] != root_parts[index]) return std::nullopt;
  return std::vector<std::string>(item_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()),
                                  item_parts.end());
}

// The root itself does not count, so a link resolving to a root is refused.
bool lies_strictly_inside(const fs::path& root, const fs::path& resolved) {
  const auto below = components_below(root, resolved);
  return below && !below->empty();
}

// The link's target text once it is known to stay inside a root and to end at a non-link.
Result<std::string> checked_link_target(const fs::path& link,
                                        const std::vector<fs::path>& canonical_roots) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return fail(make_support_link_unreadable_error(error));
  // An empty target is refused together with absolute ones.
  if (target.empty() || target.is_absolute()) return fail("A packaged runtime support link is absolute.");
  if (!is_valid_utf8(target.native())) return fail(make_support_link_invalid_error());
  if (!link.has_parent_path()) return fail(make_support_link_invalid_error());

  // The target is resolved relative to the link's own directory, following every link on the way.
  const fs::path resolved = fs::canonical(link.parent_path() / target, error);
  if (error) return fail(make_support_link_broken_error(error));
  bool inside = false;
  // Any single root is enough for the link to count as inside.
  for (const auto& root : canonical_roots) inside = inside || lies_strictly_inside(root, resolved);
  if (!inside) return fail("A packaged runtime support link escaped its allowed roots.");

  // The resolved path holds no link by construction; reading it without following links
  // catches one swapped in after it was resolved.
  const auto attributes = platform::own_file_attributes(resolved);
  if (!attributes) return fail(make_support_link_unreadable_error({}));
  if (attributes->kind == platform::FileKind::link)
    return fail("A packaged runtime support link has an unsafe target.");
  return target.native();
}

// The entry path: components joined by "/", after the namespace. A backslash is a name byte
// here, so keeping it would let two different trees list the same paths.
Result<std::string> entry_path(std::string_view name_space, const std::vector<std::string>& parts) {
  // For example, namespace "lib" with parts {"a", "b.so"} gives "lib/a/b.so"; an empty namespace
  // gives "a/b.so".
  std::string relative;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) relative += '/';
    relative += parts[index];
  }
  if (!is_valid_utf8(relative) || relative.find('\\') != std::string::npos)
    return fail(make_support_path_error());
  if (name_space.empty()) return relative;
  return std::string(name_space) + "/" + relative;
}

}  // namespace

std::string make_support_size_error() { return "The packaged runtime support size is invalid."; }
std::string make_support_path_error() { return "The packaged runtime support path is invalid."; }
std::string make_support_link_invalid_error() { return "A packaged runtime support link is invalid."; }
std::string make_support_link_unreadable_error(const std::error_code&) {
  return "A packaged runtime support link is unreadable.";
}
std::string make_support_link_broken_error(const std::error_code&) {
  return "A packaged runtime support link is broken.";
}

// The tag's 25 bytes include its closing NUL, so the tag ends before the target begins.
std::string support_link_digest(std::string_view target) {
  Sha256Stream digest;
  digest.update(std::string_view("quenlark.runtime-link.v1\0", 25));
  digest.update(target);
  return to_hex(digest.finish());
}

Status walk_support_tree(const fs::path& root, std::string_view name_space,
                         const std::vector<fs::path>& canonical_roots, const fs::path& directory,
                         std::uint64_t entry_limit, std::vector<SupportTreeEntry>& entries,
                         std::uint64_t& visits) {
  // Directories count as visits but not as entries, and the extra visits leave room for them; the
  // sum saturates rather than wrapping.
  const std::uint64_t visit_limit = saturating_add(entry_limit, kSupportTreeExtraVisits);
  std::error_code error;
  // The error is checked before the end test, so a failed increment is never mistaken for the end
  // of the listing.
  for (fs::directory_iterator listing(directory, error), end;; listing.increment(error)) {
    if (error) return fail("The packaged runtime support tree is unreadable.");
    if (listing == end) break;
    ++visits;
    if (visits > visit_limit) return fail("The packaged runtime support tree exceeded its boundary.");

    const fs::path item = listing->path();
    const auto attributes = platform::own_file_attributes(item);
    if (!attributes) return fail("The packaged runtime support tree changed during inspection.");
    const auto relative = components_below(root, item);
    if (!relative) return fail("The packaged runtime support path escaped its root.");
    // Depth is the number of components below the root, so a file directly in the root has depth
    // 1.
    if (relative->size() > kSupportTreeMaxDepth)
      return fail("The packaged runtime support tree exceeded its depth boundary.");

    SupportTreeEntry entry;
    entry.absolute_path = item;
    switch (attributes->kind) {
      case platform::FileKind::link: {
        auto target = checked_link_target(item, canonical_roots);
        if (!target) return fail(target.error());
        // A link's size is the length of its target text, since that text is what gets measured.
        entry.size = target->size();
        entry.link_target = std::move(*target);
        break;
      }
      case platform::FileKind::directory: {
        auto walked = walk_support_tree(root, name_space, canonical_roots, item, entry_limit,
                                        entries, visits);
        if (!walked) return walked;
        // A directory adds no entry of its own, only what lies under it.
        continue;
      }
      case platform::FileKind::regular:
        entry.size = attributes->size;
        break;
      case platform::FileKind::other:
        // A FIFO, socket or device has no bytes that can be pinned.
        return fail("A packaged runtime artifact has an unsafe file type.");
    }

    auto path = entry_path(name_space, *relative);
    if (!path) return fail(path.error());
    entry.path = std::move(*path);
    entries.push_back(std::move(entry));
    // The check follows the push, so entry `entry_limit + 1` is the first to fail.
    if (entries.size() > entry_limit)
      return fail("The packaged runtime support tree contains an extra entry.");
  }
  return ok();
}

}  // namespace quenlark
