/*
 * Turns a cluster backbone into a dense table of shared-cluster counts and answers queries from
 * it. A matches record is first adapted to plain spans, then takes the same path as direct input:
 * checks, one pass over the clusters, a fold of sums into means, and the displacement
 * neighbourhood. The pass is serial because one random state runs through the clusters in order.
 * Queries leave the tables alone; the seed-group step also writes to the caller's exclusion mask,
 * which is how successive calls give disjoint groups.
 */
#include "orvane_core/features/cluster_match/covisibility/cluster_covisibility.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"
#include "orvane_core/features/cluster_match/covisibility/backbone.hpp"
#include "orvane_core/features/cluster_match/covisibility/phases.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"
#include "orvane_core_base/profiling/profiling.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::features::cluster_match::covisibility {
namespace {

namespace pf = orvane_core_base::profiling;

// The high 64 bits of x · m: a uniform index below m from a uniform 64-bit draw.
std::uint64_t scaled_draw(std::uint64_t x, std::uint64_t m) {
  // The product needs 128 bits, as x alone may fill 64. With x = 2^63 and m = 3 the result is
  // floor(1.5) = 1; for m above 0 it stays below m.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * m) >> 64);
}

void print_profile(std::size_t n, std::size_t clusters, std::size_t members) {
  // Raised to at least 1 ns, so the reports below are never handed a total of zero.
  const std::uint64_t total = std::max<std::uint64_t>(TOTAL.total_ns(), 1);
  std::string header = fmt::format(
      "[orvane-profile] cluster_covisibility: total {:.3f}s over {} images, {} clusters, {} members\n",
      static_cast<double>(total) * 1e-9, n, clusters, members);
  std::fputs(header.c_str(), stderr);
  pf::report_phases(all_phases(), total, pf::cluster_covisibility_style);
  const auto leaves = leaf_phases();
  pf::report_overhead(leaves, total, "total", pf::cluster_covisibility_style);
}

void check_image(std::uint32_t image, std::size_t n) {
  if (image >= n)
    orvane::contract_violation(fmt::format("image index {} must be below num_images {}", image, n).c_str());
}

}  // namespace

std::expected<ClusterCovisibility, CovisibilityError> ClusterCovisibility::from_clusters_with_positions(
    std::span<const std::uint32_t> cluster_starts, std::span<const std::uint32_t> member_images,
    std::optional<std::span<const std::uint8_t>> member_accepted, std::size_t num_images,
    std::optional<std::span<const std::array<float, 2>>> positions, std::uint64_t seed) {
  const std::size_t m = member_images.size();
  const std::size_t n = num_images;
  // Comes before the n × n tables are allocated: 4096 images already mean 16,777,216 counts of
  // four bytes, or 64 MiB.
  if (n > MAX_DENSE_IMAGES) return std::unexpected(CovisibilityError::TooManyImages{n});
  if (!valid_offsets(cluster_starts, m)) return std::unexpected(CovisibilityError::BadClusterStarts{m});
  if (member_accepted && member_accepted->size() != m)
    return std::unexpected(CovisibilityError::AcceptedLength{m, member_accepted->size()});
  if (positions && positions->size() != m)
    return std::unexpected(CovisibilityError::PositionsLength{m, positions->size()});
  // Scans rejected members too, so an index out of range is refused even where the mask would skip
  // it. The table indexing below relies on this bound.
  if (const auto bad = first_image_out_of_range(member_images, n))
    return std::unexpected(CovisibilityError::ImageOutOfRange{*bad, n});

  const bool profiling = pf::enabled();
  const auto start = pf::Phase::Clock::now();
  if (profiling)
    for (Phase* p : all_phases()) p->reset();

  ClusterCovisibility out;
  out.num_images = n;
  out.counts.assign(n * n, 0);
  // While the clusters are being read, mean_magnitude holds sums of distances; MEAN_FOLD turns
  // them into means.
  if (positions)
    out.displacement = displacement::DisplacementTables{std::vector<double>(n * n, 0.0),
                                                        std::vector<std::uint32_t>(n * n, 0)};
  // One generator state serves the whole pass, so the samples depend on the order of the clusters
  // as well as on the seed.
  std::uint64_t state = seed;
  CLUSTER_PASS.time([&] {
    std::vector<std::size_t> accepted;
    std::vector<std::uint32_t> images;
    for (std::size_t c = 0; c + 1 < cluster_starts.size(); ++c) {
      accepted_members(cluster_starts, member_images, member_accepted, c, accepted, images);
      // The images are distinct, so a cluster adds at most 1 to a pair and nothing to the
      // diagonal: members {0, 0, 1} add 1 to (0, 1) and 1 to (1, 0). Writing both cells keeps the
      // table symmetric.
      for (std::size_t a = 0; a < images.size(); ++a) {
        for (std::size_t b = a + 1; b < images.size(); ++b) {
          out.counts[static_cast<std::size_t>(images[a]) * n + images[b]] += 1;
          out.counts[static_cast<std::size_t>(images[b]) * n + images[a]] += 1;
        }
      }
      // The draw below needs two accepted members; with one, the shifted second index would run
      // past the end. Members are counted here, not images, so two members of one image pass this
      // test and still use up draws.
      if (!positions || accepted.size() < 2) continue;
      // Both draws are made for every such cluster, so later samples do not depend on this one's images.
      const std::uint64_t size = accepted.size();
      const std::uint64_t a = scaled_draw(orvane_core_base::numeric::splitmix64_next(state), size);
      // The second index is drawn from one fewer values and shifted past the first, so the two
      // always differ. With size 3 and a = 1, raw values 0 and 1 become 0 and 2.
      std::uint64_t b = scaled_draw(orvane_core_base::numeric::splitmix64_next(state), size - 1);
      if (b >= a) b += 1;
      const std::size_t pa = accepted[a], pb = accepted[b];
      const std::uint32_t ia = member_images[pa], ib = member_images[pb];
      if (ia == ib) continue;
      const double dx = static_cast<double>((*positions)[pa][0]) - static_cast<double>((*positions)[pb][0]);
      const double dy = static_cast<double>((*positions)[pa][1]) - static_cast<double>((*positions)[pb][1]);
      // Samples gather in the upper triangle whichever member was drawn first: images 4 and 1 with
      // n = 7 go to cell 1 · 7 + 4 = 11.
      const std::size_t cell = static_cast<std::size_t>(std::min(ia, ib)) * n + std::max(ia, ib);
      out.displacement->mean_magnitude[cell] += std::hypot(dx, dy);
      out.displacement->sample_counts[cell] += 1;
    }
  });
  // Divides the sums by their sample counts and mirrors both tables into the lower triangle. Pairs
  // without a sample keep 0.0, so a count of 0 is what tells them from pairs at distance zero.
  MEAN_FOLD.time([&] {
    if (!out.displacement) return;
    auto& t = *out.displacement;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const std::uint32_t c = t.sample_counts[i * n + j];
        if (c == 0) continue;
        t.mean_magnitude[i * n + j] /= c;
        t.mean_magnitude[j * n + i] = t.mean_magnitude[i * n + j];
        t.sample_counts[j * n + i] = c;
      }
    }
  });
  if (positions) {
    // Gets the same mask and positions but no seed, so it does not vary with the sampling. An
    // error here discards the counts already built.
    auto nbr = displacement::DisplacementNeighborhood::from_clusters(cluster_starts, member_images,
                                                                     member_accepted, n, *positions);
    if (!nbr) return std::unexpected(nbr.error());
    out.neighborhood = std::move(*nbr);
  }
  if (profiling) {
    TOTAL.record(start);
    print_profile(n, cluster_starts.size() - 1, m);
  }
  return out;
}

std::expected<ClusterCovisibility, CovisibilityError> ClusterCovisibility::from_matches(
    const orvane_matches_format::MatchesData& matches, std::uint64_t seed) {
  if (!matches.clusters) return std::unexpected(CovisibilityError::NoClusters{});
  const auto& clusters = *matches.clusters;
  std::optional<std::vector<std::uint8_t>> mask;
  if (matches.cluster_patches) {
    const auto& status = matches.cluster_patches->member_status;
    mask.emplace(status.size());
    // Reference (0) and kept (1) members count; every rejection code does not.
    for (std::size_t k = 0; k < status.size(); ++k) (*mask)[k] = status[k] < 2 ? 1 : 0;
  }
  std::optional<std::vector<std::array<float, 2>>> positions;
  if (clusters.member_positions) {
    const auto& values = clusters.member_positions->values;
    positions.emplace(values.size() / 2);
    // The stored values are flat x, y pairs: six values give three positions, the last from values
    // 4 and 5. The builder then checks that there is one per member.
    for (std::size_t r = 0; r < positions->size(); ++r) (*positions)[r] = {values[2 * r], values[2 * r + 1]};
  }
  // The views borrow the local vectors above, which therefore have to live until the builder
  // returns.
  std::optional<std::span<const std::uint8_t>> mask_view;
  if (mask) mask_view = std::span<const std::uint8_t>(*mask);
  std::optional<std::span<const std::array<float, 2>>> positions_view;
  if (positions) positions_view = std::span<const std::array<float, 2>>(*positions);
  return from_clusters_with_positions(clusters.cluster_starts, clusters.member_images, mask_view,
                                      matches.image_names.size(), positions_view, seed);
}

// The result points into `counts`, so it is valid only while this object lives and its table is
// not reallocated.
std::span<const std::uint32_t> ClusterCovisibility::row(std::uint32_t i) const {
  check_image(i, num_images);
  return std::span<const std::uint32_t>(counts).subspan(static_cast<std::size_t>(i) * num_images, num_images);
}

std::vector<std::uint32_t> ClusterCovisibility::rank_by_covisibility(
    std::uint32_t image, std::span<const std::uint32_t> candidates) const {
  const auto r = row(image);
  std::vector<std::uint32_t> kept;
  for (const std::uint32_t c : candidates) {
    check_image(c, num_images);
    // Also drops `image` itself when it is among the candidates, since the diagonal is zero.
    if (r[c] != 0) kept.push_back(c);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (r[a] != r[b]) return r[a] > r[b];
    return a < b;
  });
  return kept;
}

std::optional<SeedImageGroup> ClusterCovisibility::next_seed_image_group(
    std::span<bool> excluded, const SeedGroupParams& params) const {
  const std::size_t n = num_images;
  if (excluded.size() != n)
    orvane::contract_violation(
        fmt::format("excluded mask must have num_images entries (got {}, num_images {})", excluded.size(), n)
            .c_str());
  if (n == 0) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> edge;
  std::uint32_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (excluded[i]) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (excluded[j]) continue;
      const std::uint32_t c = counts[i * n + j];
      // The strict comparison leaves ties with the first pair in row-major order. The first open
      // pair is taken even at count 0, so a `min_shared` of 0 can seed from images that share
      // nothing.
      if (!edge || c > best) {
        edge = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
        best = c;
      }
    }
  }
  if (!edge || best < params.min_shared) return std::nullopt;

  SeedImageGroup group;
  group.seed_pair = *edge;
  group.seed_shared = best;
  group.images = {edge->first, edge->second};
  if (params.group_size >= 3) {
    std::vector<bool> in_group(n, false);
    in_group[edge->first] = in_group[edge->second] = true;
    while (group.images.size() < params.group_size) {
      std::optional<std::uint32_t> pick;
      std::uint32_t pick_score = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (excluded[k] || in_group[k]) continue;
        std::uint32_t score = UINT32_MAX;
        // A candidate scores its weakest link to the group: counts of 9 and 3 give 3. Every pair
        // in the finished group therefore shares at least `min_shared`.
        for (const std::uint32_t g : group.images) score = std::min(score, counts[k * n + g]);
        if (!pick || score > pick_score) {
          pick = static_cast<std::uint32_t>(k);
          pick_score = score;
        }
      }
      // Stopping is final, because a larger group can only lower the scores of the images left.
      if (!pick || pick_score < params.min_shared) break;
      group.images.push_back(*pick);
      in_group[*pick] = true;
    }
  }
  // The mask is written only now, after every early return, so a call that finds no group leaves
  // it unchanged.
  std::sort(group.images.begin(), group.images.end());
  for (const std::uint32_t g : group.images) excluded[g] = true;

  const std::size_t size = group.images.size();
  group.pair_shared.reserve(size * (size - 1) / 2);
  if (neighborhood) {
    group.pair_displacement_magnitude.emplace();
    group.pair_displacement_vector.emplace();
  }
  for (std::size_t a = 0; a < size; ++a) {
    for (std::size_t b = a + 1; b < size; ++b) {
      const std::uint32_t ia = group.images[a], ib = group.images[b];
      group.pair_shared.push_back(counts[static_cast<std::size_t>(ia) * n + ib]);
      if (!neighborhood) continue;
      // A pair the neighbourhood does not hold still pushes zeros, which keeps the displacement
      // lists parallel to `pair_shared`.
      float magnitude = 0.0f;
      std::array<float, 2> vec{0.0f, 0.0f};
      if (const auto at = neighborhood->entry(ia, ib)) {
        magnitude = static_cast<float>(neighborhood->mean_magnitude[*at]);
        vec = {static_cast<float>(neighborhood->mean_vector[*at][0]),
               static_cast<float>(neighborhood->mean_vector[*at][1])};
      }
      group.pair_displacement_magnitude->push_back(magnitude);
      group.pair_displacement_vector->push_back(vec);
    }
  }
  return group;
}

}  // namespace orvane_core::features::cluster_match::covisibility
