// Carries each call of the page to its command: synchronous commands run on the main thread within the
// call, asynchronous ones on the blocking pool with their reply handed back to the main thread. Every
// call is answered exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/blocking_pool.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "host/host.hpp"

namespace trovalex {

struct AppState;

enum class CommandKind { Sync, Async };

// An answer as its channel passes it on: the JSON text of the value (ok) or of the error, or the text the
// channel makes of it.
struct ReadyAnswer {
  bool ok = false;
  std::string body;
  std::string code;  // the failure's machine code, or empty
};

// The answer channel of one call. The first answer is delivered; later ones are dropped.
class Replier {
 public:
  // `deliver(ok, body)`: ok with the JSON text of the value, or not ok with the JSON text of the error.
  using Deliver = std::function<void(bool ok, std::string body)>;
  // The same with the failure's machine code (empty when it has none, and on success).
  using DeliverCoded = std::function<void(bool ok, std::string body, std::string code)>;
  // The text a channel passes on for an answer (ok, the JSON text of its value or error, its code). It runs
  // where the answer is made, on the blocking pool for an asynchronous command, so that however large the
  // answer, the main thread is given the finished text to hand over.
  using Frame = std::function<std::string(bool ok, std::string body, const std::string& code)>;
  explicit Replier(Deliver deliver)
      : deliver_([deliver = std::move(deliver)](bool ok, std::string body, const std::string&) {
          deliver(ok, std::move(body));
        }) {}
  explicit Replier(DeliverCoded deliver) : deliver_(std::move(deliver)) {}
  // `deliver` gets the framed text as its body.
  Replier(Frame frame, DeliverCoded deliver) : frame_(std::move(frame)), deliver_(std::move(deliver)) {}

  // `body` is the JSON text of the value (ok) or of the error (not ok).
  void answer(bool ok, std::string body, std::string code = {});
  // The answer made ready for the channel, on any thread; `deliver` then hands it over.
  ReadyAnswer prepare(bool ok, std::string body, std::string code = {}) const;
  void deliver(ReadyAnswer ready);
  void resolve_text(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string_view message);
  bool answered() const { return answered_.load(); }

 private:
  Frame frame_;
  DeliverCoded deliver_;
  std::atomic<bool> answered_{false};
};

// The arguments of a call, converted to the types the command declares. Absent optional arguments are null.
class Args {
 public:
  const nlohmann::json& get(std::string_view key) const;
  std::string text(std::string_view key) const { return get(key).get<std::string>(); }
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const { return get(key).get<bool>(); }
  std::uint64_t u64(std::string_view key) const { return get(key).get<std::uint64_t>(); }
  std::size_t index(std::string_view key) const { return get(key).get<std::size_t>(); }
  double number(std::string_view key) const { return get(key).get<double>(); }
  void set(std::string key, nlohmann::json value) { values_[std::move(key)] = std::move(value); }

 private:
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

struct CommandContext {
  const Args& args;
  AppState* state;  // set when the command declares the state
  Host& host;
};

using CommandBody = std::function<Result<nlohmann::json>(CommandContext&)>;
using ArgConverter = Result<nlohmann::json> (*)(const JsonNode&);

// Whether the page must send an argument; an optional one may be absent or null.
// NOLINTNEXTLINE(readability-identifier-naming): lower_case values, to be renamed once app/ has moved
enum class ArgPresence { required, optional };

struct ArgSpec {
  std::string key;
  ArgConverter convert;
  ArgPresence presence = ArgPresence::required;
};

// Whether a command's body reads the program's state (given to the dispatcher once, at start): a command that
// needs it is refused until it is there.
// NOLINTNEXTLINE(readability-identifier-naming): lower_case values, to be renamed once app/ has moved
enum class StateAccess { none, needed };

struct CommandSpec {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  std::vector<ArgSpec> args;
  StateAccess state = StateAccess::none;
  CommandBody body;
};

// The commands by name; built once, refusing a repeated name.
class CommandTable {
 public:
  static Result<CommandTable> build(std::vector<CommandSpec> specs);
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// One call of the page as the host receives it.
struct PageCall {
  std::string command;
  std::string args_json;  // the JSON text of the arguments object
  std::shared_ptr<Replier> replier;
};

std::string command_not_found_text(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(CommandTable table, Host& host, BlockingPool& pool);

  // Hands over the application state once it exists; commands that need it fail until then.
  void manage_state(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> state() const;

  // Main thread. Returns false, without answering, when no command has this name.
  bool invoke(PageCall call);

  // Main thread. Answers an unknown command with its rejection; otherwise as `invoke`.
  void handle(PageCall call);

 private:
  void run_command(const CommandSpec& spec, const ParsedJson& args, Replier& replier);

  const CommandTable table_;
  Host& host_;
  BlockingPool& pool_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
};

// One argument of a call by key, as it was sent, in place; a missing key fails with the argument error
// naming the key and the command.
Result<nlohmann::json*> find_json_arg(ParsedJson& call_args, std::string_view command,
                                      const std::string& key);

// The managed application state; fails, naming the command, while none is managed.
Result<AppState*> extract_app_state(AppState* managed, std::string_view command);

// Answers a call with a command's result: the value's JSON text, or the error text as a rejection with its
// code. A value that cannot be encoded is answered with the encoder's error.
void respond_json(Replier& replier, const Result<nlohmann::json>& result);

}  // namespace trovalex
