/*
 * Checks point edits laid over an immutable base: index stability, record round trips, refusals,
 * whole-base measures and patch geometry. The tests start from one small fixture whose columns are
 * filled with telling values, wrap it in an EditedReconstruction, and take records out of live
 * points to add them back or substitute them. Base rows keep their numbers and overlay rows
 * continue after them, so expected indexes are written relative to the base's point count. A test
 * that needs a different base copies the fixture, alters the copy and wraps that, since the shared
 * one is const.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/data/affine_shape.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction {
namespace {

namespace zf = orvane_zuvo_format;
using orvane_core_base::geometry::Vec3;

// Three images and four points (point 3 at infinity), with keypoints, confidences, constraints, a
// patch frame and 2×2 bitmaps.
std::shared_ptr<const ZuvoReconstruction> base(bool embedded = false) {
  auto d = embedded ? zf::testing::small_embedded_data() : zf::testing::small_sift_data();
  // Row k holds the pixel (k, k), so a keypoint read back tells which of the 7 observation rows it
  // came from.
  if (!embedded) d.keypoints_xy = NdArray<float>({7, 2}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6});
  d.point_constraints = std::vector<std::uint8_t>{1, 1, 2, 0};
  // Only the two ranged points carry a distance and a reference image; the held and the free one
  // pair NaN with kNoImage, so round trips also meet a NaN in the constraint columns.
  d.constraint_distances = std::vector<double>{3.0, 4.0, NAN, NAN};
  d.constraint_reference_images = std::vector<std::uint32_t>{2, 1, kNoImage, kNoImage};
  d.observation_confidence = std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 16};
  auto r = *from_zuvo_data(d);
  // A NaN error gives record comparison a field that plain floating-point equality would call
  // different from itself.
  r.point_set.points[1].error = std::numeric_limits<float>::quiet_NaN();
  // Point k gets half-vectors of length k + 1 along x and y, so a frame read from the wrong row
  // shows up as a wrong extent.
  r.point_set.patch_u_halfvec_xyz = NdArray<float>({4, 3}, {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0});
  r.point_set.patch_v_halfvec_xyz = NdArray<float>({4, 3}, {0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0});
  // The 4 × 2 × 2 × 4 bytes count from 0 to 63, so they are distinct and point p's bitmap starts
  // at value 16p. They are filled before the array moves behind a pointer to const.
  auto bm = NdArray<std::uint8_t>::zeros({4, 2, 2, 4});
  for (std::size_t k = 0; k < bm.values.size(); ++k) bm.values[k] = static_cast<std::uint8_t>(k);
  r.point_set.patch_bitmaps_y_x_rgba = std::make_shared<const NdArray<std::uint8_t>>(std::move(bm));
  return std::make_shared<const ZuvoReconstruction>(std::move(r));
}

TEST(EditedReconstruction, StableIndexesThroughEdits) {
  EditedReconstruction e(base());
  // The base holds rows 0 to 3, so overlay row r is edited index B + r.
  const std::uint32_t B = 4;
  EXPECT_EQ(e.index_bound(), B);
  EXPECT_EQ(e.point_count(), B);
  EXPECT_FALSE(e.point(B).has_value());
  EXPECT_FALSE(e.is_deleted(B));
  EXPECT_EQ(e.observation_count(), 7u);
  EXPECT_EQ(e.infinity_point_count(), 1u);

  // Replace 3 (at infinity) by a copy of point 3: B; then replace B: B + 1, still standing for 3.
  const PointRecord three = e.point(3)->to_record();
  ASSERT_EQ(e.replace_point(3, three), B);
  EXPECT_TRUE(e.is_deleted(3));
  EXPECT_FALSE(e.point(3).has_value());
  EXPECT_EQ(e.live_index_of_base(3), B);
  EXPECT_EQ(e.point_count(), B);
  EXPECT_EQ(e.index_bound(), B + 1);
  // The replaced point and its copy are both at infinity. The count stays 1 only if the dead base
  // row is taken off when the overlay row is counted.
  EXPECT_EQ(e.infinity_point_count(), 1u);
  ASSERT_EQ(e.replace_point(B, three), B + 1);
  EXPECT_EQ(e.live_index_of_base(3), B + 1);
  // The second replacement records base point 3 as its origin, not B, the index it directly
  // replaced. Lookup by base index therefore still works after a chain of replacements.
  EXPECT_EQ(e.origins()[1], std::optional<std::uint32_t>(3));

  // Adds take the next indexes; their lookups follow.
  const PointRecord zero = e.point(0)->to_record();
  ASSERT_EQ(e.add_point(zero), B + 2);
  ASSERT_EQ(e.add_point(zero), B + 3);
  EXPECT_EQ(e.origins()[2], std::nullopt);
  // The base contributes 7 − 1 live observations, and the overlay 1 + 3 + 3, its first row being
  // dead: 6 + 7 = 13.
  EXPECT_EQ(e.observation_count(), 7u + 6u);
  EXPECT_EQ(e.track_image_indices(B + 3), (std::vector<std::size_t>{0, 1, 2}));
  // Offsets run over overlay rows, dead ones included: two one-observation copies of point 3, then
  // two three-observation copies of point 0. Dropping the dead row would shift the rows behind it
  // and break their indexes.
  EXPECT_EQ(e.overlay().observation_offsets, (std::vector<std::size_t>{0, 1, 2, 5, 8}));
  // Both copies of point 0 claim feature 2 of image 2. The later one wins, and the value is
  // overlay row 3, not edited index B + 3.
  EXPECT_EQ(e.overlay().feature_to_point[2].find(2), std::optional<std::uint32_t>(3));
  EXPECT_EQ(e.overlay().max_feature_index, (std::vector<std::uint32_t>{6, 1, 2}));
  // The overlay is copied and its derived fields are rebuilt from scratch. Agreement shows that
  // the values kept up to date by each append match a full recomputation.
  auto rebuilt = e.overlay();
  rebuilt.rebuild_derived_fields(3);
  EXPECT_EQ(rebuilt.observation_offsets, e.overlay().observation_offsets);
  EXPECT_EQ(rebuilt.max_feature_index, e.overlay().max_feature_index);
  EXPECT_EQ(rebuilt.infinity_point_count, e.overlay().infinity_point_count);
  EXPECT_EQ(e.point(B + 3)->keypoint_xy(2), (std::array<float, 2>{2, 2}));
  EXPECT_EQ(*e.point(B + 3)->feature_indexes()->rbegin(), 2u);

  // Deleting the point at infinity; refusals of dead and unissued indexes change nothing.
  ASSERT_TRUE(e.delete_point(B + 1).has_value());
  EXPECT_EQ(e.infinity_point_count(), 0u);
  EXPECT_EQ(e.live_index_of_base(3), std::nullopt);
  const auto live = e.live_indexes();
  EXPECT_EQ(live, (std::vector<std::uint32_t>{0, 1, 2, B + 2, B + 3}));
  // Three ways to be dead and one to be unissued: 3 and B were replaced, B + 1 was deleted, and
  // the bound itself is one past the last index handed out.
  for (std::uint32_t bad : {3u, B, B + 1, e.index_bound()}) {
    auto del = e.delete_point(bad);
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().message(), fmt::format("no live point at edited index {}", bad));
    auto rep = e.replace_point(bad, zero);
    ASSERT_FALSE(rep.has_value());
    EXPECT_EQ(rep.error().message(), fmt::format("no live point at edited index {}", bad));
  }
  EXPECT_EQ(e.live_indexes(), live);
  EXPECT_EQ(e.index_bound(), B + 4);

  // A clone shares the base and is edited apart.
  EditedReconstruction c = e;
  ASSERT_TRUE(c.add_point(zero).has_value());
  EXPECT_EQ(c.index_bound(), B + 5);
  EXPECT_EQ(e.index_bound(), B + 4);
  // Comparing addresses shows that the clone holds the very same base object rather than an equal
  // copy.
  EXPECT_EQ(&c.base(), &e.base());
}

TEST(EditedReconstruction, RecordsRoundTripAndAgree) {
  // The embedded form has no feature indexes, so its records must leave them empty to be accepted,
  // while the sift form requires them.
  for (bool embedded : {false, true}) {
    EditedReconstruction e(base(embedded));
    for (std::uint32_t i = 0; i < 4; ++i) {
      const PointRecord r = e.point(i)->to_record();
      auto added = e.add_point(r);
      ASSERT_TRUE(added.has_value()) << added.error().message();
      const PointRecord back = e.point(*added)->to_record();
      // Agreement is asked in both directions because it has to be symmetric, even with NaN fields
      // in the records.
      EXPECT_TRUE(back.agrees_with(r)) << i;
      EXPECT_TRUE(r.agrees_with(back)) << i;
    }
    // Point 1's NaN error still agrees; a changed field does not.
    PointRecord one = e.point(1)->to_record();
    EXPECT_TRUE(std::isnan(one.point.error));
    PointRecord other = one;
    other.observations[1].confidence = 99;
    EXPECT_FALSE(other.agrees_with(one));
    // Starting again from the untouched record undoes the confidence change, which leaves the
    // constraint as the only difference for the next check.
    other = one;
    // Point 1 is ranged at distance 4. NaN agrees only with another NaN, so NaN against 4 must
    // count as a difference.
    other.constraint->distance = std::nan("");
    EXPECT_FALSE(constraint_triples_agree(other, one));
    other.patch_bitmap->values[0] ^= 1;
    EXPECT_FALSE(other.agrees_with(one));
  }
}

// The expected text pins down which check speaks first. The first two cases break two things at
// once: an empty track is reported before a missing constraint, and an image out of range before a
// missing feature index.
TEST(EditedReconstruction, RefusalsInCheckOrder) {
  EditedReconstruction e(base());
  const PointRecord good = e.point(0)->to_record();
  // Each case spoils a fresh copy of a good record and names the exact message that both adding
  // and replacing must give.
  struct Case {
    const char* what;
    std::function<void(PointRecord&)> spoil;
    const char* message;
  } cases[] = {
      {"no observations, other columns wrong too",
       [](PointRecord& r) {
         r.observations.clear();
         r.constraint.reset();
       },
       "a point record carries no observations"},
      {"second observation past the images",
       [](PointRecord& r) {
         r.observations[1].image_index = 3;
         r.observations[2].feature_index.reset();
       },
       "observation 1 names image 3, past the 3 images of the base"},
      {"missing feature index", [](PointRecord& r) { r.observations[0].feature_index.reset(); },
       "the base carries 'feature_indexes' and the record does not"},
      {"missing keypoint", [](PointRecord& r) { r.observations[2].keypoint_xy.reset(); },
       "the base carries 'keypoints_xy' and the record does not"},
      {"missing confidence", [](PointRecord& r) { r.observations[0].confidence.reset(); },
       "the base carries 'observation_confidence' and the record does not"},
      {"missing u", [](PointRecord& r) { r.patch_u_halfvec.reset(); },
       "the base carries 'patch_u_halfvec_xyz' and the record does not"},
      {"missing v", [](PointRecord& r) { r.patch_v_halfvec.reset(); },
       "the base carries 'patch_v_halfvec_xyz' and the record does not"},
      {"missing bitmap", [](PointRecord& r) { r.patch_bitmap.reset(); },
       "the base carries 'patch_bitmaps_y_x_rgba' and the record does not"},
      {"extra normal confidence", [](PointRecord& r) { r.normal_confidence = 3; },
       "the record carries 'normal_confidence' and the base does not"},
      {"missing constraint", [](PointRecord& r) { r.constraint.reset(); },
       "the base carries 'point_constraints' and the record does not"},
      {"bitmap shape",
       [](PointRecord& r) { r.patch_bitmap = NdArray<std::uint8_t>::zeros({16, 16, 4}); },
       "patch bitmap is (16, 16, 4), and the base's bitmaps are (2, 2, 4)"},
      {"constraint code", [](PointRecord& r) { r.constraint->code = 3; }, "constraint 3 is not defined"},
      {"constraint image", [](PointRecord& r) { r.constraint->reference_image = 3; },
       "constraint measures its distance from image 3, which the base does not hold"},
  };
  for (const auto& c : cases) {
    PointRecord r = good;
    c.spoil(r);
    auto added = e.add_point(r);
    ASSERT_FALSE(added.has_value()) << c.what;
    EXPECT_EQ(added.error().message(), c.message) << c.what;
    // Index 0 is live, so the refusal comes from the record alone. The record has to be checked
    // before the old point is marked deleted, or a refused replacement would lose point 0.
    auto replaced = e.replace_point(0, r);
    ASSERT_FALSE(replaced.has_value()) << c.what;
    EXPECT_EQ(replaced.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(e.index_bound(), 4u);
  EXPECT_FALSE(e.is_deleted(0));
  EXPECT_TRUE(e.overlay().points.empty());
  // An overlay without points still has the base's bitmap column, with zero rows and the base's 2
  // × 2 × 4 tile shape.
  EXPECT_EQ(e.overlay().patch_bitmaps_y_x_rgba->shape, (std::vector<std::size_t>{0, 2, 2, 4}));
  PointRecord none = good;
  // kNoImage is accepted as a reference even on a ranged constraint, although image 3, just past
  // the table, is refused above.
  none.constraint->reference_image = kNoImage;
  EXPECT_TRUE(e.add_point(none).has_value());

  EditedReconstruction emb(base(true));
  PointRecord extra = emb.point(0)->to_record();
  extra.observations[0].feature_index = 1;
  EXPECT_EQ(emb.add_point(extra).error().message(), "the record carries 'feature_indexes' and the base does not");
}

TEST(EditedReconstruction, WholeBaseValues) {
  auto r = *base();
  r.image_table.cameras.push_back(r.image_table.cameras[0]);
  r.image_table.images[0].camera_index = 1;
  // A NaN in its translation makes image 0 count as unposed. It is the only image on camera 1, so
  // that camera drops out and only camera 0 remains.
  r.image_table.images[0].translation_xyz[1] = NAN;
  EditedReconstruction e(std::make_shared<const ZuvoReconstruction>(r));
  EXPECT_EQ(e.posed_lenses(), std::vector<std::uint32_t>{0});
  // Now image 1 brings in camera 1 and image 2 keeps camera 0. The first edit is unaffected
  // because its base was copied from r beforehand.
  r.image_table.images[1].camera_index = 1;
  EditedReconstruction e2(std::make_shared<const ZuvoReconstruction>(r));
  EXPECT_EQ(e2.posed_lenses(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(e2.posed_lens_count(), 2u);

  // Readers on several threads see one value; a clone shares the measure.
  EditedReconstruction base_edit(base());
  const EditedReconstruction clone = base_edit;
  std::vector<double> depths(4);
  std::vector<std::string> hashes(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Odd threads read the clone and even ones the original, so first use can race both within
      // one object and across the two. Each thread writes only its own slot of the result vectors,
      // which needs no lock.
      const EditedReconstruction& v = t % 2 ? clone : base_edit;
      depths[t] = v.base_min_point_depth();
      auto h = v.base_content_hash();
      hashes[t] = h ? h->content_xxh128 : h.error().message();
    });
  // Joining comes before the results are read, and a thread still joinable at destruction would
  // end the program.
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(depths[t], min_point_depth(base_edit.base()));
    EXPECT_EQ(hashes[t], hashes[0]);
  }
  // A 128-bit hash takes 32 hexadecimal digits. Four identical error messages would pass the
  // equality check above, so the length is what tells a hash from a failure.
  EXPECT_EQ(hashes[0].size(), 32u) << hashes[0];
}

TEST(EditedReconstruction, PlacementOfThePatchFrame) {
  EditedReconstruction e(base());
  // Point 0 at the origin with u (1, 0, 0) and v (0, 1, 0); point 3 a direction with u (4, 0, 0).
  const auto p0 = e.point(0)->placement();
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->center, (Vec3{0, 0, 0}));
  EXPECT_EQ(p0->u_axis, (Vec3{1, 0, 0}));
  EXPECT_EQ(p0->v_axis, (Vec3{0, 1, 0}));
  EXPECT_EQ(p0->half_extent, (std::array<double, 2>{1, 1}));
  EXPECT_EQ(p0->w, 1.0);
  const auto p3 = e.point(3)->placement();
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->center, (Vec3{0, 0, 1}));
  EXPECT_EQ(p3->half_extent, (std::array<double, 2>{4, 4}));
  EXPECT_EQ(p3->w, 0.0);

  struct Case {
    std::array<float, 3> u, v;
    double w;
    bool placed;
  };
  // In the first case |u| = 5 gives the axis (0.6, 0.8, 0) and |v| = √8 ≈ 2.83, while u · v = 8
  // shows that the axes are not perpendicular. In the last case the square of 1e-30 would
  // underflow to 0 in single precision, so the length has to be taken in double.
  const std::vector<Case> cases{
      {{3, 4, 0}, {0, 2, 2}, 2.5, true},  // kept as given, not made orthogonal; any w but 0 reads as 1
      {{0, 0, 0}, {0, 1, 0}, 1, false},   // a u half-vector all zero
      {{1, 0, 0}, {0, 0, 0}, 1, false},
      {{NAN, 0, 0}, {0, 1, 0}, 1, false},
      {{1, 0, 0}, {0, NAN, 0}, 1, false},
      {{INFINITY, 0, 0}, {0, 1, 0}, 1, false},  // no axis to an infinite half-vector
      {{1, 0, 0}, {0, -INFINITY, 0}, 1, false},
      {{1e-30f, 0, 0}, {0, 1, 0}, -0.0, true},  // squared length 1e-60 is still positive in f64; w −0 is 0
  };
  for (const Case& c : cases) {
    PointRecord r = e.point(0)->to_record();
    r.patch_u_halfvec = c.u;
    r.patch_v_halfvec = c.v;
    r.point.position_xyzw[3] = c.w;
    const auto index = e.add_point(r);
    // Adding accepts zero, NaN and infinite half-vectors; only asking for the placement turns them
    // down.
    ASSERT_TRUE(index) << index.error().message();
    const auto got = e.point(*index)->placement();
    ASSERT_EQ(got.has_value(), c.placed) << c.u[0];
    if (!got) continue;
    // The components are widened to double before measuring, and the comparisons below allow a few
    // units in the last place because the length may be computed by another formula.
    const double lu = std::hypot(double(c.u[0]), double(c.u[1]), double(c.u[2]));
    const double lv = std::hypot(double(c.v[0]), double(c.v[1]), double(c.v[2]));
    EXPECT_DOUBLE_EQ(got->half_extent[0], lu);
    EXPECT_DOUBLE_EQ(got->half_extent[1], lv);
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(got->u_axis[k], c.u[k] / lu);
      EXPECT_DOUBLE_EQ(got->v_axis[k], c.v[k] / lv);
    }
    // Negative zero compares equal to 0.0, so the last case expects a point at infinity.
    EXPECT_EQ(got->w, c.w == 0.0 ? 0.0 : 1.0);
  }

  // A point set without a patch frame places nothing.
  auto bare = *base();
  bare.point_set.patch_u_halfvec_xyz.reset();
  bare.point_set.patch_v_halfvec_xyz.reset();
  const EditedReconstruction plain(std::make_shared<const ZuvoReconstruction>(std::move(bare)));
  EXPECT_FALSE(plain.point(0)->placement());
  EXPECT_FALSE(plain.observation_affine_shape(0, 0, {320, 240}));
}

TEST(EditedReconstruction, ObservationAffineShapeOfLiveIndexes) {
  EditedReconstruction e(base(true));
  const auto& table = e.base().image_table;
  // Point 0 at the origin, u (1, 0, 0) and v (0, 1, 0), seen from depth 5 under focal 500: 100 px each.
  const auto base_shape = e.observation_affine_shape(0, 0, {320, 240});
  ASSERT_TRUE(base_shape);
  // Exact equality with a direct call shows that the index only selects the position and
  // half-vectors, with nothing altered on the way.
  EXPECT_EQ(base_shape, patch_affine_shape({0, 0, 0, 1}, {1, 0, 0}, {0, 1, 0}, table, 0, {320, 240}));
  // Only the magnitude is checked, which leaves the sign of the projected axis open.
  EXPECT_NEAR(std::abs((*base_shape)[0]), 100.0, 1e-2);

  PointRecord r = e.point(0)->to_record();
  r.patch_u_halfvec = std::array<float, 3>{0.1f, 0, 0};
  r.patch_v_halfvec = std::array<float, 3>{0, 0.2f, 0};
  const auto added = e.add_point(r);
  ASSERT_TRUE(added);
  // At depth 5 under focal 500: 10 px along x for u and 20 px along y for v, at the principal point.
  const auto shape = e.observation_affine_shape(*added, 0, {320, 240});
  ASSERT_TRUE(shape);
  // The added point is index 4, the overlay's first row, so its half-vectors must come from the
  // overlay and not from the base.
  EXPECT_EQ(shape, patch_affine_shape(r.point.position_xyzw, {0.1f, 0, 0}, {0, 0.2f, 0}, table, 0, {320, 240}));
  EXPECT_NEAR(std::abs((*shape)[0]), 10.0, 1e-3);
  EXPECT_NEAR(std::abs((*shape)[3]), 20.0, 1e-3);
  EXPECT_NEAR((*shape)[1], 0.0, 1e-3);
  EXPECT_NEAR((*shape)[2], 0.0, 1e-3);
  // An image past the table, a deleted index and one never issued give none.
  EXPECT_FALSE(e.observation_affine_shape(*added, 3, {320, 240}));
  EXPECT_FALSE(e.observation_affine_shape(*added + 1, 0, {320, 240}));
  // Deletion leaves image and keypoint as they were in the call that succeeded above, so liveness
  // alone decides the empty result.
  ASSERT_TRUE(e.delete_point(*added));
  EXPECT_FALSE(e.observation_affine_shape(*added, 0, {320, 240}));
}

}  // namespace
}  // namespace orvane_core::reconstruction
