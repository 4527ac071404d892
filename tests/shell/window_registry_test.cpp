// The window module's registry: the reload throttle over time, and what a destroyed window
// leaves behind.
#include "windows.hpp"

#include <gtest/gtest.h>

namespace {

using shell::detail::WindowRegistry;
using namespace std::chrono_literals;

TEST(WindowRegistry, APageIsReloadedAtMostThreeTimesWithinAMinute) {
  WindowRegistry registry;
  const auto t0 = WindowRegistry::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::seconds at;
    bool reloaded;
  };
  const Step steps[] = {
      {0s, true},   {10s, true},  {20s, true},
      {30s, false},  // a fourth end within the minute
      {61s, false},  // 10s, 20s and 30s are still within the minute
      {81s, true},   // only 30s and 61s are
      {200s, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(registry.may_reload("main", t0 + step.at), step.reloaded) << step.at.count();
  }
  // Each window counts its own.
  EXPECT_TRUE(registry.may_reload("other", t0 + 30s));
}

TEST(WindowRegistry, ADestroyedWindowLeavesWithItsHandlersAndItsCount) {
  WindowRegistry registry;
  registry.add("main");
  registry.add("second");
  int calls = 0;
  registry.add_handler("main", [&](const shell::Window&, const shell::WindowEvent&) { ++calls; });
  const auto t0 = WindowRegistry::Clock::time_point{};
  for (int i = 0; i < 4; ++i) (void)registry.may_reload("main", t0);
  EXPECT_FALSE(registry.may_reload("main", t0));

  EXPECT_EQ(registry.on_event("main", shell::WindowEventKind::focused).size(), 1u);
  EXPECT_EQ(registry.on_event("main", shell::WindowEventKind::destroyed).size(), 1u);
  EXPECT_FALSE(registry.contains("main"));
  EXPECT_EQ(registry.labels(), std::vector<std::string>{"second"});
  EXPECT_TRUE(registry.on_event("main", shell::WindowEventKind::focused).empty());
  // A window made again under the label starts afresh.
  registry.add("main");
  EXPECT_TRUE(registry.may_reload("main", t0));
  EXPECT_EQ(calls, 0);  // the registry hands handlers out; it calls none
}

}  // namespace
