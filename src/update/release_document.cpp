/*
 * Parses the update service's release document and picks the package entry for this platform.
 * parse_release_document bounds the body size, parses strict JSON, checks the types of version,
 * notes and platforms, parses the version, and reads every platform entry, so one malformed entry
 * fails the whole document. select_release_package looks up the primary key and then the fallbacks
 * in order, and checks only the chosen entry's URL.
 */
#include "update/release_document.h"

#include "core/json.h"
#include "core/url.h"

namespace quenlark {
namespace {

auto unreadable(std::string detail) {
  return updater_failure(UpdaterFailureKind::release_document_unreadable, std::move(detail));
}

UpdaterResult<ReleasePackage> read_package(const json& entry) {
  const json* url = find_member(entry, "url");
  const json* signature = find_member(entry, "signature");
  // Both members must be strings; any other members of the entry are ignored.
  if (!url || !url->is_string() || !signature || !signature->is_string())
    return unreadable("a platform entry lacks its url or signature text");
  return ReleasePackage{url->get<std::string>(), signature->get<std::string>()};
}

UpdaterResult<void> check_package_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return updater_failure(UpdaterFailureKind::url_unreadable, "the package URL does not parse");
  // Only the scheme is checked: any URL that parses with the scheme "https" passes.
  if (url->scheme() != "https") return updater_failure(UpdaterFailureKind::insecure_endpoint, "the package URL is not https");
  return {};
}

}  // namespace

UpdaterResult<ReleaseDocument> parse_release_document(std::string_view body) {
  // The size is checked before parsing, so an oversized body never reaches the JSON parser.
  if (body.size() > max_release_document_bytes) return unreadable("the document is too large");
  auto parsed = parse_json_strict(body);
  if (!parsed) return unreadable("the document is not JSON: " + parsed.error());
  if (!parsed->is_object()) return unreadable("the document is not a JSON object");

  const json* version = find_member(*parsed, "version");
  const json* notes = find_member(*parsed, "notes");
  const json* platforms = find_member(*parsed, "platforms");
  if (!version || !version->is_string()) return unreadable("the document has no version text");
  // A missing notes member and an explicit null both leave notes empty; any other non-string type
  // fails.
  if (notes && !notes->is_string() && !notes->is_null()) return unreadable("the notes are not text");
  if (!platforms || !platforms->is_object()) return unreadable("the document has no platforms object");

  ReleaseDocument document;
  document.version_text = version->get<std::string>();
  auto semver = parse_semver(document.version_text);
  // A version that is text but not a semantic version fails with its own kind, version_unreadable.
  if (!semver) return updater_failure(UpdaterFailureKind::version_unreadable, semver.error());
  document.version = *std::move(semver);
  if (notes && notes->is_string()) document.notes = notes->get<std::string>();
  for (const auto& [name, entry] : platforms->items()) {
    auto package = read_package(entry);
    if (!package) return tl::unexpected(package.error());
    document.platforms.emplace(name, *std::move(package));
  }
  return document;
}

UpdaterResult<ReleasePackage> select_release_package(const ReleaseDocument& document, const ReleasePlatformKeys& keys) {
  const ReleasePackage* chosen = nullptr;
  // The primary key is tried first, and the loop stops at the first fallback found; e.g. keys
  // {"linux-x86_64-appimage", {"linux-x86_64"}} with only "linux-x86_64" in the document pick that
  // entry.
  if (const auto found = document.platforms.find(keys.primary); found != document.platforms.end()) chosen = &found->second;
  for (const std::string& key : keys.fallbacks) {
    if (chosen) break;
    if (const auto found = document.platforms.find(key); found != document.platforms.end()) chosen = &found->second;
  }
  if (!chosen) {
    // With no fallbacks the failure is platform_entry_missing; otherwise it is
    // fallback_platform_entries_missing.
    if (keys.fallbacks.empty())
      return updater_failure(UpdaterFailureKind::platform_entry_missing, "no entry for " + keys.primary);
    return updater_failure(UpdaterFailureKind::fallback_platform_entries_missing, "no entry for " + keys.primary + " or its fallbacks");
  }
  // A chosen entry with an unusable URL refuses the release, even if a less specific entry has a
  // good one.
  if (auto url = check_package_url(chosen->url); !url) return tl::unexpected(url.error());
  return *chosen;
}

}  // namespace quenlark
