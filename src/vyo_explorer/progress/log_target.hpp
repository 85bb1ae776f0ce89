#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vyo_explorer {

// The logger that writes under `target` (its name): made on first use from the default logger, so it
// shares that logger's sinks and level.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

// Writes the text that `make_text` builds under `target` at `level`, building it only when the logger
// admits that level.
template <class F>
void log_lazily(std::string_view target, spdlog::level::level_enum level, F&& make_text) {
  const auto logger = target_logger(target);
  if (!logger->should_log(level)) return;
  logger->log(level, "{}", make_text());
}

}  // namespace vyo_explorer
