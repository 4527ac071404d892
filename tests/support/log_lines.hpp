// The lines the shell logs at one level while one of these lives: the log's sink is the test's
// meanwhile (set_log_sink), and the default sink again after.
#pragma once

#include <shell/log.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class LogLines {
public:
  // With `with_target`, each line reads "<target>: <message>".
  explicit LogLines(shell::LogLevel level, bool with_target = false) {
    shell::set_log_sink([this, level, with_target](shell::LogLevel at, std::string_view target,
                                                   std::string_view message) {
      if (at != level) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(with_target ? std::string(target) + ": " + std::string(message)
                                   : std::string(message));
    });
  }
  ~LogLines() { shell::set_log_sink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
