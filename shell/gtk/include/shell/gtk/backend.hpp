// The Linux backend: GTK 3 and WebKitGTK 4.1.
//
// Threads: make_backend() may be called on any thread; the backend then belongs to the thread
// that runs Builder::run with it (it becomes the GTK main thread).
#pragma once

#include <memory>
#include <string>

#include <shell/backend.hpp>

namespace shell::gtk {

struct BackendOptions {
  // Builds with test hooks accept the certificate of the test authority (VORNIX_TEST_CA) for
  // these hosts and a fixed list of test hosts, keeping only names under the reserved ".test"
  // domain. Other builds ignore them.
  std::string hub_host;
  std::string service_domain;
};

std::shared_ptr<Backend> make_backend(BackendOptions options = {});

}  // namespace shell::gtk
