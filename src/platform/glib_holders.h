#pragma once
// Owning holders for what GLib hands out, each released by GLib's own
// function at the end of its holder's life: a GObject reference
// (GObjectRef), a GError filled through an out-parameter (GErrorHolder),
// and g_free'd text, GBytes and GVariant (GCharPtr, GBytesPtr,
// GVariantPtr). GLib and GObject only, so every GLib user can take them.
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace glimwade::platform {

// One reference to a GObject. It adopts the reference it is made with (a
// "transfer full" answer); retain() takes a reference of its own to a
// borrowed object. Moved, the reference goes with it.
template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  explicit GObjectRef(T* owned) noexcept : ptr_(owned) {}
  static GObjectRef retain(T* borrowed) {
    if (borrowed) g_object_ref(borrowed);
    return GObjectRef(borrowed);
  }
  GObjectRef(GObjectRef&& other) noexcept : ptr_(other.release()) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const noexcept { return ptr_; }
  // The reference leaves the holder, the caller's to drop.
  T* release() noexcept { return std::exchange(ptr_, nullptr); }
  // Drops the reference held (if any) and adopts `owned`.
  void reset(T* owned = nullptr) noexcept {
    if (T* old = std::exchange(ptr_, owned)) g_object_unref(old);
  }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

// The error of one GLib call: out() goes in as its GError** argument; the
// error, if the call set one, is freed with the holder.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { g_clear_error(&error_); }

  GError** out() noexcept { return &error_; }
  const GError* get() const noexcept { return error_; }
  explicit operator bool() const noexcept { return error_ != nullptr; }
  // The error's message, or `fallback` when no error (or no message) was set.
  std::string message(const char* fallback) const {
    return error_ && error_->message ? error_->message : fallback;
  }

 private:
  GError* error_ = nullptr;
};

struct GFreeDeleter {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
struct GBytesDeleter {
  void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
};
struct GVariantDeleter {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

}  // namespace glimwade::platform
