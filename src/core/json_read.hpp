// Reading typed values out of JSON with the reader messages the page sees
// ("invalid type: integer `5`, expected a string", "missing field `x`", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace trovalex {

using json = nlohmann::json;

// How deeply arrays and objects may nest in any JSON the program reads (pages' calls, stored files,
// service answers, children's output): far beyond what any of those formats needs.
inline constexpr std::size_t kMaxJsonDepth = 300;

// Every JSON text the program reads goes through these. The reader works without recursion and refuses
// input nested deeper than `max_depth` as soon as it opens the level too many, so nothing that deep is ever
// built (copying or writing a value recurses once per level). One value, with only white space around it.
Result<json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// JSON text parsed with note of every member whose key appeared twice in its object (the later value
// wins in `value`). Each entry is the JSON pointer of the repeated member.
// NOLINTNEXTLINE(bugprone-exception-escape): moving nlohmann::json is noexcept
struct ParsedJson {
  json value;
  std::set<std::string> repeated_members;
};
Result<ParsedJson> parse_json_noting_repeats(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// A value with its place in a parsed document, so that struct readers can see repeated keys.
struct JsonNode {
  const json& value;
  std::string pointer;                              // "" for the root
  const std::set<std::string>* repeated = nullptr;  // may be null

  JsonNode member(const std::string& key) const;
  JsonNode element(std::size_t index) const;
  bool is_repeated(const std::string& key) const;
};

// "integer `5`", "string \"x\"", "map", ... as the reader names an unexpected value.
std::string describe_unexpected(const json& value);
// The text under `key` of an object; nothing when `object` is not an object, has no such key, or holds
// something other than text there.
std::optional<std::string> text_member(const json& object, const char* key);
Error invalid_type(const json& value, std::string_view expected);
Error invalid_value(const json& value, std::string_view expected);

Result<std::string> read_string(const json& value);
Result<bool> read_bool(const json& value);
Result<std::uint64_t> read_u64(const json& value);
Result<std::uint32_t> read_u32(const json& value);
Result<std::size_t> read_usize(const json& value);
Result<std::int64_t> read_i64(const json& value);
Result<double> read_f64(const json& value);

// Cursor over the members of an object, in key order.
class MapCursor {
 public:
  explicit MapCursor(const JsonNode& node);
  // The next key, or none at the end.
  std::optional<std::string> next_key();
  // The value of the current key; fails with "value is missing" when no key is pending.
  Result<JsonNode> next_value();

 private:
  JsonNode node_;
  json::const_iterator it_;
  bool value_pending_ = false;
  bool started_ = false;
};

// Cursor over the elements of an array.
class SeqCursor {
 public:
  explicit SeqCursor(const JsonNode& node) : node_(node) {}
  // The next element, or none at the end.
  std::optional<JsonNode> next_element();
  std::size_t consumed() const { return index_; }
  std::size_t size() const { return node_.value.size(); }

 private:
  JsonNode node_;
  std::size_t index_ = 0;
};

// An optional free-form member in an object: JSON null gives no value, anything else is copied whole.
Result<std::optional<json>> next_map_value_as_json(MapCursor& cursor);
// An optional free-form member in an array: the end gives no element (the field keeps its default),
// JSON null gives an element without a value, anything else is copied whole.
std::optional<std::optional<json>> next_seq_element_as_json(SeqCursor& cursor);

// One field of a record read from an object (by key) or from an array (by position).
struct FieldSpec {
  std::string key;
  // A required field must be present; an optional one may be left out.
  bool required = true;
  // Turns the present, non-null value into the value kept; a free-form field keeps it as it is.
  std::function<Result<json>(const JsonNode&)> convert;
  // Free-form optional members are taken with next_map_value_as_json / next_seq_element_as_json.
  bool free_form = false;
  // An optional field reads null as absent; a field with a default value (a boolean, a count) does not.
  bool null_is_absent = true;
  // In the array form the element must be there (it may still be null), although the object form may
  // leave the key out.
  bool positional = false;
};

// Reads a record named `name` ("JobRequest") into its present fields, from an object (other keys ignored,
// a repeated field refused) or from an array of the fields in order (missing trailing optional fields
// allowed, extra elements refused). Absent optional fields are left out of the result.
Result<std::map<std::string, json>> read_struct(std::string_view name, std::span<const FieldSpec> fields,
                                                const JsonNode& node);

// What a converter returns when the value is kept as it was sent: whoever holds the parsed document then
// moves the value out of it rather than copying it.
json kept_as_sent();
bool is_kept_as_sent(const json& converted);

// Converters for FieldSpec and command arguments.
namespace convert {
Result<json> text(const JsonNode& node);
Result<json> boolean(const JsonNode& node);
Result<json> u64(const JsonNode& node);
Result<json> u32(const JsonNode& node);
Result<json> usize(const JsonNode& node);
Result<json> i64(const JsonNode& node);
Result<json> f64(const JsonNode& node);
// Any value, kept as sent.
Result<json> any(const JsonNode& node);
// An array of texts, kept as sent.
Result<json> text_list(const JsonNode& node);
}  // namespace convert

}  // namespace trovalex
