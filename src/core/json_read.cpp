/*
 * Parses JSON text through an event-driven builder, then turns the resulting tree into typed
 * values or readable error texts. The builder fills a root owned by its caller, keeps a stack of
 * the open containers, and stops at a syntax error or the depth limit. Repeated keys are recorded
 * as JSON pointers, which a node later matches against the pointer it carries beside its value.
 * The record reader walks an object or array through a cursor, passes members to their field's
 * converter and collects the results by key. Nodes and cursors refer into the parsed document, so
 * it must outlive them.
 */
#include "core/json_read.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace trovalex {
namespace {

const char* const kTooDeepText = "recursion limit exceeded: JSON nested too deeply";

// A key a/b~c gives a~1b~0c, so a slash inside a key is not taken for a new level. The builder and
// JsonNode must escape alike, or a recorded repeat would not be found again.
std::string escape_pointer_token(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the document without recursion. A level deeper than the limit is refused before it is opened;
// repeated members are noted by their pointer when asked.
class Builder : public nlohmann::json_sax<json> {
 public:
  // The root and the set of repeats are written in place and must outlive the builder; a null set
  // turns the recording off.
  Builder(json& root, std::size_t max_depth, std::set<std::string>* repeated)
      : root_(root), max_depth_(max_depth), repeated_(repeated) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The parser reports a key before its value, so the key waits in the frame until place() stores
  // the value under it. A key the object already holds at this point is a repeat.
  bool key(string_t& k) override {
    Frame& frame = stack_.back();
    if (repeated_ != nullptr && frame.value->contains(k))
      repeated_->insert(open_pointer() + "/" + escape_pointer_token(k));
    frame.key = k;
    return true;
  }
  // Returning false makes sax_parse fail; the saved text is what the parse functions then report.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    // Points into the tree under root_. It stays valid because a parent receives no further
    // element while its child is open, so the parent's storage does not move.
    json* value;
    std::string key;  // of the member being read, in an object
  };

  // The pointer of the innermost open container, spelled out only when a repeated key needs it.
  std::string open_pointer() const {
    std::string out;
    // The innermost frame is left out, since the caller appends the key being read there. For an
    // object inside {"a": [1, {...}]} the frames give "/a" and then "/1", as the array holds two
    // elements by then.
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& frame = stack_[i];
      out += '/';
      // The open child of an array is its last element.
      out += frame.value->is_object() ? escape_pointer_token(frame.key)
                                      : std::to_string(frame.value->size() - 1);
    }
    return out;
  }

  // Places a value in the current container (or as the root) and returns where it lives.
  json* place(json&& v) {
    // An empty stack means this is the outermost value.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_object()) {
      // Finds the earlier member when the key is repeated, so the later value replaces it.
      json& slot = (*frame.value)[frame.key];
      slot = std::move(v);
      return &slot;
    }
    frame.value->push_back(std::move(v));
    return &frame.value->back();
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    // Counts the containers already open: with a limit of 300, the 300th level still opens and the
    // 301st fails. Plain values do not count as a level.
    if (stack_.size() >= max_depth_) {
      error_ = kTooDeepText;
      return false;
    }
    // The empty container goes into the tree first and its address onto the stack, so later values
    // are stored in their final place and close() has only to pop.
    json* where = place(std::move(container));
    stack_.push_back(Frame{where, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  const std::size_t max_depth_;
  std::set<std::string>* repeated_;
  std::vector<Frame> stack_;
  std::string error_;
};

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A whole number below 1e16 keeps one decimal, so 5 reads as 5.0 and is not mistaken for an
// integer. Other values take the JSON form, such as 0.25; there a value that is not finite becomes
// null.
std::string float_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  return json(v).dump();
}

template <typename T>
Result<T> read_unsigned(const json& value, std::string_view expected) {
  // Parsed integers without a minus sign are stored as unsigned and land here. The range is tested
  // before the cast, so 4294967296 read as 32 bits fails instead of turning into 0.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return invalid_value(value, expected);
    return static_cast<T>(v);
  }
  // This test is true for unsigned numbers too, so it must follow the branch above. A number
  // written as 5.0 is floating point and is refused as the wrong type.
  if (value.is_number_integer()) return invalid_value(value, expected);  // negative
  return invalid_type(value, expected);
}

}  // namespace

Result<json> parse_json(std::string_view text, std::size_t max_depth) {
  json out;
  Builder builder(out, max_depth, nullptr);
  // The parse returns false both for malformed text and when the builder refuses a level; either
  // way the builder holds the message.
  if (!json::sax_parse(text, &builder)) return make_error(builder.error());
  return out;
}

Result<ParsedJson> parse_json_noting_repeats(std::string_view text, std::size_t max_depth) {
  ParsedJson out;
  // The builder writes straight into both parts of the result, so the pointers in the set describe
  // the tree beside them.
  Builder builder(out.value, max_depth, &out.repeated_members);
  if (!json::sax_parse(text, &builder)) return make_error(builder.error());
  return out;
}

// The child node refers to the value inside the document and copies only the pointer text. The key
// must exist in this object, as at() throws otherwise.
JsonNode JsonNode::member(const std::string& key) const {
  return JsonNode{value.at(key), pointer + "/" + escape_pointer_token(key), repeated};
}

JsonNode JsonNode::element(std::size_t index) const {
  return JsonNode{value.at(index), pointer + "/" + std::to_string(index), repeated};
}

// Without a record of repeats the answer is false, so documents read by parse_json never report a
// duplicate.
bool JsonNode::is_repeated(const std::string& key) const {
  return repeated != nullptr && repeated->count(pointer + "/" + escape_pointer_token(key)) > 0;
}

std::string describe_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Read as unsigned, so a number above the signed range, such as 18446744073709551615, is not
    // shown as negative.
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_string(value.get<std::string>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

Error invalid_type(const json& value, std::string_view expected) {
  return make_error("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected));
}

// For a value of the right kind that is out of range: -1 read as u32 gives "invalid value: integer
// `-1`, expected u32".
Error invalid_value(const json& value, std::string_view expected) {
  return make_error("invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::uint64_t> read_u64(const json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}
Result<std::uint32_t> read_u32(const json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::size_t> read_usize(const json& value) {
  return read_unsigned<std::size_t>(value, "usize");
}

Result<std::int64_t> read_i64(const json& value) {
  // The library answers yes to is_number_integer for unsigned numbers as well, so the second test
  // leaves only those stored as signed.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Compared while still unsigned: 9223372036854775807 passes and 9223372036854775808 is refused
    // before the cast could change its sign.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(value, "i64");
    return static_cast<std::int64_t>(v);
  }
  return invalid_type(value, "i64");
}

// Integers are accepted and converted, so 5 gives 5.0; very large ones may be rounded to the
// nearest double.
Result<double> read_f64(const json& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

MapCursor::MapCursor(const JsonNode& node) : node_(node), it_(node.value.cbegin()) {}

// The first call stays on the first member and later calls step forward, whether or not the value
// was taken. Once it has returned nothing it must not be called again, as that would move the
// iterator past the end.
std::optional<std::string> MapCursor::next_key() {
  if (started_) ++it_;
  started_ = true;
  value_pending_ = it_ != node_.value.cend();
  if (!value_pending_) return std::nullopt;
  return it_.key();
}

Result<JsonNode> MapCursor::next_value() {
  if (!value_pending_) return make_error("value is missing");
  // A value can be taken once per key; a second call fails until next_key() moves on.
  value_pending_ = false;
  return node_.member(it_.key());
}

std::optional<JsonNode> SeqCursor::next_element() {
  if (index_ >= node_.value.size()) return std::nullopt;
  return node_.element(index_++);
}

Result<std::optional<json>> next_map_value_as_json(MapCursor& cursor) {
  TRY_ASSIGN(JsonNode node, cursor.next_value());
  if (node.value.is_null()) return std::optional<json>();
  return std::optional<json>(node.value);
}

std::optional<std::optional<json>> next_seq_element_as_json(SeqCursor& cursor) {
  auto node = cursor.next_element();
  if (!node) return std::nullopt;
  // This gives an element that holds no value, unlike std::nullopt above, which means there was no
  // element at all.
  if (node->value.is_null()) return std::optional<json>();
  return std::optional<json>(node->value);
}

// The object form goes member by member, the array form field by field. Both stop at the first
// error and leave absent fields out of the map, so callers look a key up before using it.
Result<std::map<std::string, json>> read_struct(std::string_view name, std::span<const FieldSpec> fields,
                                                const JsonNode& node) {
  std::map<std::string, json> out;
  const std::string expected_struct = "struct " + std::string(name);

  if (node.value.is_object()) {
    MapCursor cursor(node);
    while (auto key = cursor.next_key()) {
      const FieldSpec* field = nullptr;
      for (const auto& f : fields) {
        if (f.key == *key) field = &f;
      }
      // Skipped before the test for repeats, so only a known field can fail as a duplicate.
      if (field == nullptr) continue;  // other keys are ignored
      if (node.is_repeated(*key)) return make_error("duplicate field `" + *key + "`");
      if (field->free_form) {
        TRY_ASSIGN(std::optional<json> v, next_map_value_as_json(cursor));
        // A null leaves no entry, so a required free-form field sent as null fails as missing
        // below.
        if (v) out.emplace(*key, std::move(*v));
        continue;
      }
      TRY_ASSIGN(JsonNode member, cursor.next_value());
      // Other fields pass null to their converter, so a required text field reports "invalid type:
      // null, expected a string".
      if (!field->required && field->null_is_absent && member.value.is_null()) continue;
      TRY_ASSIGN(json converted, field->convert(member));
      // The marker itself is never stored: the member's own value is copied in its place, while a
      // converted value is moved.
      out.emplace(*key, is_kept_as_sent(converted) ? json(member.value) : std::move(converted));
    }
    // Runs after the members, in field order, so the first missing field in the list is the one
    // reported.
    for (const auto& f : fields) {
      if (f.required && out.count(f.key) == 0) return make_error("missing field `" + f.key + "`");
    }
    return out;
  }

  if (node.value.is_array()) {
    SeqCursor cursor(node);
    const std::string expected_len = expected_struct + " with " + std::to_string(fields.size()) + " element" +
                                     (fields.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldSpec& f = fields[i];
      // The position of the field that found no element is the length reported: three required
      // fields and two elements give "invalid length 2", with "3 elements" expected.
      const auto too_short = [&] {
        return make_error("invalid length " + std::to_string(i) + ", expected " + expected_len);
      };
      if (f.free_form) {
        auto element = next_seq_element_as_json(cursor);
        if (!element) {
          if (f.required || f.positional) return too_short();
          continue;
        }
        if (*element) out.emplace(f.key, std::move(**element));
        continue;
      }
      auto element = cursor.next_element();
      if (!element) {
        if (f.required || f.positional) return too_short();
        continue;
      }
      if (!f.required && f.null_is_absent && element->value.is_null()) continue;
      TRY_ASSIGN(json converted, f.convert(*element));
      out.emplace(f.key, is_kept_as_sent(converted) ? json(element->value) : std::move(converted));
    }
    // Tested last, so a bad value at a known position is reported before surplus elements are.
    if (cursor.size() > fields.size()) {
      return make_error("invalid length " + std::to_string(cursor.size()) +
                        ", expected fewer elements in array");
    }
    return out;
  }

  return invalid_type(node.value, expected_struct);
}

// The builder never puts a discarded value in the tree, so this marker cannot be confused with
// real input, null included.
json kept_as_sent() {
  return json(json::value_t::discarded);
}

bool is_kept_as_sent(const json& converted) {
  return converted.is_discarded();
}

std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace convert {

// Passes an error on unchanged and wraps a good value as JSON of the matching type.
template <typename T>
Result<json> wrap(Result<T> r) {
  if (!r) return r.error();
  return json(std::move(r).value());
}

Result<json> text(const JsonNode& node) {
  return wrap(read_string(node.value));
}
// Only checks: the first item that is not text gives the error, an empty list passes, and nothing
// is copied here.
Result<json> text_list(const JsonNode& node) {
  if (!node.value.is_array()) return invalid_type(node.value, "a sequence");
  for (const auto& item : node.value) {
    if (!item.is_string()) return invalid_type(item, "a string");
  }
  return kept_as_sent();
}
Result<json> boolean(const JsonNode& node) {
  return wrap(read_bool(node.value));
}
Result<json> u64(const JsonNode& node) {
  return wrap(read_u64(node.value));
}
Result<json> u32(const JsonNode& node) {
  return wrap(read_u32(node.value));
}
Result<json> usize(const JsonNode& node) {
  return wrap(read_usize(node.value));
}
Result<json> i64(const JsonNode& node) {
  return wrap(read_i64(node.value));
}
Result<json> f64(const JsonNode& node) {
  return wrap(read_f64(node.value));
}
Result<json> any(const JsonNode&) {
  return kept_as_sent();
}

}  // namespace convert
}  // namespace trovalex
