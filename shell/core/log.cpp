/*
 * Passes each record to one process-wide, replaceable sink, or prints it to standard error when no
 * sink is set and the level is warn or above.
 */
#include <shell/log.hpp>

#include <cstdio>
#include <memory>
#include <mutex>

namespace shell {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const LogSink> current_sink;

}  // namespace

void set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    // Only the pointer is copied under the lock; the sink runs outside it, so it may itself log or
    // replace the sink.
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) {
    (*sink)(level, target, message);
  } else if (level >= LogLevel::warn) {
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  }
}

}  // namespace shell
