// The application context: the built-in configuration turned into the shell's record.
//
// Threads: build_context may run on any thread (start-up runs it on the dedicated context
// thread). The returned Context is owned by the caller and moved whole into the shell.
#pragma once

#include <expected>
#include <string>

#include <shell/context.hpp>

namespace program {

// The program's own names as the shell takes them (Context::identity), with the package kind
// record that this executable carries (the one the packaging step marks). Any thread.
shell::Identity identity();

// Builds the record from the generated configuration data: identity (identity()) and package
// information,
// the windows, security (capabilities, no policy, and the grant table), plug-in settings, the
// embedded assets and the default window icon. Fails only when a fixed input does not parse
// (the window URL, the development URL, the version or a plug-in's settings).
// The grant table is built once here, typed, from the generated entries (one per command key).
std::expected<shell::Context, std::string> build_context();

}  // namespace program
