#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::bench::track_at_pixel {

namespace {

// The field is a callable returning a reference to an optional, so both medians share one filter.
template <class Field>
std::vector<double> in_values(std::span<const Observation> observations, Field field) {
  std::vector<double> values;
  for (const Observation& o : observations) {
    if (o.verdict != Verdict::In || !o.track) continue;
    if (const std::optional<double>& v = field(*o.track)) values.push_back(*v);
  }
  return values;
}

}  // namespace

double median_zncc(std::span<const Observation> observations) {
  std::vector<double> values = in_values(observations, [](const TrackMeasurement& m) -> const std::optional<double>& { return m.zncc; });
  // Minus infinity lies below any finite bar, so a track without scores cannot pass a minimum.
  if (values.empty()) return -std::numeric_limits<double>::infinity();
  return orvane_core_base::numeric::median_in_place(values);
}

double median_zncc_middle(std::span<const Observation> observations) {
  std::vector<double> values =
      in_values(observations, [](const TrackMeasurement& m) -> const std::optional<double>& { return m.zncc_middle; });
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  // Reorders only the local copy; an even count averages the middle two, so 0.4 and 0.8 give 0.6.
  return orvane_core_base::numeric::median_in_place(values);
}

}  // namespace orvane_core::bench::track_at_pixel
