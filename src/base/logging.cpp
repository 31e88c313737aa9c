/*
 * Builds the process's logging from two environment values: the filter text becomes a table of
 * levels by target, which goes into spdlog's registry along with the default logger and the line
 * format. vesk_log then hands out the logger registered under kLogTarget.
 */
#include "base/logging.h"

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace quorvane {
namespace {

// Names match exactly, so "INFO" gives nullopt and its directive is dropped.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},      {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (const auto& [n, level] : kLevels) {
    if (n == name) return level;
  }
  return std::nullopt;
}

}  // namespace

// "warn,net=debug" sets `others` to warn and "net" to debug. When a target or a bare level is
// repeated, the last readable one wins.
LogFilter parse_log_filter(std::string_view directives) {
  LogFilter filter;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    std::string_view d = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(d)) filter.others = *level;
      continue;
    }
    const std::string_view target = d.substr(0, eq);
    if (target.empty()) continue;
    if (auto level = level_named(d.substr(eq + 1))) filter.targets[std::string(target)] = *level;
  }
  // Assigned after the loop so that it overwrites a directive for the same target.
  filter.targets[kLogTarget] = spdlog::level::info;
  return filter;
}

void setup_logging(const char* filter_env, const char* no_color_env) {
  // A variable that is set but empty leaves colour on.
  const bool colour = !(no_color_env != nullptr && *no_color_env != '\0');
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>(kLogTarget, sink);
  spdlog::set_default_logger(logger);
  // Time stamp in UTC, level, target, message: one line per event. Set for the whole
  // registry, so loggers that other layers register later write the same form.
  spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));

  const LogFilter filter = parse_log_filter(filter_env ? filter_env : "");
  spdlog::details::registry::log_levels levels(filter.targets.begin(), filter.targets.end());
  auto others = filter.others;
  // The registry keeps these levels and also applies them to loggers registered later; targets not
  // in the map get `others`.
  spdlog::details::registry::instance().set_levels(std::move(levels), &others);
  logger->set_level(spdlog::level::info);
}

// The lookup runs once, at the first call, and its result is kept for good. A call before
// setup_logging would therefore hold on to spdlog's earlier default logger.
spdlog::logger& vesk_log() {
  static std::shared_ptr<spdlog::logger> log = [] {
    auto l = spdlog::get(kLogTarget);
    return l ? l : spdlog::default_logger();
  }();
  return *log;
}

}  // namespace quorvane
