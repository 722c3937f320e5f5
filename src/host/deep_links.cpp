/*
 * Checks a link handed over at start: the length limit first, then the URL parse, then the scheme.
 * A refused link becomes a diagnostics event that carries only the reason token. An accepted link
 * replaces the kept list with itself alone and is emitted to every window. Pages read the kept
 * list later, and it is null until a link has been accepted.
 */
#include "host/deep_links.h"

#include "core/url.h"
#include "diagnostics/diagnostics_store.h"
#include "shared/app.h"

namespace quenlark {

DeepLinkCheck check_deep_link(std::string_view text) {
  // The length is checked before parsing, so an oversized text is never parsed.
  if (text.size() > max_deep_link_bytes) return {std::nullopt, "too_long"};
  auto url = Url::parse(text);
  if (!url) return {std::nullopt, "not_a_url"};
  if (url->scheme() != deep_link_scheme) return {std::nullopt, "other_scheme"};
  return {url->href(), {}};
}

void receive_launch_link(App& app, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return;
  // Only the first argument is looked at, and any further ones are ignored.
  const DeepLinkCheck checked = check_deep_link(arguments.front());
  if (!checked.link) {
    record_diagnostic_event(app.desktop().diagnostics_store, "deep_link", "link_received", "refused",
                            json{{"reason", checked.refusal}});
    return;
  }
  // Nothing that holds this lock can end in a panic, so a poisoned lock never hides anything.
  const std::vector<std::string> links{*checked.link};
  *app.deep_links().lock() = links;
  (void)app.windows().emit_all(deep_link_event, json(links));
}

ordered_json current_deep_links(App& app) {
  auto current = app.deep_links().lock();
  if (!current->has_value()) return nullptr;
  return ordered_json(**current);
}

}  // namespace quenlark
