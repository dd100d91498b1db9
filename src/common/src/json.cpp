/*
 * Converts JSON values to indented text and text to a JSON value, turning the library's exceptions
 * into Error results and noting keys repeated within one object, which the parsed value itself
 * does not show.
 */
#include "vz/json.hpp"

#include <vector>

namespace vz {

namespace {

template <class J>
Result<std::string> dump(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error(JsonError::InvalidUtf8, e.what());
  }
}

}  // namespace

Result<std::string> to_pretty_json(const Json& value) { return dump(value, 2); }
Result<std::string> to_pretty_json(const OrderedJson& value) { return dump(value, 2); }

Result<ParsedJson> parse_json(std::string_view text) {
  ParsedJson out;
  // One set per object still open, innermost last, so {"a":{"a":1}} reports nothing while
  // {"a":1,"a":2} reports "a".
  std::vector<std::set<std::string>> seen;
  auto callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      seen.emplace_back();
    } else if (event == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == E::key && !seen.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!seen.back().insert(k).second) out.duplicate_keys.insert(k);
    }
    // Returning false would drop the element from the result.
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const nlohmann::json::exception& e) {
    return Error(JsonError::Syntax, e.what());
  }
  return out;
}

}  // namespace vz
