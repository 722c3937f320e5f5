/*
 * Reads the crash record the panic hook left in the diagnostics directory and rebuilds it only
 * from fields that pass strict checks, so the bundle carries no stored text that has not matched a
 * narrow pattern. Each helper checks one field by byte class and length. sanitize_crash_record
 * reads at most the crash-record limit, parses strictly, checks the contract and kind, and returns
 * null as soon as any required field fails. Platform, stage and status are set at read time, not
 * taken from the file.
 */
#include <cctype>
#include <string_view>

#include "core/files.h"
#include "diagnostics/build_info.h"
#include "diagnostics/crash_record.h"
#include "diagnostics/diagnostics_bundle.h"

namespace quenlark {
namespace {

constexpr std::string_view unknown_commit = "unknown";
// A full hexadecimal commit is exactly 40 digits; any other length fails unless the text equals
// unknown_commit exactly.
constexpr std::size_t commit_digits = 40;

bool is_ascii_alphanumeric(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

bool is_hex_digit(char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

template <class Allowed>
bool every_byte(std::string_view text, Allowed allowed) {
  for (const char byte : text)
    if (!allowed(byte)) return false;
  return true;
}

bool is_version_text(std::string_view text) {
  // At most BundleLimits::crash_version (64) bytes of ASCII letters, digits, '.', '+' and '-'. An
  // empty version passes, since every_byte is true on empty text.
  return text.size() <= BundleLimits::crash_version && every_byte(text, [](char byte) {
           return is_ascii_alphanumeric(byte) || byte == '.' || byte == '+' || byte == '-';
         });
}

bool is_commit_text(std::string_view text) {
  return text == unknown_commit || (text.size() == commit_digits && every_byte(text, is_hex_digit));
}

bool is_source_file_name(std::string_view text) {
  // An empty name also passes. The limit is 80 bytes, and because slash and backslash are not
  // allowed, any directory part is refused.
  return text.size() <= BundleLimits::crash_source_file && every_byte(text, [](char byte) {
           return is_ascii_alphanumeric(byte) || byte == '.' || byte == '_' || byte == '-';
         });
}

// The stored build object, when both of its texts pass.
std::optional<json> validated_build(const json& record) {
  const json* build = find_member(record, "build");
  if (build == nullptr || !build->is_object()) return std::nullopt;
  const json* version = find_member(*build, "version");
  const json* commit = find_member(*build, "commit");
  if (version == nullptr || commit == nullptr || !version->is_string() || !commit->is_string())
    return std::nullopt;
  if (!is_version_text(version->get_ref<const std::string&>()) ||
      !is_commit_text(commit->get_ref<const std::string&>()))
    return std::nullopt;
  // A fresh object is built from the checked values, so any other member of the stored build
  // object is dropped.
  return json{{"commit", *commit}, {"version", *version}};
}

std::optional<std::uint64_t> stored_u64(const json& record, std::string_view key) {
  const json* value = find_member(record, key);
  return value != nullptr ? as_u64(*value) : std::nullopt;
}

bool has_text(const json& record, std::string_view key, std::string_view expected) {
  const json* value = find_member(record, key);
  return value != nullptr && as_text(*value) == expected;
}

}  // namespace

json sanitize_crash_source(const json& source) {
  const json* file = find_member(source, "file");
  if (file == nullptr || !file->is_string() || !is_source_file_name(file->get_ref<const std::string&>()))
    return nullptr;
  const auto line = stored_u64(source, "line");
  const auto column = stored_u64(source, "column");
  if (!line || !column) return nullptr;
  // Only these three keys survive. Line and column must both read as unsigned integers, or the
  // whole source becomes null.
  return json{{"column", *column}, {"file", *file}, {"line", *line}};
}

json sanitize_crash_record(const std::filesystem::path& directory) {
  const auto content = read_file(directory / crash_record_name, BundleLimits::crash_record);
  // When read_file gives nothing, or the file is empty, there is no crash to report, and nullptr
  // becomes JSON null.
  if (!content || content->empty()) return nullptr;
  const auto record = parse_json_strict(*content);
  if (!record || !record->is_object()) return nullptr;
  // Only a record under the current diagnostics contract with kind "panic" is accepted; a record
  // under any other contract is dropped whole.
  if (!has_text(*record, "contract", diagnostics_contract) || !has_text(*record, "kind", "panic"))
    return nullptr;
  const auto build = validated_build(*record);
  const auto recorded = stored_u64(*record, "recorded_unix_ms");
  const auto uptime = stored_u64(*record, "uptime_ms");
  if (!build || !recorded || !uptime) return nullptr;
  const json* source = find_member(*record, "source");
  // A missing or failing source nulls only that member, while a failed build, recorded or uptime
  // field above nulls the whole record. Platform describes the running host, not the host that
  // crashed.
  return json{
      {"build", *build},
      {"contract", diagnostics_contract},
      {"kind", "panic"},
      {"platform", platform_info()},
      {"recorded_unix_ms", *recorded},
      {"source", source != nullptr && source->is_object() ? sanitize_crash_source(*source) : json(nullptr)},
      {"stage", "native_host"},
      {"status", "failed"},
      {"uptime_ms", *uptime},
  };
}

}  // namespace quenlark
