#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_progress/progress.hpp"

// The records of congealing keypoint localisation: the options of one call, the sizes derived from them
// for one patch, the basis hints, the working state of one view, the per-patch result and the error.
namespace orvane_core::patch::keypoint_localize {

using normal_refine::ProjectedImage;
using normal_refine::Sampler;
using normal_refine::WindowKind;

// "plus_descent": a hill climb from the zero shift; "exhaustive": every shift of the window.
enum class SearchStrategy { PlusDescent, Exhaustive };
// How ranked basis candidates fill the seats: "top_score" in rank order, "strided" spread over the ranking.
enum class BasisPick { TopScore, Strided };

// The options of one localisation call, in the order of the bindings' keywords, with their defaults.
struct LocalizeOptions {
  std::uint32_t max_iters = 5;     // congealing rounds; 0 acts as 1
  double search = 6.0;             // search half-width (and context margin) in base-grid pixels
  double max_shift_px = 3.0;       // farthest a refined keypoint may lie from the centre's projection
  double min_relative_zncc = 0.7;  // fraction of the round's median LOO ZNCC a view must reach
  double min_absolute_zncc = 0.5;  // a finite LOO ZNCC below it removes the view for good; ≤ 0 is off
  double max_member_zncc_self_similarity_radius = 2.5;  // member gate; only positive and finite bars act
  double min_grazing_cos = 0.1;   // smallest |cos| between the viewing direction and the normal
  std::uint32_t resolution = 24;  // R, the base grid side; below 2 acts as 2
  WindowKind window = WindowKind::GaussianDisk;
  double window_sigma = 0.6;
  Sampler sampler = Sampler::BilinearMip;
  std::uint32_t robust_iters = 3;             // reweighting passes of the leave-one-out template
  double convergence_px = 0.05;               // stop below this mean position change in base-grid pixels
  float search_resolution_multiplier = 1.0f;  // m; not above 0.001 acts as 0.001
  SearchStrategy search_strategy = SearchStrategy::PlusDescent;
  std::uint32_t basis_max_views = 8;  // K; 0 disables the cap, 1 and 2 both act as 2
  bool basis_force_track_views = true;
  BasisPick basis_pick = BasisPick::TopScore;

  bool operator==(const LocalizeOptions&) const = default;
};

// The sizes one patch works with. Arithmetic on them saturates, so a size too large for memory reaches
// the fallible reservations as a huge request instead of wrapping.
struct DerivedSizes {
  std::uint32_t resolution = 2;         // R = max(resolution, 2)
  double multiplier = 1.0;              // m = max(multiplier, 0.001)
  std::uint32_t search_resolution = 2;  // R_s = max(2, round(R·m)), saturated to u32
  std::int64_t half_width = 1;          // S = max(1, ceil(search·m)), saturated
  std::uint64_t context_side = 0;       // T = R_s + 4·S, saturated to the u64 range
  std::uint64_t tail_side = 0;          // R_s + 2·S, saturated
  std::uint64_t grid_side = 0;          // 2·S + 1, saturated

  // Whether every size fits the fixed widths the tiles and grids use (the context side in u32).
  bool fits() const;
};

DerivedSizes derive_sizes(const LocalizeOptions& options);

// Cell sizes of the search grid of a patch: (2·h_u / R_s, 2·h_v / R_s).
std::array<double, 2> cell_sizes(const cloud::OrientedPatch& patch, const DerivedSizes& sizes);

// Per-patch input of the basis pick.
struct BasisHints {
  std::optional<std::vector<double>> view_scores;  // one per view-set entry; absent or empty: none given
  std::uint64_t track_view_count = 0;              // leading view-set entries that are track views
};

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The working record of one view of one patch.
struct ViewState {
  std::array<std::int64_t, 2> offset_cells{0, 0};   // (x, y) in search-grid cells, within [−S, S]
  std::array<double, 2> offset_fraction{0.0, 0.0};  // sub-cell remainder
  std::array<double, 2> projection_px{0.0, 0.0};    // pixel of the patch centre in the view
  double loo_zncc = kNaN;
  double loo_zncc_middle = kNaN;
  std::array<double, 9> loo_zncc_grid{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  std::uint32_t image = 0;
  std::uint32_t entry_order = 0;  // states that existed before this one
  bool is_basis = true;
};

// The per-patch result; every list runs over the kept views in view-set order.
struct KeypointLocalization {
  std::vector<std::uint32_t> views;
  std::vector<std::array<double, 2>> keypoints;
  std::vector<double> offsets_px;
  std::vector<double> loo_zncc;
  std::vector<double> loo_zncc_middle;
  std::vector<std::array<double, 9>> loo_zncc_grid;
  std::vector<bool> is_basis;
  std::uint32_t rounds = 0;

  bool operator==(const KeypointLocalization&) const = default;
};

// A fallible reservation of working buffers failed; `bytes` is the size asked for.
struct OutOfMemory {
  std::uint64_t bytes = 0;
  bool operator==(const OutOfMemory&) const = default;
};

using orvane_progress::Cancelled;

struct LocalizeError {
  std::variant<Cancelled, OutOfMemory> kind;

  bool is_cancelled() const { return std::holds_alternative<Cancelled>(kind); }
  // The byte count of an OutOfMemory error, none for Cancelled.
  std::optional<std::uint64_t> out_of_memory_bytes() const;
  std::string message() const;
};

std::optional<SearchStrategy> search_strategy_from_name(std::string_view name);
std::optional<BasisPick> basis_pick_from_name(std::string_view name);
std::string_view name_of(SearchStrategy strategy);
std::string_view name_of(BasisPick pick);

}  // namespace orvane_core::patch::keypoint_localize
