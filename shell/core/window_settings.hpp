// What is kept of the windows between runs: one small JSON file in the user's config folder,
// read once at launch, written a second after a change (never on every resize event) and when
// the application ends (shell core only).
//
// Threads: any thread (one lock). The debounced write runs on the runtime's workers.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <shell/backend/window_controls.hpp>
#include <shell/context.hpp>

namespace shell::detail {

using KeptWindows = std::map<std::string, KeptWindow, std::less<>>;

// The file's text, an object of windows by label:
//   {"main": {"width": 1280, "height": 860, "maximized": false, "zoom": 1.25}}
// Error: why the text is damaged (not JSON, not that shape, a value out of range).
std::expected<KeptWindows, std::string> parse_kept_windows(std::string_view text);
std::string serialize_kept_windows(const KeptWindows& windows);

// `config` as it opens with `kept`: its size never below the minimum (nor above a maximum),
// maximised as it was, zoomed to the kept level made a zoom step.
void apply_kept_window(WindowConfig& config, const KeptWindow& kept);

// Writes `text` to `file` through a private file beside it and a rename, so the file is
// always whole; makes the folder (0700) when missing.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view text);

class WindowSettings : public std::enable_shared_from_this<WindowSettings> {
public:
  // Schedules `fn` on a worker after the debounce delay; may refuse (the runtime stopped).
  using Later = std::function<void(std::function<void()>)>;

  explicit WindowSettings(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file. A missing file is no error; a damaged one is ignored (and written afresh
  // with the defaults at once): damaged() says so.
  void load();
  bool damaged() const;
  std::optional<KeptWindow> kept(std::string_view label) const;

  // Window `label` now is `state`; a change is written through `later`, once per burst.
  void update(std::string_view label, const KeptWindow& state, const Later& later);
  // Writes what changed since the last write (at the end of the application).
  void flush();

  const std::filesystem::path& file() const noexcept { return file_; }

private:
  void write_locked();

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  KeptWindows windows_;
  bool damaged_ = false;
  bool dirty_ = false;
  bool write_pending_ = false;
};

}  // namespace shell::detail
