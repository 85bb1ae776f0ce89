#pragma once

// The refusal sentences and the log subject the bench operations share.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vyo_explorer::state::bench_sentences {

inline constexpr std::string_view NOT_LOADED = "That reconstruction is no longer loaded.";
// The Action Log subject of a change of the focused item.
inline constexpr std::string_view EDITED_ITEM = "edited item";

inline std::string nothing_called(std::string_view label) {
  return fmt::format("Nothing on the bench is called {}.", label);
}

}  // namespace vyo_explorer::state::bench_sentences
