// A list of handlers that any thread may add to and call: a call runs a snapshot of the list
// outside the lock, so a handler may add another one; clear() drops them all outside the lock,
// because handlers may hold App copies whose release must not happen under it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace shell::detail {

template <class... Args>
class HandlerList {
public:
  using Handler = std::function<void(const Args&...)>;

  void add(Handler handler) {
    if (!handler) return;
    std::lock_guard guard(mutex_);
    handlers_.push_back(std::make_shared<const Handler>(std::move(handler)));
  }

  void call(const Args&... args) const {
    std::vector<std::shared_ptr<const Handler>> snapshot;
    {
      std::lock_guard guard(mutex_);
      snapshot = handlers_;
    }
    for (const auto& handler : snapshot) (*handler)(args...);
  }

  void clear() {
    std::vector<std::shared_ptr<const Handler>> old;
    {
      std::lock_guard guard(mutex_);
      old.swap(handlers_);
    }
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Handler>> handlers_;
};

}  // namespace shell::detail
