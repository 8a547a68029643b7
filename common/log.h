#pragma once

#include <functional>
#include <string_view>

namespace tyvo {

// Diagnostic records. Nothing is installed by default, so records are dropped
// unless a program (or a test) adds a sink.
enum class LogLevel { Info, Warn, Error };

using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

void set_log_sink(LogSink sink);
void log_record(LogLevel level, std::string_view target, std::string_view message);

inline constexpr std::string_view kCardProcessTarget = "tyvo_lib::process::card_process";
inline constexpr std::string_view kCardTarget = "tyvo_lib::zest::card";

}  // namespace tyvo
