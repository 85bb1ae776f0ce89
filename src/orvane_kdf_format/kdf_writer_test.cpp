/*
 * Exercises the KDF writer from the outside: tests build a forest in memory, write it into a
 * temporary directory, then compare raw bytes, inspect the archive's entry list or reopen the
 * result through KdfFile. A recording progress sink doubles as the holder of the cancel flag,
 * which lets tests cancel a write or disturb its destination at a named stage. Failure cases also
 * look at the directory itself, so a leftover temporary file fails them as much as a wrong error
 * does. The block arithmetic is checked directly, without writing a file.
 */
#include "orvane_kdf_format/kdf_writer.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_kdf_format/kdf_file.hpp"
#include "orvane_kdf_format/kdf_test_util.hpp"

namespace orvane_kdf_format {
namespace {

using testing::TempDir;
namespace progress = orvane_progress;

TEST(KdfWriter, SameBytesOnOneAndEightThreads) {
  const KdfForestData forest = sample::sample_forest(2000, 128, 3, 11);
  const KdfSiftSources sources = sample::sample_sources(2000, 5);
  TempDir dir;
  KdfWriteOptions options = testing::small_options();
  // With 128-byte rows this gives 512 / 128 = 4 rows per block, so 2000 features make 500 blocks.
  // block_batch(500) is 256, so the descriptors take two batches (256 and 244) and the comparison
  // also covers the seam between batches.
  options.descriptor_block_bytes = 512;
  // Parallel work started inside execute() stays within that arena's concurrency limit, so the
  // same write runs once on a single thread and once with up to eight.
  tbb::task_arena one(1);
  tbb::task_arena eight(8);
  one.execute([&] { testing::write_or_fail(dir / "one.kdf", forest, &sources, options); });
  eight.execute([&] { testing::write_or_fail(dir / "eight.kdf", forest, &sources, options); });
  EXPECT_EQ(testing::file_bytes(dir / "one.kdf"), testing::file_bytes(dir / "eight.kdf"));
}

// The write that may use up its data: the same bytes as the one that only reads it, with every tree
// cut into several chunks (each packed again only when its turn comes), and the arrays let go.
TEST(KdfWriter, UsingUpTheDataWritesTheSameBytesAndLetsTheArraysGo) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::size_t trees;
    bool sources;
  };
  for (const Case c : {Case{"sources, three trees", 3000, 3, true}, Case{"no sources, one tree", 500, 1, false}}) {
    SCOPED_TRACE(c.name);
    const KdfForestData forest = sample::sample_forest(c.n, 128, c.trees, 7);
    const KdfSiftSources sources = sample::sample_sources(c.n, 4);
    KdfWriteOptions options = testing::small_options();
    options.target_chunk_bytes = 41 * 64;  // many chunks per tree
    TempDir dir;
    testing::write_or_fail(dir / "read.kdf", forest, c.sources ? &sources : nullptr, options);
    // Copies are handed over, because the originals are still needed: forest is reused by neither
    // write afterwards, but sources supplies the expected image names below.
    KdfForestData taken = forest;
    KdfSiftSources taken_sources = sources;
    // std::move only selects the consuming overload here; taken remains a named object, so what
    // the write released can be inspected afterwards.
    ASSERT_TRUE(write_kdf(dir / "taken.kdf", std::move(taken), c.sources ? &taken_sources : nullptr, options,
                          progress::Progress::none()));
    EXPECT_EQ(testing::file_bytes(dir / "taken.kdf"), testing::file_bytes(dir / "read.kdf"));
    EXPECT_TRUE(taken.vectors.empty());
    for (const KdfTree& tree : taken.trees) EXPECT_TRUE(tree.nodes.empty() && tree.feature_ids.empty());
    // The expected value is the case's own flag: arrays that were passed in must come back empty,
    // while in the case that passes null taken_sources is never seen by the writer and must stay
    // filled.
    EXPECT_EQ(taken_sources.origins.empty(), c.sources);
    EXPECT_EQ(taken_sources.geometry.empty(), c.sources);
    // Image names are not among the arrays let go, so they survive even a consuming write.
    EXPECT_EQ(taken_sources.image_names, sources.image_names);
  }
}

TEST(KdfWriter, EntriesInOrderWithoutSources) {
  const KdfForestData forest = sample::sample_forest(40, 8, 2, 5);
  TempDir dir;
  testing::write_or_fail(dir / "f.kdf", forest, nullptr);
  const auto entries = testing::read_raw(dir / "f.kdf");
  // Stops the test before the fixed indexes below could run past the end of a shorter list.
  ASSERT_GE(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "metadata.json.zst");
  EXPECT_EQ(entries[1].name, "features/storage_rows.40.uint32.zst");
  EXPECT_EQ(entries[2].name, "features/corpus.40.8.uint8.frames");
  // The 40 rows fit into one block, and the entry holds one offset more than there are blocks,
  // hence 2 values.
  EXPECT_EQ(entries[3].name, "features/block_offsets.2.uint64.zst");  // 2048 / 8 = 256 rows per block
  EXPECT_TRUE(entries[4].name.starts_with("trees/0/chunks/0/chunk."));
  EXPECT_EQ(entries.back().name, "content_hash.json.zst");
  auto file = KdfFile::open(dir / "f.kdf", KdfReadLimits{});
  ASSERT_TRUE(file) << file.error().message();
  const Metadata& m = (*file)->metadata();
  EXPECT_EQ(m.feature_source, "none");
  EXPECT_FALSE(m.origin_block_rows);
  EXPECT_FALSE(m.workspace);
  EXPECT_FALSE((*file)->content_hash().images_xxh128);
  EXPECT_FALSE((*file)->content_hash().geometry_xxh128);
  EXPECT_EQ(m.descriptor_block_rows, 256u);
}

TEST(KdfWriter, StorageOrderFollowsTreeZeroOrTheCallersOrder) {
  KdfForestData forest;
  forest.feature_count = 3;
  forest.dimension = 2;
  forest.vectors = {10, 11, 20, 21, 30, 31};
  KdfTree t;
  t.nodes = {KdfNode::leaf(0, 3)};
  t.feature_ids = {2, 0, 1};
  forest.trees.push_back(t);
  TempDir dir;
  testing::write_or_fail(dir / "a.kdf", forest, nullptr);
  auto file = KdfFile::open(dir / "a.kdf", KdfReadLimits{});
  ASSERT_TRUE(file);
  // storage_rows is the inverse of storage_order. Order {2, 0, 1} puts feature 2 in row 0, feature
  // 0 in row 1 and feature 1 in row 2; read by feature ID, that is {1, 2, 0}.
  EXPECT_EQ((*file)->storage_rows(), (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ((*file)->storage_order(), (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(*(*file)->descriptor_block_vectors(0), (std::vector<std::uint8_t>{30, 31, 10, 11, 20, 21}));

  // A caller's order takes precedence over tree 0's leaves: features 1, 2, 0 go to rows 0, 1, 2,
  // so the rows by feature ID are {2, 0, 1}.
  forest.descriptor_order = std::vector<std::uint32_t>{1, 2, 0};
  testing::write_or_fail(dir / "b.kdf", forest, nullptr);
  EXPECT_EQ((*KdfFile::open(dir / "b.kdf", KdfReadLimits{}))->storage_rows(), (std::vector<std::uint32_t>{2, 0, 1}));

  struct Case {
    std::vector<std::uint32_t> order;
    std::string message;
  };
  // IDs must be below feature_count, so 3 is already out of range. The last case has two faults,
  // and the expected message names the repeat at index 1, not the out-of-range 5 at index 2.
  for (const Case& c : {Case{{0, 1}, "shape mismatch: descriptor_order has 2 entries, expected 3"},
                        Case{{0, 3, 1}, "invalid KDF format: descriptor_order has an out-of-range ID"},
                        Case{{1, 1, 5}, "invalid KDF format: descriptor_order repeats an ID"}}) {
    forest.descriptor_order = c.order;
    auto w = write_kdf(dir / "c.kdf", forest, nullptr, testing::small_options(), progress::Progress::none());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "c.kdf"));
  // The exact listing also proves that no temporary file remains under another name.
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"a.kdf", "b.kdf"}));
}

// Records every event; optionally sets the cancel flag when a phase of the given name starts, or
// creates a file when one starts.
struct Recorder final : progress::EventSink {
  // Held for the whole handler, so events arriving from several threads cannot corrupt the
  // vectors. Tests read them without the lock, after write_kdf has returned.
  std::mutex mutex;
  std::vector<std::string> phases;
  std::vector<float> fractions;
  std::string cancel_at;
  // Atomic because the writer polls it through a pointer without taking the mutex.
  std::atomic<bool> cancel{false};
  std::string create_at;
  std::filesystem::path create_path;
  void operator()(progress::Event e) override {
    std::lock_guard lock(mutex);
    if (auto* p = std::get_if<progress::PhaseStart>(&e)) {
      phases.emplace_back(p->name);
      if (p->name == cancel_at) cancel = true;
      if (p->name == create_at) testing::put_file_bytes(create_path, {1, 2, 3});
    } else if (auto* f = std::get_if<progress::Fraction>(&e)) {
      fractions.push_back(f->value);
    }
  }
};

TEST(KdfWriter, CancellingAtAnyStageLeavesNothing) {
  const KdfForestData forest = sample::sample_forest(300, 128, 2, 3);
  const KdfSiftSources sources = sample::sample_sources(300, 3);
  for (const char* stage : {"validate", "pack trees", "heading", "descriptor blocks", "geometry blocks", "tree chunks"}) {
    TempDir dir;
    // A fresh sink per stage is required: once set, cancel is never reset and would stop the next
    // write at its start.
    Recorder sink;
    sink.cancel_at = stage;
    auto w = write_kdf(dir / "x.kdf", forest, &sources, testing::small_options(),
                       progress::Progress::create(&sink, &sink.cancel, true));
    ASSERT_FALSE(w) << stage;
    EXPECT_EQ(w.error().kind, KdfError::Kind::Cancelled) << stage;
    EXPECT_EQ(w.error().message(), "the operation was cancelled");
    EXPECT_TRUE(dir.empty()) << stage;
  }
}

TEST(KdfWriter, ProgressCoversTheStagesInOrder) {
  const KdfForestData forest = sample::sample_forest(300, 128, 2, 3);
  const KdfSiftSources sources = sample::sample_sources(300, 3);
  TempDir dir;
  Recorder sink;
  auto w = write_kdf(dir / "x.kdf", forest, &sources, testing::small_options(),
                     progress::Progress::create(&sink, nullptr, true));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(sink.phases, (std::vector<std::string>{"validate", "pack trees", "heading", "descriptor blocks",
                                                   "geometry blocks", "tree chunks"}));
  ASSERT_FALSE(sink.fractions.empty());
  // The first fraction is the whole weight of "validate". "pack trees" then ends at 0.04 and
  // "heading" spans 0.04 to 0.06, so its inner 0.2 mark lies at 0.04 + 0.02 * 0.2 = 0.044, looked
  // up below with a tolerance for float rounding.
  EXPECT_FLOAT_EQ(sink.fractions.front(), 0.02f);
  EXPECT_FLOAT_EQ(sink.fractions.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(sink.fractions.begin(), sink.fractions.end()));
  // Heading: 0.2 after the images, then per origin block (300 / 64 = 5 blocks), then 1.0.
  EXPECT_NE(std::find_if(sink.fractions.begin(), sink.fractions.end(),
                         [](float f) { return std::abs(f - (0.04f + 0.02f * 0.2f)) < 1e-6f; }),
            sink.fractions.end());
}

TEST(KdfWriter, ExistingDestinationIsRefusedUnlessOverwriting) {
  const KdfForestData forest = sample::sample_forest(50, 16, 1, 3);
  TempDir dir;
  const auto target = dir / "x.kdf";
  testing::put_file_bytes(target, {9, 9});
  KdfWriteOptions options = testing::small_options();
  options.overwrite = false;
  Recorder sink;
  auto w = write_kdf(target, forest, nullptr, options, progress::Progress::create(&sink, nullptr, true));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "invalid KDF format: destination already exists: " + target.string());
  // The refusal comes before any progress event, and the existing bytes stay untouched.
  EXPECT_TRUE(sink.phases.empty());
  EXPECT_TRUE(sink.fractions.empty());
  EXPECT_EQ(testing::file_bytes(target), (Bytes{9, 9}));

  options.overwrite = true;
  ASSERT_TRUE(write_kdf(target, forest, nullptr, options, progress::Progress::none()));
  EXPECT_TRUE(KdfFile::open(target, KdfReadLimits{}));

  // A destination that appears while the file is written is not replaced either.
  const auto late = dir / "late.kdf";
  Recorder creator;
  // By this stage the check made at the start has passed, so the refusal has to come from the
  // later step that puts the finished file in place. The message is the same as for the early
  // refusal.
  creator.create_at = "descriptor blocks";
  creator.create_path = late;
  options.overwrite = false;
  auto raced = write_kdf(late, forest, nullptr, options, progress::Progress::create(&creator, nullptr, true));
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), "invalid KDF format: destination already exists: " + late.string());
  EXPECT_EQ(testing::file_bytes(late), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"late.kdf", "x.kdf"}));
}

TEST(KdfWriter, BlockBatchAndRowsArithmetic) {
  // The lower clamp keeps a batch from being empty even with no blocks. 51399 / 200 rounds down to
  // 256, 62500 / 200 = 312.5 to 312, and 819200 / 200 hits the upper bound of 4096 exactly.
  EXPECT_EQ(block_batch(0), 256u);
  EXPECT_EQ(block_batch(51399), 256u);
  EXPECT_EQ(block_batch(62500), 312u);
  EXPECT_EQ(block_batch(819200), 4096u);
  EXPECT_EQ(block_batch(std::uint64_t{1} << 40), 4096u);
  EXPECT_EQ(descriptor_block_rows(2048, 128), 16u);
  // 100 / 128 rounds down to 0; the floor of one row lets a descriptor larger than the block size
  // still get a block.
  EXPECT_EQ(descriptor_block_rows(100, 128), 1u);
  EXPECT_EQ(descriptor_block_rows(100, 200), 1u);
  // Block counts and frame offsets past 32 bits stay exact.
  EXPECT_EQ(ceil_div(4294967295ULL, 1), 4294967295ULL);
  // 4294967295 / 16 rounds up to 268435456 blocks, and 268435456 * 16 * 128 = 2^39 bytes, which a
  // 32-bit intermediate would lose.
  EXPECT_EQ(ceil_div(4294967295ULL, 16) * 16 * 128, 549755813888ULL);
}

TEST(KdfWriter, EmptyForestWritesTheMinimalFile) {
  KdfForestData forest;
  // The dimension matters even without features, since it is part of the corpus entry's name.
  forest.dimension = 128;
  forest.trees.resize(2);
  KdfSiftSources sources = sample::sample_sources(0, 2);
  TempDir dir;
  testing::write_or_fail(dir / "e.kdf", forest, &sources);
  std::vector<std::string> names;
  for (const auto& e : testing::read_raw(dir / "e.kdf")) names.push_back(e.name);
  // With no features the frame entries and a single offset each are still written, whereas origin
  // blocks and tree chunks vanish entirely. The two images keep their entries.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "metadata.json.zst", "images/feature_tool_hashes.2.uint128.zst", "images/metadata.json.zst",
                       "images/names.json.zst", "images/sift_content_hashes.2.uint128.zst",
                       "features/storage_rows.0.uint32.zst", "features/corpus.0.128.uint8.frames",
                       "features/block_offsets.1.uint64.zst", "features/geometry.0.3.2.float32.frames",
                       "features/geometry_block_offsets.1.uint64.zst", "content_hash.json.zst"}));
  auto file = KdfFile::open(dir / "e.kdf", KdfReadLimits{});
  ASSERT_TRUE(file) << file.error().message();
  // A tree without nodes has no root, and the metadata still lists it.
  EXPECT_FALSE((*file)->metadata().trees[1].root);
}

}  // namespace
}  // namespace orvane_kdf_format
