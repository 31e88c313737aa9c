#include "net/log.h"

namespace quorvane::net::detail {

spdlog::logger& net_log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    constexpr const char* kTarget = "quorvane_net";
    if (auto existing = spdlog::get(kTarget)) return existing;
    auto l = spdlog::default_logger()->clone(kTarget);
    // Silent unless a filter names this target or the process-wide level is debug or lower.
    l->set_level(std::max(spdlog::get_level(), spdlog::level::info));
    try {
      spdlog::initialize_logger(l);  // applies a per-target level from the filter, if any
    } catch (const spdlog::spdlog_ex&) {
      if (auto existing = spdlog::get(kTarget)) return existing;
    }
    return l;
  }();
  return *logger;
}

}  // namespace quorvane::net::detail
