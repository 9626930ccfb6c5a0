/*
 * Holds answers in a map from random name to text, emptied at each page load and one entry shorter
 * after each successful take.
 */
#include "app/waiting_answers.hpp"

#include <sodium.h>

namespace trovalex {

void WaitingAnswers::page_loaded() {
  ++load_;
  answers_.clear();
}

std::optional<std::string> WaitingAnswers::keep(std::uint64_t load, std::string text) {
  // The load number was read when the call came in; a page_loaded() since then makes it differ.
  if (load != load_) return std::nullopt;
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  // Two hex digits for each of the 16 bytes, and the closing NUL: 33.
  char name[2 * sizeof random + 1];
  sodium_bin2hex(name, sizeof name, random, sizeof random);
  answers_.insert_or_assign(name, std::move(text));
  return std::string(name);
}

std::optional<std::string> WaitingAnswers::take(std::string_view name) {
  const auto it = answers_.find(name);
  if (it == answers_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  answers_.erase(it);
  return text;
}

std::size_t WaitingAnswers::bytes() const {
  std::size_t total = 0;
  for (const auto& [name, text] : answers_)
    total += text.size();
  return total;
}

}  // namespace trovalex
