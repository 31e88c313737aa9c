#include "relay/log.h"

namespace quorvane::relay {

spdlog::logger& relay_log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    constexpr const char* kTarget = "quorvane_relay";
    if (auto existing = spdlog::get(kTarget)) return existing;
    auto l = spdlog::default_logger()->clone(kTarget);
    try {
      spdlog::initialize_logger(l);
    } catch (const spdlog::spdlog_ex&) {
      if (auto existing = spdlog::get(kTarget)) return existing;
    }
    return l;
  }();
  return *logger;
}

}  // namespace quorvane::relay
