// The Linux backend: GTK 3 and WebKitGTK 4.1.
//
// Threads: make_backend() may be called on any thread; the backend then belongs to the thread
// that runs Builder::run / run_with (it becomes the GTK main thread).
// Linking shell_gtk also provides Builder::run(Context), which runs on this backend.
#pragma once

#include <memory>

#include <shell/backend.hpp>

namespace shell::gtk {

std::shared_ptr<Backend> make_backend();

}  // namespace shell::gtk
