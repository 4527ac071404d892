// The tray module's state (shell core only): the tray icons shell core made and each one's menu
// handler. Any thread (one lock).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <shell/handles.hpp>

namespace shell::detail {

class TrayRegistry {
public:
  using Handlers = std::map<std::string, MenuEventHandler, std::less<>>;

  bool contains(std::string_view id) const;
  void add(std::string id, MenuEventHandler handler);
  // The menu handler of `id`; empty when there is no such tray or it has none.
  MenuEventHandler handler(std::string_view id) const;
  // Every tray with its handler, taken out to be destroyed outside the lock (handlers may hold
  // App copies); the registry is empty after.
  Handlers take_handlers();

private:
  mutable std::mutex mutex_;
  Handlers trays_;
};

}  // namespace shell::detail
