/*
 * Designs a tile rig or rebuilds one from stored numbers, places its tiles in the atlas, and
 * rotates or slices it. create spreads directions over the sphere, measures the widest gap between
 * them and derives the field of view and patch size from it, while from_parts takes those numbers
 * as given and checks them. Both end in a constructor that checks nothing itself, so its callers
 * must hand it consistent values. Directions, bases and index points share the tile number, and a
 * change of directions must renew the index and drop the nearest-tile cache. Atlas sizes and
 * origins are worked out on demand from the tile count, columns and patch size.
 */
#include "orvane_core/spherical/tile_rig.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::spherical::tile_rig {

namespace {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::norm;
using orvane_core_base::readable::Readable;

// Probes are the same for every unseeded rig; a seeded rig offsets its own seed by this.
constexpr std::uint64_t kProbeSeed = 12648430u;
constexpr std::size_t kProbeCount = 50000;

// Converting a double outside the target's range is undefined, so both ends are clamped first. The
// negated test also sends NaN to 0. Fractions are cut off, which is why callers round up
// beforehand.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

bool tile_finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Ten tiles get 4 columns, since √10 ≈ 3.16. The floor of 1 matters for an empty subset, because
// atlas_rows divides by the column count.
std::uint32_t default_cols(std::size_t n) {
  return std::max<std::uint32_t>(1, saturate_u32(std::ceil(std::sqrt(static_cast<double>(n)))));
}

SphericalTileRigError error(SphericalTileRigError::Kind kind) { return SphericalTileRigError{kind, {}}; }
SphericalTileRigError bad_rig(std::string sentence) {
  return SphericalTileRigError{SphericalTileRigError::Kind::InvalidParts, std::move(sentence)};
}

// Beyond π/2 the tile camera's focal length is negative and the tiles see nothing sensible.
bool half_fov_too_wide(double h) { return !(h < std::numbers::pi / 2.0); }

// e_up comes out as minus the part of a that is perpendicular to d, and the pair satisfies e_right
// × e_up = −d. For d = (0, 0, −1), a is the y axis, r = (−1, 0, 0) and u = (0, −1, 0), whose cross
// product is (0, 0, 1).
TileBasis basis_for(const Vec3& d) {
  // A reference nearly parallel to d would make the cross product vanish and the division below
  // blow up. Switching axis at 0.95 keeps its length above about 0.31 for a unit d.
  const Vec3 a = std::abs(d[1]) > 0.95 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
  const Vec3 ad = cross(a, d);
  const Vec3 r = (1.0 / norm(ad)) * ad;
  const Vec3 rd = cross(r, d);
  const Vec3 u = (1.0 / norm(rd)) * rd;
  return {r, u};
}

}  // namespace

std::string SphericalTileRigError::message() const {
  switch (kind) {
    case Kind::TooFewTiles:
      return "n must be >= 2";
    case Kind::BadArcPerPixel:
      return "arc_per_pixel must be finite and > 0";
    case Kind::BadOverlapFactor:
      return "overlap_factor must be finite and >= 1.0";
    case Kind::NonFiniteCentre:
      return "centre must contain only finite components";
    case Kind::HalfFovTooWide:
      return "half_fov_rad must be below pi/2; raise n or lower overlap_factor";
    case Kind::InvalidParts:
      return "invalid rig parts: " + sentence;
    case Kind::Cancelled:
      return orvane_progress::Cancelled{}.message();
  }
  return {};
}

spatial::PointCloud<float, 3> index_directions(std::span<const Vec3> directions) {
  std::vector<float> pts;
  pts.reserve(3 * directions.size());
  for (const Vec3& d : directions)
    for (double c : d) pts.push_back(static_cast<float>(c));
  return spatial::PointCloud<float, 3>(pts, directions.size());
}

SphericalTileRig::SphericalTileRig(std::vector<Vec3> directions, std::vector<TileBasis> bases,
                                   spatial::PointCloud<float, 3> index, Vec3 centre, double half_fov_rad,
                                   double nn_angle, double coverage_angle, std::uint32_t patch_size,
                                   std::uint32_t atlas_cols)
    : directions_(std::move(directions)),
      bases_(std::move(bases)),
      direction_index_(std::move(index)),
      centre_(centre),
      half_fov_rad_(half_fov_rad),
      measured_max_nn_angle_(nn_angle),
      measured_max_coverage_angle_(coverage_angle),
      patch_size_(patch_size),
      atlas_cols_(atlas_cols) {}

std::expected<SphericalTileRig, SphericalTileRigError> SphericalTileRig::create(
    const SphericalTileRigParams& p, const orvane_progress::Progress& progress) {
  using K = SphericalTileRigError::Kind;
  if (p.n < 2) return std::unexpected(error(K::TooFewTiles));
  if (!std::isfinite(p.arc_per_pixel) || !(p.arc_per_pixel > 0.0)) return std::unexpected(error(K::BadArcPerPixel));
  if (!std::isfinite(p.overlap_factor) || !(p.overlap_factor >= 1.0))
    return std::unexpected(error(K::BadOverlapFactor));
  if (!tile_finite3(p.centre)) return std::unexpected(error(K::NonFiniteCentre));

  const SphereRelaxParams relax = p.relax.value_or(SphereRelaxParams{});
  const auto relaxed = spatial::sphere_points::evenly_distributed_sphere_points(p.n, relax, progress);
  if (!relaxed) return std::unexpected(error(K::Cancelled));
  const std::vector<float>& points = *relaxed;

  std::vector<Vec3> directions(p.n);
  for (std::size_t i = 0; i < p.n; ++i) {
    // The points are single precision, so they are normalised again in double; from_parts accepts
    // a direction only when its length is within 1e-6 of 1. The index keeps the points as they
    // came.
    const Vec3 v{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
    const double len = norm(v);
    directions[i] = {v[0] / len, v[1] / len, v[2] / len};
  }
  spatial::PointCloud<float, 3> index(points, p.n);

  double nn_angle = 0.0;
  for (float c : index.nearest_neighbor_distances()) {
    // Points on the unit sphere a chord c apart are 2·asin(c / 2) apart in angle: c = 1 gives π/3.
    // The clamp stops a chord rounded past 2 from turning into NaN.
    const double a = 2.0 * std::asin(std::min(1.0, std::max(-1.0, static_cast<double>(c) / 2.0)));
    if (a > nn_angle) nn_angle = a;
  }

  const std::uint64_t probe_seed = relax.seed ? *relax.seed + kProbeSeed : kProbeSeed;
  const std::vector<float> probes = spatial::sphere_points::random_sphere_points(kProbeCount, probe_seed);
  const std::vector<std::uint32_t> nearest = index.nearest(probes, kProbeCount);
  // The widest gap is tracked as a squared chord, which has the same maximum as the angle and
  // needs only one root and one arcsine at the end. Being taken over a finite set of probes, it
  // can fall slightly short of the true gap.
  double max_d2 = 0.0;
  for (std::size_t i = 0; i < kProbeCount; ++i) {
    // An index of n or more is no tile, and using it would read past the directions.
    if (nearest[i] >= p.n) continue;
    const Vec3& d = directions[nearest[i]];
    const double dx = static_cast<double>(probes[3 * i]) - d[0];
    const double dy = static_cast<double>(probes[3 * i + 1]) - d[1];
    const double dz = static_cast<double>(probes[3 * i + 2]) - d[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    if (d2 > max_d2) max_d2 = d2;
  }
  // A largest squared distance of 0.25 is a chord of 0.5 and an angle of about 0.505. With
  // overlap_factor 1.2 the half field of view is about 0.606, and at arc_per_pixel 0.01 the patch
  // needs 121.3 pixels, rounded up to 122.
  const double coverage = 2.0 * std::asin(std::min(1.0, std::sqrt(max_d2) / 2.0));
  const double half_fov = p.overlap_factor * coverage;
  if (half_fov_too_wide(half_fov)) return std::unexpected(error(K::HalfFovTooWide));

  // Rounding up keeps the tile's average angle per pixel no coarser than asked, unless the count
  // saturates.
  const std::uint32_t patch = std::max<std::uint32_t>(5, saturate_u32(std::ceil(2.0 * half_fov / p.arc_per_pixel)));
  const std::uint32_t cols = p.atlas_cols ? std::max<std::uint32_t>(1, *p.atlas_cols) : default_cols(p.n);

  std::vector<TileBasis> bases;
  bases.reserve(p.n);
  for (const Vec3& d : directions) bases.push_back(basis_for(d));

  return SphericalTileRig(std::move(directions), std::move(bases), std::move(index), p.centre, half_fov, nn_angle,
                          coverage, patch, cols);
}

// The checks run from cheap to detailed and each leans on those before it: the lengths must agree
// before bases and directions are read under one index, and directions are verified before the
// bases are compared with them. Nothing is moved out of parts until all checks have passed.
std::expected<SphericalTileRig, SphericalTileRigError> SphericalTileRig::from_parts(SphericalTileRigParts parts) {
  using K = SphericalTileRigError::Kind;
  const std::size_t n = parts.directions.size();
  if (n < 2) return std::unexpected(error(K::TooFewTiles));
  if (parts.bases.size() != n)
    return std::unexpected(bad_rig(fmt::format("directions length {} != bases length {}", n, parts.bases.size())));
  if (!tile_finite3(parts.centre)) return std::unexpected(error(K::NonFiniteCentre));
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& d = parts.directions[i];
    // Must come before the length test: a NaN norm makes that comparison false, so the direction
    // would slip through. The bases are checked in the same order.
    if (!tile_finite3(d)) return std::unexpected(bad_rig(fmt::format("direction {} has a non-finite component", i)));
    const double len = norm(d);
    if (std::abs(len - 1.0) > 1e-6)
      return std::unexpected(bad_rig(fmt::format("direction {} is not unit length (norm {})", i, Readable{len})));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& r = parts.bases[i][0];
    const Vec3& u = parts.bases[i][1];
    if (!tile_finite3(r) || !tile_finite3(u))
      return std::unexpected(bad_rig(fmt::format("basis {} has a non-finite component", i)));
    const double nr = norm(r), nu = norm(u);
    if (std::abs(nr - 1.0) > 1e-6 || std::abs(nu - 1.0) > 1e-6)
      return std::unexpected(bad_rig(
          fmt::format("basis {} axes are not unit length (e_right {}, e_up {})", i, Readable{nr}, Readable{nu})));
    if (std::abs(dot(r, u)) > 1e-6)
      return std::unexpected(bad_rig(fmt::format("basis {} axes e_right and e_up are not orthogonal", i)));
    // The sum is zero when e_right × e_up = −direction. Unit length and orthogonality alone would
    // let a mirrored pair through; with the two axes swapped the sum is twice the direction
    // instead.
    const Vec3 s = cross(r, u) + parts.directions[i];
    if (std::abs(s[0]) > 1e-6 || std::abs(s[1]) > 1e-6 || std::abs(s[2]) > 1e-6)
      return std::unexpected(
          bad_rig(fmt::format("basis {} does not satisfy e_right x e_up == -direction for direction {}", i, i)));
  }
  if (!std::isfinite(parts.half_fov_rad) || !(parts.half_fov_rad > 0.0))
    return std::unexpected(bad_rig("half_fov_rad must be finite and > 0"));
  if (half_fov_too_wide(parts.half_fov_rad)) return std::unexpected(error(K::HalfFovTooWide));
  if (!std::isfinite(parts.measured_max_nn_angle) || !std::isfinite(parts.measured_max_coverage_angle))
    return std::unexpected(bad_rig("measured_* angles must be finite"));
  if (parts.patch_size == 0) return std::unexpected(bad_rig("patch_size must be > 0"));
  // atlas_rows and tile_atlas_origin divide by the column count. Unlike create, which turns 0 into
  // 1, a stored 0 is refused.
  if (parts.atlas_cols == 0) return std::unexpected(bad_rig("atlas_cols must be > 0"));

  spatial::PointCloud<float, 3> index = index_directions(parts.directions);
  return SphericalTileRig(std::move(parts.directions), std::move(parts.bases), std::move(index), parts.centre,
                          parts.half_fov_rad, parts.measured_max_nn_angle, parts.measured_max_coverage_angle,
                          parts.patch_size, parts.atlas_cols);
}

// In the tile's own frame x is right, y is up and the view runs along −z, so (0, 0, −1) maps to
// the tile's direction. The third column equals e_right × e_up, which makes the matrix a proper
// rotation and not a reflection.
Mat3 SphericalTileRig::tile_rotation(std::size_t i) const {
  const Vec3& r = bases_[i][0];
  const Vec3& u = bases_[i][1];
  const Vec3& d = directions_[i];
  return {{{r[0], u[0], -d[0]}, {r[1], u[1], -d[1]}, {r[2], u[2], -d[2]}}};
}

// The half field of view reaches the middle of an edge, so the corners see further. A patch of 100
// with a half angle of π/4 gives f = 50 / tan(π/4) = 50. The limit of π/2 enforced by create and
// from_parts keeps the tangent from turning negative.
CameraIntrinsics SphericalTileRig::tile_camera() const {
  const double p = static_cast<double>(patch_size_);
  const double f = (p / 2.0) / std::tan(half_fov_rad_);
  return CameraIntrinsics{camera::intrinsics::CameraModel::Pinhole{f, f, p / 2.0, p / 2.0}, patch_size_, patch_size_};
}

std::uint32_t SphericalTileRig::atlas_rows() const {
  const std::uint64_t n = directions_.size();
  // Division rounded up, so a partly filled last row counts: 10 tiles in 4 columns give 13 / 4 = 3
  // rows.
  return static_cast<std::uint32_t>((n + atlas_cols_ - 1) / atlas_cols_);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> SphericalTileRig::try_atlas_size() const {
  const std::uint64_t n = directions_.size();
  const std::uint64_t rows = (n + atlas_cols_ - 1) / atlas_cols_;
  // Multiplied in 64 bits so that an oversized side is seen instead of wrapping: 70,000 columns of
  // 70,000 pixels are 4.9 billion, above the 32-bit limit, and yield nothing.
  const std::uint64_t w = static_cast<std::uint64_t>(atlas_cols_) * patch_size_;
  const std::uint64_t h = rows * patch_size_;
  if (w > 4294967295u || h > 4294967295u) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// For callers who already know that the size fits; one that wants to report an error asks
// try_atlas_size or atlas_value_count first, as primary_consensus_atlas does.
std::pair<std::uint32_t, std::uint32_t> SphericalTileRig::atlas_size() const {
  const auto size = try_atlas_size();
  ORVANE_CHECK(size.has_value(), "atlas size does not fit 32 bits");
  return *size;
}

std::optional<std::size_t> SphericalTileRig::atlas_value_count(std::uint32_t channels) const {
  const auto size = try_atlas_size();
  if (!size) return std::nullopt;
  std::size_t wh = 0, whc = 0;
  // The tests stop at the first overflow, so a wrapped product is never multiplied further. The
  // last one bounds the byte count, since a count of floats can fit std::size_t while its storage
  // does not.
  if (__builtin_mul_overflow(static_cast<std::size_t>(size->first), static_cast<std::size_t>(size->second), &wh) ||
      __builtin_mul_overflow(wh, static_cast<std::size_t>(channels), &whc) ||
      whc > std::numeric_limits<std::size_t>::max() / sizeof(float))
    return std::nullopt;
  return whc;
}

// Tiles fill the atlas left to right, then top to bottom. The 32-bit products cannot wrap as long
// as try_atlas_size returns a size.
std::pair<std::uint32_t, std::uint32_t> SphericalTileRig::tile_atlas_origin(std::size_t k) const {
  if (k >= directions_.size()) ::orvane::contract_violation(fmt::format("tile index {} out of range", k).c_str());
  const auto kk = static_cast<std::uint32_t>(k);
  return {(kk % atlas_cols_) * patch_size_, (kk / atlas_cols_) * patch_size_};
}

// The field of view stays, so the same cone is sampled more finely or coarsely, and neither the
// index nor the nearest-tile cache is affected. Atlas size and origins change at once, so an atlas
// made with the old size no longer fits the rig.
void SphericalTileRig::set_patch_size(std::uint32_t p) {
  ORVANE_CHECK(p > 0, "patch_size must be > 0");
  patch_size_ = p;
}

void SphericalTileRig::apply_transform(const Se3Transform& t) {
  const Mat3 r = t.rotation.to_rotation_matrix();
  centre_ = mul(r, centre_) + t.translation;
  // Directions and axes take the rotation alone, as they are not positions. Turning them all by
  // one rotation keeps the angles between tiles, so the measured angles and the field of view
  // still hold.
  for (Vec3& d : directions_) d = mul(r, d);
  for (TileBasis& b : bases_) {
    b[0] = mul(r, b[0]);
    b[1] = mul(r, b[1]);
  }
  direction_index_ = index_directions(directions_);
  // The cache is built from the index, directions and bases, so a kept one would go on choosing
  // tiles by their old orientation. Warp maps made earlier share ownership of the old cache and
  // still read from it.
  nearest_tile_cache_.reset();
}

// Tiles are renumbered from 0 and so move in the atlas: the range 3 to 8 gives 5 tiles in 3
// columns, with the parent's tile 3 as the new tile 0. An empty range is allowed. The angles are
// copied, not measured again, and describe the parent's spread of tiles.
SphericalTileRig SphericalTileRig::tiles_subset(std::size_t start, std::size_t end) const {
  ORVANE_CHECK(start <= end && end <= directions_.size(), "range out of bounds for tiles_subset");
  std::vector<Vec3> dirs(directions_.begin() + static_cast<std::ptrdiff_t>(start),
                         directions_.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<TileBasis> bases(bases_.begin() + static_cast<std::ptrdiff_t>(start),
                               bases_.begin() + static_cast<std::ptrdiff_t>(end));
  spatial::PointCloud<float, 3> index = index_directions(dirs);
  return SphericalTileRig(std::move(dirs), std::move(bases), std::move(index), centre_, half_fov_rad_,
                          measured_max_nn_angle_, measured_max_coverage_angle_, patch_size_, default_cols(end - start));
}

}  // namespace orvane_core::spherical::tile_rig
