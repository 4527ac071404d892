// The GLib owners and the callback guard, against real GLib signals, sources, asynchronous calls
// and a private D-Bus daemon (no display needed).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <shell/log.hpp>

#include "gobject.hpp"
#include "log_lines.hpp"

namespace {

using shell::gtk::Connection;
using shell::gtk::Ref;
using shell::gtk::Subscription;
using test_support::LogLines;

// The flag is a reference because callbacks change it while the loop runs. Each round blocks until
// a source is ready, so the bound limits rounds and not time. A failed ASSERT here leaves only
// this helper, and the calling test goes on.
void iterate_until(const bool& done) {
  for (int i = 0; i < 100000 && !done; ++i) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(done);
}

// The handler is a template argument and is connected with null data, so it counts in a global
// that the test resets first.
int thrown = 0;

void throw_on_cancel(GCancellable*, gpointer) {
  ++thrown;
  throw std::runtime_error("handler broke");
}

TEST(CallbackGuard, AThrowingSignalHandlerIsLoggedAndTheEmitterCarriesOn) {
  LogLines errors(shell::LogLevel::error, true);
  auto cancellable = Ref<GCancellable>::adopt(g_cancellable_new());
  thrown = 0;
  {
    // Cancelling emits the signal synchronously, so the handler throws while GLib's C frames are
    // on the stack. The guard has to catch the exception before it reaches them.
    Connection c = shell::gtk::connect<&throw_on_cancel>(cancellable.get(), "cancelled", nullptr);
    g_cancellable_cancel(cancellable.get());
  }
  EXPECT_EQ(thrown, 1);
  EXPECT_TRUE(g_cancellable_is_cancelled(cancellable.get()));
  EXPECT_EQ(errors.lines(),
            std::vector<std::string>{"shell::gtk: a toolkit callback failed: handler broke"});
  // Dropped with the connection: a second emission reaches nobody.
  g_cancellable_reset(cancellable.get());
  // This works only after the reset above: cancelling an already cancelled object emits nothing,
  // and the count would stay at 1 even with the handler still connected.
  g_cancellable_cancel(cancellable.get());
  EXPECT_EQ(thrown, 1);
}

// A source that asks to run again each time (TRUE) and throws: the guard answers FALSE, so it
// runs once and its data is freed once.
int source_runs = 0;
int source_frees = 0;
gboolean throwing_source(gpointer) {
  ++source_runs;
  throw 42;  // not even a std::exception
}
gboolean second_source(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

TEST(CallbackGuard, AThrowingSourceReturnsTheSafeDefault) {
  LogLines errors(shell::LogLevel::error, true);
  source_runs = 0;
  source_frees = 0;
  g_idle_add_full(G_PRIORITY_DEFAULT, shell::gtk::guarded<&throwing_source>, nullptr,
                  [](gpointer) { ++source_frees; });
  bool later = false;
  // The lower priority makes this source wait for the throwing one. If that one stayed installed
  // it would be ready again every round and keep this one from running, so the flag also shows
  // that it was removed.
  g_idle_add_full(G_PRIORITY_LOW, shell::gtk::guarded<&second_source>, &later, nullptr);
  iterate_until(later);
  EXPECT_EQ(source_runs, 1);
  EXPECT_EQ(source_frees, 1);
  // The thrown value is an int with no message to quote, so the line ends without a reason.
  EXPECT_EQ(errors.lines(), std::vector<std::string>{"shell::gtk: a toolkit callback failed"});
}

// A fallback answers for the body that failed.
gboolean refuses(int* value) {
  *value = 1;
  throw std::logic_error("no");
}
gboolean answers_instead(int* value) {
  *value += 10;
  return TRUE;
}

TEST(CallbackGuard, AFallbackAnswersForAFailedBody) {
  LogLines errors(shell::LogLevel::error, true);
  int value = 0;
  EXPECT_EQ((shell::gtk::guarded<&refuses, &answers_instead>(&value)), TRUE);
  // The failing body stores 1 before it throws and the fallback adds 10, so 11 shows that both
  // ran, in that order and on the same argument.
  EXPECT_EQ(value, 11);
  EXPECT_EQ(errors.lines().size(), 1u);
}

// User data handed to an asynchronous call is released once, whichever way its handler ends.
struct CallData {
  int* released;
  bool* done;
  bool fail;
  // Completion is signalled from the destructor and not from the handler, so the test's loop ends
  // only once the data has been released, including when the handler throws.
  ~CallData() {
    ++*released;
    *done = true;
  }
};

// Owning the data through a unique_ptr releases it on a normal return and on unwinding alike. The
// queried path does not exist, so the finish call returns null and fills in the error.
void on_queried(GObject* source, GAsyncResult* result, std::unique_ptr<CallData> data) {
  shell::gtk::ErrorBox error;
  auto info = Ref<GFileInfo>::adopt(g_file_query_info_finish(G_FILE(source), result, error.out()));
  EXPECT_FALSE(info);
  EXPECT_TRUE(error);
  if (data->fail) throw std::runtime_error("reply handler broke");
}

class OwningReply : public testing::TestWithParam<bool> {};

TEST_P(OwningReply, ReleasesTheDataExactlyOnce) {
  LogLines errors(shell::LogLevel::error, true);
  int released = 0;
  bool done = false;
  auto file = Ref<GFile>::adopt(g_file_new_for_path("/nonexistent/shell-gtk-test"));
  // The raw pointer from release() has no owner while it travels as user data; the reply wrapper
  // must turn it back into a unique_ptr for the handler.
  g_file_query_info_async(file.get(), G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NONE,
                          G_PRIORITY_DEFAULT, nullptr,
                          &shell::gtk::owning_reply<CallData, &on_queried>,
                          std::make_unique<CallData>(&released, &done, GetParam()).release());
  iterate_until(done);
  EXPECT_EQ(released, 1);
  // Only a throwing handler is logged. The failed query is an ordinary result for the handler, so
  // the other case expects no line.
  EXPECT_EQ(errors.lines().size(), GetParam() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(HandlerThrows, OwningReply, testing::Bool());

TEST(Owner, SharedCopiesKeepTheObjectAndTheLastOneFreesIt) {
  bool finalized = false;
  GObject* raw = G_OBJECT(g_cancellable_new());
  // A weak reference reports the object's end without keeping it alive, so it does not disturb the
  // ownership being tested.
  g_object_weak_ref(
      raw, [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  auto first = Ref<GObject>::adopt(raw);
  {
    // The object starts with one reference, which adopt took over. Sharing makes two and copying
    // three, the move leaves it at three and empties its source, and the reset brings it to two.
    // The end of the block drops those, and the object is finalized.
    auto shared = Ref<GObject>::share(raw);
    Ref<GObject> copy = shared;
    Ref<GObject> moved = std::move(copy);
    EXPECT_FALSE(copy);
    first.reset();
    EXPECT_FALSE(finalized);
  }
  EXPECT_TRUE(finalized);

  // A fresh floating object is sunk: one owner, freed with it.
  bool sunk_finalized = false;
  {
    // A new object of this type has a floating reference that belongs to nobody. Sinking claims
    // that one; adding another instead would leave the count at 1 after the owner is gone, and the
    // object would leak.
    auto owned = shell::gtk::sink(
        static_cast<GInitiallyUnowned*>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr)));
    g_object_weak_ref(
        G_OBJECT(owned.get()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
        &sunk_finalized);
    EXPECT_FALSE(g_object_is_floating(owned.get()));
  }
  EXPECT_TRUE(sunk_finalized);
}

// D-Bus signal subscriptions on a private daemon.
struct Seen {
  std::vector<std::string> members;
  int frees = 0;
};

void on_bus_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                   GVariant*, gpointer data) {
  // The name is recorded before the throw, so a failed delivery still shows up in the list.
  static_cast<Seen*>(data)->members.emplace_back(member);
  if (std::string_view(member) == "Throw") throw std::runtime_error("signal handler broke");
}

TEST(SubscriptionTest, DeliversBehindTheGuardAndStopsWhenDropped) {
  auto daemon = Ref<GTestDBus>::adopt(g_test_dbus_new(G_TEST_DBUS_NONE));
  // The inner block ends before the daemon is stopped, so the subscriptions and the connection are
  // dropped while their bus is still running.
  g_test_dbus_up(daemon.get());
  {
    LogLines errors(shell::LogLevel::error, true);
    shell::gtk::ErrorBox error;
    auto bus = Ref<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(daemon.get()),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    ASSERT_TRUE(bus) << error.message();
    const char* path = "/test";
    const char* iface = "test.Signals";
    // Allocated by hand because the subscription's release callback writes to it after the
    // subscription is dropped. It is deleted only once that callback has been counted.
    auto* watched = new Seen;
    Seen fence;
    auto emit = [&](const char* member) {
      ASSERT_TRUE(
          g_dbus_connection_emit_signal(bus.get(), nullptr, path, iface, member, nullptr, nullptr));
    };
    // Signals from one sender arrive in the order sent, so a Fence that has arrived shows that the
    // earlier emissions have passed. That makes it possible to check that a signal was not
    // delivered, without a timed wait.
    auto wait_for_fence = [&](std::size_t count) {
      for (int i = 0; i < 100000 && fence.members.size() < count; ++i) {
        g_main_context_iteration(nullptr, TRUE);
      }
      ASSERT_EQ(fence.members.size(), count);
    };
    auto fence_sub = Subscription::subscribe<&on_bus_signal>(bus.get(), nullptr, iface, "Fence",
                                                             path, nullptr, &fence);
    // The null member matches every signal of this interface and path, so this subscription sees
    // Fence too. The separate fence subscription keeps working after this one is dropped.
    auto sub = Subscription::subscribe<&on_bus_signal>(
        bus.get(), nullptr, iface, nullptr, path, nullptr, watched,
        [](gpointer data) { ++static_cast<Seen*>(data)->frees; });
    ASSERT_TRUE(sub);
    emit("Throw");
    emit("Ping");
    emit("Fence");
    wait_for_fence(1);
    EXPECT_EQ(watched->members, (std::vector<std::string>{"Throw", "Ping", "Fence"}));
    EXPECT_EQ(errors.lines(), std::vector<std::string>{
                                  "shell::gtk: a toolkit callback failed: signal handler broke"});

    // Assigning an empty subscription drops the old one, and the Ping that follows should reach
    // only the bus.
    sub = Subscription();
    emit("Ping");
    emit("Fence");
    wait_for_fence(2);
    // Let GDBus release the dropped subscription's data (it does so from an idle).
    bool idle = false;
    g_idle_add_full(G_PRIORITY_LOW, shell::gtk::guarded<&second_source>, &idle, nullptr);
    iterate_until(idle);
    // Still the three names from the first round: the second Ping and Fence added nothing.
    EXPECT_EQ(watched->members.size(), 3u);
    EXPECT_EQ(watched->frees, 1);
    delete watched;
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  }
  g_test_dbus_down(daemon.get());
}

}  // namespace
