#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/keypoint_localize/context_tile.hpp"
#include "orvane_core/patch/keypoint_localize/params.hpp"
#include "orvane_core/patch/keypoint_localize/search.hpp"
#include "orvane_progress/progress.hpp"

// The views outside a capped consensus basis register once against the finished basis template; then the
// states become the per-patch result.
namespace orvane_core::patch::keypoint_localize::tail {

// The search geometry of one patch: S, the offset clamp, the basis tiles' core origin 2S, the cells and R_s.
struct TailGeometry {
  std::int64_t half_width = 1;
  std::int64_t clamp = 1;
  std::int64_t origin = 2;
  std::array<double, 2> cell{0.0, 0.0};
  std::uint32_t search_resolution = 2;
};

// Registers every tail state against the robust template of the basis cores: a tile rendered at the
// state's own offset, the member gate, one search and the gates (absolute floor, member gate, finite
// score within max_shift_px at or above the basis median × min_relative_zncc; that product is used as it
// is, so a min_relative_zncc of 0 gives a bar of 0). Without a usable basis, keeps the tail states whose
// seeded position lies within max_shift_px, scores NaN. `tail` keeps the survivors, in order. Without
// `part_readings` the middle and part readings stay NaN.
std::expected<void, LocalizeError> register_tail(
    const cloud::OrientedPatch& patch, std::span<const ProjectedImage> images,
    std::span<const ViewState> basis, std::span<const ContextTile> tiles, std::vector<ViewState>& tail,
    const Support& support, SearchScratch& scratch, const TailGeometry& geometry,
    const LocalizeOptions& options, const orvane_progress::Progress& progress, bool part_readings = true);

// The per-patch result of the states in order: each state's refined keypoint, or its projection (offset 0)
// when the refined point leaves the image; `rounds` 0.
KeypointLocalization finalize(const cloud::OrientedPatch& patch, std::span<const ProjectedImage> images,
                              std::span<const ViewState> states, std::array<double, 2> cell);

// Whether the state's refined point projects inside the image within max_shift_px of its projection_px;
// outside the image only an infinite bar passes, and a NaN bar never does.
bool within_max_shift(const cloud::OrientedPatch& patch, const ProjectedImage& view, const ViewState& state,
                      std::array<double, 2> cell, double max_shift_px);

// A keypoint as an offset on the base grid (cells 2·h / max(resolution, 2), no search multiplier); none when
// a cell is not positive or the keypoint's ray misses the patch plane.
std::optional<std::array<double, 2>> keypoint_grid_offset(const cloud::OrientedPatch& patch,
                                                          const ProjectedImage& view,
                                                          const std::array<double, 2>& keypoint,
                                                          const LocalizeOptions& options);

}  // namespace orvane_core::patch::keypoint_localize::tail
