// Damaged and crafted reconstructions: every reader and the verifier must return a value or an error
// sentence, and a file the verifier calls valid must read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_archive_io/test_mutation.hpp"
#include "orvane_zuvo_format/zuvo_quick_read.hpp"
#include "orvane_zuvo_format/zuvo_read_test_support.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_verify.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_zuvo_format {
namespace {

namespace aio = orvane_archive_io;
namespace fs = std::filesystem;
using aio::testing::expect_returns;
using aio::testing::MutationRng;
using aio::testing::NamedPayloads;
using test_support::SampleOptions;
using test_support::TempDir;
using test_support::TestArchive;

// Puts one file through the full reader, both quick reads and the verifier. An error from them is
// an acceptable outcome here; only the pairing of verdict and full read is judged further.
void read_everything(const fs::path& p) {
  const auto data = read_zuvo(p);
  expect_returns(data);
  expect_returns(read_zuvo_metadata(p));
  expect_returns(read_zuvo_content_hash(p));
  const auto verdict = verify_zuvo(p);
  expect_returns(verdict);
  // The check runs one way only: a file judged valid must have been read, but a file that reads
  // may still be judged invalid.
  if (verdict && verdict->is_valid) {
    EXPECT_TRUE(data.has_value()) << "verified valid but unreadable: " << data.error().message();
  }
}

SampleOptions full_options() {
  SampleOptions full;
  // Switches on the optional sections together, so that mutations can reach their entries too.
  // `embedded` is left out and has its own sample.
  full.thumbnails = full.normals = full.normal_confidence = full.patch_frame = full.bitmaps = full.rigs =
      full.lineage = full.constraints = full.keypoints = full.observation_confidence = true;
  return full;
}
SampleOptions embedded_options() {
  SampleOptions e;
  e.embedded = e.keypoints = e.patch_frame = true;
  return e;
}

fs::path write_sample(const TempDir& dir, const std::string& name, const SampleOptions& o) {
  ZuvoData d = test_support::make_sample(o);
  const fs::path p = dir / name;
  // A non-fatal check is needed because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(write_zuvo_with_options(p, d, WriteOptions{1, true}).has_value()) << name;
  return p;
}

// The mutant's entries with a content-hash record recomputed to match them, so that the digests
// pass and the checks behind them run.
void rehash(NamedPayloads& entries) {
  TestArchive a;
  for (const auto& [n, p] : entries) a.set(n, p);
  test_support::rehash(a);
  // A mutant may have lost its hash record. Its entries are then left as they are, with no record
  // added.
  auto hash = a.try_payload("content_hash.json.zst");
  if (!hash) return;
  for (auto& [n, p] : entries) {
    if (n == "content_hash.json.zst") p = *hash;
  }
}

TEST(ZuvoMutation, DamagedContainerGivesValueOrError) {
  TempDir dir;
  const auto good = write_sample(dir, "full.zuvo", full_options());
  MutationRng rng(0x2B0);
  const auto mutants = aio::testing::container_mutants(aio::testing::file_bytes(good), rng, 40);
  const auto p = dir / "m.zuvo";
  // The mutants are written to the same path in turn, and the trace gives the index of the one
  // that failed.
  for (std::size_t k = 0; k < mutants.size(); ++k) {
    SCOPED_TRACE(k);
    aio::testing::write_bytes(p, mutants[k]);
    read_everything(p);
  }
}

TEST(ZuvoMutation, DamagedEntriesGiveValueOrError) {
  TempDir dir;
  // One starting file, with the number of mutants to derive from it.
  struct Base {
    const char* name;
    SampleOptions options;
    std::size_t mutants;
  };
  const Base bases[] = {{"full.zuvo", full_options(), 80}, {"embedded.zuvo", embedded_options(), 30},
                        {"plain.zuvo", SampleOptions{}, 30}};
  MutationRng rng(0x2B1);
  const auto p = dir / "m.zuvo";
  for (const Base& b : bases) {
    const NamedPayloads entries = aio::testing::read_zst_entries(write_sample(dir, b.name, b.options));
    ASSERT_FALSE(entries.empty()) << b.name;
    std::size_t written = 0;
    for (std::size_t k = 0; k < b.mutants; ++k) {
      SCOPED_TRACE(std::string(b.name) + " mutant " + std::to_string(k));
      NamedPayloads m = aio::testing::mutate_entries(entries, rng);
      // Three mutants in four get matching digests. Those with k = 3, 7, 11 and so on keep the
      // hash record they came with, so the digest checks meet damaged entries as well.
      if (k % 4 != 3) rehash(m);
      // A mutant that cannot be written as an archive is skipped and does not count as written.
      if (!aio::testing::write_zst_entries(p, m)) continue;
      ++written;
      read_everything(p);
    }
    // Guards against a loop that skips nearly everything: of 80 mutants at least 61 must have been
    // written, and of 30 at least 23, as 30 * 3 / 4 is 22 in integers.
    EXPECT_GT(written, b.mutants * 3 / 4) << b.name;
  }
}

}  // namespace
}  // namespace orvane_zuvo_format
