// Runs with a libcurl.so.4 on LD_LIBRARY_PATH that has every function but cannot restrict its
// protocols (see CMakeLists.txt): the https-only rule cannot be enforced, so no request is made.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "shell/updater/http.hpp"

namespace {

using namespace shell::updater;

int transfers() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto* count = static_cast<int*>(dlsym(library, "vornix_fake_curl_transfers"));
  int value = count ? *count : -1;
  dlclose(library);
  return value;
}

TEST(HttpWithoutProtocolRestriction, RequestsFailClosed) {
  const std::string reason = "the HTTP library cannot restrict requests to https, so none is made";
  auto got = http_get({}, "https://127.0.0.1:9/manifest.json", {}, "application/json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), reason);

  int events = 0;
  auto downloaded = http_download(
      {}, "https://127.0.0.1:9/package.tar.gz", {}, [&](const DownloadEvent&) { ++events; },
      [](std::span<const std::uint8_t>) { return true; });
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), reason);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(transfers(), 0);  // the stand-in was loaded, and never asked to transfer
}

}  // namespace
