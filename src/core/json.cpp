/*
 * Strict JSON parsing and writing. Each text goes first to the fast reader and, whenever that one
 * declines, to the thorough nlohmann reader, whose parse callback refuses duplicate keys and
 * over-deep nesting by throwing private types that are caught and turned into error texts. Writers
 * dump with a fixed indent and replace invalid UTF-8.
 */
#include "core/json.h"

#include "core/json_readers.h"

#include <set>
#include <string>
#include <vector>

namespace quenlark {
namespace {

// Carries the repeated key out of the parse callback, which can only stop parsing by throwing.
struct DuplicateKey {
  std::string key;
};

struct TooDeep {};

}  // namespace

namespace json_readers {

// open_objects holds one key set per object still open: pushed at object_start, popped at
// object_end, and each key is checked against the innermost set.
template <class Json>
Result<Json> read_thorough(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  // `depth` counts the containers around the one that starts.
  const auto refuse_duplicates = [&open_objects](int depth, nlohmann::detail::parse_event_t event,
                                                 Json& parsed) {
    using event_t = nlohmann::detail::parse_event_t;
    switch (event) {
      case event_t::object_start:
        // A container starting at depth 256 is refused, so 256 levels parse and 257 do not; `[[]]`
        // starts its containers at depths 0 and 1.
        if (depth >= kMaxJsonNesting) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case event_t::array_start:
        if (depth >= kMaxJsonNesting) throw TooDeep{};
        break;
      case event_t::object_end:
        open_objects.pop_back();
        break;
      case event_t::key: {
        auto key = parsed.template get<std::string>();
        if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
        break;
      }
      default:
        break;
    }
    // Returning true keeps every value; the callback only watches and throws.
    return true;
  };
  // The private types are caught before the library's exceptions, whose own what() text becomes
  // the error.
  try {
    return Json::parse(text.begin(), text.end(), refuse_duplicates);
  } catch (const DuplicateKey& duplicate) {
    return fail("duplicate key `" + duplicate.key + "`");
  } catch (const TooDeep&) {
    return fail("nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels");
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

// Explicit instantiations let the template body stay here while both JSON types link.
template Result<json> read_thorough<json>(std::string_view);
template Result<ordered_json> read_thorough<ordered_json>(std::string_view);

}  // namespace json_readers

namespace {

// Most texts are read fast; the thorough reader has the rest, and with it every refusal.
template <class Json>
Result<Json> parse_strict(std::string_view text) {
  if (auto value = json_readers::read_fast<Json>(text)) return std::move(*value);
  return json_readers::read_thorough<Json>(text);
}

template <class Json>
std::string dump(const Json& value, int indent) {
  // Indent -1 gives compact text; `false` leaves non-ASCII unescaped, and `replace` substitutes
  // invalid UTF-8 instead of throwing.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<json> parse_json_strict(std::string_view text) { return parse_strict<json>(text); }
Result<ordered_json> parse_ordered_json_strict(std::string_view text) {
  return parse_strict<ordered_json>(text);
}

std::string to_compact_json(const json& value) { return dump(value, -1); }
std::string to_compact_json(const ordered_json& value) { return dump(value, -1); }
std::string to_pretty_json(const json& value) { return dump(value, 2); }
std::string to_pretty_json(const ordered_json& value) { return dump(value, 2); }

}  // namespace quenlark
