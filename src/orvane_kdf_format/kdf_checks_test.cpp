/*
 * Pins the exact error texts, entry names, size arithmetic and JSON form of the KDF format, and
 * exercises the checks on metadata and hash records. Two helpers supply valid input: sift_metadata
 * builds a small SIFT forest, and hash_for builds a hash record that matches a given metadata. The
 * refusal tests start from such a valid pair and spoil one thing at a time, so the expected
 * message identifies the check that fired. Because messages are compared as whole strings,
 * rewording an error or changing the order of checks shows up here.
 */
#include "orvane_kdf_format/kdf_checks.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "orvane_archive_io/json_record.hpp"
#include "orvane_kdf_format/kdf_error.hpp"

namespace orvane_kdf_format {
namespace {

namespace oai = orvane_archive_io;

TEST(KdfError, DisplaysEveryVariantWithItsPrefix) {
  EXPECT_EQ(KdfError::cancelled().message(), "the operation was cancelled");
  EXPECT_EQ(KdfError::from_cancelled(orvane_progress::Cancelled{}).kind, KdfError::Kind::Cancelled);
  EXPECT_EQ(KdfError::scalar_type_mismatch("float32", "uint8").message(),
            "scalar type mismatch: file contains float32, caller requested uint8");
  EXPECT_EQ(KdfError::invalid_format("x").message(), "invalid KDF format: x");
  EXPECT_EQ(KdfError::shape_mismatch("x").message(), "shape mismatch: x");
  EXPECT_EQ(KdfError::integrity_mismatch("x").message(), "integrity mismatch: x");
  EXPECT_EQ(KdfError::resource_limit("x").message(), "resource limit exceeded: x");
  EXPECT_EQ(KdfError::invalid_query("x").message(), "invalid query: x");
  EXPECT_EQ(KdfError::source_missing("/a/b.sift").message(), "source file is missing: /a/b.sift");
  // An error from the ZIP layer keeps its own prefix instead of gaining a KDF one.
  EXPECT_EQ(KdfError::from_zip(oai::ZipError::not_found()).message(), "ZIP error: specified file not found in archive");
  // A missing file keeps its system error kind through the conversion.
  const KdfError io = KdfError::from_archive(oai::ArchiveIoError::from_io(oai::IoError::from_errno(ENOENT)));
  EXPECT_EQ(io.kind, KdfError::Kind::Io);
  EXPECT_EQ(io.io.code, ENOENT);
  EXPECT_TRUE(io.message().starts_with("I/O error: "));
  orvane_sift_format::SiftError sift = orvane_sift_format::SiftError::shape_mismatch("bad rows");
  // A fault in a SIFT source file surfaces as an invalid KDF format, with the original message
  // nested inside.
  EXPECT_EQ(KdfError::from_sift(sift).message(), "invalid KDF format: SIFT source: Shape mismatch: bad rows");
  EXPECT_EQ(KdfError::from_sift(sift).kind, KdfError::Kind::InvalidFormat);
}

TEST(KdfHashes, ParseHashAcceptsOnlyLowerCase32Digits) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  auto v = parse_hash(good);
  ASSERT_TRUE(v);
  EXPECT_EQ(hash_string(*v), good);
  // The uppercase, leading-space and "0x" variants are still 32 characters long, so they get past
  // the length test and must be caught by the digit test. The other three have 31, 33 and 0
  // characters.
  for (std::string bad : {std::string("0123456789ABCDEF0123456789abcdef"), good.substr(1), good + "0",
                          " " + good.substr(1), "0x" + good.substr(2), std::string()}) {
    auto r = parse_hash(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid KDF format: hash is not 32-character lowercase hexadecimal");
  }
  // Small values keep their leading zeros, so the text is always 32 digits long.
  EXPECT_EQ(hash_string(1), "00000000000000000000000000000001");
}

TEST(KdfHashes, BytesToHashesAndPermutation) {
  std::vector<std::uint8_t> b(32);
  // Marks the first byte of the first hash and, as 31 = 16 + 15, the last byte of the second. This
  // shows that the bytes are split at 16 and not reversed.
  b[0] = 0xAB;
  b[31] = 0xCD;
  auto h = bytes_to_hashes("n", b, 2);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0][0], 0xAB);
  EXPECT_EQ((*h)[1][15], 0xCD);
  // Three hashes would need 48 bytes and there are 32.
  EXPECT_EQ(bytes_to_hashes("images/x.uint128.zst", b, 3).error().message(),
            "shape mismatch: images/x.uint128.zst: hash array length mismatch");

  const std::vector<std::uint32_t> ok{2, 0, 1};
  EXPECT_TRUE(validate_permutation(ok, 3, "storage row map"));
  const std::vector<std::uint32_t> out_of_range{0, 3, 1};
  EXPECT_EQ(validate_permutation(out_of_range, 3, "storage row map").error().message(),
            "invalid KDF format: storage row map contains out-of-range row");
  // The duplicate at index 1 comes before the out-of-range 5, so the duplicate is the one
  // reported.
  const std::vector<std::uint32_t> repeated{1, 1, 5};
  EXPECT_EQ(validate_permutation(repeated, 3, "storage row map").error().message(),
            "invalid KDF format: storage row map contains a duplicate row");
}

TEST(KdfEntryNames, FollowTheNameRule) {
  EXPECT_EQ(corpus_entry_name(1000, 128), "features/corpus.1000.128.uint8.frames");
  EXPECT_EQ(geometry_entry_name(7), "features/geometry.7.3.2.float32.frames");
  // The number in the name is the count of stored offsets, not the count of blocks.
  EXPECT_EQ(block_offsets_entry_name(64), "features/block_offsets.64.uint64.zst");
  EXPECT_EQ(tree_chunk_entry_name(1, 0, 3, 20), "trees/1/chunks/0/chunk.3.20.uint8.zst");
  EXPECT_EQ(origin_image_indexes_entry_name(1, 1), "origins/1/image_indexes.1.uint32.zst");
  // The size grows by 41 bytes per node and 4 per feature: 3 * 41 + 20 * 4 = 203.
  EXPECT_EQ(chunk_decoded_bytes(3, 20), 203u);
  // Sizes past 32 bits stay exact.
  EXPECT_EQ(chunk_decoded_bytes(4294967295ULL, 4294967295ULL), 45ULL * 4294967295ULL);
  // 1000 / 16 is 62.5, rounded up.
  EXPECT_EQ(ceil_div(1000, 16), 63u);
}

// Builds metadata for `f` features with `o` rows per origin block and one tree, whose single chunk
// claims 3 nodes and all the features. The chunk's byte count is computed, so it agrees with its
// shape. A huge `f` suits only the name tests, because the chunk then exceeds the read limits.
Metadata sift_metadata(std::uint32_t f, std::uint32_t o) {
  Metadata m;
  m.feature_count = f;
  m.dimension = 128;
  m.feature_source = "sift_files";
  m.descriptor_block_rows = 16;
  m.origin_block_rows = o;
  m.workspace = KdfWorkspaceMetadata{};
  TreeMetadata t;
  t.root = std::array<std::uint32_t, 2>{0, 0};
  t.chunks.push_back(ChunkMetadata{3, f, chunk_decoded_bytes(3, f)});
  m.trees.push_back(t);
  return m;
}

// A record consistent with itself for the metadata's feature source.
ContentHash hash_for(const Metadata& m) {
  ContentHash h;
  const std::string d = "000102030405060708090a0b0c0d0e0f";
  // Every digest has the same value, so the composed one depends on how many are pushed, seven
  // with sources and four without, and not on their order.
  h.metadata_xxh128 = h.storage_rows_xxh128 = h.descriptors_xxh128 = h.trees_xxh128 = d;
  oai::SectionDigests s;
  const Digest v = *parse_hash(d);
  if (m.has_sources()) {
    h.images_xxh128 = h.origins_xxh128 = h.geometry_xxh128 = d;
    for (int i = 0; i < 7; ++i) s.push(v);
  } else {
    for (int i = 0; i < 4; ++i) s.push(v);
  }
  h.content_xxh128 = hash_string(s.finish());
  return h;
}

// The difference that the opening reports is the one of the whole sets, found without building them.
TEST(KdfExpectedEntries, DifferenceFollowsTheEntriesThatExist) {
  // 10 features in blocks of 4 give three origin blocks of 4, 4 and 2 rows, two entries each.
  Metadata m = sift_metadata(10, 4);
  const std::set<std::string> whole = *expected_entries(m, 2);
  // Captures `m` by reference, so the calls after `m` is reassigned below compare against the new
  // metadata.
  const auto diff = [&](const std::set<std::string>& actual) { return *entry_set_difference(m, 2, actual); };
  EXPECT_FALSE(diff(whole).missing);
  EXPECT_FALSE(diff(whole).unexpected);
  // Removing any one name must report precisely that name, whether it is a fixed one or belongs to
  // an origin block.
  for (const std::string& name : whole) {
    std::set<std::string> fewer = whole;
    fewer.erase(name);
    EXPECT_EQ(diff(fewer).missing, name);
    EXPECT_FALSE(diff(fewer).unexpected);
  }
  // The strays fail for different reasons: block 3 is past the last one, block 2 has 2 rows and
  // not 4, "02" and "+2" are not the canonical spelling, 2^64 overflows the parse, "origins/" has
  // no number, and "notes" lacks the prefix.
  for (const char* stray : {"origins/3/image_indexes.4.uint32.zst", "origins/2/image_indexes.4.uint32.zst",
                            "origins/02/image_indexes.2.uint32.zst", "origins/+2/image_indexes.2.uint32.zst",
                            "origins/18446744073709551616/image_indexes.2.uint32.zst", "origins/", "notes"}) {
    std::set<std::string> more = whole;
    more.insert(stray);
    EXPECT_FALSE(diff(more).missing) << stray;
    EXPECT_EQ(diff(more).unexpected, stray);
  }
  EXPECT_EQ(entry_set_difference(m, std::nullopt, whole).error().message(),
            "invalid KDF format: missing image count");

  // 2^31 blocks of one row each are declared and four exist: the walk stops at the first gap.
  m = sift_metadata(std::uint32_t{1} << 31, 1);
  // The names outside the origin blocks do not depend on origin_block_rows. Declaring one big
  // block therefore yields the same fixed names while building only two origin names instead of
  // 2^32.
  Metadata one_block = m;
  one_block.origin_block_rows = std::uint32_t{1} << 31;
  std::set<std::string> actual;
  const std::set<std::string> single = *expected_entries(one_block, 2);
  for (const std::string& name : single) {
    if (!name.starts_with("origins/")) actual.insert(name);
  }
  for (std::uint64_t b = 0; b < 4; ++b) {
    actual.insert(origin_image_indexes_entry_name(b, 1));
    actual.insert(origin_feature_indexes_entry_name(b, 1));
  }
  // Blocks 0 to 3 are complete, so the first gap is block 4, where the image indexes are looked up
  // before the feature indexes.
  EXPECT_EQ(diff(actual).missing, "origins/4/image_indexes.1.uint32.zst");
  EXPECT_FALSE(diff(actual).unexpected);
}

TEST(KdfExpectedEntries, ListsOriginBlocksAndOffsets) {
  // One feature more than a full origin block, so a second block with a single row must appear.
  // With 16 rows per descriptor block there are 8193 blocks, hence 8194 offsets.
  Metadata m = sift_metadata(131073, 131072);
  auto names = expected_entries(m, 2);
  ASSERT_TRUE(names);
  for (const char* n : {"origins/0/image_indexes.131072.uint32.zst", "origins/1/image_indexes.1.uint32.zst",
                        "origins/1/image_feature_indexes.1.uint32.zst", "images/feature_tool_hashes.2.uint128.zst",
                        "features/geometry_block_offsets.8194.uint64.zst", "features/block_offsets.8194.uint64.zst",
                        "trees/0/chunks/0/chunk.3.131073.uint8.zst", "content_hash.json.zst"}) {
    EXPECT_TRUE(names->contains(n)) << n;
  }
  // Now exactly two full origin blocks: an even division must not add a third block with zero
  // rows. The chunk still names 131,073 features, which the name functions do not compare with the
  // total.
  m.feature_count = 262144;
  names = expected_entries(m, 2);
  EXPECT_FALSE(names->contains("origins/2/image_indexes.0.uint32.zst"));
  EXPECT_EQ(expected_entries(m, std::nullopt).error().message(), "invalid KDF format: missing image count");

  // No features and no sources: the image count may be absent, and the offsets entry still holds
  // one value, the leading 0.
  Metadata empty;
  empty.dimension = 128;
  empty.descriptor_block_rows = 16;
  empty.trees.push_back(TreeMetadata{});
  names = expected_entries(empty, std::nullopt);
  EXPECT_EQ(*names, (std::set<std::string>{"metadata.json.zst", "content_hash.json.zst",
                                           "features/storage_rows.0.uint32.zst", "features/corpus.0.128.uint8.frames",
                                           "features/block_offsets.1.uint64.zst"}));
}

TEST(KdfValidateMetadata, LargestItemAndEveryRefusal) {
  const KdfReadLimits limits;
  Metadata m = sift_metadata(1000000, 131072);
  // A small chunk leaves the origin block as the largest item: 8 * 131,072 = 1,048,576 bytes,
  // against 203 for the chunk and 16 * 128 = 2048 for a descriptor block.
  m.trees[0].chunks[0] = ChunkMetadata{3, 20, 203};
  auto l = validate_metadata(m, hash_for(m), limits);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*l, 1048576u);

  struct Case {
    const char* what;
    std::function<void(Metadata&)> edit;
    std::string message;
  };
  // An edit must get past the checks that run before its own. The oversized chunk therefore
  // declares the size its shape demands, 41 + 4 * 20,000,000 = 80,000,041, and is refused for the
  // limit alone. The large descriptor block needs 600,000 * 128 = 76,800,000 bytes; it has fewer
  // rows than there are features, so its size is not cut down.
  const std::vector<Case> cases = {
      {"float scalars", [](Metadata& x) { x.scalar_type = "float32"; },
       "scalar type mismatch: file contains float32, caller requested uint8"},
      {"zero dimension", [](Metadata& x) { x.dimension = 0; },
       "invalid KDF format: invalid dimension, tree count, or node legend"},
      {"swapped legend", [](Metadata& x) { x.node_kinds = {"leaf", "internal"}; },
       "invalid KDF format: invalid dimension, tree count, or node legend"},
      {"third kind", [](Metadata& x) { x.node_kinds.push_back("other"); },
       "invalid KDF format: invalid dimension, tree count, or node legend"},
      {"source", [](Metadata& x) { x.feature_source = "images"; }, "invalid KDF format: unsupported feature source"},
      {"64-D sift", [](Metadata& x) { x.dimension = 64; },
       "invalid KDF format: SIFT references require unchanged 128-D uint8 descriptors"},
      {"rows", [](Metadata& x) { x.descriptor_block_rows = 0; },
       "invalid KDF format: descriptor_block_rows must be positive"},
      {"no origin rows", [](Metadata& x) { x.origin_block_rows.reset(); },
       "invalid KDF format: invalid SIFT source metadata"},
      {"no workspace", [](Metadata& x) { x.workspace.reset(); }, "invalid KDF format: invalid SIFT source metadata"},
      {"root", [](Metadata& x) { x.trees[0].root = std::array<std::uint32_t, 2>{0, 1}; },
       "invalid KDF format: nonempty tree root must be chunk 0 node 0"},
      {"empty chunk", [](Metadata& x) { x.trees[0].chunks[0] = ChunkMetadata{0, 0, 0}; },
       "invalid KDF format: empty chunk"},
      {"chunk bytes", [](Metadata& x) { x.trees[0].chunks[0].decoded_bytes = 204; },
       "invalid KDF format: declared chunk bytes disagree with its shape"},
      {"chunk limit", [](Metadata& x) { x.trees[0].chunks[0] = ChunkMetadata{1, 20000000, 80000041}; },
       "resource limit exceeded: declared chunk 80000041 exceeds max_chunk_bytes"},
      {"descriptor block limit", [](Metadata& x) { x.descriptor_block_rows = 600000; },
       "resource limit exceeded: declared cache item 76800000 exceeds max_chunk_bytes"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit from leaking into the next.
    Metadata x = m;
    c.edit(x);
    auto r = validate_metadata(x, hash_for(x), limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  KdfReadLimits small = limits;
  // Only the cache budget shrinks; the chunk limit still admits the item, so the later check is
  // the one that refuses.
  small.cache_bytes = 1000;
  EXPECT_EQ(validate_metadata(m, hash_for(m), small).error().message(),
            "resource limit exceeded: largest declared item 1048576 does not fit cache/in-flight limits");
}

TEST(KdfValidateMetadata, NoneSourceCombinationsAndEmptyForest) {
  Metadata m;
  m.feature_count = 10;
  m.dimension = 4;
  m.descriptor_block_rows = 16;
  TreeMetadata t;
  t.root = std::array<std::uint32_t, 2>{0, 0};
  // One node and 10 features: 41 + 40 = 81 bytes.
  t.chunks.push_back(ChunkMetadata{1, 10, 81});
  m.trees.push_back(t);
  const KdfReadLimits limits;
  Metadata with_ws = m;
  // Without SIFT, a workspace alone is accepted, and so are origin rows alone; the two together
  // are refused at the end of this group.
  with_ws.workspace = KdfWorkspaceMetadata{};
  EXPECT_TRUE(validate_metadata(with_ws, hash_for(with_ws), limits));
  Metadata with_rows = m;
  with_rows.origin_block_rows = 5;
  EXPECT_EQ(*validate_metadata(with_rows, hash_for(with_rows), limits), 81u);
  // With no features in the chunk its size drops to 41, just above the 40 bytes of a descriptor
  // block (4 * 10) and of an origin block.
  with_rows.trees[0].chunks[0] = ChunkMetadata{1, 0, 41};
  with_rows.feature_count = 10;
  EXPECT_EQ(*validate_metadata(with_rows, hash_for(with_rows), limits), 41u);  // 8 × min(10, 5) = 40
  Metadata both = with_ws;
  both.origin_block_rows = 5;
  EXPECT_FALSE(validate_metadata(both, hash_for(both), limits));

  Metadata empty = m;
  // Row counts are clipped to the feature count, so with no features the largest item is 0 bytes.
  empty.feature_count = 0;
  empty.trees = {TreeMetadata{}};
  EXPECT_EQ(*validate_metadata(empty, hash_for(empty), limits), 0u);
  // A root alone, without chunks, is enough to contradict an empty forest.
  empty.trees[0].root = std::array<std::uint32_t, 2>{0, 0};
  EXPECT_EQ(validate_metadata(empty, hash_for(empty), limits).error().message(),
            "invalid KDF format: empty forest contains tree data");
}

TEST(KdfValidateHashShape, SourceFieldsAndComposition) {
  // No trees are needed here, because the hash check consults only the feature source.
  Metadata none;
  none.dimension = 4;
  ContentHash h = hash_for(none);
  EXPECT_TRUE(validate_hash_shape(h, none));
  // Digests for sources that the metadata does not declare are refused before any composition, so
  // content_xxh128 can stay as it was.
  h.images_xxh128 = h.origins_xxh128 = h.geometry_xxh128 = h.metadata_xxh128;
  EXPECT_EQ(validate_hash_shape(h, none).error().message(),
            "invalid KDF format: source hash fields mismatch feature source");
  Metadata sift = sift_metadata(10, 4);
  ContentHash s = hash_for(sift);
  s.geometry_xxh128.reset();
  EXPECT_EQ(validate_hash_shape(s, sift).error().message(),
            "invalid KDF format: source hash fields mismatch feature source");
  s = hash_for(sift);
  // An uppercase digit makes the field malformed, which is reported before the composition is
  // compared.
  s.trees_xxh128[0] = 'A';
  EXPECT_EQ(validate_hash_shape(s, sift).error().message(),
            "invalid KDF format: hash is not 32-character lowercase hexadecimal");
  s = hash_for(sift);
  // The last digit changes from f to e: still well formed, but the composition no longer matches
  // the recorded whole-file digest.
  s.trees_xxh128[31] = 'e';
  EXPECT_EQ(validate_hash_shape(s, sift).error().message(),
            "integrity mismatch: whole-file digest composition mismatch");
}

TEST(KdfRecords, JsonKeysOrderNullRootAndRefusals) {
  Metadata m;
  m.feature_count = 0;
  m.dimension = 2;
  m.descriptor_block_rows = 1024;
  m.trees.push_back(TreeMetadata{});
  const std::string text = oai::to_json_text(m);
  // Field order is part of the expected text. An absent root is written as null, whereas the
  // absent origin rows and workspace leave no key at all.
  EXPECT_EQ(text,
            "{\"format\":\"kdf\",\"version\":3,\"scalar_type\":\"uint8\",\"metric\":\"squared_l2\",\"feature_count\":0,"
            "\"dimension\":2,\"node_kinds\":[\"internal\",\"leaf\"],\"target_chunk_bytes\":0,"
            "\"trees\":[{\"root\":null,\"chunks\":[]}],\"feature_source\":\"none\",\"descriptor_block_rows\":1024}");
  auto back = oai::from_json_text<Metadata>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Absent root reads as null; unknown keys are ignored; a repeated key, a wrong type or an
  // out-of-range number is a JSON error.
  auto tree = oai::from_json_text<TreeMetadata>("{\"chunks\":[],\"extra\":1}");
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->root);
  // The repeated key is refused even though both values are equal.
  EXPECT_FALSE(oai::from_json_text<ChunkMetadata>("{\"node_count\":1,\"node_count\":1,\"feature_count\":0,\"decoded_bytes\":41}"));
  EXPECT_FALSE(oai::from_json_text<ChunkMetadata>("{\"node_count\":\"1\",\"feature_count\":0,\"decoded_bytes\":41}"));
  // 4294967296 is 2^32, one more than a 32-bit count can hold.
  EXPECT_FALSE(oai::from_json_text<ImagesMetadata>("{\"image_count\":4294967296}"));
  auto not_object = oai::from_json_text<ContentHash>("[]");
  ASSERT_FALSE(not_object);
  // The message names the record type that was expected, which tells the reader which record
  // failed to parse.
  EXPECT_NE(not_object.error().message().find("struct ContentHash"), std::string::npos);
}

}  // namespace
}  // namespace orvane_kdf_format
