#include <shell/opener.hpp>

#include <string>

#include <url/url.hpp>

#include "app_state.hpp"

namespace shell {

Opener::Opener(const App& app) : app_(app.weak()) {}

std::expected<void, Error> Opener::open_url(std::string_view target) const {
  auto state = detail::live(app_);
  if (!state) return std::unexpected(detail::application_ended_error());
  // Page-influenced text reaches here: only links a browser or mail/phone handler should open,
  // never file: or another application's scheme.
  auto parsed = url::Url::parse(target);
  if (!parsed) return std::unexpected(Error::make(ErrorCode::invalid_argument, "not a URL"));
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    return std::unexpected(
        Error::make(ErrorCode::invalid_argument, "refusing to open a `" + scheme + ":` URL"));
  }
  auto opener = state->offered<UrlOpener>();
  if (!opener) return std::unexpected(opener.error());
  return (*opener)->open_url(parsed->href());
}

}  // namespace shell
