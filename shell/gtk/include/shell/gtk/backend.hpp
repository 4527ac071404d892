// The Linux backend: GTK 3 and WebKitGTK 4.1.
//
// Threads: make_backend() may be called on any thread; the backend then belongs to the thread
// that runs Builder::run with it (it becomes the GTK main thread).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <shell/backend.hpp>

namespace shell::gtk {

struct BackendOptions {
  // Builds with test hooks accept the certificate of the test authority (the file that
  // "<Context::identity.environment_prefix>TEST_CA" names) for these hosts, keeping only names
  // under the reserved ".test" domain. Other builds ignore them.
  std::vector<std::string> test_hosts;
};

std::shared_ptr<Backend> make_backend(BackendOptions options = {});

}  // namespace shell::gtk
