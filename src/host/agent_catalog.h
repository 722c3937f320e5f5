#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenlark {

inline constexpr std::string_view agent_catalog_contract = "quenlark.agent-catalog.v2";
inline constexpr std::uint8_t agent_catalog_schema_version = 2;
inline constexpr std::size_t agent_catalog_size = 6;

// The approvals an agent needs before someone may use it.
struct CatalogApproval {
  bool quenlark_required = false;
  bool enterprise_required = false;
};

// One agent of the product, as the catalog names it.
struct CatalogAgent {
  std::string id;
  std::string lifecycle;    // "released" or "coming_soon"
  std::string delivery;     // "bundled" (runs on this host) or "registry"
  std::string acquisition;  // "included", "request_access", "join_waitlist" or "book_demo"
  CatalogApproval approval;
  std::string registry_url;
  std::optional<std::string> manifest;
  std::string visual_key;
};

// The compiled-in catalog of the product's agents.
struct AgentCatalog {
  std::string contract;
  std::uint8_t schema_version = 0;
  std::vector<CatalogAgent> agents;
};

// The catalog text compiled into this host.
std::string_view embedded_agent_catalog_text();

// Where the agent registry keeps its agents: https on the maker's web domain, path /agents/.
// An agent's address there is this base followed by its id.
std::string_view agent_registry_base();

// Reads a catalog text strictly: keys in any order, unknown keys skipped; a repeated key, a
// missing key (only `manifest` may be absent) or a value of another type is refused with the
// reader's description.
Result<AgentCatalog> read_agent_catalog(std::string_view text);

// Reads and checks a catalog text as a whole, so that a catalog that would let an agent cross
// the release boundary is refused whichever agent is asked for. `registry_base` is the base
// every agent's registry address must start with.
Result<AgentCatalog> validate_agent_catalog(std::string_view text, std::string_view registry_base);

// The agent of `id` (exact, case-sensitive) when it is the one agent that runs on this host.
Result<CatalogAgent> runnable_catalog_agent(const AgentCatalog& catalog, std::string_view id);

}  // namespace quenlark
