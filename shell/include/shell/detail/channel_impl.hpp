// Out-of-line parts of shell::Channel (included by shell/runtime.hpp).
#pragma once

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace shell {

template <class T>
void Channel<T>::State::wake(std::unique_lock<std::mutex>&) {
  cv.notify_all();
  // A timer may only be touched from its own executor: post the cancel there. The waiter
  // re-checks the queue after waking, so an early or late cancel is harmless.
  for (auto& weak : waiters) {
    if (auto timer = weak.lock()) {
      asio::post(timer->get_executor(), [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }
  waiters.clear();
}

template <class T>
asio::awaitable<std::expected<T, RecvError>> Channel<T>::receive_for(Duration timeout) const {
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    {
      std::lock_guard lock(state->mutex);
      if (!state->queue.empty() || state->closed) co_return state->take();
      if (std::chrono::steady_clock::now() >= deadline) co_return state->take();
      state->waiters.push_back(timer);
    }
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(state->mutex);
    std::erase_if(state->waiters, [&](const std::weak_ptr<asio::steady_timer>& w) {
      return w.expired() || w.lock() == timer;
    });
    if (!state->queue.empty() || state->closed) co_return state->take();
    if (!ec || std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(RecvError::timed_out);
    }
    // Woken without a value (another receiver took it): wait again until the deadline.
  }
}

}  // namespace shell
