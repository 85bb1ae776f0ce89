/*
 * Runs verify_kdf, verify_sift_sources, parse_hash_bytes and kdf_summary on small forests written
 * to temporary directories. Damage is made by copying a good file with edited entries. Where the
 * copy is resealed, the digest pass no longer stops it and the failure must come from a later
 * rule. The provenance tests build real `.sift` files from the same sample data as the forest,
 * then move, remove or alter them. Failures are mostly matched by their full message, so both the
 * wording and the order of the checks are fixed here.
 */
#include "orvane_kdf_format/kdf_verifier.hpp"

#include <gtest/gtest.h>

#include "orvane_kdf_format/kdf_summary.hpp"
#include "orvane_kdf_format/kdf_test_util.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_kdf_format {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;
using testing::TempDir;

// The expected 19 blocks for 300 rows fit only 16 rows a block: 300 / 16 rounds up to 19, while 15
// would give 20 and 17 would give 18.
TEST(KdfVerify, CountsOfFilesStraightFromTheWriter) {
  TempDir dir;
  const KdfForestData forest = sample::sample_forest(300, 128, 3, 8);
  const KdfSiftSources sources = sample::sample_sources(300, 4);
  testing::write_or_fail(dir / "s.kdf", forest, &sources);
  auto v = verify_kdf(dir / "s.kdf", KdfReadLimits{});
  ASSERT_TRUE(v) << v.error().message();
  std::uint64_t chunks = 0;
  // The chunk count depends on how the packer cuts each tree, so it is computed with the same
  // target size instead of being written down as a number.
  for (const auto& t : forest.trees) chunks += pack_tree(t, testing::small_options().target_chunk_bytes)->size();
  EXPECT_EQ(*v, (KdfVerification{3, chunks, 19, 19, 5, 300}));

  // Without sources there are no geometry or origin blocks to count. The narrower 16-byte vectors
  // let more rows share a descriptor block, so all 50 fit in one.
  const KdfForestData plain = sample::sample_forest(50, 16, 2, 8);
  testing::write_or_fail(dir / "p.kdf", plain, nullptr);
  auto p = verify_kdf(dir / "p.kdf", KdfReadLimits{});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->geometry_blocks, 0u);
  EXPECT_EQ(p->origin_blocks, 0u);
  EXPECT_EQ(p->descriptor_blocks, 1u);

  // Trees without nodes still count as trees, but give no chunks. The sources name one image and
  // no features, so every block count must be 0 rather than 1 for an empty block.
  KdfForestData empty;
  empty.dimension = 128;
  empty.trees.resize(2);
  const KdfSiftSources none = sample::sample_sources(0, 1);
  testing::write_or_fail(dir / "e.kdf", empty, &none);
  EXPECT_EQ(*verify_kdf(dir / "e.kdf", KdfReadLimits{}), (KdfVerification{2, 0, 0, 0, 0, 0}));
}

// Keeps one good file, s.kdf, which the tests only read from; damage goes into the copy c.kdf.
class KdfVerifyDamage : public ::testing::Test {
protected:
  void SetUp() override {
    forest = sample::sample_forest(120, 128, 2, 8);
    sources = sample::sample_sources(120, 3);
    testing::write_or_fail(dir / "s.kdf", forest, &sources);
  }
  // Every call starts again from s.kdf, so edits from an earlier call do not pile up. A test that
  // wants two kinds of damage must apply both in one `edit`.
  KdfResult<KdfVerification> verify_copy(const std::function<void(std::vector<RawEntry>&)>& edit) {
    testing::rewrite(dir / "s.kdf", dir / "c.kdf", edit);
    return verify_kdf(dir / "c.kdf", KdfReadLimits{});
  }
  TempDir dir;
  KdfForestData forest;
  KdfSiftSources sources;
};

// Each step adds damage to a section that comes earlier in content order: trees, then origins,
// then images. The message must name the earliest damaged section each time, although the trees
// stay damaged throughout.
TEST_F(KdfVerifyDamage, DigestsAreCheckedEarliestSectionFirst) {
  const std::string chunk = "trees/1/chunks/0/";
  // Exchanges the last two 4-byte words of the payload. The length stays the same, so the node and
  // feature counts in the entry name still fit and only the digest can tell.
  const auto swap_chunk = [&](std::vector<RawEntry>& e) {
    // Another valid chunk under the same name: one more leaf feature ID swapped within a leaf.
    testing::edit_payload(e, chunk, [](Bytes& b) { std::swap_ranges(b.end() - 4, b.end(), b.end() - 8); });
  };
  auto trees = verify_copy(swap_chunk);
  ASSERT_FALSE(trees);
  EXPECT_EQ(trees.error().message(), "integrity mismatch: trees hash mismatch");
  auto both = verify_copy([&](std::vector<RawEntry>& e) {
    swap_chunk(e);
    testing::edit_payload(e, "origins/1/image_feature_indexes.", [](Bytes& b) { b[0] ^= 1; });
  });
  EXPECT_EQ(both.error().message(), "integrity mismatch: origins hash mismatch");
  auto images = verify_copy([&](std::vector<RawEntry>& e) {
    swap_chunk(e);
    testing::edit_text(e, "images/names.json.zst", "img_1", "img_7");
  });
  EXPECT_EQ(images.error().message(), "integrity mismatch: images section hash mismatch");
  // The file itself still opens and answers queries.
  EXPECT_TRUE(KdfFile::open(dir / "c.kdf", KdfReadLimits{}));
}

// Each edit is followed by a reseal, so these failures come from walking the trees and origins and
// not from a hash mismatch.
TEST_F(KdfVerifyDamage, StructuralRulesBehindValidDigests) {
  struct Case {
    const char* what;
    std::function<void(std::vector<RawEntry>&)> edit;
    // The exact message expected, with two special values: "ok" means the copy must verify, and an
    // empty string means only the start of the repeated-feature message is compared, as the ID in
    // it depends on the sample forest.
    std::string message;
  };
  // Edits the first chunk of tree 0 that holds at least two feature IDs (`leaves`) or none (the top).
  const auto chunk_edit = [](bool leaves, std::function<void(Bytes&, std::size_t)> edit) {
    return [leaves, edit](std::vector<RawEntry>& e) {
      for (RawEntry& c : e) {
        if (!c.name.starts_with("trees/0/chunks/")) continue;
        const std::string file = c.name.substr(c.name.rfind('/') + 1);
        // The counts are read from the name. In "chunk.5.7.uint8.zst" the search starts at index
        // 6, just past "chunk.", and finds the dot at 7, so n is 5 nodes and f is 7 feature IDs.
        const std::size_t dot = file.find('.', 6);
        const std::size_t n = std::stoul(file.substr(6, dot - 6));
        const std::size_t f = std::stoul(file.substr(dot + 1, file.find('.', dot + 1) - dot - 1));
        // With `leaves` set, chunks holding fewer than two IDs are passed over, because the edit
        // copies one ID over the next. Otherwise only a chunk with no IDs at all is taken.
        if (leaves ? f < 2 : f != 0) continue;
        testing::edit_payload(e, c.name, [&](Bytes& b) { edit(b, n); });
        testing::reseal(e);
        return;
      }
      // Reached when no chunk fits. Without this failure, a change in the sample forest could
      // leave the copy unedited and hide why the case no longer does its work.
      ADD_FAILURE() << "no such chunk";
    };
  };
  // The edits rely on the chunk layout: 41 bytes for each node, stored column by column, then 4
  // bytes for each feature ID. With 5 nodes the first ID starts at byte 205, and the first case
  // copies it over the second ID at byte 209.
  const std::vector<Case> cases = {
      {"repeated feature",
       chunk_edit(true, [](Bytes& b, std::size_t n) { std::copy_n(b.begin() + 41 * n, 4, b.begin() + 41 * n + 4); }), ""},
      {"split broken",
       chunk_edit(false, [](Bytes& b, std::size_t n) {
         // Every internal split value of the first chunk set to 0: features above 0 on the left break it.
         for (std::size_t i = 0; i < n; ++i) {
           // The node kinds form the first column, 4 bytes each, and kind 0 is an internal node.
           // The split values are the last node column, one byte each from 40 * n, so leaves are
           // left as they were.
           std::uint32_t kind;
           std::memcpy(&kind, b.data() + 4 * i, 4);
           if (kind == 0) b[40 * n + i] = 0;
         }
       }),
       "invalid KDF format: tree 0 violates a split constraint"},
      {"origin repeated",
       [](std::vector<RawEntry>& e) {
         // Byte 12 is the start of row 3, so row 3 takes the origin of row 0. An origin is the
         // pair of image and feature index, which is why both columns are edited; equal values in
         // one column alone are normal.
         testing::edit_payload(e, "origins/0/image_feature_indexes.", [](Bytes& b) { std::copy_n(b.begin(), 4, b.begin() + 12); });
         testing::edit_payload(e, "origins/0/image_indexes.", [](Bytes& b) { std::copy_n(b.begin(), 4, b.begin() + 12); });
         testing::reseal(e);
       },
       "invalid KDF format: invalid or duplicate feature origin"},
      {"resealed copy verifies", [](std::vector<RawEntry>& e) { testing::reseal(e); }, "ok"},
  };
  // The last case is the control: an unedited copy that is only resealed must verify, which shows
  // that resealing does not cause the failures of the other cases.
  for (const auto& c : cases) {
    auto v = verify_copy(c.edit);
    if (c.message == "ok") {
      EXPECT_TRUE(v) << v.error().message();
      continue;
    }
    ASSERT_FALSE(v) << c.what;
    if (c.message.empty()) {
      EXPECT_TRUE(v.error().message().starts_with("invalid KDF format: tree 0 repeats feature ID ")) << v.error().message();
    } else {
      EXPECT_EQ(v.error().message(), c.message) << c.what;
    }
  }
}

// A workspace of real `.sift` files holding exactly the forest's descriptors and geometry.
class KdfSiftSourcesTest : public ::testing::Test {
protected:
  static constexpr std::uint32_t kImages = 3;
  // Must stay a multiple of kImages, since build gives each image kFeatures / kImages rows, here
  // 20.
  static constexpr std::uint64_t kFeatures = 60;

  void SetUp() override { build(dir.path(), nullptr); }

  // Writes ws/<name dir>/features/<base>.sift for each image and then <root>/s.kdf; `tamper` may edit
  // one image's `.sift` data before it is written.
  void build(const fs::path& root, const std::function<void(std::uint32_t, orvane_sift_format::SiftData&)>& tamper) {
    // The sample functions are called with fixed arguments, and tests may call build again for
    // another root. Each call replaces `forest` and `sources`, so afterwards they describe the
    // latest root.
    forest = sample::sample_forest(kFeatures, 128, 2, 31);
    sources = sample::sample_sources(kFeatures, kImages);
    // Recorded so that a `.kdf` moved away from its workspace can still find it; the move test
    // depends on this path being the real one.
    sources.workspace.absolute_path = (root / "ws").string();
    for (std::uint32_t m = 0; m < kImages; ++m) {
      orvane_sift_format::SiftData d;
      d.feature_tool_metadata.feature_tool = "sample";
      d.feature_tool_metadata.feature_type = "sift";
      d.metadata.image_name = sources.image_names[m];
      const std::uint32_t rows = kFeatures / kImages;
      d.metadata.feature_count = rows;
      d.positions_xy.shape = {rows, 2};
      d.affine_shapes.shape = {rows, 2, 2};
      d.descriptors.shape = {rows, 128};
      d.thumbnail_y_x_rgb.shape = {128, 128, 3};
      d.thumbnail_y_x_rgb.values.assign(128 * 128 * 3, 0);
      for (std::uint32_t k = 0; k < rows; ++k) {
        // Features are dealt out to the images in turn, matching the origins of the sample
        // sources: row 2 of image 1 is feature 2 * 3 + 1 = 7. If the two disagreed, the audit
        // would compare the wrong rows.
        const std::uint64_t f = std::uint64_t{k} * kImages + m;
        const auto& g = sources.geometry[f];
        // The six geometry values of a feature are x and y, then the 2 x 2 affine shape row by
        // row, so index 2 within a shape is g[4].
        d.positions_xy.values.insert(d.positions_xy.values.end(), {g[0], g[1]});
        d.affine_shapes.values.insert(d.affine_shapes.values.end(), {g[2], g[3], g[4], g[5]});
        d.descriptors.values.insert(d.descriptors.values.end(), forest.vectors.begin() + f * 128,
                                    forest.vectors.begin() + (f + 1) * 128);
      }
      // Only the `.sift` data is changed; the forest and the geometry in `sources` keep the
      // original values. The hashes below are taken from the changed file, so its identity matches
      // and the audit goes on to compare rows.
      if (tamper) tamper(m, d);
      const fs::path sift = sift_path(root, m);
      fs::create_directories(sift.parent_path());
      ASSERT_TRUE(orvane_sift_format::write_sift(sift, d, 1));
      // The hashes are known only once the `.sift` exists, so they are read back from it. This has
      // to happen for every image before s.kdf is written, because s.kdf stores them.
      auto records = orvane_sift_format::read_sift_metadata(sift);
      ASSERT_TRUE(records);
      sources.feature_tool_hashes[m] = *parse_hash_bytes(records->content_hash.feature_tool_xxh128);
      sources.sift_content_hashes[m] = *parse_hash_bytes(records->content_hash.content_xxh128);
    }
    testing::write_or_fail(root / "s.kdf", forest, &sources);
  }
  // The features directory sits beside the image and the full file name is kept: "cam0/img_0.jpg"
  // becomes ws/cam0/features/img_0.jpg.sift.
  fs::path sift_path(const fs::path& root, std::uint32_t m) const {
    const fs::path name(sources.image_names[m]);
    return root / "ws" / name.parent_path() / "features" / (name.filename().string() + ".sift");
  }
  TempDir dir;
  KdfForestData forest;
  KdfSiftSources sources;
};

// Takes away one way of finding the workspace after another, so that each of the three lookups has
// to succeed by itself.
TEST_F(KdfSiftSourcesTest, RoundTripAlsoWhenMoved) {
  auto v = verify_sift_sources(dir / "s.kdf", KdfReadLimits{});
  ASSERT_TRUE(v) << v.error().message();
  // The audit does not count tree chunks, hence the 0. The 60 rows make 4 blocks of at most 16 and
  // fit in a single origin block.
  EXPECT_EQ(*v, (KdfVerification{2, 0, 4, 4, 1, kFeatures}));

  // Moved together: found through the relative path.
  TempDir other;
  fs::copy(dir.path(), other.path(), fs::copy_options::recursive);
  // The absolute path recorded in the copy still points here. Removing the directory makes sure
  // that the copy is found through its relative path.
  fs::remove_all(dir / "ws");
  EXPECT_TRUE(verify_sift_sources(other / "s.kdf", KdfReadLimits{}));
  // The file moved alone: found through the absolute path.
  build(dir.path(), nullptr);
  fs::create_directories(other / "alone");
  fs::copy_file(dir / "s.kdf", other / "alone" / "s.kdf");
  EXPECT_TRUE(verify_sift_sources(other / "alone" / "s.kdf", KdfReadLimits{}));
  // Neither: the marker above the file.
  fs::remove_all(dir / "ws");
  // The directory holding the marker is taken as the workspace root, and here the marker is just
  // an empty JSON object.
  testing::put_file_bytes(other / "alone" / ".vyo-workspace.json", Bytes{'{', '}'});
  // The file goes one level below the marker, so the search has to climb to reach it.
  fs::create_directories(other / "alone" / "sub");
  fs::rename(other / "alone" / "s.kdf", other / "alone" / "sub" / "s.kdf");
  // The image directories must lie directly under the marker's directory, as they did under ws.
  fs::rename(other / "ws" / "cam0", other / "alone" / "cam0");
  fs::rename(other / "ws" / "cam1", other / "alone" / "cam1");
  auto up = verify_sift_sources(other / "alone" / "sub" / "s.kdf", KdfReadLimits{});
  EXPECT_TRUE(up) << up.error().message();
}

// Both failures are of kind SourceMissing and differ in the path they carry: the absent `.sift` in
// the first, the directory of the `.kdf` when no workspace is found.
TEST_F(KdfSiftSourcesTest, MissingSourcesAndWorkspace) {
  fs::remove(sift_path(dir.path(), 1));
  auto v = verify_sift_sources(dir / "s.kdf", KdfReadLimits{});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, KdfError::Kind::SourceMissing);
  EXPECT_EQ(v.error().path, sift_path(dir.path(), 1));
  EXPECT_EQ(v.error().message(), "source file is missing: " + sift_path(dir.path(), 1).string());

  fs::remove_all(dir / "ws");
  // This relies on there being no ".vyo-workspace.json" in any directory above the temporary one,
  // since the search looks there too.
  auto none = verify_sift_sources(dir / "s.kdf", KdfReadLimits{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, KdfError::Kind::SourceMissing);
  EXPECT_EQ(none.error().path, dir.path());

  const KdfForestData plain = sample::sample_forest(10, 128, 1, 1);
  testing::write_or_fail(dir / "p.kdf", plain, nullptr);
  EXPECT_EQ(verify_sift_sources(dir / "p.kdf", KdfReadLimits{}).error().message(),
            "invalid KDF format: forest has no SIFT sources");
}

TEST_F(KdfSiftSourcesTest, IdentityDescriptorAndGeometryMismatches) {
  // Rewriting a `.sift` with new content changes its identity.
  auto data = orvane_sift_format::read_sift(sift_path(dir.path(), 0));
  // Changing a single metadata field is enough: the file is valid and its descriptors are the
  // same, but the hash stored in s.kdf no longer fits.
  data->metadata.image_file_size = 1;
  ASSERT_TRUE(orvane_sift_format::write_sift(sift_path(dir.path(), 0), *data, 1));
  EXPECT_EQ(verify_sift_sources(dir / "s.kdf", KdfReadLimits{}).error().message(),
            "integrity mismatch: SIFT identity mismatch for " + sift_path(dir.path(), 0).string());

  TempDir a;
  build(a.path(), [](std::uint32_t m, orvane_sift_format::SiftData& d) {
    if (m == 1) d.descriptors.values[128 * 2 + 5] ^= 1;  // row 2 of image 1: feature 7
  });
  EXPECT_EQ(verify_sift_sources(a / "s.kdf", KdfReadLimits{}).error().message(),
            "integrity mismatch: source descriptor differs for feature 7");
  TempDir b;
  // Two images are altered, and the expected message names feature 0 of image 0, although image 2
  // differs as well.
  build(b.path(), [](std::uint32_t m, orvane_sift_format::SiftData& d) {
    if (m == 2) d.positions_xy.values[0] = -d.positions_xy.values[0];  // feature 2 holds 0 × … = 3.0 here
    if (m == 0) d.affine_shapes.values[2] = -0.0f;                   // feature 0: a21 −0.5 → −0
  });
  EXPECT_EQ(verify_sift_sources(b / "s.kdf", KdfReadLimits{}).error().message(),
            "integrity mismatch: source feature geometry differs for feature 0");
}

TEST_F(KdfSiftSourcesTest, ShortSourcesAreRefusedWithTheirSentence) {
  struct Case {
    const char* what;
    std::function<void(std::uint32_t, orvane_sift_format::SiftData&)> tamper;
    std::string message;
  };
  // Each image's `.sift` holds kFeatures / kImages rows; the forest names every one of them.
  const auto shorten = [](orvane_sift_format::SiftData& d, std::uint32_t rows) {
    // The count, the three shapes and the three value arrays must shrink together to describe the
    // same number of rows: 2 positions, 4 shape values and 128 descriptor bytes for each.
    d.metadata.feature_count = rows;
    d.positions_xy.shape[0] = d.affine_shapes.shape[0] = d.descriptors.shape[0] = rows;
    d.positions_xy.values.resize(2 * std::size_t{rows});
    d.affine_shapes.values.resize(4 * std::size_t{rows});
    d.descriptors.values.resize(128 * std::size_t{rows});
  };
  const std::vector<Case> cases = {
      {"one row short",
       [&](std::uint32_t m, orvane_sift_format::SiftData& d) {
         // Leaves 19 rows, indexes 0 to 18. Feature 58 = 19 * 3 + 1 still refers to row 19 of
         // image 1, so just one reference is out of range.
         if (m == 1) shorten(d, kFeatures / kImages - 1);
       },
       "invalid KDF format: origin image_feature_index out of range"},
      {"no rows",
       [&](std::uint32_t m, orvane_sift_format::SiftData& d) {
         // With no rows at all, index 0 is already out of range. The same message is expected as
         // for a file that is one row short.
         if (m == 2) shorten(d, 0);
       },
       "invalid KDF format: origin image_feature_index out of range"},
  };
  for (const Case& c : cases) {
    TempDir root;
    build(root.path(), c.tamper);
    auto v = verify_sift_sources(root / "s.kdf", KdfReadLimits{});
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().message(), c.message) << c.what;
  }
}

// Both values take part in building the path of a `.sift`, so they must stay relative and below
// the workspace. The copies are resealed, which leaves the path rules to refuse them.
TEST_F(KdfSiftSourcesTest, UnsafeNamesAndPrefixesAreRefused) {
  testing::rewrite(dir / "s.kdf", dir / "up.kdf", [](std::vector<RawEntry>& e) {
    testing::edit_text(e, "images/names.json.zst", "cam0/img_0.jpg", "../img_0.jpg");
    testing::reseal(e);
  });
  EXPECT_EQ(verify_sift_sources(dir / "up.kdf", KdfReadLimits{}).error().message(),
            "invalid KDF format: image names must be unique relative POSIX paths");
  testing::rewrite(dir / "s.kdf", dir / "abs.kdf", [](std::vector<RawEntry>& e) {
    // Joining an absolute path with std::filesystem replaces everything to its left, so with
    // "/etc" the workspace directory would drop out of the result.
    testing::edit_text(e, "metadata.json.zst", "\"feature_prefix_dir\":\"features\"", "\"feature_prefix_dir\":\"/etc\"");
    testing::reseal(e);
  });
  EXPECT_EQ(verify_sift_sources(dir / "abs.kdf", KdfReadLimits{}).error().message(),
            "invalid KDF format: feature_prefix_dir must be a relative POSIX path");
}

TEST(KdfSiftHash, ParseHashBytesIsLenient) {
  // Leading zeros do not count towards the 128 bits. The value is right-aligned: AB, CD and EF
  // land in bytes 13, 14 and 15, and the bytes before them are 0.
  const auto bytes = *parse_hash_bytes("+00000000000000000000000000000000000ABCDEF");
  EXPECT_EQ(bytes[15], 0xEF);
  EXPECT_EQ(bytes[13], 0xAB);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_TRUE(parse_hash_bytes("ffffffffffffffffffffffffffffffff"));
  // A sign without digits and a minus sign are refused, as is the last entry, whose extra leading
  // 1 needs more than 128 bits.
  for (const char* bad : {"", "+", "-", "-1", "xyz", "1ffffffffffffffffffffffffffffffff"}) {
    auto r = parse_hash_bytes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid KDF format: invalid SIFT hash encoding");
  }
}

// Checks the summary against three independent sources: its own totals, the tree metadata of the
// opened file, and the known size of the sample.
TEST(KdfSummary, SectionsAddUpAndNamesFixSizes) {
  TempDir dir;
  const KdfForestData forest = sample::sample_forest(300, 128, 2, 8);
  const KdfSiftSources sources = sample::sample_sources(300, 4);
  testing::write_or_fail(dir / "s.kdf", forest, &sources);
  auto s = kdf_summary(dir / "s.kdf", 402653184);
  ASSERT_TRUE(s) << s.error().message();
  std::uint64_t compressed = 0, decoded = 0;
  std::vector<std::string> names;
  for (const auto& sec : s->sections) {
    compressed += sec.compressed_bytes;
    decoded += sec.decoded_bytes;
    names.push_back(sec.section);
  }
  EXPECT_EQ(compressed, s->payload_compressed_bytes);
  EXPECT_EQ(decoded, s->payload_decoded_bytes);
  // The archive also holds ZIP headers and the central directory, so the payload alone must be
  // smaller than the file.
  EXPECT_LT(s->payload_compressed_bytes, s->file_bytes);
  // Sections come sorted by name. The checks below depend on that order when they take index 2 as
  // the descriptors and the last one as the tree chunks.
  EXPECT_EQ(names, (std::vector<std::string>{"content_hash", "descriptor_block_offsets", "descriptors", "feature_geometry",
                                             "geometry_block_offsets", "images", "metadata", "origins",
                                             "storage_row_map", "tree_chunks"}));
  std::uint64_t chunk_bytes_total = 0;
  auto file = KdfFile::open(dir / "s.kdf", KdfReadLimits{});
  for (const auto& t : (*file)->metadata().trees) {
    // The same 41 bytes a node and 4 bytes an ID that the summary derives from entry names,
    // computed here from the metadata instead.
    for (const auto& c : t.chunks) chunk_bytes_total += 41ULL * c.node_count + 4ULL * c.feature_count;
  }
  EXPECT_EQ(s->sections.back().decoded_bytes, chunk_bytes_total);
  EXPECT_EQ(s->sections[2].decoded_bytes, 300u * 128);
  EXPECT_TRUE(s->has_sources);
  EXPECT_TRUE(s->has_feature_geometry);
  EXPECT_EQ(s->tree_count, 2u);
  EXPECT_EQ(s->feature_count, 300u);

  testing::rewrite(dir / "s.kdf", dir / "n.kdf", [](std::vector<RawEntry>& e) {
    e.push_back({"notes.txt", Bytes{'h', 'i'}, false});
  });
  EXPECT_EQ(kdf_summary(dir / "n.kdf", 402653184).error().kind, KdfError::Kind::Io);
  testing::rewrite(dir / "s.kdf", dir / "d.kdf", [](std::vector<RawEntry>& e) { e.push_back({"trees/", {}, false}); });
  EXPECT_EQ(kdf_summary(dir / "d.kdf", 402653184).error().message(),
            "invalid KDF format: directory ZIP entry is forbidden: trees/");
  // The last argument limits how large an entry may be when decoded; 20 bytes is too small for the
  // metadata, the first entry named in the error.
  EXPECT_EQ(kdf_summary(dir / "s.kdf", 20).error().message(),
            "resource limit exceeded: metadata.json.zst is over the 20-byte limit");
  testing::rewrite(dir / "s.kdf", dir / "m.kdf", [](std::vector<RawEntry>& e) {
    std::erase_if(e, [](const RawEntry& r) { return r.name == "metadata.json.zst"; });
  });
  EXPECT_EQ(kdf_summary(dir / "m.kdf", 402653184).error().message(), "invalid KDF format: metadata.json.zst is missing");
}

TEST(KdfSummary, DecodedBytesFromNames) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bytes;
  };
  // The size is the product of the counts and the scalar width: 10 * 3 * 2 * 4 = 240 for geometry,
  // 3 * 16 = 48 for uint128 hashes. Chunks use their own rule, 41 * 5 + 4 * 7 = 233. A leading
  // plus is accepted in a count; a minus, an exponent or letters make the size unknown, as does a
  // name without counts.
  for (const Case& c : {
           Case{"features/corpus.1000.128.uint8.frames", 128000},
           Case{"features/geometry.10.3.2.float32.frames", 240},
           Case{"features/storage_rows.7.uint32.zst", 28},
           Case{"features/block_offsets.64.uint64.zst", 512},
           Case{"images/feature_tool_hashes.3.uint128.zst", 48},
           Case{"origins/4/image_indexes.9.uint32.zst", 36},
           Case{"trees/0/chunks/0/chunk.5.7.uint8.zst", 233},
           Case{"trees/0/chunks/0/chunk.5.abc.uint8.zst", std::nullopt},
           Case{"features/storage_rows.+12.uint32.zst", 48},
           Case{"features/storage_rows.-12.uint32.zst", std::nullopt},
           Case{"features/storage_rows.1e3.uint32.zst", std::nullopt},
           Case{"metadata.json.zst", std::nullopt},
           Case{"notes.txt", std::nullopt},
           Case{"noext", std::nullopt},
           // Past 4 GiB and past 32-bit counts the sizes stay exact; past 64 bits they are unknown.
           Case{"features/corpus.4294967295.65535.uint8.frames", 4294967295ULL * 65535ULL},
           Case{"trees/1/chunks/2/chunk.4294967295.4294967295.uint8.zst", 45ULL * 4294967295ULL},
           Case{"features/corpus.18446744073709551615.2.uint8.frames", std::nullopt},
           Case{"features/storage_rows.18446744073709551616.uint32.zst", std::nullopt},
       }) {
    EXPECT_EQ(decoded_bytes_from_name(c.name), c.bytes) << c.name;
  }
  // Two sections start with "geometry", so the longer name must not be taken for the shorter one.
  // Matching is also case-sensitive, which sends "Metadata.json.zst" to "other".
  EXPECT_EQ(section_of("features/geometry_block_offsets.2.uint64.zst"), "geometry_block_offsets");
  EXPECT_EQ(section_of("features/geometry.2.3.2.float32.frames"), "feature_geometry");
  EXPECT_EQ(section_of("Metadata.json.zst"), "other");
  EXPECT_EQ(scalar_width("float64"), std::nullopt);
}

}  // namespace
}  // namespace orvane_kdf_format
