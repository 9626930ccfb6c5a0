#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace trovalex {

// A lock around an optional value, shared by reference so that a worker thread can outlive the command
// that handed it the slot.
template <typename T>
class SharedSlot {
 public:
  // Runs `fn` with the slot's optional value under its lock and returns what `fn` returns.
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

  bool occupied() {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

template <typename T>
using SlotHandle = std::shared_ptr<SharedSlot<T>>;

template <typename T>
SlotHandle<T> make_slot() {
  return std::make_shared<SharedSlot<T>>();
}

}  // namespace trovalex
