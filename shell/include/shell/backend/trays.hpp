// The tray-icon and launcher-badge service, owned by shell core's tray module (shell/core/app.cpp:
// the TrayIcon handle and the menu handlers of each tray). Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <shell/error.hpp>
#include <shell/handles.hpp>

namespace shell {

class TrayService {
public:
  virtual ~TrayService() = default;

  virtual Result create_tray(const TrayIconSpec& spec) = 0;
  virtual Result tray_set_tooltip(std::string_view id, const std::optional<std::string>& text) = 0;
  virtual Result tray_set_title(std::string_view id, const std::optional<std::string>& text) = 0;
  virtual Result set_badge_count(std::optional<std::int64_t> count) = 0;
};

}  // namespace shell
