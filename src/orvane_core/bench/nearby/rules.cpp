/*
 * Turns the search's rule words into enum values and back. Parsing is an exact, case-sensitive
 * match, and an unknown word comes back as an error sentence that quotes it and lists the accepted
 * words. The words here must stay in step with the names, so that a printed rule can be parsed
 * again.
 */
#include "orvane_core/bench/nearby/rules.hpp"

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"

namespace orvane_core::bench::nearby {

std::expected<StopRule, std::string> parse_stop_rule(std::string_view word) {
  if (word == "enough") return StopRule::Enough;
  if (word == "never") return StopRule::Never;
  return std::unexpected(
      fmt::format("unknown stop rule {} (expected enough|never)", orvane_archive_io::debug_quoted(word)));
}

// Any value other than Enough reads as "never".
std::string_view name_of(StopRule rule) { return rule == StopRule::Enough ? "enough" : "never"; }

std::expected<FarFieldWhen, std::string> parse_far_field_when(std::string_view word) {
  if (word == "needed") return FarFieldWhen::Needed;
  if (word == "always") return FarFieldWhen::Always;
  if (word == "never") return FarFieldWhen::Never;
  return std::unexpected(fmt::format("unknown far-field rule {} (expected needed|always|never)",
                                     orvane_archive_io::debug_quoted(word)));
}

std::string_view name_of(FarFieldWhen when) {
  switch (when) {
    case FarFieldWhen::Needed:
      return "needed";
    case FarFieldWhen::Always:
      return "always";
    case FarFieldWhen::Never:
      return "never";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "needed";
}

std::string_view name_of(FarFieldTrigger trigger) {
  switch (trigger) {
    case FarFieldTrigger::Always:
      return "always";
    case FarFieldTrigger::NoLayer:
      return "no_layer";
    case FarFieldTrigger::SeveralLayers:
      return "several_layers";
    case FarFieldTrigger::NoneAtPixel:
      return "none_at_pixel";
  }
  // As above, a fallback for values that are no enumerator.
  return "always";
}

}  // namespace orvane_core::bench::nearby
