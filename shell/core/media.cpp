// The media module: who may ask a person for the camera, the microphone or the screen, the
// answers remembered per kind, and one prompt per window at a time. Every backend hands the
// engine's requests here (BackendHost::on_media_request) and shows the prompts it is asked for
// (MediaPrompts).
//
// The rule: a request from a window whose committed top-level document the program's media
// policy does not admit is refused without asking. Otherwise the remembered answers decide
// (MediaChoices::decide) or the window's prompt asks; the answer is kept for every kind the
// prompt named. A request that comes while the window's prompt is up waits for it, and is
// decided again once the prompt is answered (the answer may already cover it).
#include "media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <shell/log.hpp>
#include <shell/platform/fd.hpp>
#include <shell/platform/folders.hpp>

#include "app_state.hpp"
#include "text.hpp"

namespace shell {
namespace {

constexpr std::string_view log_target = "shell::media";
constexpr const char* choices_file_name = "media-choices.json";
constexpr std::size_t largest_choices_file = 4096;
// The index stands for the kind, in the same order as choices_ and the `asked` arrays. The names
// are also the keys in the file, so changing one makes its saved answer read as never given.
constexpr std::array<const char*, 3> kind_names = {"camera", "microphone", "screen"};

// One kind gives "camera", two give "camera and microphone", three give "camera, microphone and
// screen"; none gives an empty string.
std::string join_kinds(MediaKinds kinds) {
  std::vector<std::string_view> names;
  if (kinds.camera) names.emplace_back("camera");
  if (kinds.microphone) names.emplace_back("microphone");
  if (kinds.screen) names.emplace_back("screen");
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// Sharing and using need different verbs, so the screen is taken out of the list: screen and
// camera give "share your screen and use your camera". At least one kind must be set, or the
// sentence has no object; on_media_request() refuses an empty set before it gets here.
std::string media_prompt_text(std::string_view name, MediaKinds kinds) {
  std::string text(name);
  if (kinds.screen && !kinds.camera && !kinds.microphone) return text + " wants to share your screen";
  if (kinds.screen) {
    MediaKinds devices = kinds;
    devices.screen = false;
    return text + " wants to share your screen and use your " + join_kinds(devices);
  }
  return text + " wants to use your " + join_kinds(kinds);
}

std::string media_in_use_title(std::string_view title, MediaKinds active) {
  if (!active.any()) return std::string(title);
  return std::string(title) + " \u2014 " + join_kinds(active) + " in use";
}

namespace detail {

// ---------------------------------------------------------------- MediaChoices

MediaChoices::Choice MediaChoices::at(std::size_t kind) {
  load();
  return choices_.at(kind);
}

// A denial wins wherever it stands: an unanswered camera with a denied microphone is denied
// without asking. An allowed camera with an unanswered microphone asks, and the prompt then names
// both.
MediaChoices::Decision MediaChoices::decide(MediaKinds kinds) {
  load();
  const std::array<bool, 3> asked = {kinds.camera, kinds.microphone, kinds.screen};
  bool all_allowed = true;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!asked[i]) continue;
    if (choices_[i] == Choice::deny) return Decision::deny;
    if (choices_[i] != Choice::allow) all_allowed = false;
  }
  // With no kinds the loop leaves all_allowed true; any() keeps that from counting as permission.
  return all_allowed && kinds.any() ? Decision::allow : Decision::ask;
}

bool MediaChoices::remember(MediaKinds kinds, bool allowed) {
  // The saved answers must be in memory first, because save() writes all three kinds: answering
  // for the camera alone would otherwise erase the microphone's entry.
  load();
  const std::array<bool, 3> asked = {kinds.camera, kinds.microphone, kinds.screen};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (asked[i]) choices_[i] = allowed ? Choice::allow : Choice::deny;
  }
  return save();
}

bool MediaChoices::forget() {
  // Counts as loaded, so a file that could not be removed does not bring the old answers back
  // during this run.
  loaded_ = true;
  choices_ = {};
  if (file_.empty()) return true;
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    log(LogLevel::warn, log_target,
        text::cat("the camera, microphone and screen choices could not be removed: ",
                  platform::errno_text()));
    return false;
  }
  return true;
}

void MediaChoices::load() {
  if (loaded_) return;
  // Set before reading, so a failure is logged once and not tried again on each request.
  loaded_ = true;
  if (file_.empty()) return;
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // waiting on a FIFO, which the regular-file check below then rejects.
  platform::Fd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) {
      log(LogLevel::warn, log_target,
          text::cat("the camera, microphone and screen choices cannot be read (",
                    platform::errno_text(), "); every kind will be asked for again"));
    }
    return;
  }
  struct stat st {};
  // The extra byte shows a file over the limit without reading it all: 4096 bytes are accepted,
  // while reading 4097 means too large.
  std::string content(largest_choices_file + 1, '\0');
  ssize_t length = -1;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    length = platform::read_some(fd.get(), content.data(), content.size());
  }
  const auto damaged = [](std::string_view why) {
    log(LogLevel::warn, log_target,
        text::cat("the camera, microphone and screen choices are damaged (", why,
                  "); every kind will be asked for again"));
  };
  if (length < 0) return damaged("not a readable file");
  if (static_cast<std::size_t>(length) > largest_choices_file) return damaged("too large");
  content.resize(static_cast<std::size_t>(length));
  // The last argument turns exceptions off; broken text comes back as a discarded value.
  const auto json = nlohmann::json::parse(content, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return damaged("not a JSON object");
  // Answers are collected aside and taken over only at the end, so a bad entry for the screen also
  // leaves the camera and microphone unanswered, not half loaded.
  std::array<Choice, 3> read{};
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    const auto it = json.find(kind_names[i]);
    if (it == json.end()) continue;
    if (*it == "allow") {
      read[i] = Choice::allow;
    } else if (*it == "deny") {
      read[i] = Choice::deny;
    } else {
      return damaged(text::cat("an unknown answer for the ", kind_names[i]));
    }
  }
  choices_ = read;
}

// The old file stays in place until the rename, and the data is synced before it, so a crash does
// not leave the real name on a half-written file. A failure returns false but leaves choices_ as
// they are in memory.
bool MediaChoices::save() const {
  if (file_.empty()) return true;
  const auto fail = [](std::string_view what) {
    log(LogLevel::warn, log_target,
        text::cat("the camera, microphone and screen choices cannot be kept (", what, ": ",
                  platform::errno_text(), "); they hold until the application ends"));
    return false;
  };
  const std::filesystem::path folder = file_.parent_path();
  std::error_code ignored;
  // Errors are ignored here because mkdir fails too if the parents are missing. Only the last
  // folder is made with mode 0700; one that already exists keeps its own mode.
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("the folder");

  nlohmann::json json = nlohmann::json::object();
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    // An unanswered kind is left out, which load() reads back as unknown.
    if (choices_[i] != Choice::unknown) {
      json[kind_names[i]] = choices_[i] == Choice::allow ? "allow" : "deny";
    }
  }
  const std::string content = json.dump() + "\n";
  const std::filesystem::path partial = file_.string() + ".new";
  {
    platform::Fd fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("a new file");
    if (!platform::write_all(fd.get(), content.data(), content.size()) || ::fsync(fd.get()) != 0) {
      // fail() reads errno for its message, so it must run before unlink, which may change it.
      const bool failed = fail("writing");
      ::unlink(partial.c_str());
      return failed;
    }
  }
  if (::rename(partial.c_str(), file_.c_str()) != 0) {
    const bool failed = fail("renaming");
    ::unlink(partial.c_str());
    return failed;
  }
  return true;
}

// ---------------------------------------------------------------- the backend's reports

namespace {

// The object stays once made, so the warning about a missing folder appears at most once per run.
// The path is then empty, which makes load() and save() skip the disk.
MediaChoices& choices_of(AppState& state) {
  auto& media = state.media;
  if (!media.choices) {
    std::filesystem::path file;
    if (auto folder = platform::data_folder(state.ctx.identifier)) {
      file = *folder / choices_file_name;
    } else {
      log(LogLevel::warn, log_target,
          text::cat("no private data folder (", folder.error(),
                    "); camera, microphone and screen choices hold for this run only"));
    }
    media.choices.emplace(std::move(file));
  }
  return *media.choices;
}

std::string_view prompt_name(const Context& ctx) {
  return ctx.identity.short_name.empty() ? std::string_view(ctx.package.name)
                                         : std::string_view(ctx.identity.short_name);
}

}  // namespace

void AppState::on_media_request(std::string_view label, MediaKinds kinds,
                                std::function<void(bool allowed)> respond) {
  if (!respond) return;
  // Refusal is the default: an empty set of kinds, no policy, no window service or no known page
  // address all leave this false.
  bool admitted = false;
  if (kinds.any() && parts.media_policy) {
    if (auto windows = offered<WindowService>()) {
      if (auto page = (*windows)->webview_url(label)) {
        admitted = parts.media_policy(WebView(weak_from_this(), std::string(label)), *page);
      }
    }
  }
  if (!admitted) {
    respond(false);
    return;
  }
  auto& queue = media.queues[std::string(label)];
  queue.push_back({kinds, std::move(respond)});
  // Only the first request starts the work. A later one is taken up by the prompt's answer or by
  // the loop that is already running for this window.
  if (queue.size() == 1) advance_media_requests(label);
}

// Answers requests from the front until one needs a prompt. That one stays at the front while the
// prompt is up, since on_media_prompt_answer() takes its kinds and callback from there. If no
// prompt can be shown, the request is refused but nothing is remembered, so a later one may still
// ask.
void AppState::advance_media_requests(std::string_view label) {
  auto it = media.queues.find(label);
  while (it != media.queues.end() && !it->second.empty()) {
    auto& front = it->second.front();
    const auto decision = choices_of(*this).decide(front.kinds);
    if (decision == MediaChoices::Decision::ask) {
      auto prompts = offered<MediaPrompts>();
      if (prompts &&
          (*prompts)->show_media_prompt(label, media_prompt_text(prompt_name(ctx), front.kinds))) {
        // Marked only after the prompt is reported as shown, so the backend must deliver the
        // answer after this call returns; an answer without the mark is ignored.
        media.prompting.emplace(label);
        return;
      }
    }
    // Decided without a prompt (or no prompt can be shown: refused).
    auto respond = std::move(front.respond);
    // Removed before the callback runs, because the page's next request or a withdrawal may change
    // or erase this queue from inside it.
    it->second.pop_front();
    respond(decision == MediaChoices::Decision::allow);
    it = media.queues.find(label);  // the response may have changed the queues
  }
  // The queue is empty here, so its entry goes too and closed windows leave none behind.
  if (it != media.queues.end()) media.queues.erase(it);
}

// Settles the request at the front, then moves on to those behind it. Dismissing the prompt
// refuses this request only and is not remembered, so the next one asks again. After an allowed
// camera, a second waiting camera request is granted without a prompt.
void AppState::on_media_prompt_answer(std::string_view label, MediaPromptAnswer answer) {
  auto shown = media.prompting.find(label);
  if (shown == media.prompting.end()) return;  // nothing asked: a late or stray answer
  media.prompting.erase(shown);
  auto it = media.queues.find(label);
  if (it == media.queues.end() || it->second.empty()) return;
  auto front = std::move(it->second.front());
  it->second.pop_front();
  const bool allowed = answer == MediaPromptAnswer::allow;
  // Remembered before the response, so a request made from inside the callback already sees the
  // answer. A failed save is ignored because the answer still holds in memory.
  if (answer != MediaPromptAnswer::dismissed) (void)choices_of(*this).remember(front.kinds, allowed);
  front.respond(allowed);
  advance_media_requests(label);
}

void AppState::on_media_requests_withdrawn(std::string_view label) {
  auto it = media.queues.find(label);
  if (it == media.queues.end()) return;
  // The queue and the prompt mark are removed before any callback runs, so a new request made from
  // inside one starts afresh. Every waiting request still gets an answer, a refusal.
  auto waiting = std::move(it->second);
  media.queues.erase(it);
  if (media.prompting.erase(std::string(label)) > 0) {
    if (auto prompts = offered<MediaPrompts>()) (*prompts)->hide_media_prompt(label);
  }
  for (auto& request : waiting) request.respond(false);
}

void AppState::forget_media_choices() {
  // On failure forget() has already logged a warning.
  if (choices_of(*this).forget()) {
    log(LogLevel::info, log_target, "the camera, microphone and screen choices are forgotten");
  }
}

}  // namespace detail
}  // namespace shell
