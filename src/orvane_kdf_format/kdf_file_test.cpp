/*
 * Exercises KdfFile against archives that the fixture writes and the tests then damage, and holds
 * the reader to exact error messages as well as to values. The fixture makes one archive with SIFT
 * sources and one without, and keeps the input data in memory as the expected answer. The read
 * tests open an archive, fetch blocks, vectors, origins or tree nodes and compare them with that
 * input. The damage tests rewrite entries or raw bytes into a second file, so the source archive
 * stays intact between cases. Some damage must be refused at open and some only when the damaged
 * piece is read, and the tests pin down which.
 */
#include "orvane_kdf_format/kdf_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/zip_format.hpp"
#include "orvane_kdf_format/kdf_test_util.hpp"

namespace orvane_kdf_format {
namespace {

using testing::RawEntry;
using testing::TempDir;

// Google Test builds a new fixture object for each test, so both archives are written afresh and a
// test may add or alter files in dir without affecting another test.
class KdfFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // With 300 features of 128 bytes and 2048-byte blocks, a descriptor block holds 16 rows. That
    // gives 19 blocks, numbered 0 to 18, the last with 12 rows. Many literals in the tests below
    // follow from these sizes, so changing them here means recomputing those.
    forest = sample::sample_forest(300, 128, 3, 21);
    sources = sample::sample_sources(300, 4);
    testing::write_or_fail(dir / "s.kdf", forest, &sources);
    plain = sample::sample_forest(100, 16, 2, 4);
    // Passing a null source pointer writes an archive without images, origins or geometry, which
    // the tests use to check how the reader answers when that data is absent.
    testing::write_or_fail(dir / "p.kdf", plain, nullptr);
  }
  // A failed open is recorded as a test failure but does not stop the test; the helper then
  // returns null, so callers assert on the pointer before using it.
  std::shared_ptr<KdfFile> open(const std::string& name, const KdfReadLimits& limits = {}) {
    auto f = KdfFile::open(dir / name, limits);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : nullptr;
  }
  TempDir dir;
  KdfForestData forest;
  KdfSiftSources sources;
  KdfForestData plain;
};

TEST_F(KdfFileTest, DescriptorsRebuildTheWritersVectors) {
  auto f = open("s.kdf");
  ASSERT_TRUE(f);
  const std::size_t d = 128;
  const std::uint32_t r = f->metadata().descriptor_block_rows;
  EXPECT_EQ(r, 16u);
  // Entry p of the order is the ID of the feature stored at row p. Row 3 of block 2 is therefore
  // position 2 × 16 + 3 = 35, and its bytes belong at order[35] × 128 in the rebuilt array.
  const auto order = f->storage_order();
  std::vector<std::uint8_t> rebuilt(forest.vectors.size());
  for (std::uint32_t b = 0; b * r < 300; ++b) {
    auto block = f->descriptor_block_vectors(b);
    ASSERT_TRUE(block);
    // The row count comes from the size of the returned block and not from r, because the last
    // block holds 12 rows; looping to 16 there would read past the block and past the end of
    // order.
    for (std::size_t row = 0; row * d < block->size(); ++row) {
      std::copy_n(block->begin() + row * d, d, rebuilt.begin() + order[b * r + row] * d);
    }
  }
  EXPECT_EQ(rebuilt, forest.vectors);
  EXPECT_EQ(std::vector<std::uint8_t>(forest.vectors.begin() + 77 * d, forest.vectors.begin() + 78 * d),
            *f->vector(77));

  // Visits in list order with repeats, leaving a block and coming back.
  const std::vector<std::uint32_t> ids{5, 5, 5, order[0], order[100], order[1], 299};
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(f->with_vectors(ids, [&](std::uint32_t id, std::span<const std::uint8_t> v) {
    seen.push_back(id);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), forest.vectors.begin() + id * d));
  }));
  EXPECT_EQ(seen, ids);
  // An empty ID list must succeed without touching the cache, so the counters are compared as a
  // whole before and after the call.
  const auto before = f->cache().stats();
  ASSERT_TRUE(f->with_vectors(std::vector<std::uint32_t>{}, [](auto, auto) {}));
  EXPECT_EQ(f->cache().stats(), before);

  std::vector<std::uint32_t> partial;
  // IDs are checked as the walk reaches them, not up front: 4 is visited, 300 stops the walk and 5
  // is never seen. A caller must therefore expect its callback to have run for a prefix of the
  // list when an error comes back.
  auto bad = f->with_vectors(std::vector<std::uint32_t>{4, 300, 5}, [&](std::uint32_t id, auto) { partial.push_back(id); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid query: feature ID out of range");
  EXPECT_EQ(partial, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(f->vector(300).error().message(), "invalid query: feature ID out of range");
  EXPECT_EQ(f->descriptor_block(19).error().message(), "invalid KDF format: descriptor block out of range");
  EXPECT_EQ(f->descriptor_block_vectors(18)->size(), 12u * d);  // 300 = 18 × 16 + 12
}

TEST_F(KdfFileTest, GeometryOriginsAndImageTable) {
  auto f = open("s.kdf");
  ASSERT_TRUE(f);
  // The outer dereference unwraps the result and the inner one the optional data, which is empty
  // when the archive has no geometry. The two levels keep "failed" apart from "not there".
  EXPECT_EQ(**f->feature_geometry(42), sources.geometry[42]);
  // Answers line up with the positions of the request, repeats included, so index 1 is the
  // geometry of feature 299.
  auto all = f->resolve_feature_geometry(std::vector<std::uint32_t>{3, 299, 3});
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((**all)[1], sources.geometry[299]);
  EXPECT_EQ((*f->feature_geometry_block(18))->size(), 12u);
  EXPECT_EQ(f->geometry_block(19).error().message(), "invalid query: geometry block out of range");
  // A geometry block number past the end counts as a bad query, while a descriptor block number
  // past the end is reported as a format error; code that branches on the kind sees the two
  // differently.
  EXPECT_EQ(f->geometry_block(19).error().kind, KdfError::Kind::InvalidQuery);

  auto origins = f->resolve_origins(std::vector<std::uint32_t>{9, 5, 5, 299});
  ASSERT_TRUE(origins && *origins);
  EXPECT_EQ((**origins)[0], sources.origins[9]);
  EXPECT_EQ((**origins)[2], sources.origins[5]);
  EXPECT_EQ((**origins)[3], sources.origins[299]);
  EXPECT_TRUE((*f->resolve_origins(std::vector<std::uint32_t>{}))->empty());
  EXPECT_EQ(f->resolve_origins(std::vector<std::uint32_t>{1, 300}).error().message(),
            "invalid query: feature ID 300 is out of range");
  EXPECT_EQ(f->origin_block(5).error().message(), "invalid query: origin block out of range");
  // Origin blocks hold 64 rows here, so blocks 0 to 3 cover 256 features and block 4 holds the
  // remaining 44. Block 5 is the first one out of range.
  EXPECT_EQ(std::get<OriginBlock>(f->origin_block(4)->value()).origins.size(), 300u - 4 * 64);

  auto table = f->image_table();
  ASSERT_TRUE(table && *table);
  EXPECT_EQ((*table)->names, sources.image_names);
  EXPECT_EQ((*table)->feature_tool_hashes, sources.feature_tool_hashes);
  EXPECT_EQ((*table)->sift_content_hashes, sources.sift_content_hashes);
  // A second call must hand back the same object, not an equal copy, so the decoded table is
  // shared between callers.
  EXPECT_EQ(table->get(), f->image_table()->get());

  auto p = open("p.kdf");
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p->image_table());
  // Feature 1000 lies beyond the 100 features of this archive, yet the answer is an empty value
  // and not a range error: the absence of sources is decided before the ID is checked.
  EXPECT_FALSE(*p->resolve_origins(std::vector<std::uint32_t>{1000}));
  EXPECT_FALSE(*p->feature_geometry(1000));
  EXPECT_FALSE(*p->feature_geometry_block(0));
  EXPECT_FALSE(*p->resolve_feature_geometry(std::vector<std::uint32_t>{1}));
  // The raw block call has no empty answer to give, so here missing geometry is an error, unlike
  // in the calls above.
  EXPECT_EQ(p->geometry_block(0).error().message(), "invalid KDF format: forest has no feature geometry");
  EXPECT_FALSE(p->image_count());
  EXPECT_FALSE(p->geometry());
}

TEST_F(KdfFileTest, TreeChunksNodesAndLeaves) {
  auto f = open("p.kdf");
  ASSERT_TRUE(f);
  const auto& tree = f->metadata().trees[0];
  // With a single chunk the comparison below would not cover links from one chunk to another.
  ASSERT_GT(tree.chunks.size(), 1u);
  // Every node reached from the root holds the node the writer put there.
  const auto packed = *pack_tree(plain.trees[0], testing::small_options().target_chunk_bytes);
  for (std::uint32_t c = 0; c < packed.size(); ++c) {
    auto chunk = f->decoded_chunk(0, c);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->nodes, packed[c].nodes);
    EXPECT_EQ(chunk->logical_ids, packed[c].logical_ids);
    EXPECT_EQ(chunk->feature_ids, packed[c].feature_ids);
  }
  auto root = f->node(0, ChildRef{NodeAddress{0, 0}, 0});
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->is_leaf());
  // A child reference carries both an address and the logical ID expected there. The root has
  // logical ID 0, so asking for ID 1 at the same address must fail instead of returning the wrong
  // node.
  EXPECT_EQ(f->node(0, ChildRef{NodeAddress{0, 0}, 1}).error().message(),
            "invalid KDF format: child logical ID does not match addressed node");
  EXPECT_EQ(f->node(0, ChildRef{NodeAddress{0, 9999}, 0}).error().message(),
            "invalid KDF format: node local index out of range");
  EXPECT_EQ(f->leaf(0, NodeAddress{0, 0}).error().message(), "invalid KDF format: address is not a leaf");
  EXPECT_EQ(f->tree_chunk(0, static_cast<std::uint32_t>(tree.chunks.size())).error().message(),
            "invalid KDF format: tree chunk address out of range");
  EXPECT_EQ(f->tree_chunk(2, 0).error().message(), "invalid KDF format: tree chunk address out of range");
  const std::uint32_t last = static_cast<std::uint32_t>(packed.size() - 1);
  // The test counts on the last node of the last chunk being a leaf. Its size then gives a limit
  // exactly one too small, so the refusal is checked right at its boundary.
  auto leaf_ids = f->leaf(0, NodeAddress{last, static_cast<std::uint32_t>(packed[last].nodes.size() - 1)});
  ASSERT_TRUE(leaf_ids);
  auto limited = open("p.kdf", KdfReadLimits{.max_leaf_features = leaf_ids->size() - 1});
  EXPECT_EQ(limited->leaf(0, NodeAddress{last, static_cast<std::uint32_t>(packed[last].nodes.size() - 1)})
                .error()
                .message(),
            fmt::format("resource limit exceeded: leaf has {} features; max_leaf_features={}", leaf_ids->size(),
                        leaf_ids->size() - 1));
  auto visited = f->with_tree_chunk(0, 0, [](const DecodedTreeChunk& c) -> KdfResult<std::size_t> {
    return c.nodes.size();
  });
  EXPECT_EQ(*visited, packed[0].nodes.size());
}

// Edits the decoded bytes of tree 0's only chunk of a three-node tree and reads it back.
TEST_F(KdfFileTest, EveryNodeCheckOfTheChunkDecoder) {
  KdfForestData small;
  small.feature_count = 7;
  small.dimension = 4;
  small.vectors.assign(28, 0);
  KdfTree t;
  // The smallest tree with a split: node 0 splits on dimension 3 at value 0, and leaves 1 and 2
  // own positions 0 to 1 and 2 to 6 of the seven feature IDs.
  t.nodes = {KdfNode::internal(3, 0, 1, 2), KdfNode::leaf(0, 2), KdfNode::leaf(2, 5)};
  t.feature_ids = {6, 5, 4, 3, 2, 1, 0};
  small.trees.push_back(t);
  testing::write_or_fail(dir / "t.kdf", small, nullptr);
  const std::string name = "trees/0/chunks/0/chunk.3.7.uint8.zst";
  // Writes four bytes at a byte offset. The payload is stored column by column, so with n nodes a
  // field of node i sits at its column start plus i times the field width.
  const auto set32 = [](Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    // Holds only the part after the "invalid KDF format: " prefix, which the loop adds.
    std::string message;
  };
  const std::size_t n = 3;
  // In the edits, kinds start at 0, split dimensions at 8n, child chunks at 12n, child IDs at 20n,
  // child nodes at 28n, leaf starts at 36n, split values at 40n and feature IDs at 41n. Leaf sizes
  // are implied by the next start: giving node 2 start 0 empties leaf 1, and start 7 empties leaf
  // 2. The "no leaves" case must also clear node 2's start, or the check for an unused leaf start
  // on an internal node would answer first.
  const std::vector<Case> cases = {
      {"kind 2", [&](Bytes& b) { set32(b, 4, 2); }, "unknown node kind"},
      {"leaf split value", [&](Bytes& b) { b[40 * n + 1] = 5; }, "unused leaf fields are nonzero"},
      {"leaf child field", [&](Bytes& b) { set32(b, 12 * n + 4, 1); }, "unused leaf fields are nonzero"},
      {"first leaf start", [&](Bytes& b) { set32(b, 36 * n + 4, 1); }, "leaf starts are not contiguous in local node order"},
      {"second start equal", [&](Bytes& b) { set32(b, 36 * n + 8, 0); }, "invalid leaf range"},
      {"second start at f", [&](Bytes& b) { set32(b, 36 * n + 8, 7); }, "invalid leaf range"},
      {"split dim D", [&](Bytes& b) { set32(b, 8 * n, 4); }, "invalid internal split"},
      {"internal leaf start", [&](Bytes& b) { set32(b, 36 * n, 3); }, "unused internal leaf_start is nonzero"},
      {"child chunk", [&](Bytes& b) { set32(b, 12 * n, 1); }, "child chunk out of range"},
      {"child node", [&](Bytes& b) { set32(b, 28 * n, 3); }, "child node/logical ID out of range"},
      {"child ID", [&](Bytes& b) { set32(b, 20 * n, 3); }, "child node/logical ID out of range"},
      {"no leaves", [&](Bytes& b) { set32(b, 4, 0); set32(b, 8, 0); set32(b, 36 * n + 8, 0); },
       "chunk feature rows are not fully owned by leaves"},
      {"feature ID", [&](Bytes& b) { set32(b, 41 * n + 8, 7); }, "feature ID out of range"},
  };
  for (const auto& c : cases) {
    testing::rewrite(dir / "t.kdf", dir / "u.kdf", [&](std::vector<RawEntry>& e) { testing::edit_payload(e, name, c.edit); });
    auto f = open("u.kdf");  // chunk contents are not read at open
    ASSERT_TRUE(f) << c.what;
    auto chunk = f->tree_chunk(0, 0);
    ASSERT_FALSE(chunk) << c.what;
    EXPECT_EQ(chunk.error().message(), "invalid KDF format: " + c.message) << c.what;
    // A chunk that fails its checks must not stay in the cache, where a later read could be handed
    // it.
    EXPECT_EQ(f->cache().stats().resident_bytes, 0u);
  }
}

TEST_F(KdfFileTest, DamagedFrameOpensAndFailsWhenRead) {
  Bytes bytes = testing::file_bytes(dir / "p.kdf");
  auto zip = orvane_archive_io::ZipReader::open(dir / "p.kdf");
  const auto index = *zip->find("features/corpus.100.16.uint8.frames");
  const std::uint64_t at = *zip->data_offset(index);
  // Flips bits 20 bytes into the frames entry, and so inside block 0. Opening still succeeds
  // because descriptor frames are not decoded at that point.
  bytes[at + 20] ^= 0x5A;
  testing::put_file_bytes(dir / "d.kdf", bytes);
  auto f = open("d.kdf");
  ASSERT_TRUE(f);
  auto v = f->descriptor_block(0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, KdfError::Kind::Io);
  EXPECT_EQ(f->descriptor_block(0).error().kind, KdfError::Kind::Io);  // nothing was cached
  // Both reads must count as misses. A remembered failure or a half-filled cache entry would make
  // the second one a hit.
  EXPECT_EQ(f->cache().stats().cache_misses, 2u);
}

// Finds each byte offset where the name occurs. A ZIP archive keeps an entry's name in its local
// header and again in the central directory, so callers get at least two positions per entry and
// tell them apart by the signature before the name. Comparing i + name.size() with the file size,
// instead of subtracting, avoids unsigned wrap-around when the file is shorter than the name.
std::vector<std::size_t> name_positions(const Bytes& file, const std::string& name) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + name.size() <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, name.data(), name.size()) == 0) at.push_back(i);
  }
  return at;
}

TEST_F(KdfFileTest, OpenRefusesCorruptedCopiesAndLeavesNothingOpen) {
  namespace zf = orvane_archive_io::zip_format;
  using Edit = std::function<void(std::vector<RawEntry>&)>;
  struct Case {
    const char* what;
    Edit edit;
    // The exact error text expected from open. Three values are special: an empty string checks
    // only that the kind is InvalidFormat, while "opens" and "bomb opens" mean that open succeeds
    // and the image table fails later.
    std::string message;
  };
  const std::string rows = "features/storage_rows.300.uint32.zst";
  // The edits leave the stored digests alone unless a case calls reseal, so the messages also fix
  // the order of checks. The version and metric edits are reported as such and not as a metadata
  // hash mismatch, whereas a harmless-looking change from 600 to 601 is caught by the hash.
  const std::vector<Case> cases = {
      {"extra entry",
       [](auto& e) {
         e.push_back({"notes.txt", testing::zstd_encode(Bytes{1}), false});
       },
       "invalid KDF format: archive entry set mismatch (missing=None, unexpected=Some(\"notes.txt\"))"},
      {"missing chunk",
       [](auto& e) {
         std::erase_if(e, [](const RawEntry& r) { return r.name.starts_with("trees/2/chunks/0/"); });
       },
       ""},
      {"directory entry",
       [](auto& e) {
         e.insert(e.begin() + 3, RawEntry{"trees/", {}, false});
       },
       "invalid KDF format: directory ZIP entry is forbidden: trees/"},
      {"version 2",
       [](auto& e) { testing::edit_text(e, "metadata.json.zst", "\"version\":3", "\"version\":2"); },
       "invalid KDF format: this is a version 2 index and this build reads version 3; rebuild the index"},
      {"metric", [](auto& e) { testing::edit_text(e, "metadata.json.zst", "squared_l2", "cosine"); },
       "invalid KDF format: unsupported format or metric"},
      {"edited metadata",
       [](auto& e) {
         testing::edit_text(e, "metadata.json.zst", "\"target_chunk_bytes\":600",
                            "\"target_chunk_bytes\":601");
       },
       "integrity mismatch: metadata hash mismatch"},
      {"upper-case digest",
       [](auto& e) {
         Bytes p = testing::zstd_decode(testing::find_entry(e, "content_hash.json.zst").stored);
         std::string t(p.begin(), p.end());
         // The added 18 is the length of the searched text, metadata_xxh128 (15 characters) plus
         // the three characters ":", so the position lands on the first of the 32 hexadecimal
         // digits.
         const auto at = t.find("metadata_xxh128\":\"") + 18;
         for (std::size_t i = at; i < at + 32; ++i) t[i] = static_cast<char>(std::toupper(t[i]));
         testing::find_entry(e, "content_hash.json.zst").stored =
             testing::zstd_encode(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
       },
       "invalid KDF format: hash is not 32-character lowercase hexadecimal"},
      {"storage rows digest",
       [&](auto& e) { testing::edit_payload(e, rows, [](Bytes& b) { std::swap(b[0], b[4]); }); },
       "integrity mismatch: storage-row hash mismatch"},
      {"duplicate storage row",
       [&](auto& e) {
         // Copies the first 32-bit row number over the second. Without the reseal that follows,
         // the storage-row digest would fail first and the duplicate check would never be reached.
         testing::edit_payload(e, rows, [](Bytes& b) { std::copy_n(b.begin(), 4, b.begin() + 4); });
         testing::reseal(e);
       },
       "invalid KDF format: storage row map contains a duplicate row"},
      {"last offset",
       [](auto& e) {
         // Offsets are 8-byte little-endian numbers, so the byte 8 from the end is the lowest byte
         // of the last offset, and adding 1 moves the declared end one byte past the stored
         // frames.
         testing::edit_payload(e, "features/block_offsets.", [](Bytes& b) { b[b.size() - 8] += 1; });
       },
       ""},
      {"no metadata",
       [](auto& e) { std::erase_if(e, [](const RawEntry& r) { return r.name == "metadata.json.zst"; }); },
       "invalid KDF format: missing entry metadata.json.zst"},
      {"no content hash",
       [](auto& e) { std::erase_if(e, [](const RawEntry& r) { return r.name == "content_hash.json.zst"; }); },
       "invalid KDF format: missing entry content_hash.json.zst"},
      {"descriptor offsets past zero",
       [](auto& e) { testing::edit_payload(e, "features/block_offsets.", [](Bytes& b) { b[0] = 1; }); },
       "invalid KDF format: descriptor block offsets do not start at zero"},
      {"geometry offsets past zero",
       [](auto& e) { testing::edit_payload(e, "features/geometry_block_offsets.", [](Bytes& b) { b[7] = 1; }); },
       "invalid KDF format: geometry block offsets do not start at zero"},
      {"decreasing offsets",
       [](auto& e) {
         // Byte 13 is byte 5 of the second offset. Setting it to 0x7f makes that offset larger
         // than 2^46, so the offset after it appears to go backwards.
         testing::edit_payload(e, "features/geometry_block_offsets.", [](Bytes& b) { b[13] = 0x7f; });
       },
       "invalid KDF format: geometry block offsets are not monotonic"},
      // A few kilobytes of frame after the text, decoding to 256 MiB of spaces: held to the JSON limit.
      {"metadata bomb",
       [](auto& e) {
         // JSON allows trailing spaces, so the text stays well formed and only the size limit of
         // 64 MiB can refuse it.
         Bytes& stored = testing::find_entry(e, "metadata.json.zst").stored;
         const Bytes bomb = orvane_archive_io::testing::rle_bomb(' ', std::uint64_t{1} << 28);
         stored.insert(stored.end(), bomb.begin(), bomb.end());
       },
       "resource limit exceeded: zstd decode failed for metadata.json.zst: payload exceeds 67108864 bytes"},
      {"images names bomb",
       [](auto& e) {
         Bytes& stored = testing::find_entry(e, "images/names.json.zst").stored;
         const Bytes bomb = orvane_archive_io::testing::rle_bomb(' ', std::uint64_t{1} << 28);
         stored.insert(stored.end(), bomb.begin(), bomb.end());
       },
       "bomb opens"},
      {"images digest is read lazily",
       [](auto& e) { testing::edit_text(e, "images/names.json.zst", "img_0", "img_9"); }, "opens"},
  };
  // Taken before the loop as the baseline: a refused open must bring the count back to this
  // number, whichever check stopped it.
  const std::size_t fds = testing::open_descriptor_count();
  for (const auto& c : cases) {
    testing::rewrite(dir / "s.kdf", dir / "c.kdf", c.edit);
    auto f = KdfFile::open(dir / "c.kdf", KdfReadLimits{});
    if (c.message == "bomb opens") {
      ASSERT_TRUE(f) << c.what;
      EXPECT_EQ((*f)->image_table().error().message(),
                "resource limit exceeded: zstd decode failed for images/names.json.zst: payload exceeds "
                "67108864 bytes");
      continue;
    }
    if (c.message == "opens") {
      ASSERT_TRUE(f) << c.what;
      EXPECT_EQ((*f)->image_table().error().message(), "integrity mismatch: images section hash mismatch");
      // Asked twice on purpose, since a failed digest check must not leave a table behind that the
      // second call would return.
      EXPECT_EQ((*f)->image_table().error().message(), "integrity mismatch: images section hash mismatch");
      continue;
    }
    ASSERT_FALSE(f) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(f.error().message(), c.message) << c.what;
    } else {
      EXPECT_EQ(f.error().kind, KdfError::Kind::InvalidFormat) << c.what << ": " << f.error().message();
    }
    EXPECT_EQ(testing::open_descriptor_count(), fds) << c.what;
  }

  // Within the JSON limit, the caller's budget bounds the decoded metadata; a text longer than the
  // budget leaves is the budget's refusal, not a damaged file.
  {
    auto zip = orvane_archive_io::ZipReader::open(dir / "s.kdf");
    KdfReadLimits tight;
    // The limit equals the stored size of the metadata entry, so the check on compressed size
    // passes. The decoded text is longer than that, and this is what gets refused.
    tight.max_compressed_bytes = zip->entry(*zip->find("metadata.json.zst")).compressed_size;
    auto f = KdfFile::open(dir / "s.kdf", tight);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "resource limit exceeded: metadata exceeds budget");
    EXPECT_EQ(f.error().kind, KdfError::Kind::ResourceLimit);
  }
  // The metadata budget: the directory charge, then the decoded metadata, then the decoded content hash.
  {
    auto zip = orvane_archive_io::ZipReader::open(dir / "s.kdf");
    ASSERT_TRUE(zip);
    EntryDirectory entries;
    std::uint64_t charge = 0;
    for (std::size_t i = 0; i < zip->size(); ++i) {
      entries.emplace(zip->entry(i).name, zip->entry(i).compressed_size);
      // Repeats the reader's own charge for the directory: 64 bytes plus the name length per
      // entry. If the reader's formula changes, this line must follow, or the budgets below no
      // longer sit one byte under their limits.
      charge += 64 + zip->entry(i).name.size();
    }
    const auto meta = read_bounded_json_raw(*zip, entries, "metadata.json.zst", 1u << 30);
    const auto hash = read_bounded_json_raw(*zip, entries, "content_hash.json.zst", 1u << 30);
    ASSERT_TRUE(meta && hash);
    const struct {
      std::uint64_t budget;
      const char* message;
    } cases[] = {
        {charge + meta->size() - 1, "resource limit exceeded: metadata exceeds budget"},
        {charge + meta->size() + hash->size() - 1, "resource limit exceeded: metadata and hash directory exceed budget"},
    };
    // Each budget is one byte short. The first covers the directory but not quite the metadata,
    // and the second covers both but not quite the content hash, so each message shows which
    // addition overflowed.
    for (const auto& c : cases) {
      KdfReadLimits limits;
      limits.max_metadata_bytes = c.budget;
      auto f = KdfFile::open(dir / "s.kdf", limits);
      ASSERT_FALSE(f) << c.message;
      EXPECT_EQ(f.error().message(), c.message);
    }
  }

  // Byte-level damage the zip writer cannot make: a deflated entry and a repeated name.
  const Bytes original = testing::file_bytes(dir / "s.kdf");
  {
    Bytes b = original;
    for (std::size_t at : name_positions(b, "images/names.json.zst")) {
      // A local header is 30 bytes long up to the name and holds the compression method at offset
      // 8; a central header is 46 bytes long with the method at offset 10. Method 8 is deflate.
      // The signature test skips other places where the same text occurs, and the length tests
      // keep the subtraction from wrapping.
      if (at >= 30 && testing::file_bytes(dir / "s.kdf").size() && zf::get32(b.data() + at - 30) == zf::kLocalHeaderSig) {
        b[at - 30 + 8] = 8;
      } else if (at >= 46 && zf::get32(b.data() + at - 46) == zf::kCentralHeaderSig) {
        b[at - 46 + 10] = 8;
      }
    }
    testing::put_file_bytes(dir / "deflated.kdf", b);
    auto f = KdfFile::open(dir / "deflated.kdf", KdfReadLimits{});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "invalid KDF format: ZIP entry is not STORE: images/names.json.zst");
  }
  {
    testing::rewrite(dir / "s.kdf", dir / "dup.kdf", [](auto& e) {
      e.push_back({"metadata.json.zsu", testing::find_entry(e, "metadata.json.zst").stored, false});
    });
    Bytes b = testing::file_bytes(dir / "dup.kdf");
    // The added name differs only in its last letter, at index 16. Changing it in both headers
    // produces the duplicate without moving a byte, so the offsets in the archive remain valid.
    for (std::size_t at : name_positions(b, "metadata.json.zsu")) b[at + 16] = 't';
    testing::put_file_bytes(dir / "dup.kdf", b);
    auto f = KdfFile::open(dir / "dup.kdf", KdfReadLimits{});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "invalid KDF format: duplicate ZIP entry in central directory");
  }
  EXPECT_EQ(testing::open_descriptor_count(), fds);
}

TEST_F(KdfFileTest, OpenRefusesLimitsWithTheirSentences) {
  struct Case {
    const char* what;
    KdfReadLimits limits;
    std::string message;
  };
  // Each case breaks one limit and leaves the others at their defaults, except that the first also
  // sets a zero cache and so shows that the worker count is reported first. The cache case fails
  // because a descriptor block of 16 × 128 = 2048 bytes cannot fit into 1000.
  const std::vector<Case> cases = {
      {"workers", {.cache_bytes = 0, .query_workers = 0}, "resource limit exceeded: query_workers must be positive"},
      {"zero byte limit", {.max_chunk_bytes = 0}, "resource limit exceeded: all byte limits must be positive"},
      {"directory", {.max_metadata_bytes = 64 + 10}, "resource limit exceeded: ZIP directory exceeds max_metadata_bytes"},
      {"address map", {.max_address_map_bytes = 1499},
       "resource limit exceeded: storage row map and validation scratch require more than 1499 bytes"},
      {"compressed", {.max_compressed_bytes = 10},
       "resource limit exceeded: compressed entry metadata.json.zst exceeds its resource limit"},
      {"cache", {.cache_bytes = 1000},
       "resource limit exceeded: largest declared item 2048 does not fit cache/in-flight limits"},
      {"chunk", {.max_chunk_bytes = 100}, ""},
  };
  for (const auto& c : cases) {
    auto f = KdfFile::open(dir / "s.kdf", c.limits);
    ASSERT_FALSE(f) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(f.error().message(), c.message) << c.what;
    }
    EXPECT_EQ(f.error().kind, KdfError::Kind::ResourceLimit) << c.what;
  }
  // The counterpart of the 1499 case: 1500 bytes, or 5 for each of the 300 features, is just
  // enough. A leaf limit of 0 does not prevent opening either.
  EXPECT_TRUE(KdfFile::open(dir / "s.kdf", KdfReadLimits{.max_address_map_bytes = 1500, .max_leaf_features = 0}));
  auto missing = KdfFile::open(dir / "none.kdf", KdfReadLimits{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, KdfError::Kind::Io);
  // The system error number is kept in the error, so a caller can tell a missing file from other
  // read failures.
  EXPECT_EQ(missing.error().io.code, ENOENT);
}

TEST_F(KdfFileTest, LastOffsetMustMatchTheStoredFrames) {
  testing::rewrite(dir / "s.kdf", dir / "o.kdf", [](std::vector<RawEntry>& e) {
    testing::edit_payload(e, "features/block_offsets.", [](Bytes& b) { b[b.size() - 8] += 1; });
  });
  auto zip = orvane_archive_io::ZipReader::open(dir / "o.kdf");
  const std::string frames = "features/corpus.300.128.uint8.frames";
  // The frames entry is stored without ZIP compression, so this size is the number of frame bytes,
  // which the last offset must equal.
  const std::uint64_t stored = zip->entry(*zip->find(frames)).compressed_size;
  auto f = KdfFile::open(dir / "o.kdf", KdfReadLimits{});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), fmt::format("invalid KDF format: descriptor block offsets end at {} but {} stores {} bytes",
                                             stored + 1, frames, stored));
}

TEST_F(KdfFileTest, ManyThreadsReadThroughASmallCache) {
  // A cache of a few blocks: threads keep evicting each other's pieces while they read.
  auto f = open("s.kdf", KdfReadLimits{.cache_bytes = 8 * 2048, .max_in_flight_bytes = 3 * 2048});
  ASSERT_TRUE(f);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index t is captured by value because the loop changes it while threads start. It also
    // seeds the generator, which gives each thread its own repeatable sequence of IDs.
    threads.emplace_back([&, t] {
      sample::SplitMix64 g(t);
      for (int i = 0; i < 300; ++i) {
        const auto id = static_cast<std::uint32_t>(g.below(300));
        auto v = f->vector(id);
        if (!v || !std::equal(v->begin(), v->end(), forest.vectors.begin() + id * 128)) wrong++;
        auto o = f->resolve_origins(std::span(&id, 1));
        if (!o || (**o)[0] != sources.origins[id]) wrong++;
        auto g2 = f->feature_geometry(id);
        if (!g2 || **g2 != sources.geometry[id]) wrong++;
        if (!f->decoded_chunk(static_cast<std::uint32_t>(id % 3), 0)) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Read after the threads are joined, so nothing is still loading: in-flight bytes must be back
  // at 0, and the recorded peak must have stayed within the limit.
  const CacheStats s = f->cache().stats();
  EXPECT_GT(s.evictions, 0u);
  EXPECT_LE(s.peak_in_flight_bytes, 3u * 2048);
  EXPECT_EQ(s.in_flight_bytes, 0u);
}

TEST(KdfReaders, DescribeEntryDifferenceAndPositionalReads) {
  EXPECT_EQ(describe_entry_difference({"a", "b"}, {"a", "b"}), "archive entry set mismatch (missing=None, unexpected=None)");
  // The unexpected name holds a quote, a backslash and a newline, and each must come out escaped
  // so that the message stays on one line.
  EXPECT_EQ(describe_entry_difference({"a"}, {"a", "x\"\\\n"}),
            "archive entry set mismatch (missing=None, unexpected=Some(\"x\\\"\\\\\\n\"))");
  EXPECT_EQ(describe_entry_difference({"a", "b"}, {"a"}), "archive entry set mismatch (missing=Some(\"b\"), unexpected=None)");
  TempDir dir;
  testing::put_file_bytes(dir / "f", Bytes{1, 2, 3, 4});
  FileHandle h(::open((dir / "f").c_str(), O_RDONLY));
  Bytes buf(2);
  ASSERT_TRUE(read_at_exact(h.fd(), buf, 2));
  EXPECT_EQ(buf, (Bytes{3, 4}));
  // Reading nothing succeeds even at offset 99 of a four-byte file, since no byte is needed.
  EXPECT_TRUE(read_at_exact(h.fd(), std::span<std::uint8_t>(), 99));
  // Only one byte remains at offset 3 and two are asked for, so a short read must be an error and
  // not a partial success.
  auto eof = read_at_exact(h.fd(), buf, 3);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "unexpected end of file");
  // One 32-bit value needs 4 bytes and the buffer has 2. The length has to match the requested
  // count exactly.
  EXPECT_EQ(bytes_to_pod<std::uint32_t>("x", buf, 1).error().message(), "shape mismatch: x: typed length mismatch");
}

}  // namespace
}  // namespace orvane_kdf_format
