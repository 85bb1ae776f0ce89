#pragma once

// The plan of a track-stage reading: which observations can be read, and in which rounds of distinct
// images; the patch-grid measure of pixels and the memory a round's tiles take.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/bench/classify.hpp"
#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench {

// What one round measured for one observation.
struct Reading {
  double zncc = 0.0;
  double zncc_middle = 0.0;
  Grid9 zncc_grid{};
  double seed_shift_px = 0.0;
};

// The localiser settings the plan reads.
struct PlanSettings {
  double min_grazing_cos = 0.1;
  std::uint32_t resolution = 24;  // R of the patch grid
  double max_seed_offset_px = 64.0;
};

struct Rounds {
  std::vector<std::size_t> first_round;  // at most one observation per image
  std::vector<std::size_t> contested;    // readable outs whose image the first round holds, in order
  std::vector<std::pair<std::size_t, Unmeasured>> unreadable;

  // The first round's ins in other images than observation i's, in first-round order, then i.
  std::vector<std::size_t> contested_round(const EditableTrack& track, std::size_t i) const;
};

// A pixel's offset from the patch centre in patch-grid pixels (u right, v up turned into rows down), at
// side R = max(resolution, 2): the localiser's own grid offset; none when a cell size is not positive or
// the pixel's ray misses the plane.
std::optional<Vec2d> grid_offset(const OrientedPatch& patch, const ProjectedImage& view, const Vec2d& pixel,
                                 std::uint32_t resolution);
// The patch-grid distance between two pixels of one view at R = max(resolution, 2); NaN when either
// misses or a cell size is not positive.
double grid_distance(const OrientedPatch& patch, const ProjectedImage& view, const Vec2d& a, const Vec2d& b,
                     std::uint32_t resolution);

// Why an observation cannot be read against the patch in its view, or none when it can.
std::optional<Unmeasured> unreadable_reason(const Observation& observation, const ProjectedImage& view,
                                            const OrientedPatch& patch, const PlanSettings& settings);

// Ins first, then outs: a readable observation joins the first round when its image is free, else it is
// contested; unreadable ones are listed with their reasons. Every observation's image must have a view.
Rounds plan_rounds(const EditableTrack& track, std::span<const ProjectedImage> views, const OrientedPatch& patch,
                   const PlanSettings& settings);

// The bytes the tiles of a round take: per member of c channels, 4·p·t·(c + 1) + (41 + c)·t² with the
// tile side t = max(round(R·m), 2) + 4·max(⌈m·s⌉, 1) and the row stride p = ⌈(t + 15)/8⌉·8, for
// search radius s and resolution multiplier m (at least 0.001); saturating.
std::uint64_t round_tile_bytes(double search_radius, std::uint32_t resolution, double resolution_multiplier,
                               std::span<const std::uint32_t> member_channels);

}  // namespace orvane_core::bench
