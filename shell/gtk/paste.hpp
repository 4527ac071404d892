// Pasting an image into a page. The engine hands a page's `paste` event only the clipboard's
// text, so a clipboard that holds an image and no text is pasted here instead: Ctrl+V or
// Shift+Insert in the web view takes the image's bytes in the type the clipboard offers
// (PNG first) and gives the top frame's focused element a `paste` event carrying them as one
// file (shell/js/paste_image.js). A clipboard with text is the engine's to paste, as before.
//
// Threads: main thread. One per web view; it follows the clipboard's contents as they change and
// stops when destroyed (a reply that comes later finds it gone and does nothing).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gobject.hpp"

namespace shell::gtk {

// Of the clipboard's targets, the image type to paste as a file: "image/png" when offered, else
// the first other "image/..." type of a plain name; empty when the clipboard holds text (the
// engine pastes that) or no image. Pure.
std::string image_to_paste(const std::vector<std::string>& targets);

// The largest image handed to a page (bytes); a larger one is not pasted.
inline constexpr std::size_t max_pasted_image = 32 * 1024 * 1024;

class ImagePaste {
public:
  explicit ImagePaste(WebKitWebView* view);
  ~ImagePaste();
  ImagePaste(const ImagePaste&) = delete;
  ImagePaste& operator=(const ImagePaste&) = delete;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::vector<Connection> connections_;
};

}  // namespace shell::gtk
