#pragma once

// The nearby-track search's rules by name: when the source loop stops early, when the far-field sweep
// runs, and why it ran.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvane_core::bench::nearby {

// enough: stop once enough usable tracks lie close to the pixel; never: run every source.
enum class StopRule : std::uint8_t { Enough = 0, Never = 1 };
// "enough" or "never"; otherwise "unknown stop rule {} (expected enough|never)".
std::expected<StopRule, std::string> parse_stop_rule(std::string_view word);
std::string_view name_of(StopRule rule);

enum class FarFieldWhen : std::uint8_t { Needed = 0, Always = 1, Never = 2 };
// "needed", "always" or "never"; otherwise "unknown far-field rule {} (expected needed|always|never)".
std::expected<FarFieldWhen, std::string> parse_far_field_when(std::string_view word);
std::string_view name_of(FarFieldWhen when);

// Why the far-field sweep ran.
enum class FarFieldTrigger : std::uint8_t { Always = 0, NoLayer = 1, SeveralLayers = 2, NoneAtPixel = 3 };
// "always", "no_layer", "several_layers", "none_at_pixel".
std::string_view name_of(FarFieldTrigger trigger);

}  // namespace orvane_core::bench::nearby
