// IPC bridge round trip in a real WebKitGTK window (the GTK backend), timed on the native side.
//
// The page calls a granted no-op command through window.testBridge.invoke; every call passes the
// grant-table check and the invoke handler, and its answer goes back to the page.
//   * Latency: the page awaits each answer before the next call, so the time between two
//     consecutive arrivals at the handler is one full round trip (handler -> answer to the page
//     -> the page's next call -> permission check -> handler). steady_clock, not the page's
//     clock, which is coarsened to 1 ms.
//   * CPU per call: the CPU time of this (the UI) process and of its web and network processes
//     over the sequential loop, from every thread's schedstat (nanoseconds), and the times their
//     threads were scheduled in (wake-ups), divided by the calls. Unlike the round trip, these
//     hardly grow with the time spent waiting for a CPU on a busy machine, so they show a change
//     in the work a call takes at any load.
//   * Throughput: the page issues a burst of calls at once and, once every answer has arrived,
//     one marker call. Time from the marker before the burst to the marker after it.
// Usage: bench_ipc [--calls N] [--warmup N] [--bursts N] [--burst-size N]
// Needs a display and a session bus (see README.md).
#include <shell/acl.hpp>
#include <shell/gtk/backend.hpp>
#include <shell/shell.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "page_context.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view asset_origin = "app://localhost";

struct Options {
  int calls = 20000;
  int warmup = 2000;
  int bursts = 5;
  int burst_size = 10000;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view text = argv[i + 1];
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1) return false;
    if (name == "--calls")
      options.calls = value;
    else if (name == "--warmup")
      options.warmup = value;
    else if (name == "--bursts")
      options.bursts = value;
    else if (name == "--burst-size")
      options.burst_size = value;
    else
      return false;
  }
  return argc % 2 == 1;
}

constexpr std::string_view index_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>ipc bench</title></head>
<body><script src="page.js"></script></body></html>)";

std::string page_js(const Options& o) {
  return "const warmup = " + std::to_string(o.warmup) + ", calls = " + std::to_string(o.calls) +
         ", bursts = " + std::to_string(o.bursts) +
         ", burstSize = " + std::to_string(o.burst_size) + ";\n" + R"(
(async () => {
  for (let i = 0; i < warmup; i++) await testBridge.invoke('noop');
  await testBridge.invoke('mark', { phase: 'sequential' });
  const start = performance.now();
  for (let i = 0; i < calls; i++) await testBridge.invoke('noop');
  const pageMs = performance.now() - start;
  for (let b = 0; b < bursts; b++) {
    await testBridge.invoke('mark', { phase: 'burst', pageMs });
    const burstStart = performance.now();
    const pending = [];
    for (let i = 0; i < burstSize; i++) pending.push(testBridge.invoke('noop'));
    const settled = await Promise.allSettled(pending);
    const failed = settled.filter((s) => s.status !== 'fulfilled').length;
    await testBridge.invoke('mark', { phase: 'burst-end', failed, pageMs: performance.now() - burstStart });
  }
  await testBridge.invoke('mark', { phase: 'done' });
})();
)";
}

shell::Context bench_context(const Options& options) {
  const std::string script = page_js(options);
  shell::Context ctx = test_support::page_context(
      "app.vornix.hub.desktop.ipcbench", {{"/index.html", index_html}, {"/page.js", script}});
  // Granted to the local page in the main window, as the product grants its own commands.
  const shell::CommandGrant allow{{shell::GrantEntry::local_pages("bench", {"main"})}, {}};
  ctx.security.grant_table.commands = {{"noop", allow}, {"mark", allow}};
  return ctx;
}

enum class Phase { warmup, sequential, burst, between };

// CPU time in nanoseconds of this process's tree, per kind of process: this one (the UI
// process), the web content, the network, and any other helper.
enum Kind : std::size_t { ui, web, network, other, kinds };
constexpr std::array<const char*, kinds> kind_names = {"UI", "web", "network", "other"};
struct Cpu {
  double ns = 0;
  double runs = 0;
};
using TreeCpu = std::array<Cpu, kinds>;

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TreeCpu tree_cpu_ns() {
  namespace fs = std::filesystem;
  std::map<long, std::vector<long>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = first_line(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stol(name));
  }
  TreeCpu total{};
  std::vector<long> todo = {static_cast<long>(::getpid())};
  while (!todo.empty()) {
    const long pid = todo.back();
    todo.pop_back();
    for (long child : children[pid]) todo.push_back(child);
    const fs::path dir = "/proc/" + std::to_string(pid);
    const std::string comm = first_line(dir / "comm");
    const Kind kind = pid == ::getpid()                     ? ui
                      : comm.starts_with("WebKitWebProces") ? web
                      : comm.starts_with("WebKitNetworkPr") ? network
                                                            : other;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
      std::istringstream line(first_line(task.path() / "schedstat"));
      double ns = 0;
      double waited = 0;
      double runs = 0;
      if (line >> ns >> waited >> runs) {
        total[kind].ns += ns;
        total[kind].runs += runs;
      }
    }
  }
  return total;
}

struct Recorder {
  Phase phase = Phase::warmup;
  std::vector<Clock::time_point> arrivals;  // sequential phase: marker, then every call
  Clock::time_point burst_start;
  std::vector<double> burst_seconds;
  // The page's own clock (performance.now(), coarse): the sequential loop and each burst.
  double page_sequential_ms = 0;
  std::vector<double> page_burst_ms;
  long burst_calls = 0;
  long burst_failed = 0;
  bool done = false;
  // Native share of the sequential calls: the grant-table check and the handler (until the
  // answer is handed to the bridge), summed.
  Clock::duration check_time{};
  Clock::duration handler_time{};
  long native_calls = 0;
  // The tree's CPU time at the start and at the end of the sequential loop.
  TreeCpu cpu_start{};
  TreeCpu cpu_end{};
};

double percentile(const std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--calls N] [--warmup N] [--bursts N] [--burst-size N]\n",
                 argv[0]);
    return 2;
  }

  Recorder rec;
  rec.arrivals.reserve(static_cast<std::size_t>(options.calls) + 2);
  shell::Builder builder;
  builder.permission_check([&rec, check = shell::acl::permission_check(std::string(asset_origin))](
                               const shell::Invoke& call, const shell::GrantTable& table) {
    const auto start = Clock::now();
    auto verdict = check(call, table);
    if (rec.phase == Phase::sequential) rec.check_time += Clock::now() - start;
    return verdict;
  });
  builder.invoke_handler([&](shell::Invoke& call) {
    const auto now = Clock::now();
    if (call.command == "noop") {
      if (rec.phase == Phase::burst) ++rec.burst_calls;
      call.responder.resolve(nullptr);
      if (rec.phase == Phase::sequential) {
        rec.arrivals.push_back(now);
        rec.handler_time += Clock::now() - now;
        ++rec.native_calls;
      }
      return true;
    }
    if (call.command != "mark") return false;
    const std::string phase = call.args.value("phase", "");
    if (rec.phase == Phase::sequential) {
      rec.arrivals.push_back(now);  // closes the last trip
      rec.cpu_end = tree_cpu_ns();
    }
    if (phase == "sequential") {
      rec.phase = Phase::sequential;
      rec.cpu_start = tree_cpu_ns();
      rec.arrivals.push_back(Clock::now());  // after the reading, which is no part of a trip
    } else if (phase == "burst") {
      if (rec.phase == Phase::sequential) rec.page_sequential_ms = call.args.value("pageMs", 0.0);
      rec.phase = Phase::burst;
      rec.burst_start = now;
    } else if (phase == "burst-end") {
      rec.burst_seconds.push_back(std::chrono::duration<double>(now - rec.burst_start).count());
      rec.burst_failed += call.args.value("failed", 0L);
      rec.page_burst_ms.push_back(call.args.value("pageMs", 0.0));
      rec.phase = Phase::between;
    } else if (phase == "done") {
      rec.done = true;
      call.app.exit(0);
    }
    call.responder.resolve(nullptr);
    return true;
  });
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().after(600s, [app] { app.exit(3); });
    return {};
  });

  auto status = builder.run(bench_context(options), shell::gtk::make_backend());
  if (!status) {
    std::fprintf(stderr, "bench_ipc: %s\n", status.error().c_str());
    return 1;
  }
  if (!rec.done || *status != 0) {
    std::fprintf(stderr, "bench_ipc: the page did not finish (status %d)\n", *status);
    return 1;
  }

  std::vector<double> trips;  // milliseconds
  for (std::size_t i = 1; i < rec.arrivals.size(); ++i) {
    trips.push_back(
        std::chrono::duration<double, std::milli>(rec.arrivals[i] - rec.arrivals[i - 1]).count());
  }
  if (trips.empty()) {
    std::fprintf(stderr, "bench_ipc: no round trips recorded\n");
    return 1;
  }
  const double mean = std::accumulate(trips.begin(), trips.end(), 0.0) / double(trips.size());
  std::ranges::sort(trips);
  std::printf("round trip (%zu sequential round trips after %d warm-up calls)\n", trips.size(),
              options.warmup);
  std::printf("  median %.4f ms  p99 %.4f ms  mean %.4f ms  min %.4f ms  max %.4f ms\n",
              percentile(trips, 0.5), percentile(trips, 0.99), mean, trips.front(), trips.back());
  if (rec.native_calls > 0) {
    const auto per_call = [&](Clock::duration total) {
      return std::chrono::duration<double, std::micro>(total).count() / double(rec.native_calls);
    };
    std::printf("  native share per call: check %.2f us, handler + answer hand-off %.2f us\n",
                per_call(rec.check_time), per_call(rec.handler_time));
  }
  std::printf("  CPU per call (wake-ups):");
  for (std::size_t kind = 0; kind < kinds; ++kind) {
    const double calls = double(trips.size());
    std::printf(" %s %.1f us (%.2f)", kind_names[kind],
                (rec.cpu_end[kind].ns - rec.cpu_start[kind].ns) / 1e3 / calls,
                (rec.cpu_end[kind].runs - rec.cpu_start[kind].runs) / calls);
  }
  std::printf("\n");
  std::printf("  page clock: %.4f ms per call over the sequential loop\n",
              rec.page_sequential_ms / options.calls);
  std::printf("  target: mean <= 0.20 ms -> %s\n", mean <= 0.20 ? "met" : "NOT met");

  std::vector<double> rates;
  for (double seconds : rec.burst_seconds) rates.push_back(options.burst_size / seconds);
  std::printf("burst (%d x %d calls at once, %ld answered by the handler, %ld rejected)\n",
              options.bursts, options.burst_size, rec.burst_calls, rec.burst_failed);
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const double page_ms = i < rec.page_burst_ms.size() ? rec.page_burst_ms[i] : 0.0;
    std::printf("  burst %zu: %.1f ms, %.0f calls/s (page clock %.0f ms)\n", i + 1,
                rec.burst_seconds[i] * 1e3, rates[i], page_ms);
  }
  auto sorted_rates = rates;
  std::ranges::sort(sorted_rates);
  const double median_rate = percentile(sorted_rates, 0.5);
  std::printf("  median %.0f calls/s  target: >= 30000 calls/s -> %s\n", median_rate,
              median_rate >= 30000 ? "met" : "NOT met");
  const bool complete =
      rec.burst_failed == 0 && rec.burst_calls == long(options.bursts) * options.burst_size;
  return complete ? 0 : 1;
}
