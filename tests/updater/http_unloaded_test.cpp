// Runs with a libcurl.so.4 on LD_LIBRARY_PATH that is not libcurl (see CMakeLists.txt): every
// request fails with the reason, nothing is streamed, and no URL counts as HTTPS.
#include <gtest/gtest.h>

#include "shell/updater/http.hpp"
#include "shell/updater/updater.hpp"

namespace {

using namespace shell::updater;

TEST(HttpWithoutLibcurl, RequestsFailWithTheReason) {
  const ClientSettings client;
  const RequestOptions options;
  const std::string reason = "the HTTP library lacks functions this client needs";

  auto got = http_get(client, "https://127.0.0.1:9/manifest.json", options, "application/json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), reason);

  int events = 0;
  int chunks = 0;
  auto downloaded = http_download(
      client, "https://127.0.0.1:9/package.tar.gz", options,
      [&](const DownloadEvent&) { ++events; },
      [&](std::span<const std::uint8_t>) {
        ++chunks;
        return true;
      });
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), reason);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(chunks, 0);

  EXPECT_FALSE(uses_https("https://hub.vornix.test/api/desktop/updates"));
  EXPECT_EQ(http_unavailable(), reason);
}

// The page learns why no update can be fetched, not that its https URLs are insecure.
TEST(HttpWithoutLibcurl, UpdaterCommandsNameTheReason) {
  const std::string reason = "the HTTP library lacks functions this client needs";
  UpdaterConfig config;
  config.endpoints = {"https://hub.vornix.test/api/desktop/updates/stable"};
  config.pubkey = "unused";
  auto checked = check(config, {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), reason);

  Update update;
  update.package = {"https://hub.vornix.test/package.tar.gz", "unused"};
  auto downloaded = download(config, update, {}, {}, "/nonexistent");
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), reason);
}

}  // namespace
