// Camera, microphone and screen for pages: the window's prompt and its in-use note. Owned by
// shell core's media module (shell/core/media.cpp), which decides which requests reach a person,
// remembers their answers per kind and keeps one prompt per window at a time. Main thread.
//
// The backend hands each of the engine's capture requests to BackendHost::on_media_request and
// reports the person's answer to a prompt with BackendHost::on_media_prompt_answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <shell/handles.hpp>

namespace shell {

// What a request asks for: any of the camera, the microphone and the screen.
struct MediaKinds {
  bool camera = false;
  bool microphone = false;
  bool screen = false;

  bool any() const noexcept { return camera || microphone || screen; }
  friend bool operator==(const MediaKinds&, const MediaKinds&) = default;
};

// A person's answer to a prompt. `dismissed`: the prompt was closed without a choice (its close
// button, Escape); the request is refused and nothing is remembered.
enum class MediaPromptAnswer : std::uint8_t { allow, deny, dismissed };

class MediaPrompts {
public:
  virtual ~MediaPrompts() = default;

  // Shows the prompt in the window `label`, saying `text`, with the buttons "Allow" and "Deny",
  // and gives it the keyboard focus. At most one prompt per window is shown at a time; the
  // answer comes back through BackendHost::on_media_prompt_answer.
  virtual Result show_media_prompt(std::string_view label, std::string_view text) = 0;
  // Takes the window's prompt away without an answer (its request was withdrawn).
  virtual void hide_media_prompt(std::string_view label) = 0;
};

// The prompt's text: "<name> wants to use your camera and microphone", "... your camera",
// "... your microphone", "<name> wants to share your screen" (with "and microphone" style joins
// when a request asks for the screen with more).
std::string media_prompt_text(std::string_view name, MediaKinds kinds);

// A window's title while `active` kinds are in use: "<title> — camera and microphone in use",
// "<title> — screen in use"; `title` itself when nothing is.
std::string media_in_use_title(std::string_view title, MediaKinds active);

}  // namespace shell
