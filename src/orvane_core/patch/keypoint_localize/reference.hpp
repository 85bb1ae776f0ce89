#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/patch/keypoint_localize/params.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"

// The fixed photometric consensus of one patch over reference views whose keypoints are trusted: their
// tiles are rendered once at those keypoints and never move. A further view is searched against it for
// the patch's keypoint, and a view's tile at a chosen keypoint is scored against it.
namespace orvane_core::patch::keypoint_localize::reference {

using normal_refine::Support;

// The result of a search.
struct ReferenceSearch {
  bool found = false;  // a peak whose keypoint projects inside the view's image
  std::array<double, 2> keypoint{kNaN, kNaN};
  std::array<double, 2> predicted{kNaN, kNaN};  // the centre's projection; NaN outside the image
  double score = kNaN;
  double self_similarity_radius = kNaN;
  bool on_edge = false;   // the integer peak lies on the window's border
  bool ascended = false;  // the peak came from the hill climb after an edge peak
};

struct ReferenceConsensus {
  std::vector<std::uint32_t> references;  // kept view indexes, input order
  std::vector<double> loo_zncc;           // per kept reference, against the consensus of the others
  std::vector<double> gram;               // n × n, unit diagonal, dot products / Q
  Support support;
  std::vector<bool> channel_kept;
  std::vector<std::vector<float>> tiles;  // per kept reference its tile vector, Q·W values
  std::vector<bool> template_channel_kept;
  std::vector<float> template_;  // one unit block of W per flagged template channel
  std::array<double, 2> cell_size{0.0, 0.0};
  std::uint32_t resolution = 2;

  // The consensus of the references (view indexes into `views`) at their keypoints; none with fewer than
  // two usable references or every channel flat. Reads window, window_sigma, resolution, robust_iters and
  // sampler. Keypoints not parallel to references stop with "keypoints must be parallel to references".
  static std::optional<ReferenceConsensus> build(const cloud::OrientedPatch& patch,
                                                 std::span<const ProjectedImage> views,
                                                 std::span<const std::uint32_t> references,
                                                 std::span<const std::array<double, 2>> keypoints,
                                                 const LocalizeOptions& options);

  // Replaces the template by a stored R × R bitmap (first three channels); false, leaving it, when the
  // size is wrong, there are no channels or every channel is flat.
  bool use_bitmap_template(std::span<const std::uint8_t> bitmap, std::size_t channels);

  // The view's ZNCC against each kept reference and against the template, for its tile at `keypoint`;
  // none when the tile cannot be rendered or a support sample is unrendered.
  std::optional<std::pair<std::vector<double>, double>> score(const cloud::OrientedPatch& patch,
                                                              const ProjectedImage& view,
                                                              const std::array<double, 2>& keypoint,
                                                              const LocalizeOptions& options) const;

  // Searches the view exhaustively around `start` (or the projection of the centre) with half-width
  // max(ceil(search), 1); with ascend_on_edge a peak on the border is re-searched by the hill climb.
  std::expected<ReferenceSearch, LocalizeError> search(const cloud::OrientedPatch& patch,
                                                       const ProjectedImage& view,
                                                       const std::optional<std::array<double, 2>>& start,
                                                       bool ascend_on_edge,
                                                       const LocalizeOptions& options) const;
};

// Per set flag j: absent when j ≥ channels; otherwise the z-normalised block of channel j (W zeros when
// its weighted spread is below 1e-6).
std::vector<std::optional<std::vector<float>>> znorm_masked(std::span<const float> values,
                                                            std::size_t channels,
                                                            const std::vector<bool>& flags,
                                                            const Support& support);

// The mean over present entries of the dot product of entry a with block a of `reference`; NaN when none is
// present.
double masked_zncc(std::span<const std::optional<std::vector<float>>> entries,
                   std::span<const float> reference, std::size_t cells);

}  // namespace orvane_core::patch::keypoint_localize::reference
