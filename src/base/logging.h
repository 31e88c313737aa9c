// The vesk's log: one event per line on standard error, by target and level.
//
// The vesk's own target "quorvane_vesk" always writes from info upwards. The
// SPDLOG_LEVEL variable adds directives for other targets ("target=level" or a bare
// level for every target, comma-separated; unreadable directives are skipped); without
// it every other target is silent. NO_COLOR (non-empty) turns colour off.
//
// `setup_logging` runs once on the main thread before anything logs; the loggers may
// then be used from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quorvane {

inline constexpr char kLogTarget[] = "quorvane_vesk";

// The levels a filter text asks for: per target, and for every other target.
struct LogFilter {
  std::map<std::string, spdlog::level::level_enum> targets;
  spdlog::level::level_enum others = spdlog::level::off;
};

// Reads the filter variable's directives, then adds "quorvane_vesk=info" last, so the
// variable cannot change the level of the vesk's own target.
LogFilter parse_log_filter(std::string_view directives);

// Sets up the sink on standard error, its format and colour, and the levels.
void setup_logging(const char* filter_env, const char* no_color_env);

// The vesk's own logger.
spdlog::logger& vesk_log();

}  // namespace quorvane
