#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_core/patch/normal_refine/params.hpp"

// The options and results of the sub-pixel keypoint refiner.
namespace orvane_core::patch::keypoint_subpixel {

using normal_refine::ProjectedImage;
using normal_refine::Sampler;
using normal_refine::WindowKind;
using Pixel = std::array<double, 2>;

// When the consensus a view aligns to is rebuilt within a sweep: "per_sweep" holds it for the whole sweep;
// "per_move" renormalises a running weighted sum before each view's solve and folds the view's new core in
// after it (robust weights still change only between sweeps).
enum class ConsensusRefresh { PerSweep, PerMove };

std::optional<ConsensusRefresh> consensus_refresh_from_name(std::string_view name);
std::string_view name_of(ConsensusRefresh refresh);

// Offsets and distances are in grid cells of the R × R patch grid unless named _px.
struct KeypointRefineOptions {
  WindowKind window = WindowKind::GaussianDisk;
  double window_sigma = 0.6;
  double outer_convergence_px = 0.005;  // mean move of a sweep below which no further sweep runs
  double convergence_px = 0.01;         // an accepted step shorter than this ends a view's solve
  double max_offset_px = 2.0;           // largest drift from the seed; also sizes the tile halo
  double line_search_shrink = 0.5;
  std::uint32_t resolution = 24;  // below 2 acts as 2
  std::uint32_t robust_iters = 3;
  std::uint32_t max_outer_sweeps = 1;
  std::uint32_t max_gn_steps = 10;
  std::uint32_t line_search_tries = 8;  // 0 acts as 1
  ConsensusRefresh consensus_refresh = ConsensusRefresh::PerSweep;
  bool render_bitmaps = false;
  Sampler sampler = Sampler::BilinearMip;

  bool operator==(const KeypointRefineOptions&) const = default;
};

// One patch's result, one entry per kept view in input order.
struct KeypointRefinement {
  std::vector<std::uint32_t> views;
  std::vector<Pixel> keypoints;                     // source-image pixels
  std::vector<double> offsets_px;                   // distance from the projected patch centre
  std::vector<double> scores;                       // ECC score at the final offset; NaN when never scored
  std::optional<std::vector<std::uint8_t>> bitmap;  // R·R·4 RGBA, with render_bitmaps

  bool operator==(const KeypointRefinement&) const = default;
};

}  // namespace orvane_core::patch::keypoint_subpixel
