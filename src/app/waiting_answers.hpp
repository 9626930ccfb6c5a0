// Command answers too large for a call's reply wait in the host, each under a random name, until the page
// that made the call fetches it from the application scheme, once. A page that loads again leaves no one to
// fetch those it was given: they go then, and an answer that comes afterwards for a call of an earlier load
// is not kept. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trovalex {

class WaitingAnswers {
 public:
  // The load of the page that calls now: a call belongs to it.
  std::uint64_t load() const { return load_; }
  // The page began a new load: the answers kept for the earlier one go.
  void page_loaded();
  // Keeps `text`, the answer to a call of the page's load `load`, under a new name, given back; no name when
  // the page has loaded again since the call (the text is dropped).
  std::optional<std::string> keep(std::uint64_t load, std::string text);
  // The answer waiting under `name`, given once; none for any other name.
  std::optional<std::string> take(std::string_view name);
  // What the waiting answers hold, in bytes.
  std::size_t bytes() const;

 private:
  std::uint64_t load_ = 0;
  std::map<std::string, std::string, std::less<>> answers_;
};

}  // namespace trovalex
