#include "vyo_explorer/progress/log_target.hpp"

#include <mutex>
#include <string>

namespace vyo_explorer {

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  static std::mutex made;
  const std::string name(target);
  std::lock_guard lock(made);
  auto base = spdlog::default_logger();
  if (auto found = spdlog::get(name)) {
    // A default logger installed after the target was made takes the target over.
    if (found->sinks() == base->sinks()) {
      found->set_level(base->level());
      return found;
    }
    spdlog::drop(name);
  }
  auto logger = base->clone(name);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace vyo_explorer
