#pragma once

// The Action Log texts of the agent's reads, and the sizes and captions of screenshot targets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vyo_explorer/mcp/agent.hpp"
#include "vyo_explorer/mcp/command/command.hpp"

namespace vyo_explorer::mcp {

using PixelSize = std::array<std::uint32_t, 2>;

namespace logged {

// The size scaled so that its longer side is at most `max_dimension`; each side rounded half away from
// zero and at least 1. A size within the maximum stands.
PixelSize scaled_size(PixelSize size, std::optional<std::uint32_t> max_dimension);

// The target's size in physical pixels, scaled as a screenshot with that maximum would be.
PixelSize screenshot_size(const Agent& agent, const ScreenshotTarget& target,
                          std::optional<std::uint32_t> max_dimension);

// The entry text of a query; nothing for a command that is not one.
std::optional<std::string> query_text(const Agent& agent, const Command& command);

}  // namespace logged

// The target a screenshot call aims at.
ScreenshotTarget screenshot_target_of(const commands::Screenshot& call);

// What a screenshot shows, worded when the call is applied.
std::string screenshot_caption(const Agent& agent, const ScreenshotTarget& target, const std::optional<Rect>& crop);

}  // namespace vyo_explorer::mcp
