// The shell's built-in services, as plug-ins to register with Builder::plugin in the program's
// order. Each returns a fresh Plugin value (any thread); the shell owns it once registered.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <url/url.hpp>

#include <shell/builder.hpp>
#include <shell/detail/handler_list.hpp>
#include <shell/handles.hpp>

namespace shell {

// "process": lets the page end ("exit", {"code": int}) or restart ("restart") the application.
Plugin process_service();

struct OpenerOptions {
  // Links that ask for a new window (target "_blank", Ctrl or Shift held) are handed to the
  // opener instead of navigating (the service's page script, shell/js/open_links.js).
  bool open_links_externally = false;
};
// "opener": "open_url" ({"url": string}) for the page; the program uses shell::Opener.
Plugin opener_service(OpenerOptions options = {});

// "deep-link": reads {"desktop": {"schemes": [...]}} from its plug-in settings and manages the
// application's DeepLinks; start-up links are the process arguments with one of those schemes.
Plugin deep_link_service();

// The deep-link service's state, managed by the service: App::try_state<DeepLinks>() is null
// when the service is not registered.
//
// Links are parsed once, where they enter. An argument is a link when its scheme (the text
// before the first ':') is a configured one, compared ASCII-case-insensitively; the other
// arguments are not looked at. A delivery in which a link is not a valid URL is dropped whole,
// without a log line.
// Threads: any thread; handlers run on the main thread. The schemes and the start-up links never
// change after construction.
class DeepLinks {
public:
  using Handler = std::function<void(const std::vector<url::Url>& links)>;

  DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& args);

  // The links the application was started with: nullopt when no argument was a link; an empty
  // list when the start-up delivery was dropped.
  const std::optional<std::vector<url::Url>>& startup_links() const noexcept { return startup_; }
  // Registers a handler for the links that arrive while the application runs.
  void on_links(Handler handler);
  // Links that arrived while running (a later launch's arguments, a URL event of the system):
  // the links among `args` are parsed here and delivered to every handler on the main thread.
  // Nothing is delivered when no argument is a link.
  void announce(const App& app, const std::vector<std::string>& args);
  // The arguments that are not links, in order.
  std::vector<std::string> without_links(const std::vector<std::string>& args) const;
  // Drops every handler: they may hold App copies, which must not outlive the application's end.
  void clear_handlers();

private:
  bool is_link(std::string_view arg) const;
  // The links among `args`, parsed; nullopt when one of them is not a valid URL.
  std::optional<std::vector<url::Url>> parse_links(const std::vector<std::string>& args) const;

  const std::vector<std::string> schemes_;  // lower case
  const std::optional<std::vector<url::Url>> startup_;
  detail::HandlerList<std::vector<url::Url>> handlers_;
};

}  // namespace shell
