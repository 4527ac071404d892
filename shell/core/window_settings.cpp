/*
 * Keeps each window's size, maximised state and zoom in a JSON file. load fills a map by label,
 * update changes the map and schedules a delayed write, and flush writes at once whatever is still
 * unsaved. One mutex guards the map and its flags, and write_locked expects its caller to hold it.
 * Files are replaced by a rename, so a reader sees either the old text or the new.
 */
#include "window_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <shell/log.hpp>
#include <shell/platform/fd.hpp>

namespace shell::detail {
namespace {

constexpr std::string_view log_target = "shell::windows";
// Larger than any screen, smaller than anything the toolkit would choke on.
constexpr double largest_side = 32768;

// Accepts whole numbers as well as fractions; a missing key and a value of another type give the
// same error.
std::expected<double, std::string> number(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::unexpected(std::string(key) + " missing");
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::unexpected(std::string(key) + " not finite");
  return value;
}

}  // namespace

// One bad window rejects the whole text, so the caller never gets a partial result.
std::expected<KeptWindows, std::string> parse_kept_windows(std::string_view text) {
  // The last argument turns exceptions off: broken text gives a discarded value, tested on the
  // next line.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::unexpected("not JSON");
  if (!json.is_object()) return std::unexpected("not an object");
  KeptWindows windows;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) return std::unexpected("window " + label + " is not an object");
    auto width = number(entry, "width");
    if (!width) return std::unexpected(width.error());
    auto height = number(entry, "height");
    if (!height) return std::unexpected(height.error());
    auto zoom = number(entry, "zoom");
    if (!zoom) return std::unexpected(zoom.error());
    const auto maximized = entry.find("maximized");
    if (maximized == entry.end() || !maximized->is_boolean())
      return std::unexpected("maximized missing");
    if (*width <= 0 || *height <= 0 || *width > largest_side || *height > largest_side)
      return std::unexpected("size out of range");
    // The zoom need only lie between the first and last step; apply_kept_window later rounds it to
    // a step.
    if (*zoom < zoom_steps.front() || *zoom > zoom_steps.back())
      return std::unexpected("zoom out of range");
    windows.emplace(label, KeptWindow{*width, *height, maximized->get<bool>(), *zoom});
  }
  return windows;
}

std::string serialize_kept_windows(const KeptWindows& windows) {
  auto json = nlohmann::json::object();
  for (const auto& [label, w] : windows) {
    json[label] = {
        {"width", w.width}, {"height", w.height}, {"maximized", w.maximized}, {"zoom", w.zoom}};
  }
  return json.dump(2) + "\n";
}

// The maximum is applied after the minimum and so wins if they conflict: a kept width of 700 with
// minimum 800 and maximum 600 becomes 800, then 600.
void apply_kept_window(WindowConfig& config, const KeptWindow& kept) {
  double width = kept.width;
  double height = kept.height;
  if (config.min_width) width = std::max(width, *config.min_width);
  if (config.min_height) height = std::max(height, *config.min_height);
  if (config.max_width) width = std::min(width, *config.max_width);
  if (config.max_height) height = std::min(height, *config.max_height);
  config.width = width;
  config.height = height;
  config.maximized = kept.maximized;
  config.zoom = nearest_zoom_step(kept.zoom);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view text) {
  const auto folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected("cannot make the folder: " + ec.message());
  // Only the last folder is made private, and one that already exists keeps its permissions.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(platform::errno_text("cannot make the folder"));
  }
  // The partial file sits in the same folder because rename can replace a file atomically only
  // within one file system. mkstemp overwrites the X characters in place, so `partial` then holds
  // the real name.
  std::string partial = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  platform::Fd fd(::mkstemp(partial.data()));
  if (!fd) return std::unexpected(platform::errno_text("cannot make a file"));
  std::string error;
  // Synced before the rename, so that a crash cannot leave the final name on a file whose contents
  // never reached the disk.
  if (!platform::write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0) {
    // The text is built here because the close and unlink below may change errno.
    error = platform::errno_text("cannot write the file");
  }
  fd = platform::Fd();
  if (error.empty() && ::rename(partial.c_str(), file.c_str()) != 0) {
    error = platform::errno_text("cannot replace the file");
  }
  if (!error.empty()) {
    ::unlink(partial.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

void WindowSettings::load() {
  std::lock_guard guard(mutex_);
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // none yet
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_kept_windows(text.str());
  if (parsed) {
    windows_ = std::move(*parsed);
    return;
  }
  log(LogLevel::warn, log_target, "the kept window settings are damaged: " + parsed.error());
  damaged_ = true;
  // write_locked does nothing unless this is set. The map is still empty on a first load, so the
  // damaged file is replaced by an empty object.
  dirty_ = true;
  write_locked();  // the defaults, in place of the damaged file
}

bool WindowSettings::damaged() const {
  std::lock_guard guard(mutex_);
  return damaged_;
}

std::optional<KeptWindow> WindowSettings::kept(std::string_view label) const {
  std::lock_guard guard(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Only the first change of a burst schedules a write. If three updates arrive within the delay,
// the second and third merely change the map, and the single write saves the third's values.
void WindowSettings::update(std::string_view label, const KeptWindow& state, const Later& later) {
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second == state) return;
  windows_.insert_or_assign(std::string(label), state);
  dirty_ = true;
  // Without `later` the change stays marked as unsaved until flush or a later write.
  if (write_pending_ || !later) return;
  write_pending_ = true;
  // Called with mutex_ held, so `later` must not run the function before it returns: the function
  // takes the same non-recursive mutex. The object must be owned by a shared_ptr, or the weak
  // pointer is empty and the write does nothing.
  later([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard inner(self->mutex_);
      self->write_pending_ = false;
      self->write_locked();
    }
  });
}

// A delayed write still outstanding after this finds nothing unsaved and returns, unless there was
// another change.
void WindowSettings::flush() {
  std::lock_guard guard(mutex_);
  write_locked();
}

// The caller must hold mutex_, which also keeps two writes of the file from overlapping.
void WindowSettings::write_locked() {
  if (!dirty_) return;
  dirty_ = false;
  if (auto written = write_file_atomically(file_, serialize_kept_windows(windows_)); !written) {
    log(LogLevel::warn, log_target, "cannot keep the window settings: " + written.error());
  }
}

}  // namespace shell::detail
