// The network layer's logger, target "quorvane_net". It logs only at debug and trace
// level, so the vesk's default filter keeps it silent. Any thread.
#pragma once

#include <spdlog/spdlog.h>

namespace quorvane::net::detail {

// The layer's logger: a clone of the process's default logger (same sinks and format),
// registered under "quorvane_net" so the process-wide level filter applies to it.
spdlog::logger& net_log();

}  // namespace quorvane::net::detail
