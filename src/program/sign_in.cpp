/*
 * Carries a sign-in from the browser back into the app, using two separate pieces of state. A
 * hand-off leaves a timestamp record on disk, which take() consumes and accepts only while it is
 * fresh. A completion link is held in memory while a panel in the main window asks the person. The
 * panel answers by navigating to one of two URLs with a random id; answer_sign_in_prompt matches
 * that URL, drops the held link and, on continue, dispatches it. A mutex guards the record; the
 * held link relies on staying on the main thread.
 */
#include "program/sign_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include <shell/platform/fd.hpp>
#include <shell/platform/files.hpp>
#include <shell/platform/folders.hpp>

#include "program/deep_links.hpp"
#include "program/logging.hpp"
#include "program/navigation_guard.hpp"

namespace program {
namespace {

constexpr std::string_view main_window_label = "main";
constexpr std::string_view continue_placeholder = "@CONTINUE_URL@";
constexpr std::string_view cancel_placeholder = "@CANCEL_URL@";

std::int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A real folder (not a link) of this user that nobody else may enter or change.
bool private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // The mask 077 covers every group and other permission bit: mode 0700 passes, 0750 does not. A
  // symbolic link fails S_ISDIR because lstat describes the link itself.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The record's text: the time in whole seconds, a line feed.
std::optional<std::int64_t> parse_record(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The largest 64-bit value has 19 digits. A 19-digit number above it still gets past this test,
  // but from_chars then reports it as out of range.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be the last byte: for "12x" from_chars reads 12 without an error, yet the text is
  // refused.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// ---- the held link (main thread only)

struct HeldSignIn {
  url::Url completion;
  std::string continue_url;  // the panel's answers, each naming this link by a random id
  std::string cancel_url;
};

// Holds at most one link per app. A newer link replaces the older one, and its new id makes the
// older panel's URLs match nothing.
struct SignInPrompt {
  std::optional<HeldSignIn> held;
};

SignInPrompt& prompt_state(const shell::App& app) {
  (void)app.manage<SignInPrompt>();
  return app.state<SignInPrompt>();
}

// 128 random bits as lower-case hex; nothing when the system's random source fails.
std::optional<std::string> random_id() {
  std::array<unsigned char, 16> bytes{};
  if (!shell::platform::fill_random(bytes.data(), bytes.size())) return std::nullopt;
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3A becomes "3a", so 16 bytes give 32 characters.
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

// Shows the held link's panel in the view's page. A page that is still loading loses it with
// its document; the finished load shows it again.
void show_panel(const shell::WebView& view, const HeldSignIn& held) {
  if (auto script = sign_in_prompt_script(held.continue_url, held.cancel_url)) {
    (void)view.eval(*script);
  }
}

}  // namespace

// Writes a side file and renames it over the record, so take() finds either the previous record or
// a complete new one. Returns false as soon as a step after creating the parent folders fails.
bool SignInHandoffs::record(std::chrono::system_clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  std::error_code ignored;
  std::filesystem::create_directories(folder_.parent_path(), ignored);
  // An existing entry is accepted here only for the moment: EEXIST says nothing about its type,
  // owner or mode, so private_folder must check it next.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!private_folder(folder_)) return false;

  const auto file = folder_ / sign_in_record_name;
  const auto partial = folder_ / (std::string(sign_in_record_name) + ".new");
  const std::string text = std::to_string(epoch_seconds(now)) + "\n";
  {
    // O_TRUNC clears what an interrupted write may have left behind, and O_NOFOLLOW refuses a
    // symbolic link under this name. The block ends the descriptor's life before the rename.
    shell::platform::Fd fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::unlink(partial.c_str());
      return false;
    }
  }
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    ::unlink(partial.c_str());
    return false;
  }
  return true;
}

// Uses up the record whatever it holds: it is removed before its text is judged, so a stale or
// malformed record cannot be tried a second time.
bool SignInHandoffs::take(std::chrono::system_clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  if (!private_folder(folder_)) return false;
  const auto file = folder_ / sign_in_record_name;
  // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO; the fstat below then
  // refuses to read it.
  shell::platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) ::unlink(file.c_str());  // a link or something else that is no record
    return false;
  }
  struct stat st {};
  // Room for 19 digits and a line feed. A longer file is cut at 32 bytes, which parse_record still
  // refuses as too long.
  char buffer[32];
  ssize_t length = -1;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    length = ::read(fd.get(), buffer, sizeof buffer);
  }
  fd.reset();
  // Whoever removes the record has taken it.
  if (::unlink(file.c_str()) != 0) return false;
  if (length <= 0) return false;
  const auto recorded = parse_record(std::string_view(buffer, static_cast<std::size_t>(length)));
  if (!recorded) return false;
  const std::int64_t current = epoch_seconds(now);
  const std::int64_t lifetime =
      std::chrono::duration_cast<std::chrono::seconds>(sign_in_handoff_lifetime).count();
  // A record dated after the current time is refused, as when the clock was set back: recorded
  // 1000, current 990. An age equal to the lifetime still passes. Both values are non-negative, so
  // the subtraction cannot overflow.
  return *recorded <= current && current - *recorded <= lifetime;
}

void manage_sign_in_handoffs(const shell::App& app) {
  // Without a data folder no state is registered here; recording then does nothing and taking
  // answers false.
  if (auto folder = shell::platform::data_folder(app.context().identifier)) {
    (void)app.manage<SignInHandoffs>(std::move(*folder));
  }
}

void record_sign_in_handoff(const shell::App& app) {
  if (!app) return;
  if (const auto* handoffs = app.try_state<SignInHandoffs>()) {
    (void)handoffs->record(std::chrono::system_clock::now());
  }
}

bool take_sign_in_handoff(const shell::App& app) {
  if (!app) return false;
  const auto* handoffs = app.try_state<SignInHandoffs>();
  return handoffs != nullptr && handoffs->take(std::chrono::system_clock::now());
}

void ask_to_finish_sign_in(const shell::App& app, url::Url completion) {
  if (!app) return;
  // Looked up before anything is stored: without a main window the new link is dropped and a link
  // held earlier stays as it was.
  const auto window = app.get_window(main_window_label);
  if (!window) {
    desktop::log_error("event=deep_link_main_window_missing");
    return;
  }
  const auto id = random_id();
  if (!id) return;  // without an id nobody could tell this link's answer from another's
  SignInPrompt& prompt = prompt_state(app);
  // Stored before the panel is shown, so that show_pending_sign_in_prompt can find it if the page
  // is still loading.
  prompt.held = HeldSignIn{std::move(completion), "zelhub://auth/continue?id=" + *id,
                           "zelhub://auth/cancel?id=" + *id};
  show_panel(window->webview(), *prompt.held);
  if (!window->show() || !window->unminimize() || !window->set_focus()) {
    desktop::log_warn("event=deep_link_window_activation_failed");
  }
}

// Runs the panel script again after each finished load of the main view while a link is held. The
// stored URLs are reused, so the id does not change between loads.
void show_pending_sign_in_prompt(const shell::WebView& view, shell::PageLoadPhase phase) {
  if (phase != shell::PageLoadPhase::finished || view.label() != main_window_label) return;
  const shell::App app = view.app();
  if (!app) return;
  const auto* prompt = app.try_state<SignInPrompt>();
  if (prompt != nullptr && prompt->held) show_panel(view, *prompt->held);
}

// True means the URL was an answer to the held link, even if it was not acted on; false means it
// was not one.
bool answer_sign_in_prompt(const shell::WebView& view, const url::Url& target,
                           const shell::NavigationInfo& info) {
  if (target.scheme() != "zelhub") return false;
  const shell::App app = view.app();
  if (!app) return false;
  auto* prompt = app.try_state<SignInPrompt>();
  if (prompt == nullptr || !prompt->held) return false;
  const std::string href = target.href();
  // The whole URL is compared, so an id from a replaced link matches neither answer. Continuing
  // also needs a user gesture below; cancelling from the main window does not.
  const bool proceed = href == prompt->held->continue_url;
  if (!proceed && href != prompt->held->cancel_url) return false;
  // Another web view, or a script on its own, cannot answer for the person; the panel stays.
  if (view.label() != main_window_label || (proceed && !info.user_gesture)) return true;
  // The link is moved out and the state cleared before dispatching, so a repeated answer finds
  // nothing held and the link is dispatched at most once.
  url::Url completion = std::move(prompt->held->completion);
  prompt->held.reset();
  if (proceed) dispatch_deep_link(app, std::move(completion));
  return true;
}

std::optional<std::string> sign_in_prompt_script(std::string_view continue_url,
                                                 std::string_view cancel_url) {
  auto continue_literal = script_string_literal(continue_url);
  auto cancel_literal = script_string_literal(cancel_url);
  if (!continue_literal || !cancel_literal) return std::nullopt;
  std::string script(sign_in_prompt_script_template);
  const auto cancel_at = script.rfind(cancel_placeholder);
  if (cancel_at == std::string::npos) return std::nullopt;
  // The later placeholder is replaced first, which leaves all positions before it unchanged. The
  // next search starts no further than cancel_at, so the template must place the continue
  // placeholder before the cancel one.
  script.replace(cancel_at, cancel_placeholder.size(), *cancel_literal);
  const auto continue_at = script.rfind(continue_placeholder, cancel_at);
  if (continue_at == std::string::npos) return std::nullopt;
  script.replace(continue_at, continue_placeholder.size(), *continue_literal);
  return script;
}

}  // namespace program
