/*
 * Builds the default feature source string and maps constraint kinds to static legend text.
 */
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format {

std::string default_feature_source() { return std::string(kSiftFiles); }

std::string_view legend_name(PointConstraint kind) {
  switch (kind) {
    case PointConstraint::Free:
      return "free";
    case PointConstraint::Ranged:
      return "ranged";
    case PointConstraint::Held:
      return "held";
  }
  // A kind cast from an unlisted code, such as 3, matches no case and reads as "free".
  return "free";
}

}  // namespace orvane_zuvo_format
