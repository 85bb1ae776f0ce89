// Damaged and crafted files: every reader and the verifier must return a value or an error sentence.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "orvane_archive_io/test_mutation.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_verifier.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_sift_format {
namespace {

namespace aio = orvane_archive_io;
using aio::testing::expect_returns;
using aio::testing::MutationRng;
using aio::testing::NamedPayloads;
using testing::TempDir;

// Runs every entry point on the file; a file the verifier calls valid must read.
void read_everything(const std::filesystem::path& p) {
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  const auto data = read_sift(p);
  expect_returns(data);
  expect_returns(read_sift_partial(p, 2));
  expect_returns(read_sift_metadata(p));
  expect_returns(read_sift_features(p));
  expect_returns(read_sift_positions(p, all));
  expect_returns(read_sift_positions(p, 1));
  expect_returns(read_sift_keypoints(p, all));
  expect_returns(read_sift_thumbnail(p));
  const auto verdict = verify_sift(p);
  expect_returns(verdict);
  if (verdict && verdict->valid) {
    EXPECT_TRUE(verdict->problems.empty());
    EXPECT_TRUE(data.has_value()) << "verified valid but unreadable: " << data.error().message();
  }
}

NamedPayloads named(const std::vector<testing::RawEntry>& raw) {
  NamedPayloads out;
  for (const auto& e : raw) out.emplace_back(e.name, e.payload);
  return out;
}

// Recomputes the content-hash record so that the mutant gets past the digest checks.
void rehash(NamedPayloads& entries) {
  std::vector<testing::RawEntry> raw;
  for (const auto& [n, p] : entries) raw.push_back({n, p, true});
  testing::rehash(raw);
  for (std::size_t i = 0; i < raw.size(); ++i) entries[i].second = raw[i].payload;
}

TEST(SiftMutation, DamagedContainerGivesValueOrError) {
  TempDir dir;
  const auto good = dir / "good.sift";
  ASSERT_TRUE(write_sift(good, testing::sample_data(4, 2), 1).has_value());
  const auto bytes = testing::file_bytes(good);
  MutationRng rng(0x51F7);
  const auto mutants = aio::testing::container_mutants(bytes, rng, 40);
  const auto p = dir / "m.sift";
  for (std::size_t k = 0; k < mutants.size(); ++k) {
    SCOPED_TRACE(k);
    testing::write_bytes(p, mutants[k]);
    read_everything(p);
  }
}

TEST(SiftMutation, DamagedEntriesGiveValueOrError) {
  TempDir dir;
  const NamedPayloads entries = named(testing::sample_entries(testing::sample_data(4, 2)));
  MutationRng rng(0x51F8);
  const auto p = dir / "m.sift";
  std::size_t written = 0;
  for (std::size_t k = 0; k < 160; ++k) {
    SCOPED_TRACE(k);
    NamedPayloads m = aio::testing::mutate_entries(entries, rng);
    if (k % 4 != 3) rehash(m);  // mostly past the digests; sometimes with a stale record
    if (!aio::testing::write_zst_entries(p, m)) continue;
    ++written;
    read_everything(p);
  }
  EXPECT_GT(written, 130u);
}

// Feature counts the arrays do not hold, with the array entries renamed to match the count so that
// the readers find them and must refuse (or cut) by the payload lengths.
TEST(SiftMutation, CountsBeyondTheArraysGiveValueOrError) {
  const std::uint64_t counts[] = {0, 1, 5, 1u << 20, 4294967295u};
  TempDir dir;
  const auto p = dir / "c.sift";
  for (std::uint64_t count : counts) {
    SCOPED_TRACE(count);
    NamedPayloads m = named(testing::sample_entries(testing::sample_data(4, 2)));
    for (auto& [name, payload] : m) {
      if (name == METADATA_ENTRY) {
        auto doc = aio::parse_json_value(testing::text_of(payload)).value();
        doc["feature_count"] = count;
        payload = testing::bytes_of(aio::json_value_text(doc));
      }
      if (name == positions_entry_name(4)) name = positions_entry_name(count);
      if (name == shapes_entry_name(4)) name = shapes_entry_name(count);
      if (name == descriptors_entry_name(4)) name = descriptors_entry_name(count);
    }
    rehash(m);
    ASSERT_TRUE(aio::testing::write_zst_entries(p, m));
    read_everything(p);
    if (count != 4) {
      EXPECT_FALSE(read_sift(p).has_value());
    }
  }
}

}  // namespace
}  // namespace orvane_sift_format
