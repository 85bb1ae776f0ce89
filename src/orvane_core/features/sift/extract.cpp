/*
 * Finds keypoints by walking the octaves from coarsest to finest, orients and sorts them, and
 * computes descriptors from the same scale space. A cap on the number of features lets the walk
 * stop once finer octaves can only yield keypoints that are too small. A second path takes
 * positions and shapes from the caller, works out the octave and level from the size, and joins
 * the first at the descriptor step. In both, an octave is extended before it is searched or
 * described, and the scale space is recycled last.
 */
#include "orvane_core/features/sift/extract.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "orvane_core/features/sift/blur.hpp"
#include "orvane_core/features/sift/buffer_pool.hpp"
#include "orvane_core/features/sift/detect.hpp"
#include "orvane_core/features/sift/orientation.hpp"
#include "orvane_core/features/sift/sift_math.hpp"
#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core::features::sift {

namespace {

using Clock = std::chrono::steady_clock;

// Descending by partial order, not-a-number counting as equal: −1 when a comes first, 1 when b does.
int desc(float a, float b) { return a > b ? -1 : (a < b ? 1 : 0); }
int asc(float a, float b) { return a < b ? -1 : (a > b ? 1 : 0); }
int asc_i(std::int32_t a, std::int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Best first: size, response descending; octave, level, y, x ascending.
bool localized_before(const LocalizedKeypoint& a, const LocalizedKeypoint& b) {
  // A later key counts only when all earlier ones tie; two keypoints equal in all six come neither
  // before nor after each other, as the standard algorithms demand.
  int c = desc(a.size, b.size);
  if (c == 0) c = desc(a.response, b.response);
  if (c == 0) c = asc_i(a.octave, b.octave);
  if (c == 0) c = asc(a.level, b.level);
  if (c == 0) c = asc(a.y, b.y);
  if (c == 0) c = asc(a.x, b.x);
  return c < 0;
}

// An empty list gives infinity, so in the capped walk a finite bound never reaches it and the
// first octave to overflow the cap is simply trimmed.
float min_size(const std::vector<LocalizedKeypoint>& a) {
  float m = std::numeric_limits<float>::infinity();
  for (const auto& k : a)
    if (!std::isnan(k.size) && k.size < m) m = k.size;
  return m;
}

// Leaves the m best in front in no particular order, which is cheaper than a sort; the final order
// is made later. The early return keeps the pivot position before end().
void keep_best(std::vector<LocalizedKeypoint>& v, std::size_t m) {
  if (v.size() <= m) return;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m), v.end(), localized_before);
  v.resize(m);
}

// Holds size and angle beside the keypoint so that the sort derives them once per keypoint and not
// in each comparison.
struct Keyed {
  SiftKeypoint kp;
  float size, angle;
};

}  // namespace

std::string plain_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  namespace num = orvane_core_base::numeric;
  num::DecimalDigits d;
  d.negative = std::signbit(v);
  if (v == 0.0f) {
    d.digits = "0";
    return num::plain_decimal(d);
  }
  // The fewest significant digits that read back as the same f32.
  for (int p = 1; p <= 9; ++p) {
    // Nine significant digits are enough for any f32, so the loop finds a match. For 12.5, one
    // digit reads back as 10 and two as 12, while 1.25e+01 matches and gives the digits 125 with
    // exponent 1.
    const std::string s = fmt::format("{:.{}e}", std::fabs(static_cast<double>(v)), p - 1);
    if (static_cast<float>(std::strtod(s.c_str(), nullptr)) != std::fabs(v)) continue;
    const auto e = s.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
      if (s[i] != '.') digits.push_back(s[i]);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    d.digits = digits;
    d.exponent = std::atoi(s.c_str() + e + 1);
    break;
  }
  return num::plain_decimal(d);
}

std::string DescribeKeypointsError::message() const {
  if (const auto* o = std::get_if<OutsideImage>(&kind))
    return fmt::format("keypoint {} at ({}, {}) is outside the {}x{} image", o->index, plain_f32(o->x),
                       plain_f32(o->y), o->width, o->height);
  const auto& n = std::get<NonPositiveSize>(kind);
  return fmt::format("keypoint {} has a scale of {}, which is not a positive size", n.index, plain_f32(n.size));
}

SiftKeypoint QueryKeypoint::to_sift_keypoint(const ScaleSpace& ss) const {
  const float s = size_from_shape(affine_shape);
  // Inverts size = unit · σ · 2^(octave + level / L). Taking off 0.5 / L before the floor puts the
  // level in [0.5, L + 0.5): with L = 3, f = 2.1 gives octave 1 and level 3.3, not octave 2 and
  // level 0.3.
  const double f = std::log2(static_cast<double>(s) / (octave_unit(ss.double_image) * ss.sigma));
  const double L = ss.octave_layers;
  const double fo = std::floor(f - 0.5 / L);
  // Limited before the cast, because converting a NaN or out-of-range double to an integer is
  // undefined.
  std::int64_t o = std::isnan(fo) ? 0 : static_cast<std::int64_t>(std::clamp(fo, -2147483648.0, 2147483647.0));
  const std::int64_t last = ss.octaves.empty() ? 0 : static_cast<std::int64_t>(ss.octaves.size()) - 1;
  // Only the octave is clamped; the level takes up the rest. With four octaves and L = 3, f = 6
  // ends in octave 3 at level 9.
  o = std::clamp<std::int64_t>(o, 0, last);
  SiftKeypoint kp;
  kp.affine_shape = affine_shape;
  kp.x = x;
  kp.y = y;
  kp.octave = static_cast<std::int32_t>(o);
  kp.level = static_cast<float>((f - static_cast<double>(o)) * L);
  kp.response = 0.0f;
  return kp;
}

Detection detail::detect_keypoints_rows(const GrayImage& image, const SiftParams& params, std::size_t stripe_rows) {
  const bool timing = SIFT_TIMING.get();
  const auto build_start = Clock::now();
  Detection det;
  det.scale_space = ScaleSpace::build_chain(image, params);
  const double build_ms = elapsed_ms(build_start);
  ScaleSpace& ss = det.scale_space;

  const auto detect_start = Clock::now();
  double orient_ms = 0.0;
  // A holds the localized keypoints kept so far, at most the cap if there is one, and B their
  // oriented forms. Each branch below must update both, or B would contain keypoints that A has
  // dropped.
  std::vector<LocalizedKeypoint> A;
  std::vector<SiftKeypoint> B;
  const std::optional<std::size_t> cap = params.max_num_features;
  const double L = params.octave_layers;
  const double d = octave_unit(params.double_image);
  auto orient = [&](std::span<const LocalizedKeypoint> c) {
    const auto t0 = Clock::now();
    auto out = assign_orientations(ss, c, params.orientation_bins, params.peak_ratio);
    orient_ms += elapsed_ms(t0);
    return out;
  };
  auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };

  std::size_t processed = 0;
  for (std::size_t oi = ss.octaves.size(); oi-- > 0;) {
    // Upper limit for sizes in this octave, at level L + 0.5, with a small margin for rounding.
    // For oi = 2, a unit of 1, σ = 1.6 and L = 3 it is about 6.4 · 2.245 = 14.37. It halves with
    // each finer octave, so a failed comparison ends the walk.
    const float bound = static_cast<float>(std::ldexp(1.0, static_cast<int>(oi)) * d * params.sigma *
                                           std::pow(std::exp2(1.0 / L), L + 0.5) * 1.00001);
    if (cap) {
      const std::size_t m = *cap;
      // Also keeps m - 1 below from wrapping around.
      if (m == 0) break;
      if (B.size() >= m) {
        std::nth_element(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(m - 1), B.end(),
                         [](const SiftKeypoint& a, const SiftKeypoint& b) {
                           return size_from_shape(a.affine_shape) > size_from_shape(b.affine_shape);
                         });
        // The m-th largest oriented size already beats all that is still to come. An equal size
        // does not stop the walk, since the response could still decide the tie.
        if (size_from_shape(B[m - 1].affine_shape) > bound) break;
      }
      // Needed beside the test on B, which can be shorter than A because a keypoint may get no
      // orientation.
      if (A.size() >= m && min_size(A) > bound) break;
    }
    // Extended only now, so octaves after an early stop cost no further blurring; the search needs
    // all L + 3 levels.
    ss.extend_octave(oi);
    std::vector<LocalizedKeypoint> C = detail::detect_octave_rows(ss, params, oi, stripe_rows);
    ++processed;
    if (!cap) {
      append(B, orient(C));
      append(A, C);
      continue;
    }
    const std::size_t m = *cap;
    // Orients the whole of A again, since entries of B have no link back to the keypoints that
    // were just dropped.
    auto merge = [&] {
      append(A, C);
      keep_best(A, m);
      B = orient(A);
    };
    if (A.size() >= m) {
      merge();
    } else if (A.size() + C.size() <= m) {
      append(B, orient(C));
      append(A, C);
    } else if (bound >= min_size(A)) {
      // A new keypoint may be larger than an old one, so both lists must be ranked together.
      merge();
    } else {
      // Nothing in C can displace A, so only the free places are filled and B stays valid. With a
      // cap of 10, 7 in A and 6 in C, the best 3 of C are added.
      keep_best(C, m - A.size());
      append(B, orient(C));
      append(A, C);
    }
  }
  const double detect_ms = elapsed_ms(detect_start) - orient_ms;

  const auto sort_start = Clock::now();
  std::vector<Keyed> keyed;
  keyed.reserve(B.size());
  for (const SiftKeypoint& k : B) keyed.push_back({k, size_from_shape(k.affine_shape), angle_from_shape(k.affine_shape)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    int c = desc(a.size, b.size);
    if (c == 0) c = desc(a.kp.response, b.kp.response);
    if (c == 0) c = asc_i(a.kp.octave, b.kp.octave);
    if (c == 0) c = asc(a.kp.level, b.kp.level);
    if (c == 0) c = asc(a.kp.y, b.kp.y);
    if (c == 0) c = asc(a.kp.x, b.kp.x);
    // Separates the several orientations of one keypoint, which agree in position, octave, level
    // and response.
    if (c == 0) c = asc(a.angle, b.angle);
    return c < 0;
  });
  // One keypoint can yield several orientations, so B may exceed the cap although A does not.
  if (cap && keyed.size() > *cap) keyed.resize(*cap);
  det.keypoints.reserve(keyed.size());
  for (const Keyed& k : keyed) det.keypoints.push_back(k.kp);
  const double sort_ms = elapsed_ms(sort_start);
  if (timing)
    fmt::print(stderr,
               "SIFT_TIMING detect build_ms={:.3f} detect_ms={:.3f} orient_ms={:.3f} sort_ms={:.3f} n_kp={} "
               "octaves={}/{}\n",
               build_ms, detect_ms, orient_ms, sort_ms, det.keypoints.size(), processed, ss.octaves.size());
  return det;
}

Detection detect_keypoints(const GrayImage& image, const SiftParams& params) {
  return detail::detect_keypoints_rows(image, params, STRIPE_ROWS());
}

SiftFeatures extract_sift_partial(const GrayImage& image, const SiftParams& params,
                                  std::optional<std::size_t> max_described) {
  Detection det = detect_keypoints(image, params);
  const std::size_t n = det.keypoints.size();
  const std::size_t k = max_described && *max_described <= n ? *max_described : n;
  const auto start = Clock::now();
  SiftFeatures out;
  // The span points into det.keypoints and the descriptors are read from the scale space, so both
  // are moved away only after this call.
  out.descriptors = compute_descriptors(det.scale_space, std::span(det.keypoints).first(k),
                                        params.descriptor_magnification, params.descriptor_clamp);
  if (SIFT_TIMING.get())
    fmt::print(stderr, "SIFT_TIMING describe describe_ms={:.3f} n_desc={}\n", elapsed_ms(start), k);
  out.keypoints = std::move(det.keypoints);
  recycle(std::move(det.scale_space));
  return out;
}

std::expected<Descriptors, DescribeKeypointsError> describe_keypoints(const GrayImage& image, const SiftParams& params,
                                                                      std::span<const QueryKeypoint> keypoints) {
  if (keypoints.empty()) return Descriptors{};
  // All keypoints are checked before the costly scale space is built. The right and lower edges
  // are exclusive: x = 64 is outside an image 64 wide.
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    const QueryKeypoint& q = keypoints[i];
    const bool inside = std::isfinite(q.x) && std::isfinite(q.y) && q.x >= 0.0f && q.y >= 0.0f &&
                        q.x < static_cast<float>(image.width) && q.y < static_cast<float>(image.height);
    if (!inside)
      return std::unexpected(DescribeKeypointsError{DescribeKeypointsError::OutsideImage{i, q.x, q.y, image.width, image.height}});
    const float s = size_from_shape(q.affine_shape);
    if (!std::isfinite(s) || !(s > 0.0f))
      return std::unexpected(DescribeKeypointsError{DescribeKeypointsError::NonPositiveSize{i, s}});
  }
  ScaleSpace ss = ScaleSpace::build_chain(image, params);
  // A query may fall into any octave, so all of them are completed.
  for (std::size_t o = 0; o < ss.octaves.size(); ++o) ss.extend_octave(o);
  std::vector<SiftKeypoint> kps;
  kps.reserve(keypoints.size());
  for (const QueryKeypoint& q : keypoints) kps.push_back(q.to_sift_keypoint(ss));
  Descriptors out = compute_descriptors(ss, kps, params.descriptor_magnification, params.descriptor_clamp);
  recycle(std::move(ss));
  return out;
}

}  // namespace orvane_core::features::sift
