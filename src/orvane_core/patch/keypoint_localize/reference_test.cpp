/*
 * Checks the reference consensus on a synthetic plane seen by five cameras, where the true
 * keypoint of a patch is the projection of its centre. The first test builds a consensus from four
 * views, then scores and searches the fifth against it. The second covers unusable references, a
 * channel that is flat in one view, and the swap of the template for a bitmap. The last checks the
 * masked score on four samples whose result can be worked out by hand.
 */
#include "orvane_core/patch/keypoint_localize/reference.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize::reference {
namespace {

test_scene::PlaneSceneOptions reference_scene_options() {
  test_scene::PlaneSceneOptions o;
  o.cameras = 5;
  o.focal = 110.0;
  o.frequency = 2.0;
  return o;
}

// A function-local static: the scene is built on first use and then shared. It is handed out as
// const, so a test that needs a changed photograph has to build its own.
const test_scene::PlaneScene& reference_scene() {
  static const test_scene::PlaneScene scene(reference_scene_options());
  return scene;
}

// Serves as the ground truth for a keypoint; meant for patches whose centre projects into the
// view.
std::array<double, 2> centre_pixel(const ProjectedImage& view, const cloud::OrientedPatch& patch) {
  const auto px = view.camera.project_homogeneous(view.cam_from_world, patch.center, 1.0);
  EXPECT_TRUE(px.has_value());
  return {(*px)[0], (*px)[1]};
}

TEST(ReferenceConsensus, BuildsAUnitGramAndHighLeaveOneOutScores) {
  const auto& scene = reference_scene();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3, 0.05, 0.0);
  const std::vector<std::uint32_t> refs{0, 1, 2, 3};
  std::vector<std::array<double, 2>> keypoints;
  for (std::uint32_t r : refs) keypoints.push_back(centre_pixel(views[r], patch));
  const auto rc = ReferenceConsensus::build(patch, views, refs, keypoints, {});
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->references, refs);
  EXPECT_EQ(rc->channel_kept, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(rc->resolution, 24u);
  ASSERT_EQ(rc->gram.size(), 16u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Compared without tolerance: the diagonal must be exactly one, not merely the rounded dot
    // product of a unit vector with itself.
    EXPECT_EQ(rc->gram[i * 4 + i], 1.0);
    EXPECT_GT(rc->loo_zncc[i], 0.9);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(rc->gram[i * 4 + j], rc->gram[j * 4 + i]);
  }
  EXPECT_EQ(rc->tiles.size(), 4u);
  EXPECT_EQ(rc->template_.size(), 3 * rc->support.cells.size());

  // The fifth view, scored at its true keypoint, agrees with every reference.
  const auto scored = rc->score(patch, views[4], centre_pixel(views[4], patch), {});
  ASSERT_TRUE(scored.has_value());
  ASSERT_EQ(scored->first.size(), 4u);
  for (double s : scored->first) EXPECT_GT(s, 0.85);
  EXPECT_GT(scored->second, 0.9);

  // Searched from a start 1.5 px off, it comes back to within half a pixel.
  const auto truth = centre_pixel(views[4], patch);
  LocalizeOptions options;
  options.search = 3.0;
  // The offset (1.2, −0.9) has length √(1.44 + 0.81) = 1.5, and search = 3.0 gives a half-width of
  // 3, so the peak is expected inside the border.
  const auto found =
      rc->search(patch, views[4], std::array<double, 2>{truth[0] + 1.2, truth[1] - 0.9}, true, options);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->found);
  EXPECT_LT(std::hypot(found->keypoint[0] - truth[0], found->keypoint[1] - truth[1]), 0.5);
  EXPECT_GT(found->score, 0.9);
  EXPECT_FALSE(found->on_edge);
  EXPECT_LE(found->self_similarity_radius, 3.0);
  // The prediction comes from the patch centre and not from the displaced start, hence the tight
  // tolerance.
  EXPECT_NEAR(found->predicted[0], truth[0], 1e-9);

  // A centre outside the photograph: nothing rendered.
  const cloud::OrientedPatch far = scene.patch(0.3, 40.0, 0.0);
  const auto outside = rc->search(far, views[4], std::nullopt, false, options);
  // A miss is not an error: the result holds a value whose flag is false and whose measurements
  // stay NaN.
  ASSERT_TRUE(outside.has_value());
  EXPECT_FALSE(outside->found);
  EXPECT_TRUE(std::isnan(outside->predicted[0]));
  EXPECT_TRUE(std::isnan(outside->self_similarity_radius));
}

TEST(ReferenceConsensus, TooFewUsableReferencesAndFlatChannels) {
  const auto& scene = reference_scene();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3);
  const std::vector<std::uint32_t> two{0, 1};
  // A keypoint in the corner of the photograph leaves part of its tile unrendered.
  const std::vector<std::array<double, 2>> one_bad{centre_pixel(views[0], patch), {0.5, 0.5}};
  // One of the two references drops out, which leaves fewer than the two a consensus needs.
  EXPECT_FALSE(ReferenceConsensus::build(patch, views, two, one_bad, {}).has_value());
  EXPECT_FALSE(ReferenceConsensus::build(patch, views, {}, {}, {}).has_value());
  // A length mismatch breaks a precondition, so it throws, while too few references merely give
  // none.
  try {
    (void)ReferenceConsensus::build(patch, views, two, std::span(one_bad).first(1), {});
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "keypoints must be parallel to references");
  }

  // Channel 2 flat in one reference only: dropped for all.
  test_scene::PlaneScene flat(reference_scene_options());
  const camera::image::ImageU8& original = flat.pyramids()[1][0];
  std::vector<std::uint8_t> bytes(original.bytes().begin(), original.bytes().end());
  // The bytes interleave three channels per pixel, so starting at 2 and stepping by 3 flattens
  // channel 2 alone.
  for (std::size_t i = 2; i < bytes.size(); i += 3) bytes[i] = 90;
  flat.set_photograph(1, camera::image::ImageU8(original.width(), original.height(), 3, bytes));
  const auto flat_views = flat.views();
  const std::vector<std::uint32_t> three{0, 1, 2};
  std::vector<std::array<double, 2>> keypoints;
  for (std::uint32_t r : three) keypoints.push_back(centre_pixel(flat_views[r], patch));
  auto rc = ReferenceConsensus::build(patch, flat_views, three, keypoints, {});
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->channel_kept, (std::vector<bool>{true, true, false}));
  const std::size_t w = rc->support.cells.size();
  // Tiles hold blocks for the kept channels only: two here, in the untouched view 0 as well.
  EXPECT_EQ(rc->tiles[0].size(), 2 * w);

  // A stored bitmap of four channels replaces the template with its first three; a wrong size or no
  // channel leaves it as it was.
  std::vector<std::uint8_t> bitmap(24 * 24 * 4);
  // Each channel climbs at its own rate and wraps at 251, so none is flat and no two agree: pixel
  // 1 holds 7, 21, 35 and 49.
  for (std::size_t p = 0; p < 24 * 24; ++p)
    for (std::size_t c = 0; c < 4; ++c)
      bitmap[p * 4 + c] = static_cast<std::uint8_t>((p * (7 + 3 * c) + c * 11) % 251);
  const std::vector<float> before = rc->template_;
  EXPECT_FALSE(rc->use_bitmap_template(std::span(bitmap).first(100), 4));
  EXPECT_FALSE(rc->use_bitmap_template(bitmap, 0));
  EXPECT_EQ(rc->template_, before);
  ASSERT_TRUE(rc->use_bitmap_template(bitmap, 4));
  EXPECT_EQ(rc->template_channel_kept, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(rc->template_.size(), 3 * w);
  // The template's flags are separate from those of the tiles: the bitmap brings three channels
  // while the tiles still have two.
  EXPECT_EQ(rc->channel_kept, (std::vector<bool>{true, true, false}));
}

TEST(ReferenceConsensus, MaskedZnccCountsFlatBlocksAndSkipsAbsentOnes) {
  Support support = normal_refine::build_support(WindowKind::Uniform, 2, 0.0);  // four samples
  // The channels lie one after the other: values 0 to 3 are channel 0, values 4 to 7 channel 1.
  const std::vector<float> values{1, 2, 3, 4, 5, 5, 5, 5};  // channel 0 a ramp, channel 1 flat
  const auto entries = znorm_masked(values, 2, {true, true, true}, support);
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(entries[0] && entries[1]);
  EXPECT_FALSE(entries[2].has_value());  // flag beyond the two channels
  for (float v : *entries[1]) EXPECT_EQ(v, 0.0f);
  double norm = 0.0;
  for (float v : *entries[0]) norm += v * v;
  EXPECT_NEAR(norm, 1.0, 1e-6);
  std::vector<float> reference(12);
  std::copy(entries[0]->begin(), entries[0]->end(), reference.begin());
  // Block 1 holds the ramp too, so its zero in the mean comes from the flat entry and not from an
  // empty reference.
  std::copy(entries[0]->begin(), entries[0]->end(), reference.begin() + 4);
  // Block 0 matches exactly, block 1 is flat (0), block 2 absent: (1 + 0) / 2.
  EXPECT_NEAR(masked_zncc(entries, reference, 4), 0.5, 1e-6);
  const std::vector<std::optional<std::vector<float>>> none(2);
  // With no entry present there is nothing to average, and NaN keeps that apart from a true score
  // of 0.
  EXPECT_TRUE(std::isnan(masked_zncc(none, reference, 4)));
  // Unset flags yield nothing.
  EXPECT_EQ(znorm_masked(values, 2, {false, true}, support).size(), 1u);
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_localize::reference
