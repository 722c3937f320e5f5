/*
 * Decodes, encodes and checks the recovery snapshot a page sends with its heartbeat.
 * read_renderer_snapshot accepts each record either as an object with exactly its keys or as an
 * array in field order, and reports the first decoding error in the argument decoder's wording.
 * to_json always writes the object form, which the reader accepts again.
 * validate_renderer_snapshot is a separate step that applies every limit and key form, answering
 * each breach with the one shared sentence.
 */
#include "shared/renderer_snapshot.h"

#include <array>
#include <cstddef>

#include "shared/command_arguments.h"

namespace quenlark {
namespace {

// Only validate_renderer_snapshot applies these limits, and it counts Unicode scalar values, not
// bytes.
constexpr std::size_t max_entries = 4;
constexpr std::size_t max_path_chars = 512;
constexpr std::size_t max_key_chars = 160;
constexpr std::size_t max_value_chars = 8192;
constexpr std::size_t max_total_chars = 16384;

constexpr std::string_view settings_section_key = "quenlark.settings.section";
constexpr std::string_view draft_separator = "-prompt-draft:";
constexpr std::string_view draft_suffix = "-v1";
// Draft key parts allow only ASCII bytes, so for them bytes and characters are the same count.
constexpr std::size_t max_draft_scope_bytes = 64;
constexpr std::size_t max_draft_name_bytes = 80;

// These give the array order and the lookup keys: indexes 0, 1 and 2 are contract, path and
// session.
constexpr std::array<std::string_view, 3> snapshot_fields{"contract", "path", "session"};
constexpr std::array<std::string_view, 2> entry_fields{"key", "value"};

// The decoder's wording for the keys it expected.
template <std::size_t N>
std::string expected_keys(const std::array<std::string_view, N>& keys) {
  auto quoted = [](std::string_view key) { return "`" + std::string(key) + "`"; };
  // With two keys this reads "expected `key` or `value`"; with three, "expected one of `contract`,
  // `path`, `session`".
  if constexpr (N == 2) return "expected " + quoted(keys[0]) + " or " + quoted(keys[1]);
  std::string text = "expected one of ";
  for (std::size_t index = 0; index < N; ++index) text += (index ? ", " : "") + quoted(keys[index]);
  return text;
}

// The members of a record in field order, from either of its two forms.
template <std::size_t N>
Result<std::array<const json*, N>> record_members(const json& value, std::string_view record,
                                                  const std::array<std::string_view, N>& keys) {
  std::array<const json*, N> members{};
  if (value.is_array()) {
    // A short array and a long array get different messages, e.g. two elements for a snapshot give
    // "invalid length 2, expected struct RendererRecoverySnapshot with 3 elements".
    if (value.size() < N)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) +
                  " with " + std::to_string(N) + " elements");
    if (value.size() > N)
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    for (std::size_t index = 0; index < N; ++index) members[index] = &value[index];
    return members;
  }
  if (!value.is_object())
    return fail("invalid type: " + describe_json_value(value) + ", expected struct " + std::string(record));
  // Every key is checked before any is looked up, so an object with both an unknown and a missing
  // key reports the unknown one.
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (const std::string_view name : keys) known = known || key == name;
    if (!known) return fail("unknown field `" + key + "`, " + expected_keys(keys));
  }
  for (std::size_t index = 0; index < N; ++index) {
    members[index] = find_member(value, keys[index]);
    // A null result from the lookup is reported as the missing field.
    if (!members[index]) return fail("missing field `" + std::string(keys[index]) + "`");
  }
  return members;
}

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return fail("invalid type: " + describe_json_value(value) + ", expected a string");
  return value.get<std::string>();
}

Result<RendererRecoveryEntry> read_entry(const json& value) {
  auto members = record_members(value, "RendererRecoveryEntry", entry_fields);
  if (!members) return fail(members.error());
  auto key = read_text(*(*members)[0]);
  if (!key) return fail(key.error());
  auto text = read_text(*(*members)[1]);
  if (!text) return fail(text.error());
  return RendererRecoveryEntry{std::move(*key), std::move(*text)};
}

Result<std::vector<RendererRecoveryEntry>> read_session(const json& value) {
  // Any length is read here; the first bad entry ends the read with its own error.
  if (!value.is_array()) return fail("invalid type: " + describe_json_value(value) + ", expected a sequence");
  std::vector<RendererRecoveryEntry> session;
  session.reserve(value.size());
  for (const json& item : value) {
    auto entry = read_entry(item);
    if (!entry) return fail(entry.error());
    session.push_back(std::move(*entry));
  }
  return session;
}

// The text arrives as valid UTF-8 from the JSON reader, so every byte that does not continue a
// sequence starts one scalar value.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so "é" (C3 A9) counts as 1.
  for (const unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_draft_scope_byte(char c) { return is_ascii_alphanumeric(c) || c == '.' || c == '_' || c == '-'; }
bool is_draft_name_byte(char c) { return is_ascii_alphanumeric(c) || c == '_' || c == '-'; }

template <class Allowed>
bool bytes_within(std::string_view text, std::size_t max_bytes, Allowed allowed) {
  // An empty part is refused, so "-prompt-draft:-v1" is not a recoverable key.
  if (text.empty() || text.size() > max_bytes) return false;
  for (const char c : text)
    if (!allowed(c)) return false;
  return true;
}

// The open settings section, or a prompt draft: "<scope>-prompt-draft:<name>-v1".
bool is_recoverable_key(std::string_view key) {
  if (key == settings_section_key) return true;
  // The first separator splits the key: "chat-prompt-draft:main-v1" gives scope "chat" and name
  // "main"; any later separator stays in the name, where ':' is refused.
  const auto separator = key.find(draft_separator);
  if (separator == std::string_view::npos) return false;
  const std::string_view scope = key.substr(0, separator);
  std::string_view name = key.substr(separator + draft_separator.size());
  if (!name.ends_with(draft_suffix)) return false;
  name.remove_suffix(draft_suffix.size());
  return bytes_within(scope, max_draft_scope_bytes, is_draft_scope_byte) &&
         bytes_within(name, max_draft_name_bytes, is_draft_name_byte);
}

bool is_recoverable_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || scalar_count(path) > max_path_chars) return false;
  // The explicit length 4 keeps the NUL byte in the set of refused bytes along with '#', '?' and
  // backslash.
  return path.find_first_of(std::string_view("#?\\\0", 4)) == std::string_view::npos;
}

}  // namespace

// The members are read in field order, and the first failure is returned unchanged.
Result<RendererRecoverySnapshot> read_renderer_snapshot(const json& value) {
  auto members = record_members(value, "RendererRecoverySnapshot", snapshot_fields);
  if (!members) return fail(members.error());
  auto contract = read_text(*(*members)[0]);
  if (!contract) return fail(contract.error());
  auto path = read_text(*(*members)[1]);
  if (!path) return fail(path.error());
  auto session = read_session(*(*members)[2]);
  if (!session) return fail(session.error());
  return RendererRecoverySnapshot{std::move(*contract), std::move(*path), std::move(*session)};
}

ordered_json to_json(const RendererRecoverySnapshot& snapshot) {
  ordered_json session = ordered_json::array();
  for (const auto& entry : snapshot.session) {
    ordered_json item = ordered_json::object();
    item["key"] = entry.key;
    item["value"] = entry.value;
    session.push_back(std::move(item));
  }
  ordered_json record = ordered_json::object();
  record["contract"] = snapshot.contract;
  record["path"] = snapshot.path;
  record["session"] = std::move(session);
  return record;
}

Status validate_renderer_snapshot(const RendererRecoverySnapshot& snapshot) {
  // The reason for a breach is never told apart; each one gives the same sentence.
  const auto invalid = [] { return fail(renderer_snapshot_invalid_text); };
  if (snapshot.contract != renderer_snapshot_contract) return invalid();
  if (!is_recoverable_path(snapshot.path)) return invalid();
  // The entry count is checked before any entry is measured.
  if (snapshot.session.size() > max_entries) return invalid();
  std::size_t total = 0;
  for (const auto& entry : snapshot.session) {
    const std::size_t key_chars = scalar_count(entry.key);
    const std::size_t value_chars = scalar_count(entry.value);
    // Each entry is checked on its own first, e.g. a 161-character key fails even if the total is
    // small.
    if (key_chars > max_key_chars || value_chars > max_value_chars) return invalid();
    if (!is_recoverable_key(entry.key)) return invalid();
    total += key_chars + value_chars;
    // A running sum stops at the entry that crosses the limit: four entries of 100 + 4000
    // characters reach 16400 on the fourth and fail there.
    if (total > max_total_chars) return invalid();
  }
  return ok();
}

}  // namespace quenlark
