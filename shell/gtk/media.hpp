// Camera, microphone and screen in the windows (shell::gtk only): the engine's settings for them,
// its capture requests handed to shell core's media module, the prompt bar between a window's
// menu bar and its page, and the window title's note while a capture is live.
//
// Threads: main thread only. Ownership: the backend owns one Media; it keeps one record per
// window it was attached to, which goes when the window is destroyed. The bar belongs to the
// window's box.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <shell/backend.hpp>

namespace shell::gtk {

class Media {
public:
  // `mock_devices`: the engine offers its stand-in camera, microphone and screen instead of the
  // machine's (tests only; the product never does).
  Media(BackendHost& host, bool mock_devices);
  ~Media();
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Media streams and WebRTC on, for a new web view's settings.
  void apply_settings(WebKitSettings* settings) const;
  // Puts the prompt bar of window `label` into `box` as its second child (after the menu bar)
  // and follows `view`'s capture requests, capture state and committed documents.
  void attach(const std::string& label, GtkWindow* window, GtkBox* box, WebKitWebView* view);

  // MediaPrompts
  Result show(std::string_view label, std::string_view text);
  void hide(std::string_view label);

  struct Record;
  struct Handlers;

private:
  BackendHost& host_;
  bool mock_devices_;
  std::map<std::string, std::unique_ptr<Record>, std::less<>> records_;
};

}  // namespace shell::gtk
