// The window rules both backends share: which key does what, the zoom steps, and the file that
// keeps each window's size, maximised state and zoom between runs.
#include <shell/backend/window_controls.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "temp_dir.hpp"
#include "window_settings.hpp"

namespace {

using shell::Key;
using shell::KeyPress;
using shell::WindowAction;
using shell::detail::KeptWindows;
using shell::detail::WindowSettings;

// Tests the key table, the zoom steps and the kept window settings. Each KeyCase row feeds one
// parameterized test that compares the result of window_action with the expected action, where
// nullopt means the key is left to the page. The settings tests start with the text form, a round
// trip through serialize_kept_windows and parse_kept_windows, and end with WindowSettings on a
// real file. That class is given a scheduler with each update and hands it the write to run later,
// while flush writes without waiting. Every WindowSettings object here is loaded before it is
// asked or updated.
struct KeyCase {
  const char* name;
  KeyPress press;
  bool zoom_keys;
  std::optional<WindowAction> action;
};

// Needs no members: TestWithParam supplies the row through GetParam.
class WindowKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(WindowKeys, GiveTheirAction) {
  const auto& c = GetParam();
  EXPECT_EQ(shell::window_action(c.press, c.zoom_keys), c.action);
}

// KeyPress is filled by position: key, control, shift, alt. The table rows that build one directly
// rely on the same order.
constexpr KeyPress ctrl(Key key, bool shift = false) {
  return {key, true, shift, false};
}
constexpr KeyPress alt(Key key) {
  return {key, false, false, true};
}
constexpr KeyPress bare(Key key) {
  return {key, false, false, false};
}

// With zoom_keys false only the zoom keys go to the page; find, print and quit still work.
// Modifiers have to fit as well: Ctrl+R reloads, but Ctrl+Alt+R gives no action. The lambda turns
// the name field into the test's name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowKeys,
    testing::Values(
        KeyCase{"CtrlEqualZoomsIn", ctrl(Key::equal), true, WindowAction::zoom_in},
        KeyCase{"CtrlShiftPlusZoomsIn", ctrl(Key::plus, true), true, WindowAction::zoom_in},
        KeyCase{"CtrlMinusZoomsOut", ctrl(Key::minus), true, WindowAction::zoom_out},
        KeyCase{"CtrlZeroResets", ctrl(Key::zero), true, WindowAction::zoom_reset},
        KeyCase{"ZoomKeysOffLeaveZoomToThePage", ctrl(Key::equal), false, std::nullopt},
        KeyCase{"ZoomKeysOffStillFind", ctrl(Key::f), false, WindowAction::find},
        KeyCase{"ZoomKeysOffStillPrint", ctrl(Key::p), false, WindowAction::print},
        KeyCase{"ZoomKeysOffStillQuit", ctrl(Key::q), false, WindowAction::quit},
        KeyCase{"CtrlRReloads", ctrl(Key::r), false, WindowAction::reload},
        KeyCase{"F5Reloads", bare(Key::f5), false, WindowAction::reload},
        KeyCase{"AltLeftGoesBack", alt(Key::left), false, WindowAction::back},
        KeyCase{"AltRightGoesForward", alt(Key::right), false, WindowAction::forward},
        KeyCase{"PlainLetterIsThePages", bare(Key::f), true, std::nullopt},
        KeyCase{"PlainArrowIsThePages", bare(Key::left), true, std::nullopt},
        KeyCase{"CtrlLeftIsThePages", ctrl(Key::left), true, std::nullopt},
        KeyCase{"CtrlAltRIsThePages", KeyPress{Key::r, true, false, true}, true, std::nullopt},
        KeyCase{"ShiftF5IsThePages", KeyPress{Key::f5, false, true, false}, true, std::nullopt},
        KeyCase{"OtherCtrlKeysAreThePages", ctrl(Key::other), true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZoomSteps, StepThroughTheBrowsersLevelsAndStopAtTheEnds) {
  // A direction of 1 asks for the next larger level and -1 for the next smaller one.
  struct Case {
    double from;
    int direction;
    double to;
  };
  // The ends hold: 3.0 going up stays 3.0 and 0.5 going down stays 0.5. From 5.0 going down the
  // result is 3.0, the top level itself, not the one below it.
  const Case cases[] = {
      {1.0, 1, 1.1},
      {1.1, 1, 1.25},
      {1.0, -1, 0.9},
      {0.9, -1, 0.8},
      {0.67, -1, 0.5},
      {3.0, 1, 3.0},
      {0.5, -1, 0.5},
      {2.5, 1, 3.0},
      // Between two steps: the nearer one in the direction asked.
      {1.15, 1, 1.25},
      {1.15, -1, 1.1},
      // Off the ends (a level from elsewhere): back inside.
      {5.0, -1, 3.0},
      {0.3, 1, 0.5},
      // Within a hair of a step counts as that step (levels come back as floats).
      {1.1000001, 1, 1.25},
      {0.6699999, -1, 0.5},
  };
  for (const auto& c : cases) {
    // This comparison allows only a few units in the last place, so the result must be the exact
    // level and not the slightly drifted input.
    EXPECT_DOUBLE_EQ(shell::next_zoom_step(c.from, c.direction), c.to)
        << c.from << " " << c.direction;
  }
  EXPECT_DOUBLE_EQ(shell::nearest_zoom_step(1.3), 1.25);
  // Ordered comparisons with NaN are false, so no level can be nearest by distance; the result has
  // to be the neutral 1.0.
  EXPECT_DOUBLE_EQ(shell::nearest_zoom_step(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

TEST(KeptWindows, ReadBackWhatWasWritten) {
  // The fields are width, height, maximised and zoom. The two windows differ in all four, so
  // swapped windows or a dropped field would show.
  const KeptWindows windows = {{"main", {1500, 900, true, 1.25}},
                               {"other", {960, 640, false, 0.5}}};
  const auto parsed =
      shell::detail::parse_kept_windows(shell::detail::serialize_kept_windows(windows));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, windows);
}

TEST(KeptWindows, DamagedTextIsRefused) {
  // The rows go from broken text through wrong shapes and types to bad values. The last three are
  // well typed and fail on range alone: a width of -5, a width of 1e9 and a zoom of 40. One bad
  // field refuses the whole text.
  const char* damaged[] = {
      "",
      "{\"main\": {\"width\": ",
      "[]",
      "{\"main\": 3}",
      "{\"main\": {\"height\": 900, \"maximized\": false, \"zoom\": 1}}",
      "{\"main\": {\"width\": \"wide\", \"height\": 900, \"maximized\": false, \"zoom\": 1}}",
      "{\"main\": {\"width\": 1280, \"height\": 900, \"maximized\": 1, \"zoom\": 1}}",
      "{\"main\": {\"width\": -5, \"height\": 900, \"maximized\": false, \"zoom\": 1}}",
      "{\"main\": {\"width\": 1e9, \"height\": 900, \"maximized\": false, \"zoom\": 1}}",
      "{\"main\": {\"width\": 1280, \"height\": 900, \"maximized\": false, \"zoom\": 40}}",
  };
  for (const char* text : damaged) {
    EXPECT_FALSE(shell::detail::parse_kept_windows(text).has_value()) << text;
  }
}

TEST(KeptWindows, AWindowNeverOpensBelowItsMinimumAndZoomsToAStep) {
  shell::WindowConfig config;
  config.width = 1280;
  config.height = 860;
  config.min_width = 960;
  config.min_height = 640;
  // The kept width of 400 is raised to the minimum of 960, while 700 is above the minimum of 640
  // and replaces the configured 860. The zoom of 1.3 moves to the nearest step, 1.25.
  shell::detail::apply_kept_window(config, {400, 700, true, 1.3});
  EXPECT_EQ(config.width, 960);
  EXPECT_EQ(config.height, 700);
  EXPECT_TRUE(config.maximized);
  EXPECT_DOUBLE_EQ(config.zoom, 1.25);
}

// A file that cannot be opened gives an empty string, which parse_kept_windows refuses, so a
// missing file fails the test.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowSettingsFile, MissingIsNoErrorAndAChangeIsWrittenOncePerBurst) {
  test_support::TempDir dir("window-settings");
  // Nothing here creates the config and app folders; the write has to make them, and load must not
  // mind their absence.
  const auto file = dir.path() / "config" / "app" / "window.json";
  auto settings = std::make_shared<WindowSettings>(file);
  settings->load();
  EXPECT_FALSE(settings->damaged());
  EXPECT_FALSE(settings->kept("main").has_value());
  EXPECT_FALSE(std::filesystem::exists(file));

  std::vector<std::function<void()>> scheduled;
  // Collects the writes instead of running them, so the test decides when a burst is over.
  auto later = [&](std::function<void()> write) { scheduled.push_back(std::move(write)); };
  // Eleven updates, from 1000 to 1100 in steps of 10; the first schedules the write and the others
  // only change what it will save.
  for (double width = 1000; width <= 1100; width += 10) {
    settings->update("main", {width, 800, false, 1.0}, later);
  }
  settings->update("main", {1100, 800, false, 1.0}, later);  // no change
  ASSERT_EQ(scheduled.size(), 1u);                           // one write for the burst
  EXPECT_FALSE(std::filesystem::exists(file));
  // The write saves the state at the time it runs, so the file gets the last width, 1100, and not
  // the 1000 that scheduled it.
  scheduled.front()();
  auto parsed = shell::detail::parse_kept_windows(read(file));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at("main"), (shell::KeptWindow{1100, 800, false, 1.0}));
  // The folder is the user's own; no temporary file is left beside the settings.
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator{}),
            1);

  // A change after that write schedules another; the end of the run writes it at once.
  settings->update("main", {1100, 800, true, 1.5}, later);
  // Scheduling works again because the first write has run; had it still been pending, this change
  // would have joined it.
  ASSERT_EQ(scheduled.size(), 2u);
  // The second scheduled write is never run, so what the new object reads below was written by
  // flush.
  settings->flush();
  auto reread = std::make_shared<WindowSettings>(file);
  reread->load();
  EXPECT_EQ(reread->kept("main"), (shell::KeptWindow{1100, 800, true, 1.5}));
}

TEST(WindowSettingsFile, ADamagedFileIsIgnoredAndWrittenAfresh) {
  test_support::TempDir dir("window-settings");
  const auto file = dir.path() / "window.json";
  // The text breaks off after a key. The unnamed stream closes at the end of the statement, so
  // load sees all of it.
  std::ofstream(file) << "{\"main\": {\"width\": 1280, \"height\"";
  auto settings = std::make_shared<WindowSettings>(file);
  settings->load();
  EXPECT_TRUE(settings->damaged());
  EXPECT_FALSE(settings->kept("main").has_value());
  // No update or flush was called, yet the file already holds valid text with no windows in it.
  const auto rewritten = shell::detail::parse_kept_windows(read(file));
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_TRUE(rewritten->empty());
}

}  // namespace
