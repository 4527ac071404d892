// The media module's state (shell core only): the answers a person gave for the camera, the
// microphone and the screen, kept in a small file, and the requests each window is waiting on.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <shell/backend/media.hpp>

namespace shell::detail {

// The remembered answers, one per kind, in `file` (JSON: {"camera": "allow", "microphone":
// "deny", "screen": "allow"}; a kind that is absent was never answered). Read on first use; a
// file that cannot be read or is damaged counts as no answers (with a Warn line) and is
// replaced by the next answer. Written whole to a new file that then takes the old one's name.
class MediaChoices {
public:
  enum class Choice : std::uint8_t { unknown, allow, deny };
  enum class Decision : std::uint8_t { allow, deny, ask };

  // An empty `file`: answers are kept for the run only.
  explicit MediaChoices(std::filesystem::path file) : file_(std::move(file)) {}

  // A request for `kinds`: refused when any of them was denied, allowed when every one was
  // allowed, else the person is asked (some never answered, even if others were allowed).
  Decision decide(MediaKinds kinds);
  // The person's answer to a prompt that named `kinds`: kept for each of them. False when it
  // could not be written (it still holds for this run).
  bool remember(MediaKinds kinds, bool allowed);
  // Forgets every answer and removes the file. False when the file could not be removed.
  bool forget();
  Choice camera() { return at(0); }
  Choice microphone() { return at(1); }
  Choice screen() { return at(2); }

private:
  Choice at(std::size_t kind);
  void load();
  bool save() const;

  std::filesystem::path file_;
  bool loaded_ = false;
  std::array<Choice, 3> choices_{};  // camera, microphone, screen
};

// What a window's page is waiting on: the requests in the order they came; the first is the one
// its prompt shows, while `prompting` holds the window's label.
struct MediaRequests {
  struct Pending {
    MediaKinds kinds;
    std::function<void(bool allowed)> respond;
  };
  std::map<std::string, std::deque<Pending>, std::less<>> queues;
  std::set<std::string, std::less<>> prompting;
  std::optional<MediaChoices> choices;  // made on first use
};

}  // namespace shell::detail
