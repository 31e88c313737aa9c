// The relay program's logger, target "quorvane_relay": a clone of the process's default
// logger (same sinks and format), registered so the process-wide level filter applies.
// Any thread.
#pragma once

#include <spdlog/spdlog.h>

namespace quorvane::relay {

spdlog::logger& relay_log();

}  // namespace quorvane::relay
