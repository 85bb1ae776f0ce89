/*
 * Builds references from synthetic ring scenes and checks both their contents and the scores that
 * raw samples get against them. The usual path is build_reference, then scoring_context on its
 * result, then raw_of to render one view over the same support, and last
 * score_raw_against_reference. The scenes vary what the track views show: identical images, one
 * view with a foreign texture, or one flat photograph. The cases also separate the two kinds of
 * refusal, an empty optional or invalid score for poor data and a ContractViolation for bad
 * arguments.
 */
#include "orvane_core/patch/view_selection/reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core/patch/normal_refine/support.hpp"
#include "orvane_core/patch/view_selection/selection_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::view_selection {
namespace reference_test {

using selection_test::ring;

// Built once and shared by the tests. The resolution of 24 is repeated in raw_of, so that the
// support chosen from these weights and the rendered samples refer to the same grid.
const std::vector<double>& window() {
  static const std::vector<double> w = normal_refine::window_weights(WindowKind::GaussianDisk, 24, 0.6);
  return w;
}

// The raw samples of the reference's support in one view, as the scoring sees them.
std::vector<float> raw_of(const OrientedPatch& patch, const ProjectedImage& view,
                          const ScoringContext& scoring) {
  // The scoring context names view 0, so the view is passed as a span of one element and becomes
  // index 0, whatever its index in the scene.
  const auto rendered =
      normal_refine::normalized_stack(patch, scoring.context, std::span<const ProjectedImage>(&view, 1), 24,
                                      Sampler::BilinearMip, std::nullopt);
  // A failed render yields an empty vector, which cannot hold the 3 × L values that the callers
  // announce.
  return rendered ? rendered->first : std::vector<float>{};
}

TEST(Reference, TwoIdenticalViewsAgreeFully) {
  const auto views = ring().views();
  // The same image sits at two indexes, so removing duplicate indexes would keep both and the
  // minimum of two views is met.
  const std::vector<ProjectedImage> twice{views[2], views[2]};
  const OrientedPatch patch = ring().patch(0.5);
  const ViewSelectionParams params;
  const auto ref =
      build_reference(patch, twice, std::vector<std::uint32_t>{0, 1}, std::nullopt, window(), params);
  ASSERT_TRUE(ref);
  // These are positions in the track list, not image indexes; the two coincide here because the
  // list is {0, 1}.
  EXPECT_EQ(ref->context.views, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(ref->kept_channels, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(ref->channel_count, 3u);
  EXPECT_EQ(ref->sample_count, ref->context.cells.size());
  EXPECT_NEAR(ref->self_agreement, 1.0, 1e-6);
  // Each template block is a unit row, and the view scores 1 against it.
  const std::size_t l = ref->sample_count;
  // Block j starts at j * l. The squares of the float samples are summed in double, and the
  // tolerance leaves room for the rounding of the stored values.
  for (std::size_t j = 0; j < 3; ++j) {
    double ss = 0.0;
    for (std::size_t k = 0; k < l; ++k)
      ss += double(ref->template_rows[j * l + k]) * ref->template_rows[j * l + k];
    EXPECT_NEAR(ss, 1.0, 1e-5);
  }
  const ScoringContext scoring = scoring_context(*ref);
  // The reference was fused from two views, yet the scoring context names one, because it is
  // applied to a single view at a time.
  EXPECT_EQ(scoring.context.views, (std::vector<std::size_t>{0}));
  const Score s = score_raw_against_reference(raw_of(patch, views[2], scoring), 3, *ref, scoring);
  EXPECT_TRUE(s.valid);
  EXPECT_NEAR(s.value, 1.0, 1e-5);
}

TEST(Reference, AnOutlierWeighsLittleButCountsInTheSelfAgreement) {
  const test_scene::PlaneScene scene = selection_test::ring_with_aliens({3});
  const auto views = scene.views();
  const OrientedPatch patch = scene.patch(0.5);
  const ViewSelectionParams params;
  const auto ref =
      build_reference(patch, views, std::vector<std::uint32_t>{1, 2, 3}, std::nullopt, window(), params);
  ASSERT_TRUE(ref);
  const ScoringContext scoring = scoring_context(*ref);
  double sum = 0.0;
  std::vector<double> scores;
  // The scores are pushed in track order, so scores[2] belongs to view 3, the one with the foreign
  // texture.
  for (std::size_t v : {1u, 2u, 3u}) {
    const Score s = score_raw_against_reference(raw_of(patch, views[v], scoring), 3, *ref, scoring);
    ASSERT_TRUE(s.valid);
    scores.push_back(s.value);
    sum += s.value;
  }
  // The template follows the two views that agree; the outlier's low agreement still counts one third.
  EXPECT_GT(scores[0], 0.9);
  EXPECT_GT(scores[1], 0.9);
  EXPECT_LT(scores[2], 0.4);
  // The self-agreement is the plain mean, not one weighted by the robust weights. With scores of
  // 0.96, 0.96 and 0.30 it would be 0.74, whereas a mean that discounted the outlier would stay
  // near 0.96.
  EXPECT_NEAR(ref->self_agreement, sum / 3.0, 1e-4);
}

TEST(Reference, RawScoring) {
  const auto views = ring().views();
  const OrientedPatch patch = ring().patch(0.5);
  const auto ref =
      build_reference(patch, views, std::vector<std::uint32_t>{0, 1, 2}, std::nullopt, window(), {});
  ASSERT_TRUE(ref);
  const ScoringContext scoring = scoring_context(*ref);
  const std::size_t l = ref->sample_count;
  // Flat samples score 0, validly.
  const Score flat = score_raw_against_reference(std::vector<float>(3 * l, 77.0f), 3, *ref, scoring);
  EXPECT_TRUE(flat.valid);
  // Each of the three channels is flat and adds 0, so the result is 0 / 3 and can be compared
  // exactly.
  EXPECT_EQ(flat.value, 0.0);
  // One channel only: the other two add nothing but still divide.
  const std::vector<float> raw = raw_of(patch, views[4], scoring);
  const Score full = score_raw_against_reference(raw, 3, *ref, scoring);
  // Samples are channel-major, so the first l values are the whole block of channel 0.
  const Score one = score_raw_against_reference(std::span<const float>(raw).first(l), 1, *ref, scoring);
  std::vector<float> flat12 = raw;
  // Filling from offset l flattens channels 1 and 2 and leaves channel 0 as rendered.
  std::fill(flat12.begin() + static_cast<std::ptrdiff_t>(l), flat12.end(), 5.0f);
  const Score same_as_one = score_raw_against_reference(flat12, 3, *ref, scoring);
  EXPECT_GT(full.value, 0.9);
  // If each channel scored 0.96, the full score would be 0.96 and the single channel 0.96 / 3 =
  // 0.32. The tolerance allows for channels that do not agree equally well.
  EXPECT_NEAR(one.value, full.value / 3.0, 0.05);
  // A missing channel and a flat one both add exactly 0 and the divisor stays 3, so the two values
  // must be equal without a tolerance.
  EXPECT_EQ(one.value, same_as_one.value);
  // A weightless support is invalid.
  ScoringContext empty = scoring;
  // The cells are cleared in a copy, so the reference and the first scoring context stay usable
  // for the check below.
  empty.context.cells.clear();
  EXPECT_FALSE(score_raw_against_reference(raw, 3, *ref, empty).valid);
  // One block of l values cannot supply the three channels announced. That is a caller's error and
  // throws, unlike the invalid score above.
  EXPECT_THROW(score_raw_against_reference(std::span<const float>(raw).first(l), 3, *ref, scoring),
               orvane::ContractViolation);
}

TEST(Reference, RefusedBuilds) {
  const auto views = ring().views();
  const OrientedPatch patch = ring().patch(0.5);
  ViewSelectionParams params;
  // Too few valid track views.
  EXPECT_FALSE(build_reference(patch, views, std::vector<std::uint32_t>{0}, std::nullopt, window(), params));
  // Three views satisfy the fixed floor of two but not the configured four, since the larger of
  // the two limits applies.
  params.min_track_views = 4;
  EXPECT_FALSE(
      build_reference(patch, views, std::vector<std::uint32_t>{0, 1, 2}, std::nullopt, window(), params));
  // Grey photographs with one flat track view: no channel varies in every view.
  test_scene::PlaneScene grey(selection_test::ring_options(1, 1));
  // The constant value 90 gives view 1 no variance. With a single channel in the scene, losing
  // that channel leaves none to keep.
  grey.set_photograph(1, camera::image::ImageU8(96, 96, 1, std::vector<std::uint8_t>(96 * 96, 90)));
  const auto grey_views = grey.views();
  EXPECT_FALSE(
      build_reference(patch, grey_views, std::vector<std::uint32_t>{0, 1, 2}, std::nullopt, window(), {}));
  // The same scene builds once view 1 is left out, which shows that the flat view caused the
  // refusal above.
  EXPECT_TRUE(
      build_reference(patch, grey_views, std::vector<std::uint32_t>{0, 2, 3}, std::nullopt, window(), {}));
  // An index beyond the views throws instead of returning an empty optional, so it cannot be
  // mistaken for a patch without enough support.
  EXPECT_THROW(build_reference(patch, views, std::vector<std::uint32_t>{0, 8}, std::nullopt, window(), {}),
               orvane::ContractViolation);
}

}  // namespace reference_test
}  // namespace orvane_core::patch::view_selection
