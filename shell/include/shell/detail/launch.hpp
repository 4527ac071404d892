// The steps of Builder::run, for backends and test harnesses that drive the loop
// themselves (shell_fake). Main thread only. Not for the program.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <shell/builder.hpp>

namespace shell::detail {

struct Launched {
  App app;
  std::optional<int> ended_with;  // a plug-in ended the process during initialisation
};

// Steps 1 and 2: the backend's init and the plug-ins' init, in order.
std::expected<Launched, std::string> launch(Builder& builder, Context context,
                                            std::shared_ptr<Backend> backend);
// Step 3, run once the loop is ready: the configured windows, then the setup step.
void start(const App& app);
// Step 4's clean-up after the loop has ended; returns the exit status.
int finish(const App& app);

// The status of the exit (or restart) requested so far, if any.
std::optional<int> requested_exit_status(const App& app);

}  // namespace shell::detail
