// Opening links outside the application: the shell's opener module and its handle.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include <shell/error.hpp>

namespace shell {

class App;

namespace detail {
struct AppState;
}

// A handle on the user's default handlers: cheap to copy, any thread (a request may block
// briefly, so prefer a task over the main thread). It does not keep the application alive.
class Opener {
public:
  explicit Opener(const App& app);

  // Opens `target` with the user's default handler (the default browser for web links). Only
  // http, https, mailto and tel URLs are opened; others answer ErrorCode::invalid_argument, and
  // an application that has ended answers ErrorCode::loop_gone.
  std::expected<void, Error> open_url(std::string_view target) const;

private:
  std::weak_ptr<detail::AppState> app_;
};

}  // namespace shell
