/*
 * Adds one posed image as a new observer to the tracks that do not contain it yet.
 * add_image_to_tracks validates its input, builds a Context of poses and views, and measures the
 * candidate points in parallel. It then judges them serially: score bar first, position gate next,
 * keypoint separation last. The stages share the list of CandidateReports; a set refusal takes a
 * candidate out of the later stages, so their order decides which values enter the pooled
 * statistics. insert_observations finally writes the survivors into an edited copy, leaving the
 * input reconstruction unchanged.
 */
#include "orvane_core/edit/add_image_to_tracks/add_image_to_tracks.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/keypoint_localize/reference.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_view_against_references.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::edit::add_image_to_tracks {

using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::ZuvoImage;

namespace g = orvane_core_base::geometry;
using g::Vec3;
using patch::cloud::OrientedPatch;
using patch::keypoint_localize::reference::ReferenceConsensus;
using patch::normal_refine::ProjectedImage;

namespace {

// Scales a median absolute deviation so that it matches the standard deviation for normally
// distributed data.
constexpr double kMadScale = 1.4826;

// Works on its own copy, which it overwrites with the deviations. For {0.7, 0.8, 0.9} and k = 2
// the median is 0.8 and the MAD 0.1, giving 0.8 − 2·1.4826·0.1 ≈ 0.503. A negative k gives an
// upper limit instead, which the position gate relies on.
double median_minus_k_mad(std::vector<double> values, double k) {
  const double m = orvane_core_base::numeric::median_in_place(values);
  for (double& v : values) v = std::abs(v - m);
  const double mad = orvane_core_base::numeric::median_in_place(values);
  return m - k * kMadScale * mad;
}

// −1, +1 by the sign bit (so −0 is negative); NaN stays NaN.
double sign_of(double v) { return std::isnan(v) ? v : std::copysign(1.0, v); }

// The squared norm is tested as well as the components: four finite values around 1e200 overflow
// it to infinity, and dividing by that norm would leave no rotation.
bool finite_pose(const ZuvoImage& im) {
  double q2 = 0.0;
  for (double q : im.quaternion_wxyz) {
    if (!std::isfinite(q)) return false;
    q2 += q * q;
  }
  for (double t : im.translation_xyz)
    if (!std::isfinite(t)) return false;
  // A zero quaternion has no rotation to divide out.
  return q2 > 0.0 && std::isfinite(q2);
}

// Requires the embedded-patch source; with the other alternative std::get throws.
// add_image_to_tracks rules that out before its first use.
const EmbeddedPatches& embedded(const ZuvoReconstruction& r) {
  return std::get<EmbeddedPatches>(r.point_set.observation_source);
}

// Maps a score to 1..255 and does not return 0: 0.8 gives 204, while 0.001, negative scores and
// NaN all give 1.
std::uint8_t confidence_of(double zncc) {
  if (!std::isfinite(zncc)) return 1;
  const double c = std::round(255.0 * std::clamp(zncc, 0.0, 1.0));
  return static_cast<std::uint8_t>(std::max(c, 1.0));
}

// Judged value and bar of the track's own rule.
std::pair<double, double> track_bar(const CandidateReport& c, const BasisStatistic& basis, double pair_factor,
                                    PairStatistic pair) {
  // With fewer than three references the bar comes from the references' agreement with each other.
  // An agreement of 0.8 and a factor of 0.9 give a bar of 0.72. A single reference has no second
  // entry, so the bar is NaN and the judging step refuses the candidate.
  if (c.references.size() < 3) {
    const double ref_pair = c.reference_pair_zncc.size() >= 2 ? c.reference_pair_zncc[1] : kNaN;
    return {pair_value(pair, c.pair_zncc), pair_factor * ref_pair};
  }
  return {c.zncc, basis.bar(c.reference_loo_zncc)};
}

std::int64_t cell_of(double v, double s) {
  // floor, not truncation, keeps cells the same size across zero: −0.5 falls in cell −1 and 0.5 in
  // cell 0. The clamp keeps the cast within int64 and leaves room for the ±1 neighbour steps in
  // separate.
  const double c = std::floor(v / s);
  // Far-off keypoints share the outermost cells; the distance test still decides.
  return static_cast<std::int64_t>(std::clamp(c, -4.0e18, 4.0e18));
}

}  // namespace

// Reduces reference scores to one acceptance bar, ignoring non-finite ones. With a fraction of
// 0.9, {0.7, NaN, 0.8, 0.9} has the median 0.8 and a bar of 0.72.
double BasisStatistic::bar(std::span<const double> values) const {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (double v : values)
    if (std::isfinite(v)) finite.push_back(v);
  // NaN means that there is no bar. Callers compare with !(bar <= judged), so a candidate judged
  // against it is refused.
  if (finite.empty()) return kNaN;
  switch (kind) {
    case Kind::Min:
      return *std::min_element(finite.begin(), finite.end());
    case Kind::MedianMinusMad:
      return median_minus_k_mad(std::move(finite), k);
    case Kind::FractionOfMedian:
      return fraction * orvane_core_base::numeric::median_in_place(finite);
  }
  return kNaN;
}

// Min and Max skip NaN entries and return their starting infinity when nothing is left. Mean does
// not skip them: one NaN makes the result NaN, as does an empty list.
double pair_value(PairStatistic statistic, std::span<const double> values) {
  switch (statistic) {
    case PairStatistic::Min: {
      double out = std::numeric_limits<double>::infinity();
      for (double v : values)
        if (!std::isnan(v)) out = std::min(out, v);
      return out;
    }
    case PairStatistic::Max: {
      double out = -std::numeric_limits<double>::infinity();
      for (double v : values)
        if (!std::isnan(v)) out = std::max(out, v);
      return out;
    }
    case PairStatistic::Mean: {
      if (values.empty()) return kNaN;
      double sum = 0.0;
      for (double v : values) sum += v;
      return sum / static_cast<double>(values.size());
    }
  }
  return kNaN;
}

std::string_view name_of(Refusal refusal) {
  // Indexed by the numeric value of the enumerator, so the order here must follow the declaration
  // of Refusal; a new reason needs its name at the matching place.
  static constexpr std::array<std::string_view, kRefusalCount> names{
      "no_patch",      "not_in_frame", "grazing",        "back_facing", "too_few_references",
      "unlocalizable", "no_peak",      "peak_at_edge",   "unscorable",  "below_floor",
      "below_bar",     "too_far",      "shared_keypoint"};
  return names[static_cast<std::size_t>(refusal)];
}

// Starting values for the search and its gates. add_image_to_tracks works on a copy in which it
// fixes search_resolution_multiplier at 1 and may replace resolution with the side of the stored
// bitmaps.
LocalizeOptions default_localize_options() {
  LocalizeOptions o;
  o.window = patch::normal_refine::WindowKind::GaussianDisk;
  o.window_sigma = 0.6;
  o.search = 6.0;
  o.max_shift_px = 3.0;
  o.min_relative_zncc = 0.7;
  o.min_absolute_zncc = 0.5;
  o.max_member_zncc_self_similarity_radius = 2.5;
  // A cosine against the patch normal: 0.1 refuses views more than about 84° away from it.
  o.min_grazing_cos = 0.1;
  o.convergence_px = 0.05;
  o.max_iters = 5;
  o.resolution = 24;
  o.robust_iters = 3;
  o.search_resolution_multiplier = 1.0f;
  o.basis_max_views = 8;
  o.sampler = patch::normal_refine::Sampler::BilinearMip;
  o.search_strategy = patch::keypoint_localize::SearchStrategy::PlusDescent;
  o.basis_pick = patch::keypoint_localize::BasisPick::TopScore;
  o.basis_force_track_views = true;
  return o;
}

// Window, sigma, resolution, robust iterations and sampler are not set here, because
// add_image_to_tracks copies them from the localize options.
KeypointRefineOptions default_refine_options() {
  KeypointRefineOptions o;
  o.max_outer_sweeps = 1;
  o.outer_convergence_px = 0.005;
  o.max_gn_steps = 10;
  o.convergence_px = 0.01;
  o.max_offset_px = 2.0;
  o.consensus_refresh = patch::keypoint_subpixel::ConsensusRefresh::PerSweep;
  o.render_bitmaps = false;
  o.line_search_shrink = 0.5;
  o.line_search_tries = 8;
  return o;
}

// Counts refusals in order of first appearance: NoPeak, TooFar, NoPeak gives NoPeak 2, then TooFar
// 1.
std::vector<std::pair<Refusal, std::size_t>> AddImageToTracksReport::refusal_counts() const {
  std::vector<std::pair<Refusal, std::size_t>> out;
  std::array<std::size_t, kRefusalCount> slot{};
  // kRefusalCount marks a reason not seen yet. It cannot be mistaken for a position in out, which
  // holds at most one entry per reason.
  slot.fill(kRefusalCount);
  for (const auto& c : candidates) {
    if (!c.refusal) continue;
    const auto code = static_cast<std::size_t>(*c.refusal);
    if (slot[code] == kRefusalCount) {
      slot[code] = out.size();
      out.emplace_back(*c.refusal, 0);
    }
    ++out[slot[code]].second;
  }
  return out;
}

std::string AddImageToTracksError::message() const {
  switch (kind) {
    case Kind::ImageOutOfRange:
      return fmt::format("image {} is not one of this reconstruction's {} images", image, image_count);
    case Kind::NoPose:
      return fmt::format("image {} has no pose to project into", image);
    case Kind::TooFewPhotographs:
      return fmt::format("{} images were supplied and the reconstruction has {}", supplied, image_count);
    case Kind::NoPhotograph:
      return fmt::format("image {}'s own photograph was not supplied", image);
    case Kind::SiftFeatureIndexes:
      return "this reconstruction's observations are .sift feature indexes, and an added observation has no "
             "feature to name; convert it to embedded patches first";
    case Kind::NoPatchFrames:
      return "adding an image to tracks needs a patch frame per point, and this reconstruction carries none";
    case Kind::Cancelled:
      return "the call was cancelled before it had an answer";
    // The one kind whose wording is carried in the error itself, as returned by unusable_camera.
    case Kind::UnusableCamera:
      return text;
  }
  return {};
}

// Takes one point through patch, projection, viewing angle, references, search, refinement and
// scoring, stopping at the first refusal. The report keeps whatever was filled in up to then. It
// writes only to local values, which lets the caller run it for many points at once.
CandidateReport Context::measure(std::uint32_t point) const {
  using namespace g::vec_ops;
  CandidateReport c;
  c.point = point;
  const auto& ps = reconstruction.point_set;
  const auto refuse = [&](Refusal r) {
    c.refusal = r;
    return c;
  };

  // Patch.
  const float* uh = &ps.patch_u_halfvec_xyz->values[std::size_t{point} * 3];
  const float* vh = &ps.patch_v_halfvec_xyz->values[std::size_t{point} * 3];
  const Vec3 u{uh[0], uh[1], uh[2]}, v{vh[0], vh[1], vh[2]};
  const double u2 = g::dot(u, u), v2 = g::dot(v, v);
  // Written as a negated test so that NaN half-vectors are refused along with zero ones.
  if (!(u2 > 0.0 && v2 > 0.0)) return refuse(Refusal::NoPatch);
  const auto& pos = ps.points[point].position_xyzw;
  OrientedPatch patch;
  patch.center = {pos[0], pos[1], pos[2]};
  // Splits each half-vector into length and direction: (0.03, 0, 0.04) gives the extent 0.05 and
  // the axis (0.6, 0, 0.8).
  patch.half_extent = {std::sqrt(u2), std::sqrt(v2)};
  patch.u_axis = (1.0 / patch.half_extent[0]) * u;
  patch.v_axis = (1.0 / patch.half_extent[1]) * v;
  // Points at infinity keep w = 0 and skip the grazing and facing tests below, which need a
  // position to measure from.
  patch.w = pos[3] == 0.0 ? 0.0 : 1.0;

  // Projection.
  const ProjectedImage& target = *views[image];
  const auto px = target.camera.project_homogeneous(target.cam_from_world, patch.center, patch.w);
  // The far borders are exclusive, and the negated form also refuses NaN coordinates.
  if (!px || !((*px)[0] >= 0.0 && (*px)[0] < target.camera.width && (*px)[1] >= 0.0 &&
               (*px)[1] < target.camera.height))
    return refuse(Refusal::NotInFrame);
  c.projection = std::array<double, 2>{(*px)[0], (*px)[1]};

  const auto track = reconstruction.observations_for_point(point);
  if (patch.w != 0.0) {
    const Vec3 n = patch.normal();
    const Vec3& camera = centers[image];
    const Vec3 d = patch.center - camera;
    const double len = g::norm(d);
    // The absolute cosine between normal and viewing ray, so both sides of the patch pass: normal
    // (0, 0, 1) and ray (3, 0, 4) give 4/5 = 0.8. A camera practically on the point has no ray
    // direction and scores 0.
    const double grazing = len > 1e-12 ? std::abs(g::dot(n, d)) / len : 0.0;
    if (localize.min_grazing_cos > grazing) return refuse(Refusal::Grazing);
    if (options.require_facing) {
      // The track's cameras vote on which side of the patch is the front. Three in front and one
      // behind give s = 2, so the new camera must be in front too; a tie skips the test. A NaN
      // centre makes s NaN, and the negated comparison then refuses.
      double s = 0.0;
      for (const auto& o : track) s += sign_of(g::dot(n, centers[o.image_index] - patch.center));
      if (s != 0.0 && !(sign_of(g::dot(n, camera - patch.center)) == sign_of(s)))
        return refuse(Refusal::BackFacing);
    }
  }

  // References: the target is view 0, the observing views follow in track order.
  const auto& keypoints = embedded(reconstruction).keypoints_xy.values;
  const std::size_t first_row = ps.observation_offsets[point];
  // images and ref_keypoints run parallel to list without its first entry, so view k belongs to
  // images[k − 1]. If a track sees images 4, 7 and 9 and 7 has no view, list holds the target, 4
  // and 9, and reference 2 maps to image 9.
  std::vector<ProjectedImage> list;
  std::vector<std::uint32_t> images;
  std::vector<std::uint32_t> refs;
  std::vector<std::array<double, 2>> ref_keypoints;
  list.reserve(track.size() + 1);
  list.push_back(target);
  for (std::size_t j = 0; j < track.size(); ++j) {
    const std::uint32_t im = track[j].image_index;
    if (im >= views.size() || !views[im]) continue;
    // Counts from the track position j, not from the views kept so far, because skipped
    // observations still occupy a keypoint row.
    const std::size_t row = first_row + j;
    refs.push_back(static_cast<std::uint32_t>(list.size()));
    list.push_back(*views[im]);
    images.push_back(im);
    ref_keypoints.push_back({keypoints[2 * row], keypoints[2 * row + 1]});
  }

  auto consensus = ReferenceConsensus::build(patch, list, refs, ref_keypoints, localize);
  if (!consensus) return refuse(Refusal::TooFewReferences);
  // Follows the order of consensus->references, since refinement receives the two lists side by
  // side.
  std::vector<std::array<double, 2>> member_keypoints;
  for (std::uint32_t k : consensus->references) {
    c.references.push_back(images[k - 1]);
    member_keypoints.push_back(ref_keypoints[k - 1]);
  }
  c.reference_loo_zncc = consensus->loo_zncc;
  c.reference_pair_zncc = consensus->gram;
  // Replaces the search template after the reference scores have been recorded, so the bars still
  // come from the photographs. With R = 24 a bitmap takes 24·24·4 = 2304 bytes, and point 3 starts
  // at byte 6912.
  if (bitmaps != nullptr) {
    const std::size_t r = bitmaps->shape[1];
    const std::size_t size = r * r * 4;
    consensus->use_bitmap_template(std::span(bitmaps->values).subspan(std::size_t{point} * size, size), 4);
  }

  // Search.
  const auto searched = consensus->search(patch, target, c.projection, options.ascend_on_edge, localize);
  if (!searched || std::isnan(searched->predicted[0])) return refuse(Refusal::NoPeak);
  // Recorded before the gates below, so that a refused candidate still reports what the search
  // found.
  c.zncc_self_similarity_radius = searched->self_similarity_radius;
  c.peak_zncc = searched->score;
  if (searched->found) c.search_keypoint = searched->keypoint;
  const double bar = localize.max_member_zncc_self_similarity_radius;
  // A limit that is zero, negative or not finite switches this gate off. When it is on, a NaN
  // radius is refused. It precedes the test for a found peak, so Unlocalizable is the reason given
  // when both apply.
  if (std::isfinite(bar) && bar > 0.0 && !(c.zncc_self_similarity_radius <= bar))
    return refuse(Refusal::Unlocalizable);
  if (!searched->found) return refuse(Refusal::NoPeak);
  if (searched->on_edge) return refuse(Refusal::PeakAtEdge);

  // Keypoint.
  std::array<double, 2> keypoint = searched->keypoint;
  if (options.subpixel) {
    // Refinement is optional: if it yields nothing, the keypoint from the search stands. The 0
    // names the target's place in list.
    if (const auto refined = patch::keypoint_subpixel::refine_view_against_references(
            patch, list, consensus->references, member_keypoints, 0, keypoint, refine))
      keypoint = *refined;
  }
  c.keypoint = keypoint;
  // Measured from the projection of the point, so it tells how far pose and photograph disagree;
  // the position gate judges this value.
  c.offset_px = std::hypot(keypoint[0] - (*px)[0], keypoint[1] - (*px)[1]);

  // Score.
  auto scored = consensus->score(patch, target, keypoint, localize);
  if (!scored) return refuse(Refusal::Unscorable);
  c.pair_zncc = std::move(scored->first);
  c.zncc = scored->second;
  return c;
}

// Keeps keypoints in this image at least separation_px apart, in favour of the higher score. With
// a separation of 1 and candidates at x = 10.0, 10.6 and 11.2 in falling score, the second is
// refused and the third kept, because a refused keypoint takes up no room.
void separate(std::span<const TrackObservation> observations, std::uint32_t image,
              std::span<const float> keypoints_xy, std::vector<CandidateReport>& candidates,
              double separation_px) {
  const double s = separation_px;
  // Zero, negative and NaN separations switch the step off, which also keeps cell_of from dividing
  // by zero.
  if (!(s > 0.0)) return;
  struct KeyHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const {
      // The hexadecimal constant exceeds the signed 64-bit range and is therefore unsigned, so the
      // product wraps around instead of overflowing a signed type.
      return std::hash<std::int64_t>{}(k.first * 0x9E3779B97F4A7C15ll ^ k.second);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::array<double, 2>>, KeyHash> grid;
  const auto put = [&](const std::array<double, 2>& p) {
    grid[{cell_of(p[0], s), cell_of(p[1], s)}].push_back(p);
  };
  // Keypoints the image already has enter the grid first, so they block new ones whatever the
  // scores.
  for (std::size_t row = 0; row < observations.size(); ++row) {
    if (observations[row].image_index != image) continue;
    const std::array<double, 2> p{keypoints_xy[2 * row], keypoints_xy[2 * row + 1]};
    if (std::isfinite(p[0]) && std::isfinite(p[1])) put(p);
  }
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!candidates[i].refusal && candidates[i].keypoint) order.push_back(i);
  // The stable sort leaves equal scores in candidate order, which makes the outcome repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return candidates[a].zncc > candidates[b].zncc; });
  for (std::size_t i : order) {
    const auto p = *candidates[i].keypoint;
    const std::int64_t cx = cell_of(p[0], s), cy = cell_of(p[1], s);
    bool crowded = false;
    // Cells are s wide, so anything closer than s lies in the same or an adjoining cell. With s =
    // 2, x = 3.9 falls in cell 1 and x = 4.1 in cell 2; looking only in the own cell would miss a
    // neighbour 0.2 away. A distance of exactly s is allowed.
    for (std::int64_t dy = -1; dy <= 1 && !crowded; ++dy)
      for (std::int64_t dx = -1; dx <= 1 && !crowded; ++dx) {
        const auto it = grid.find({cx + dx, cy + dy});
        if (it == grid.end()) continue;
        for (const auto& q : it->second)
          if (std::hypot(q[0] - p[0], q[1] - p[1]) < s) {
            crowded = true;
            break;
          }
      }
    if (crowded)
      candidates[i].refusal = Refusal::SharedKeypoint;
    else
      put(p);
  }
}

// Merges the new rows into a copy in one pass over the points. inserts must be in ascending point
// order with at most one per point, and the rows of a track must be sorted by image index, an
// order the result keeps.
ZuvoReconstruction insert_observations(const ZuvoReconstruction& reconstruction, std::uint32_t image,
                                       std::span<const ObservationInsert> inserts) {
  ZuvoReconstruction out = reconstruction.clone_for_edit();
  if (inserts.empty()) return out;
  const auto& ps = reconstruction.point_set;
  const std::size_t total = ps.observations.size() + inserts.size();
  const auto& old_keypoints = embedded(reconstruction).keypoints_xy.values;
  // Null when the reconstruction has no confidence column; the result then has none either.
  const auto* old_confidence = ps.observation_confidence ? &*ps.observation_confidence : nullptr;

  std::vector<TrackObservation> observations;
  std::vector<float> keypoints;
  std::vector<std::uint8_t> confidence;
  observations.reserve(total);
  keypoints.reserve(2 * total);
  if (old_confidence) confidence.reserve(total);
  auto counts = ps.observation_counts;
  // Copies the parallel columns together, so that observation, keypoint and confidence stay on the
  // same row.
  const auto copy_row = [&](std::size_t row) {
    observations.push_back(ps.observations[row]);
    keypoints.push_back(old_keypoints[2 * row]);
    keypoints.push_back(old_keypoints[2 * row + 1]);
    if (old_confidence) confidence.push_back((*old_confidence)[row]);
  };
  std::size_t next = 0;
  for (std::uint32_t p = 0; p < reconstruction.point_count(); ++p) {
    const std::size_t begin = ps.observation_offsets[p], end = ps.observation_offsets[p + 1];
    if (next < inserts.size() && inserts[next].point == p) {
      const ObservationInsert& in = inserts[next++];
      std::size_t row = begin;
      // Copies the rows of lower images first: adding image 7 to a track of 2, 5, 9 gives 2, 5, 7,
      // 9. An equal index enters the loop on purpose, so that the check catches a repeated
      // observation.
      for (; row < end && ps.observations[row].image_index <= image; ++row) {
        ORVANE_CHECK(ps.observations[row].image_index != image,
                     "insert_observations: the image already observes the point");
        copy_row(row);
      }
      observations.push_back({image, p});
      keypoints.push_back(static_cast<float>(in.keypoint[0]));
      keypoints.push_back(static_cast<float>(in.keypoint[1]));
      if (old_confidence) confidence.push_back(confidence_of(in.zncc));
      for (; row < end; ++row) copy_row(row);
      ++counts[p];
    } else {
      for (std::size_t row = begin; row < end; ++row) copy_row(row);
    }
  }
  // Points are visited once in rising order, so an insert that is out of range, repeated or out of
  // order is never matched and holds up all those after it. The count then falls short.
  ORVANE_CHECK(next == inserts.size(), "insert_observations: an insert names no point or is out of order");

  auto& ops = out.point_set;
  ops.observations = std::move(observations);
  auto& e = std::get<EmbeddedPatches>(ops.observation_source);
  e.keypoints_xy = NdArray<float>({total, 2}, std::move(keypoints));
  if (old_confidence) ops.observation_confidence = std::move(confidence);
  ops.observation_counts = std::move(counts);
  out.metadata.observation_count = static_cast<std::uint32_t>(total);
  // Called once the new columns, counts and total are in place; observation_offsets is not written
  // by this function.
  out.rebuild_derived_fields();
  return out;
}

std::expected<std::pair<ZuvoReconstruction, AddImageToTracksReport>, AddImageToTracksError>
add_image_to_tracks(const ZuvoReconstruction& reconstruction, std::size_t image,
                    std::span<const ImageU8Pyramid* const> photographs,
                    const AddImageToTracksOptions& options, const orvane_progress::Progress& progress) {
  using Kind = AddImageToTracksError::Kind;
  const std::size_t n_images = reconstruction.image_count();
  const auto fail = [&](Kind k) {
    return std::unexpected(AddImageToTracksError{k, image, n_images, photographs.size(), {}});
  };
  // The order of these tests matters: the image index and the number of photographs must be known
  // good before either is used to index.
  if (image >= n_images) return fail(Kind::ImageOutOfRange);
  if (photographs.size() < n_images) return fail(Kind::TooFewPhotographs);
  const auto& table = reconstruction.image_table;
  if (!finite_pose(table.images[image])) return fail(Kind::NoPose);
  // Only the target's photograph is required. Another image may pass null and then simply cannot
  // serve as a reference.
  if (photographs[image] == nullptr) return fail(Kind::NoPhotograph);
  const auto& ps = reconstruction.point_set;
  if (!std::holds_alternative<EmbeddedPatches>(ps.observation_source)) return fail(Kind::SiftFeatureIndexes);
  if (!ps.patch_u_halfvec_xyz || !ps.patch_v_halfvec_xyz) return fail(Kind::NoPatchFrames);
  if (auto refusal = table.unusable_camera())
    return std::unexpected(
        AddImageToTracksError{Kind::UnusableCamera, image, n_images, photographs.size(), std::move(*refusal)});
  if (progress.is_cancelled()) return fail(Kind::Cancelled);
  const auto target = static_cast<std::uint32_t>(image);

  // Preparation.
  Context ctx{reconstruction, target, {}, {}, {}, options, options.localize, options.refine, nullptr};
  ctx.poses.reserve(n_images);
  ctx.centers.reserve(n_images);
  for (const auto& im : table.images) {
    const auto& q = im.quaternion_wxyz;
    // A zero quaternion divides to NaN here. Its entry is still pushed so that poses and centers
    // stay indexed by image number, and finite_pose denies that image a view below.
    const double qn = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    ctx.poses.push_back(g::RigidTransform::from_wxyz_translation({q[0] / qn, q[1] / qn, q[2] / qn, q[3] / qn},
                                                                 im.translation_xyz));
    ctx.centers.push_back(ctx.poses.back().inverse_translation_origin());
  }
  // An empty optional keeps the index aligned for images that cannot be sampled; measure passes
  // over them as references.
  ctx.views.reserve(n_images);
  for (std::size_t i = 0; i < n_images; ++i) {
    const auto& im = table.images[i];
    if (photographs[i] != nullptr && finite_pose(im) && im.camera_index < table.cameras.size())
      ctx.views.emplace_back(ProjectedImage{table.cameras[im.camera_index], ctx.poses[i], *photographs[i]});
    else
      ctx.views.emplace_back(std::nullopt);
  }
  // Only a column shaped (P, R, R, 4) whose bytes fill that shape can stand in for the templates.
  const auto* b = ps.patch_bitmaps_y_x_rgba.get();
  if (options.template_ == PatchTemplate::StoredBitmap && b != nullptr && b->shape.size() == 4 &&
      b->shape[0] == ps.points.size() && b->shape[1] == b->shape[2] && b->shape[1] >= 2 && b->shape[3] == 4 &&
      b->shape_element_count() == std::optional<std::size_t>(b->values.size()) &&
      b->shape[1] <= std::numeric_limits<std::uint32_t>::max()) {
    ctx.bitmaps = b;
    // measure takes the bitmap side from the shape, so the sampling grid has to use the same
    // resolution. If any condition above fails, the template built from the references is used
    // without an error.
    ctx.localize.resolution = static_cast<std::uint32_t>(ctx.bitmaps->shape[1]);
  }
  ctx.localize.search_resolution_multiplier = 1.0f;
  // Copied after the resolution may have changed, so that search and refinement sample the patch
  // with the same window and grid.
  ctx.refine.window = ctx.localize.window;
  ctx.refine.window_sigma = ctx.localize.window_sigma;
  ctx.refine.resolution = ctx.localize.resolution;
  ctx.refine.robust_iters = ctx.localize.robust_iters;
  ctx.refine.sampler = ctx.localize.sampler;

  // Collected in rising point order, which the reports inherit and insert_observations depends on.
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t p = 0; p < reconstruction.point_count(); ++p) {
    const auto track = reconstruction.observations_for_point(p);
    if (std::none_of(track.begin(), track.end(),
                     [&](const TrackObservation& o) { return o.image_index == target; }))
      candidates.push_back(p);
  }

  AddImageToTracksReport report;
  report.image = image;
  // Sized before the parallel loop, so each task writes only its own element and no lock is
  // needed.
  report.candidates.resize(candidates.size());
  {
    auto phase = progress.phase("measure candidates");
    const orvane_progress::Progress& child = phase.child();
    const std::size_t n = candidates.size();
    // Reports progress about every hundredth of the work: 250 candidates give a step of 2, fewer
    // than 200 a step of 1. The last one is reported in any case.
    const std::size_t step = std::max<std::size_t>(1, n / 100);
    std::atomic<std::size_t> done{0};
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      if (child.is_cancelled()) return;
      report.candidates[i] = ctx.measure(candidates[i]);
      const std::size_t k = done.fetch_add(1, std::memory_order_relaxed) + 1;
      if (k % step == 0 || k == n) child.count(k, n, "points");
    });
  }
  // Tasks skipped after a cancellation leave default reports behind, so the list must not be
  // judged in that case.
  if (progress.is_cancelled()) return fail(Kind::Cancelled);
  auto& list = report.candidates;

  // Judging.
  double pooled = kNaN;
  const BasisStatistic* pooled_basis = nullptr;
  if (const auto* r = std::get_if<PooledBasis>(&options.rule)) pooled_basis = &r->basis;
  if (const auto* r = std::get_if<PooledOrTrack>(&options.rule)) pooled_basis = &r->pooled;
  if (pooled_basis) {
    std::vector<double> all;
    // Pools the reference scores, not the candidates' own, and does so before any bar is applied,
    // so only refusals from measuring reduce the pool.
    for (const auto& c : list)
      if (!c.refusal) all.insert(all.end(), c.reference_loo_zncc.begin(), c.reference_loo_zncc.end());
    pooled = pooled_basis->bar(all);
    report.pooled_bar = pooled;
  }
  const bool fixed = std::holds_alternative<Fixed>(options.rule);
  for (auto& c : list) {
    if (c.refusal) continue;
    if (fixed) {
      c.judged = c.zncc;
      c.bar = options.min_zncc;
    } else if (std::holds_alternative<PooledBasis>(options.rule)) {
      c.judged = c.zncc;
      c.bar = pooled;
    } else if (const auto* t = std::get_if<TrackBasis>(&options.rule)) {
      std::tie(c.judged, c.bar) = track_bar(c, t->basis, t->pair_factor, t->pair_statistic);
    } else {
      const auto& pt = std::get<PooledOrTrack>(options.rule);
      // Reaching the pooled bar is enough; otherwise the track's own rule decides. With a pooled
      // bar of 0.7, a score of 0.75 passes it and 0.65 goes to the track rule. A NaN pooled bar
      // sends every candidate there.
      if (c.zncc >= pooled) {
        c.judged = c.zncc;
        c.bar = pooled;
      } else {
        std::tie(c.judged, c.bar) = track_bar(c, pt.track, pt.pair_factor, pt.pair_statistic);
      }
    }
    // An extra floor on zncc for the rules other than Fixed, which already uses min_zncc as its
    // bar. It applies even where the judged value is a pair statistic.
    if (!fixed && options.min_zncc > 0.0 && !(c.zncc >= options.min_zncc))
      c.refusal = Refusal::BelowFloor;
    else if (!(c.bar <= c.judged))
      c.refusal = Refusal::BelowBar;
  }

  // Position gate.
  std::optional<double> bound;
  if (const auto* m = std::get_if<position_gate::MaxPx>(&options.position_gate)) {
    bound = m->bound;
  } else if (const auto* m = std::get_if<position_gate::ImageMad>(&options.position_gate)) {
    std::vector<double> offsets;
    for (const auto& c : list)
      if (!c.refusal) offsets.push_back(c.offset_px);
    // With fewer than three surviving offsets no bound is set and the gate lets all of them
    // through.
    if (offsets.size() >= 3) {
      // The negated k turns the helper into median plus k MADs: offsets {0.5, 1.0, 1.5} with k = 3
      // give 1.0 + 3·1.4826·0.5 ≈ 3.22 px. The floor then keeps closely agreeing offsets from
      // producing a bound that is too tight.
      double b = median_minus_k_mad(offsets, -m->k);
      if (!std::isnan(m->floor_px) && b < m->floor_px) b = m->floor_px;
      bound = b;
    }
  }
  if (bound) {
    for (auto& c : list)
      if (!c.refusal && (std::isnan(c.offset_px) || c.offset_px > *bound)) c.refusal = Refusal::TooFar;
    report.position_bound_px = bound;
  }

  // Comes last, so that a candidate refused by a bar or by the position gate cannot take the place
  // of an acceptable one.
  separate(ps.observations, target, embedded(reconstruction).keypoints_xy.values, list,
           options.min_keypoint_separation_px);

  // Still in rising point order, as the merge requires; measure has set the keypoint of each
  // candidate without a refusal.
  std::vector<ObservationInsert> inserts;
  for (const auto& c : list)
    if (!c.refusal) inserts.push_back({c.point, *c.keypoint, c.zncc});
  ZuvoReconstruction next = [&] {
    auto phase = progress.phase("write back");
    return insert_observations(reconstruction, target, inserts);
  }();

  report.accepted = inserts.size();
  report.observations_before = reconstruction.observation_count();
  report.observations_after = next.observation_count();
  progress.message(false, "{} of {} candidate points added to image {}", report.accepted, candidates.size(),
                   image);
  return std::pair{std::move(next), std::move(report)};
}

}  // namespace orvane_core::edit::add_image_to_tracks
