/*
 * Retires observations covered by finer ones and writes the survivors into a new reconstruction.
 * prune_covered_observations checks its input, materialises pending edits if there are any, and
 * has measure turn each observation into a row of pixel, radius and reach. The covered_by_finer
 * rule judges those rows, and its keep flags drive prune_rows while its flagged rows feed bands.
 * Row i means observation i of the materialised reconstruction throughout, so the measured
 * columns, the verdict and the reconstruction must not be reordered between steps.
 */
#include "orvane_core/edit/prune_covered/prune_covered.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "orvane_core/analysis/number_text.hpp"
#include "orvane_core/reconstruction/data/affine_shape.hpp"
#include "orvane_core/reconstruction/data/row_selection.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::edit::prune_covered {

using orvane_core::reconstruction::compute_observation_offsets;
using orvane_core::reconstruction::inline_keypoints;
using orvane_core::reconstruction::kNoImage;
using orvane_core::reconstruction::materialize;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::patch_affine_shape;
using orvane_core::reconstruction::PointSet;
using orvane_core::reconstruction::RowMap;
using orvane_core::reconstruction::select_normal_confidence;
using orvane_core::reconstruction::select_observation_confidence;
using orvane_core::reconstruction::select_observation_source;
using orvane_core::reconstruction::select_patch_rows_u8;
using orvane_core::reconstruction::select_rows;
using orvane_core::reconstruction::TrackObservation;

namespace cbf = analysis::covered_by_finer;

std::string PruneCoveredError::message() const {
  switch (kind) {
    case Kind::NoPatchFrames:
      return "pruning covered observations needs a patch frame per point to read each observation's footprint "
             "off, and this reconstruction carries none";
    case Kind::NoInlineKeypoints:
      return "pruning covered observations needs a pixel per observation, and this reconstruction's "
             "observations are .sift feature indexes with no inline keypoints";
    case Kind::NoPosedImage:
      return "no image of this reconstruction carries a pose";
    case Kind::BadFootprintFraction:
      return "the footprint fraction must be finite and above zero, and " + analysis::number_text(value) + " is not";
    // The rule validates its own options, so its sentence is passed on unchanged.
    case Kind::Rule:
      return rule.message();
    case Kind::Cancelled:
      return "the prune was asked to stop before it had an answer, so nothing was written back";
    case Kind::UnusableCamera:
      return text;
  }
  // Reached only if `kind` holds a value outside the enumeration, since each enumerator returns
  // above.
  return {};
}

namespace {

using Kind = PruneCoveredError::Kind;

// Every early stop below reports through this one error, including a stop noticed inside the rule.
PruneCoveredError cancelled() { return PruneCoveredError{.kind = Kind::Cancelled}; }

std::array<double, 3> row3(const NdArray<float>& a, std::size_t p) {
  return {a.values[3 * p], a.values[3 * p + 1], a.values[3 * p + 2]};
}

}  // namespace

// Walks the points through their observation offsets, so rows of one point are contiguous and the
// row number equals the observation index. A row whose radius cannot be read is kept with NaN
// instead of being left out, because dropping it would shift each later row against the verdict.
// Requires inline keypoints; the caller turns their absence into an error before calling.
Measured measure(const ZuvoReconstruction& r, double footprint_fraction) {
  const PointSet& ps = r.point_set;
  const std::size_t n = ps.observations.size();
  Measured m;
  m.rows = n;
  m.image_of_row.resize(n);
  m.owner_of_row.resize(n);
  m.xy_px.resize(2 * n);
  m.reach_px.resize(n);
  m.radius_px.resize(n);
  m.protected_rows.resize(n);
  const NdArray<float>* keypoints = inline_keypoints(ps.observation_source);
  ORVANE_CHECK(keypoints != nullptr && keypoints->values.size() >= 2 * n, "a pixel per observation");
  const bool frames = ps.patch_u_halfvec_xyz && ps.patch_v_halfvec_xyz;
  const auto offsets = compute_observation_offsets(ps.observation_counts);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t p = 0; p < ps.points.size(); ++p) {
    // The constraint belongs to the point, so it is read once and copied to each of its rows.
    // Values 1 and 2 both protect.
    const bool guarded = ps.constraints && (ps.constraints->point_constraints[p] == 1 || ps.constraints->point_constraints[p] == 2);
    for (std::size_t row = offsets[p]; row < offsets[p + 1]; ++row) {
      const TrackObservation& o = ps.observations[row];
      const std::array<float, 2> kp{keypoints->values[2 * row], keypoints->values[2 * row + 1]};
      m.image_of_row[row] = o.image_index;
      m.owner_of_row[row] = static_cast<std::int64_t>(p);
      m.xy_px[2 * row] = kp[0];
      m.xy_px[2 * row + 1] = kp[1];
      m.protected_rows[row] = guarded;
      double radius = nan;
      // Without both half-vector columns the radius stays NaN.
      if (frames) {
        const auto shape = patch_affine_shape(ps.points[p].position_xyzw, row3(*ps.patch_u_halfvec_xyz, p),
                                              row3(*ps.patch_v_halfvec_xyz, p), r.image_table, o.image_index, kp);
        if (shape) {
          const auto& s = *shape;
          // The shape is a 2×2 matrix stored row by row, so entries 0 and 2 form the first column
          // and 1 and 3 the second. Column lengths of 6 and 10 px give a radius of 8.
          const float c0 = s[0] * s[0] + s[2] * s[2];
          const float c1 = s[1] * s[1] + s[3] * s[3];
          const double value = (std::sqrt(static_cast<double>(c0)) + std::sqrt(static_cast<double>(c1))) * 0.5;
          // Zero, infinite and NaN results all stay NaN, so later code can rely on a finite radius
          // being positive, which the division and logarithm in bands need.
          if (std::isfinite(value) && value > 0.0) radius = value;
        }
      }
      if (std::isnan(radius)) ++m.degenerate_rows;
      m.radius_px[row] = radius;
      // NaN carries through the product, so a row without a radius has no reach either. With a
      // fraction of 0.5, a radius of 8 px reaches 4 px.
      m.reach_px[row] = footprint_fraction * radius;
    }
  }
  return m;
}

// Collects the kept point and observation indexes first, then narrows each column with the same
// list, which keeps the columns aligned. A new column in PointSet has to be carried over here too,
// or the result silently loses it.
ZuvoReconstruction prune_rows(const ZuvoReconstruction& r, const std::vector<bool>& keep_row,
                              const std::vector<bool>& keep_owner) {
  const PointSet& ps = r.point_set;
  ORVANE_CHECK(keep_row.size() == ps.observations.size(), "one keep flag per observation");
  ORVANE_CHECK(keep_owner.size() == ps.points.size(), "one keep flag per point");
  ZuvoReconstruction out;
  out.workspace_dir = r.workspace_dir;
  out.metadata = r.metadata;
  out.image_table = r.image_table;
  PointSet& os = out.point_set;

  std::vector<std::size_t> kept_points;
  // Old point index to new one; dropped points hold kNoImage as a filler that is never read,
  // because the observation loop skips their rows first. Keeping points 1 and 2 of three gives
  // {kNoImage, 0, 1}.
  std::vector<std::uint32_t> renumber(ps.points.size(), kNoImage);
  for (std::size_t p = 0; p < ps.points.size(); ++p)
    if (keep_owner[p]) {
      renumber[p] = static_cast<std::uint32_t>(kept_points.size());
      kept_points.push_back(p);
    }
  for (std::size_t p : kept_points) os.points.push_back(ps.points[p]);
  // Counts start at zero and are rebuilt from the surviving rows, since a kept point may have lost
  // some of its observations.
  os.observation_counts.assign(kept_points.size(), 0);
  if (ps.patch_u_halfvec_xyz) os.patch_u_halfvec_xyz = select_rows(*ps.patch_u_halfvec_xyz, kept_points);
  if (ps.patch_v_halfvec_xyz) os.patch_v_halfvec_xyz = select_rows(*ps.patch_v_halfvec_xyz, kept_points);
  os.patch_bitmaps_y_x_rgba = select_patch_rows_u8(ps.patch_bitmaps_y_x_rgba, kept_points);
  os.normal_confidence = select_normal_confidence(ps.normal_confidence, kept_points);
  if (ps.constraints) os.constraints = ps.constraints->select(kept_points);

  std::vector<std::size_t> kept_obs;
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    const TrackObservation& o = ps.observations[row];
    // A row needs both flags: one that was kept itself still goes when its point is dropped. This
    // also protects the lookup in `renumber` below.
    if (!keep_row[row] || !keep_owner[o.point_index]) continue;
    kept_obs.push_back(row);
    const std::uint32_t point = renumber[o.point_index];
    // Rows are appended in their old order and points are renumbered in ascending order, so each
    // track stays contiguous and matches the counts.
    os.observations.push_back({o.image_index, point});
    ++os.observation_counts[point];
  }
  os.observation_confidence = select_observation_confidence(ps.observation_confidence, kept_obs);
  os.observation_source = select_observation_source(ps.observation_source, kept_obs);
  os.has_normals = ps.has_normals;
  os.omit_patch_bitmaps = ps.omit_patch_bitmaps;
  // Comes last because the derived fields depend on the columns filled in above.
  out.rebuild_derived_fields();
  return out;
}

// Groups rows by halving radius, measured down from the coarsest finite one. Rows without a radius
// belong to no band, so the band totals can be lower than the number of rows.
std::vector<PruneCoveredBand> bands(const Measured& m, const std::vector<bool>& flagged,
                                    const std::vector<bool>& keep_owner) {
  double coarsest = -std::numeric_limits<double>::infinity();
  for (double r : m.radius_px)
    if (std::isfinite(r)) coarsest = std::max(coarsest, r);
  // The maximum is still minus infinity when no row has a finite radius; there is then no scale to
  // divide by.
  if (!std::isfinite(coarsest)) return {};
  std::vector<std::int64_t> band_of(m.rows, -1);
  std::int64_t highest = -1;
  for (std::size_t i = 0; i < m.rows; ++i) {
    const double r = m.radius_px[i];
    if (!std::isfinite(r)) continue;
    // With a coarsest radius of 8, a radius of 5 gives log2(1.6) ≈ 0.68 and band 0, while 4 gives
    // exactly 1 and band 1. An upper edge therefore belongs to its own band.
    const double k = std::floor(std::log2(coarsest / r));
    band_of[i] = k > 0.0 ? static_cast<std::int64_t>(k) : 0;
    highest = std::max(highest, band_of[i]);
  }
  // The coarsest row itself falls in band 0, so `highest` is at least 0 here. Bands between
  // occupied ones stay in the list with zero rows.
  std::vector<PruneCoveredBand> out(static_cast<std::size_t>(highest + 1));
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k].band = k;
    out[k].upper_px = coarsest / std::exp2(static_cast<double>(k));
    out[k].lower_px = coarsest / std::exp2(static_cast<double>(k + 1));
  }
  std::vector<std::int64_t> point_band(keep_owner.size(), -1);
  for (std::size_t i = 0; i < m.rows; ++i) {
    if (band_of[i] < 0) continue;
    auto& b = out[static_cast<std::size_t>(band_of[i])];
    ++b.rows;
    if (flagged[i]) ++b.rows_retired;
    auto& pb = point_band[static_cast<std::size_t>(m.owner_of_row[i])];
    // A point takes the lowest band number among its rows, that is, its coarsest one, so a dropped
    // point is counted once however many bands its rows span.
    if (pb < 0 || band_of[i] < pb) pb = band_of[i];
  }
  // A dropped point whose rows all lack a radius has no band and is left out of these counts.
  for (std::size_t p = 0; p < keep_owner.size(); ++p)
    if (!keep_owner[p] && point_band[p] >= 0) ++out[static_cast<std::size_t>(point_band[p])].points_dropped;
  return out;
}

// The checks run in a fixed order, and the first that fails decides the error. The input version
// is never modified; a stop or an error returns before any result is built.
std::expected<std::pair<EditedReconstruction, PruneCoveredReport>, PruneCoveredError> prune_covered_observations(
    const EditedReconstruction& edited, const PruneCoveredOptions& options, const orvane_progress::Progress& progress) {
  if (progress.is_cancelled()) return std::unexpected(cancelled());
  const ZuvoReconstruction& base = edited.base();
  const PointSet& bs = base.point_set;
  if (!bs.patch_u_halfvec_xyz && !bs.patch_v_halfvec_xyz) return std::unexpected(PruneCoveredError{.kind = Kind::NoPatchFrames});
  if (inline_keypoints(bs.observation_source) == nullptr)
    return std::unexpected(PruneCoveredError{.kind = Kind::NoInlineKeypoints});
  if (edited.posed_lenses().empty()) return std::unexpected(PruneCoveredError{.kind = Kind::NoPosedImage});
  const double fraction = options.footprint_fraction;
  // Written as a negated condition so that NaN, which fails every comparison, is refused too.
  if (!(std::isfinite(fraction) && fraction > 0.0))
    return std::unexpected(PruneCoveredError{.kind = Kind::BadFootprintFraction, .value = fraction});
  if (auto refusal = base.image_table.unusable_camera())
    return std::unexpected(PruneCoveredError{.kind = Kind::UnusableCamera, .text = std::move(*refusal)});

  const auto parts = progress.split<4>({0.1f, 0.35f, 0.25f, 0.3f});
  std::optional<std::pair<ZuvoReconstruction, RowMap>> materialised;
  // Deleted points and overlay points exist just as edits on top of the base; the columns can be
  // walked directly once they are merged. Without edits the base is used as it is, with no copy.
  if (!edited.deleted().empty() || !edited.overlay().points.empty()) {
    auto phase = parts[0].phase("materialise");
    materialised = materialize(edited);
  }
  if (progress.is_cancelled()) return std::unexpected(cancelled());
  // Refers into `materialised` or into the base held by `edited`, so neither may be replaced while
  // `r` is in use.
  const ZuvoReconstruction& r = materialised ? materialised->first : base;

  Measured m;
  {
    auto phase = parts[1].phase("measure footprints");
    m = measure(r, fraction);
    if (progress.detail) phase.note("{} of {} rows project to a radius", m.rows - m.degenerate_rows, m.rows);
  }
  if (progress.is_cancelled()) return std::unexpected(cancelled());

  const cbf::CoverRows rows{m.image_of_row, m.owner_of_row, m.xy_px, m.reach_px, m.radius_px, std::nullopt};
  // The protection flags go in as bools; std::vector<bool> has no contiguous storage.
  std::unique_ptr<bool[]> guarded(new bool[m.rows]);
  std::size_t protected_rows = 0;
  for (std::size_t i = 0; i < m.rows; ++i) {
    guarded[i] = m.protected_rows[i];
    if (guarded[i]) ++protected_rows;
  }
  cbf::CoverRows guarded_rows = rows;
  // The span points into `guarded`, which must stay alive until the rule has returned.
  guarded_rows.protected_rows = std::span<const bool>(guarded.get(), m.rows);
  const cbf::CoveredByFinerOptions rule_options{options.ratio, options.min_fine_radius_px, options.min_observations};
  auto verdict = cbf::covered_by_finer(guarded_rows, r.point_count(), rule_options, parts[2]);
  if (!verdict) {
    // A stop inside the rule is reported as the prune's own cancellation, not wrapped as a rule
    // error.
    if (verdict.error().kind == cbf::CoveredByFinerError::Kind::Cancelled) return std::unexpected(cancelled());
    return std::unexpected(PruneCoveredError{.kind = Kind::Rule, .rule = verdict.error()});
  }
  // The last check for a stop: from here on the function runs through to a complete result.
  if (progress.is_cancelled()) return std::unexpected(cancelled());

  PruneCoveredReport report;
  report.points_before = r.point_count();
  report.observations_before = r.observation_count();
  report.degenerate_rows = m.degenerate_rows;
  report.protected_rows = protected_rows;
  report.protected_rows_spared = verdict->census.rows_spared;
  report.census = verdict->census;
  report.bands = bands(m, verdict->flagged, verdict->keep_owner);
  report.changed = verdict->census.rows_removed != 0;

  // Returns the version with its edits still pending, so indexes keep their meaning and an empty
  // chain serves as the identity map. The materialised copy and its row map are discarded. The
  // counts are those of `r`, with the edits applied.
  if (!report.changed) {
    progress.message(false, "nothing was covered, so nothing was retired");
    report.map = PointMap{PointMap::Chain{}};
    report.points_after = report.points_before;
    report.observations_after = report.observations_before;
    return std::pair{edited, std::move(report)};
  }

  auto phase = parts[3].phase("write back");
  auto pruned = std::make_shared<ZuvoReconstruction>(prune_rows(r, verdict->keep_row, verdict->keep_owner));
  std::vector<std::uint32_t> dropped;
  for (std::size_t p = 0; p < verdict->keep_owner.size(); ++p)
    if (!verdict->keep_owner[p]) dropped.push_back(static_cast<std::uint32_t>(p));
  PointMap::Chain chain;
  // Maps apply in order, from input index to materialised index to pruned index. If the edits
  // removed point 0 and the prune removes materialised point 0, input point 2 becomes 1 and then
  // 0. Only the row map is moved out, so `r` stays valid for the next line.
  if (materialised) chain.maps.push_back(PointMap{PointMap::Rows{std::move(materialised->second)}});
  chain.maps.push_back(PointMap{PointMap::Rows{RowMap::by_removal(static_cast<std::uint32_t>(r.point_count()), dropped)}});
  report.map = PointMap{std::move(chain)};
  report.points_after = pruned->point_count();
  report.observations_after = pruned->observation_count();
  progress.message(false, "{} of {} observations retired, {} of {} points dropped", report.census.rows_removed,
                   report.observations_before, report.points_before - report.points_after, report.points_before);
  // The new version starts from the pruned base with no edits of its own, as they are already
  // merged into it.
  EditedReconstruction next(std::move(pruned));
  return std::pair{std::move(next), std::move(report)};
}

}  // namespace orvane_core::edit::prune_covered
