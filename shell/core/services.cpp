#include <shell/services.hpp>

#include <memory>

#include "app_state.hpp"

namespace shell {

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
  plugin.init = [options](App& app,
                          const nlohmann::json*) -> std::expected<InitOutcome, std::string> {
    if (options.open_links_externally) app.manage<OpenerLinkScript>();
    return InitOutcome::proceed();
  };
  plugin.on_invoke = [](Invoke& call) {
    if (call.command != "open_url") return false;
    auto target = call.arg_string("url");
    if (!target) {
      call.responder.reject(target.error());
      return true;
    }
    // The opener may block briefly: answer from the runtime.
    App app = call.app;
    Responder responder = call.responder;
    std::string text = std::move(*target);
    if (!app.runtime().spawn([app, responder, text] {
          if (auto r = app.open_url(text); r) {
            responder.resolve(nullptr);
          } else {
            responder.reject(r.error().message);
          }
        })) {
      call.responder.reject("the application is ending");
    }
    return true;
  };
  return plugin;
}

Plugin deep_link_service() {
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.init = [](App& app,
                   const nlohmann::json* config) -> std::expected<InitOutcome, std::string> {
    std::vector<std::string> schemes;
    if (config != nullptr && config->is_object()) {
      auto desktop = config->find("desktop");
      if (desktop != config->end() && desktop->is_object()) {
        auto list = desktop->find("schemes");
        if (list != desktop->end()) {
          if (!list->is_array()) return std::unexpected("`desktop.schemes` is not a list");
          for (const auto& s : *list) {
            if (!s.is_string() || s.get<std::string>().empty()) {
              return std::unexpected("`desktop.schemes` holds a value that is not a scheme");
            }
            schemes.push_back(s.get<std::string>());
          }
        }
      }
    }
    auto& state = *app.internal_state();
    std::lock_guard guard(state.mutex);
    auto links = detail::links_with_schemes(state.parts.args, schemes);
    if (!links.empty()) state.startup_links = std::move(links);
    state.deep_link_schemes = std::move(schemes);
    return InitOutcome::proceed();
  };
  return plugin;
}

}  // namespace shell
