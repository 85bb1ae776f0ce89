/*
 * Matches points between reconstructions through shared image features, and merges several
 * reconstructions into one point set. Matching indexes both sides by image and feature, then looks
 * up each source feature in the paired target image. Merging first validates its input, then turns
 * groups and leftover points into candidates, lets each candidate claim its observations, and
 * unites candidates that claim the same one. Sorting before each output step keeps the results
 * independent of hash order.
 */
#include "orvane_core/reconstruction/point_correspondence/point_correspondence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::point_correspondence {

// A binary search, which relies on images_ being sorted; the position found there is also the
// position in maps_. The pointer refers into this object and must not outlive it.
const FeatureMap* FeatureToPointMap::find(std::uint32_t image) const {
  const auto it = std::lower_bound(images_.begin(), images_.end(), image);
  if (it == images_.end() || *it != image) return nullptr;
  return &maps_[static_cast<std::size_t>(it - images_.begin())];
}

// Works in passes: collect the distinct images, find each row's slot and count the rows per slot,
// then fill the maps. Image rows {7, 3, 7} give images_ {3, 7} and slots {1, 0, 1}.
FeatureToPointMap build_feature_to_point_map(std::span<const std::uint32_t> image_indexes,
                                             std::span<const std::uint32_t> feature_indexes,
                                             std::span<const std::uint32_t> point_indexes) {
  // Longer columns are accepted, and their surplus rows are never read.
  ORVANE_CHECK(feature_indexes.size() >= image_indexes.size() && point_indexes.size() >= image_indexes.size(),
               "feature and point columns must hold a row per image-column row");
  FeatureToPointMap out;
  out.images_.assign(image_indexes.begin(), image_indexes.end());
  std::sort(out.images_.begin(), out.images_.end());
  out.images_.erase(std::unique(out.images_.begin(), out.images_.end()), out.images_.end());
  out.maps_.resize(out.images_.size());
  std::vector<std::size_t> slot(image_indexes.size());
  std::vector<std::size_t> per_image(out.images_.size(), 0);
  for (std::size_t i = 0; i < image_indexes.size(); ++i) {
    slot[i] = static_cast<std::size_t>(
        std::lower_bound(out.images_.begin(), out.images_.end(), image_indexes[i]) - out.images_.begin());
    ++per_image[slot[i]];
  }
  for (std::size_t s = 0; s < per_image.size(); ++s) out.maps_[s].reserve(per_image[s]);
  // Rows are entered in input order, which is what lets a later duplicate replace an earlier one.
  for (std::size_t i = 0; i < image_indexes.size(); ++i)
    out.maps_[slot[i]].insert_or_assign(feature_indexes[i], point_indexes[i]);
  return out;
}

PointCorrespondenceResult find_point_correspondences(std::span<const std::uint32_t> source_image_indexes,
                                                     std::span<const std::uint32_t> source_feature_indexes,
                                                     std::span<const std::uint32_t> source_point_indexes,
                                                     std::span<const std::uint32_t> target_image_indexes,
                                                     std::span<const std::uint32_t> target_feature_indexes,
                                                     std::span<const std::uint32_t> target_point_indexes,
                                                     std::span<const std::uint32_t> shared_images_source,
                                                     std::span<const std::uint32_t> shared_images_target) {
  const FeatureToPointMap source =
      build_feature_to_point_map(source_image_indexes, source_feature_indexes, source_point_indexes);
  const FeatureToPointMap target =
      build_feature_to_point_map(target_image_indexes, target_feature_indexes, target_point_indexes);
  // Only membership is asked of the hash map; the rows are sorted before they leave.
  std::unordered_map<std::uint32_t, std::uint32_t> paired;
  const std::size_t pairs = std::min(shared_images_source.size(), shared_images_target.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    const FeatureMap* s = source.find(shared_images_source[k]);
    const FeatureMap* t = target.find(shared_images_target[k]);
    // A shared image without observations on either side can pair nothing.
    if (s == nullptr || t == nullptr) continue;
    // The ascending order decides which pairing a source point keeps, so it must not be replaced
    // by the map's own iteration order.
    for (const auto& [feature, source_point] : s->sorted_entries()) {
      const std::optional<std::uint32_t> target_point = t->find(feature);
      // try_emplace leaves an existing pairing alone. If source point 4 meets target 9 at feature
      // 1 and target 6 at feature 3, it stays with 9. Several source points may still share one
      // target.
      if (target_point) paired.try_emplace(source_point, *target_point);
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows(paired.begin(), paired.end());
  std::sort(rows.begin(), rows.end());
  PointCorrespondenceResult out;
  out.source_ids.reserve(rows.size());
  out.target_ids.reserve(rows.size());
  for (const auto& [s, t] : rows) {
    out.source_ids.push_back(s);
    out.target_ids.push_back(t);
  }
  return out;
}

namespace {

// Union-find over candidate indexes with path halving.
struct DisjointSets {
  // A root is its own parent; other entries lead towards their root.
  std::vector<std::uint32_t> parent;

  explicit DisjointSets(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  }
  // Each step points a node at its grandparent, shortening later walks. With the chain 3 → 2 → 1 →
  // 0, root(3) sets the parent of 3 to 1, moves to 1 and returns 0.
  std::uint32_t root(std::uint32_t v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  }
  // `later` joins the component of `first`.
  void join(std::uint32_t first, std::uint32_t later) {
    const std::uint32_t a = root(first), b = root(later);
    if (a != b) parent[b] = a;
  }
};

// Mean x, y, z, red, green, blue and error of a candidate.
using Means = std::array<double, 7>;

Means point_values(const Point3D& p) {
  return {p.position_xyzw[0],     p.position_xyzw[1],     p.position_xyzw[2], double(p.color_rgb[0]),
          double(p.color_rgb[1]), double(p.color_rgb[2]), double(p.error)};
}

// Clamping comes before the cast, so the value fits a byte; a mean of 127.5 becomes 128.
std::uint8_t channel(double mean) {
  return static_cast<std::uint8_t>(std::clamp(std::round(mean), 0.0, 255.0));
}

}  // namespace

// The checks run before any merging, and later steps rely on them: they index the groups' members,
// the image maps and the feature columns without checking again.
std::expected<MergedPointsAndTracks, std::string> merge_points_and_tracks(
    std::span<const std::reference_wrapper<const ZuvoReconstruction>> reconstructions,
    std::span<const CorrespondenceGroup> groups, std::span<const ImageMap> image_maps) {
  for (std::size_t r = 0; r < reconstructions.size(); ++r)
    if (!std::holds_alternative<SiftFiles>(reconstructions[r].get().point_set.observation_source))
      return std::unexpected(
          fmt::format("merge_points_and_tracks is not supported for embedded_patches reconstructions "
                      "(reconstruction {} is {})",
                      r, "embedded_patches"));
  if (image_maps.size() != reconstructions.size())
    return std::unexpected(
        fmt::format("merge_points_and_tracks needs one image map per reconstruction, and {} "
                    "maps were given for {} reconstructions",
                    image_maps.size(), reconstructions.size()));
  for (std::size_t r = 0; r < reconstructions.size(); ++r) {
    const PointSet& ps = reconstructions[r].get().point_set;
    const auto& features = std::get<SiftFiles>(ps.observation_source).feature_indexes;
    // Feature indexes are read by observation row further down, so both columns must have the same
    // length.
    if (features.size() != ps.observations.size())
      return std::unexpected(
          fmt::format("reconstruction {} carries {} feature indexes for its {} observations", r,
                      features.size(), ps.observations.size()));
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty())
      return std::unexpected(
          fmt::format("correspondence group {} is empty; a group names the points that are one "
                      "point of the scene",
                      g));
    for (const auto& [r, p] : groups[g]) {
      if (r >= reconstructions.size())
        return std::unexpected(
            fmt::format("correspondence group {} names reconstruction {}, past the {} "
                        "reconstructions",
                        g, r, reconstructions.size()));
      if (p >= reconstructions[r].get().point_count())
        return std::unexpected(
            fmt::format("correspondence group {} names point {} of reconstruction {}, which has "
                        "{} points",
                        g, p, r, reconstructions[r].get().point_count()));
    }
  }
  for (std::size_t r = 0; r < reconstructions.size(); ++r) {
    const auto& points = reconstructions[r].get().point_set.points;
    for (std::size_t p = 0; p < points.size(); ++p)
      if (points[p].position_xyzw[3] == 0.0)
        return std::unexpected(
            fmt::format("point {} of reconstruction {} is at infinity; the merge averages "
                        "positions and has no place for a direction",
                        p, r));
  }

  // Candidates: the groups in order, then every point no group names, by reconstruction and index.
  std::vector<Means> means;
  // For each point, the candidates it belongs to. A point named by several groups belongs to
  // several candidates, and each of them will claim its observations.
  std::vector<std::vector<std::vector<std::uint32_t>>> candidates_of(reconstructions.size());
  for (std::size_t r = 0; r < reconstructions.size(); ++r)
    candidates_of[r].resize(reconstructions[r].get().point_count());
  for (const CorrespondenceGroup& group : groups) {
    // A candidate's number is its position in means, so it must be taken before the push at the
    // end of the loop body.
    const auto c = static_cast<std::uint32_t>(means.size());
    Means sum{};
    for (const auto& [r, p] : group) {
      const Means v = point_values(reconstructions[r].get().point_set.points[p]);
      for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += v[k];
      // A point named twice in one group claims its observations once.
      auto& of = candidates_of[r][p];
      if (of.empty() || of.back() != c) of.push_back(c);
    }
    const double inv = 1.0 / static_cast<double>(group.size());
    for (double& v : sum) v *= inv;
    means.push_back(sum);
  }
  for (std::size_t r = 0; r < reconstructions.size(); ++r) {
    const auto& points = reconstructions[r].get().point_set.points;
    // An empty list here means that no group named the point, which is why this loop has to come
    // after the groups.
    for (std::size_t p = 0; p < points.size(); ++p)
      if (candidates_of[r][p].empty()) {
        candidates_of[r][p].push_back(static_cast<std::uint32_t>(means.size()));
        means.push_back(point_values(points[p]));
      }
  }

  // Every (merged image, feature) claim of every candidate, as (key, candidate).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> claims;
  for (std::size_t r = 0; r < reconstructions.size(); ++r) {
    const ZuvoReconstruction& rec = reconstructions[r].get();
    const auto& features = std::get<SiftFiles>(rec.point_set.observation_source).feature_indexes;
    // A table by old image index saves a map lookup per observation; images without an entry stay
    // empty.
    std::vector<std::optional<std::uint32_t>> dense(rec.image_count());
    for (const auto& [old_image, merged] : image_maps[r])
      if (old_image < dense.size()) dense[old_image] = merged;
    const auto& observations = rec.point_set.observations;
    for (std::size_t row = 0; row < observations.size(); ++row) {
      const TrackObservation& o = observations[row];
      if (o.point_index >= rec.point_count()) continue;
      std::optional<std::uint32_t> merged;
      // Image indexes past the reconstruction's image count do not fit the table and are looked up
      // in the map itself.
      if (o.image_index < dense.size()) {
        merged = dense[o.image_index];
      } else if (const auto it = image_maps[r].find(o.image_index); it != image_maps[r].end()) {
        merged = it->second;
      }
      if (!merged) continue;
      // The image fills the high 32 bits and the feature the low 32, so ordering by key means
      // ordering by image, then feature. Image 2 with feature 5 becomes 0x0000000200000005.
      const std::uint64_t key = (std::uint64_t{*merged} << 32) | features[row];
      for (std::uint32_t c : candidates_of[r][o.point_index]) claims.emplace_back(key, c);
    }
  }
  // Sorting brings equal keys together, which both the joining and the track rows below depend on.
  // Removing duplicates leaves one entry for each pair of key and candidate.
  std::sort(claims.begin(), claims.end());
  claims.erase(std::unique(claims.begin(), claims.end()), claims.end());

  DisjointSets sets(means.size());
  // Joining neighbours is enough to unite a whole run: if candidates 0, 3 and 5 claim one key, the
  // joins are 0 with 3 and 3 with 5.
  for (std::size_t i = 1; i < claims.size(); ++i)
    if (claims[i].first == claims[i - 1].first) sets.join(claims[i - 1].second, claims[i].second);

  // Components are numbered by their smallest candidate.
  constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
  std::vector<std::uint32_t> number_of_root(means.size(), kUnset);
  std::vector<std::uint32_t> component(means.size());
  std::uint32_t count = 0;
  // Walking candidates in ascending order gives each component its number at its smallest member,
  // whichever member is the root. If 1 and 3 of four candidates are joined, component is {0, 1, 2,
  // 1}.
  for (std::size_t c = 0; c < means.size(); ++c) {
    const std::uint32_t root = sets.root(static_cast<std::uint32_t>(c));
    if (number_of_root[root] == kUnset) number_of_root[root] = count++;
    component[c] = number_of_root[root];
  }

  std::vector<Means> sums(count, Means{});
  std::vector<std::size_t> members(count, 0);
  for (std::size_t c = 0; c < means.size(); ++c) {
    // Each candidate weighs the same, whatever its group size. A group with x values 0 and 2 has
    // mean 1; joined with a lone point at 4, it gives 2.5 rather than 2.
    for (std::size_t k = 0; k < 7; ++k) sums[component[c]][k] += means[c][k];
    ++members[component[c]];
  }
  MergedPointsAndTracks out;
  out.positions.reserve(count);
  out.colors.reserve(count);
  out.errors.reserve(count);
  for (std::uint32_t m = 0; m < count; ++m) {
    // Never a division by zero, since a number is handed out only when a candidate needs it.
    const double inv = 1.0 / static_cast<double>(members[m]);
    const Means& s = sums[m];
    out.positions.push_back({s[0] * inv, s[1] * inv, s[2] * inv});
    out.colors.push_back({channel(s[3] * inv), channel(s[4] * inv), channel(s[5] * inv)});
    out.errors.push_back(static_cast<float>(s[6] * inv));
  }

  // One row per distinct claim, grouped by merged point and sorted by (image, feature) within it.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> rows;
  // Only the first claim of each key makes a row. Any other candidate with that key was joined to
  // the same component, so the choice does not affect the merged point.
  for (std::size_t i = 0; i < claims.size(); ++i)
    if (i == 0 || claims[i].first != claims[i - 1].first)
      rows.emplace_back(component[claims[i].second], claims[i].first);
  std::sort(rows.begin(), rows.end());
  out.track_image_indexes.reserve(rows.size());
  out.track_feature_indexes.reserve(rows.size());
  out.track_point_indexes.reserve(rows.size());
  for (const auto& [point, key] : rows) {
    // Undoes the packing of the claim key.
    out.track_image_indexes.push_back(static_cast<std::uint32_t>(key >> 32));
    out.track_feature_indexes.push_back(static_cast<std::uint32_t>(key & 0xFFFFFFFFu));
    out.track_point_indexes.push_back(point);
  }
  return out;
}

}  // namespace orvane_core::reconstruction::point_correspondence
