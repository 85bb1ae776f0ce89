/*
 * Checks the pyramid level chosen for affine maps and which route candidate_zncc takes to its
 * score. The fixture builds a reference from three views of a synthetic textured plane, and the
 * tests score patches in view 5, which took no part in it. The scratch buffer reveals the route:
 * the affine path fills it and the renderer leaves it alone, so it is cleared before each scoring
 * call. Fixture::generic recomputes the renderer's score for comparison.
 */
#include "orvane_core/patch/view_selection/candidate_zncc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/patch/normal_refine/support.hpp"
#include "orvane_core/patch/view_selection/selection_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::view_selection {
namespace candidate_zncc_test {

using orvane_core_base::geometry::Vec3;
using selection_test::ring;
using namespace orvane_core_base::geometry::vec_ops;

// The switch from level 1 to level 2 falls at 2^1.5 ≈ 2.83, between the first two stretches.
// Stretches below 1, NaN and huge values must still yield an existing level. The bilinear sampler
// stays at 0 even for 9, which mip sampling would put at level 3, yet it rejects an empty pyramid
// like any other sampler.
TEST(CandidateZncc, AffineLevel) {
  EXPECT_EQ(affine_level(2.8, Sampler::BilinearMip, 4), 1u);  // log2 2.8 ≈ 1.49
  EXPECT_EQ(affine_level(2.9, Sampler::BilinearMip, 4), 2u);  // log2 2.9 ≈ 1.54
  EXPECT_EQ(affine_level(2.9, Sampler::BilinearMip, 2), 1u);  // the last level
  EXPECT_EQ(affine_level(0.3, Sampler::BilinearMip, 4), 0u);
  EXPECT_EQ(affine_level(std::numeric_limits<double>::quiet_NaN(), Sampler::BilinearMip, 4), 0u);
  EXPECT_EQ(affine_level(1e300, Sampler::BilinearMip, 3), 2u);
  EXPECT_EQ(affine_level(9.0, Sampler::Bilinear, 4), 0u);
  EXPECT_THROW(affine_level(1.0, Sampler::Bilinear, 0), orvane::ContractViolation);
}

struct Fixture {
  // The views borrow the scene, so the scene behind ring() has to outlive the fixture.
  std::vector<ProjectedImage> views = ring().views();
  OrientedPatch patch = ring().patch(0.5);
  ViewSelectionParams params;
  std::optional<Reference> reference;
  ScoringContext scoring;
  Fixture() {
    // The window has to be made for the same 24 × 24 grid as the default resolution, and generic()
    // renders at that size too; changing one means changing all three.
    const auto window = normal_refine::window_weights(params.window, 24, params.window_sigma);
    reference =
        build_reference(patch, views, std::vector<std::uint32_t>{0, 1, 2}, std::nullopt, window, params);
    scoring = scoring_context(*reference);
  }
  // The generic path's score, computed apart.
  Score generic(const OrientedPatch& p, const ProjectedImage& view, Sampler sampler) const {
    const auto rendered = normal_refine::normalized_stack(
        p, scoring.context, std::span<const ProjectedImage>(&view, 1), 24, sampler, std::nullopt);
    if (!rendered) return {};
    return score_raw_against_reference(rendered->first, rendered->second, *reference, scoring);
  }
};

TEST(CandidateZncc, AffinePathAndItsFallbacks) {
  const Fixture f;
  ASSERT_TRUE(f.reference);
  std::vector<float> scratch;
  for (Sampler sampler : {Sampler::Bilinear, Sampler::BilinearMip}) {
    ViewSelectionParams p = f.params;
    p.sampler = sampler;
    // Fronto-parallel to the view and well inside its image: the corners form a parallelogram, so the affine
    // path samples (into the scratch buffer), at the renderer's positions to rounding.
    const Vec3 to_camera = ring().camera_center(5) - f.patch.center;
    const OrientedPatch fronto =
        OrientedPatch::from_center_normal(f.patch.center, to_camera, f.patch.v_axis, {0.5, 0.5});
    scratch.clear();
    const Score affine = candidate_zncc(fronto, f.views[5], *f.reference, f.scoring, p, scratch);
    const Score rendered = f.generic(fronto, f.views[5], sampler);
    ASSERT_TRUE(affine.valid && rendered.valid);
    // Without this bound, two routes that both scored near zero would pass the comparison below.
    EXPECT_GT(affine.value, 0.5);
    EXPECT_NEAR(affine.value, rendered.value, 0.02);
    EXPECT_EQ(scratch.size(), 3 * f.scoring.context.cells.size());
    for (float v : scratch) EXPECT_EQ(v, std::floor(v));  // whole 8-bit levels
  }
  // The anisotropic sampler always renders (the scratch buffer stays untouched).
  ViewSelectionParams aniso = f.params;
  aniso.sampler = Sampler::Anisotropic;
  scratch.clear();
  const Score a = candidate_zncc(f.patch, f.views[5], *f.reference, f.scoring, aniso, scratch);
  // Exact equality is expected here because both sides make the same renderer call and score its
  // samples in the same way.
  EXPECT_EQ(a.value, f.generic(f.patch, f.views[5], Sampler::Anisotropic).value);
  EXPECT_TRUE(scratch.empty());
  // Corners within 1.5 px of the border at the chosen level: the renderer.
  const test_scene::PlaneScene& s = ring();
  bool tested = false;
  // Slides the patch along the v axis until one of its two upper corners comes near the image
  // border, then tests that single position and stops.
  for (double b = 0.0; b < 3.0; b += 0.05) {
    const OrientedPatch edge = s.patch(0.5, 0.0, b);
    const auto corner = s.cameras()[5].project_homogeneous(s.poses()[5], s.point(0.5, b + 0.5), 1.0);
    const auto other = s.cameras()[5].project_homogeneous(s.poses()[5], s.point(-0.5, b + 0.5), 1.0);
    // A corner that does not project gives no position to judge, so this step is passed over.
    if (!corner || !other) continue;
    if (std::min((*corner)[1], (*other)[1]) > 1.6 && std::max((*corner)[0], (*other)[0]) < 94.4) continue;
    scratch.clear();
    const Score near_edge = candidate_zncc(edge, f.views[5], *f.reference, f.scoring, f.params, scratch);
    EXPECT_TRUE(scratch.empty()) << b;
    tested = true;
    const Score want = f.generic(edge, f.views[5], f.params.sampler);
    // The renderer may refuse this patch as well, so validity has to match first, and values are
    // compared only when there is one.
    EXPECT_EQ(near_edge.valid, want.valid);
    if (want.valid) {
      EXPECT_EQ(near_edge.value, want.value);
    }
    break;
  }
  // Fails if the slide never reached the border, since the checks inside the loop would then have
  // been skipped silently.
  EXPECT_TRUE(tested);
  const Vec3 to_five = s.camera_center(5) - s.center();
  // A strongly foreshortened patch misses the parallelogram of its corners: the renderer too.
  const Vec3 d = (1.0 / orvane_core_base::geometry::norm(to_five)) * to_five;
  // side is perpendicular to the line of sight d, so the normal built below keeps a component of
  // cos 80° ≈ 0.17 along d: strongly tilted, but still facing the camera. The half extent of 1.5
  // instead of 0.5 strengthens the perspective across the patch.
  const Vec3 side = orvane_core_base::geometry::cross(d, s.u_axis());
  const double t = 80.0 * 3.141592653589793 / 180.0;
  const OrientedPatch steep = OrientedPatch::from_center_normal(
      s.center(), std::cos(t) * d + std::sin(t) * side, s.v_axis(), {1.5, 1.5});
  // Rules out a patch seen from behind, so that foreshortening is what the affine path has to
  // refuse.
  ASSERT_TRUE(steep.is_front_facing(s.poses()[5]));
  scratch.clear();
  const Score steep_score = candidate_zncc(steep, f.views[5], *f.reference, f.scoring, f.params, scratch);
  const Score steep_want = f.generic(steep, f.views[5], f.params.sampler);
  EXPECT_TRUE(scratch.empty());
  EXPECT_EQ(steep_score.valid, steep_want.valid);
  if (steep_want.valid) {
    EXPECT_EQ(steep_score.value, steep_want.value);
  }
}

}  // namespace candidate_zncc_test
}  // namespace orvane_core::patch::view_selection
