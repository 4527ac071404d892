/*
 * Runs functions, coroutines and timers on one or two worker threads that share an asio context. A
 * work guard keeps idle threads waiting until stop() drops it, ends the threads and, unless called
 * from a worker, destroys pending work without running it. mutex_ orders new work against stop(),
 * after which spawn() returns false.
 */
#include <shell/runtime.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace shell {

Runtime::Runtime(unsigned worker_threads)
    : io_(std::make_unique<asio::io_context>()), work_(io_->get_executor()) {
  // Asking for 0 gives one thread, asking for 8 gives two.
  const unsigned count = std::clamp(worker_threads, 1u, 2u);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this, io = io_.get()] {
      for (;;) {
        try {
          // An exception from a handler leaves run() without stopping the context, so the loop
          // enters it again; a normal return means the context has stopped or run out of work.
          io->run();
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
  // Held across the post, so stop() cannot replace io_ between the check and its use. post() does
  // not run fn inline, so fn may call spawn() itself.
  std::lock_guard lock(mutex_);
  if (stopped_ || !fn) return false;
  asio::post(*io_, std::move(fn));
  return true;
}

bool Runtime::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  asio::co_spawn(*io_, std::move(task), [](std::exception_ptr error) {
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
  auto timer = std::make_shared<asio::steady_timer>(*io_, delay);
  // A cancelled wait arrives with an error set, so fn is skipped.
  timer->async_wait([timer, fn = std::move(fn)](const asio::error_code& ec) {
    if (!ec) fn();
  });
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The timer is owned by its pending handler; the cancel holds it only weakly, so a late
  // cancel after stop() touches nothing.
  std::shared_ptr<Liveness> liveness = liveness_;
  return [weak, liveness] {
    // stop() sets `dead` under this same lock before it destroys the context, so the post below
    // cannot reach a destroyed one.
    std::lock_guard lock(liveness->mutex);
    if (liveness->dead) return;
    if (auto t = weak.lock()) {
      asio::post(t->get_executor(), [weak] {
        if (auto held = weak.lock()) held->cancel();
      });
    }
  };
}

void Runtime::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_->stop();
    // The threads are taken out so that joining happens without mutex_; a running task that calls
    // spawn() would otherwise block for ever.
    workers.swap(workers_);
  }
  bool joined_all = true;
  for (auto& worker : workers) {
    // A thread cannot join itself, so a task that calls stop() has its own thread detached.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
      joined_all = false;
    } else {
      worker.join();
    }
  }
  if (!joined_all) return;  // called from a task: its context must outlive it
  // Pending handlers may hold App copies that keep the application state (and so this runtime)
  // alive; destroying the context destroys them without running them.
  std::unique_ptr<asio::io_context> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(io_);
    io_ = std::make_unique<asio::io_context>();
    io_->stop();
  }
  {
    std::lock_guard lock(liveness_->mutex);
    liveness_->dead = true;
  }
  // Destroyed with no lock held, because the handlers' captures may call back into this runtime as
  // they go.
  old.reset();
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
  // With the error redirected into `ec`, a cancelled sleep ends normally instead of throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace shell
