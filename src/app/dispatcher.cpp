#include "app/dispatcher.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <malloc.h>

#include "core/app_state.hpp"
#include "core/reply.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// Reading an answer larger than this took several times its size (a parsed service answer takes about six
// times its text), freed by then into the pool thread's arena, which keeps it: it is given back to the system
// once the answer is handed over.
constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

std::string error_body(std::string_view message) {
  return json(std::string(message)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. The state must be registered before this command is used";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The answer of a call: ok with the value's JSON text, or not ok with the error's JSON text.
struct Outcome {
  bool ok;
  std::string body;
  std::string code;  // the failure's machine code, or empty
};

Outcome outcome_of(const Result<json>& result) {
  if (!result) return {false, error_body(result.message()), result.error().code};
  auto encoded = encode_json_reply(*result);
  if (!encoded) return {false, error_body(encoded.message()), {}};
  return {true, std::move(encoded).value(), {}};
}

// Takes the arguments out of the parsed call. A value a converter keeps as sent is moved out of the
// call, never copied.
Result<Args> extract_args(const CommandSpec& spec, ParsedJson& parsed) {
  Args args;
  for (const ArgSpec& arg : spec.args) {
    auto found = find_json_arg(parsed, spec.name, arg.key);
    if (!found) {
      if (arg.presence == ArgPresence::required) return found.error();
      args.set(arg.key, nullptr);
      continue;
    }
    json& value = **found;
    if (arg.presence == ArgPresence::optional && value.is_null()) {
      args.set(arg.key, nullptr);
      continue;
    }
    const JsonNode root{parsed.value, "", &parsed.repeated_members};
    auto converted = arg.convert(root.member(arg.key));
    if (!converted) return make_error(invalid_args_text(arg.key, spec.name, converted.message()));
    args.set(arg.key, is_kept_as_sent(*converted) ? std::move(value) : std::move(converted).value());
  }
  return args;
}

Result<json> run_body(const CommandSpec& spec, ParsedJson& parsed, const std::shared_ptr<AppState>& state,
                      Host& host) {
  TRY_ASSIGN(Args args, extract_args(spec, parsed));
  AppState* app_state = nullptr;
  if (spec.state == StateAccess::needed) {
    TRY_ASSIGN(app_state, extract_app_state(state.get(), spec.name));
  }
  CommandContext context{args, app_state, host};
  try {
    return spec.body(context);
  } catch (const std::exception& ex) {
    return make_error(ex.what());
  } catch (...) {
    return make_error("erreur interne de la commande " + spec.name);
  }
}

// The first `\uXXXX` escape in `text` that stands for half of a UTF-16 pair without its other half, as
// written ("\ud83d"); empty when there is none. Other escapes (`\\`, `\"`...) are stepped over.
std::string lone_surrogate_escape(std::string_view text) {
  const auto hex_at = [&text](std::size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') continue;
    const long unit = hex_at(at);
    if (unit < 0) {
      ++at;  // an escape of one character
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = hex_at(at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 11;  // a whole pair
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) return std::string(text.substr(at, 6));
    at += 5;
  }
  return {};
}

// Follows a call's arguments text to where it cannot be read, without keeping any value: the member of the
// arguments object then being read (its key as sent), and the token the reader stopped at.
class ArgumentTracker : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, value(); }
  bool end_array() override { return --depth_, value(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = k;
      in_member_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception&) override {
    last_token_ = last_token;
    if (depth_ > 1 || (depth_ == 1 && in_member_)) {
      failed_member_ = member_;
    } else if (depth_ == 1 && !last_token.empty() && last_token.front() == '"') {
      // The key itself could not be read: named as it was sent.
      failed_member_ = last_token.substr(1);
      if (!failed_member_->empty() && failed_member_->back() == '"') failed_member_->pop_back();
    }
    return false;
  }

  // The member in which reading stopped, if it stopped inside one.
  const std::optional<std::string>& failed_member() const { return failed_member_; }
  // What the reader had read of the token it stopped at.
  const std::string& last_token() const { return last_token_; }

 private:
  // A value ended; at the top of the arguments object, the member it belonged to is over.
  bool value() {
    if (depth_ == 1) in_member_ = false;
    return true;
  }

  int depth_ = 0;
  std::string member_;
  bool in_member_ = false;
  std::optional<std::string> failed_member_;
  std::string last_token_;
};

// The arguments object is one level above its values: an argument may nest as deeply as any document the
// program reads (a draft sent by the page is stored as it came). A text that holds half of a UTF-16 pair
// alone (the page's JSON.stringify writes one as an escape) cannot be read into any text: the call is
// refused as a bad argument, naming it, rather than with the reader's own words.
Result<ParsedJson> parse_args(const std::string& text, std::string_view command) {
  if (text.empty()) return ParsedJson{json::object(), {}};
  auto parsed = parse_json_noting_repeats(text, kMaxJsonDepth + 1);
  if (parsed) return parsed;
  ArgumentTracker tracker;
  json::sax_parse(text, &tracker);
  if (!tracker.failed_member()) return parsed;
  const std::string escape = lone_surrogate_escape(tracker.last_token());
  if (escape.empty()) return parsed;
  return make_error(invalid_args_text(*tracker.failed_member(), command,
                                      "invalid unicode code point: lone surrogate `" + escape + "`"));
}

}  // namespace

Result<json*> find_json_arg(ParsedJson& call_args, std::string_view command, const std::string& key) {
  if (call_args.value.is_object()) {
    auto found = call_args.value.find(key);
    if (found != call_args.value.end()) return &*found;
  }
  return make_error(
      invalid_args_text(key, command, "command " + std::string(command) + " missing required key " + key));
}

Result<AppState*> extract_app_state(AppState* managed, std::string_view command) {
  if (managed == nullptr) return make_error(state_not_managed_text(command));
  return managed;
}

void Replier::answer(bool ok, std::string body, std::string code) {
  deliver(prepare(ok, std::move(body), std::move(code)));
}

ReadyAnswer Replier::prepare(bool ok, std::string body, std::string code) const {
  if (frame_) body = frame_(ok, std::move(body), code);
  return ReadyAnswer{ok, std::move(body), std::move(code)};
}

void Replier::deliver(ReadyAnswer ready) {
  if (answered_.exchange(true)) return;
  deliver_(ready.ok, std::move(ready.body), std::move(ready.code));
}

void Replier::reject(std::string_view message) {
  answer(false, error_body(message));
}

const json& Args::get(std::string_view key) const {
  static const json kNull;
  auto it = values_.find(key);
  return it == values_.end() ? kNull : it->second;
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const json& value = get(key);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

Result<CommandTable> CommandTable::build(std::vector<CommandSpec> specs) {
  CommandTable table;
  for (auto& spec : specs) {
    if (!spec.body) return make_error("command " + spec.name + " has no body");
    std::string name = spec.name;
    if (!table.commands_.emplace(name, std::move(spec)).second) {
      return make_error("command " + name + " is defined twice");
    }
  }
  return table;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, spec] : commands_)
    out.push_back(name);
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void respond_json(Replier& replier, const Result<json>& result) {
  Outcome outcome = outcome_of(result);
  replier.answer(outcome.ok, std::move(outcome.body), std::move(outcome.code));
}

Dispatcher::Dispatcher(CommandTable table, Host& host, BlockingPool& pool)
    : table_(std::move(table)), host_(host), pool_(pool) {}

void Dispatcher::manage_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  if (!state_) state_ = std::move(state);
}

std::shared_ptr<AppState> Dispatcher::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool Dispatcher::invoke(PageCall call) {
  const CommandSpec* spec = table_.find(call.command);
  if (spec == nullptr) return false;

  if (spec->kind == CommandKind::Sync) {
    auto parsed = parse_args(call.args_json, spec->name);
    if (!parsed) {
      call.replier->reject(parsed.message());
      return true;
    }
    respond_json(*call.replier, run_body(*spec, *parsed, state(), host_));
    return true;
  }

  // The arguments of an asynchronous command are read on the pool too: a file sent by the page can make
  // them tens of megabytes, which the main thread would spend seconds on. So is the answer, to the text its
  // channel passes on (a service answer may be as large): the main thread only hands that text over.
  pool_.submit([this, spec, replier = std::move(call.replier), text = std::move(call.args_json)]() mutable {
    auto parsed = parse_args(text, spec->name);
    text = std::string();
    Outcome outcome = parsed ? outcome_of(run_body(*spec, *parsed, state(), host_))
                             : Outcome{false, error_body(parsed.message()), {}};
    ReadyAnswer ready = replier->prepare(outcome.ok, std::move(outcome.body), std::move(outcome.code));
    const bool large = ready.body.size() > kLargeAnswerBytes;
    host_.run_on_main([replier = std::move(replier), ready = std::move(ready)]() mutable {
      replier->deliver(std::move(ready));
    });
    if (large) malloc_trim(0);
  });
  return true;
}

void Dispatcher::handle(PageCall call) {
  auto replier = call.replier;
  const std::string name = call.command;
  if (!invoke(std::move(call))) replier->reject(command_not_found_text(name));
}

}  // namespace trovalex
