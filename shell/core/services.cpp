/*
 * Provides three built-in plugins: one ends or restarts the application, one opens URLs outside
 * it, and one recognises links of configured schemes among command-line arguments. The deep-link
 * plugin's init puts a DeepLinks object into the application's managed state. Later arguments and
 * URL events reach that object through announce, which parses them on the calling thread and runs
 * the handlers on the main thread. Command handlers return true once they have taken a command,
 * even when they reject it, and false for a command they do not know.
 */
#include <shell/services.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <shell/opener.hpp>

#include "app_state.hpp"

namespace shell {
namespace js {
extern const char open_links[];  // shell/js/open_links.js
}  // namespace js

Plugin process_service() {
  Plugin plugin;
  plugin.name = "process";
  plugin.on_invoke = [](Invoke& call) {
    if (call.command == "exit") {
      auto code = call.arg_i64("code");
      if (!code) {
        call.responder.reject(code.error());
        return true;
      }
      // Answered before exit, because nothing after that call can be relied on to deliver the
      // reply.
      call.responder.resolve(nullptr);
      call.app.exit(static_cast<int>(*code));
      return true;
    }
    if (call.command == "restart") {
      call.responder.resolve(nullptr);
      call.app.restart();
      return true;
    }
    return false;
  };
  return plugin;
}

Plugin opener_service(OpenerOptions options) {
  Plugin plugin;
  plugin.name = "opener";
  // The script is added while the plugin is built, so the option has no effect on it afterwards.
  if (options.open_links_externally) {
    plugin.page_scripts.push_back({PageScript::World::bridge, js::open_links});
  }
  plugin.on_invoke = [](Invoke& call) {
    if (call.command != "open_url") return false;
    auto target = call.arg_string("url");
    if (!target) {
      call.responder.reject(target.error());
      return true;
    }
    // The opener may block briefly: answer from the runtime.
    App app = call.app;
    // The task can run after this handler has returned, so it gets its own copies instead of the
    // reference `call`.
    Responder responder = call.responder;
    std::string text = std::move(*target);
    if (!app.runtime().spawn([app, responder, text] {
          if (auto r = Opener(app).open_url(text); r) {
            responder.resolve(nullptr);
          } else {
            responder.reject(r.error().message);
          }
        })) {
      // A refused task never runs, so the reply has to be given here or the caller would wait for
      // ever.
      call.responder.reject("the application is ending");
    }
    return true;
  };
  return plugin;
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> lowered(std::vector<std::string> schemes) {
  for (auto& scheme : schemes) scheme = ascii_lower(scheme);
  return schemes;
}

}  // namespace

// The startup_ initialiser calls is_link, which reads schemes_, so schemes_ must be declared
// before startup_ in the class. startup_ is nullopt when no argument is a link, and an empty list
// when there were links but one of them did not parse.
DeepLinks::DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& args)
    : schemes_(lowered(std::move(schemes))),
      startup_([&]() -> std::optional<std::vector<url::Url>> {
        if (std::ranges::none_of(args, [this](const std::string& a) { return is_link(a); })) {
          return std::nullopt;
        }
        auto links = parse_links(args);
        return links ? std::move(*links) : std::vector<url::Url>{};
      }()) {}

// Compares the text before the first colon, without regard to ASCII case: with the scheme `myapp`,
// `MyApp:open` is a link, while `:open` and `open` are not.
bool DeepLinks::is_link(std::string_view arg) const {
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::ranges::find(schemes_, ascii_lower(arg.substr(0, colon))) != schemes_.end();
}

// All or nothing: one link that does not parse discards the others too. Arguments that are not
// links are skipped, so a list without links gives an empty vector, not nullopt.
std::optional<std::vector<url::Url>> DeepLinks::parse_links(
    const std::vector<std::string>& args) const {
  std::vector<url::Url> links;
  for (const auto& arg : args) {
    if (!is_link(arg)) continue;
    auto link = url::Url::parse(arg);
    if (!link) return std::nullopt;
    links.push_back(std::move(*link));
  }
  return links;
}

std::vector<std::string> DeepLinks::without_links(const std::vector<std::string>& args) const {
  std::vector<std::string> rest;
  for (const auto& arg : args) {
    if (!is_link(arg)) rest.push_back(arg);
  }
  return rest;
}

void DeepLinks::on_links(Handler handler) { handlers_.add(std::move(handler)); }

void DeepLinks::announce(const App& app, const std::vector<std::string>& args) {
  auto links = parse_links(args);
  if (!links || links->empty()) return;
  // This object lives in the application's managed state: alive as long as the application is.
  (void)app.run_on_main_thread([this, weak = app.weak(), links = std::move(*links)] {
    // The queued work holds the application weakly, and `this` may be touched only after the lock
    // succeeds.
    const App running(weak.lock());
    if (running) handlers_.call(links);
  });
}

void DeepLinks::clear_handlers() { handlers_.clear(); }

// Launch links arrive this way too, once the loop runs; the deep-link service keeps only its
// configured schemes.
void detail::AppState::on_url_event(std::string_view url) {
  const App self = app();
  if (auto* links = self.try_state<DeepLinks>()) links->announce(self, {std::string(url)});
}

Plugin deep_link_service() {
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.init = [](App& app,
                   const nlohmann::json* config) -> std::expected<InitOutcome, std::string> {
    std::vector<std::string> schemes;
    // An absent config, `desktop` or `schemes` leaves the list empty, and then no argument counts
    // as a link. Only a `schemes` value of the wrong shape fails init.
    if (config != nullptr && config->is_object()) {
      auto desktop = config->find("desktop");
      if (desktop != config->end() && desktop->is_object()) {
        auto list = desktop->find("schemes");
        if (list != desktop->end()) {
          if (!list->is_array()) return std::unexpected("`desktop.schemes` is not a list");
          for (const auto& s : *list) {
            // The type is tested first because get<std::string> throws on a value that is not a
            // string.
            if (!s.is_string() || s.get<std::string>().empty()) {
              return std::unexpected("`desktop.schemes` holds a value that is not a scheme");
            }
            schemes.push_back(s.get<std::string>());
          }
        }
      }
    }
    app.manage<DeepLinks>(std::move(schemes), app.internal_state()->parts.args);
    return InitOutcome::proceed();
  };
  plugin.on_exit = [](App& app) {
    if (auto* links = app.try_state<DeepLinks>()) links->clear_handlers();
  };
  return plugin;
}

}  // namespace shell
