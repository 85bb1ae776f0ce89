/*
 * Builds demo scenes, moves, reorders or damages them, and checks what align_reconstructions
 * recovers or refuses. The expected answer is known beforehand, because a target is usually the
 * source carried through motion(), so the fitted transform can be compared with it directly.
 * shuffled() then removes any agreement of indexes between the two sides, which leaves names and
 * features as the only link. The remaining tests cover the pairing of repeated names, the trimming
 * order and the exact refusal sentences.
 */
#include "orvane_core/analysis/alignment/reconstructions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "orvane_core/reconstruction/demo.hpp"
#include "orvane_core/reconstruction/similarity_transform.hpp"

namespace orvane_core::analysis::alignment::reconstructions {
namespace reconstructions_test {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;
using reconstruction::ZuvoReconstruction;

// Rotation, translation and scale all differ from the identity, so a fit that drops one of them
// cannot pass. The scale of 1.7 is also what the rigid fit is unable to absorb.
Se3Transform motion() {
  Se3Transform t;
  t.rotation = RotQuaternion(0.9, 0.1, -0.3, 0.2);
  t.translation = {4.0, -1.0, 2.5};
  t.scale = 1.7;
  return t;
}

// Dereferences the result unchecked, so it is meant for transforms that apply_se3_transform
// accepts.
ZuvoReconstruction moved(const ZuvoReconstruction& r, const Se3Transform& t) {
  return *reconstruction::apply_se3_transform(r, t);
}

// The same scene with its points in another order and its images reversed.
ZuvoReconstruction shuffled(const ZuvoReconstruction& r, unsigned seed) {
  const std::size_t n = r.point_count(), m = r.image_count();
  std::vector<std::uint32_t> to(n);
  std::iota(to.begin(), to.end(), 0u);
  // The fixed seed gives the same order on every run with one standard library.
  std::shuffle(to.begin(), to.end(), std::mt19937(seed));
  ZuvoReconstruction out = r;
  auto& ps = out.point_set;
  const auto& features = std::get<reconstruction::SiftFiles>(r.point_set.observation_source).feature_indexes;
  std::vector<std::uint32_t> from(n);
  // from is the inverse of to, giving the old index of each new point: to = {2, 0, 1} yields from
  // = {1, 2, 0}.
  for (std::size_t k = 0; k < n; ++k) from[to[k]] = static_cast<std::uint32_t>(k);
  ps.points.clear();
  ps.observations.clear();
  ps.observation_counts.clear();
  reconstruction::SiftFiles sift = std::get<reconstruction::SiftFiles>(r.point_set.observation_source);
  sift.feature_indexes.clear();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t old = from[k];
    ps.points.push_back(r.point_set.points[old]);
    // The row range comes from r, because the observations of out have been cleared and are being
    // refilled.
    const std::size_t begin = r.point_set.observation_offsets[old],
                      end = r.point_set.observation_offsets[old + 1];
    for (std::size_t row = begin; row < end; ++row) {
      // Image indexes are mirrored to match the reversal of the image table below: with 8 images,
      // image 2 becomes image 5.
      ps.observations.push_back(
          {static_cast<std::uint32_t>(m - 1 - r.point_set.observations[row].image_index),
           static_cast<std::uint32_t>(k)});
      // Feature indexes run parallel to observations, so each is appended together with its row.
      sift.feature_indexes.push_back(features[row]);
    }
    ps.observation_counts.push_back(static_cast<std::uint32_t>(end - begin));
  }
  ps.observation_source = sift;
  std::reverse(out.image_table.images.begin(), out.image_table.images.end());
  // out still carries the offsets copied from r, which fit the old point order, so this must come
  // after the points, counts and images are all in place.
  out.rebuild_derived_fields();
  return out;
}

void expect_transform(const Se3Transform& got, const Se3Transform& want, double tol) {
  EXPECT_NEAR(got.scale, want.scale, tol);
  // Rotations are compared as matrices because q and -q describe the same rotation.
  const Mat3 a = got.rotation.to_rotation_matrix(), b = want.rotation.to_rotation_matrix();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(got.translation[i], want.translation[i], tol);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol);
  }
}

TEST(AlignReconstructions, ATransformedCopyComesBack) {
  const ZuvoReconstruction source = reconstruction::demo(60);
  const ZuvoReconstruction target = moved(source, motion());
  // The shuffled target must give the same transform as the ordered one, which a match by index
  // would not.
  for (const ZuvoReconstruction& t : {target, shuffled(target, 7)}) {
    for (AlignSource evidence : {AlignSource::Cameras, AlignSource::Points}) {
      const auto report = align_reconstructions(source, t, evidence, true);
      ASSERT_TRUE(report) << report.error();
      expect_transform(report->transform, motion(), 1e-9);
      EXPECT_LT(report->rms, 1e-9);
      EXPECT_EQ(report->source, evidence);
      if (evidence == AlignSource::Points) {
        EXPECT_EQ(report->correspondences, 60u);
        EXPECT_EQ(report->used, 60u);
      } else {
        // All 8 cameras enter the fit, but used counts what the final trim keeps; the point path
        // above counts RANSAC inliers instead, hence all 60.
        EXPECT_EQ(report->correspondences, 8u);
        EXPECT_EQ(report->used, 6u);  // round(6.4)
      }
    }
  }
  // A rigid fit of a scaled copy keeps scale 1 and leaves a residual.
  const auto rigid = align_reconstructions(source, target, AlignSource::Points, false);
  ASSERT_TRUE(rigid) << rigid.error();
  // Compared exactly, since a rigid fit must leave the scale at 1 and not merely near it.
  EXPECT_EQ(rigid->transform.scale, 1.0);
  EXPECT_GT(rigid->rms, 1e-3);
}

TEST(AlignReconstructions, ThreeSharedImagesKeepTwo) {
  const ZuvoReconstruction source = reconstruction::demo(20);
  // Three shared images are the fewest the camera path accepts. The share that makes 6.4 of 8
  // makes 2.4 of 3, so the trim keeps 2, and the minimum applies only to what enters the fit.
  const auto target =
      moved(*source.subset_by_image_indices(std::vector<std::uint32_t>{1, 4, 6}, true), motion());
  const auto report = align_reconstructions(source, target, AlignSource::Cameras, true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->correspondences, 3u);
  EXPECT_EQ(report->used, 2u);
}

TEST(SharedImages, FirstImageOfARepeatedName) {
  ZuvoReconstruction a = reconstruction::demo(4), b = reconstruction::demo(4);
  // Image 3 of a now repeats the name of image 1, so it forms no pair of its own.
  a.image_table.images[3].name = a.image_table.images[1].name;
  // The name of image 5 disappears from b, so image 5 of a finds no partner either.
  b.image_table.images[5].name = b.image_table.images[0].name;
  std::reverse(b.image_table.images.begin(), b.image_table.images.end());
  const auto pairs = shared_images(a, b);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  for (const SharedImage& s : pairs) got.emplace_back(s.source, s.target);
  // b reversed: image k of a is image 7 − k of b; a's image 0 meets b's first "image_000" (index 2).
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                     {0, 2}, {1, 6}, {2, 5}, {4, 3}, {6, 1}, {7, 0}}));
  // The two residuals of 1 tie and come out in index order, 1 before 3, followed by the 2 at index
  // 2.
  EXPECT_EQ(trimmed_indices(std::vector<double>{3, 1, 2, 1}, 3), (std::vector<std::size_t>{1, 3, 2}));
}

TEST(AlignReconstructions, Refusals) {
  const ZuvoReconstruction source = reconstruction::demo(30);
  ZuvoReconstruction renamed = source;
  for (auto& im : renamed.image_table.images) im.name += ".other";
  ZuvoReconstruction patches = source;
  patches.point_set.observation_source = reconstruction::EmbeddedPatches{};
  ZuvoReconstruction far = source;
  // A homogeneous point with w = 0 lies at infinity and has no finite position to pair.
  for (auto& p : far.point_set.points) p.position_xyzw[3] = 0.0;
  // Every target point at one spot: the first fit maps everything there with scale 0 and no residual,
  // so the inlier distance is 0 and no hypothesis has an inlier.
  ZuvoReconstruction collapsed = source;
  for (auto& p : collapsed.point_set.points) p.position_xyzw = {1.0, 2.0, 3.0, 1.0};
  const auto two_images = *source.subset_by_image_indices(std::vector<std::uint32_t>{0, 1}, true);
  // The members are references; the temporary demo(9) lives as long as cases, because brace
  // initialisation of an aggregate extends it. Several rows would fail more than one check, so
  // they also pin the order: names before feature indexes, and source before target.
  struct Case {
    const ZuvoReconstruction& s;
    const ZuvoReconstruction& t;
    AlignSource evidence;
    std::string sentence;
  } cases[] = {
      {source, renamed, AlignSource::Cameras, "the two reconstructions share no image names"},
      {patches, renamed, AlignSource::Points, "the two reconstructions share no image names"},
      {source, two_images, AlignSource::Cameras,
       "only 2 shared image(s); a similarity needs at least 3 camera correspondences"},
      {patches, patches, AlignSource::Points,
       "the source reconstruction has no feature indexes (embedded_patches)"},
      {source, patches, AlignSource::Points,
       "the target reconstruction has no feature indexes (embedded_patches)"},
      {source, far, AlignSource::Points, "no finite 3D point correspondences across the 8 shared image(s)"},
      {reconstruction::demo(9), source, AlignSource::Points, "only 9 shared 3D point(s); need at least 10"},
      {source, collapsed, AlignSource::Points,
       "RANSAC kept only 0 of 30 point correspondences; the two reconstructions do not agree on a single "
       "transform"},
  };
  for (const Case& c : cases) {
    const auto report = align_reconstructions(c.s, c.t, c.evidence, true);
    ASSERT_FALSE(report) << c.sentence;
    EXPECT_EQ(report.error(), c.sentence);
  }
  // Embedded patches still align by their cameras.
  EXPECT_TRUE(align_reconstructions(source, patches, AlignSource::Cameras, true));
  // An image without a finite pose is named.
  ZuvoReconstruction lost = source;
  // One NaN component is enough to spoil the camera centre, and the whole alignment is refused
  // instead of the image being skipped.
  lost.image_table.images[2].translation_xyz[0] = std::numeric_limits<double>::quiet_NaN();
  const auto no_pose = align_reconstructions(source, lost, AlignSource::Cameras, true);
  ASSERT_FALSE(no_pose);
  EXPECT_EQ(no_pose.error(),
            "image 'image_002.jpg' has no finite camera centre in the target reconstruction");
}

}  // namespace reconstructions_test
}  // namespace orvane_core::analysis::alignment::reconstructions
