// The asynchronous runtime: an Asio io_context run by one or two worker threads.
//
// Threads: every member of Runtime and of Channel may be called from any thread. Tasks run on
// the worker threads, never on the main thread: window work is posted back with
// App::run_on_main_thread. Tasks share nothing unless they say so; the runtime takes no lock
// around them.
// Ownership: the shell owns the Runtime (App::runtime()); it stops at the end of Builder::run,
// after which spawn() returns false and pending tasks are destroyed without running. A spawned
// coroutine must own everything it uses: pass values as parameters of a coroutine function, not
// as captures of a coroutine lambda (captures die with the lambda object).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace shell {

using Duration = std::chrono::steady_clock::duration;

class Runtime {
public:
  // Starts `worker_threads` threads (1 or 2; other values are clamped).
  explicit Runtime(unsigned worker_threads = 2);
  // Stops and joins (or detaches, when destroyed on one of its own workers).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // After stop() these name a stopped context that runs nothing.
  asio::io_context& io() noexcept { return *io_; }
  asio::io_context::executor_type executor() noexcept { return io_->get_executor(); }

  // Runs `fn` once on a worker thread, detached. False when the runtime has stopped.
  bool spawn(std::function<void()> fn);
  // Runs a coroutine on the workers, detached. An escaping exception is reported on stderr and
  // otherwise ignored. False when the runtime has stopped.
  bool spawn(asio::awaitable<void> task);
  // Runs `fn` on a worker after `delay`, unless the runtime stops first. Returns a cancel
  // function (any thread; harmless after the timer has fired).
  std::function<void()> after(Duration delay, std::function<void()> fn);

  // Stops accepting work, stops the workers and joins them, then destroys the work that never
  // ran (releasing whatever it held, such as App copies). Idempotent.
  void stop();
  bool stopped() const noexcept;

  // True on one of this runtime's worker threads.
  bool on_worker() const noexcept;

private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  struct Liveness {
    std::mutex mutex;
    bool dead = false;  // the context that ran the timers is gone
  };
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  mutable std::mutex mutex_;
  bool stopped_ = false;
};

// Suspends the calling coroutine for `delay` on its executor's timer.
asio::awaitable<void> sleep_for(Duration delay);

enum class RecvError { closed, timed_out };

// A bounded multi-producer channel. Senders never block: try_send drops the value when the
// channel is full or closed. Receivers either await (a coroutine on the runtime) or block a
// plain thread. A one-shot channel is a Channel with capacity 1; receive_for races a timer
// against the channel, so a waiting coroutine occupies no thread.
template <class T>
class Channel {
public:
  explicit Channel(std::size_t capacity = 1) : state_(std::make_shared<State>(capacity)) {}

  // Any thread. True when the value was queued.
  bool try_send(T value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->closed || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(value));
    state_->wake(lock);
    return true;
  }

  // Any thread. Queued values stay receivable; later sends fail.
  void close() const {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->wake(lock);
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Any thread; never blocks.
  std::expected<T, RecvError> try_receive() const {
    std::lock_guard lock(state_->mutex);
    return state_->take();
  }

  // Blocks the calling thread for at most `timeout`. Never call it on the main thread.
  std::expected<T, RecvError> receive_blocking_for(Duration timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout,
                        [&] { return !state_->queue.empty() || state_->closed; });
    return state_->take();
  }

  // Awaits a value for at most `timeout` (coroutines on the runtime only).
  asio::awaitable<std::expected<T, RecvError>> receive_for(Duration timeout) const;
  // Awaits a value or the close, without a time limit.
  asio::awaitable<std::expected<T, RecvError>> receive() const {
    return receive_for(std::chrono::hours(24 * 365 * 10));
  }

private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t capacity;
    bool closed = false;
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // owned by the waiting coroutines

    std::expected<T, RecvError> take() {
      if (!queue.empty()) {
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
      }
      return std::unexpected(closed ? RecvError::closed : RecvError::timed_out);
    }
    // Called with the lock held.
    void wake(std::unique_lock<std::mutex>&);
  };
  std::shared_ptr<State> state_;
};

// The sending end of a one-shot channel, for a completion that may run on any thread, more than
// once or never: share it (std::shared_ptr) between the copies of the completion. Only the first
// send counts. When the last owner lets it go without having sent (posted work dropped without
// running, a callback released uncalled), the channel closes, so the receiver learns at once that
// no value will come instead of waiting out its time limit. Any thread.
template <class T>
class OneShotSender {
public:
  explicit OneShotSender(Channel<T> channel) : channel_(std::move(channel)) {}
  ~OneShotSender() { channel_.close(); }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;

  void send(T value) {
    if (!sent_.exchange(true)) (void)channel_.try_send(std::move(value));
  }
  // Ends the wait now, without a value; later sends are dropped.
  void close() {
    sent_.store(true);
    channel_.close();
  }

private:
  Channel<T> channel_;
  std::atomic<bool> sent_{false};
};

}  // namespace shell

#include <shell/detail/channel_impl.hpp>
