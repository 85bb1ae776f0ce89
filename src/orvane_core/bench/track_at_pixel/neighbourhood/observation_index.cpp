/*
 * Indexes a reconstruction's keypoints by image and finds the observed points near a pixel, with
 * depth, surface normal and footprint for each. The constructor gathers positions per image in one
 * pass over the live points, and the search tree of an image is built when near first asks for it.
 * Point data is looked up in the reconstruction at query time through a stored pointer, so the
 * reconstruction must outlive the index.
 */
#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::bench::track_at_pixel::neighbourhood {

namespace rc = orvane_core::reconstruction;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<Vec3> half_vector(const std::optional<rc::NdArray<float>>& column, std::size_t row) {
  // Row r needs 3 * (r + 1) values, so row 4 needs 15; a missing or short column gives no vector
  // rather than a read past the end.
  if (!column || row >= column->rows() || column->values.size() < 3 * (row + 1)) return std::nullopt;
  const float* v = column->values.data() + 3 * row;
  return Vec3{v[0], v[1], v[2]};
}

}  // namespace

ObservationIndex::ObservationIndex(const rc::EditedReconstruction& reconstruction)
    : reconstruction_(&reconstruction), images_(reconstruction.base().image_count()) {
  const std::size_t n_images = images_.size();
  // The last point that claimed each image, so that a point is indexed once per image.
  std::vector<std::uint64_t> claimed(n_images, std::numeric_limits<std::uint64_t>::max());
  for (const std::uint32_t i : reconstruction.live_indexes()) {
    const auto view = reconstruction.point(i);
    // Points without inline keypoints are passed over here, and the unchecked *kp below relies on
    // that.
    if (!view || rc::inline_keypoints(view->set().observation_source) == nullptr) continue;
    const auto observations = view->observations();
    for (std::size_t k = 0; k < observations.size(); ++k) {
      const std::uint32_t image = observations[k].image_index;
      // A second observation of the point in the same image is skipped, so the first keypoint
      // counts. The start value of claimed lies outside the 32-bit range and cannot equal a point
      // index.
      if (image >= n_images || claimed[image] == i) continue;
      claimed[image] = i;
      const auto kp = view->keypoint_xy(k);
      ImageObservations& slot = images_[image];
      slot.points.push_back(i);
      // Two values per entry of points: entry h has its pixel at 2h and 2h + 1, which near relies
      // on.
      slot.positions.push_back(static_cast<double>((*kp)[0]));
      slot.positions.push_back(static_cast<double>((*kp)[1]));
    }
  }
}

std::vector<NearbyObservation> ObservationIndex::near(std::uint32_t image, const Vec2& pixel,
                                                      const ViewCamera& view, double radius_px) const {
  std::vector<NearbyObservation> rows;
  if (image >= images_.size()) return rows;
  const ImageObservations& slot = images_[image];
  // The built flag is separate from the tree so that an image without points, which gets no tree,
  // is also settled after its first query.
  if (!slot.built) {
    if (!slot.points.empty()) slot.tree.emplace(slot.positions, slot.points.size());
    slot.built = true;
  }
  if (!slot.tree) return rows;
  const auto hits = slot.tree->within_radius(pixel, 1, radius_px);
  for (const std::uint32_t h : hits.indices) {
    const std::uint32_t point = slot.points[h];
    const auto p = reconstruction_->point(point);
    if (!p) continue;
    NearbyObservation row;
    row.point = point;
    row.pixel = {slot.positions[2 * h], slot.positions[2 * h + 1]};
    const double dx = row.pixel[0] - pixel[0], dy = row.pixel[1] - pixel[1];
    row.distance_px = std::sqrt(dx * dx + dy * dy);
    const auto& xyzw = p->point().position_xyzw;
    const Vec3 xyz{xyzw[0], xyzw[1], xyzw[2]};
    // With w = 0 the coordinates are a direction and have no depth, so depth stays unset.
    row.at_infinity = xyzw[3] == 0.0;
    const double z = -view.depth_of(xyz);
    if (!row.at_infinity) row.depth = -z;
    const auto u = half_vector(p->set().patch_u_halfvec_xyz, p->row());
    const auto v = half_vector(p->set().patch_v_halfvec_xyz, p->row());
    if (u && v) {
      const Vec3 n = orvane_core_base::geometry::cross(*u, *v);
      const double n2 = orvane_core_base::geometry::dot(n, n);
      // Parallel or zero half vectors span no plane; the normal then stays unset, which also
      // avoids a division by zero.
      if (n2 > 0.0) {
        const double len = std::sqrt(n2);
        row.normal = {n[0] / len, n[1] / len, n[2] / len};
      }
      // The extent comes from u alone and is set even when there is no normal.
      row.half_extent = orvane_core_base::geometry::norm(*u);
    }
    // The footprint is the extent projected at the point's depth: 0.02 at depth 4 with a focal
    // length of 1000 px gives 5 px. z is the negated depth, so z < 0 means in front of the camera;
    // otherwise the footprint is NaN. Testing at_infinity first ensures that depth is set when it
    // is read.
    row.half_px = !row.at_infinity && z < 0.0 ? row.half_extent * view.mean_focal_px / *row.depth : kNaN;
    rows.push_back(row);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const NearbyObservation& a, const NearbyObservation& b) {
    return orvane_core_base::numeric::total_order_less(a.distance_px, b.distance_px);
  });
  return rows;
}

// Unlike the index, this keeps repeated observations in one image and includes the image a query
// started from, so callers filter for themselves.
std::vector<std::pair<std::uint32_t, Vec2>> ObservationIndex::point_observations(std::uint32_t point) const {
  std::vector<std::pair<std::uint32_t, Vec2>> out;
  const auto p = reconstruction_->point(point);
  if (!p || rc::inline_keypoints(p->set().observation_source) == nullptr) return out;
  const auto observations = p->observations();
  out.reserve(observations.size());
  for (std::size_t k = 0; k < observations.size(); ++k) {
    const auto kp = p->keypoint_xy(k);
    out.emplace_back(observations[k].image_index,
                     Vec2{static_cast<double>((*kp)[0]), static_cast<double>((*kp)[1])});
  }
  return out;
}

// Returns x, y and z as stored without looking at w, so for a point at infinity the result is a
// direction.
std::optional<Vec3> ObservationIndex::position(std::uint32_t point) const {
  const auto p = reconstruction_->point(point);
  if (!p) return std::nullopt;
  const auto& xyzw = p->point().position_xyzw;
  return Vec3{xyzw[0], xyzw[1], xyzw[2]};
}

}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
