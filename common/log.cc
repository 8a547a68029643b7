#include "common/log.h"

#include <memory>
#include <mutex>

namespace tyvo {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<LogSink>& current_sink() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  current_sink() = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace tyvo
