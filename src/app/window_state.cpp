/*
 * Keeps window states in one JSON object with an entry for each window label. Loading reads an
 * entry leniently and applies the minimum size; fitting then adapts the result to a screen's work
 * area, without touching the file. Saving reads the whole document again, replaces one entry and
 * writes everything back atomically.
 */
#include "app/window_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/json_read.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// A few hundred bytes for each window; past this, the file is not one the program wrote.
constexpr std::uint64_t kWindowStateCeiling = 1024 * 1024;

// Too large, missing, malformed or not an object: each gives an empty object, so loading finds no
// entry and saving starts from an empty document.
json read_all(const std::filesystem::path& file) {
  auto text = read_file(file, kWindowStateCeiling);
  if (!text) return json::object();
  auto doc = parse_json(*text);
  return doc && doc->is_object() ? std::move(doc).value() : json::object();
}

}  // namespace

std::optional<WindowState> load_window_state(const std::filesystem::path& file, const std::string& label,
                                             int min_width, int min_height) {
  const json doc = read_all(file);
  auto it = doc.find(label);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  const json& entry = *it;
  auto integer = [&](const char* key) -> std::optional<int> {
    auto v = entry.find(key);
    // A fraction such as 800.0 or a string counts as missing.
    if (v == entry.end() || !v->is_number_integer()) return std::nullopt;
    // Kept within the range of int: a stored 10^11 is a very large number, not whatever its low bits say.
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    constexpr std::int64_t kMin = std::numeric_limits<int>::min();
    // Compared while still unsigned: a value of 2^63 or more would turn negative as int64 and be
    // clamped to the lowest int instead of the highest.
    if (v->is_number_unsigned())
      return static_cast<int>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMax));
    return static_cast<int>(std::clamp(v->get<std::int64_t>(), kMin, kMax));
  };
  auto flag = [&](const char* key, bool fallback) {
    auto v = entry.find(key);
    return v != entry.end() && v->is_boolean() ? v->get<bool>() : fallback;
  };
  const auto width = integer("width");
  const auto height = integer("height");
  // Without both sizes the entry is of no use; the other fields have defaults.
  if (!width || !height) return std::nullopt;
  WindowState state;
  state.width = std::max(*width, min_width);
  state.height = std::max(*height, min_height);
  state.x = integer("x");
  state.y = integer("y");
  // A place needs both coordinates: one alone is dropped.
  if (!state.x || !state.y) state.x = state.y = std::nullopt;
  state.maximized = flag("maximized", false);
  state.visible = true;
  state.decorated = flag("decorated", true);
  state.fullscreen = flag("fullscreen", false);
  return state;
}

WindowState fit_window_state(WindowState state, const WorkArea& area, int min_width, int min_height) {
  if (area.width <= 0 || area.height <= 0) return state;
  // std::clamp needs its upper bound no lower than its lower one. With a minimum of 900 in an area
  // 800 wide, the width becomes 900.
  state.width = std::clamp(state.width, min_width, std::max(min_width, area.width));
  state.height = std::clamp(state.height, min_height, std::max(min_height, area.height));
  if (state.x && state.y) {
    // In 64 bits: the place may be anywhere in the range of int.
    const auto place = [](int at, int size, int start, int length) {
      // The last start that keeps the far edge inside: in an area from 0, 1920 long, a window of
      // 1200 may start at 720 at most, so 1500 becomes 720 and -50 becomes 0. A window larger than
      // the area starts at the area's edge.
      const std::int64_t last = static_cast<std::int64_t>(start) + length - size;
      return static_cast<int>(std::clamp<std::int64_t>(at, start, std::max<std::int64_t>(start, last)));
    };
    // Uses the width and height already fitted above; the stored ones could give a wrong last
    // start.
    state.x = place(*state.x, state.width, area.x, area.width);
    state.y = place(*state.y, state.height, area.y, area.height);
  }
  return state;
}

Result<void> save_window_state(const std::filesystem::path& file, const std::string& label,
                               const WindowState& state) {
  json doc = read_all(file);
  json entry{{"width", state.width},     {"height", state.height},       {"maximized", state.maximized},
             {"visible", state.visible}, {"decorated", state.decorated}, {"fullscreen", state.fullscreen}};
  // The entry is replaced whole, so a state without a place also drops the one stored before.
  if (state.x && state.y) {
    entry["x"] = *state.x;
    entry["y"] = *state.y;
  }
  doc[label] = std::move(entry);
  std::error_code ec;
  // An error here is not looked at: if the folder is missing, the write below fails and reports
  // it.
  std::filesystem::create_directories(file.parent_path(), ec);
  return write_file_atomic(file, doc.dump(2));
}

}  // namespace trovalex
