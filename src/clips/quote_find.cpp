/*
 * Searches a project's transcript for a phrase by running the pipeline script and reading its
 * answer from standard output. find_quote validates the input and the script, starts the child,
 * lets collect_output gather the text within the time limit, and takes the first JSON object from
 * it. complete_quote_answer is a separate later step that adds the source video to that object.
 */
#include "clips/quote_find.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "clips/clip_preview.hpp"
#include "clips/edit_state.hpp"
#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "session/session_store.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// Reads the child's output to its end, then waits for the child, all within `time_limit`; a child still
// running then is stopped with its tree, and what it printed so far is kept.
std::string collect_output(ChildProcess& child, std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  UniqueFd out = child.take_stdout();
  std::string output;
  char buffer[8192];
  bool timed_out = false;
  while (true) {
    const auto wait = left();
    if (wait.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds{out.get(), POLLIN, 0};
    // Waits last at most 1000 ms each, and the time left is worked out anew in every round, so
    // interrupted or empty waits do not stretch the limit.
    const int ready = ::poll(&fds, 1, static_cast<int>(std::min<long long>(wait.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  out.reset();
  // The end of the output does not mean that the child has exited, so it gets whatever time
  // remains. The lower bound of 0 covers a deadline that passed since the last check.
  if (!timed_out && !child.wait_for(std::max(left(), std::chrono::milliseconds(0)))) timed_out = true;
  if (timed_out) stop_script_child(child);
  return output;
}

}  // namespace

std::optional<json> first_json_object_line(std::string_view output) {
  const std::string text = utf8::sanitize(output);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = utf8::trim(line);
    auto value = parse_json(trimmed);
    // Valid JSON of another type, such as a number or an array that the script logs, is skipped
    // like plain text.
    if (value && value->is_object()) return std::move(value).value();
    start = end + 1;
  }
  return std::nullopt;
}

Result<json> find_quote(const std::string& project_id, const std::string& query, const RuntimePaths& paths,
                        const std::string& expected_digest, std::chrono::milliseconds time_limit) {
  const std::string trimmed = utf8::trim(query);
  // A NUL cannot travel on a command line: the script would search for a shorter phrase.
  if (trimmed.empty() || !is_valid_id(project_id) || trimmed.find('\0') != std::string::npos) {
    return make_error("invalid_query");
  }
  // The length is counted in decoded characters, not bytes: 300 times "é" takes 600 bytes and
  // still passes.
  if (utf8::decode_lossy(trimmed).size() > kMaxQuoteChars) return make_error("invalid_query");
  if (!verify_pipeline_script(paths.pipeline, expected_digest)) return make_error("install_broken");
  const auto token = read_session_token();

  SpawnOptions spawn;
  // The phrase is one element of argv, so its spaces and quotes need no escaping.
  spawn.argv = {paths.node.string(), paths.pipeline.string(), "--project",
                project_id,          "--find-quote",          trimmed};
  spawn.env = child_environment(ChildKind::PhraseSearch, paths, token, false);
  spawn.in = Stdio::Null;
  spawn.out = Stdio::Pipe;
  spawn.err = Stdio::Null;
  TRY_ASSIGN(ChildProcess child, ChildProcess::spawn(spawn));
  const std::string output = collect_output(child, time_limit);

  // The exit code plays no part: a child that printed its object and was then stopped at the limit
  // still gives an answer, and one that exited without an object gives "error".
  auto answer = first_json_object_line(output);
  if (!answer) return make_error("error");
  return std::move(*answer);
}

json complete_quote_answer(json answer, const std::filesystem::path& data_dir, const std::string& project_id,
                           Host& host) {
  // The answer must be a JSON object, as a successful find_quote returns; indexing an array or a
  // number by name would throw. A "source" printed by the script is overwritten.
  answer["source"] = granted_job_source(data_dir, project_id, host);
  return answer;
}

}  // namespace trovalex
