#include "vyo_explorer/progress/log_target.hpp"

#include <map>
#include <mutex>
#include <string>

namespace vyo_explorer {

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  // Kept here rather than in spdlog's registry, whose registration throws on a name already taken.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> made;
  std::lock_guard lock(guard);
  auto base = spdlog::default_logger();
  auto it = made.find(target);
  // A default logger installed after the target was made takes the target over.
  if (it == made.end() || it->second->sinks() != base->sinks()) {
    it = made.insert_or_assign(std::string(target), base->clone(std::string(target))).first;
  }
  it->second->set_level(base->level());
  return it->second;
}

}  // namespace vyo_explorer
