// Drops onto a page. Files dropped from a file manager reach the page as files, and a drop the
// page does not take never navigates the window.
//
// The engine gives a page's drop event no files for a drop of `file:` URIs (only the URI list's
// type and a link to the first file), so such a drop is the shell's: the engine's own drop is
// stopped, the files are read off the main thread (file_drops.hpp) and the page gets them as a
// browser gives them (shell/js/drop_files.js): a `dragover` at the drop point, and the `drop`
// only where the page cancelled that. Drops of anything else (links, text, a mix) stay the
// engine's.
//
// The engine loads what was dropped (a link) when the page does not take the drop: that would
// show the hand-off panel or open the browser, which a person dropping something onto a hub
// page did not ask for. The URLs of the latest drag over the view are kept, and the navigation
// that follows a drop is refused before the hooks see it.
//
// Threads: main thread. One per web view; signal connections end with it, and files still being
// read when it goes are read to no one.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "gobject.hpp"

namespace shell::gtk {

class DropGuard {
public:
  explicit DropGuard(WebKitWebView* view);
  ~DropGuard();
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;

  // Whether a navigation to `href` (serialised) is the engine loading what was dropped: the URL
  // came with the latest drag over the view and no click or key press came since. Each dropped
  // URL is refused once.
  bool refuses(std::string_view href);

  struct State;
  struct Handlers;

private:
  std::shared_ptr<State> state_;
  std::vector<Connection> connections_;
};

}  // namespace shell::gtk
