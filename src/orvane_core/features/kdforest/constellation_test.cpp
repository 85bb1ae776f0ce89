/*
 * Tests the constellation search against a synthetic corpus whose right answers are known in
 * advance. A Scene plants copies of one image's features in five others under chosen maps, then
 * supplies the forest and the source tables that the end-to-end tests query. The answers must
 * agree between the resident and the file-backed index, and between keypoints in hand and
 * keypoints read from a `.sift` file. The RANSAC, refit and cell-collapsing steps are also called
 * directly on small inputs, so their limits can be checked without a forest. Expected fits come
 * from a separate QR solver.
 */
#include "orvane_core/features/kdforest/constellation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_kdf_format/sample_forest.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_core::features::kdforest {
namespace {

using orvane_core_base::numeric::ChaCha12Rng;
using orvane_progress::Progress;

// One directory for the whole run, removed at exit.
std::filesystem::path temp_path(const std::string& name) {
  // The function-local static is built on the first call and shared by later ones, so files from
  // different tests sit side by side and need distinct names. A leftover under the same name is
  // deleted first; removing a path that does not exist is not an error.
  static const orvane_archive_io::testing::TempDir dir;
  const auto path = dir / name;
  std::filesystem::remove(path);
  return path;
}

// Scales and rotates by `degrees`, then translates. The linear part has determinant scale², so
// orientation is kept for any non-zero scale. Scale 2 at 90° gives [0, -2, tx, 2, 0, ty], which
// sends (1, 0) to (tx, ty + 2).
Affine2x3 similarity(double scale, double degrees, double tx, double ty) {
  const double a = degrees * std::numbers::pi / 180.0;
  return {scale * std::cos(a), -scale * std::sin(a), tx, scale * std::sin(a), scale * std::cos(a), ty};
}

// Evaluates in double and narrows to float only at the end, so a mapped position is off the exact
// map by f32 rounding alone.
Point2f map_point(const Affine2x3& m, Point2f p) {
  return {static_cast<float>(m[0] * p[0] + m[1] * p[1] + m[2]), static_cast<float>(m[3] * p[0] + m[4] * p[1] + m[5])};
}

constexpr std::size_t DIM = 128;
constexpr std::uint32_t QUERY_FEATURES = 20;
constexpr Point2f CENTRE{300.0f, 250.0f};

// Image 0 holds 20 distinct features near CENTRE (its `.sift` has two more rows the index skipped);
// images 1..5 hold copies of them: rotated at scale 1.5, mirrored, at scale 4.1, the first 12 at
// scale 3.9, and at random places.
struct Scene {
  std::vector<std::uint8_t> corpus;
  std::vector<FeatureOrigin> origins;
  std::vector<GeometryRow> geometry;
  ImageKeypoints keypoints;  // image 0's `.sift` rows
  std::vector<std::uint8_t> sift_descriptors;
  std::vector<std::uint32_t> base;  // corpus ID of each image's row 0
  // Entry i maps image 0 onto image i + 1. The second is a mirror, x ↦ 700 − x, with determinant
  // −1. The last two sit on either side of the default max_scale of 4.
  std::vector<Affine2x3> maps{similarity(1.5, 30.0, 50.0, -20.0), {-1.0, 0.0, 700.0, 0.0, 1.0, 10.0},
                              similarity(4.1, 0.0, -900.0, -700.0), similarity(3.9, -20.0, -800.0, -600.0)};

  Scene() {
    // All content comes from one seeded stream, so the order of draws is part of the fixture:
    // shared descriptors, keypoint positions, the two extra descriptors, then image 5's positions.
    // Adding or moving a draw changes everything drawn after it.
    auto rng = ChaCha12Rng::seed_from_u64(7);
    std::vector<std::uint8_t> desc(QUERY_FEATURES * DIM);
    for (auto& b : desc) b = static_cast<std::uint8_t>(rng.next_below(256));
    for (std::uint32_t r = 0; r < QUERY_FEATURES; ++r) {
      const double angle = rng.next_f64() * 2.0 * std::numbers::pi;
      // Distances fall between 5 and 40, so the radius of 45 used by the tests takes in all 20
      // features with room to spare.
      const double dist = 5.0 + 35.0 * rng.next_f64();
      keypoints.positions.push_back({CENTRE[0] + static_cast<float>(dist * std::cos(angle)),
                                     CENTRE[1] + static_cast<float>(dist * std::sin(angle))});
    }
    keypoints.positions.push_back({CENTRE[0] + 3.0f, CENTRE[1]});  // inside the radius, not indexed
    keypoints.positions.push_back({0.0f, 0.0f});                   // outside, not indexed
    keypoints.affine_shapes.assign(keypoints.positions.size(), {{{2, 0}, {0, 2}}});
    sift_descriptors = desc;
    for (int extra = 0; extra < 2; ++extra)
      for (std::size_t j = 0; j < DIM; ++j) sift_descriptors.push_back(static_cast<std::uint8_t>(rng.next_below(256)));

    for (std::uint32_t image = 0; image <= 5; ++image) {
      // Image 4 holds 12 features and the others 20, so the row-0 IDs come out as 0, 20, 40, 60,
      // 80 and 92, with 112 features in total. A feature's corpus ID is base[image] + row.
      base.push_back(static_cast<std::uint32_t>(origins.size()));
      const std::uint32_t count = image == 4 ? 12 : QUERY_FEATURES;
      for (std::uint32_t r = 0; r < count; ++r) {
        // Copies are byte-identical, so a feature is at distance 0 from its copies in the other
        // images and only the geometry can tell those images apart.
        corpus.insert(corpus.end(), desc.begin() + r * DIM, desc.begin() + (r + 1) * DIM);
        origins.push_back({image, r});
        Point2f p = keypoints.positions[r];
        if (image >= 1 && image <= 4) p = map_point(maps[image - 1], p);
        // Image 5 matches by descriptor but has no common arrangement. Braced initialisers are
        // evaluated left to right, so x is drawn before y.
        if (image == 5) p = {static_cast<float>(400.0 * rng.next_f64()), static_cast<float>(400.0 * rng.next_f64())};
        geometry.push_back({p[0], p[1], 2.0f, 0.0f, 0.0f, 2.0f});
      }
    }
  }

  // Indexes the 112 descriptors alone. The forest learns nothing here of images or positions,
  // which is why a query also needs sources(), built from tables in the same corpus order.
  KdForest forest() const {
    KdForestParams params;
    return *KdForest::build(corpus, origins.size(), DIM, params, Progress::none());
  }
  ResidentSources sources() const { return *ResidentSources::create(origins, geometry); }
};

// The unweighted least-squares affine of query → target over the given pairs, solved independently.
Affine2x3 least_squares(const std::vector<Point2f>& q, const std::vector<Point2f>& t) {
  // Each row of `a` is (x, y, 1), and both output coordinates are solved against it at once.
  // Column 0 of the 3x2 solution is (a, b, tx) and column 1 is (c, d, ty), so the return reads
  // down the columns to give the row-major layout. A unique answer needs at least three points
  // that are not collinear.
  Eigen::MatrixXd a(q.size(), 3);
  Eigen::MatrixXd b(q.size(), 2);
  for (std::size_t i = 0; i < q.size(); ++i) {
    a.row(static_cast<Eigen::Index>(i)) << q[i][0], q[i][1], 1.0;
    b.row(static_cast<Eigen::Index>(i)) << t[i][0], t[i][1];
  }
  const Eigen::MatrixXd x = a.colPivHouseholderQr().solve(b);
  return {x(0, 0), x(1, 0), x(2, 0), x(0, 1), x(1, 1), x(2, 1)};
}

TEST(Constellation, RanksTheAffineCopyFirstAndRefusesMirrorsAndWideScales) {
  const Scene scene;
  const KdForest forest = scene.forest();
  const ResidentSources sources = scene.sources();
  ConstellationParams params;
  // Plain least squares is chosen so that the result can be compared with least_squares(), which
  // applies no weights.
  params.refit = ConstellationRefit{ConstellationRefit::Kind::LeastSquares, 0.5};
  const auto got = constellation_from_keypoints(forest, sources, scene.keypoints, 0, CENTRE, 45.0f, params);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // Row 20 also lies inside the radius but has no corpus entry, so it is absent from both lists;
  // row 21 is outside.
  std::vector<std::uint32_t> rows(QUERY_FEATURES);
  std::iota(rows.begin(), rows.end(), 0u);
  EXPECT_EQ(got->feature_rows, rows);
  EXPECT_EQ(got->feature_ids, rows);  // image 0 is stored first
  // The mirror (image 2), scale 4.1 (image 3) and scattered copies (image 5) are refused; 3.9 passes.
  ASSERT_EQ(got->matches.size(), 2u);
  const ConstellationMatch& first = got->matches[0];
  EXPECT_EQ(first.image_index, 1u);
  EXPECT_EQ(first.inliers, QUERY_FEATURES);
  EXPECT_EQ(first.correspondences, QUERY_FEATURES);
  // Its 12 copies clear the default minimum of 8 inliers, and rank it behind the 20 of image 1.
  EXPECT_EQ(got->matches[1].image_index, 4u);
  EXPECT_EQ(got->matches[1].inliers, 12u);

  std::vector<Point2f> q, t;
  for (std::uint32_t r = 0; r < QUERY_FEATURES; ++r) {
    const ConstellationCorrespondence& c = first.inlier_correspondences[r];
    EXPECT_EQ(c.query_index, r);
    EXPECT_EQ(c.feature_id, scene.base[1] + r);
    EXPECT_EQ(c.affine_shape, (std::array<float, 4>{2, 0, 0, 2}));
    q.push_back(scene.keypoints.positions[r]);
    t.push_back(c.position);
  }
  // The correspondences carry the f32 positions the fit worked from, so an independent solve over
  // them agrees to 1e-6. The planted map is met only to 1e-3, because those positions were rounded
  // when stored.
  const Affine2x3 expected = least_squares(q, t);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(first.affine[i], expected[i], 1e-6) << i;
    EXPECT_NEAR(first.affine[i], scene.maps[0][i], 1e-3) << i;
  }

  // The default centre-weighted refit lands on the same exact map; the answer is reproducible.
  const auto weighted = constellation_from_keypoints(forest, sources, scene.keypoints, 0, CENTRE, 45.0f, {});
  ASSERT_TRUE(weighted.has_value());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(weighted->matches[0].affine[i], scene.maps[0][i], 1e-3);
  EXPECT_EQ(constellation_from_keypoints(forest, sources, scene.keypoints, 0, CENTRE, 45.0f, {})->matches,
            weighted->matches);

  // Without a refit the three-point model is reported as drawn, from a stream seeded seed + image
  // (wrapping): seed 2^64 − 1 gives image 1 the stream of seed 0.
  ConstellationParams drawn;
  drawn.refit.kind = ConstellationRefit::Kind::None;
  drawn.seed = std::numeric_limits<std::uint64_t>::max();
  const auto raw = constellation_from_keypoints(forest, sources, scene.keypoints, 0, CENTRE, 45.0f, drawn);
  ASSERT_TRUE(raw.has_value());
  // Widening f32 to f64 is exact, so the hand-run RANSAC gets the same numbers. All 20
  // correspondences are inliers, so this list is also the full set in the same order, and the
  // order matters because the draws pick points by position in it.
  std::vector<Point2d> qd, td;
  for (std::size_t i = 0; i < q.size(); ++i) {
    qd.push_back({q[i][0], q[i][1]});
    td.push_back({t[i][0], t[i][1]});
  }
  auto zero = ChaCha12Rng::seed_from_u64(0);
  const auto by_hand = fit_affine_ransac(qd, td, drawn, zero);
  ASSERT_TRUE(by_hand.has_value());
  EXPECT_EQ(raw->matches[0].affine, by_hand->affine);
  // Any three pairs here give nearly the same map, and models from different draws differ only
  // through rounding in the positions. This inequality shows that the exact comparison above can
  // tell one stream from another.
  auto one = ChaCha12Rng::seed_from_u64(1);
  EXPECT_NE(fit_affine_ransac(qd, td, drawn, one)->affine, by_hand->affine);

  // A radius holding no keypoint searches nothing.
  const auto empty = constellation_from_keypoints(forest, sources, scene.keypoints, 0, {-500, -500}, 1.0f, params);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->feature_rows.empty() && empty->feature_ids.empty() && empty->matches.empty());
}

TEST(Constellation, FileBackedForestAnswersAsTheResidentOne) {
  const Scene scene;
  const KdForest forest = scene.forest();
  const ResidentSources resident = scene.sources();
  // The sample tables are sized for this corpus and six images. Their origins and geometry are
  // then replaced by the scene's, so the file and the resident sources describe the same features.
  auto tables = orvane_kdf_format::sample::sample_sources(scene.origins.size(), 6);
  tables.origins = scene.origins;
  tables.geometry = scene.geometry;
  const auto with = temp_path("with.kdf");
  const auto bare = temp_path("bare.kdf");
  orvane_kdf_format::KdfWriteOptions options;
  // 8 * 128 = 1024 bytes is room for eight descriptors, and 16 rows is a small part of 112, so
  // neither table fits in a single block.
  options.descriptor_block_bytes = 8 * DIM;
  options.origin_block_rows = 16;
  ASSERT_TRUE(forest.write_kdf_ordered(with, &tables, options, std::nullopt, Progress::none()).has_value());
  ASSERT_TRUE(forest.write_kdf_ordered(bare, nullptr, options, std::nullopt, Progress::none()).has_value());

  const auto expected = constellation_from_keypoints(forest, resident, scene.keypoints, 0, CENTRE, 45.0f, {});
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->matches.size(), 2u);
  // The lazy forest serves as both index and sources. Matches must be equal, not merely close,
  // with one worker or four, so the answer cannot depend on how the work is divided.
  for (const std::uint64_t workers : {1u, 4u}) {
    KdfOpenOptions open;
    open.query_workers = workers;
    auto lazy = LazyKdForest::open(with, open);
    ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
    const auto got = constellation_from_keypoints(*lazy, *lazy, scene.keypoints, 0, CENTRE, 45.0f, {});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->feature_rows, expected->feature_rows);
    EXPECT_EQ(got->feature_ids, expected->feature_ids);
    EXPECT_EQ(got->matches, expected->matches) << workers;
  }

  auto without = LazyKdForest::open(bare, {});
  ASSERT_TRUE(without.has_value());
  const std::string sentence = "invalid query: the corpus carries no SIFT sources, so its features have no image or geometry";
  // The image scan runs first, so even an empty constellation fails.
  EXPECT_EQ(constellation_from_keypoints(*without, *without, scene.keypoints, 0, {-500, -500}, 1.0f, {}).error().message(),
            sentence);
  // Three IDs for three positions satisfy the count rule, which leaves the absent sources as the
  // cause of the failure.
  const std::vector<std::uint32_t> ids{0, 1, 2};
  const std::vector<Point2f> positions(3);
  const ConstellationQuery by_id{{QueryDescriptors::FeatureIds{ids}}, std::nullopt, positions, std::nullopt};
  EXPECT_EQ(constellation_query(*without, *without, by_id, {}).error().message(), sentence);
}

TEST(Constellation, QueryArgumentsAndEmptyAnswers) {
  const Scene scene;
  const KdForest forest = scene.forest();
  const ResidentSources sources = scene.sources();
  const std::vector<std::uint32_t> two_ids{0, 1};
  const std::vector<std::uint32_t> bad_id{0, 5000, 1};
  const std::vector<std::uint8_t> bytes(100);
  const std::vector<Point2f> three(3), one(1);
  struct Case {
    ConstellationQuery query;
    std::string message;
  };
  // IDs must pair one to one with positions, and descriptor bytes must number positions ×
  // dimension: one position needs 128, so 100 are refused. An empty ID list is an error too as
  // soon as there is a position.
  const std::vector<Case> cases{
      {{{QueryDescriptors::FeatureIds{two_ids}}, std::nullopt, three, std::nullopt},
       "invalid query: 2 feature IDs for 3 positions"},
      {{{QueryDescriptors::Descriptors{bytes}}, std::nullopt, one, std::nullopt},
       "invalid query: 100 descriptor values for 1 positions of dimension 128"},
      {{{QueryDescriptors::FeatureIds{{}}}, std::nullopt, one, std::nullopt},
       "invalid query: 0 feature IDs for 1 positions"},
  };
  for (const Case& c : cases) EXPECT_EQ(constellation_query(forest, sources, c.query, {}).error().message(), c.message);
  // The counts agree, so this query fails because 5000 lies beyond the 112 features. Only the kind
  // of error is checked, which leaves its wording free.
  const ConstellationQuery outside{{QueryDescriptors::FeatureIds{bad_id}}, std::nullopt, three, std::nullopt};
  EXPECT_EQ(constellation_query(forest, sources, outside, {}).error().kind, KdfError::Kind::InvalidQuery);

  // n = 0 and k = 0 answer nothing; hits all in the excluded image answer nothing.
  const ConstellationQuery none{{QueryDescriptors::Descriptors{{}}}, std::nullopt, {}, std::nullopt};
  EXPECT_TRUE(constellation_query(forest, sources, none, {})->empty());
  std::vector<std::uint32_t> ids(QUERY_FEATURES);
  std::iota(ids.begin(), ids.end(), 0u);
  // The scene has 22 keypoints; the span stops at the 20 indexed ones so that it pairs with the
  // IDs.
  const std::span<const Point2f> positions(scene.keypoints.positions.data(), QUERY_FEATURES);
  ConstellationParams k0;
  k0.k = 0;
  const ConstellationQuery full{{QueryDescriptors::FeatureIds{ids}}, 0u, positions, CENTRE};
  EXPECT_TRUE(constellation_query(forest, sources, full, k0)->empty());
  ConstellationParams no_iterations;
  no_iterations.iterations = 0;
  EXPECT_TRUE(constellation_query(forest, sources, full, no_iterations)->empty());
  ConstellationParams tight;
  tight.k = 1;  // every feature's nearest copy is itself, in the excluded image
  EXPECT_TRUE(constellation_query(forest, sources, full, tight)->empty());
  ConstellationParams too_many;
  // One hit per image keeps at most one correspondence per row, so no image can exceed 20 and a
  // minimum of 21 rules out all of them. The later run with a minimum of 20 shows that the bound
  // is inclusive.
  too_many.min_correspondences = 21;
  EXPECT_TRUE(constellation_query(forest, sources, full, too_many)->empty());
  // With k = 32 over this small corpus every row reaches every image: 20 correspondences each.
  const auto both = constellation_query(forest, sources, full, {});
  ASSERT_EQ(both->size(), 2u);
  // This is image 4, which has copies of just 12 rows. The other eight rows still hit some feature
  // there, so it counts 20 correspondences although only 12 become inliers.
  EXPECT_EQ((*both)[1].correspondences, QUERY_FEATURES);
  too_many.min_correspondences = QUERY_FEATURES;
  EXPECT_EQ(*constellation_query(forest, sources, full, too_many), *both);
  too_many.min_correspondences = 0;  // acts as 3
  EXPECT_EQ(*constellation_query(forest, sources, full, too_many), *both);
}

TEST(Constellation, RansacScaleBoundsMirrorsAndDegenerateSamples) {
  // No three of these points are collinear, so any three distinct ones fix an affine. The targets
  // are computed without noise, so a single accepted sample recovers the planted model with all
  // five points as inliers.
  const std::vector<Point2d> q{{0, 0}, {10, 0}, {0, 10}, {10, 10}, {4, 7}};
  auto mapped = [&](const Affine2x3& m) {
    std::vector<Point2d> t;
    for (const auto& p : q) t.push_back({m[0] * p[0] + m[1] * p[1] + m[2], m[3] * p[0] + m[4] * p[1] + m[5]});
    return t;
  };
  ConstellationParams params;
  params.iterations = 10;
  struct Case {
    Affine2x3 model;
    bool accepted;
  };
  // The default max_scale of 4 bounds shrinking as well, at 1/4: 3.9 and 0.26 pass, 4.1 and 0.24
  // do not. The mirror is refused although it changes no lengths, since its determinant is −1. The
  // last model is no similarity but passes, with determinant 1.5·0.8 + 0.2·0.1 = 1.22.
  const std::vector<Case> cases{
      {similarity(3.9, 10, 5, 5), true},   {similarity(0.26, -40, 1, 2), true},
      {similarity(4.1, 10, 5, 5), false},  {similarity(0.24, 0, 0, 0), false},
      {{-1, 0, 0, 0, 1, 0}, false},        {{1.5, 0.2, 3, -0.1, 0.8, 4}, true},
  };
  for (const Case& c : cases) {
    // A fresh generator for each case keeps its draws independent of the cases before it.
    auto rng = ChaCha12Rng::seed_from_u64(3);
    const auto fit = fit_affine_ransac(q, mapped(c.model), params, rng);
    ASSERT_EQ(fit.has_value(), c.accepted) << c.model[0];
    if (!fit) continue;
    EXPECT_EQ(fit->inliers, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(fit->affine[i], c.model[i], 1e-9);
  }
  auto rng = ChaCha12Rng::seed_from_u64(3);
  // Every triple on the line y = x is degenerate and fixes no affine. Two points cannot fill a
  // sample, and zero iterations draw none; these also end in nullopt rather than an error.
  const std::vector<Point2d> line{{0, 0}, {1, 1}, {2, 2}, {5, 5}};
  EXPECT_FALSE(fit_affine_ransac(line, line, params, rng).has_value());
  EXPECT_FALSE(fit_affine_ransac(std::span(q).first(2), std::span(q).first(2), params, rng).has_value());
  params.iterations = 0;
  EXPECT_FALSE(fit_affine_ransac(q, q, params, rng).has_value());
}

TEST(Constellation, RefitVariants) {
  // The targets are about twice the sources plus uneven noise. The noise is needed: on exact data
  // every weighting gives the same affine, and comparing the refit kinds would show nothing.
  const std::vector<Point2d> q{{0, 0}, {10, 0}, {0, 10}, {10, 10}, {4, 7}, {-6, 3}};
  const std::vector<Point2d> t{{1, 2.3}, {21.5, 1.8}, {0.7, 22.1}, {20.2, 21.6}, {9.4, 16.2}, {-11.1, 8.3}};
  const std::vector<std::size_t> inliers{0, 1, 2, 3, 4, 5};
  ConstellationParams params;
  auto with = [&](ConstellationRefit::Kind kind, double radius, std::optional<Point2d> centre) {
    params.refit.kind = kind;
    return refit_affine(q, t, inliers, radius, centre, params);
  };
  using Kind = ConstellationRefit::Kind;
  EXPECT_FALSE(with(Kind::None, 10, Point2d{3, 3}).has_value());
  const auto ls = with(Kind::LeastSquares, 10, Point2d{3, 3});
  ASSERT_TRUE(ls.has_value());
  std::vector<Point2f> qf, tf;
  for (std::size_t i = 0; i < q.size(); ++i) {
    qf.push_back({static_cast<float>(q[i][0]), static_cast<float>(q[i][1])});
    tf.push_back({static_cast<float>(t[i][0]), static_cast<float>(t[i][1])});
  }
  const Affine2x3 independent = least_squares(qf, tf);  // inputs are exact in f32 only roughly
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR((*ls)[i], independent[i], 1e-5);
  // Without a centre the weighted fit is the plain one; with one it leans towards nearby points.
  EXPECT_EQ(*with(Kind::CenterWeighted, 10, std::nullopt), *with(Kind::LeastSquares, 10, std::nullopt));
  // Sigma 0.5 of radius 10 is a deviation of 5 px. From (3, 3) the point (4, 7) is about 4.1 away
  // and (10, 10) about 9.9, so their weights differ clearly and the fit moves.
  EXPECT_NE(*with(Kind::CenterWeighted, 10, Point2d{3, 3}), *ls);
  // A NaN sigma gives no usable weights, so the result is the unweighted fit instead of an affine
  // full of NaN. Sigma is restored afterwards because the lambda and the later checks share
  // `params`.
  params.refit.sigma = std::nan("");
  EXPECT_EQ(*with(Kind::CenterWeighted, 10, Point2d{3, 3}), *ls);
  params.refit.sigma = 0.5;
  EXPECT_FALSE(refit_affine(q, t, std::span(inliers).first(2), 10, Point2d{3, 3}, params).has_value());
  // The refit obeys a scale bound of its own, so a fit that breaks it is dropped and the caller
  // keeps the RANSAC model.
  params.max_scale = 1.5;  // the data scales by about 2
  EXPECT_FALSE(with(Kind::LeastSquares, 10, Point2d{3, 3}).has_value());

  EXPECT_EQ(ConstellationRefit::from_name("least_squares")->kind, Kind::LeastSquares);
  EXPECT_EQ(ConstellationRefit::from_name("none")->name(), "none");
  EXPECT_EQ(ConstellationRefit::from_name("center_weighted")->name(), "center_weighted");
  EXPECT_FALSE(ConstellationRefit::from_name("weighted").has_value());
}

TEST(Constellation, CellCollapsing) {
  using Cell = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    bool one_hit;
    float ratio;
    std::vector<Cell> cells;
    std::vector<float> distances;
    std::optional<std::vector<bool>> flags;
  };
  // Distances are squared, so the ratio is squared too. With no ratio, hits at 5, 3, 3 keep the
  // first 3. At 0.8 the ratio test collapses cells even without one_hit: 10·0.64 = 6.4 > 4 passes.
  // At 0.99 a tie fails, as 4·0.9801 = 3.92 is below 4, and the whole cell is dropped. A lone hit
  // has no runner-up and survives even a ratio of 0.
  const std::vector<Case> cases{
      {false, 1.0f, {{1, 0}, {1, 0}}, {4, 5}, std::nullopt},
      {true, 1.0f, {{1, 0}, {1, 0}, {1, 0}, {2, 0}, {1, 1}}, {5, 3, 3, 9, 1}, std::vector<bool>{0, 1, 0, 1, 1}},
      {false, 0.8f, {{1, 0}, {1, 0}, {2, 0}}, {10, 4, 7}, std::vector<bool>{0, 1, 1}},
      {true, 0.99f, {{1, 0}, {1, 0}}, {4, 4}, std::vector<bool>{0, 0}},
      {true, 0.0f, {{1, 0}, {1, 0}}, {4, 4}, std::vector<bool>{0, 0}},
      {true, 0.0f, {{1, 0}}, {4}, std::vector<bool>{1}},
      // best 4 against runner-up 9: 9·0.7² = 4.41 > 4 passes, 9·0.6² = 3.24 does not.
      {true, 0.7f, {{1, 0}, {1, 0}}, {9, 4}, std::vector<bool>{0, 1}},
      {true, 0.6f, {{1, 0}, {1, 0}}, {9, 4}, std::vector<bool>{0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ConstellationParams params;
    params.one_hit_per_image = cases[i].one_hit;
    params.same_image_ratio = cases[i].ratio;
    EXPECT_EQ(collapse_cells(cases[i].cells, cases[i].distances, params), cases[i].flags) << i;
  }
}

TEST(Constellation, AtPixelFromSiftFiles) {
  const Scene scene;
  const KdForest forest = scene.forest();
  const ResidentSources sources = scene.sources();
  // The sample's positions and descriptors are overwritten with the scene's, positions flattened
  // to x, y, x, y, so row r of the file is keypoint r.
  auto data = orvane_sift_format::testing::sample_data(static_cast<std::uint32_t>(scene.keypoints.positions.size()));
  data.positions_xy.values.clear();
  for (const auto& p : scene.keypoints.positions) data.positions_xy.values.insert(data.positions_xy.values.end(), p.begin(), p.end());
  data.descriptors.values = scene.sift_descriptors;
  const auto path = temp_path("img0.sift");
  ASSERT_TRUE(orvane_sift_format::write_sift(path, data, 3).has_value());
  const std::size_t features = scene.keypoints.positions.size();

  // Rows in any order, repeated; a row equal to the feature count has no feature; no rows read nothing.
  const std::vector<std::uint32_t> rows{7, 2, 7};
  const auto got = read_sift_rows(path, rows);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::uint8_t> expected;
  for (const auto r : rows)
    expected.insert(expected.end(), scene.sift_descriptors.begin() + r * DIM, scene.sift_descriptors.begin() + (r + 1) * DIM);
  EXPECT_EQ(*got, expected);
  // Row 1 exists and row 22 does not, so one bad row fails the whole read instead of yielding a
  // partial result.
  const std::vector<std::uint32_t> beyond{1, static_cast<std::uint32_t>(features)};
  EXPECT_EQ(read_sift_rows(path, beyond).error().message(),
            fmt::format("invalid query: {} has no feature {}", path.string(), features));
  // Success on a path that does not exist shows that the file is not opened when no rows are asked
  // for; the same path with rows fails.
  EXPECT_TRUE(read_sift_rows("/nonexistent/img.sift", {})->empty());
  const auto missing = read_sift_rows("/nonexistent/img.sift", rows);
  EXPECT_EQ(missing.error().kind, KdfError::Kind::Io);

  // Indexed: the keypoints come from the file and the answer is the one from keypoints in hand.
  const auto from_keypoints = constellation_from_keypoints(forest, sources, scene.keypoints, 0, CENTRE, 45.0f, {});
  const auto indexed = constellation_at_pixel(forest, sources, QueryImage{0u, path, nullptr}, 45.0f, CENTRE, {});
  ASSERT_TRUE(indexed.has_value()) << indexed.error().message();
  EXPECT_EQ(indexed->feature_rows, from_keypoints->feature_rows);
  EXPECT_EQ(indexed->matches, from_keypoints->matches);

  // Unindexed: every row inside the radius is used with its own descriptor, and no image is excluded,
  // so image 0 matches itself (tied with image 1 and listed first).
  const auto shared = std::make_shared<const ImageKeypoints>(scene.keypoints);
  const auto unindexed = constellation_at_pixel(forest, sources, QueryImage{std::nullopt, path, shared}, 45.0f, CENTRE, {});
  ASSERT_TRUE(unindexed.has_value()) << unindexed.error().message();
  // Row 20, left out of the indexed query for want of a corpus ID, now takes part because the file
  // supplies its descriptor. That makes 21 rows, and no IDs to report.
  std::vector<std::uint32_t> inside(QUERY_FEATURES + 1);
  std::iota(inside.begin(), inside.end(), 0u);
  EXPECT_EQ(unindexed->feature_rows, inside);
  EXPECT_TRUE(unindexed->feature_ids.empty());
  ASSERT_EQ(unindexed->matches.size(), 3u);
  EXPECT_EQ(unindexed->matches[0].image_index, 0u);
  EXPECT_EQ(unindexed->matches[1].image_index, 1u);
  EXPECT_EQ(unindexed->matches[2].image_index, 4u);
  // Matching image 0 to itself must give the identity: 1 at entries 0 and 4, which are a and d,
  // and 0 elsewhere.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(unindexed->matches[0].affine[i], (i == 0 || i == 4) ? 1.0 : 0.0, 1e-4);
  // Row 20 can add a correspondence and so change the RANSAC draws, yet the refit over the inliers
  // settles on the same map as the indexed query.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(unindexed->matches[1].affine[i], indexed->matches[0].affine[i], 1e-9);

  EXPECT_EQ(constellation_at_pixel(forest, sources, QueryImage{std::nullopt, "/nonexistent/x.sift", nullptr}, 45.0f,
                                   CENTRE, {})
                .error()
                .kind,
            KdfError::Kind::Io);
}

}  // namespace
}  // namespace orvane_core::features::kdforest
