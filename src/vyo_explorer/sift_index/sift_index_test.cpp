/*
 * Exercises the SIFT index from file naming to the application's slot. The tests put small .sift
 * files in a temporary directory, wrap an in-memory reconstruction in a node, plan and build an
 * index, then reopen it from disk or through the application. An index is judged against the .sift
 * files on disk at the moment of the call, so the order of writes, removals and checks matters:
 * touching one file between two checks changes the verdict on the same table.
 */
#include "vyo_explorer/sift_index/sift_index.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/cluster_patches/cluster_patches.hpp"
#include "vyo_explorer/sift_index/build.hpp"

namespace vyo_explorer::sift_index {
namespace {

using orvane_core::reconstruction::ZuvoImage;
using scene::ZuvoReconstruction;
namespace kdf = orvane_kdf_format;

// Image index follows the order of the names, which the staleness and fingerprint tests rely on.
// The other image fields are the same for each name, so two results differ by names, order or
// workspace alone. Without a workspace argument the directory is an empty path.
ZuvoReconstruction named(std::initializer_list<const char*> names, const std::filesystem::path& workspace = {}) {
  ZuvoReconstruction r;
  r.workspace_dir = workspace;
  for (const char* n : names) r.image_table.images.push_back(ZuvoImage{n, 0, {1, 0, 0, 0}, {0, 0, 0}});
  return r;
}

TEST(SiftIndexFiles, NamesSitBesideTheReconstructionFile) {
  struct Case {
    const char* source;
    const char* index;
    const char* clusters;
  };
  // A trailing .zuvo is dropped and inner dots stay, so a.b.zuvo gives the stem a.b, while a name
  // without an extension is used whole. Path comparison ignores a doubled slash but not a "."
  // element, so the third case needs "/./" folded away; the fourth needs a leading ".." kept.
  for (const Case& c : {Case{"dir/a.b.zuvo", "dir/a.b-sift-index.kdf", "dir/a.b-cluster-patches.matches"},
                        Case{"/data/site", "/data/site-sift-index.kdf", "/data/site-cluster-patches.matches"},
                        Case{"/data//x/./a.zuvo", "/data/x/a-sift-index.kdf", "/data/x/a-cluster-patches.matches"},
                        Case{"../up/a.zuvo", "../up/a-sift-index.kdf", "../up/a-cluster-patches.matches"}}) {
    const auto node = scene::SceneNode::from_path(c.source, named({"a.jpg"}));
    EXPECT_EQ(index_path(node), std::filesystem::path(c.index)) << c.source;
    EXPECT_EQ(cluster_patches::cluster_patches_path(node), std::filesystem::path(c.clusters)) << c.source;
  }
  // A node without a path has no file to sit beside, so both functions must return no value rather
  // than a relative name.
  auto unsaved = scene::SceneNode::from_path("/data/a.zuvo", named({"a.jpg"}));
  unsaved.path.reset();
  EXPECT_FALSE(index_path(unsaved));
  EXPECT_FALSE(cluster_patches::cluster_patches_path(unsaved));
}

TEST(SiftIndexFiles, TheFingerprintIsSipHashOneThreeWithAZeroKey) {
  // Values of CPython's siphash13 with PYTHONHASHSEED=0 over the same bytes.
  EXPECT_EQ(image_fingerprint(named({})), 0xbd60acb658c79e45ull);
  // The same two names in either order must give two different values; otherwise a reordered image
  // table would look unchanged.
  EXPECT_EQ(image_fingerprint(named({"a.jpg", "b.jpg"})), 0xbeb69f4ee18c211cull);
  EXPECT_EQ(image_fingerprint(named({"b.jpg", "a.jpg"})), 0x712d54b720b21c56ull);
}

TEST(SiftIndexFiles, HashesAreThirtyTwoHexDigits) {
  // Two digits make one byte, first pair first, in either case: "01" is byte 0, the pair "FE" at
  // digits 16 and 17 is byte 8, and the closing "10" is byte 15.
  const auto h = parse_hash("0123456789abcdefFEDCBA9876543210");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0], 0x01);
  EXPECT_EQ((*h)[8], 0xfe);
  EXPECT_EQ((*h)[15], 0x10);
  // The plus sign takes the place of a digit: it counts towards the 32 characters, and the first
  // pair "+1" is read as 1.
  const auto plus = parse_hash("+123456789abcdef0123456789abcdef");
  ASSERT_TRUE(plus);
  EXPECT_EQ((*plus)[0], 0x01);
  // One digit short, one letter outside the hex range in the last place, and no text: each gives
  // no value, not a partly filled hash.
  EXPECT_FALSE(parse_hash("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(parse_hash("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(parse_hash(""));
}

TEST(SiftIndexFiles, StalenessNamesTheFirstDifference) {
  orvane_sift_format::testing::TempDir dir;
  const auto r = named({"a.jpg", "b.jpg"}, dir.path());
  // Only a.jpg gets a file. b.jpg stays without one, so both kinds of row are present in one
  // reconstruction.
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "a.jpg.sift", orvane_sift_format::testing::sample_data(5, 1), 1));
  // The digest is read back from the file's own metadata, so a table carrying it claims to be
  // built from exactly these features.
  const auto a_hash = *parse_hash(orvane_sift_format::read_sift_metadata(dir.path() / "a.jpg.sift")->content_hash.content_xxh128);
  const std::filesystem::path where = "/x/i.kdf";
  // The table is handed over directly, so no file has to exist at the index path; the path just
  // appears in the sentences.
  const auto judged = [&](kdf::KdfImageTable t) {
    return staleness_of(std::make_shared<const kdf::KdfImageTable>(std::move(t)), r, where);
  };
  EXPECT_EQ(staleness_of(std::shared_ptr<const kdf::KdfImageTable>(), r, where),
            "/x/i.kdf carries no image table, so nothing says which photograph a hit came from.");
  // The counts are compared before the names: a.jpg does match image 0 here, yet the sentence is
  // about 1 against 2.
  EXPECT_EQ(judged({{"a.jpg"}, {}, {}}), "/x/i.kdf indexes 1 images and this reconstruction has 2.");
  // Both positions differ, and the lowest one is reported.
  EXPECT_EQ(judged({{"b.jpg", "a.jpg"}, {}, {}}),
            "/x/i.kdf has \"b.jpg\" as image 0 and this reconstruction has \"a.jpg\"; an index has to be over this "
            "reconstruction's own images, in its own order.");
  // An all-zero digest in a row means the image had no .sift file at build time, which agrees with
  // b.jpg now.
  EXPECT_EQ(judged({{"a.jpg", "b.jpg"}, {}, {a_hash, {}}}), std::nullopt);
  // With an empty digest list each image counts as built without a file, so a.jpg, the first that
  // has one, is named.
  EXPECT_EQ(judged({{"a.jpg", "b.jpg"}, {}, {}}), "a.jpg has a .sift file now, and this index was built without one.");
  EXPECT_EQ(judged({{"a.jpg", "b.jpg"}, {}, {a_hash, a_hash}}),
            "b.jpg has no .sift file now, and this index was built from one.");
  // Same name, different content: the file is still there, so the content hash is what gives the
  // new extraction away.
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "a.jpg.sift", orvane_sift_format::testing::sample_data(6, 1), 1));
  EXPECT_EQ(judged({{"a.jpg", "b.jpg"}, {}, {a_hash, {}}}),
            "The features of a.jpg were extracted again after this index was built.");

  EXPECT_EQ(readable_sift_files(r).size(), 1u);
  // The workspace directory "empty" is not created, so no .sift file can be found; the r in the
  // sentence is the node's label, taken from the file name.
  const auto node = scene::SceneNode::from_path("/x/r.zuvo", named({"a.jpg"}, dir.path() / "empty"));
  EXPECT_EQ(sift_sources_refusal(node),
            "No .sift file of r could be found, so there are no descriptors to index.");
  // One readable file is enough to go ahead, even though b.jpg has none.
  EXPECT_EQ(sift_sources_refusal(scene::SceneNode::from_path("/x/r.zuvo", r)), std::nullopt);
}

}  // namespace
}  // namespace vyo_explorer::sift_index

namespace vyo_explorer::sift_index {
namespace {

TEST(SiftIndexBuild, IndexesEveryImageWithASiftFileAndStaysCurrentUntilOneIsExtractedAgain) {
  orvane_sift_format::testing::TempDir dir;
  auto r = named({"a.jpg", "b.jpg", "c.jpg"}, dir.path());
  // 5 features for a.jpg and 6 for c.jpg make the 11 descriptors expected below; b.jpg in the
  // middle is left out on purpose to open a gap in the image indexes.
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "a.jpg.sift", orvane_sift_format::testing::sample_data(5, 1), 1));
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "c.jpg.sift", orvane_sift_format::testing::sample_data(6, 2), 1));
  // The test does not create the "out" directory, so the index can be opened below only if
  // planning or building makes it.
  const auto node = scene::SceneNode::from_path(dir.path() / "out" / "r.zuvo", r);
  auto plan = BuildPlan::of(node);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->output, dir.path() / "out" / "r-sift-index.kdf");
  ASSERT_EQ(plan->sources.size(), 2u);
  // A source keeps its image's index in the reconstruction, not its position in the list: c.jpg is
  // the second source but image 2. Hits could not be traced to the right photograph otherwise.
  EXPECT_EQ(plan->sources[1].first, 2u);

  auto built = build_index(*plan, orvane_progress::Progress::none());
  ASSERT_TRUE(built) << std::get<std::string>(built.error());
  EXPECT_EQ(built->descriptors, 11u);
  EXPECT_EQ(built->images, 3u) << "an image without a .sift file is still a row of the table";
  EXPECT_EQ(built->forest->feature_count(), 11u);

  // Reopening the output checks what was written to disk, apart from the forest that the build
  // returned in memory.
  const auto file = kdf::KdfFile::open(plan->output, viewer_limits());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(corpus_images(**file), 3u);
  EXPECT_EQ(staleness(**file, r, plan->output), std::nullopt);
  const auto table = *(*file)->image_table();
  EXPECT_EQ(table->sift_content_hashes[1], DigestBytes{}) << "b.jpg had no file";

  // The index file stays open and untouched; only the features beside it change, from 6 to 7, and
  // the verdict changes with them.
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "c.jpg.sift", orvane_sift_format::testing::sample_data(7, 2), 1));
  EXPECT_EQ(staleness(**file, r, plan->output), "The features of c.jpg were extracted again after this index was built.");
  // c.jpg is still out of date at this point, but images are examined in order, so the missing
  // file of image 0 is reported first.
  std::filesystem::remove(dir.path() / "a.jpg.sift");
  EXPECT_EQ(staleness(**file, r, plan->output), "a.jpg has no .sift file now, and this index was built from one.");
  EXPECT_NE(image_fingerprint(r), image_fingerprint(named({"a.jpg", "c.jpg", "b.jpg"})));
}

TEST(SiftIndexBuild, RefusesAnUnsavedNodeAndEmptyFiles) {
  orvane_sift_format::testing::TempDir dir;
  auto r = named({"a.jpg"}, dir.path());
  // A valid .sift file with zero features. It passes planning, because the file is there, and is
  // refused once the build finds no descriptor to index.
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "a.jpg.sift", orvane_sift_format::testing::sample_data(0, 1), 1));
  auto unsaved = scene::SceneNode::from_path(dir.path() / "r.zuvo", r);
  unsaved.path.reset();
  EXPECT_EQ(BuildPlan::of(unsaved).error(), "Save r first: the index files are written beside the .zuvo file.");
  const auto plan = BuildPlan::of(scene::SceneNode::from_path(dir.path() / "r.zuvo", r));
  ASSERT_TRUE(plan);
  const auto built = build_index(*plan, orvane_progress::Progress::none());
  ASSERT_FALSE(built);
  EXPECT_EQ(std::get<std::string>(built.error()),
            "Every .sift file of this reconstruction is empty, so there is nothing to index.");
  // A refused build must leave nothing at the output path that a later open could take for an
  // index.
  EXPECT_FALSE(std::filesystem::exists(plan->output));
}

}  // namespace
}  // namespace vyo_explorer::sift_index

namespace vyo_explorer::sift_index {
namespace {

TEST(SiftIndexSlot, OpeningJudgesTheIndexAndWritesItsRow) {
  orvane_sift_format::testing::TempDir dir;
  auto r = named({"a.jpg", "b.jpg"}, dir.path());
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "a.jpg.sift", orvane_sift_format::testing::sample_data(5, 1), 1));
  testing::Viewer m;
  const auto id = m.app.append_node(scene::SceneNode::from_path(dir.path() / "r.zuvo", r));
  const auto plan = BuildPlan::of(*m.app.node(id));
  ASSERT_TRUE(plan);
  ASSERT_TRUE(build_index(*plan, orvane_progress::Progress::none()));
  // Reading the rows also empties them, so this call discards what the set-up logged and the next
  // comparison sees the open alone.
  m.rows();
  ASSERT_EQ(m.app.open_sift_index(id, plan->output), plan->output);
  EXPECT_EQ(m.rows(), testing::Rows{"bench: Opened the SIFT index of r: " + plan->output.string() + " with 5 descriptors"});
  // The slot is read before the index is opened a second time, since the reference belongs to the
  // result of the first open.
  const auto& slot = *m.app.sift_indexes.at(id);
  EXPECT_EQ(slot.corpus_image_count, 2u);
  EXPECT_FALSE(slot.stale_reason);
  EXPECT_EQ(slot.seen_fingerprint, image_fingerprint(r));

  // b.jpg gains its file after the build. Being out of date does not fail the open: the call still
  // returns a path, and the reason is added to the row.
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "b.jpg.sift", orvane_sift_format::testing::sample_data(2, 1), 1));
  ASSERT_TRUE(m.app.open_sift_index(id, plan->output));
  EXPECT_EQ(m.rows(), testing::Rows{"bench: Opened the SIFT index of r: " + plan->output.string() +
                                    " -- it is out of date. b.jpg has a .sift file now, and this index was built without one."});
  const auto missing = m.app.open_sift_index(id, dir.path() / "none.kdf");
  ASSERT_FALSE(missing);
  // Only the start of the sentence is fixed; the reason after the colon is printed if the check
  // fails.
  EXPECT_TRUE(missing.error().starts_with("Cannot open " + (dir.path() / "none.kdf").string() + ": ")) << missing.error();
  EXPECT_TRUE(m.app.sift_indexes.at(id)) << "a failed open leaves the slot as it was";
  // An id that no node carries is refused even though the index file itself could be opened.
  EXPECT_EQ(m.app.open_sift_index(state::ReconId{999999}, plan->output).error(), "That reconstruction is no longer loaded.");
}

}  // namespace
}  // namespace vyo_explorer::sift_index

namespace vyo_explorer::sift_index {
namespace {

TEST(SiftIndexSlot, ABuiltIndexLandsJudgedInItsSlot) {
  orvane_sift_format::testing::TempDir dir;
  auto r = named({"a.jpg", "b.jpg"}, dir.path());
  ASSERT_TRUE(orvane_sift_format::write_sift(dir.path() / "a.jpg.sift", orvane_sift_format::testing::sample_data(5, 1), 1));
  testing::Viewer m;
  const auto id = m.app.append_node(scene::SceneNode::from_path(dir.path() / "r.zuvo", r));
  auto plan = BuildPlan::of(*m.app.node(id));
  ASSERT_TRUE(plan);
  // The job gets its own copy of the build plan behind a shared pointer, so it does not depend on
  // the local plan staying alive while the worker runs.
  state::bench_jobs::IndexPlan job_plan{true, plan->output, dir.path() / "r-cluster-patches.matches",
                                        std::make_shared<const BuildPlan>(*plan)};
  m.rows();
  // No value means the task was started; a sentence here would be the refusal.
  ASSERT_EQ(m.app.start_background_task(background::operations::BUILD_INDEX_FILES, id,
                                        state::AppState::build_index_files_job("r", job_plan, nullptr)),
            std::nullopt);
  // Lets the job finish and puts its result into the application, so the slot can be read
  // afterwards.
  m.land();
  const auto rows = m.rows();
  ASSERT_FALSE(rows.empty());
  // The index succeeds and the cluster patches do not. The row is marked as failed but still tells
  // what was built, and the finished index must land in its slot all the same.
  EXPECT_TRUE(rows.back().starts_with("failed bench: Built the SIFT index " + plan->output.string() +
                                      " with 5 descriptors of 2 images, and could not build the cluster patches: "))
      << rows.back();
  ASSERT_TRUE(m.app.sift_indexes.contains(id));
  const auto& slot = *m.app.sift_indexes.at(id);
  ASSERT_TRUE(slot.forest);
  EXPECT_EQ(slot.forest->feature_count(), 5u);
  EXPECT_EQ(slot.corpus_image_count, 2u);
  EXPECT_FALSE(slot.stale_reason);
  EXPECT_EQ(slot.seen_fingerprint, image_fingerprint(r));
}

}  // namespace
}  // namespace vyo_explorer::sift_index
