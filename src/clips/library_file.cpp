/*
 * Reads library.json's text into a document and writes a document back as text. parse_library_text
 * walks the top-level object with Scanner, which only finds where values end, and hands each slice
 * to parse_json; an array under "projects" goes through read_entries instead, so that one
 * unreadable element does not fail the rest. Such an element travels as a binary value, a kind
 * that JSON text itself cannot produce, and write_value copies its bytes back.
 */
#include "clips/library_file.hpp"

#include <vector>

#include "core/json_read.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

const char* const kNotLibrary = "library.json n'est pas le JSON de la bibliothèque";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Walks JSON text by its grammar only, at any depth and without recursion: where values end. What their
// strings mean and how deep they go is judged when a value is read.
struct Scanner {
  std::string_view text;
  // Never goes past text.size(). After a failed step it may stand midway through a value, so a
  // false answer ends the scan.
  std::size_t at = 0;

  // The end of the text reads as a zero byte, which no rule of the grammar accepts, so most steps
  // need no bound check.
  char peek() const { return at < text.size() ? text[at] : '\0'; }

  void space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
      ++at;
  }

  bool string() {
    if (peek() != '"') return false;
    for (++at; at < text.size();) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      // JSON wants control characters escaped inside strings.
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at;
        continue;
      }
      if (++at >= text.size()) return false;
      const char escape = text[at];
      if (escape == 'u') {
        // Here `at` stands on the "u". With it at 3, the four digits are at 4 to 7 and the scan
        // resumes at 8. Whether surrogates pair up is left to parse_json.
        if (at + 4 >= text.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!is_hex(text[at + k])) return false;
        }
        at += 5;
      } else if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
        ++at;
      } else {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t from = at;
    while (is_digit(peek()))
      ++at;
    return at > from;
  }

  bool number() {
    if (peek() == '-') ++at;
    // A leading zero is the whole integer part: "012" stops after "0", and the caller then meets
    // "1" where it wants a comma or a closing bracket.
    if (peek() == '0') {
      ++at;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at;
      if (peek() == '+' || peek() == '-') ++at;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (text.substr(at, word.size()) == word) {
        at += word.size();
        return true;
      }
    }
    return false;
  }

  // After an object's "{" or ",": its member's key, the colon and the space before the value.
  bool member_value_start() {
    if (!string()) return false;
    space();
    if (peek() != ':') return false;
    ++at;
    space();
    return true;
  }

  // Moves past the value that starts here; false when the text there is not one JSON value.
  bool value() {
    // The containers not yet closed, innermost last. Keeping them here rather than in recursive
    // calls means deep nesting cannot exhaust the call stack.
    std::vector<char> open;
    for (;;) {
      const char c = peek();
      if (c == '{' || c == '[') {
        ++at;
        space();
        // An empty container is a finished value and falls through to the loop below; any other
        // goes round again for its first value.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++at;
        } else {
          open.push_back(c);
          if (c == '{' && !member_value_start()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal()) return false;
      } else if (!number()) {
        return false;
      }
      // After a value: the containers it ends, then the next member or element.
      for (;;) {
        if (open.empty()) return true;
        space();
        if (peek() == ',') {
          ++at;
          space();
          if (open.back() == '{' && !member_value_start()) return false;
          break;
        }
        // The bracket must close the innermost container, which is then itself a finished value,
        // so the loop goes on. In [1,{"a":2}] the "}" pops the object, the "]" pops the array, and
        // the scan ends.
        if (peek() != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
        ++at;
      }
    }
  }
};

// The elements of a "projects" array (`array_text`, from "[" to "]"), each read alone, `kMaxJsonDepth`
// counted from the document; one that cannot be read is kept as its text.
Result<json> read_entries(std::string_view array_text) {
  json entries = json::array();
  // Starts at 1, just past the "[" that the caller has checked.
  Scanner scan{array_text, 1};
  scan.space();
  if (scan.peek() == ']') return entries;
  for (;;) {
    const std::size_t from = scan.at;
    if (!scan.value()) return make_error(kNotLibrary);
    const std::string_view entry_text = array_text.substr(from, scan.at - from);
    // The document and the "projects" array already use two levels of the allowed depth.
    if (auto entry = parse_json(entry_text, kMaxJsonDepth - 2)) {
      entries.push_back(std::move(entry).value());
    } else {
      entries.push_back(json::binary(std::vector<std::uint8_t>(entry_text.begin(), entry_text.end())));
    }
    scan.space();
    if (scan.peek() == ']') return entries;
    if (scan.peek() != ',') return make_error(kNotLibrary);
    ++scan.at;
    scan.space();
  }
}

void write_value(std::string& out, const json& value, std::size_t indent) {
  if (value.is_binary()) {
    out.append(value.get_binary().begin(), value.get_binary().end());
    return;
  }
  const bool is_object = value.is_object();
  // Scalars and empty containers stay on one line. The replace handler writes invalid UTF-8 as
  // U+FFFD where dump would otherwise throw.
  if ((!is_object && !value.is_array()) || value.empty()) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += is_object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out.append(indent + 2, ' ');
    if (is_object) {
      // The key is wrapped in a json value to get its quotes and escapes.
      out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ": ";
    }
    write_value(out, *it, indent + 2);
  }
  out += '\n';
  out.append(indent, ' ');
  out += is_object ? '}' : ']';
}

}  // namespace

Result<json> parse_library_text(std::string_view text) {
  // Checked once on the whole text, before it is cut into slices.
  if (!utf8::is_valid(text)) return make_error(kNotLibrary);
  Scanner scan{text};
  if (text.substr(0, 3) == "\xEF\xBB\xBF") scan.at = 3;
  scan.space();
  if (scan.peek() != '{') return make_error(kNotLibrary);
  ++scan.at;
  scan.space();
  json document = json::object();
  if (scan.peek() == '}') {
    ++scan.at;
  } else {
    for (;;) {
      const std::size_t key_at = scan.at;
      if (!scan.string()) return make_error(kNotLibrary);
      auto key = parse_json(text.substr(key_at, scan.at - key_at));
      if (!key) return make_error(kNotLibrary);
      const std::string name = key->get<std::string>();
      // A member given twice: which one the library is cannot be told.
      if (document.contains(name)) return make_error(kNotLibrary);
      // Back to the key, so that member_value_start takes key, colon and space in one step.
      scan.at = key_at;
      if (!scan.member_value_start()) return make_error(kNotLibrary);
      const std::size_t from = scan.at;
      if (!scan.value()) return make_error(kNotLibrary);
      const std::string_view value_text = text.substr(from, scan.at - from);
      auto value = name == "projects" && value_text.front() == '['
                       ? read_entries(value_text)
                       : parse_json(value_text, kMaxJsonDepth - 1);
      if (!value) return make_error(kNotLibrary);
      document[name] = std::move(value).value();
      scan.space();
      if (scan.peek() == '}') {
        ++scan.at;
        break;
      }
      if (scan.peek() != ',') return make_error(kNotLibrary);
      ++scan.at;
      scan.space();
    }
  }
  scan.space();
  // Only white space may follow the closing brace.
  if (scan.at != text.size()) return make_error(kNotLibrary);
  return document;
}

bool is_unreadable_entry(const json& entry) {
  return entry.is_binary();
}

std::string library_text(const json& document) {
  std::string out;
  write_value(out, document, 0);
  return out;
}

}  // namespace trovalex
