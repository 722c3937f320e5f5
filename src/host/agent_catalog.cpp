/*
 * Reads and checks the embedded agent catalog. read_agent_catalog parses strict JSON into an
 * AgentCatalog through MemberReader, read_agent and read_approval, naming a bad member by its
 * dotted path, such as agents[2].approval.quenlark_required. validate_agent_catalog then checks
 * the contract, schema version and agent count, and runs check_agent on each agent in turn:
 * identities, then registry metadata, then delivery terms, returning the first failure.
 * runnable_catalog_agent finds an agent by id and returns it only when it is the bundled one.
 */
#include "host/agent_catalog.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/json.h"
#include "host/agent_catalog_text.h"
#include "shared/maker_settings.h"

namespace quenlark {
namespace {

constexpr const char* catalog_invalid_prefix = "Quenlark's agent catalog is invalid: ";
constexpr const char* contract_invalid_text = "Quenlark's agent catalog contract is invalid.";
constexpr const char* identities_invalid_text =
    "Quenlark's agent catalog contains duplicate or invalid identities.";
constexpr const char* registry_metadata_text = "Agent '{}' has invalid registry metadata.";
constexpr const char* release_boundary_text = "Agent '{}' crosses the Fabrin release boundary.";
constexpr const char* not_in_catalog_text = "That agent is not in Quenlark's catalog.";
constexpr const char* registry_only_text = "{} is available only through the Quenlark Agent Registry.";

// The one agent that may be delivered bundled, and the one runnable_catalog_agent will return.
constexpr std::string_view bundled_agent = "fabrin";
// Each agent's visual_key must be one of these, and no two agents may share one.
constexpr std::array<std::string_view, 6> visual_keys = {"drafting_compass", "assistant_spark", "database",
                                                         "shield",           "creative_canvas", "activity_radar"};
constexpr std::array<std::string_view, 2> lifecycles = {"released", "coming_soon"};
constexpr std::array<std::string_view, 3> registry_acquisitions = {"request_access", "join_waitlist", "book_demo"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads the members of one object of the catalog; descriptions name the member by its path.
class MemberReader {
 public:
  // Holds a reference to the object, so the reader must not outlive the JSON it was built from; an
  // empty path means the top level.
  MemberReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  Result<const json*> required(std::string_view key) const {
    const json* member = find_member(object_, key);
    // The message carries the full path, for example missing field `agents[0].delivery`.
    if (member == nullptr) return fail("missing field `" + where(key) + "`");
    return member;
  }

  Result<std::string> text(std::string_view key) const {
    auto member = required(key);
    if (!member) return fail(member.error());
    // When as_text yields nothing, the member is reported as being of the wrong kind.
    if (auto text = as_text(**member)) return *text;
    return fail(mismatch(key, "a string"));
  }

  Result<bool> boolean(std::string_view key) const {
    auto member = required(key);
    if (!member) return fail(member.error());
    if (auto flag = as_bool(**member)) return *flag;
    return fail(mismatch(key, "a boolean"));
  }

  Result<std::uint8_t> unsigned_byte(std::string_view key) const {
    auto member = required(key);
    if (!member) return fail(member.error());
    const auto count = as_u64(**member);
    // 256 and above are refused, as is any member for which as_u64 yields nothing; 255 passes.
    if (!count || *count > std::numeric_limits<std::uint8_t>::max())
      return fail(mismatch(key, "an unsigned 8-bit integer"));
    return static_cast<std::uint8_t>(*count);
  }

  // Absent and null both mean none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json* member = find_member(object_, key);
    // Only a member that is present and neither null nor a string is an error.
    if (member == nullptr || member->is_null()) return std::optional<std::string>();
    if (auto text = as_text(*member)) return std::optional<std::string>(std::move(*text));
    return fail(mismatch(key, "a string or null"));
  }

  // At the top level the key stands alone, as in contract; below it, it is joined with a dot, as
  // in agents[1].id.
  std::string where(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

 private:
  std::string mismatch(std::string_view key, std::string_view expected) const {
    // Only called once the key is known to be present, so at() finds the member.
    return fmt::format("`{}` must be {}, found {}", where(key), expected, object_.at(std::string(key)).type_name());
  }

  const json& object_;
  std::string path_;
};

Result<CatalogApproval> read_approval(const json& value, const std::string& path) {
  if (!value.is_object()) return fail(fmt::format("`{}` must be an object, found {}", path, value.type_name()));
  const MemberReader member(value, path);
  CatalogApproval approval;
  auto quenlark = member.boolean("quenlark_required");
  if (!quenlark) return fail(quenlark.error());
  auto enterprise = member.boolean("enterprise_required");
  if (!enterprise) return fail(enterprise.error());
  return CatalogApproval{*quenlark, *enterprise};
}

Result<CatalogAgent> read_agent(const json& value, const std::string& path) {
  if (!value.is_object()) return fail(fmt::format("`{}` must be an object, found {}", path, value.type_name()));
  const MemberReader member(value, path);
  CatalogAgent agent;
  Status status = ok();
  // take_text does nothing once a read has failed, so after a run of calls `status` holds the
  // first failure and later keys are not read.
  const auto take_text = [&](std::string_view key, std::string& field) {
    if (!status) return;
    auto text = member.text(key);
    if (text) field = std::move(*text);
    else status = fail(text.error());
  };
  take_text("id", agent.id);
  take_text("lifecycle", agent.lifecycle);
  take_text("delivery", agent.delivery);
  take_text("acquisition", agent.acquisition);
  // Checked before approval so that an error in these text fields is reported ahead of one in
  // approval, following the record's field order.
  if (!status) return fail(status.error());
  auto approval_value = member.required("approval");
  if (!approval_value) return fail(approval_value.error());
  // The approval's path extends the agent's, as in agents[3].approval.
  auto approval = read_approval(**approval_value, member.where("approval"));
  if (!approval) return fail(approval.error());
  agent.approval = *approval;
  take_text("registry_url", agent.registry_url);
  if (!status) return fail(status.error());
  auto manifest = member.optional_text("manifest");
  if (!manifest) return fail(manifest.error());
  agent.manifest = std::move(*manifest);
  take_text("visual_key", agent.visual_key);
  if (!status) return fail(status.error());
  return agent;
}

// The order of the checks matters: the first broken rule names the failure.
Status check_identities(const std::vector<CatalogAgent>& agents, std::size_t index) {
  const CatalogAgent& agent = agents[index];
  // Compares the chosen field with the agents before this one only, so a duplicate is blamed on
  // its second occurrence.
  const auto earlier = [&](auto field) {
    return std::any_of(agents.begin(), agents.begin() + static_cast<std::ptrdiff_t>(index),
                       [&](const CatalogAgent& other) { return field(other) == field(agent); });
  };
  if (earlier([](const CatalogAgent& a) -> const std::string& { return a.id; })) return fail(identities_invalid_text);
  // An unknown visual key is caught before its uniqueness is tested; both give the same message.
  if (!is_one_of(visual_keys, agent.visual_key)) return fail(identities_invalid_text);
  if (earlier([](const CatalogAgent& a) -> const std::string& { return a.visual_key; }))
    return fail(identities_invalid_text);
  return ok();
}

Status check_registry_metadata(const CatalogAgent& agent, std::string_view registry_base) {
  // The URL must be the base with the id appended and nothing added between them.
  if (!is_one_of(lifecycles, agent.lifecycle) || agent.registry_url != std::string(registry_base) + agent.id)
    return fail(fmt::format(fmt::runtime(registry_metadata_text), agent.id));
  return ok();
}

bool keeps_delivery_terms(const CatalogAgent& agent) {
  // A registry agent needs both approvals set and the bundled one needs both clear, so a mixed
  // pair fits neither delivery.
  const bool approvals_required = agent.approval.quenlark_required && agent.approval.enterprise_required;
  const bool no_approval_needed = !agent.approval.quenlark_required && !agent.approval.enterprise_required;
  if (agent.delivery == "registry")
    return is_one_of(registry_acquisitions, agent.acquisition) && approvals_required && !agent.manifest;
  if (agent.delivery == "bundled")
    return agent.id == bundled_agent && agent.lifecycle == "released" && agent.acquisition == "included" &&
           no_approval_needed && agent.manifest == agent.id;
  // Any other delivery value crosses the release boundary.
  return false;
}

Status check_agent(const std::vector<CatalogAgent>& agents, std::size_t index, std::string_view registry_base) {
  if (auto identities = check_identities(agents, index); !identities) return identities;
  if (auto metadata = check_registry_metadata(agents[index], registry_base); !metadata) return metadata;
  if (!keeps_delivery_terms(agents[index]))
    return fail(fmt::format(fmt::runtime(release_boundary_text), agents[index].id));
  return ok();
}

}  // namespace

std::string_view embedded_agent_catalog_text() { return maker::agent_catalog_text; }

std::string_view agent_registry_base() { return maker::agent_registry; }

Result<AgentCatalog> read_agent_catalog(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(fmt::format("the catalog must be an object, found {}", parsed->type_name()));
  const MemberReader member(*parsed, "");
  AgentCatalog catalog;
  auto contract = member.text("contract");
  if (!contract) return fail(contract.error());
  catalog.contract = std::move(*contract);
  auto schema_version = member.unsigned_byte("schema_version");
  if (!schema_version) return fail(schema_version.error());
  catalog.schema_version = *schema_version;
  auto agents = member.required("agents");
  if (!agents) return fail(agents.error());
  if (!(*agents)->is_array()) return fail(fmt::format("`agents` must be an array, found {}", (*agents)->type_name()));
  // Agents are read in order and reading stops at the first bad one, whose index appears in the
  // path.
  for (std::size_t index = 0; index < (*agents)->size(); ++index) {
    auto agent = read_agent((**agents)[index], fmt::format("agents[{}]", index));
    if (!agent) return fail(agent.error());
    catalog.agents.push_back(std::move(*agent));
  }
  return catalog;
}

Result<AgentCatalog> validate_agent_catalog(std::string_view text, std::string_view registry_base) {
  auto catalog = read_agent_catalog(text);
  // Only parse and shape errors get the prefix; the messages below are fixed sentences.
  if (!catalog) return fail(catalog_invalid_prefix + catalog.error());
  // Contract, schema version and count share one message and are checked before any agent.
  if (catalog->contract != agent_catalog_contract || catalog->schema_version != agent_catalog_schema_version ||
      catalog->agents.size() != agent_catalog_size)
    return fail(contract_invalid_text);
  for (std::size_t index = 0; index < catalog->agents.size(); ++index)
    if (auto checked = check_agent(catalog->agents, index, registry_base); !checked) return fail(checked.error());
  return catalog;
}

Result<CatalogAgent> runnable_catalog_agent(const AgentCatalog& catalog, std::string_view id) {
  const auto found = std::find_if(catalog.agents.begin(), catalog.agents.end(),
                                  [&](const CatalogAgent& agent) { return agent.id == id; });
  if (found == catalog.agents.end()) return fail(not_in_catalog_text);
  // Only an agent delivered bundled and named fabrin is returned; any other catalog agent gets the
  // registry-only message with its id.
  if (found->delivery != "bundled" || found->id != bundled_agent)
    return fail(fmt::format(fmt::runtime(registry_only_text), found->id));
  return *found;
}

}  // namespace quenlark
