/*
 * Turns the clusters of a matches file into 3D points paired with the pixel at which each target
 * image sees them. Members are tied to reconstruction images by name and split into targets, posed
 * images with rows and posed images without. Only the posed images with rows build a point and
 * check it by reprojection; target members merely receive it. Each cluster considered for a target
 * ends either as a pair or in one of the counters skipped, untracked, failed and inconsistent.
 */
#include "orvane_core/geometry/resect_images/clusters.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "orvane_core/geometry/resect_images/finite.hpp"
#include "orvane_core/geometry/resect_images/held_out.hpp"

namespace orvane_core::geometry::resect_images::clusters {

namespace {

namespace gb = orvane_core_base::geometry;
using Member = std::tuple<std::uint32_t, double, double>;

// Members with a status other than these two are left out of the support.
constexpr std::uint8_t kReference = 0;
constexpr std::uint8_t kKept = 1;

// Lets names written with either separator meet: "a\b.png" and "a/b.png" give the same key.
std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The two lists never share an image: tracked members build and check the point, usable ones are
// the targets that get it.
struct Candidate {
  std::vector<Member> tracked;
  std::vector<std::pair<std::size_t, Pixel>> usable;  // target slot, member position
};

// The largest member residual (+∞ for a member behind its camera, without a projection or outside the
// image); NaN residuals are passed over.
double consistency(const orvane_core::reconstruction::ZuvoReconstruction& r, const Candidate& c,
                   const Vec3& x) {
  double worst = 0.0;
  for (const auto& [image, u, v] : c.tracked) {
    const auto& im = r.image_table.images[image];
    const auto& camera = r.image_table.cameras[im.camera_index];
    const auto& q = im.quaternion_wxyz;
    const gb::RotQuaternion rot = gb::RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]);
    const Vec3 rx = rot.rotate_vector(x);
    const Vec3 xc{rx[0] + im.translation_xyz[0], rx[1] + im.translation_xyz[1],
                  rx[2] + im.translation_xyz[2]};
    // Starts at infinity so that a failed condition below needs no branch of its own; one such
    // member puts the whole cluster over any finite limit.
    double residual = std::numeric_limits<double>::infinity();
    const auto ray = finite::pixel_ray(camera, {u, v});
    // The side is judged along the member's own pixel ray and not by the sign of z.
    if (ray && gb::dot(*ray, xc) > 0.0) {
      if (const auto d = camera.model.distort_ray(xc)) {
        const auto k = camera.model.focal_principal();
        // Focal length scales and the principal point shifts: fx 1000, cx 640 and a distorted x of
        // 0.1 give 740.
        const double pu = k.cx + k.fx * (*d)[0];
        const double pv = k.cy + k.fy * (*d)[1];
        if (pu >= 0.0 && pu <= double(camera.width) && pv >= 0.0 && pv <= double(camera.height))
          residual = std::hypot(pu - u, pv - v);
      }
    }
    if (residual > worst) worst = residual;
  }
  return worst;
}

// Keeps the later raw indexing in range. Starts of {0, 3, 5} need exactly 5 members and give the
// clusters [0, 3) and [3, 5); equal neighbours are allowed and mean an empty cluster. It reads
// member_positions without a null test, so the caller must have made that test first.
std::optional<std::string> check_shapes(const orvane_matches_format::ClustersData& c,
                                        const orvane_matches_format::ClusterPatchData& p) {
  const std::size_t m = c.member_images.size();
  const auto& s = c.cluster_starts;
  if (s.empty() || s.front() != 0 || s.back() != m || !std::is_sorted(s.begin(), s.end()))
    return "the .matches file's cluster_starts do not delimit its members";
  if (p.member_status.size() != m)
    return "the .matches file's member_status does not hold one entry per member";
  if (c.member_positions->values.size() != 2 * m)
    return "the .matches file's member_positions do not hold one position per member";
  return std::nullopt;
}

}  // namespace

// Counts images, not members: members in images 4, 4 and 7 give 2.
std::size_t distinct_images(std::span<const Member> members) {
  std::vector<std::uint32_t> images;
  images.reserve(members.size());
  for (const auto& m : members) images.push_back(std::get<0>(m));
  std::sort(images.begin(), images.end());
  return static_cast<std::size_t>(std::unique(images.begin(), images.end()) - images.begin());
}

std::expected<std::vector<TargetClusters>, std::string> cluster_support(
    const orvane_core::reconstruction::ZuvoReconstruction& r,
    const orvane_matches_format::MatchesData& matches, std::span<const std::uint32_t> targets,
    std::span<const std::uint8_t> is_target, std::span<const std::uint8_t> posed_other,
    std::span<const std::uint8_t> has_rows, double max_cluster_residual_px) {
  if (!matches.clusters) return std::unexpected(std::string("the .matches file has no clusters section"));
  if (!matches.cluster_patches)
    return std::unexpected(
        std::string("the .matches file has no cluster patches section, so its clusters were never refined"));
  const auto& cl = *matches.clusters;
  if (!cl.member_positions)
    return std::unexpected(std::string("the .matches file carries no member positions"));
  const auto& status = matches.cluster_patches->member_status;
  if (auto bad = check_shapes(cl, *matches.cluster_patches)) return std::unexpected(std::move(*bad));

  // Later reconstruction images of the same name win.
  std::unordered_map<std::string, std::uint32_t> by_name;
  for (std::size_t i = 0; i < r.image_count(); ++i)
    by_name[slashed(r.image_table.images[i].name)] = static_cast<std::uint32_t>(i);
  // Indexed by the file's own image number; an entry stays empty when the reconstruction has no
  // image of that name, and its members are then dropped.
  std::vector<std::optional<std::uint32_t>> file_image(matches.image_names.size());
  for (std::size_t f = 0; f < matches.image_names.size(); ++f)
    if (const auto it = by_name.find(slashed(matches.image_names[f])); it != by_name.end())
      file_image[f] = it->second;

  // Maps a reconstruction image back to its place in targets. Other images keep 0, so is_target
  // must flag exactly the listed images, or counts would land in the first record.
  std::vector<std::size_t> slot(r.image_count(), 0);
  for (std::size_t k = 0; k < targets.size(); ++k) slot[targets[k]] = k;
  std::vector<TargetClusters> out(targets.size());
  const auto& pos = cl.member_positions->values;

  std::vector<Candidate> candidates;
  std::vector<Member> target_members;
  std::vector<Member> untracked;
  for (std::size_t c = 0; c + 1 < cl.cluster_starts.size(); ++c) {
    Candidate cand;
    target_members.clear();
    untracked.clear();
    for (std::size_t m = cl.cluster_starts[c]; m < cl.cluster_starts[c + 1]; ++m) {
      if (status[m] != kReference && status[m] != kKept) continue;
      const std::uint32_t f = cl.member_images[m];
      if (f >= file_image.size() || !file_image[f]) continue;
      const std::uint32_t image = *file_image[f];
      const Member member{image, double(pos[2 * m]), double(pos[2 * m + 1])};
      if (is_target[image])
        target_members.push_back(member);
      else if (posed_other[image])
        (has_rows[image] ? cand.tracked : untracked).push_back(member);
    }
    if (target_members.empty()) continue;
    const std::size_t a = distinct_images(cand.tracked);
    const std::size_t b = distinct_images(untracked);
    // Sorting brings members of the same image together, so each run [i, j) below is one target
    // image.
    std::sort(target_members.begin(), target_members.end());
    for (std::size_t i = 0; i < target_members.size();) {
      std::size_t j = i;
      while (j < target_members.size() && std::get<0>(target_members[j]) == std::get<0>(target_members[i]))
        ++j;
      TargetClusters& rec = out[slot[std::get<0>(target_members[i])]];
      ++rec.considered;
      // Several members in one target image leave its position ambiguous, and fewer than two posed
      // images cannot fix a point. With one image that has rows and one that does not, a = 1 and b
      // = 1 count as untracked; a = 1 and b = 0 count as skipped.
      if (j - i > 1 || a + b < 2)
        ++rec.skipped;
      else if (a < 2)
        ++rec.untracked;
      else
        cand.usable.emplace_back(slot[std::get<0>(target_members[i])],
                                 Pixel{std::get<1>(target_members[i]), std::get<2>(target_members[i])});
      i = j;
    }
    // Clusters with no usable target are not triangulated at all.
    if (!cand.usable.empty()) candidates.push_back(std::move(cand));
  }

  // groups, points and candidates share the index k, so one triangulation call serves them all and
  // its results can be matched back.
  std::vector<Group> groups(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k)
    for (const auto& [image, u, v] : candidates[k].tracked) groups[k].emplace_back(image, Pixel{u, v});
  const auto points = triangulate_groups(r, groups, {});
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& cand = candidates[k];
    if (!points[k]) {
      for (const auto& u : cand.usable) ++out[u.first].failed;
      continue;
    }
    // A residual equal to the limit still passes. The check covers the cluster as a whole, so one
    // bad tracked member rejects the point for each of its targets.
    if (consistency(r, cand, *points[k]) > max_cluster_residual_px) {
      for (const auto& u : cand.usable) ++out[u.first].inconsistent;
      continue;
    }
    // Targets of the same cluster share the point, each with its own pixel.
    for (const auto& u : cand.usable) out[u.first].pairs.emplace_back(u.second, *points[k]);
  }
  return out;
}

}  // namespace orvane_core::geometry::resect_images::clusters
