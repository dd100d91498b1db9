// JSON through nlohmann::json. Its objects keep their keys in a std::map, so
// every object is written with its keys in ascending byte order; the files
// that fix their own key order build nlohmann::ordered_json instead.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vz/result.hpp"

namespace vz {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class JsonError { Syntax, InvalidUtf8 };

// Two-space indentation, "key": value, "[]" and "{}" for empty containers,
// no line break at the end. Fails on text that is not valid UTF-8.
Result<std::string> to_pretty_json(const Json& value);
Result<std::string> to_pretty_json(const OrderedJson& value);

struct ParsedJson {
  Json value;
  // Keys that appeared twice within one object, anywhere in the document.
  std::set<std::string> duplicate_keys;
};

// One JSON value followed by nothing but white space.
Result<ParsedJson> parse_json(std::string_view text);

}  // namespace vz
