#pragma once

#include <cstdint>
#include <vector>

namespace orvane_core::features::cluster_match::covisibility::displacement {

// The sampled displacement summary, one random member pair per cluster: n × n row-major, symmetric,
// 0 where no sample landed.
struct DisplacementTables {
  std::vector<double> mean_magnitude;        // mean sampled member-to-member distance, pixels
  std::vector<std::uint32_t> sample_counts;  // samples behind each mean

  bool operator==(const DisplacementTables&) const = default;
};

}  // namespace orvane_core::features::cluster_match::covisibility::displacement
