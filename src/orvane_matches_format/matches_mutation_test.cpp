// Damaged and crafted files: every reader and the verifier must return a value or an error sentence,
// and a file the verifier passes must read.

#include <gtest/gtest.h>

#include "orvane_archive_io/test_mutation.hpp"
#include "orvane_matches_format/cluster_select.hpp"
#include "orvane_matches_format/matches_entries.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_verify.hpp"
#include "orvane_matches_format/matches_writer.hpp"

namespace orvane_matches_format {
namespace {

namespace aio = orvane_archive_io;
using aio::testing::expect_returns;
using aio::testing::MutationRng;
using aio::testing::NamedPayloads;
using testing::TempDir;

// Drives the readers and the verifier over one file. The cross-check runs one way only: a file
// that verifies as valid has to read, but a readable file may still be invalid, because reading
// does not check array contents.
void read_everything(const std::filesystem::path& p) {
  const auto data = read_matches(p);
  expect_returns(data);
  expect_returns(read_matches_metadata(p));
  expect_returns(read_matches_image_names(p));
  const auto verdict = verify_matches(p);
  expect_returns(verdict);
  if (verdict && verdict->is_valid) {
    EXPECT_TRUE(data.has_value()) << "verified valid but unreadable: " << data.error().message();
  }
  // Both calls walk arrays whose lengths were checked but whose values may be damaged, so they
  // have to cope with arbitrary indexes and floats.
  if (data) {
    expect_returns(data->select_clusters({}));
    (void)data->cluster_worst_consistency();
  }
}

TEST(MatchesMutation, DamagedContainerGivesValueOrError) {
  TempDir dir;
  const auto good = dir / "good.matches";
  ASSERT_TRUE(write_matches(good, testing::cluster_sample(true), 1));
  // A fixed seed makes the mutants the same in each run, so the traced k is enough to find a
  // failing one again.
  MutationRng rng(0x3A7C);
  const auto mutants = aio::testing::container_mutants(aio::testing::file_bytes(good), rng, 30);
  const auto p = dir / "m.matches";
  for (std::size_t k = 0; k < mutants.size(); ++k) {
    SCOPED_TRACE(k);
    aio::testing::write_bytes(p, mutants[k]);
    read_everything(p);
  }
}

TEST(MatchesMutation, DamagedEntriesGiveValueOrError) {
  TempDir dir;
  const auto p = dir / "m.matches";
  // One sample per backbone, since a file holds either image pairs or clusters and each has its
  // own section readers.
  for (const MatchesData& d : {testing::pairwise_sample(true), testing::cluster_sample(true)}) {
    ASSERT_TRUE(write_matches(dir / "src.matches", d, 1));
    const NamedPayloads entries = aio::testing::read_zst_entries(dir / "src.matches");
    MutationRng rng(0x3A7D);
    std::size_t written = 0;
    for (std::size_t k = 0; k < 150; ++k) {
      SCOPED_TRACE(k);
      NamedPayloads m = aio::testing::mutate_entries(entries, rng);
      // The stale cases are k = 3, 7, ... 147, which makes 37 of the 150; the other 113 get fresh
      // digests, so a digest mismatch does not hide the checks behind it.
      if (k % 4 != 3) testing::rehash(m);  // mostly past the digests; sometimes with a stale record
      // Entries that the archive writer refuses are skipped, as there is then no new file to read.
      if (!aio::testing::write_zst_entries(p, m)) continue;
      ++written;
      read_everything(p);
    }
    // Keeps the test from passing by skipping: more than 120 of the 150 mutants must have reached
    // the readers.
    EXPECT_GT(written, 120u);
  }
}

// Counts the arrays do not hold, with the array entries renamed to match, so that readers find them
// and must refuse them by their lengths.
TEST(MatchesMutation, CountsBeyondTheArraysAreRefused) {
  TempDir dir;
  const auto p = dir / "c.matches";
  ASSERT_TRUE(write_matches(dir / "src.matches", testing::cluster_sample(true), 1));
  const NamedPayloads entries = aio::testing::read_zst_entries(dir / "src.matches");
  // The sample has 6 members. The counts cover none, one too few, one too many, a large one and
  // the uint32 maximum, for which the positions alone would claim 4294967295 * 8 bytes, about 34
  // GB.
  for (std::uint32_t m : {0u, 5u, 7u, 1u << 20, 4294967295u}) {
    SCOPED_TRACE(m);
    NamedPayloads e = entries;
    for (auto& [name, payload] : e) {
      for (auto make : {&entries::clusters_member_images, &entries::clusters_member_features,
                        &entries::clusters_member_positions, &entries::clusters_member_affine_shapes,
                        &entries::patches_member_status, &entries::patches_member_zncc,
                        &entries::patches_member_shift_px, &entries::patches_member_consistency_residual}) {
        // Only the name changes; the payload still holds the data of 6 members.
        if (name == make(6)) name = make(m);
      }
      // The section counts and the top-level count must move together, or the read would stop at
      // their disagreement and not get to the array lengths.
      if (name == entries::CLUSTERS_METADATA || name == entries::PATCHES_METADATA) {
        auto doc = aio::parse_json_value(aio::as_text(payload)).value();
        doc["member_count"] = JsonValue(std::uint64_t{m});
        payload = testing::bytes_of(aio::json_value_text(doc));
      }
    }
    testing::edit_metadata(e, [m](MatchesMetadata& md) { md.cluster_member_count = m; });
    ASSERT_TRUE(aio::testing::write_zst_entries(p, e));
    read_everything(p);
    EXPECT_FALSE(read_matches(p).has_value());
    EXPECT_FALSE(verify_matches(p).value().is_valid);
  }
}

}  // namespace
}  // namespace orvane_matches_format
