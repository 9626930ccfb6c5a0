// The phrase search: the pipeline script, in its phrase-search mode, tells where a phrase is said in a
// transcribed project and prints its answer as one JSON object on a line of its output. The core adds the
// project's source video as "source".
//
// The answer's members, as the script prints them:
//   ok       true when the search ran; false for a project id, query or data folder it could not use
//   found    true when the phrase itself was found (a match of score 1)
//   query    the query as the script received it
//   matches  [{start, end, text, score, clipIndex?}], best first: start and end in seconds of the source
//            video, text the transcript's own words, score from 0 to 1, clipIndex when the passage lies
//            inside a finished clip (the clip editor's route for it is #edit/<project>/<clipIndex>)
//   words    the number of words in the transcript
//   code     "no_transcript" when the project has no transcribed words; with ok false "invalid_project",
//            "invalid_query" or "bad_argument"
//   message  with ok false, what was wrong
// and from the core:
//   source   the project's source video (granted to the page, so that a match can be played from its
//            start), or null when it is gone
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clips/child_env.hpp"
#include "core/result.hpp"
#include "core/runtime_paths.hpp"
#include "host/host.hpp"

namespace trovalex {

// A search that has not ended by then is stopped with everything it started.
inline constexpr std::chrono::milliseconds kQuoteTimeLimit = std::chrono::seconds(60);
// The longest query, in characters.
inline constexpr std::size_t kMaxQuoteChars = 300;

// The first line of `output` that holds a JSON object: lines end at "\n" (a "\r" before it is dropped),
// invalid UTF-8 is replaced, each line is trimmed; lines that are not JSON objects are skipped.
std::optional<nlohmann::json> first_json_object_line(std::string_view output);

// Runs the phrase-search mode and answers the first JSON object it printed. Fails with "invalid_query"
// (empty after trimming, over 300 characters, holding a NUL, or a bad project id), "install_broken", the
// system's text when the script engine cannot be started, or "error" when no line holds an object.
Result<nlohmann::json> find_quote(const std::string& project_id, const std::string& query,
                                  const RuntimePaths& paths,
                                  const std::string& expected_digest = expected_pipeline_digest(),
                                  std::chrono::milliseconds time_limit = kQuoteTimeLimit);

// Sets the answer's "source" to the project's source video, granted to the page, or to null.
nlohmann::json complete_quote_answer(nlohmann::json answer, const std::filesystem::path& data_dir,
                                     const std::string& project_id, Host& host);

}  // namespace trovalex
