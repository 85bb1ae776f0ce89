/*
 * Scores a cluster-stage track by packing its members into one in-memory cluster and running the
 * patch refinement on it. Members are numbered densely in observation order, and the members
 * vector leads from those numbers back to observations. Results are written into a copy of the
 * track: status, placement and scores first, then self-similarity at the seeds, and last the
 * template cut at the reference member. Earlier values that the new run does not support are
 * cleared, so a copy does not carry stale readings.
 */
#include <cmath>
#include <vector>

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/score_self_similarity.hpp"
#include "orvane_core/bench/track_measurement.hpp"
#include "orvane_core/patch/cluster_refine/member_grid.hpp"
#include "orvane_core/patch/cluster_refine/refine_cluster_patches.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench {

namespace cr = patch::cluster_refine;

namespace {
// NaN and both infinities become an empty optional, so a stored score is a finite number.
std::optional<double> cluster_finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// This order must match the strides given to the affine shape views below: row step 2, column step
// 1.
std::array<double, 4> shape_row_major(const Shape2& a) { return {a[0][0], a[0][1], a[1][0], a[1][1]}; }
}  // namespace

std::expected<std::pair<EditableTrack, EvaluateReport>, EvaluateError> evaluate_cluster(
    const EditableTrack& track, std::span<const ProjectedImage> views, const ClusterRefineOptions& refine,
    const orvane_progress::Progress& progress) {
  const ClusterStage* cs = track.cluster_stage();
  ORVANE_CHECK(cs != nullptr, "the cluster-stage reading reads a cluster-stage track");
  ClusterRefineOptions params = refine;
  // The radius stored in the track overrides the caller's, while the other refinement settings
  // stay as passed.
  params.radius = cs->radius;
  // One in-memory cluster: per image the seeds of its members, in member order.
  std::vector<std::size_t> members;
  std::vector<std::uint32_t> member_images, member_features;
  std::vector<std::vector<float>> positions(views.size()), shapes(views.size());
  for (std::size_t i = 0; i < track.observations.size(); ++i) {
    const Observation& o = track.observations[i];
    // The check comes before the skip below, so an observation with no cluster data is refused as
    // well when its image has no view.
    if (o.image >= views.size()) return std::unexpected(EvaluateError{EvaluateError::Kind::NoView, o.image, 0});
    if (!o.cluster) continue;
    members.push_back(i);
    member_images.push_back(o.image);
    // The feature index has to be taken before the position is pushed. With two members already
    // stored for this image the vector holds 4 floats, so the next index is 2.
    member_features.push_back(static_cast<std::uint32_t>(positions[o.image].size() / 2));
    for (double p : o.cluster->seed_position) positions[o.image].push_back(static_cast<float>(p));
    for (double a : shape_row_major(o.cluster->seed_shape)) shapes[o.image].push_back(static_cast<float>(a));
  }
  std::vector<cr::FeatureGeometry> features(views.size());
  std::vector<const cr::ImageU8Pyramid*> pyramids(views.size());
  // The views below borrow raw pointers into positions and shapes, so they are made only after
  // both have stopped growing; a later push could reallocate and leave them dangling.
  for (std::size_t v = 0; v < views.size(); ++v) {
    pyramids[v] = &views[v].pyramid;
    const std::size_t n = positions[v].size() / 2;
    features[v].positions = {positions[v].data(), n, 2, 2, 1};
    features[v].affine_shapes = {shapes[v].data(), n, 2, 2, 4, 2, 1};
  }
  // Offsets of a single cluster: it runs from member 0 up to the member count.
  const std::vector<std::uint32_t> starts{0, static_cast<std::uint32_t>(members.size())};
  cr::ClusterRefineResult result;
  {
    auto phase = progress.phase("refine");
    result = cr::refine_cluster_patches_borrowed(pyramids, features, starts, member_images, member_features, params);
    phase.note("{} observations", members.size());
  }
  EditableTrack out = track;
  EvaluateReport report;
  report.stage = StageKind::Cluster;
  const std::uint32_t R = params.grid_resolution();
  const double r = cs->radius;
  for (std::size_t m = 0; m < members.size(); ++m) {
    // The optional is set here, because only observations with cluster data were gathered into
    // members.
    ClusterMeasurement& c = *out.observations[members[m]].cluster;
    const cr::MemberStatus status = result.member_status[m];
    c.status = status;
    // A member rejected for its score or its shift was still located, so it keeps its placement
    // and counts as measured.
    const bool placed = status == cr::MemberStatus::Reference || status == cr::MemberStatus::Kept ||
                        status == cr::MemberStatus::RejectedLowZncc || status == cr::MemberStatus::RejectedShift;
    if (placed) {
      c.position = Vec2d{result.member_positions[2 * m], result.member_positions[2 * m + 1]};
      const double* a = &result.member_affine_shapes[4 * m];
      c.shape = Shape2{{{a[0], a[1]}, {a[2], a[3]}}};
      ++report.measured;
    } else {
      // The track was copied from the input, so an older placement would otherwise survive next to
      // the new status.
      c.position.reset();
      c.shape.reset();
    }
    c.zncc = cluster_finite(result.member_zncc[m]);
    c.zncc_middle = cluster_finite(result.member_zncc_middle[m]);
    // The grid is kept only beside a finite score; its nine values per member are copied as they
    // are, without a check for finiteness.
    if (c.zncc) {
      Grid9 g{};
      for (std::size_t k = 0; k < 9; ++k) g[k] = result.member_zncc_grid[9 * m + k];
      c.zncc_grid = g;
    } else {
      c.zncc_grid.reset();
    }
    c.shift_px = c.shape && c.position ? cluster_shift_px(c.seed_position, c.seed_shape, *c.position, r, refine.resolution)
                                       : std::nullopt;
  }
  // The tile of a member at its seed, on the template grid.
  auto tile_of = [&](const ClusterMeasurement& c, std::uint32_t image) {
    // The tile is sampled at the seed, not at the refined position, so it does not depend on where
    // the refinement moved the member.
    return cr::sample_member_grid(views[image].pyramid, c.seed_position[0], c.seed_position[1], shape_row_major(c.seed_shape),
                                  params);
  };
  {
    auto phase = progress.phase("self-similarity");
    // The template spans 2r over R cells, so this is the size of one cell in the seed's frame. A
    // radius of 6 on a side of 24 gives 0.5.
    const double scale = 2.0 * r / static_cast<double>(R);
    for (std::size_t m : members) {
      Observation& o = out.observations[m];
      ClusterMeasurement& c = *o.cluster;
      const auto tile = tile_of(c, o.image);
      if (!tile) {
        // An empty reading replaces whatever the copied track held, as no tile could be sampled.
        c.self_similarity = SelfSimilarityReading{};
        continue;
      }
      SelfSimilarityMapping mapping;
      // Scaling the seed shape by the cell size gives the map from grid steps to image pixels.
      mapping.map = patch::self_similarity::Mat2{
          {{c.seed_shape[0][0] * scale, c.seed_shape[0][1] * scale}, {c.seed_shape[1][0] * scale, c.seed_shape[1][1] * scale}}};
      // The channel count follows from the tile length over R squared. Widening R first keeps the
      // product out of 32-bit arithmetic.
      c.self_similarity = score_self_similarity(*tile, tile->size() / (std::size_t{R} * R), R, mapping);
    }
    phase.note("{} observations", members.size());
  }
  ClusterStage& stage = *out.cluster_stage();
  const std::uint32_t ref = result.reference_members.empty() ? cr::NO_REFERENCE : result.reference_members[0];
  // The reference is a member number, so it is bounded by the member count here and turned into an
  // observation index through members below.
  if (ref == cr::NO_REFERENCE || ref >= members.size()) {
    stage.cut_template.reset();
  } else {
    const std::size_t u = members[ref];
    report.reference = u;
    stage.reference = u;
    const Observation& o = out.observations[u];
    const auto tile = tile_of(*o.cluster, o.image);
    // A template is stored only if the tile holds a whole number of channels per cell; otherwise
    // the old one is dropped.
    if (tile && !tile->empty() && tile->size() % (std::size_t{R} * R) == 0)
      stage.cut_template = ClusterTemplate{R, static_cast<std::uint32_t>(tile->size() / (std::size_t{R} * R)), *tile};
    else
      stage.cut_template.reset();
  }
  // Counted over all observations, so those without cluster data are included along with members
  // that were not placed.
  report.unmeasured = out.observations.size() - report.measured;
  return std::pair{std::move(out), report};
}

}  // namespace orvane_core::bench
