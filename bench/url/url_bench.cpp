// URL parser speed. Corpus benchmarks report time per URL (the "per_url" counter); the long-input
// benchmarks report bytes per second, which stays flat from 10 KB to 1 MB when parsing is linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

std::vector<std::string> load_corpus(const std::string& name) {
  const char* dir = std::getenv("VORNIX_URL_CORPUS_DIR");
  std::ifstream in(std::string(dir != nullptr ? dir : VORNIX_URL_CORPUS_DIR) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void parse_corpus(benchmark::State& state, const std::string& name) {
  const auto urls = load_corpus(name);
  if (urls.empty()) {
    state.SkipWithError(("corpus " + name + " is missing; build the url_bench_corpus target").c_str());
    return;
  }
  std::size_t bytes = 0;
  for (const auto& u : urls) bytes += u.size();
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto result = url::Url::parse(u);
      parsed += result.has_value();
      benchmark::DoNotOptimize(result);
    }
  }
  benchmark::DoNotOptimize(parsed);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["per_url"] = benchmark::Counter(
      static_cast<double>(urls.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["urls"] = static_cast<double>(urls.size());
}

void BM_ParseWptValid(benchmark::State& state) { parse_corpus(state, "wpt-valid.txt"); }
void BM_ParseRealistic(benchmark::State& state) { parse_corpus(state, "realistic.txt"); }
BENCHMARK(BM_ParseWptValid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseRealistic)->Unit(benchmark::kMicrosecond);

// Long inputs of shapes that trip quadratic parsers, `size` bytes long.
std::string make_input(int shape, std::size_t size) {
  std::string s;
  auto fill = [&](std::string prefix, std::string_view unit, std::string_view suffix = "") {
    s = std::move(prefix);
    while (s.size() + unit.size() + suffix.size() <= size) s += unit;
    s += suffix;
  };
  switch (shape) {
    case 0: fill("http://example.com", "/a/.."); break;            // dot segments
    case 1: fill("http://example.com/", "%2e%2E/"); break;         // percent-encoded dot segments
    case 2: fill("http://example.com/", "%41"); break;             // many escapes in the path
    case 3: fill("http://example.com/", "\xC3\xA4"); break;        // non-ASCII to percent-encode
    case 4: fill("http://", "a", ".com/"); break;                  // one long host label
    case 5: fill("http://", "ab.", "com/"); break;                 // many host labels
    case 6: fill("http://", "u:p@", "host/"); break;               // many '@' in the userinfo
    case 7: fill("http://example.com/?", "a=%20&"); break;         // long query
    default: fill("file:///", "C:/../"); break;                    // drive letters and dots
  }
  return s;
}

void BM_LongInput(benchmark::State& state) {
  const std::string input =
      make_input(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto result = url::Url::parse(input);
    if (!result) state.SkipWithError("input did not parse");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_LongInput)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {10'000, 100'000, 1'000'000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
