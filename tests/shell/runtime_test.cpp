#include <shell/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::Channel;
using shell::RecvError;

// Runs a coroutine on the runtime and waits for its result on the test thread.
template <class T>
T run(shell::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

asio::awaitable<std::expected<int, RecvError>> receive_for(Channel<int> channel,
                                                           shell::Duration timeout) {
  co_return co_await channel.receive_for(timeout);
}

TEST(Runtime, SpawnRunsOnAWorkerAndStopsAcceptingWork) {
  shell::Runtime rt(2);
  std::promise<bool> on_worker;
  ASSERT_TRUE(rt.spawn([&] { on_worker.set_value(rt.on_worker()); }));
  EXPECT_TRUE(on_worker.get_future().get());
  EXPECT_FALSE(rt.on_worker());
  rt.stop();
  EXPECT_TRUE(rt.stopped());
  EXPECT_FALSE(rt.spawn([] {}));
}

TEST(Runtime, TimerFiresAfterDelayAndCancelledTimerNever) {
  shell::Runtime rt(1);
  std::promise<std::chrono::steady_clock::time_point> fired;
  const auto start = std::chrono::steady_clock::now();
  rt.after(50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  std::atomic<bool> cancelled_ran{false};
  auto cancel = rt.after(30ms, [&] { cancelled_ran = true; });
  cancel();
  EXPECT_GE(fired.get_future().get() - start, 50ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Channel, BoundedSendsNeverBlockAndFailWhenFullOrClosed) {
  Channel<int> channel(1);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_FALSE(channel.try_send(2));  // full: dropped
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_EQ(channel.try_receive(), std::unexpected(RecvError::timed_out));  // empty, open
  channel.close();
  EXPECT_FALSE(channel.try_send(3));
  EXPECT_EQ(channel.try_receive(), std::unexpected(RecvError::closed));
}

// The contract the completions that hold a sender rely on: one value at most, and a sender let go
// unsent ends the wait at once (closed, never a time-out).
TEST(OneShotSender, FirstSendCountsAndALostSenderClosesTheChannel) {
  {
    Channel<int> channel(1);
    auto sender = std::make_shared<shell::OneShotSender<int>>(channel);
    sender->send(1);
    EXPECT_EQ(channel.try_receive(), 1);
    sender->send(2);  // the channel has room again, yet only the first send counts
    EXPECT_EQ(channel.try_receive(), std::unexpected(RecvError::timed_out));
    sender.reset();
    EXPECT_EQ(channel.try_receive(), std::unexpected(RecvError::closed));
  }
  {
    Channel<int> channel(1);
    std::function<void(int)> completion =
        [sender = std::make_shared<shell::OneShotSender<int>>(channel)](int v) { sender->send(v); };
    auto copy = completion;
    completion = nullptr;
    EXPECT_FALSE(channel.closed());                      // a copy still holds it
    std::thread([dropped = std::move(copy)] {}).join();  // released uncalled on another thread
    EXPECT_EQ(channel.try_receive(), std::unexpected(RecvError::closed));
  }
  {
    Channel<int> channel(1);
    shell::OneShotSender<int> sender(channel);
    sender.close();
    sender.send(3);
    EXPECT_EQ(channel.try_receive(), std::unexpected(RecvError::closed));
  }
}

TEST(Channel, QueuedValuesOutliveTheClose) {
  Channel<int> channel(2);
  channel.try_send(7);
  channel.close();
  EXPECT_EQ(channel.receive_blocking_for(10ms), 7);
  EXPECT_EQ(channel.receive_blocking_for(10ms), std::unexpected(RecvError::closed));
}

TEST(Channel, AwaitedReceiveRacesTheTimer) {
  shell::Runtime rt(2);
  {
    // Nothing arrives: timed out after the limit, not before.
    Channel<int> channel(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(rt, receive_for(channel, 60ms)), std::unexpected(RecvError::timed_out));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  }
  {
    // A value sent from another thread while the coroutine waits wakes it early.
    Channel<int> channel(1);
    auto result = asio::co_spawn(rt.io(), receive_for(channel, 10s), asio::use_future);
    std::this_thread::sleep_for(20ms);
    const auto sent = std::chrono::steady_clock::now();
    std::thread([channel] { channel.try_send(42); }).join();
    EXPECT_EQ(result.get(), 42);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  }
  {
    // The sender goes away without a value: closed, not timed out.
    Channel<int> channel(1);
    auto result = asio::co_spawn(rt.io(), receive_for(channel, 10s), asio::use_future);
    std::this_thread::sleep_for(20ms);
    channel.close();
    EXPECT_EQ(result.get(), std::unexpected(RecvError::closed));
  }
  {
    // A value that is already there is taken at once, even with a zero limit.
    Channel<int> channel(1);
    channel.try_send(5);
    EXPECT_EQ(run(rt, receive_for(channel, 0ms)), 5);
  }
}

TEST(Channel, ManyWaitersEachGetOneValue) {
  shell::Runtime rt(2);
  Channel<int> channel(8);
  std::vector<std::future<std::expected<int, RecvError>>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(asio::co_spawn(rt.io(), receive_for(channel, 10s), asio::use_future));
  }
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(channel.try_send(i));
  int sum = 0;
  for (auto& w : waiters) {
    auto v = w.get();
    ASSERT_TRUE(v.has_value());
    sum += *v;
  }
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
}

}  // namespace
