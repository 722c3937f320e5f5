/*
 * Decides whether a page command may run by looking its name up in the resolved table's denied and
 * allowed maps and testing each grant entry against the calling page and its labels.
 * check_command_access classifies the page URL once, then asks the denied map before the allowed
 * map. gate_command_handler wraps a handler so that this check runs first, and all wrapped
 * handlers share one read-only table.
 */
#include "context/command_gate.h"

#include <algorithm>

#include "shared/bundled_origin.h"

namespace quenlark {
namespace {

// The page as the table sees it: the host's own content, or a remote page with its URL.
struct CallingPage {
  // Set only when the URL parses and is bundled content. An unparsable URL leaves both fields
  // empty, so the page fits no entry at all and the call is refused.
  bool local = false;
  std::optional<Url> url;
};

CallingPage classify_page(std::string_view page_url) {
  auto url = Url::parse(page_url);
  if (!url) return {};
  const bool local = is_bundled_content_url(*url);
  return {local, *std::move(url)};
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const LabelPattern& pattern) { return pattern.matches(label); });
}

bool entry_fits(const GrantEntry& entry, const CallingPage& page,
                const platform::CommandCall& call) {
  // An entry with a remote pattern fits only a non-local page whose URL matches it, and an entry
  // without one fits only local pages. Then at least one web-view or window pattern must match; an
  // empty pattern list matches nothing.
  const bool origin_fits =
      entry.remote ? !page.local && page.url && entry.remote->matches(*page.url) : page.local;
  return origin_fits && (any_matches(entry.webview_labels, call.webview_label) ||
                         any_matches(entry.window_labels, call.window_label));
}

bool grant_fits(const std::map<std::string, CommandGrant>& grants, const CallingPage& page,
                const platform::CommandCall& call) {
  // The command is looked up by its exact name; a command missing from the map has no grant.
  const auto grant = grants.find(call.command);
  if (grant == grants.end()) return false;
  return std::any_of(grant->second.begin(), grant->second.end(),
                     [&](const GrantEntry& entry) { return entry_fits(entry, page, call); });
}

}  // namespace

Status check_command_access(const ResolvedCommandTable& table, const platform::CommandCall& call) {
  const CallingPage page = classify_page(call.page_url);
  // A deny outweighs any allow: the call is admitted only when no denied entry fits and some
  // allowed entry does.
  if (!grant_fits(table.denied, page, call) && grant_fits(table.allowed, page, call)) return ok();
  return fail("Command " + call.command + " not allowed by ACL");
}

platform::CommandHandler gate_command_handler(std::shared_ptr<const ResolvedCommandTable> table,
                                              platform::CommandHandler handler) {
  return [table = std::move(table), handler = std::move(handler)](platform::CommandCall call,
                                                                  platform::CommandReply reply) {
    // A refusal is sent through the reply and the handler is skipped; the call and the reply are
    // moved into the handler only when admitted.
    if (auto admitted = check_command_access(*table, call); !admitted)
      return reply(fail(admitted.error()));
    handler(std::move(call), std::move(reply));
  };
}

}  // namespace quenlark
