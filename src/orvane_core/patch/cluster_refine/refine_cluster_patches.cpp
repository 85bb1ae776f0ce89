/*
 * Fits the members of each feature cluster to one reference patch and gathers the verdicts in
 * columns parallel to the input rows. The input shapes are checked first, then the support tables
 * and grid constants are built once and shared by the cluster tasks. A task turns its rows into
 * seeds, drops those the gate rejects, picks the reference, fits the others to its template and
 * settles duplicates within an image. Tasks write to separate outcome slots, and a serial pass
 * copies these into the result, so thread order has no effect on it.
 */
#include "orvane_core/patch/cluster_refine/refine_cluster_patches.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "orvane_core/patch/cluster_refine/kernels.hpp"
#include "orvane_core/patch/cluster_refine/member_grid.hpp"
#include "orvane_core/patch/cluster_refine/prof.hpp"
#include "orvane_core/patch/cluster_refine/refine_member.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::cluster_refine {

namespace {

// What one member row will report. The defaults are the values of a member that was not fitted, so
// refine_cluster can return or skip at any point and leave a valid outcome behind.
struct MemberOutcome {
  // A 2 × 3 matrix stored by rows, which puts the position at indexes 2 and 5 between the shape
  // entries.
  std::array<double, 6> shape_position{};  // [S00, S01, x, S10, S11, y]
  float zncc = std::numeric_limits<float>::quiet_NaN();
  float zncc_middle = std::numeric_limits<float>::quiet_NaN();
  std::array<float, 9> zncc_grid{};
  float shift_px = std::numeric_limits<float>::quiet_NaN();
  MemberStatus status = MemberStatus::NotEvaluated;

  // Value initialisation would leave zeros here, which read as real scores; NaN marks the cells as
  // unread.
  MemberOutcome() { zncc_grid.fill(std::numeric_limits<float>::quiet_NaN()); }
};

// Entry k of members belongs to input row s + k of the cluster. A cluster that was not run keeps
// an empty vector.
struct ClusterOutcome {
  std::vector<MemberOutcome> members;
  std::uint32_t reference = NO_REFERENCE;
};

// What every cluster task shares, read only.
struct Call {
  // The spans and references borrow from the caller of the parallel loop, which has to keep them
  // alive until the loop ends.
  std::span<const ImageU8Pyramid* const> pyramids;
  std::span<const FeatureGeometry> features;
  std::span<const std::uint32_t> member_images;
  std::span<const std::uint32_t> member_features;
  const ClusterRefineOptions& options;
  const SupportTables& tables;
  std::uint32_t r;
  double h, u0;
};

// Reads one input row into a seed, or gives none when the row can't be used. Each index is tested
// before it is used, so out-of-range rows cost the caller one member and not the whole call.
std::optional<MemberSeed> seed_of(const Call& call, std::uint32_t row) {
  const std::uint32_t j = call.member_images[row];
  const std::uint32_t f = call.member_features[row];
  // features is parallel to pyramids, so this bound on j also covers the features[j] read below.
  if (j >= call.pyramids.size() || call.pyramids[j]->size() == 0) return std::nullopt;
  const FeatureGeometry& g = call.features[j];
  if (f >= g.positions.rows || f >= g.affine_shapes.rows) return std::nullopt;
  MemberSeed s;
  s.shape = {g.affine_shapes.at(f, 0, 0), g.affine_shapes.at(f, 0, 1), g.affine_shapes.at(f, 1, 0),
             g.affine_shapes.at(f, 1, 1)};
  const double det = s.shape[0] * s.shape[3] - s.shape[1] * s.shape[2];
  // A NaN or infinite shape entry makes the determinant non-finite. It needs its own test because
  // a comparison of NaN with 1e-9 is false and would let the shape through.
  if (!std::isfinite(det) || std::abs(det) < 1e-9) return std::nullopt;
  s.x = g.positions.at(f, 0);
  s.y = g.positions.at(f, 1);
  s.image = j;
  // The absolute value admits mirrored shapes. For the shape {2.0, 0.3, −0.25, 1.9} the
  // determinant is 3.8 + 0.075 = 3.875 and the scale about 1.97.
  s.scale = std::sqrt(std::abs(det));
  s.row = row;
  return s;
}

// Splits the ten readings: the middle one comes first, then the 3 × 3 cells by rows. Cell (1, 2)
// is parts[6] and lands in zncc_grid[5].
void store_parts(MemberOutcome& o, const std::array<double, 10>& parts) {
  o.zncc_middle = static_cast<float>(parts[0]);
  for (std::size_t i = 0; i < 9; ++i) o.zncc_grid[i] = static_cast<float>(parts[1 + i]);
}

// Runs one cluster over rows [s, e). seeds stays parallel to out.members throughout: an empty slot
// takes the row out of all later steps, while the status already written for it stands.
ClusterOutcome refine_cluster(const Call& call, std::uint32_t s, std::uint32_t e) {
  ClusterOutcome out;
  const std::size_t n = e - s;
  out.members.resize(n);
  std::vector<std::optional<MemberSeed>> seeds(n);
  for (std::size_t k = 0; k < n; ++k) seeds[k] = seed_of(call, s + static_cast<std::uint32_t>(k));
  prof::count(prof::N_MEMBERS, static_cast<std::uint64_t>(std::count_if(
                                   seeds.begin(), seeds.end(), [](const auto& x) { return x.has_value(); })));

  const double bar = call.options.max_member_zncc_self_similarity_radius;
  // Both comparisons are false for NaN, so a NaN bar switches the gate off just as 0 or infinity
  // does.
  if (bar > 0.0 && bar < std::numeric_limits<double>::infinity()) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!seeds[k]) continue;
      const MemberSeed& sd = *seeds[k];
      const auto grid = prof::GATE_SAMPLE.time(
          [&] { return sample_member_grid(*call.pyramids[sd.image], sd.x, sd.y, sd.shape, call.options); });
      // A member whose grid can't be sampled goes on ungated and uncounted; it may still be fitted
      // or become the reference.
      if (!grid) continue;
      prof::count(prof::N_GATED);
      const double radius = prof::GATE_SCORE.time([&] { return grid_self_similarity_radius(*grid, call.r); });
      // Written as a negation so that a NaN radius is rejected. A radius equal to the bar passes.
      if (!(bar >= radius)) {
        prof::count(prof::N_GATE_REJECTED);
        out.members[k].status = MemberStatus::RejectedUnlocalizable;
        // Clearing the seed keeps the member from becoming a candidate or being fitted, so nothing
        // below overwrites its verdict.
        seeds[k].reset();
      }
    }
  }

  std::vector<std::size_t> candidates;
  for (std::size_t k = 0; k < n; ++k)
    if (seeds[k]) candidates.push_back(k);
  // A reference needs at least one other member to fit. A lone candidate stays NotEvaluated, and
  // gate verdicts already given are returned with it.
  if (candidates.size() < 2) return out;
  // Stable, so equal scales keep row order and the lower row is tried first. The choice of
  // reference then depends on the input alone.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return seeds[a]->scale > seeds[b]->scale; });

  std::optional<TemplateKernel> tmpl;
  std::size_t ref = 0;
  // Goes down the scales until a template can be built. Larger candidates that failed here keep
  // their seeds and are still fitted against the chosen reference below.
  for (std::size_t k : candidates) {
    const MemberSeed& sd = *seeds[k];
    const ImageU8Pyramid& pyr = *call.pyramids[sd.image];
    tmpl = prof::BUILD_TEMPLATE.time([&] {
      return build_template(pyr, grid_map(sd.shape, sd.x, sd.y, call.h, call.u0, pyr.size()), call.tables);
    });
    if (tmpl) {
      ref = k;
      break;
    }
  }
  if (!tmpl) return out;

  const MemberSeed& rs = *seeds[ref];
  out.reference = rs.row;
  MemberOutcome& ro = out.members[ref];
  // The reference is reported at its own seed, unrefined. Its ZNCC of 1 and shift of 0 are set by
  // definition, while the part readings come from scoring the template against itself.
  ro.shape_position = {rs.shape[0], rs.shape[1], rs.x, rs.shape[2], rs.shape[3], rs.y};
  ro.zncc = 1.0f;
  ro.shift_px = 0.0f;
  ro.status = MemberStatus::Reference;
  {
    const normal_refine::PartScores ps =
        call.tables.parts.read(tmpl->raw_values, tmpl->raw_values, tmpl->raw_grid, tmpl->raw_grid,
                               tmpl->kept_count, call.tables.weights64);
    std::array<double, 10> parts{};
    parts[0] = ps.core;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) parts[1 + 3 * i + j] = ps.parts[i][j];
    store_parts(ro, parts);
  }

  for (std::size_t k = 0; k < n; ++k) {
    if (k == ref || !seeds[k]) continue;
    const MemberSeed& sd = *seeds[k];
    MemberOutcome& o = out.members[k];
    // The reference already holds this image, so the member is settled without a fit and keeps its
    // NaN readings.
    if (sd.image == rs.image) {
      o.status = MemberStatus::DuplicateImage;
      continue;
    }
    prof::count(prof::N_REFINES);
    const auto fit = prof::REFINE_MEMBER.time([&] {
      return refine_member(*call.pyramids[sd.image], sd, rs.shape, *tmpl, call.tables, call.h, call.u0,
                           call.options);
    });
    // A fit that gives no result leaves the member NotEvaluated.
    if (!fit) continue;
    // The fit is stored before the verdict, so rejected members still report where they ended up.
    o.shape_position = fit->shape_position;
    o.zncc = static_cast<float>(fit->zncc);
    o.shift_px = static_cast<float>(fit->shift_px);
    store_parts(o, fit->parts);
    // Judged on the doubles: 0.8499999999 fails a bar of 0.85, although both narrow to the same
    // float.
    o.status = vet_member(fit->zncc, fit->shift_px, call.options);
  }

  // One kept member per image: the higher stored ZNCC, the lower row on a tie.
  std::map<std::uint32_t, std::size_t> holder;
  // Rows are visited in ascending order, so holder contains the lowest row with the best score so
  // far. The reference has its own status and doesn't enter, its image having been settled above.
  for (std::size_t k = 0; k < n; ++k) {
    if (out.members[k].status != MemberStatus::Kept) continue;
    // Kept is assigned solely to members with a seed, so this access is valid.
    const std::uint32_t image = seeds[k]->image;
    auto [it, fresh] = holder.try_emplace(image, k);
    if (fresh) continue;
    // Strictly greater, so a tie leaves the earlier row in place. With 0.90, 0.93 and 0.93 in one
    // image the second row displaces the first and the third becomes the duplicate.
    if (out.members[k].zncc > out.members[it->second].zncc) {
      out.members[it->second].status = MemberStatus::DuplicateImage;
      it->second = k;
    } else {
      out.members[k].status = MemberStatus::DuplicateImage;
    }
  }
  return out;
}

}  // namespace

// Both comparisons are strict: with the default bars, a ZNCC of exactly 0.85 and a shift of
// exactly 3.0 are kept.
MemberStatus vet_member(double zncc, double shift_px, const ClusterRefineOptions& options) {
  if (zncc < options.min_zncc) return MemberStatus::RejectedLowZncc;
  if (shift_px > options.max_shift_px) return MemberStatus::RejectedShift;
  return MemberStatus::Kept;
}

ClusterRefineResult refine_cluster_patches(std::span<const ImageU8Pyramid> pyramids,
                                           std::span<const FeatureGeometry> features,
                                           std::span<const std::uint32_t> cluster_starts,
                                           std::span<const std::uint32_t> member_images,
                                           std::span<const std::uint32_t> member_features,
                                           const ClusterRefineOptions& options,
                                           std::atomic<std::uint64_t>* progress,
                                           const std::atomic<bool>* cancel) {
  // Holds addresses and copies no pyramid; the vector lives until the borrowed call has returned.
  std::vector<const ImageU8Pyramid*> refs;
  refs.reserve(pyramids.size());
  for (const ImageU8Pyramid& p : pyramids) refs.push_back(&p);
  return refine_cluster_patches_borrowed(refs, features, cluster_starts, member_images, member_features,
                                         options, progress, cancel);
}

ClusterRefineResult refine_cluster_patches_borrowed(std::span<const ImageU8Pyramid* const> pyramids,
                                                    std::span<const FeatureGeometry> features,
                                                    std::span<const std::uint32_t> cluster_starts,
                                                    std::span<const std::uint32_t> member_images,
                                                    std::span<const std::uint32_t> member_features,
                                                    const ClusterRefineOptions& options,
                                                    std::atomic<std::uint64_t>* progress,
                                                    const std::atomic<bool>* cancel) {
  // Has to come before the loop below, which indexes features by pyramid number.
  ORVANE_CHECK(features.size() == pyramids.size(), "features must be parallel to pyramids");
  ORVANE_CHECK(member_images.size() == member_features.size(),
               "member_images and member_features must have equal length");
  ORVANE_CHECK(!cluster_starts.empty() && cluster_starts[0] == 0, "cluster_starts must begin at 0");
  // Together with the checks on the first and last entry, this puts each cluster's range inside
  // the member arrays and keeps e − s from wrapping.
  ORVANE_CHECK(std::is_sorted(cluster_starts.begin(), cluster_starts.end()),
               "cluster_starts must be non-decreasing");
  ORVANE_CHECK(cluster_starts.back() == member_images.size(), "cluster_starts must end at the member count");
  for (std::size_t i = 0; i < pyramids.size(); ++i) {
    ORVANE_CHECK(pyramids[i] != nullptr, "every pyramid must be given");
    // An image without keypoints may pass null data, since seed_of rejects its rows before
    // reading.
    ORVANE_CHECK(features[i].positions.rows == 0 ||
                     (features[i].positions.data != nullptr && features[i].positions.cols >= 2),
                 "positions must have at least 2 columns");
    ORVANE_CHECK(features[i].affine_shapes.rows == 0 ||
                     (features[i].affine_shapes.data != nullptr && features[i].affine_shapes.dim1 >= 2 &&
                      features[i].affine_shapes.dim2 >= 2),
                 "affine_shapes must hold at least 2 x 2 per feature");
  }
  // A cluster_starts of just {0} is valid and means no clusters.
  const std::size_t clusters = cluster_starts.size() - 1;
  const std::size_t members = member_images.size();

  const std::uint32_t r = options.grid_resolution();
  const normal_refine::Support support =
      normal_refine::build_support(options.window, r, options.window_sigma);
  const SupportTables tables(support, r);
  // Uses the clamped resolution, so there is no division by zero. With radius 6 and r = 25, h is
  // 0.48 and u0 is −5.76, so u0 + i·h runs over cell centres from −5.76 to 5.76, symmetric about
  // the keypoint.
  const double h = 2.0 * options.radius / r;
  const Call call{pyramids, features, member_images,           member_features, options, tables,
                  r,        h,        h / 2.0 - options.radius};

  const bool profiling = orvane_core_base::profiling::enabled();
  // Cleared just before the clock starts, so the report covers the parallel loop alone, without
  // table building or the final copy.
  if (profiling) prof::reset();
  const auto start = std::chrono::steady_clock::now();

  // Sized before the loop, so each task assigns its own element and no lock is needed.
  std::vector<ClusterOutcome> outcomes(clusters);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, clusters, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      const orvane_core_base::numeric::PoolTaskMark mark;
                      for (std::size_t c = range.begin(); c != range.end(); ++c) {
                        // Tested between clusters: one already running is finished and counted,
                        // and the skipped ones keep their default outcome.
                        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
                        outcomes[c] = prof::CLUSTER_TOTAL.time(
                            [&] { return refine_cluster(call, cluster_starts[c], cluster_starts[c + 1]); });
                        if (progress) progress->fetch_add(1);
                      }
                    });
  if (profiling)
    prof::report(clusters, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  ClusterRefineResult result = ClusterRefineResult::initial(clusters, members);
  for (std::size_t c = 0; c < clusters; ++c) {
    const ClusterOutcome& oc = outcomes[c];
    result.reference_members[c] = oc.reference;
    // Takes its bound from the outcome, not from cluster_starts: a cancelled cluster has no
    // members here, and its rows keep their initial values.
    for (std::size_t k = 0; k < oc.members.size(); ++k) {
      const std::size_t row = cluster_starts[c] + k;
      const MemberOutcome& o = oc.members[k];
      result.member_status[row] = o.status;
      result.member_zncc[row] = o.zncc;
      result.member_zncc_middle[row] = o.zncc_middle;
      std::copy(o.zncc_grid.begin(), o.zncc_grid.end(), result.member_zncc_grid.begin() + row * 9);
      result.member_shift_px[row] = o.shift_px;
      // Separates position from shape: x and y sit at 2 and 5, which leaves 0, 1, 3 and 4 for the
      // 2 × 2 shape by rows.
      result.member_positions[row * 2] = o.shape_position[2];
      result.member_positions[row * 2 + 1] = o.shape_position[5];
      result.member_affine_shapes[row * 4] = o.shape_position[0];
      result.member_affine_shapes[row * 4 + 1] = o.shape_position[1];
      result.member_affine_shapes[row * 4 + 2] = o.shape_position[3];
      result.member_affine_shapes[row * 4 + 3] = o.shape_position[4];
    }
  }
  return result;
}

}  // namespace orvane_core::patch::cluster_refine
