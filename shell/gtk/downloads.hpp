// Saving the downloads a web view's policy approved (shell::gtk only).
//
// Threads: main thread only, like the web context whose downloads it watches.
// Every download the web context starts passes through here. One that was not approved just
// before (approve()) is cancelled before anything is written. An approved one is written to a
// private temporary file in the user's download folder and renamed, when complete, to the name
// the server suggested made safe, never replacing a file that exists ("name (1).ext" and so on).
// A failed or cancelled download leaves nothing behind. Nothing is logged: file names are the
// user's business.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gobject.hpp"

namespace shell::gtk {

// The name a download is saved under, from the server's suggestion: its last path segment, with
// control characters and leading dots and spaces removed, at most 200 bytes of valid UTF-8;
// "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The `index`-th candidate for `name`: the name itself for 0, else "stem (index).ext".
std::string numbered_name(const std::string& name, unsigned index);

// The user's download folder: the XDG download directory, else "Downloads" in the home folder.
std::filesystem::path download_folder();

// Moves `temp` to the first free candidate name in `folder` without ever replacing a file.
// The final path, or nothing (and `temp` removed) when no name could be taken.
std::optional<std::filesystem::path> move_to_free_name(const std::filesystem::path& temp,
                                                       const std::filesystem::path& folder,
                                                       const std::string& name);

class Downloads {
public:
  // Called once for each download saved completely: its final path.
  using Saved = std::function<void(const std::filesystem::path& file)>;

  Downloads(WebKitWebContext* context, Saved saved);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The next download that `view` starts for `uri` may be saved.
  void approve(WebKitWebView* view, std::string uri);

  struct Job;

private:
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  void finish(Job* job);

  Saved saved_;
  std::vector<std::pair<WebKitWebView*, std::string>> approved_;
  std::vector<std::unique_ptr<Job>> jobs_;
  Connection started_;
};

}  // namespace shell::gtk
