// Test helper: the program's event lines as the logging dispatcher writes them.
//
// The first EventLog of a test process installs a file dispatcher in a private temporary folder
// as the process-wide one (with the program's admission rules); every EventLog then reads the
// messages written after its construction. Any thread may log; read on the test's thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <shell/logging.hpp>

namespace test_support {

class EventLog {
public:
  EventLog() : offset_(size()) {}

  // Messages written since construction, without the "[date][time][target][LEVEL] " prefix,
  // each with its level in front: "INFO event=...".
  std::vector<std::string> lines() const {
    std::ifstream in(path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // "[2026-01-02][03:04:05][zel_hub_desktop][INFO] event=x" -> "INFO event=x"
      const auto level_end = line.find("] ");
      const auto level_start = line.rfind('[', level_end);
      if (level_end == std::string::npos || level_start == std::string::npos) {
        out.push_back(line);
        continue;
      }
      out.push_back(line.substr(level_start + 1, level_end - level_start - 1) + " " +
                    line.substr(level_end + 2));
    }
    return out;
  }

  // The whole text written since construction.
  std::string text() const {
    std::ifstream in(path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits up to `timeout` until `line` has been written.
  bool wait_for(const std::string& line,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& l : lines()) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

private:
  static const std::filesystem::path& path() {
    static const std::filesystem::path file = [] {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "vornix-events-XXXXXX").string();
      const char* dir = ::mkdtemp(pattern.data());
      if (dir == nullptr) std::abort();
      shell::logging::FileSettings settings;
      settings.folder = dir;
      settings.target_prefix = "zel_hub_desktop";
      settings.max_level = shell::logging::Level::info;
      settings.max_file_bytes = 1ULL << 40;
      auto dispatcher = shell::logging::FileDispatcher::open(settings);
      if (!dispatcher) std::abort();
      std::filesystem::path p = (*dispatcher)->path();
      if (!shell::logging::install(std::move(*dispatcher))) std::abort();
      static std::string folder;
      folder = dir;
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      });
      return p;
    }();
    return file;
  }

  static std::uintmax_t size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path(), ec);
    return ec ? 0 : n;
  }

  std::uintmax_t offset_;
};

// Polls `condition` until it holds or `timeout` passes. The limit only bounds a failing test: a
// loaded machine can hold a worker thread back for seconds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
