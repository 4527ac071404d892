// A drop the page does not take never navigates the window. The engine loads what was dropped
// (a file, a link) when the page does not take the drop: that would load a file, show the
// hand-off panel or open the browser, none of which a person dropping something onto a hub page
// asked for. The web view's drops are watched here, and the navigation that follows one is
// refused before the hooks see it. A page that takes the drop gets its drop event as the engine
// gives it.
//
// Threads: main thread. One per web view; signal connections end with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "gobject.hpp"

namespace shell::gtk {

class DropGuard {
public:
  explicit DropGuard(WebKitWebView* view);

  // Whether a navigation to `href` (serialised) is the engine loading what was dropped: the URL
  // came with the latest drag over the view and no click or key press came since. Each dropped
  // URL is refused once.
  bool refuses(std::string_view href);

  struct Handlers;

private:
  std::vector<std::string> dropped_;
  std::vector<Connection> connections_;
};

}  // namespace shell::gtk
