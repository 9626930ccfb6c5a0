// library.json's text: what a readable library is (the pipeline reads it by the same rule) and how it is
// written.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace trovalex {

// The library in library.json's text: UTF-8 JSON whose value is an object that gives each member once. Its
// "projects", when it is an array, is read element by element: an element that is JSON but that cannot be
// read (a text that is not Unicode, such as a lone surrogate escape, or arrays and objects nested deeper
// than kMaxJsonDepth counted from the document) is kept as its own text, in its place, as a binary value
// (is_unreadable_entry): every reader passes over it and library_text writes it back as it was, so one
// entry never hides the others. Every other member is read whole. Fails, saying why, for text that is not
// the library's JSON.
Result<nlohmann::json> parse_library_text(std::string_view text);

// An element of "projects" that parse_library_text kept as its text.
bool is_unreadable_entry(const nlohmann::json& entry);

// The document as the write rule has it: two-space indentation, keys in byte order, no final line break;
// entries kept as their text are written as they were read.
std::string library_text(const nlohmann::json& document);

}  // namespace trovalex
