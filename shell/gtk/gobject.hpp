// RAII owners for GLib values, signal connections and D-Bus subscriptions, and the guard every
// toolkit callback runs behind (shell::gtk only).
//
// Main thread, like the objects they own, unless a type says otherwise. The call site says which
// ownership it takes: Owner::adopt for a returned full reference (or a value the caller must
// free), Owner::share to add one, sink() for a fresh floating object.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace shell::gtk {

// Owns one `T*`, released with `Unref`. With `Acquire` (the matching ref function) the owner can
// share a reference it does not own and be copied; without, it is move-only.
template <class T, auto Unref, auto Acquire = nullptr>
class Owner {
  static constexpr bool counted = !std::is_null_pointer_v<decltype(Acquire)>;

public:
  Owner() = default;
  // Takes a value the caller owns (the only way into an owner that cannot count references).
  explicit Owner(T* p) noexcept requires(!counted) : p_(p) {}
  static Owner adopt(T* p) noexcept {
    Owner o;
    o.p_ = p;
    return o;
  }
  static Owner share(T* p) noexcept requires counted {
    if (p != nullptr) Acquire(p);
    return adopt(p);
  }
  ~Owner() { reset(); }
  Owner(const Owner& o) noexcept requires counted : p_(o.p_) {
    if (p_ != nullptr) Acquire(p_);
  }
  Owner& operator=(const Owner& o) noexcept requires counted {
    if (this != &o) *this = Owner(o);
    return *this;
  }
  Owner(Owner&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owner& operator=(Owner&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) Unref(p);
  }
  T* get() const noexcept { return p_; }
  // Hands the value to a callee that takes ownership.
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  // For an out-parameter: drops what is held and lets the callee fill it.
  T** out() noexcept {
    reset();
    return &p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

template <class T>
using Ref = Owner<T, &g_object_unref, &g_object_ref>;

// A fresh object with a floating reference (widgets, most of all): sunk and owned.
template <class T>
Ref<T> sink(T* p) noexcept {
  if (p != nullptr) g_object_ref_sink(p);
  return Ref<T>::adopt(p);
}

// A g_malloc'd value (strings, arrays) freed with g_free.
template <class T>
using Owned = Owner<T, &g_free>;

using Variant = Owner<GVariant, &g_variant_unref, &g_variant_ref>;
using VariantIter = Owner<GVariantIter, &g_variant_iter_free>;
using Bytes = Owner<GBytes, &g_bytes_unref, &g_bytes_ref>;

// A GError out-parameter, or an error made to be handed on.
class ErrorBox {
public:
  ErrorBox() = default;
  static ErrorBox adopt(GError* e) noexcept {
    ErrorBox box;
    box.e_ = Owner<GError, &g_error_free>(e);
    return box;
  }
  GError** out() noexcept { return e_.out(); }
  explicit operator bool() const noexcept { return static_cast<bool>(e_); }
  const char* message() const noexcept { return e_ ? e_.get()->message : "unknown error"; }
  GError* get() const noexcept { return e_.get(); }

private:
  Owner<GError, &g_error_free> e_;
};

// ---------------------------------------------------------------- callbacks

namespace detail {

// Logs a callback that ended with an exception ("[ERROR]" line of target "shell::gtk"); never
// throws. `what` may be null.
void callback_failed(const char* what) noexcept;

template <class F>
struct Guard;

template <class R, class... A>
struct Guard<R (*)(A...)> {
  template <auto Body, auto Fallback>
  static R call(A... args) noexcept {
    try {
      return Body(args...);
    } catch (const std::exception& e) {
      callback_failed(e.what());
    } catch (...) {
      callback_failed(nullptr);
    }
    if constexpr (!std::is_null_pointer_v<decltype(Fallback)>) {
      try {
        return Fallback(args...);
      } catch (...) {
        callback_failed(nullptr);
      }
    }
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

template <class R, class... A>
struct Guard<R (*)(A...) noexcept> : Guard<R (*)(A...)> {};

}  // namespace detail

// The form of `Body` that the toolkit calls: the same signature, noexcept. An exception out of
// `Body` ends there, is logged, and the callback returns `Fallback(args...)` when one is given
// (a decision that must still be answered, a request that must still be finished) or else a
// value-initialised result (FALSE, null): the toolkit's own default for the signal.
template <auto Body, auto Fallback = nullptr>
inline constexpr auto guarded = &detail::Guard<decltype(Body)>::template call<Body, Fallback>;

// Runs `body` with the same guard; for callbacks whose body is a lambda.
template <class F>
void run_guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& e) {
    detail::callback_failed(e.what());
  } catch (...) {
    detail::callback_failed(nullptr);
  }
}

// A GAsyncReadyCallback whose user data is a `T` handed over with unique_ptr::release(): the
// data is owned again on entry and released exactly once, by `Handler(source, result,
// std::move(data))` or after it, however it ends. GIO calls every ready callback once, a
// cancelled call included.
template <class T, auto Handler>
void owning_reply(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<T> owned(static_cast<T*>(data));
  run_guarded([&] { Handler(source, result, std::move(owned)); });
}

// A GDestroyNotify for user data made with `new T`.
template <class T>
void destroy(gpointer data) noexcept {
  delete static_cast<T*>(data);
}

// ---------------------------------------------------------------- connections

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
        if (g_signal_handler_is_connected(instance, id_))
          g_signal_handler_disconnect(instance, id_);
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

// Connects `Body` (taking `data` last), behind the guard, to `signal` of `instance`.
template <auto Body, auto Fallback = nullptr>
Connection connect(gpointer instance, const char* signal, gpointer data) noexcept {
  return Connection(
      instance,
      g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(guarded<Body, Fallback>),
                            data, nullptr, GConnectFlags(0)));
}

// One D-Bus signal subscription, removed when this object dies; it keeps its connection. Any
// thread (GDBus allows unsubscribing from any), though the callback runs in the main context of
// the thread that subscribed.
class Subscription {
public:
  Subscription() = default;
  ~Subscription() { reset(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription(Subscription&& o) noexcept : bus_(std::move(o.bus_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      bus_ = std::move(o.bus_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  void reset() noexcept {
    if (const guint id = std::exchange(id_, 0); id != 0 && bus_) {
      g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    }
    bus_.reset();
  }
  explicit operator bool() const noexcept { return id_ != 0; }

  // Subscribes `Body` (a GDBusSignalCallback's body) behind the guard. `free_data`, when given,
  // releases `data` once GDBus no longer needs it (after the last callback).
  template <auto Body>
  static Subscription subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                                const char* member, const char* path, const char* arg0,
                                gpointer data, GDestroyNotify free_data = nullptr) noexcept {
    Subscription s;
    s.bus_ = Ref<GDBusConnection>::share(bus);
    s.id_ = g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0,
                                               G_DBUS_SIGNAL_FLAGS_NONE, guarded<Body>, data,
                                               free_data);
    return s;
  }

private:
  Ref<GDBusConnection> bus_;
  guint id_ = 0;
};

}  // namespace shell::gtk
