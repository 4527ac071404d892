// The GTK backend in a real WebKitGTK window. Needs a display and a session bus: run through
// run_gui.sh (Xvfb and dbus-run-session).
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "brotli_text.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::compress;

// The page reports what it sees by navigating to https://report.test/?..., which the test's
// hook records and cancels.
constexpr std::string_view index_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="style.css"><title>t</title></head>
<body><h1 id="h">asset page</h1><script src="app.js"></script></body></html>)";
// The script reads this colour back through getComputedStyle, so its presence in the report shows
// that the stylesheet was fetched, accepted as CSS and applied.
constexpr std::string_view style_css = "h1 { color: rgb(1, 2, 3); }";
// The script element follows the stylesheet link, so it runs once the sheet has loaded and the
// computed colour is final. URLSearchParams form-encodes the values: "/missing" arrives as
// "%2Fmissing" and a space as "+".
constexpr std::string_view app_js = R"(
const h = document.getElementById('h');
const params = new URLSearchParams({
  lang: navigator.language,
  color: getComputedStyle(h).color,
  path: location.pathname,
});
setTimeout(() => { location.href = 'https://report.test/?' + params; }, 50);
)";

// Builds a context with one window, "main", and a three-file site. Asset keys start with a slash
// and the contents are compressed. Tests that must not send the report overwrite "/app.js" after
// this returns.
shell::Context asset_context(std::string first_url = "/index.html") {
  shell::Context ctx;
  ctx.assets.origin = "app://localhost";
  ctx.identifier = "app.vornix.hub.desktop.guitest";
  ctx.package.name = "Larkmoor Hub";
  shell::WindowConfig w;
  w.label = "main";
  w.url = std::move(first_url);
  w.title = "gui test";
  w.width = 900;
  w.height = 600;
  w.center = true;
  w.background_color = shell::Rgba{255, 255, 255, 255};
  ctx.windows.push_back(w);
  ctx.assets.files["/index.html"] = compress(index_html);
  ctx.assets.files["/style.css"] = compress(style_css);
  ctx.assets.files["/app.js"] = compress(app_js);
  return ctx;
}

// Collects what the callbacks see during a run. They hold it by reference, so it has to outlive
// the run.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> navigations;  // hook calls: the URL
  std::vector<std::string> committed_at_report;
  std::vector<std::string> loads;        // "Started"/"Finished" + committed URL
  // `list` has to be one of this object's own vectors, because only this object's mutex is taken.
  void add(std::vector<std::string>& list, std::string s) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(s));
  }
};

// A hook that admits the asset origin, records every request and cancels the rest; the report
// ends the run with `status` (after `reports` reports).
shell::Plugin recording_guard(Recorder& rec, int reports_before_exit = 1) {
  shell::Plugin guard;
  guard.name = "guard";
  // The lambda is not mutable, and copies of the hook have to share one total, so the count lives
  // behind a shared pointer.
  auto seen = std::make_shared<int>(0);
  guard.on_navigation = [&rec, seen, reports_before_exit](shell::WebView view,
                                                          const url::Url& target,
                                                          const shell::NavigationInfo&) {
    rec.add(rec.navigations, target.href());
    if (target.host() == "report.test") {
      // The hook runs before the navigation commits, so this is the URL of the document being
      // left, not of `target`.
      auto committed = view.url();
      rec.add(rec.committed_at_report, committed ? committed->href() : "none");
      // With the default of 1 the first report ends the run; with 2 the first would only be
      // counted. The navigation is refused in both cases.
      if (++*seen >= reports_before_exit) view.app().exit(0);
      return false;
    }
    return target.scheme() == "app";
  };
  return guard;
}

// Watchdog: a run still going after `limit` ends with 99, a status no test here expects, so a hang
// becomes a failed assertion. The timer keeps its own copy of `app`, as it fires after setup has
// returned.
void fail_after(shell::App& app, std::chrono::seconds limit) {
  app.runtime().after(limit, [app] { app.exit(99); });
}

// Gives "" both for a URL that does not parse and for one without a query, so the find() checks on
// the result simply fail.
std::string query_of(const std::string& href) {
  auto u = url::Url::parse(href);
  return u && u->query() ? *u->query() : "";
}

TEST(GtkWindow, ServesTheAssetsWithTheirTypesAndTheUsersLanguage) {
  Recorder rec;
  shell::Builder builder;
  builder.plugin(recording_guard(rec));
  // The URL is optional: when loading starts nothing has been committed yet, and the entry reads
  // "Started -".
  builder.on_page_load([&](shell::WebView view, shell::PageLoadPhase phase) {
    auto u = view.url();
    rec.add(rec.loads, std::string(shell::to_string(phase)) + " " + (u ? u->href() : "-"));
  });
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    fail_after(app, 90s);
    return {};
  });
  auto status = builder.run(asset_context(), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  ASSERT_FALSE(rec.navigations.empty());
  EXPECT_EQ(rec.navigations.front(), "app://localhost/index.html");
  ASSERT_EQ(rec.committed_at_report.size(), 1u);
  // The report navigation is provisional: the committed document is still the asset page.
  EXPECT_EQ(rec.committed_at_report[0], "app://localhost/index.html");
  // The report is the last navigation, since the hook calls exit() on it.
  const std::string report = query_of(rec.navigations.back());
  EXPECT_NE(report.find("lang=ko-KR"), std::string::npos) << report;  // LANG of run_gui.sh
  EXPECT_NE(report.find("color=rgb%281%2C+2%2C+3%29"), std::string::npos) << report;
  // Exactly one pair: the refused report navigation must not add load events of its own.
  EXPECT_EQ(rec.loads, (std::vector<std::string>{"Started -", "Finished app://localhost/index.html"}));
}

// No asset is stored under "/missing", so the root document is served while the URL stays as
// asked. Its relative links still work: from "/missing", "app.js" resolves to "/app.js", which
// then sends the report.
TEST(GtkWindow, UnknownAssetPathFallsBackToTheRootDocument) {
  Recorder rec;
  shell::Builder builder;
  builder.plugin(recording_guard(rec));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    fail_after(app, 90s);
    return {};
  });
  auto status = builder.run(asset_context("/missing"), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  ASSERT_EQ(rec.committed_at_report.size(), 1u);
  EXPECT_EQ(rec.committed_at_report[0], "app://localhost/missing");
  EXPECT_NE(query_of(rec.navigations.back()).find("path=%2Fmissing"), std::string::npos);
}

TEST(GtkWindow, NewWindowsAndSubFramesGoThroughTheHooksAndNoSecondWindowOpens) {
  Recorder rec;
  shell::Builder builder;
  builder.plugin(recording_guard(rec));
  std::size_t windows_at_end = 0;
  // Takes the recorder's lock because it is also called during the run, when the hook may append.
  auto saw = [&](std::string_view href) {
    const std::lock_guard lock(rec.mutex);
    return std::find(rec.navigations.begin(), rec.navigations.end(), href) != rec.navigations.end();
  };
  // Once the page has loaded it opens a window, a blank-target link and a frame; the run ends
  // when the hooks have seen all three.
  std::function<void(shell::App)> end_when_all_seen = [&](shell::App app) {
    if (saw("https://popup.test/") && saw("https://blank.test/") && saw("https://frame.test/")) {
      windows_at_end = app.window_labels().size();
      app.exit(0);
      return;
    }
    // Polls every 50 ms, handing the check back to the main thread. The function is captured by
    // reference because it reschedules itself; as a local of the test it outlives the run.
    app.runtime().after(50ms, [app, &end_when_all_seen] {
      (void)app.run_on_main_thread([app, &end_when_all_seen] { end_when_all_seen(app); });
    });
  };
  builder.on_page_load([&](shell::WebView view, shell::PageLoadPhase phase) {
    // The script below needs document.body, so it is injected only when the page has finished
    // loading.
    if (phase != shell::PageLoadPhase::finished) return;
    (void)view.eval(R"(
      window.open('https://popup.test/');
      const a = document.createElement('a');
      a.href = 'https://blank.test/'; a.target = '_blank'; document.body.append(a); a.click();
      const f = document.createElement('iframe');
      f.src = 'https://frame.test/'; document.body.append(f);
    )");
    end_when_all_seen(view.app());
  });
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    fail_after(app, 90s);
    return {};
  });
  // No report navigation: the page's own script is replaced by one that does nothing.
  auto ctx = asset_context();
  ctx.assets.files["/app.js"] = compress("void 0;");
  auto status = builder.run(std::move(ctx), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(saw("https://popup.test/"));
  EXPECT_TRUE(saw("https://blank.test/"));
  EXPECT_TRUE(saw("https://frame.test/"));
  EXPECT_EQ(windows_at_end, 1u);
}

TEST(GtkWindow, ClosingTheWindowReportsItsDestructionAndExitStatusesPassThrough) {
  std::vector<shell::WindowEventKind> events;
  shell::Builder builder;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    fail_after(app, 90s);
    auto window = app.get_window("main");
    if (!window) return std::unexpected("no main window");
    (void)window->on_window_event([&events](shell::Window w, const shell::WindowEvent& e) {
      // Other event kinds are left out, so that the list can be compared exactly at the end.
      if (e.kind == shell::WindowEventKind::close_requested ||
          e.kind == shell::WindowEventKind::destroyed) {
        events.push_back(e.kind);
      }
      // 7 differs from the 0 of a normal end and the 99 of the watchdog, so the status shows that
      // this event ended the run.
      if (e.kind == shell::WindowEventKind::destroyed) w.app().exit(7);
    });
    app.runtime().after(1s, [app] {
      (void)app.run_on_main_thread([app] { (void)app.get_window("main")->close(); });
    });
    return {};
  });
  auto ctx = asset_context();
  // This builder has no navigation guard, so the usual script would really navigate to
  // report.test; the stub keeps the page where it is.
  ctx.assets.files["/app.js"] = compress("void 0;");
  auto status = builder.run(std::move(ctx), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 7);
  EXPECT_EQ(events, (std::vector<shell::WindowEventKind>{shell::WindowEventKind::close_requested,
                                                         shell::WindowEventKind::destroyed}));
}

// An error returned from setup becomes the status 101, not an error in run()'s result: the
// comparison holds only for a result that has a value.
TEST(GtkWindow, SetupFailureEndsWith101) {
  shell::Builder builder;
  builder.setup([](shell::App&) -> std::expected<void, std::string> {
    return std::unexpected("no tray");
  });
  auto ctx = asset_context();
  ctx.assets.files["/app.js"] = compress("void 0;");
  EXPECT_EQ(builder.run(std::move(ctx), shell::gtk::make_backend()), 101);
}

TEST(GtkWindow, TrayAndBadgeWorkWithoutATrayHost) {
  // A default-constructed std::expected<void, E> counts as success, so these three alone could not
  // show that setup got as far as the calls; `created` does.
  std::expected<void, shell::Error> tooltip, title, badge;
  bool created = false;
  shell::Builder builder;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    shell::TrayIconSpec spec;
    spec.id = "hub";
    spec.tooltip = "Vornix";
    // 32 x 32 pixels at four bytes each need 4096 bytes.
    spec.icon = shell::Image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 128)};
    spec.menu.items = {{"open", "Open Vornix"}, {"quit", "Quit Vornix"}};
    auto tray = app.create_tray(spec);
    if (!tray) return std::unexpected(tray.error().message);
    created = true;
    tooltip = tray->set_tooltip("3");
    title = tray->set_title("3");
    badge = app.set_badge_count(3);
    app.exit(0);
    return {};
  });
  auto ctx = asset_context();
  ctx.assets.files["/app.js"] = compress("void 0;");
  EXPECT_EQ(builder.run(std::move(ctx), shell::gtk::make_backend()), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(tooltip.has_value());
  EXPECT_TRUE(title.has_value());
  EXPECT_TRUE(badge.has_value()) << badge.error().message;
}

// The web processes this test process started (children or deeper descendants).
std::vector<pid_t> our_web_processes() {
  // The whole parent map is filled before an ancestry is followed, because a child can be listed
  // before its parent.
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> web;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories have purely numeric names; stoi below relies on this filter.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and the read; it is then left out.
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    // The name stands in parentheses and may contain some itself, hence the first "(" and the last
    // ")": "42 (a) b) S 7" gives "a) b".
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // Skips the ")" and the space after it, so the next fields are the state and the parent's pid:
    // "S" and 7 in "42 (a) b) S 7".
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    parent[pid] = ppid;
    // Linux cuts this name to 15 characters, so "WebKitWebProcess" loses its last "s".
    if (comm.starts_with("WebKitWebProces")) web.push_back(pid);
  }
  std::vector<pid_t> ours;
  for (pid_t pid : web) {
    // Climbs from the web process until this process turns up as a parent. With 30 under 20 under
    // 10 and getpid() being 10, the first step sees 20 and the second 10, so 30 is ours. A process
    // missing from the map ends the climb.
    for (pid_t p = pid; p > 1 && parent.contains(p); p = parent[p]) {
      if (parent[p] == getpid()) {
        ours.push_back(pid);
        break;
      }
    }
  }
  return ours;
}

TEST(GtkWindow, AWebProcessThatDiesIsReplacedByAReload) {
  std::vector<std::string> loads;
  std::vector<pid_t> killed;
  shell::Builder builder;
  builder.on_page_load([&](shell::WebView view, shell::PageLoadPhase phase) {
    auto u = view.url();
    loads.push_back(std::string(shell::to_string(phase)) + " " + (u ? u->href() : "-"));
    if (phase != shell::PageLoadPhase::finished) return;
    shell::App app = view.app();
    // The expected events are Started and Finished, then the same pair after the reload. Size 2 is
    // therefore the first finished page, and the next finish, at size 4, ends the run.
    if (loads.size() == 2) {
      // The first page is up: end its web process from outside, as a crash would.
      app.runtime().spawn([app, &killed] {
        killed = our_web_processes();
        for (pid_t pid : killed) ::kill(pid, SIGKILL);
        // With nothing to kill no reload would follow; 98 ends the run at once instead of leaving
        // it to the watchdog.
        if (killed.empty()) app.exit(98);
      });
    } else {
      app.exit(0);
    }
  });
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    fail_after(app, 90s);
    return {};
  });
  auto ctx = asset_context();
  ctx.assets.files["/app.js"] = compress("void 0;");
  auto status = builder.run(std::move(ctx), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(killed.empty());
  ASSERT_GE(loads.size(), 4u);
  EXPECT_EQ(loads.back(), "Finished app://localhost/index.html");
}

TEST(GtkWindow, NotificationsWithoutAServerFailCleanly) {
  std::promise<std::expected<void, std::string>> sent;
  std::promise<std::expected<shell::NotificationPermission, std::string>> permission;
  shell::Builder builder;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    fail_after(app, 90s);
    // Local to setup, so the send callback takes a copy for the permission query it makes later.
    const shell::Notifications notifications(app);
    notifications.send(
        {"hub://activity/1", "Title", "Body <b>&"},
        [&sent, &permission, app, notifications](std::expected<void, std::string> r) {
          sent.set_value(std::move(r));
          notifications.permission(
              false, [&, app](std::expected<shell::NotificationPermission, std::string> answer) {
                // Set before exit(), so a run that ends with 0 has filled both promises.
                permission.set_value(std::move(answer));
                app.exit(0);
              });
        });
    return {};
  });
  auto ctx = asset_context();
  ctx.assets.files["/app.js"] = compress("void 0;");
  // ASSERT, not EXPECT: after a watchdog exit a promise could still be unset, and get() below
  // would wait for ever.
  ASSERT_EQ(builder.run(std::move(ctx), shell::gtk::make_backend()), 0);
  auto r = sent.get_future().get();
  EXPECT_FALSE(r.has_value());  // nobody owns org.freedesktop.Notifications on this bus
  EXPECT_EQ(permission.get_future().get(), shell::NotificationPermission::denied);
}

}  // namespace

namespace {

// The shell's error lines while a run lasts.
struct ErrorLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  ErrorLog() {
    shell::set_log_sink([this](shell::LogLevel level, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex);
      if (level == shell::LogLevel::error) lines.emplace_back(text);
    });
  }
  // The sink holds `this`, so it has to be removed before the object goes away.
  ~ErrorLog() { shell::set_log_sink(nullptr); }
};

TEST(GtkWindow, AHookOrTaskThatThrowsFailsAloneAndTheNavigationIsRefused) {
  // Declared first and so destroyed last: the sink stays in place until the builder is gone.
  ErrorLog errors;
  Recorder rec;
  shell::Builder builder;
  shell::Plugin guard = recording_guard(rec);
  // The init-capture copies the old hook before the assignment replaces it, so `inner` is the
  // recording guard and not this lambda.
  guard.on_navigation = [&rec, inner = guard.on_navigation](shell::WebView view,
                                                            const url::Url& target,
                                                            const shell::NavigationInfo& info) {
    if (target.host() != "throw.test") return inner(view, target, info);
    rec.add(rec.navigations, target.href());
    // A task that throws, then the report, both through the door into the main thread.
    shell::App app = view.app();
    // The throwing job is queued first, so the report arrives only if the main thread keeps taking
    // jobs after it. Otherwise the watchdog ends the run with 99.
    app.runtime().spawn([app] {
      (void)app.run_on_main_thread([] { throw std::runtime_error("task broke"); });
      (void)app.run_on_main_thread([app] {
        (void)app.get_webview("main")->eval("location.href = 'https://report.test/?after';");
      });
    });
    throw std::runtime_error("hook broke");
  };
  builder.plugin(std::move(guard));
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    fail_after(app, 90s);
    return {};
  });
  auto ctx = asset_context();
  ctx.assets.files["/app.js"] = compress("location.href = 'https://throw.test/';");
  auto status = builder.run(std::move(ctx), shell::gtk::make_backend());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  // The navigation whose hook failed did not happen: the report came from the asset page.
  ASSERT_EQ(rec.committed_at_report.size(), 1u);
  EXPECT_EQ(rec.committed_at_report[0], "app://localhost/index.html");
  std::lock_guard lock(errors.mutex);
  // The order is part of the check: the hook's error is logged before that of the job it queued.
  EXPECT_EQ(errors.lines, (std::vector<std::string>{"a toolkit callback failed: hook broke",
                                                    "a toolkit callback failed: task broke"}));
}

}  // namespace
