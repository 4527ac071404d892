// RAII owners for GLib objects and signal connections (shell::gtk only).
//
// Main thread, like the objects they own. The call site says which ownership it takes:
// Ref<T>::adopt for a returned full reference, Ref<T>::share to add one.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <utility>

namespace shell::gtk {

template <class T>
class Ref {
public:
  Ref() = default;
  static Ref adopt(T* p) noexcept { return Ref(p); }
  static Ref share(T* p) noexcept {
    if (p != nullptr) g_object_ref(p);
    return Ref(p);
  }
  // A floating reference (fresh widgets) is sunk and owned.
  static Ref sink(T* p) noexcept {
    if (p != nullptr) g_object_ref_sink(p);
    return Ref(p);
  }
  ~Ref() { reset(); }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) g_object_ref(p_);
  }
  Ref& operator=(const Ref& o) noexcept {
    if (this != &o) *this = Ref(o);
    return *this;
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

private:
  explicit Ref(T* p) noexcept : p_(p) {}
  T* p_ = nullptr;
};

// A g_malloc'd value (strings, arrays) freed with g_free.
template <class T>
class Owned {
public:
  Owned() = default;
  explicit Owned(T* p) noexcept : p_(p) {}
  ~Owned() { g_free(p_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  T* get() const noexcept { return p_; }
  T** out() noexcept {
    g_free(std::exchange(p_, nullptr));
    return &p_;
  }

private:
  T* p_ = nullptr;
};

class ErrorBox {
public:
  ErrorBox() = default;
  ~ErrorBox() { g_clear_error(&e_); }
  ErrorBox(const ErrorBox&) = delete;
  ErrorBox& operator=(const ErrorBox&) = delete;
  GError** out() noexcept {
    g_clear_error(&e_);
    return &e_;
  }
  explicit operator bool() const noexcept { return e_ != nullptr; }
  const char* message() const noexcept { return e_ != nullptr ? e_->message : "unknown error"; }
  const GError* get() const noexcept { return e_; }

private:
  GError* e_ = nullptr;
};

// One signal connection, removed when this object dies. The instance is watched through a weak
// reference: a toplevel the user closes is destroyed and freed by GTK before its owner lets go,
// and asking a freed instance about its handlers would be a use after free.
class Connection {
public:
  Connection() = default;
  Connection(gpointer instance, gulong id) noexcept : id_(id) {
    if (instance != nullptr) {
      g_weak_ref_init(&instance_, instance);
      watching_ = true;
    }
  }
  ~Connection() {
    disconnect();
    release();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept { take(o); }
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      disconnect();
      release();
      take(o);
    }
    return *this;
  }
  void disconnect() noexcept {
    if (watching_ && id_ != 0) {
      if (gpointer instance = g_weak_ref_get(&instance_)) {
        if (g_signal_handler_is_connected(instance, id_)) g_signal_handler_disconnect(instance, id_);
        g_object_unref(instance);
      }
    }
    id_ = 0;
  }

private:
  void release() noexcept {
    if (watching_) g_weak_ref_clear(&instance_);
    watching_ = false;
  }
  void take(Connection& o) noexcept {
    id_ = std::exchange(o.id_, 0);
    if (o.watching_) {
      gpointer instance = g_weak_ref_get(&o.instance_);
      o.release();
      if (instance != nullptr) {
        g_weak_ref_init(&instance_, instance);
        watching_ = true;
        g_object_unref(instance);
      }
    }
  }

  GWeakRef instance_{};
  bool watching_ = false;
  gulong id_ = 0;
};

// Connects `callback` (a noexcept function taking `data` last) to `signal` of `instance`.
template <class F>
Connection connect(gpointer instance, const char* signal, F* callback, gpointer data) noexcept {
  return Connection(instance,
                    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback),
                                          data, nullptr, GConnectFlags(0)));
}

}  // namespace shell::gtk
