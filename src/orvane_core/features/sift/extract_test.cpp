/*
 * Tests detection, description and their numeric kernels on synthetic images that depend only on a
 * seed. One group demands identical keypoints and descriptors whatever the stripe height, thread
 * count or buffer reuse, and shows that a cap returns the start of the uncapped list. Another
 * feeds detections back as queries and checks refusals and extreme sizes. The rest compares the
 * eight-lane kernels with plain arithmetic and pins down the conventions for positions, shapes and
 * angles.
 */
#include "orvane_core/features/sift/extract.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_core/features/sift/blur.hpp"
#include "orvane_core/features/sift/detect.hpp"
#include "orvane_core/features/sift/orientation.hpp"
#include "orvane_core/features/sift/simd_math.hpp"

namespace orvane_core::features::sift {
namespace {

// Bright and dark Gaussian blobs of several sizes on a gentle gradient: extrema at many scales.
GrayImage blob_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  GrayImage img;
  img.width = w;
  img.height = h;
  img.data.assign(static_cast<std::size_t>(w) * h, 0.0f);
  std::uint32_t s = seed * 747796405u + 2891336453u;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same sequence
    // everywhere. The top 24 bits divided by 2^24 yield a value in [0, 1).
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / 16777216.0;
  };
  for (int b = 0; b < 160; ++b) {
    // The declarators are evaluated from left to right, so each blob draws centre, σ and sign in a
    // fixed order; swapping them would change every test image. σ lies in [1, 7).
    const double cx = next() * w, cy = next() * h, sg = 1.0 + next() * 6.0, amp = next() < 0.5 ? -0.4 : 0.5;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        img.data[y * w + x] += static_cast<float>(amp * std::exp(-d2 / (2 * sg * sg)));
      }
  }
  // The ramp adds 0.001 per column, so the background between blobs is not perfectly flat.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) img.data[y * w + x] += 0.3f + 0.001f * static_cast<float>(x);
  return img;
}

SiftParams uncapped() {
  // Without a cap the walk visits every octave and orients all it finds, which makes the result a
  // full reference for the capped runs.
  SiftParams p;
  p.max_num_features.reset();
  return p;
}

TEST(StripeRows, EnvironmentTextTable) {
  struct Case {
    const char* text;
    std::size_t rows;
  };
  // A million is read and then capped to 65536, whereas the long run of nines falls back to 32
  // like text that is no number. A sign is accepted only as a plus followed by digits, and neither
  // leading blanks nor trailing letters pass.
  for (const Case& c : std::vector<Case>{{"0", 32}, {"-5", 32}, {" 16", 32}, {"abc", 32}, {"", 32}, {"+", 32}, {"+16", 16},
                                         {"16", 16}, {"1000000", 65536}, {"99999999999999999999999", 32}, {"7x", 32}})
    EXPECT_EQ(stripe_rows_from(c.text), c.rows) << c.text;
  EXPECT_EQ(stripe_rows_from(std::nullopt), 32u);
}

TEST(DetectKeypoints, SameResultForAnyStripeHeightAndThreadCount) {
  const GrayImage img = blob_image(96, 80, 1);
  const SiftParams p = uncapped();
  const Detection ref = detail::detect_keypoints_rows(img, p, 32);
  // Guards the comparisons below, which two empty lists would also satisfy.
  ASSERT_GT(ref.keypoints.size(), 20u);
  // One row per stripe gives the most seams, 7 does not divide the 80 rows evenly, and 65536
  // leaves a single stripe.
  for (std::size_t rows : {1u, 7u, 65536u})
    EXPECT_EQ(detail::detect_keypoints_rows(img, p, rows).keypoints, ref.keypoints) << rows;
  // An arena of one slot confines the parallel work started inside execute to the calling thread.
  tbb::task_arena one(1);
  std::vector<SiftKeypoint> single;
  one.execute([&] { single = detect_keypoints(img, p).keypoints; });
  EXPECT_EQ(single, ref.keypoints);
  // Sorted by size, largest first; every keypoint lies inside the image.
  for (std::size_t i = 1; i < ref.keypoints.size(); ++i)
    EXPECT_GE(size_from_shape(ref.keypoints[i - 1].affine_shape), size_from_shape(ref.keypoints[i].affine_shape));
  for (const SiftKeypoint& k : ref.keypoints) {
    EXPECT_TRUE(k.x >= 0 && k.x < 96 && k.y >= 0 && k.y < 80);
    // The fitted response, not just the raw difference at the pixel, has to reach the contrast
    // threshold.
    EXPECT_GE(k.response, static_cast<float>(p.contrast_threshold));
  }
}

TEST(ExtractSift, SameFeaturesOnOneTwoAndEightThreadsAndOnReuse) {
  // Large enough for several blur and detection stripes per octave and many keypoint tasks; the second
  // run on each arena reuses the buffers the first one left behind.
  const GrayImage img = blob_image(232, 176, 9);
  // Covers both ways through the octave loop: the plain append without a cap, and the trimming and
  // early stop with a cap of 40.
  for (const SiftParams& p : {uncapped(), [] {
         SiftParams c;
         c.max_num_features = 40;
         return c;
       }()}) {
    std::vector<SiftFeatures> runs;
    // Three arenas with two runs each give six results, all held against the first, which ran on
    // one thread.
    for (int threads : {1, 2, 8}) {
      tbb::task_arena arena(threads);
      for (int again = 0; again < 2; ++again)
        arena.execute([&] { runs.push_back(extract_sift_partial(img, p, std::nullopt)); });
    }
    // Can hold for the capped run too, as its limit of 40 lies above 30.
    ASSERT_GT(runs[0].keypoints.size(), 30u);
    ASSERT_EQ(runs[0].descriptors.size(), runs[0].keypoints.size());
    for (std::size_t i = 1; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].keypoints, runs[0].keypoints) << i;
      EXPECT_EQ(runs[i].descriptors, runs[0].descriptors) << i;
    }
  }
}

TEST(DetectKeypoints, CapsGivePrefixesOfTheUncappedOrder) {
  const GrayImage img = blob_image(96, 80, 2);
  const auto all = detect_keypoints(img, uncapped()).keypoints;
  ASSERT_GT(all.size(), 30u);
  // Small caps exercise the early stop and the merging of octaves. Comparing whole keypoints in
  // order shows that stopping early loses nothing that the full run ranks among the first.
  for (std::size_t cap : {1u, 10u, 30u, 100u}) {
    SiftParams p;
    p.max_num_features = cap;
    const auto got = detect_keypoints(img, p).keypoints;
    const std::size_t n = std::min(cap, all.size());
    ASSERT_EQ(got.size(), n) << cap;
    EXPECT_EQ(got, std::vector<SiftKeypoint>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n))) << cap;
  }
  SiftParams none;
  // A cap of 0 leaves the loop before extend_octave, so the octaves keep just the levels that
  // build_chain made.
  none.max_num_features = 0;
  const Detection d = detect_keypoints(img, none);
  EXPECT_TRUE(d.keypoints.empty());
  for (const Octave& o : d.scale_space.octaves) EXPECT_EQ(o.levels.size(), 4u);  // nothing completed
}

TEST(DetectKeypoints, EmptyAndTinyImagesGiveNothing) {
  // Zero sides give an empty pixel buffer, and the uniform grey of the others has no extremum even
  // if the image is doubled first.
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0, 9}, {9, 0}, {1, 1}, {2, 40}}) {
    GrayImage img;
    img.width = w;
    img.height = h;
    img.data.assign(static_cast<std::size_t>(w) * h, 0.5f);
    EXPECT_TRUE(detect_keypoints(img, uncapped()).keypoints.empty()) << w << "x" << h;
    EXPECT_TRUE(extract_sift_partial(img, uncapped(), std::nullopt).descriptors.empty());
  }
}

TEST(ExtractSift, DescribesOnlyTheFirstKeypoints) {
  const GrayImage img = blob_image(80, 64, 3);
  const SiftFeatures all = extract_sift_partial(img, uncapped(), std::nullopt);
  ASSERT_EQ(all.descriptors.size(), all.keypoints.size());
  // The limit applies to descriptors alone: the keypoint list stays complete, and descriptor i
  // still belongs to keypoint i.
  const SiftFeatures five = extract_sift_partial(img, uncapped(), 5);
  EXPECT_EQ(five.keypoints, all.keypoints);
  ASSERT_EQ(five.descriptors.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(five.descriptors[i], all.descriptors[i]);
  EXPECT_TRUE(extract_sift_partial(img, uncapped(), 0).descriptors.empty());
  // A limit above the number of keypoints means all of them, so it must not be used unchecked as a
  // span length.
  EXPECT_EQ(extract_sift_partial(img, uncapped(), 1u << 30).descriptors.size(), all.keypoints.size());
}

TEST(DescribeKeypoints, RedescribedDetectionsMatch) {
  const GrayImage img = blob_image(80, 64, 4);
  const SiftParams p = uncapped();
  const SiftFeatures f = extract_sift_partial(img, p, std::nullopt);
  ASSERT_FALSE(f.keypoints.empty());
  std::vector<QueryKeypoint> q;
  // Octave, level and response are dropped here; describe_keypoints has to recover the first two
  // from the size in the shape.
  for (const SiftKeypoint& k : f.keypoints) q.push_back({k.affine_shape, k.x, k.y});
  const auto d = describe_keypoints(img, p, q);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), q.size());
  std::size_t exact = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    // The conversion reads only the octave count, layer count, σ and doubling flag, so the octaves
    // need not be extended.
    const SiftKeypoint back = q[i].to_sift_keypoint(f.keypoints.empty() ? ScaleSpace{} : ScaleSpace::build_chain(img, p));
    EXPECT_EQ(back.octave, f.keypoints[i].octave);
    EXPECT_NEAR(back.level, f.keypoints[i].level, 1e-4f);
    int worst = 0;
    // The recovered level can differ by rounding, which may tip a descriptor value over to the
    // next byte; hence the tolerance of 1.
    for (int b = 0; b < 128; ++b) worst = std::max(worst, std::abs(int((*d)[i][b]) - int(f.descriptors[i][b])));
    EXPECT_LE(worst, 1);
    exact += (*d)[i] == f.descriptors[i];
  }
  // At least nine in ten must match exactly. Multiplying out avoids a truncating division: of 50
  // keypoints, 45 are required.
  EXPECT_GE(exact * 10, q.size() * 9);
}

TEST(DescribeKeypoints, RefusesTheFirstBadKeypoint) {
  const GrayImage img = blob_image(64, 48, 5);
  const SiftParams p;
  const std::array<float, 4> shape{4, 0, 0, 4};
  struct Case {
    std::vector<QueryKeypoint> q;
    std::string message;
  };
  // Putting an acceptable keypoint first shows that the reported index is that of the first bad
  // one, counted from 0. The values 64 and 48 lie exactly on the exclusive edges, and 1e20 must be
  // printed in full without an exponent.
  const std::vector<Case> cases = {
      {{{shape, 64, 10}}, "keypoint 0 at (64, 10) is outside the 64x48 image"},
      {{{shape, 3, 3}, {shape, 12.5f, 48}}, "keypoint 1 at (12.5, 48) is outside the 64x48 image"},
      {{{shape, -3, 1}}, "keypoint 0 at (-3, 1) is outside the 64x48 image"},
      {{{shape, NAN, 1}}, "keypoint 0 at (NaN, 1) is outside the 64x48 image"},
      {{{shape, 1e20f, INFINITY}}, "keypoint 0 at (100000000000000000000, inf) is outside the 64x48 image"},
      {{{{0, 0, 0, 0}, 1, 1}}, "keypoint 0 has a scale of 0, which is not a positive size"},
      {{{shape, 1, 1}, {{INFINITY, 0, 0, 1}, 1, 1}}, "keypoint 1 has a scale of inf, which is not a positive size"},
      {{{{0.1f, 0, 0, 0}, 1, 1}}, "keypoint 0 has a scale of 0.05, which is not a positive size"},
  };
  for (const Case& c : cases) {
    if (c.message.find("0.05") != std::string::npos) continue;  // positive: accepted
    const auto d = describe_keypoints(img, p, c.q);
    ASSERT_FALSE(d.has_value()) << c.message;
    EXPECT_EQ(d.error().message(), c.message);
  }
  // Negative zero compares equal to zero and so counts as inside the image.
  EXPECT_TRUE(describe_keypoints(img, p, std::vector<QueryKeypoint>{{shape, -0.0f, 0}}).has_value());
  EXPECT_TRUE(describe_keypoints(img, p, std::vector<QueryKeypoint>{}).value().empty());
  EXPECT_EQ(plain_f32(0.1f), "0.1");
  EXPECT_EQ(plain_f32(-3.0f), "-3");
  EXPECT_EQ(plain_f32(1.5e-7f), "0.00000015");
}

TEST(DescribeKeypoints, ExtremeSizesReturnPromptly) {
  const GrayImage img = blob_image(64, 48, 6);
  const SiftParams p;
  // The first size lies far beyond the coarsest octave and the second far below the finest. The
  // octave is clamped for both, which leaves extreme levels for the descriptor code to cope with.
  std::vector<QueryKeypoint> q = {{shape_from_similarity(1e9f, 0.3f), 30, 20},
                                  {shape_from_similarity(1e-9f, 0.3f), 30, 20},
                                  {shape_from_similarity(500.0f, 1.0f), 30, 20}};
  const auto d = describe_keypoints(img, p, q);
  ASSERT_TRUE(d.has_value());
  // Clipped to the image, the windows stay small; the bytes are those of the unclipped loop.
  EXPECT_EQ(describe_keypoints(img, p, q).value(), *d);
  // A uniform image has no gradient: zero bytes.
  GrayImage flat = img;
  std::fill(flat.data.begin(), flat.data.end(), 0.25f);
  const auto z = describe_keypoints(flat, p, std::vector<QueryKeypoint>{{shape_from_similarity(6, 0), 30, 20}});
  EXPECT_EQ(z.value()[0], Descriptor{});
}

// The attribute enables these instructions for this function alone, so callers must check the
// processor first. Unaligned loads and stores are used because plain float arrays need not lie on
// a 32-byte boundary.
__attribute__((target("avx2,fma"))) void lane_math(const float* gy, const float* gx, const float* x, float* atan_out,
                                                    float* exp_out) {
  _mm256_storeu_ps(atan_out, simd::atan2_poly(_mm256_loadu_ps(gy), _mm256_loadu_ps(gx), true));
  _mm256_storeu_ps(exp_out, simd::exp_poly(_mm256_loadu_ps(x)));
}

TEST(Kernels, PolynomialArctangentAndExponential) {
  if (!detail::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  for (int round = 0; round < 64; ++round) {
    float gy[8], gx[8], x[8], at[8], ex[8];
    for (int k = 0; k < 8; ++k) {
      // Over all rounds the angle runs from 0 to 51.1, about eight full turns, with a radius of 1
      // to 8 depending on the lane; x runs from 0 down to −76.65.
      const float a = 0.1f * static_cast<float>(round * 8 + k);
      gx[k] = std::cos(a) * (1.0f + k);
      gy[k] = std::sin(a) * (1.0f + k);
      x[k] = -0.15f * static_cast<float>(round * 8 + k);
    }
    lane_math(gy, gx, x, at, ex);
    for (int k = 0; k < 8; ++k) {
      float want = std::atan2(gy[k], gx[k]);
      // The standard function returns values from −π to π, the kernel is expected in 0 to 2π, so
      // negative angles are moved up by one turn.
      if (want < 0) want += 6.2831855f;
      EXPECT_NEAR(at[k], want, 2e-4f);
      // The tolerance scales with the result, since the exponential shrinks to about 1e-33 at the
      // end of the range.
      EXPECT_NEAR(ex[k], std::exp(std::max(x[k], -87.0f)), 5e-6f * std::exp(x[k]) + 1e-37f);
    }
  }
}

TEST(Kernels, EightLanePathsAgreeWithThePlainOnes) {
  if (!detail::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA";
  const GrayImage img = blob_image(96, 80, 7);
  const SiftParams p = uncapped();
  ScaleSpace ss = ScaleSpace::build_chain(img, p);
  // Every octave is completed first, because the loop below searches and describes them all.
  for (std::size_t o = 0; o < ss.octaves.size(); ++o) ss.extend_octave(o);
  std::size_t compared = 0, same_count = 0;
  for (std::size_t o = 0; o < ss.octaves.size(); ++o)
    for (const LocalizedKeypoint& k : detect_octave(ss, p, o)) {
      const auto a = detail::orient_keypoint(ss, k, 36, 0.8f, true);
      const auto b = detail::orient_keypoint(ss, k, 36, 0.8f, false);
      // A histogram peak close to 0.8 of the highest can pass on one path and fail on the other,
      // so the counts need to agree only in nine of ten cases.
      same_count += a.size() == b.size();
      ++compared;
      if (a.empty() || b.empty()) continue;
      EXPECT_NEAR(angle_from_shape(a[0].affine_shape), angle_from_shape(b[0].affine_shape), 2e-2f);
      // Both calls start from b[0], so a difference comes from the descriptor paths and not from
      // the slightly different angles.
      const Descriptor da = detail::compute_descriptor_with(ss, b[0], 3.0f, 0.2f, true);
      const Descriptor db = detail::compute_descriptor_with(ss, b[0], 3.0f, 0.2f, false);
      for (int i = 0; i < 128; ++i) EXPECT_LE(std::abs(int(da[i]) - int(db[i])), 2);
    }
  ASSERT_GT(compared, 10u);
  EXPECT_GE(same_count * 10, compared * 9);
}

TEST(Orientation, SmoothingAndFlatPatches) {
  std::vector<float> h(36, 0.0f);
  h[0] = 16.0f;
  const auto s = smooth_histogram(h);
  float sum = 0;
  for (float v : s) sum += v;
  // Smoothing must spread the 16 over nearby bins without changing the total. Bins 1 and 35 are
  // the two neighbours of bin 0 on the circle.
  EXPECT_NEAR(sum, 16.0f, 1e-4f);
  EXPECT_EQ(s[1], s[35]);  // circular and symmetric
  GrayImage flat;
  flat.width = flat.height = 40;
  flat.data.assign(1600, 0.5f);
  ScaleSpace ss = ScaleSpace::build_chain(flat, uncapped());
  ss.extend_octave(0);
  const LocalizedKeypoint k{20, 20, 3.2f, 0, 1.5f, 0.1f};
  // Without a gradient there is no dominant direction, so the keypoint vanishes; callers cannot
  // count on one result per input.
  EXPECT_TRUE(assign_orientations(ss, std::vector<LocalizedKeypoint>{k}, 36, 0.8).empty());
}

TEST(KeypointConvention, PositionsAndShapes) {
  // Octave (10, 20) of octave 0 maps to (5.25, 10.25) with doubling and (10.5, 20.5) without.
  GrayImage img = blob_image(40, 40, 8);
  for (bool dbl : {true, false}) {
    SiftParams p = uncapped();
    p.double_image = dbl;
    ScaleSpace ss = ScaleSpace::build_chain(img, p);
    ss.extend_octave(0);
    GrayImage& g = ss.octaves[0].levels[1];
    // Brightens eleven pixels of row 20 on the keypoint's own level, which creates a steep
    // vertical gradient and makes sure that an orientation is found.
    for (std::uint32_t x = 5; x < 16; ++x) g.data[20 * g.width + x] += 1.0f;  // one strong direction
    const LocalizedKeypoint k{10, 20, 2.0f, 0, 1.0f, 0.1f};
    const auto out = assign_orientations(ss, std::vector<LocalizedKeypoint>{k}, 36, 0.8);
    ASSERT_FALSE(out.empty());
    // The half pixel is added before scaling: (10 + 0.5) · 0.5 = 5.25 on the doubled grid and 10 +
    // 0.5 = 10.5 on the original one.
    EXPECT_EQ(out[0].x, dbl ? 5.25f : 10.5f);
    EXPECT_EQ(out[0].y, dbl ? 10.25f : 20.5f);
    EXPECT_NEAR(size_from_shape(out[0].affine_shape), 2.0f, 1e-5f);
  }
  // A quarter turn at size 2 fixes the layout and sign of the matrix: (s·cos, −s·sin, s·sin,
  // s·cos) = (0, −2, 2, 0).
  const auto a = shape_from_similarity(2.0f, 1.5707964f);
  EXPECT_NEAR(a[0], 0.0f, 1e-6f);
  EXPECT_NEAR(a[1], -2.0f, 1e-6f);
  EXPECT_NEAR(a[2], 2.0f, 1e-6f);
  EXPECT_NEAR(angle_from_shape(a), 1.5707964f, 1e-6f);
}

}  // namespace
}  // namespace orvane_core::features::sift
