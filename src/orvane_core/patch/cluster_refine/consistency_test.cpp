/*
 * Builds synthetic clusters whose warps factor exactly, then checks that the solver finds almost
 * no residual, gives the same bits on one thread, leaves NaN where nothing was fitted and stops on
 * broken input. The scene stores each cluster's members in consecutive slots, one per image with
 * the reference first, and the tests edit those arrays before running, so their literal member
 * numbers rely on that layout. The last test calls the tangent solver directly.
 */
#include "orvane_core/patch/cluster_refine/consistency.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>

#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::cluster_refine {
namespace {

using Shape = std::array<double, 4>;

Shape mul2(const Shape& a, const Shape& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

// Clusters whose warps are exactly W_image·C_cluster, each reference's product the identity.
struct ConsistentScene {
  // The leading 0 plus one end per cluster gives the C + 1 entries that the solver requires.
  std::vector<std::uint32_t> starts{0}, images, references;
  std::vector<MemberStatus> status;
  std::vector<double> shapes;

  ConsistentScene(std::size_t n_images, std::size_t clusters) {
    orvane_core_base::numeric::SplitMix64 rng(5);
    // Uniform in [-0.5, 0.5), so the map entries below stay within 0.15 of 1 on the diagonal and
    // of 0 elsewhere.
    auto u = [&] { return static_cast<double>(rng.next() >> 11) * 0x1p-53 - 0.5; };
    std::vector<std::array<double, 6>> maps(n_images);
    for (auto& w : maps) w = {1.0 + 0.3 * u(), 0.3 * u(), 0.3 * u(), 0.3 * u(), 1.0 + 0.3 * u(), 0.3 * u()};
    for (std::size_t k = 0; k < clusters; ++k) {
      const std::size_t ref_image = k % n_images;
      const auto& w = maps[ref_image];
      // C = Wᵀ(WWᵀ)⁻¹ + n·[a b], n spanning W's null space, so that W·C = I.
      const double g00 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2],
                   g01 = w[0] * w[3] + w[1] * w[4] + w[2] * w[5],
                   g11 = w[3] * w[3] + w[4] * w[4] + w[5] * w[5];
      // The determinant of WWᵀ. It stays away from zero because the two rows remain close to
      // different unit axes.
      const double d = g00 * g11 - g01 * g01;
      const Shape gi{g11 / d, -g01 / d, -g01 / d, g00 / d};
      // The cross product of the two rows of W, so W·n = 0.
      const std::array<double, 3> n{w[1] * w[5] - w[2] * w[4], w[2] * w[3] - w[0] * w[5],
                                    w[0] * w[4] - w[1] * w[3]};
      const double a = u(), b = u();
      std::array<double, 6> c{};
      for (std::size_t i = 0; i < 3; ++i) {
        c[i * 2] = w[i] * gi[0] + w[3 + i] * gi[2] + n[i] * a;
        c[i * 2 + 1] = w[i] * gi[1] + w[3 + i] * gi[3] + n[i] * b;
      }
      // Diagonal entries are at least 1.5 and the others at most 0.5 in magnitude, so the
      // determinant is at least 2.25 - 0.25 = 2, far above the solver's 1e-6 limit.
      const Shape a_ref{2.0 + u(), u(), u(), 2.0 + u()};
      references.push_back(static_cast<std::uint32_t>(images.size()));
      for (std::size_t i = 0; i < n_images; ++i) {
        // Starts at the reference image and wraps: with 4 images and reference image 2 the order
        // is 2, 3, 0, 1.
        const std::size_t image = (ref_image + i) % n_images;
        const auto& wm = maps[image];
        Shape t{};
        for (std::size_t r = 0; r < 2; ++r)
          for (std::size_t col = 0; col < 2; ++col)
            t[r * 2 + col] = wm[r * 3] * c[col] + wm[r * 3 + 1] * c[2 + col] + wm[r * 3 + 2] * c[4 + col];
        // T goes on the left, so multiplying by the inverse reference shape on the right recovers
        // T.
        const Shape s = mul2(t, a_ref);
        shapes.insert(shapes.end(), s.begin(), s.end());
        images.push_back(static_cast<std::uint32_t>(image));
        status.push_back(i == 0 ? MemberStatus::Reference : MemberStatus::Kept);
      }
      starts.push_back(static_cast<std::uint32_t>(images.size()));
    }
  }

  std::vector<float> run(std::size_t n_images) const {
    return warp_consistency_residuals(starts, images, status, references,
                                      F64Rows3::contiguous(shapes.data(), status.size(), 2, 2), n_images);
  }
};

TEST(WarpConsistency, ExactlyConsistentWarpsHaveNoResidual) {
  const ConsistentScene scene(4, 8);
  const auto r = scene.run(4);
  ASSERT_EQ(r.size(), 32u);
  for (float v : r) EXPECT_LT(v, 1e-6f);
  // One pool thread or all: the same bits.
  std::vector<float> one;
  {
    // The limit lasts until the end of this block; the run after it uses the default parallelism
    // again.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = scene.run(4);
  }
  EXPECT_EQ(0, std::memcmp(r.data(), one.data(), r.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(r.data(), scene.run(4).data(), r.size() * sizeof(float)));
}

TEST(WarpConsistency, OnlyFitClustersAndTheirKeptMembersGetResiduals) {
  ConsistentScene scene(3, 4);
  // Cluster 0: the reference alone. Cluster 1: the reference and one kept member. Cluster 2: a rejected
  // member among kept ones. Cluster 3: a degenerate reference shape.
  scene.status[1] = scene.status[2] = MemberStatus::DuplicateImage;
  // With three images, cluster 1 holds members 3 to 5, so members 3 and 4 remain, just enough for
  // a fit.
  scene.status[5] = MemberStatus::RejectedShift;
  scene.status[7] = MemberStatus::RejectedLowZncc;
  // Member 9 is the reference of cluster 3, and each shape takes four doubles. The determinant
  // becomes 0, which also discards the Kept members 10 and 11.
  for (std::size_t i = 0; i < 4; ++i) scene.shapes[9 * 4 + i] = i == 0 ? 1e-4 : 0.0;
  const auto r = scene.run(3);
  EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]) && std::isnan(r[2]));
  EXPECT_TRUE(std::isfinite(r[3]) && std::isfinite(r[4]));
  EXPECT_TRUE(std::isnan(r[5]));
  EXPECT_TRUE(std::isfinite(r[6]) && std::isfinite(r[8]));
  EXPECT_TRUE(std::isnan(r[7]));
  for (std::size_t m = 9; m < 12; ++m) EXPECT_TRUE(std::isnan(r[m])) << m;
  // No image, or no cluster with a reference: all NaN.
  for (float v : scene.run(0)) EXPECT_TRUE(std::isnan(v));
  scene.references.assign(4, NO_REFERENCE);
  for (float v : scene.run(3)) EXPECT_TRUE(std::isnan(v));
}

TEST(WarpConsistency, ShapeContractsStop) {
  ConsistentScene scene(2, 2);
  using patch::test_support::expect_contract;
  // Both clusters have a member in image 1, which is out of range when only one image is declared.
  expect_contract([&] { scene.run(1); }, "a fit member's image lies beyond n_images");
  auto starts = scene.starts;
  // Two entries delimit one cluster, but there are still two references.
  scene.starts.resize(2);
  expect_contract([&] { scene.run(2); }, "cluster_starts must have an entry per cluster and one more");
  scene.starts = starts;
  scene.references[1] = 99;
  expect_contract([&] { scene.run(2); }, "a member index lies beyond the members");
}

TEST(WarpConsistency, TangentOfASingularSystemIsZero) {
  const std::vector<ImageMap> maps{ImageMap{}};
  const std::vector<FitMember> members{{{1, 0, 0, 1}, 0, 0}};
  // N = 1e-9·I: its determinant 1e-27 is still invertible; a zero warp gives a zero tangent.
  const auto c = solve_tangent(maps, members);
  for (double v : c) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace orvane_core::patch::cluster_refine
