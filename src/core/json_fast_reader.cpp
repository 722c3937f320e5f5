#include <cstdint>
#include <optional>
#include <string>

#include <simdjson.h>

#include "core/json_readers.h"

namespace quenlark::json_readers {
namespace {

// simdjson's tree into ours. False wherever the thorough reader's answer could differ.
template <class Json>
class TreeCopy {
 public:
  explicit TreeCopy(std::string_view text) : text_(text) {}

  // `depth` counts the containers around the element, as the thorough reader counts them.
  bool copy(simdjson::dom::element element, int depth, Json& out) {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::ARRAY:
        return copy_array(element.get_array().value_unsafe(), depth, out);
      case element_type::OBJECT:
        return copy_object(element.get_object().value_unsafe(), depth, out);
      case element_type::INT64:
        return copy_integer(element.get_int64().value_unsafe(), out);
      case element_type::UINT64:
        out = element.get_uint64().value_unsafe();
        return true;
      case element_type::DOUBLE:
        out = element.get_double().value_unsafe();
        return true;
      case element_type::STRING:
        out = std::string(element.get_string().value_unsafe());
        return true;
      case element_type::BOOL:
        out = element.get_bool().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

 private:
  bool copy_array(simdjson::dom::array array, int depth, Json& out) {
    if (depth >= kMaxJsonNesting) return false;
    out = Json::array();
    auto& items = out.template get_ref<typename Json::array_t&>();
    for (simdjson::dom::element item : array) {
      items.emplace_back();
      if (!copy(item, depth + 1, items.back())) return false;
    }
    return true;
  }

  bool copy_object(simdjson::dom::object object, int depth, Json& out) {
    if (depth >= kMaxJsonNesting) return false;
    out = Json::object();
    auto& members = out.template get_ref<typename Json::object_t&>();
    for (const simdjson::dom::key_value_pair member : object) {
      auto [slot, added] = members.emplace(std::string(member.key), Json());
      if (!added || !copy(member.value, depth + 1, slot->second)) return false;
    }
    return true;
  }

  // The thorough reader gives a non-negative integer the unsigned kind, except "-0".
  bool copy_integer(std::int64_t value, Json& out) {
    if (value < 0) {
      out = value;
      return true;
    }
    if (value == 0 && holds_negative_zero()) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
  }

  // Looked up once: a long text of zeros would otherwise be searched again for each of them.
  bool holds_negative_zero() {
    if (!holds_negative_zero_) holds_negative_zero_ = text_.find("-0") != std::string_view::npos;
    return *holds_negative_zero_;
  }

  std::string_view text_;
  std::optional<bool> holds_negative_zero_;
};

}  // namespace

template <class Json>
std::optional<Json> read_fast(std::string_view text) {
  // An empty text is no JSON, and simdjson would copy it from its null address.
  if (text.empty() || text.size() > kFastReaderLimit) return std::nullopt;
  simdjson::dom::parser parser;
  // One level past the limit, so that a text at the limit is still read here and a deeper one
  // reaches the thorough reader, whose sentence names the limit.
  if (parser.allocate(text.size(), kMaxJsonNesting + 1) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  Json value;
  if (!TreeCopy<Json>(text).copy(root, 0, value)) return std::nullopt;
  return value;
}

template std::optional<json> read_fast<json>(std::string_view);
template std::optional<ordered_json> read_fast<ordered_json>(std::string_view);

}  // namespace quenlark::json_readers
