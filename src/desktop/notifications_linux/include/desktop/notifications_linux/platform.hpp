// The Linux layer of the program's native notifications: set-up of the click path, delivery and
// the permission answer, on the shell's notification interface (org.freedesktop.Notifications in
// the GTK backend).
//
// Threads: setup() on the main thread, once the application exists. send() and permission() are
// coroutines for the application's async runtime: they hand the request to the backend and wait
// on a one-shot channel raced against a timer, so no thread blocks while they wait. The
// backend's completion may run on any thread; it only sends on the channel.
// Ownership: every result is a plain value owned by the caller.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <shell/handles.hpp>
#include <shell/runtime.hpp>
#include <url/url.hpp>

namespace desktop::notifications::platform {

// How long send() waits for the delivery acknowledgement and permission() for the answer,
// counted from the moment the request is handed to the backend.
inline constexpr std::chrono::seconds wait_limit{15};

// Where a click sends the links it opens (the deep-link dispatcher). Any thread.
using OpenLinks = std::function<void(const shell::App& app, const std::vector<url::Url>& links)>;

// Sets up the click path: a click on a delivered notification reaches activate() with its
// identifier and `open`. Later calls for the same application change nothing.
void setup(const shell::App& app, OpenLinks open);

// Delivers a notification whose identity is `target` (a later one with the same target replaces
// it). Fails with "notification delivery unavailable" when the backend reports an error or drops
// the request without an answer, and "notification delivery timed out" after `limit`.
asio::awaitable<std::expected<void, std::string>> send(shell::App app, std::string target,
                                                       std::string title, std::string body,
                                                       shell::Duration limit = wait_limit);

// Delivers a notification of a page's own (no identity, no click path). Same outcomes as send().
asio::awaitable<std::expected<void, std::string>> send_untargeted(
    shell::App app, std::string title, std::string body, shell::Duration limit = wait_limit);

// "granted", "denied" or "prompt". Fails with "notification settings unavailable" when the
// backend cannot answer, and "notification settings timed out" after `limit`.
asio::awaitable<std::expected<std::string, std::string>> permission(
    shell::App app, bool request, shell::Duration limit = wait_limit);

// A click on the notification identified by `identifier`: when it is a valid activity link, it
// goes to `open` exactly as a link from the operating system would; anything else is ignored.
// Any thread.
void activate(const shell::App& app, const std::string& identifier, const OpenLinks& open);

}  // namespace desktop::notifications::platform
