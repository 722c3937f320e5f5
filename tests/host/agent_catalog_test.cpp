/*
 * Tests how the agent catalog is read, validated and looked up. sound_catalog builds a valid
 * six-agent JSON catalog on the test's base, and each test changes a fresh copy of it. validate
 * then dumps that copy to text and passes it to validate_agent_catalog against the same base. A
 * reading failure gives invalid_prefix followed by the reader's own description, while a broken
 * catalog rule gives one of a few fixed sentences, and the first check that fails decides which.
 * The compiled-in catalog is also checked against the build's registry base, and
 * runnable_catalog_agent must hand out only the bundled agent.
 */
#include "host/agent_catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.h"

namespace quenlark {
namespace {

// The registry base for every fixture; agent builds each registry_url as this text plus the id,
// such as base + "omnel", and the validator refuses any other address.
constexpr std::string_view base = "https://quenlark.example/agents/";
// The sentence for a wrong contract, schema version or agent count; it names no agent.
constexpr const char* contract_invalid = "Quenlark's agent catalog contract is invalid.";
constexpr const char* identities_invalid = "Quenlark's agent catalog contains duplicate or invalid identities.";
// Every reading failure starts with this, followed by a description of what the reader found.
constexpr const char* invalid_prefix = "Quenlark's agent catalog is invalid: ";

// The bundled flag changes several fields together. A bundled agent is "bundled" and "included",
// needs neither approval and names its own id as manifest. A registry agent is "registry" and
// "request_access", needs both approvals and has a null manifest.
json agent(std::string id, std::string visual_key, bool bundled = false) {
  return json{{"id", id},
              {"display_name", "Agent"},
              {"summary", "What it does."},
              {"visual_key", visual_key},
              {"lifecycle", "released"},
              {"delivery", bundled ? "bundled" : "registry"},
              {"acquisition", bundled ? "included" : "request_access"},
              {"approval", {{"quenlark_required", !bundled}, {"enterprise_required", !bundled}}},
              {"registry_url", std::string(base) + id},
              {"manifest", bundled ? json(id) : json(nullptr)}};
}

// A sound catalog of the six agents on the test's registry base.
json sound_catalog() {
  // Only the first agent, fabrin, is bundled, and the six visual keys are all different, so any
  // single change below breaks exactly one rule.
  return json{{"contract", "quenlark.agent-catalog.v2"},
              {"schema_version", 2},
              {"agents",
               {agent("fabrin", "drafting_compass", true), agent("omnel", "assistant_spark"),
                agent("sortel", "database"), agent("wardex", "shield"), agent("canvio", "creative_canvas"),
                agent("vigilo", "activity_radar")}}};
}

// Dumping to text sends every test through the text reader, the same path the embedded catalog
// takes.
Result<AgentCatalog> validate(const json& catalog) { return validate_agent_catalog(catalog.dump(), base); }

TEST(AgentCatalogTest, TheCompiledInCatalogHoldsTheSixAgentsOnTheMakersRegistry) {
  auto catalog = validate_agent_catalog(embedded_agent_catalog_text(), agent_registry_base());
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->contract, "quenlark.agent-catalog.v2");
  EXPECT_EQ(catalog->schema_version, 2);
  std::vector<std::string> ids;
  for (const CatalogAgent& agent : catalog->agents) ids.push_back(agent.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"fabrin", "omnel", "sortel", "wardex", "canvio", "vigilo"}));
  // The streamed text is only extra detail printed when the check fails.
  EXPECT_EQ(agent_registry_base(), "https://quenlark.example/agents/") << "the build's neutral maker domain";
  EXPECT_EQ(catalog->agents[0].registry_url, "https://quenlark.example/agents/fabrin");
  EXPECT_EQ(catalog->agents[0].manifest, "fabrin");
  // agents[2] is sortel and agents[5] is vigilo, so the compiled-in catalog differs from
  // sound_catalog, where every agent is "released".
  EXPECT_EQ(catalog->agents[2].lifecycle, "coming_soon");
  EXPECT_FALSE(catalog->agents[5].manifest);
  // The same text checked against another registry is refused at its first agent.
  EXPECT_EQ(validate_agent_catalog(embedded_agent_catalog_text(), "https://registry.example/agents/").error(),
            "Agent 'fabrin' has invalid registry metadata.");
}

TEST(AgentCatalogTest, ReadsKeysInAnyOrderSkipsUnknownOnesAndTakesAnAbsentManifestAsNone) {
  json catalog = sound_catalog();
  // The manifest key is removed entirely, which must read the same as a null manifest.
  catalog["agents"][1].erase("manifest");
  // Unknown keys are skipped at three levels: inside an agent, inside approval, and at the top of
  // the catalog.
  catalog["agents"][1]["release_notes"] = {{"nested", json::array({1, 2})}};
  catalog["agents"][0]["approval"]["reviewer"] = "anyone";
  catalog["published"] = true;
  auto read = validate(catalog);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->agents[1].manifest);
  // Key order of the text does not matter.
  const std::string reordered =
      R"({"agents":[],"schema_version":2,"contract":"quenlark.agent-catalog.v2"})";
  // read_agent_catalog only reads the text, so an empty agents list passes here, although
  // validation refuses it with contract_invalid.
  auto empty = read_agent_catalog(reordered);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->agents.empty());
}

TEST(AgentCatalogTest, ReadingErrorsCarryTheReadersDescription) {
  const struct {
    const char* name;
    std::function<std::string()> text;
    // nullptr is used where the exact wording comes from the JSON parser.
    const char* description;  // nullptr: only the prefix is checked
  } cases[] = {
      {"not JSON", [] { return std::string("{\"contract\":"); }, nullptr},
      {"not an object", [] { return std::string("[]"); }, "the catalog must be an object, found array"},
      {"repeated key",
       [] {
         // A repeated top-level key is refused even when both copies hold the same value.
         return std::string(
             R"({"contract":"quenlark.agent-catalog.v2","contract":"quenlark.agent-catalog.v2","schema_version":2,"agents":[]})");
       },
       nullptr},
      {"repeated key inside an agent",
       [] {
         // A json object cannot hold a key twice, so the duplicate id is inserted into the dumped
         // text just after omnel's own id.
         std::string text = sound_catalog().dump();
         const std::string id = R"("id":"omnel")";
         return text.replace(text.find(id), id.size(), id + R"(,"id":"omnel")");
       },
       nullptr},
      {"missing id",
       [] {
         json c = sound_catalog();
         // Error paths name each array index, giving agents[3].id rather than just id.
         c["agents"][3].erase("id");
         return c.dump();
       },
       "missing field `agents[3].id`"},
      {"missing approval flag",
       [] {
         json c = sound_catalog();
         c["agents"][0]["approval"].erase("enterprise_required");
         return c.dump();
       },
       "missing field `agents[0].approval.enterprise_required`"},
      {"missing agents",
       [] {
         json c = sound_catalog();
         c.erase("agents");
         return c.dump();
       },
       "missing field `agents`"},
      {"schema version as text",
       [] {
         json c = sound_catalog();
         c["schema_version"] = "2";
         return c.dump();
       },
       "`schema_version` must be an unsigned 8-bit integer, found string"},
      {"schema version beyond eight bits",
       [] {
         json c = sound_catalog();
         // 258 is above 255, so it is refused with the same "found number" wording as a wrong
         // kind.
         c["schema_version"] = 258;
         return c.dump();
       },
       "`schema_version` must be an unsigned 8-bit integer, found number"},
      {"negative schema version",
       [] {
         json c = sound_catalog();
         // A negative number is refused the same way as one that is too large.
         c["schema_version"] = -2;
         return c.dump();
       },
       "`schema_version` must be an unsigned 8-bit integer, found number"},
      {"schema version with a fraction",
       [] {
         // The version is edited as text so that it reads exactly 2.0; a number with a fraction is
         // refused even though its value is 2.
         std::string text = sound_catalog().dump();
         const std::string version = R"("schema_version":2)";
         return text.replace(text.find(version), version.size(), R"("schema_version":2.0)");
       },
       "`schema_version` must be an unsigned 8-bit integer, found number"},
      {"manifest as a number",
       [] {
         json c = sound_catalog();
         c["agents"][0]["manifest"] = 1;
         return c.dump();
       },
       "`agents[0].manifest` must be a string or null, found number"},
      {"approval flag as text",
       [] {
         json c = sound_catalog();
         c["agents"][1]["approval"]["quenlark_required"] = "true";
         return c.dump();
       },
       "`agents[1].approval.quenlark_required` must be a boolean, found string"},
      {"null registry address",
       [] {
         json c = sound_catalog();
         c["agents"][4]["registry_url"] = nullptr;
         return c.dump();
       },
       "`agents[4].registry_url` must be a string, found null"},
      {"agent as an array",
       [] {
         json c = sound_catalog();
         // Replacing a whole agent with an array is reported at the agent's own path.
         c["agents"][2] = json::array();
         return c.dump();
       },
       "`agents[2]` must be an object, found array"},
  };
  // Each row must fail and its error must start with the prefix (rfind at position 0). The error
  // must also be longer than the prefix, so some description always follows, and it must match
  // exactly when the row gives one.
  for (const auto& row : cases) {
    auto read = validate_agent_catalog(row.text(), base);
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error().rfind(invalid_prefix, 0), 0u) << row.name << ": " << read.error();
    EXPECT_GT(read.error().size(), std::string_view(invalid_prefix).size()) << row.name;
    if (row.description != nullptr) {
      EXPECT_EQ(read.error(), invalid_prefix + std::string(row.description)) << row.name;
    }
  }
}

TEST(AgentCatalogTest, RefusesEveryBrokenRuleWithItsSentence) {
  const struct {
    const char* name;
    std::function<void(json&)> change;
    const char* error;
  } cases[] = {
      {"five agents", [](json& c) { c["agents"].erase(5); }, contract_invalid},
      {"seven agents", [](json& c) { c["agents"].push_back(agent("nuvra", "shield")); }, contract_invalid},
      {"no agents", [](json& c) { c["agents"] = json::array(); }, contract_invalid},
      {"schema version 3", [](json& c) { c["schema_version"] = 3; }, contract_invalid},
      {"schema version 1", [](json& c) { c["schema_version"] = 1; }, contract_invalid},
      {"older contract", [](json& c) { c["contract"] = "quenlark.agent-catalog.v1"; }, contract_invalid},
      {"repeated id", [](json& c) { c["agents"][3]["id"] = "omnel"; c["agents"][3]["registry_url"] = std::string(base) + "omnel"; },
       identities_invalid},
      {"unknown visual key", [](json& c) { c["agents"][2]["visual_key"] = "spreadsheet"; }, identities_invalid},
      {"repeated visual key", [](json& c) { c["agents"][5]["visual_key"] = "database"; }, identities_invalid},
      {"unknown lifecycle", [](json& c) { c["agents"][3]["lifecycle"] = "retired"; },
       "Agent 'wardex' has invalid registry metadata."},
      {"registry address of another agent", [](json& c) { c["agents"][4]["registry_url"] = std::string(base) + "omnel"; },
       "Agent 'canvio' has invalid registry metadata."},
      {"registry address on another host",
       [](json& c) { c["agents"][1]["registry_url"] = "https://registry.example/agents/omnel"; },
       "Agent 'omnel' has invalid registry metadata."},
      {"registry address with a trailing slash", [](json& c) { c["agents"][1]["registry_url"] = std::string(base) + "omnel/"; },
       "Agent 'omnel' has invalid registry metadata."},
      {"registry agent with a manifest", [](json& c) { c["agents"][1]["manifest"] = "omnel"; },
       "Agent 'omnel' crosses the Fabrin release boundary."},
      {"registry agent without an approval", [](json& c) { c["agents"][2]["approval"]["enterprise_required"] = false; },
       "Agent 'sortel' crosses the Fabrin release boundary."},
      {"registry agent included", [](json& c) { c["agents"][5]["acquisition"] = "included"; },
       "Agent 'vigilo' crosses the Fabrin release boundary."},
      {"bundled agent needs an approval", [](json& c) { c["agents"][0]["approval"]["quenlark_required"] = true; },
       "Agent 'fabrin' crosses the Fabrin release boundary."},
      {"bundled agent without its manifest", [](json& c) { c["agents"][0]["manifest"] = nullptr; },
       "Agent 'fabrin' crosses the Fabrin release boundary."},
      {"bundled agent coming soon", [](json& c) { c["agents"][0]["lifecycle"] = "coming_soon"; },
       "Agent 'fabrin' crosses the Fabrin release boundary."},
      {"another agent bundled",
       [](json& c) {
         c["agents"][4] = agent("canvio", "creative_canvas", true);
       },
       "Agent 'canvio' crosses the Fabrin release boundary."},
      {"unknown delivery", [](json& c) { c["agents"][3]["delivery"] = "sideloaded"; },
       "Agent 'wardex' crosses the Fabrin release boundary."},
      // Checked agent by agent: the first broken agent names the failure.
      {"two broken agents",
       [](json& c) {
         // Omnel comes before sortel, so omnel's delivery error wins even though sortel's
         // lifecycle would give a metadata error.
         c["agents"][1]["manifest"] = "omnel";
         c["agents"][2]["lifecycle"] = "retired";
       },
       "Agent 'omnel' crosses the Fabrin release boundary."},
      // Within one agent, identities come before the registry metadata, which comes before delivery.
      {"broken three ways",
       [](json& c) {
         // All three faults are on omnel, which leaves only the order of checks within one agent
         // to decide the sentence.
         c["agents"][1]["manifest"] = "omnel";
         c["agents"][1]["lifecycle"] = "retired";
         c["agents"][1]["visual_key"] = "spreadsheet";
       },
       identities_invalid},
  };
  for (const auto& row : cases) {
    // Each row starts from a fresh sound catalog, so changes never carry from one row to the next.
    json catalog = sound_catalog();
    row.change(catalog);
    auto checked = validate(catalog);
    ASSERT_FALSE(checked) << row.name;
    EXPECT_EQ(checked.error(), row.error) << row.name;
  }
  // Among the acquisition values used here, a registry agent is refused only for "included"; these
  // other two pass.
  for (const char* acquisition : {"join_waitlist", "book_demo"}) {
    json catalog = sound_catalog();
    catalog["agents"][2]["acquisition"] = acquisition;
    EXPECT_TRUE(validate(catalog)) << acquisition;
  }
}

TEST(AgentCatalogTest, OnlyTheBundledAgentRuns) {
  auto catalog = validate(sound_catalog());
  ASSERT_TRUE(catalog) << catalog.error();
  // A bundled agent of a validated catalog is returned, keeping its id.
  auto fabrin = runnable_catalog_agent(*catalog, "fabrin");
  ASSERT_TRUE(fabrin) << fabrin.error();
  EXPECT_EQ(fabrin->id, "fabrin");
  // Registry agents that are in the catalog get the registry sentence rather than the
  // not-in-catalog one.
  for (const char* id : {"omnel", "sortel", "wardex", "canvio", "vigilo"})
    EXPECT_EQ(runnable_catalog_agent(*catalog, id).error(),
              std::string(id) + " is available only through the Quenlark Agent Registry.");
  // Ids are matched exactly: a changed case, an empty id, padding or a suffix all count as
  // unknown.
  for (const char* id : {"Fabrin", "", " fabrin", "fabrin2", "FABRIN"})
    EXPECT_EQ(runnable_catalog_agent(*catalog, id).error(), "That agent is not in Quenlark's catalog.") << id;
}

}  // namespace
}  // namespace quenlark
