#include <shell/runtime.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace shell {

Runtime::Runtime(unsigned worker_threads) : io_(), work_(io_.get_executor()) {
  const unsigned count = std::clamp(worker_threads, 1u, 2u);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "shell runtime: a task threw: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "shell runtime: a task threw\n");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

bool Runtime::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !fn) return false;
  asio::post(io_, std::move(fn));
  return true;
}

bool Runtime::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell runtime: a task ended with an exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "shell runtime: a task ended with an exception\n");
    }
  });
  return true;
}

std::function<void()> Runtime::after(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !fn) return [] {};
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const asio::error_code& ec) {
    if (!ec) fn();
  });
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto executor = io_.get_executor();
  return [weak, executor] {
    if (auto t = weak.lock()) asio::post(executor, [t] { t->cancel(); });
  };
}

void Runtime::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

bool Runtime::stopped() const noexcept {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool Runtime::on_worker() const noexcept {
  std::lock_guard lock(mutex_);
  const auto self = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

asio::awaitable<void> sleep_for(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace shell
