/*
 * Checks the expansion of clusters into pair matches against small hand-computed results, then its
 * numeric limit, its independence from thread count and its refusals. Inputs are built so that
 * distances can be worked out by eye, and results are compared exactly, floats included. The
 * refusal cases compare the full message, so rewording one in the implementation breaks them.
 */
#include "orvane_core/features/cluster_match/pair_matches.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <string>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::cluster_match {
namespace {

using Bytes = std::vector<std::uint8_t>;
using U32 = std::vector<std::uint32_t>;

// Image 0 owns rows 0 and 1, images 1 and 2 one row each. The first cluster compares (0, 0) with
// (3, 4), distance 5; the second compares feature 1 of image 0, (10, 10), with an equal row,
// distance 0.
TEST(ClustersToPairMatches, WorkedExample) {
  const Bytes rows{0, 0, 10, 10, 3, 4, 10, 10};
  const U32 starts{0, 2, 3, 4};
  const Clusters clusters{{0, 2, 4}, {0, 1, 0, 2}, {0, 0, 1, 0}};
  const PairMatches got =
      clusters_to_pair_matches(clusters, DescriptorMatrix::contiguous(rows, 4, 2), starts);
  EXPECT_EQ(got.image_index_pairs, (U32{0, 1, 0, 2}));
  EXPECT_EQ(got.match_counts, (U32{1, 1}));
  EXPECT_EQ(got.match_feature_indexes, (U32{0, 0, 1, 0}));
  EXPECT_EQ(got.match_descriptor_distances, (std::vector<float>{5.0f, 0.0f}));
}

TEST(ClustersToPairMatches, ExpansionSortAndGrouping) {
  // Three images of 10 features each, one descriptor byte per feature (its own index).
  Bytes rows(30);
  // With one byte per row equal to the row index, a distance is just the gap between two rows:
  // image 0 feature 4 is row 4, image 1 feature 7 is row 17, distance 13.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i);
  const U32 starts{0, 10, 20, 30};
  const auto view = DescriptorMatrix::contiguous(rows, 30, 1);
  struct Case {
    const char* what;
    Clusters clusters;
    PairMatches expect;
  };
  // The last case has its clusters in the opposite order to the expected output: features (3, 8)
  // come second in the input but sort ahead of (5, 2), and both fall under one pair with count 2.
  const Case cases[] = {
      {"no cluster", Clusters{{0}, {}, {}}, {}},
      {"empty cluster_starts", Clusters{{}, {}, {}}, {}},
      {"one-member cluster", Clusters{{0, 1}, {2}, {3}}, {}},
      {"three members",
       Clusters{{0, 3}, {0, 1, 2}, {4, 7, 9}},
       {{0, 1, 0, 2, 1, 2}, {1, 1, 1}, {4, 7, 4, 9, 7, 9}, {13.0f, 25.0f, 12.0f}}},
      {"two clusters on one pair",
       Clusters{{0, 2, 4}, {0, 1, 0, 1}, {5, 2, 3, 8}},
       {{0, 1}, {2}, {3, 8, 5, 2}, {15.0f, 7.0f}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clusters_to_pair_matches(c.clusters, view, starts), c.expect) << c.what;
}

// All 128 bytes differ by 255, so the squared distance is 128 × 65025 = 8323200. The expected
// float is checked both through the root and as a literal.
TEST(ClustersToPairMatches, LargestDistanceAndThreads) {
  Bytes rows(2 * 128, 0);
  std::fill(rows.begin() + 128, rows.end(), 255);
  const U32 starts{0, 1, 2};
  const PairMatches got = clusters_to_pair_matches(Clusters{{0, 2}, {0, 1}, {0, 0}},
                                                   DescriptorMatrix::contiguous(rows, 2, 128), starts);
  ASSERT_EQ(got.match_descriptor_distances.size(), 1u);
  EXPECT_EQ(got.match_descriptor_distances[0], static_cast<float>(std::sqrt(8323200.0)));
  EXPECT_EQ(got.match_descriptor_distances[0], 2884.9956f);

  // Many clusters over many images: the same arrays on one thread and on several.
  const std::size_t images = 20, per_image = 50;
  Bytes corpus(images * per_image * 8);
  for (std::size_t i = 0; i < corpus.size(); ++i)
    corpus[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % 251);
  U32 img_starts;
  for (std::size_t i = 0; i <= images; ++i) img_starts.push_back(static_cast<std::uint32_t>(i * per_image));
  Clusters clusters;
  for (std::uint32_t c = 0; c < per_image; ++c) {
    // Start and stride vary with c, giving clusters of different sizes: c = 0 takes all 20 images,
    // c = 3 every fourth one.
    for (std::uint32_t g = c % 3; g < images; g += 1 + c % 4) {
      clusters.member_images.push_back(g);
      clusters.member_features.push_back((c * 7 + g) % per_image);
    }
    clusters.cluster_starts.push_back(static_cast<std::uint32_t>(clusters.member_images.size()));
  }
  const auto view = DescriptorMatrix::contiguous(corpus, images * per_image, 8);
  const PairMatches reference = clusters_to_pair_matches(clusters, view, img_starts);
  // Each arena caps the parallelism of the loops and the sort run inside it; the reference comes
  // from the surrounding default arena.
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { EXPECT_EQ(clusters_to_pair_matches(clusters, view, img_starts), reference); });
  }
}

// Each case breaks one rule. Image 1 holds 3 - 2 = 1 feature, so its feature 1 is already outside,
// and the feature 4294967295 would wrap if the check added it to an offset.
TEST(ClustersToPairMatches, MembersOutsideTheirImagesAreRefused) {
  const Bytes rows(4 * 2, 1);
  const U32 starts{0, 2, 3, 4};
  const auto view = DescriptorMatrix::contiguous(rows, 4, 2);
  struct Case {
    Clusters clusters;
    U32 starts;
    std::string message;
  };
  const Case cases[] = {
      {Clusters{{0, 2}, {0, 1}, {0, 1}}, starts, "cluster member 1 (image 1, feature 1) is out of range"},
      {Clusters{{0, 2}, {0, 3}, {0, 0}}, starts, "cluster member 1 (image 3, feature 0) is out of range"},
      {Clusters{{0, 2}, {0, 1}, {4294967295u, 0}}, starts,
       "cluster member 0 (image 0, feature 4294967295) is out of range"},
      {Clusters{{0, 3}, {0, 1}, {0, 0}}, starts,
       "cluster_starts must be non-decreasing, start at 0, and end at M (2)"},
      {Clusters{{0, 2}, {0, 1}, {0}}, starts,
       "member_images (2) and member_features (1) must have the same length"},
      {Clusters{{0, 2}, {0, 1}, {0, 0}}, U32{0, 2, 3},
       "image_starts must be non-decreasing, start at 0, and end at N (4)"},
  };
  for (const Case& c : cases) {
    // Caught by hand because the message is compared as well as the type. ADD_FAILURE records a
    // missing refusal and lets the remaining cases run.
    try {
      clusters_to_pair_matches(c.clusters, view, c.starts);
      ADD_FAILURE() << "no refusal: " << c.message;
    } catch (const orvane::ContractViolation& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace orvane_core::features::cluster_match
