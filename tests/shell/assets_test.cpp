/*
 * Checks the shell's embedded asset handling from the Brotli layer up to whole URL requests.
 * Fixtures are compressed in memory with the real encoder and stored under path-like keys, so the
 * decoder is tested against real streams. Key resolution is checked on its own through a table of
 * requests, where both the chosen key and the debug lines logged on the way must match. Later
 * tests go through serving, which combines resolution, decompression, MIME type and an origin
 * check.
 */
#include <shell/assets.hpp>
#include <shell/log.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// The buffer starts at the encoder's worst-case bound plus some slack. `size` goes in as the
// capacity and comes back as the bytes written, so the final resize drops the unused tail, which
// would otherwise count as trailing data.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Captures the shell's diagnostic lines for one test.
class LogCapture {
public:
  LogCapture() {
    // The sink holds a raw `this`, so the destructor must replace it before the members go away.
    // The views are copied into strings because the captured lines are read after the logging call
    // has returned.
    shell::set_log_sink([this](shell::LogLevel level, std::string_view target,
                               std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { shell::set_log_sink(nullptr); }
  struct Line {
    shell::LogLevel level;
    std::string target;
    std::string message;
  };
  // Returns a copy made under the lock, so a caller can loop over it while the sink goes on
  // appending.
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Each body is its own key in angle brackets, so "/offline.js" holds "</offline.js>" and the
// served bytes show which entry was picked.
shell::EmbeddedAssets site(std::initializer_list<std::string_view> keys) {
  shell::EmbeddedAssets assets;
  for (auto key : keys) assets.files.emplace(std::string(key), compress("<" + std::string(key) + ">"));
  return assets;
}

TEST(Brotli, RoundTripsTextAndLargeBinary) {
  std::string big;
  // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int. The values run from
  // 0 to 250, so the input includes NUL bytes and bytes above 127.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((i * 7919) % 251));
  for (const std::string& input : {std::string(), std::string("hello, page"), big}) {
    auto out = shell::brotli_decompress(compress(input));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(as_text(*out), input);
  }
}

TEST(Brotli, RejectsCorruptTruncatedTrailingAndOversizedStreams) {
  // Decodes to 5000 + 4 = 5004 bytes, the figure the size limit checks below depend on.
  auto good = compress(std::string(5000, 'x') + "tail");
  auto truncated = good;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(shell::brotli_decompress(truncated).has_value());

  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(shell::brotli_decompress(garbage).has_value());

  auto trailing = good;
  // A complete stream followed by even one extra byte must be refused.
  trailing.push_back(0x00);
  EXPECT_FALSE(shell::brotli_decompress(trailing).has_value());

  // The second argument caps the decoded size, not the compressed size. The cap is inclusive: 5004
  // bytes pass a limit of exactly 5004.
  EXPECT_FALSE(shell::brotli_decompress(good, 100).has_value());
  EXPECT_TRUE(shell::brotli_decompress(good, 5004).has_value());
}

// One row of the resolution table. An empty `served` means that no key may be found, and `name`
// becomes the test name suffix, so it must be unique and made of characters GoogleTest accepts.
struct FallbackCase {
  const char* name;
  std::vector<std::string_view> keys;
  const char* request;
  std::optional<std::string> served;
  std::vector<std::string> fallbacks;  // the debug lines, in order
};

class AssetFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(AssetFallback, ResolvesInOrderAndLogsEachStep) {
  const auto& c = GetParam();
  shell::EmbeddedAssets assets;
  for (auto key : c.keys) assets.files.emplace(std::string(key), compress(key));
  // Must exist before the resolve call, or the fallback lines would be missed.
  LogCapture capture;
  EXPECT_EQ(shell::resolve_asset_key(assets, c.request), c.served);
  std::vector<std::string> messages;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, shell::LogLevel::debug);
    EXPECT_FALSE(line.target.starts_with("zel_hub_desktop")) << line.target;
    messages.push_back(line.message);
  }
  // Comparing whole vectors makes a missing, extra or reordered line fail; an exact hit must log
  // nothing.
  EXPECT_EQ(messages, c.fallbacks);
}

const std::vector<std::string_view> offline = {"/index.html", "/offline.css", "/offline.js"};

// A line is logged for each candidate as it is tried, whether or not it exists. "/docs" misses
// "/docs.html" and then hits "/docs/index.html", giving two lines; "/nope" logs all three
// candidates and still ends with no key. "/" goes straight to "/index.html".
INSTANTIATE_TEST_SUITE_P(
    Table, AssetFallback,
    testing::Values(
        FallbackCase{"ExactKey", offline, "/offline.css", "/offline.css", {}},
        FallbackCase{"RootServesIndex",
                     offline,
                     "/",
                     "/index.html",
                     {"Asset `/` not found; fallback to /index.html"}},
        FallbackCase{"HtmlAppended",
                     {"/index.html", "/about.html"},
                     "/about",
                     "/about.html",
                     {"Asset `/about` not found; fallback to /about.html"}},
        FallbackCase{"DirectoryIndex",
                     {"/index.html", "/docs/index.html"},
                     "/docs",
                     "/docs/index.html",
                     {"Asset `/docs` not found; fallback to /docs.html",
                      "Asset `/docs` not found; fallback to /docs/index.html"}},
        FallbackCase{"UnknownFallsBackToRoot",
                     offline,
                     "/missing.png",
                     "/index.html",
                     {"Asset `/missing.png` not found; fallback to /missing.png.html",
                      "Asset `/missing.png` not found; fallback to /missing.png/index.html",
                      "Asset `/missing.png` not found; fallback to /index.html"}},
        FallbackCase{"PercentEncodedPath",
                     {"/index.html", "/a b.css"},
                     "/a%20b.css",
                     "/a b.css",
                     {}},
        FallbackCase{"NothingWithoutRootDocument",
                     {"/offline.css"},
                     "/nope",
                     std::nullopt,
                     {"Asset `/nope` not found; fallback to /nope.html",
                      "Asset `/nope` not found; fallback to /nope/index.html",
                      "Asset `/nope` not found; fallback to /index.html"}}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

TEST(ServeAsset, DecompressesWithContentTypeAndReportsBrokenEntries) {
  auto assets = site({"/index.html", "/offline.css", "/offline.js"});
  auto page = shell::serve_asset(assets, "/offline.js");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->key, "/offline.js");
  EXPECT_EQ(page->mime_type, "text/javascript");
  EXPECT_EQ(as_text(page->body), "</offline.js>");

  // Stored without `compress`. The key matches exactly, so the failure has to come from the body,
  // and a fallback to the index page must not hide it.
  assets.files["/broken.css"] = {1, 2, 3};
  EXPECT_FALSE(shell::serve_asset(assets, "/broken.css").has_value());
  EXPECT_FALSE(shell::serve_asset(shell::EmbeddedAssets{}, "/index.html").has_value());
}

// A null key marks a target that must be refused. Scheme case, query and fragment don't affect the
// match, while a different scheme, host or explicit port does.
TEST(ServeAsset, OnlyTheAssetOriginIsServed) {
  auto assets = site({"/index.html", "/offline.css"});
  assets.origin = "app://localhost";
  const std::pair<const char*, const char*> table[] = {
      {"app://localhost/offline.css", "/offline.css"},
      {"APP://localhost/offline.css?x#y", "/offline.css"},
      {"app://localhost/", "/index.html"},
      {"app://localhost:8080/offline.css", nullptr},
      {"app://elsewhere/offline.css", nullptr},
      {"other://localhost/offline.css", nullptr},
      {"https://localhost/offline.css", nullptr},
      {"app:offline.css", nullptr},
  };
  for (const auto& [target, key] : table) {
    // The parse result is dereferenced directly, so every target in the table has to be a
    // parseable URL, even the refused ones.
    auto served = shell::serve_asset(assets, *url::Url::parse(target));
    if (key == nullptr) {
      EXPECT_FALSE(served.has_value()) << target;
    } else {
      ASSERT_TRUE(served.has_value()) << target << ": " << served.error();
      EXPECT_EQ(served->key, key) << target;
    }
  }
}

// Matching ignores case, and only the last path segment counts: "/dir.css/file" has its dot in a
// directory name, so it gets the generic binary type, as does a path with no extension.
TEST(MimeType, ByExtension) {
  const std::pair<const char*, const char*> table[] = {
      {"/index.html", "text/html"},       {"/offline.css", "text/css"},
      {"/offline.js", "text/javascript"}, {"/INDEX.HTML", "text/html"},
      {"/data.json", "application/json"}, {"/icon.svg", "image/svg+xml"},
      {"/dir.css/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : table) EXPECT_EQ(shell::mime_type_for(path), type) << path;
}

}  // namespace
