#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane_core/patch/normal_refine/params.hpp"

namespace orvane_core::patch::view_selection {

using normal_refine::Sampler;
using normal_refine::WindowKind;

// The options of one selection, in the order the Python API documents them, with its defaults.
struct ViewSelectionParams {
  double min_relative_zncc = 0.7;  // a candidate joins at or above this fraction of the self-agreement
  std::uint32_t resolution = 24;   // the R × R grid of the reference and every score (at least 2 used)
  WindowKind window = WindowKind::GaussianDisk;
  double window_sigma = 0.6;  // relative to the grid's half width
  Sampler sampler = Sampler::BilinearMip;
  double min_valid_fraction = 0.6;    // window-weighted share a track view must see to enter the reference
  std::uint32_t min_track_views = 2;  // fewest valid track views of a reference (at least 2 used)
  std::uint32_t robust_iters = 3;     // IRLS passes of the reference's consensus
  double min_self_agreement = 0.3;    // below it the track views are admitted as they are

  bool operator==(const ViewSelectionParams&) const = default;
};

// The view set of one patch: the distinct track views in first-occurrence order, then the admitted
// candidates by ascending image index, each with its score against the reference (NaN where it could not be
// scored or no reference exists).
struct ViewSelection {
  std::vector<std::uint32_t> admitted;
  std::vector<double> scores;
  double self_agreement = 0.0;  // NaN without a reference
  std::size_t track_view_count = 0;

  bool operator==(const ViewSelection&) const = default;
};

}  // namespace orvane_core::patch::view_selection
