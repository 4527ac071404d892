// This process's executable, what a process does before it executes another program, and
// running other programs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell::platform {

// The absolute path this process's executable was started from, links resolved; empty when the
// system does not say. Read it early: once an update replaces the file, the path names the new
// program.
std::filesystem::path executable_path();

// A path that executes this very program even after its file was replaced or removed
// (/proc/self/exe on Linux), or else the path it was started from (on macOS, which offers no
// such path); empty when neither is known.
std::filesystem::path running_image_path();

// Marks every descriptor from 3 up close-on-exec, so that a program this process executes next
// starts with standard input, output and error only. Safe between fork and exec.
void close_inherited_descriptors_on_exec() noexcept;

// How a program ended.
struct ProgramRun {
  int status = -1;     // its exit status; -1 when it did not exit normally
  std::string output;  // its standard output and error together, the first 64 KiB of them

  // The last line of the output, line ends not counted (where a helper that fails says why);
  // empty when there is none.
  std::string last_line() const;
};

// Why a program could not be run: the step that failed and its errno.
struct RunFailure {
  enum class Step { pipe, input, spawn } step;
  int error;
};

struct RunOptions {
  // Standard input from the start of the file open at this descriptor (the file offset is moved);
  // none: /dev/null.
  std::optional<int> input;
  // The whole environment, "NAME=value" entries; none: this process's own.
  std::optional<std::vector<std::string>> environment;
};

// Runs `argv` (argv[0] the program's absolute path; PATH is not searched) and waits for it to
// end, its standard output and error captured through one pipe that is read to the end, so a
// program that writes more than is kept never blocks. An empty `argv` is the failure
// {spawn, EINVAL}. Blocks the calling thread; any thread may call it.
std::expected<ProgramRun, RunFailure> run_program(const std::vector<std::string>& argv,
                                                  const RunOptions& options = {});

// Runs `argv` (argv[0] the program's absolute path) with administrator rights, its standard
// input read from the start of the file open at `input`. `asker` obtains the rights; empty, the
// program runs as this process's user (a process running as root already).
// - Linux: `asker` is the program that asks the user and runs the rest (pkexec, which answers 126
//   when the user dismisses the request and 127 when authorization fails): `asker... argv...`.
// - macOS: a non-empty `asker` means the system's authorization prompt, NSAppleScript "do shell
//   script … with administrator privileges"; the input is handed over as a private copy in the
//   user's temporary folder, removed when the run ends; a refusal and a failure both end with
//   status 1.
std::expected<ProgramRun, RunFailure> run_as_administrator(const std::vector<std::string>& asker,
                                                           const std::vector<std::string>& argv,
                                                           int input);

}  // namespace shell::platform
