/*
 * Turns the affine shapes of cluster members into pixel radii and picks the widest clusters from
 * them. Shapes pass through member_radii to one radius per member, cluster_radii reduces each
 * cluster's member range to its maximum, and coarsest_by_radius selects ids from that result. The
 * forms that take a parsed file go through radii_input first, which refuses or borrows the file's
 * arrays, and then run the same array code. Both parallel loops write one output slot per index,
 * so the thread count does not change a result.
 */
#include "orvane_core/analysis/cluster_radii/cluster_radii.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::analysis::cluster_radii {

std::string ClusterRadiiError::message() const {
  switch (kind) {
    case Kind::NoClusters:
      return "this .matches file carries no clusters/ section: a cluster radius needs the cluster backbone, not "
             "pairwise matches";
    case Kind::NoMemberShapes:
      return "this .matches file's clusters carry no member affine shapes, so there is no extent to read a "
             "radius off";
    case Kind::NoClusterPatches:
      return "this .matches file carries no cluster_patches/ section: the refine radius the stored shapes are "
             "expressed against lives there";
    case Kind::NoRefineRadius:
      return "this .matches file's cluster_patches/ refine options record neither patch_size nor radius, so "
             "the stored shapes have no scale";
  }
  // Reached for a value outside the enum; with no default case, a compiler can warn when a new
  // kind is left out of the switch.
  return {};
}

std::vector<float> member_radii(std::span<const float> shapes, float refine_radius) {
  const std::size_t m = shapes.size() / 4;
  // Half the sum of two norms is their mean, so the radius is the mean column norm times
  // refine_radius: norms 5 and 2 at radius 2 give 7 · 1 = 7.
  const float scale = 0.5f * refine_radius;
  std::vector<float> out(m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const float* s = shapes.data() + 4 * i;
      // The values lie row by row, so a column takes elements two apart. Pairing neighbours would
      // give row norms: for 3 0 / 4 2 the columns give 5 and 2, the rows 3 and √20.
      const float first = std::sqrt(s[0] * s[0] + s[2] * s[2]);
      const float second = std::sqrt(s[1] * s[1] + s[3] * s[3]);
      out[i] = (second + first) * scale;
    }
  });
  return out;
}

std::vector<float> cluster_radii(std::span<const std::uint32_t> starts, std::span<const float> shapes,
                                 float refine_radius) {
  const std::vector<float> members = member_radii(shapes, refine_radius);
  // The size is tested first because 0 - 1 would wrap to a huge unsigned count.
  const std::size_t c = starts.size() < 2 ? 0 : starts.size() - 1;
  const std::size_t m = members.size();
  std::vector<float> out(c);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, c, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) {
      const std::size_t lo = starts[k];
      // Only the end is cut to the member count; a start at or past that end leaves the loop
      // empty. With 3 members, starts 0, 1, 9 make the second cluster read members 1 and 2.
      const std::size_t hi = std::min<std::size_t>(starts[k + 1], m);
      // Starting at 0 with a strict comparison gives three rules at once: an empty range reads 0,
      // a negative radius reads 0, and a NaN loses every comparison.
      float best = 0.0f;
      for (std::size_t i = lo; i < hi; ++i)
        if (members[i] > best) best = members[i];
      out[k] = best;
    }
  });
  return out;
}

// The returned spans point into `matches`, which must outlive them.
std::expected<RadiiInput, ClusterRadiiError> radii_input(const orvane_matches_format::MatchesData& matches) {
  using K = ClusterRadiiError::Kind;
  // The order matters beyond the error kind: each optional is tested before a later line
  // dereferences it.
  if (!matches.clusters) return std::unexpected(ClusterRadiiError{K::NoClusters});
  if (!matches.clusters->member_affine_shapes) return std::unexpected(ClusterRadiiError{K::NoMemberShapes});
  if (!matches.cluster_patches) return std::unexpected(ClusterRadiiError{K::NoClusterPatches});
  const std::optional<double> radius = matches.cluster_patches->refine_radius();
  if (!radius) return std::unexpected(ClusterRadiiError{K::NoRefineRadius});
  // The parsed arrays are contiguous in logical order, so they are read in place.
  return RadiiInput{matches.clusters->cluster_starts, matches.clusters->member_affine_shapes->values,
                    static_cast<float>(*radius)};
}

std::expected<std::vector<float>, ClusterRadiiError> cluster_radii_from_matches(
    const orvane_matches_format::MatchesData& matches) {
  auto input = radii_input(matches);
  if (!input) return std::unexpected(input.error());
  return cluster_radii(input->cluster_starts, input->member_affine_shapes, input->refine_radius);
}

std::vector<std::uint32_t> coarsest_by_radius(std::span<const float> radii, std::size_t n) {
  const std::size_t k = std::min(n, radii.size());
  if (k == 0) return {};
  std::vector<std::uint32_t> ids(radii.size());
  std::iota(ids.begin(), ids.end(), 0u);
  // When n covers every radius the selection is skipped, as all ids are returned anyway.
  if (n < radii.size()) {
    // Wider first, NaN after every number, lower id first among equals: a strict total order.
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
      const float ra = radii[a], rb = radii[b];
      const bool na = std::isnan(ra), nb = std::isnan(rb);
      // NaN is settled before the numbers are compared. Under a plain `>` a NaN would tie with
      // every number, which breaks the ordering nth_element requires.
      if (na != nb) return nb;
      if (!na && ra != rb) return ra > rb;
      return a < b;
    };
    // This leaves the k first ids in front, in no set order. k is at least 1 here because of the
    // early return, so k - 1 cannot wrap.
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k - 1), ids.end(), before);
    ids.resize(k);
  }
  // The output is ordered by id and no longer shows which cluster is widest.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::uint32_t> coarsest_cluster_ids(std::span<const std::uint32_t> starts,
                                                std::span<const float> shapes, float refine_radius,
                                                std::size_t n) {
  return coarsest_by_radius(cluster_radii(starts, shapes, refine_radius), n);
}

std::expected<std::vector<std::uint32_t>, ClusterRadiiError> coarsest_cluster_ids_from_matches(
    const orvane_matches_format::MatchesData& matches, std::size_t n) {
  auto radii = cluster_radii_from_matches(matches);
  if (!radii) return std::unexpected(radii.error());
  return coarsest_by_radius(*radii, n);
}

}  // namespace orvane_core::analysis::cluster_radii
