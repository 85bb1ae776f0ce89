/*
 * Exercises the maps between edited point indexes and materialised rows, the index maps of single
 * edits and chains of them, and the hash of a set of edited points. The tests start from the
 * five-point reconstruction made by five(), whose position, feature, keypoint and bitmap values
 * follow the point number, so a row in the wrong place shows up as a wrong number. The materialise
 * tests edit an overlay, flatten it, then compare the map and the arrays with values worked out by
 * hand. The hash test rebuilds the byte stream independently in expected_hash and compares the
 * digests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction {
namespace {

namespace zf = orvane_zuvo_format;
using Opt = std::optional<std::uint32_t>;
// A typed empty optional, so that it can stand beside plain numbers in the braced lists of
// expected values.
constexpr Opt none = std::nullopt;

// Five points, one observation each (point p in image p % 3 with feature p), 1×1 bitmaps of value p.
std::shared_ptr<const ZuvoReconstruction> five(bool embedded = false) {
  ZuvoReconstruction r = *from_zuvo_data(embedded ? zf::testing::small_embedded_data() : zf::testing::small_sift_data());
  // Keeps one of the four sample points, so that the resize below has a valid point to copy into
  // the other four places.
  r = r.filter_points_by_mask({true, false, false, false});
  r.point_set.points.resize(5, r.point_set.points[0]);
  r.point_set.observations.clear();
  r.point_set.observation_counts.assign(5, 1);
  std::vector<float> kp;
  std::vector<std::uint32_t> feats;
  // Images repeat as 0, 1, 2, 0, 1, while the features 0 to 4 are distinct, so no two points have
  // the same track.
  for (std::uint32_t p = 0; p < 5; ++p) {
    r.point_set.points[p].position_xyzw = {double(p), 0, 0, 1};
    r.point_set.observations.push_back({p % 3, p});
    feats.push_back(p);
    kp.insert(kp.end(), {float(p), float(10 * p)});
  }
  if (embedded)
    std::get<EmbeddedPatches>(r.point_set.observation_source).keypoints_xy = NdArray<float>({5, 2}, kp);
  else
    std::get<SiftFiles>(r.point_set.observation_source).feature_indexes = feats;
  r.point_set.patch_u_halfvec_xyz = NdArray<float>::zeros({5, 3});
  r.point_set.patch_v_halfvec_xyz = NdArray<float>::zeros({5, 3});
  r.point_set.patch_bitmaps_y_x_rgba =
      std::make_shared<const NdArray<std::uint8_t>>(
      std::vector<std::size_t>{5, 1, 1, 4},
      std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4});
  // The points and observations were replaced by hand, so the fields derived from them must be
  // rebuilt before the value becomes const.
  r.rebuild_derived_fields();
  return std::make_shared<const ZuvoReconstruction>(std::move(r));
}

// The first byte of each point's bitmap.
std::vector<std::uint8_t> firsts(const SharedU8Array& a) {
  std::vector<std::uint8_t> out;
  // A bitmap is 1×1 with four channels, so point k starts at byte 4 * k.
  for (std::size_t k = 0; k < a->rows(); ++k) out.push_back(a->values[4 * k]);
  return out;
}

std::vector<double> xs(const ZuvoReconstruction& r) {
  std::vector<double> out;
  for (const auto& p : r.point_set.points) out.push_back(p.position_xyzw[0]);
  return out;
}

TEST(Materialize, FreshIsTheBase) {
  EditedReconstruction e(five());
  auto [r, map] = materialize(e);
  EXPECT_EQ(r.point_set.points, e.base().point_set.points);
  EXPECT_EQ(map.forward_dense(5), (std::vector<Opt>{0, 1, 2, 3, 4}));
  EXPECT_EQ(map.inverse_dense(5), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  // Compares the shared pointers, not the bytes: with no edits the base's bitmap array must be
  // reused, not copied.
  EXPECT_EQ(r.point_set.patch_bitmaps_y_x_rgba, e.base().point_set.patch_bitmaps_y_x_rgba);
  EXPECT_EQ(r.content_hash, zf::ContentHash{});
}

TEST(Materialize, DeleteAndReplaceKeepPlaces) {
  EditedReconstruction e(five());
  ASSERT_TRUE(e.delete_point(1).has_value());
  PointRecord moved = e.point(3)->to_record();
  moved.point.position_xyzw[0] = 30.0;
  moved.patch_bitmap->values[0] = 33;
  // The replacement gets a new edited index, the first after the base's 0 to 4, and index 3 goes
  // out of use.
  ASSERT_EQ(e.replace_point(3, moved), 5u);
  auto [r, map] = materialize(e);
  // Index 1 is deleted and 3 is superseded, so neither has a row. Index 2 closes up to row 1, the
  // replacement 5 takes row 2 in point 3's old place, and 4 follows in row 3.
  EXPECT_EQ(map.forward_dense(6), (std::vector<Opt>{0, none, 1, none, 3, 2}));
  EXPECT_EQ(map.inverse_dense(4), (std::vector<std::uint32_t>{0, 2, 5, 4}));
  EXPECT_EQ(xs(r), (std::vector<double>{0, 2, 30, 4}));
  EXPECT_EQ(firsts(r.point_set.patch_bitmaps_y_x_rgba), (std::vector<std::uint8_t>{0, 2, 33, 4}));
  // The observation must name the new row 2, neither the edited index 5 nor the base index 3.
  EXPECT_EQ(r.point_set.observations[2].point_index, 2u);
  // The replacement was recorded from point 3 and still carries feature 3; only point 1's feature
  // is gone.
  EXPECT_EQ(std::get<SiftFiles>(r.point_set.observation_source).feature_indexes,
            (std::vector<std::uint32_t>{0, 2, 3, 4}));
  EXPECT_EQ(r.metadata.point_count, 4u);
  EXPECT_EQ(r.metadata.observation_count, 4u);

  // A replacement with an unchanged bitmap keeps the base's bitmap array on the fast path.
  EditedReconstruction same(five());
  ASSERT_TRUE(same.replace_point(2, same.point(2)->to_record()).has_value());
  auto [r2, map2] = materialize(same);
  EXPECT_EQ(r2.point_set.patch_bitmaps_y_x_rgba, same.base().point_set.patch_bitmaps_y_x_rgba);
}

TEST(Materialize, AddedPointsFollowInPushOrder) {
  EditedReconstruction e(five(true));
  PointRecord a = e.point(0)->to_record(), b = e.point(1)->to_record();
  a.point.position_xyzw[0] = 50;
  b.point.position_xyzw[0] = 60;
  ASSERT_EQ(e.add_point(a), 5u);
  ASSERT_EQ(e.add_point(b), 6u);
  // Deleting an added point does not renumber the later one: b keeps the edited index 6 and
  // materialises as row 5.
  ASSERT_TRUE(e.delete_point(5).has_value());
  auto [r, map] = materialize(e);
  EXPECT_EQ(map.forward_dense(7), (std::vector<Opt>{0, 1, 2, 3, 4, none, 5}));
  EXPECT_EQ(map.inverse(5), Opt(6));
  EXPECT_EQ(xs(r), (std::vector<double>{0, 1, 2, 3, 4, 60}));
  // b was recorded from point 1, whose keypoint is (1, 10), so the last stored value is 10. Its
  // bitmap likewise repeats the value 1.
  EXPECT_EQ(std::get<EmbeddedPatches>(r.point_set.observation_source).keypoints_xy.values.back(), 10.0f);
  EXPECT_EQ(firsts(r.point_set.patch_bitmaps_y_x_rgba), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 1}));
}

TEST(RowMap, ByRemoval) {
  // The input is unsorted, repeats 2 and holds 12, which is past old_len; only 2 and 7 remain in
  // the removed list.
  const RowMap m = RowMap::by_removal(10, std::vector<std::uint32_t>{7, 2, 2, 12});
  EXPECT_EQ(m.removed, (std::vector<std::uint32_t>{2, 7}));
  // Two removed indexes lie below 8, so it moves down to 6.
  EXPECT_EQ(m.forward(8), Opt(6));
  EXPECT_EQ(m.forward(12), none);
  EXPECT_EQ(m.forward(2), none);
  // Rows 0 and 1 keep their index, and row 2 steps over the removed 2 to come from 3.
  EXPECT_EQ(m.inverse(2), Opt(3));
  // The inverse undoes the forward on every kept index.
  for (std::uint32_t i = 0; i < 10; ++i) {
    if (auto f = m.forward(i)) {
      EXPECT_EQ(m.inverse(*f), Opt(i));
    }
  }
  // Ten old points less two removed leave rows 0 to 7, so 8 is the first row without a source.
  EXPECT_EQ(m.inverse(8), none);
}

TEST(RowMap, ByScan) {
  auto old_r = *five();
  const auto dropped = old_r.filter_points_by_mask({true, false, true, true, true});
  // Both versions have the same images, so no image map is needed.
  auto m = RowMap::by_scan(old_r, dropped, std::nullopt);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->forward_dense(5), (std::vector<Opt>{0, none, 1, 2, 3}));
  EXPECT_EQ(m->inverse_dense(4), (std::vector<std::uint32_t>{0, 2, 3, 4}));
  // Through an image map that drops image 1: points seen there only find no source.
  auto sub = *old_r.subset_by_image_indices(std::vector<std::uint32_t>{0, 2}, true);
  // Old image 1 has no counterpart and old image 2 becomes image 1. Points 1 and 4 are seen in
  // image 1 alone, so 0, 2 and 3 are left as rows 0, 1 and 2.
  std::vector<Opt> image_map{0, none, 1};
  auto ms = RowMap::by_scan(old_r, sub, image_map);
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(ms->forward_dense(5), (std::vector<Opt>{0, none, 1, 2, none}));
  // A map that does not cover each old image is reported as an error.
  image_map.pop_back();
  auto bad = RowMap::by_scan(old_r, sub, image_map);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the image map has 2 entries and the original reconstruction has 3 images");
}

TEST(PointMap, KindsAndChain) {
  const PointMap replaced{PointMap::Replaced{{{3, 7}}}};
  const PointMap removed{PointMap::Removed{{7}}};
  const PointMap chain{PointMap::Chain{{replaced, removed}}};
  EXPECT_EQ(chain.kind(), "chain");
  // The chain applies its maps in order: 3 becomes 7, which the second map then removes.
  EXPECT_EQ(chain.forward(3), none);
  // An index that no map in the chain mentions passes through unchanged.
  EXPECT_EQ(chain.forward(4), Opt(4));
  EXPECT_EQ(replaced.forward(3), Opt(7));
  EXPECT_EQ(replaced.inverse(7), Opt(3));
  const PointMap created{PointMap::Created{{9}}};
  EXPECT_EQ(created.kind(), "created");
  // A created point has no earlier index, so the inverse is empty, while the forward map leaves
  // indexes as they are.
  EXPECT_EQ(created.inverse(9), none);
  EXPECT_EQ(created.forward(9), Opt(9));
  const PointMap rows{PointMap::Rows{RowMap::by_removal(5, std::vector<std::uint32_t>{1})}};
  EXPECT_EQ(rows.forward(3), Opt(2));
  EXPECT_EQ(rows.inverse(1), Opt(2));
  // Forward takes 4 to 3 through the removal of 1, then 3 to 7. The inverse must walk the maps
  // backwards, from 7 to 3 to 4.
  const PointMap c2{PointMap::Chain{{rows, replaced}}};
  EXPECT_EQ(c2.forward(4), Opt(7));
  EXPECT_EQ(c2.inverse(7), Opt(4));
}

// The stated byte stream, built by hand.
std::string expected_hash(const std::string& base_hash, const std::vector<PointRecord>& records,
                          const std::vector<DigestBytes>& digests) {
  // The stream opens with the characters of the base hash text, which ties the result to one base.
  std::vector<std::uint8_t> bytes(base_hash.begin(), base_hash.end());
  // Appends the low n bytes of v, highest first: be(1, 4) gives 0, 0, 0, 1.
  auto be = [&bytes](std::uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  for (const auto& r : records) {
    // The count comes first, so the end of one record's observations cannot be confused with the
    // start of its position.
    be(r.observations.size(), 8);
    for (const auto& o : r.observations) {
      bytes.insert(bytes.end(), digests[o.image_index].begin(), digests[o.image_index].end());
      // A keypoint takes precedence and adds eight bytes; otherwise four bytes hold the feature
      // index, or all ones when there is none.
      if (o.keypoint_xy) {
        be(std::bit_cast<std::uint32_t>((*o.keypoint_xy)[0]), 4);
        be(std::bit_cast<std::uint32_t>((*o.keypoint_xy)[1]), 4);
      } else {
        be(o.feature_index.value_or(0xFFFFFFFFu), 4);
      }
    }
    for (double v : r.point.position_xyzw) be(std::bit_cast<std::uint64_t>(v), 8);
  }
  return orvane_archive_io::format_hash(orvane_archive_io::xxh128(bytes));
}

TEST(PointEditHash, StatedBytesAndWhatEntersThem) {
  for (bool embedded : {false, true}) {
    EditedReconstruction e(five(embedded));
    auto base_hash_or = e.base_content_hash();
    ASSERT_TRUE(base_hash_or.has_value()) << base_hash_or.error().message();
    const std::string base_hash = base_hash_or->content_xxh128;
    const auto& src = e.base().point_set.observation_source;
    const auto digests = embedded ? std::get<EmbeddedPatches>(src).image_file_hashes
                                  : std::get<SiftFiles>(src).sift_content_hashes;
    std::vector<PointRecord> recs{e.point(0)->to_record(), e.point(4)->to_record()};
    // Gives the second record an observation with neither a feature nor a keypoint, to reach the
    // fill value in the stream.
    recs[1].observations.push_back(recs[0].observations[0]);
    recs[1].observations.back().feature_index.reset();
    recs[1].observations.back().keypoint_xy.reset();
    EXPECT_EQ(*e.point_edit_hash({}), expected_hash(base_hash, {}, digests));
    const std::string h = *e.point_edit_hash(recs);
    EXPECT_EQ(h, expected_hash(base_hash, recs, digests));
    // Colour, error and the overlay leave it; signed zero, order and an ulp of a keypoint do not.
    auto other = recs;
    other[0].point.color_rgb = {1, 2, 3};
    other[0].point.error = 7.0f;
    other[0].constraint.reset();
    // An added point changes the overlay but not the base or the records passed in, so the hash
    // must stay the same.
    ASSERT_TRUE(e.add_point(e.point(1)->to_record()).has_value());
    EXPECT_EQ(*e.point_edit_hash(other), h);
    other = recs;
    // This compares equal to the 0.0 it replaces, but its sign bit differs, and the hash covers
    // bits.
    other[0].point.position_xyzw[1] = -0.0;
    EXPECT_NE(*e.point_edit_hash(other), h);
    other = {recs[1], recs[0]};
    EXPECT_NE(*e.point_edit_hash(other), h);
    if (embedded) {
      other = recs;
      (*other[0].observations[0].keypoint_xy)[0] = std::nextafter(0.0f, 1.0f);
      EXPECT_NE(*e.point_edit_hash(other), h);
    }
    other = recs;
    // The base has images 0 to 2, so 3 is the first invalid index.
    other[1].observations[0].image_index = 3;
    auto bad = e.point_edit_hash(other);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "observation 0 names image 3, past the 3 images of the base");
  }
}

}  // namespace
}  // namespace orvane_core::reconstruction
