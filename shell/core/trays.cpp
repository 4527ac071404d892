// The tray module: tray icons and the launcher badge over the backend's TrayService, and the
// menu handler of each tray.
#include "trays.hpp"

#include <utility>

#include "app_state.hpp"
#include "text.hpp"

namespace shell {
namespace {

using detail::AppState;

// Shared path of the TrayIcon setters: `f` is given the backend's TrayService, found through the
// weak application reference.
template <class F>
auto with_trays(const std::weak_ptr<AppState>& weak, F&& f) {
  return detail::with_service<TrayService>(weak, std::forward<F>(f));
}

}  // namespace

Result TrayIcon::set_tooltip(std::optional<std::string> text) const {
  return with_trays(app_, [&](TrayService& t) { return t.tray_set_tooltip(id_, text); });
}

Result TrayIcon::set_title(std::optional<std::string> text) const {
  return with_trays(app_, [&](TrayService& t) { return t.tray_set_title(id_, text); });
}

// Checks run before anything is made: the service, then the id, then the image. The tray is
// registered only after the backend has created it, so a failed attempt leaves its id free for
// another try.
std::expected<TrayIcon, Error> App::create_tray(TrayIconSpec spec) const {
  auto trays = state_->main_service<TrayService>();
  if (!trays) return std::unexpected(trays.error());
  if (state_->trays.contains(spec.id)) {
    return std::unexpected(
        Error::make(ErrorCode::invalid_argument, text::cat("a tray icon `", spec.id, "` exists")));
  }
  if (spec.icon && !spec.icon->valid()) {
    return std::unexpected(Error::make(ErrorCode::invalid_argument, "the tray image is malformed"));
  }
  if (auto r = (*trays)->create_tray(spec); !r) return std::unexpected(r.error());
  // The handler is moved out only now, because the backend call above still takes the whole spec.
  // The id is copied, as the returned handle needs it too.
  state_->trays.add(spec.id, std::move(spec.on_menu_event));
  return TrayIcon(state_, spec.id);
}

// Looks only in the registry that create_tray fills and does not ask the backend.
std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  if (!state_->trays.contains(id)) return std::nullopt;
  return TrayIcon(state_, std::string(id));
}

Result App::set_badge_count(std::optional<std::int64_t> count) const {
  auto trays = state_->main_service<TrayService>();
  if (!trays) return std::unexpected(trays.error());
  return (*trays)->set_badge_count(count);
}

// The label serves only to check that the window exists. The count itself goes to the
// application's one badge, so two windows that set 3 and then 5 leave 5.
Result Window::set_badge_count(std::optional<std::int64_t> count) const {
  auto state = app_.lock();
  if (!state) return std::unexpected(detail::application_ended_error());
  auto windows = state->main_service<WindowService>();
  if (!windows) return std::unexpected(windows.error());
  if (!(*windows)->has_window(label_)) {
    return std::unexpected(Error::make(ErrorCode::not_found, "no such window"));
  }
  return App(state).set_badge_count(count);
}

namespace detail {

// handler() returns a copy and releases its lock before the call, so a menu handler may itself
// create or look up trays without deadlocking. An unknown tray or an empty handler is ignored.
void AppState::on_menu_event(std::string_view tray_id, const MenuEvent& event) {
  if (MenuEventHandler handler = trays.handler(tray_id)) handler(app(), event);
}

bool TrayRegistry::contains(std::string_view id) const {
  std::lock_guard guard(mutex_);
  return trays_.find(id) != trays_.end();
}

// emplace keeps the entry already there: adding an existing id again would drop the new handler.
void TrayRegistry::add(std::string id, MenuEventHandler handler) {
  std::lock_guard guard(mutex_);
  trays_.emplace(std::move(id), std::move(handler));
}

MenuEventHandler TrayRegistry::handler(std::string_view id) const {
  std::lock_guard guard(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? MenuEventHandler{} : it->second;
}

TrayRegistry::Handlers TrayRegistry::take_handlers() {
  std::lock_guard guard(mutex_);
  return std::exchange(trays_, {});
}

}  // namespace detail
}  // namespace shell
