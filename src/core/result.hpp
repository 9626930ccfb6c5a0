// A value or an error text: the one error style of the core. The text reaches the page unchanged
// when a command fails, so it is written for the page (a code such as "busy" or a French sentence). A
// failure of the service's requests also carries a machine code beside its text ("no_network",
// "unreachable", "refused"...), from which the page chooses its words.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace trovalex {

struct Error {
  std::string message;
  std::string code;  // empty: none
};

inline Error make_error(std::string message) {
  return Error{std::move(message), {}};
}

inline Error make_error(std::string message, std::string code) {
  return Error{std::move(message), std::move(code)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace trovalex

// Propagates the error of a Result expression out of the enclosing function, else yields its value.
#define TRY_ASSIGN(decl, expr)                                            \
  auto TRY_CONCAT(try_result_, __LINE__) = (expr);                        \
  if (!TRY_CONCAT(try_result_, __LINE__)) {                               \
    return TRY_CONCAT(try_result_, __LINE__).error();                     \
  }                                                                       \
  /* NOLINTNEXTLINE(bugprone-macro-parentheses): decl is a declaration */ \
  decl = std::move(TRY_CONCAT(try_result_, __LINE__)).value()
#define TRY_CONCAT_INNER(a, b) a##b
#define TRY_CONCAT(a, b) TRY_CONCAT_INNER(a, b)
