#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/patch/normal_refine/view_stack.hpp"

// The pairwise agreement of the members of one patch (the images that observe its point): every member
// rendered through the patch's own frame, every pair correlated by windowed ZNCC over the cells every kept
// member sees, at full scale and on box-downsampled copies.
namespace orvane_core::patch::member_coherence {

using normal_refine::Keypoint;
using normal_refine::OrientedPatch;
using normal_refine::ProjectedImage;
using normal_refine::Sampler;
using normal_refine::WindowKind;

// The options of the member-coherence check, with the defaults of the Python entry point.
struct MemberCoherenceOptions {
  WindowKind window = WindowKind::GaussianDisk;
  double window_sigma = 0.6;        // in patch coordinates
  double bar = 0.65;                // pairwise ZNCC at or above which two members agree
  double margin_gate = 0.05;        // separation a cut must clear
  double min_valid_fraction = 0.6;  // window-weighted share of the grid a member must see to be correlated
  double self_bar_k = 1.5;          // strength of the self-normalised bar; 0 switches it off
  double exoneration_ratio = 0.90;  // strength of the multi-scale exoneration; 0 switches it off
  std::uint32_t resolution = 24;    // R (at least 2 used)
  std::uint32_t min_support_pixels = 8;
  Sampler sampler = Sampler::BilinearMip;

  bool operator==(const MemberCoherenceOptions&) const = default;
};

// k members; every table k·k row-major with the diagonal exactly 1.0, symmetric, NaN where uncorrelated.
struct MemberMatrix {
  std::vector<std::uint32_t> members;            // the view list without repeats, first occurrence kept
  std::vector<double> zncc;                      // full scale
  std::vector<std::vector<double>> zncc_coarse;  // one per coarse factor
  std::vector<std::uint32_t> coarse_factors;  // those of 2 and 4 that divide R with a quotient of at least 4
  std::vector<bool> scored;                   // a finite off-diagonal entry in the member's row
  std::uint32_t n_support = 0;                // cells of the common support; 0 without one

  bool operator==(const MemberMatrix&) const = default;
};

// The matrix of one patch over views[j] for the image indexes j of `view_list` (repeats allowed; one beyond
// `views` is a contract break), with one optional keypoint per entry when given ("member_keypoints must be
// parallel to members" otherwise). Never fails: what cannot be correlated stays NaN.
MemberMatrix member_zncc_matrix(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                std::span<const std::uint32_t> view_list,
                                std::optional<std::span<const std::optional<Keypoint>>> keypoints,
                                const MemberCoherenceOptions& options);

// Steps 7 on of member_zncc_matrix for its deduplicated `members` (with their keypoints when given): gather
// the members' views, build the level context, render the kept members, keep the rows that vary in some
// channel, and fill matrix.zncc, then every coarse table, from them. `matrix` arrives with its tables
// filled with NaN and 1.0 on the diagonals and n_support 0.
void fill_member_zncc(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                      std::span<const std::uint32_t> members,
                      std::optional<std::span<const std::optional<Keypoint>>> keypoints,
                      const MemberCoherenceOptions& options, MemberMatrix& matrix);

// Of 2 and 4, in that order, those that divide R with an integer quotient of at least 4.
std::vector<std::uint32_t> coarse_factors_for(std::uint32_t resolution);

// A stack over coarse cells and those cells' coarse window weights.
struct CoarseStack {
  std::vector<float> stack;  // rows × kept coarse cells
  std::vector<double> weights;
};

// Box averages (f32) of the rows of `stack` (each N = support.size() samples over the support cells of the
// R × R grid) over the (R/f)² coarse cells that hold a support cell and have positive coarse weight, in
// ascending order; none when no coarse cell is kept. `coarse_weights` holds (R/f)² values.
std::optional<CoarseStack> box_downsample(std::span<const float> stack, std::span<const std::size_t> support,
                                          std::uint32_t resolution, std::uint32_t factor,
                                          std::span<const double> coarse_weights);

// Windowed ZNCCs of every pair of the `rows` rows (each `channels` × N samples, N = weights.size()) over the
// channels that vary in every row, averaged over them, written into table[index[u]·k + index[v]] and its
// mirror. False (nothing written) for a weightless support or when no channel survives.
bool fill_scale(std::span<const float> stack, std::size_t rows, std::size_t channels,
                std::span<const double> weights, std::span<const std::size_t> index, std::size_t k,
                std::span<double> table);

// Whether each of the k members has a finite entry off the diagonal of its row; nobody for k < 2.
std::vector<bool> scored_mask(std::size_t k, std::span<const double> table);

}  // namespace orvane_core::patch::member_coherence
