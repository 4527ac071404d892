// The seam between the macOS glue (AppKit, WebKit and UserNotifications through the Objective-C
// runtime) and the portable C++ side that implements the shell's Backend contract.
//
// Plain data only: texts are (pointer, length) views, objects are opaque handles, callbacks are
// function pointers with a context pointer. Nothing here allocates or owns beyond what each
// function states, so the glue needs no more of the standard library than its freestanding part.
//
// Threads: every function here is called on the main thread, and every Host callback runs on
// it, except where marked otherwise.
// Ownership: a Text passed in is read during the call only; a Text handed to a callback is valid
// until the callback returns. A Handle returned by the glue holds one reference that
// `handle_release` drops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shell::macos {

struct Text {
  const char* data = nullptr;
  std::size_t size = 0;
};

using Handle = void*;

enum class LoadPhase : std::uint8_t { started, committed, finished };

enum class WindowEvent : std::uint8_t {
  close_requested,
  destroyed,
  resized,
  moved,
  focused,
  unfocused,
  minimized,
  restored
};

enum class WindowOp : std::uint8_t { show, hide, unminimize, focus, close };

enum class Permission : std::uint8_t { prompt, denied, granted };

// How a request finished: the system called back with success or an error, or the last copy of
// the completion block went away without being called.
enum class Outcome : std::uint8_t { succeeded, failed, dropped };

// One pending answer to a page's script message. Answered exactly once through
// `reply_answer`; `reply_drop` answers a reply nobody will answer with an error.
struct Reply;

// An asset answer, read synchronously by the glue.
struct Asset {
  bool found = false;
  Text mime_type;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0;
};
using AssetWriter = void (*)(void* task, const Asset& asset);

// What the glue reports. Every member is required.
struct Host {
  void* context = nullptr;
  // A navigation of a main frame, or a request for a new window (which never opens one):
  // true allows. Sub-frame navigations are allowed without asking.
  bool (*navigation)(void* context, Handle webview, Text url) = nullptr;
  void (*page_load)(void* context, Handle webview, LoadPhase phase, Text url) = nullptr;
  void (*window_event)(void* context, Handle window, WindowEvent event) = nullptr;
  // The web view's content process ended; true reloads the page.
  bool (*content_ended)(void* context, Handle webview) = nullptr;
  // A script message from the bridge's own content world in the main frame, with the frame's
  // security origin as "scheme://host[:port]". `reply` must be answered exactly once.
  void (*message)(void* context, Handle webview, Text origin, Text body, Reply* reply) = nullptr;
  // A request under the asset scheme: calls `write(task, asset)` exactly once before returning.
  void (*asset)(void* context, Text url, void* task, AssetWriter write) = nullptr;
  void (*menu_item)(void* context, long tray, Text item_id) = nullptr;
  void (*notification_clicked)(void* context, Text identifier) = nullptr;
  void (*url_event)(void* context, Text url) = nullptr;
  // The standard application menu's quit item.
  void (*quit)(void* context) = nullptr;
};

// ---- application
// Registers the delegate classes, makes the shared application a regular one, installs the
// standard application menu built from `product`, and the URL event handler. False when AppKit
// is missing or a class cannot be registered.
bool app_start(const Host& host, Text product);
void app_run();
void app_stop();
// Any thread: queues `work(context)` on the main queue.
void post(void* context, void (*work)(void* context));
void handle_release(Handle handle);

// ---- windows and web views
struct UserScript {
  Text source;
  bool main_frame_only = true;
  bool in_bridge_world = false;  // the bridge's own content world instead of the page's
};

struct WindowSpec {
  Text title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool center = false;
  bool incognito = false;
  bool devtools = false;
  Text user_agent;  // empty: the system's
  Text asset_scheme;
  Text bridge_world;    // the content world of the bridge's privileged half
  Text bridge_handler;  // the script message handler's name
  const UserScript* scripts = nullptr;
  std::size_t script_count = 0;
};

struct WindowHandles {
  Handle window = nullptr;
  Handle webview = nullptr;
};

// Both handles are +1 on success; both null on failure.
WindowHandles window_create(const WindowSpec& spec);
bool window_op(Handle window, WindowOp op);
bool window_visible(Handle window);
bool window_minimized(Handle window);
bool webview_load(Handle webview, Text url);
// Evaluates `script` in the page's world, or in the bridge's world when `bridge_world` holds a
// name; the result is ignored.
bool webview_eval(Handle webview, Text script, Text bridge_world);
bool webview_reload(Handle webview);

void reply_answer(Reply* reply, Text json);
void reply_drop(Reply* reply, Text message);

// ---- status item, dock, opener
struct MenuItemSpec {
  Text id;
  Text label;
  bool enabled = true;
};

struct StatusItemSpec {
  long tray = 0;  // reported back with each chosen item
  Text tooltip;
  Text title;
  const std::uint8_t* rgba = nullptr;  // straight RGBA rows, or null for no image
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const MenuItemSpec* items = nullptr;
  std::size_t item_count = 0;
};

Handle status_item_create(const StatusItemSpec& spec);
bool status_item_set_tooltip(Handle item, Text text);  // empty clears
bool status_item_set_title(Handle item, Text text);    // empty clears
// The dock badge: the count as decimal text, cleared when there is none or it is 0.
bool dock_set_badge(bool has_count, std::int64_t count);
// Any thread.
bool open_url(Text url);

// ---- notifications (any thread)
// Installs the notification delegate once per process; false when the framework is missing.
bool notifications_setup();
// `done(context, outcome)` runs exactly once, on a thread of the notification centre's choosing
// or on the caller's when the request cannot be made.
void notification_send(Text identifier, Text title, Text body, void* context,
                       void (*done)(void* context, Outcome outcome));
void notification_permission(bool request, void* context,
                             void (*answer)(void* context, Outcome outcome, Permission permission));
bool notifications_remove_all();

// Pure: authorizationStatus → the answer the pages see.
Permission permission_from_status(long status);
// Pure: the badge label for a count, NUL-terminated into `out`; empty when there is no badge.
void badge_label(bool has_count, std::int64_t count, char (&out)[24]);

}  // namespace shell::macos
