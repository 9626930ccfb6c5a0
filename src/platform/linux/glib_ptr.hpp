// Ownership of GLib and GObject handles.
#pragma once

#include <utility>

#include <glib-object.h>

namespace trovalex::gtk {

// Holds one reference to a GObject. `adopt` takes a reference the caller owns; `retain` adds one.
template <typename T>
class ObjectPtr {
 public:
  ObjectPtr() = default;
  static ObjectPtr adopt(T* object) { return ObjectPtr(object); }
  static ObjectPtr retain(T* object) {
    if (object != nullptr) g_object_ref(object);
    return ObjectPtr(object);
  }
  ObjectPtr(ObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectPtr& operator=(ObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ObjectPtr(const ObjectPtr&) = delete;
  ObjectPtr& operator=(const ObjectPtr&) = delete;
  ~ObjectPtr() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = nullptr;
  }

 private:
  explicit ObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Frees a g_malloc'ed string.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

}  // namespace trovalex::gtk
