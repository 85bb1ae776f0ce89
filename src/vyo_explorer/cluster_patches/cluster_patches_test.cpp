/*
 * Runs the index build and the patch build over small synthetic captures in temporary directories,
 * then checks what they write and what they refuse. The ClusterPatchFiles tests go through
 * build_both, which makes the SIFT index first because the patch build takes that index's forest
 * and path. The ClusterPatchBuild tests go a level lower: one feeds refine() hand-made clusters so
 * that batch sizes and member numbers are known exactly, the other spoils one input at a time and
 * compares the error text. Expected feature counts follow from the CaptureShape: 30 shared and 20
 * own features an image unless a test sets others.
 */
#include "vyo_explorer/cluster_patches/cluster_patches.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <cstring>
#include <mutex>
#include <regex>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_writer.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "vyo_explorer/cluster_patches/build.hpp"
#include "vyo_explorer/cluster_patches/test_capture.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"

namespace vyo_explorer::cluster_patches {
namespace {

using orvane_core::reconstruction::ZuvoImage;
using scene::ZuvoReconstruction;
namespace mf = orvane_matches_format;
namespace fs = std::filesystem;

// Fills nothing but the image table, which is enough for the staleness cases that end at the image
// count or at a name.
ZuvoReconstruction named(std::initializer_list<const char*> names) {
  ZuvoReconstruction r;
  for (const char* n : names) r.image_table.images.push_back(ZuvoImage{n, 0, {1, 0, 0, 0}, {0, 0, 0}});
  return r;
}

// Builds the SIFT index and then the cluster patches over a capture written into `dir`.
struct Built {
  scene::SceneNode node;
  sift_index::SiftIndex index;
  // Kept as an expected, not unwrapped, so that each test asserts success itself and can print the
  // error.
  std::expected<BuiltClusterPatches, BuildStop> patches;
};
// Only the patch build reports to `progress`; the index build before it runs silently.
Built build_both(const fs::path& dir, const testing::CaptureShape& shape,
                 const orvane_progress::Progress& progress = orvane_progress::Progress::none()) {
  // write_capture puts photographs and .sift files into `dir` but no .zuvo file. The path is there
  // to give the written files their directory and their "site" stem.
  auto node = scene::SceneNode::from_path(dir / "site.zuvo", testing::write_capture(dir, shape));
  auto sift = sift_index::build_index(*sift_index::BuildPlan::of(node), orvane_progress::Progress::none());
  EXPECT_TRUE(sift);
  // Holds the same forest that is handed to the patch build below, so a test can look at the cache
  // that build left behind.
  sift_index::SiftIndex index{sift->path, std::nullopt, sift->forest, sift->images, 0, 0};
  auto plan = ClusterPlan::of(node);
  EXPECT_TRUE(plan);
  auto patches = build(*plan, sift->forest, sift->path, progress);
  return {std::move(node), std::move(index), std::move(patches)};
}

// Starts from a file that fits, then changes one thing after another. The cases also fix the order
// of the checks, since some of them are wrong in more than one way and expect only the first
// sentence.
TEST(ClusterPatchFiles, StalenessNamesTheFirstMismatch) {
  orvane_sift_format::testing::TempDir dir;
  auto built = build_both(dir.path(), {.images = 3, .photographs = true});
  ASSERT_TRUE(built.patches) << std::get<std::string>(built.patches.error());
  const fs::path file = built.patches->path;
  const auto facts = read_facts(file);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_TRUE(facts->refined);
  EXPECT_EQ(facts->cluster_count, built.patches->clusters);
  EXPECT_EQ(facts->member_count, built.patches->members);
  // The file's tie to its index is this content hash; the `other` case below breaks the tie by
  // replacing just this text.
  EXPECT_EQ(facts->index_content, built.index.forest->file().content_hash().content_xxh128);
  const auto& r = built.node.recon();
  const std::optional<sift_index::SiftIndex> open = built.index;
  // The baseline: with untouched facts, reconstruction and index there is no reason, so each
  // sentence expected below comes from the change its case makes.
  EXPECT_EQ(staleness(file, *facts, r, open), std::nullopt);

  const std::string p = file.string(), k = built.index.path.string();
  FileFacts unrefined = *facts, no_index = *facts;
  unrefined.refined = false;
  // Stands for a file that records no index hash as text, which is told apart from one that
  // records a different hash.
  no_index.index_content.reset();
  FileFacts other = *facts;
  other.index_content = "0123456789abcdef0123456789abcdef";
  std::optional<sift_index::SiftIndex> stale = built.index;
  stale->stale_reason = "The features of images/img_0.png were extracted again after this index was built.";
  // A SIFT index moved elsewhere still matches: the tie is its content, not its path.
  std::optional<sift_index::SiftIndex> moved = built.index;
  moved->path = "/elsewhere/copy.kdf";
  struct Case {
    const FileFacts& facts;
    // Held by value because some cases make their reconstruction in place with named(); the facts
    // and the index are references to locals that outlive the table.
    ZuvoReconstruction recon;
    const std::optional<sift_index::SiftIndex>& index;
    std::optional<std::string> sentence;
  };
  const std::optional<sift_index::SiftIndex> none;
  // The first case also has the wrong image count, and the second also has wrong names, so
  // refinement is judged before the count and the count before the names. The third agrees on
  // images 0 and 1 and differs at 2, which is the number the sentence has to give; its quote mark
  // checks that names are escaped. The stale case gets a general sentence, without the index's own
  // stale_reason.
  const Case cases[] = {
      {unrefined, named({"x"}), open, p + " has no cluster patches section, so it holds clusters that were never refined."},
      {*facts, named({"a.jpg", "b.jpg"}), open, p + " covers 3 images and this reconstruction has 2."},
      {*facts, named({"images/img_0.png", "images/img_1.png", "c\"d.jpg"}), open,
       p + " has \"images/img_2.png\" as image 2 and this reconstruction has \"c\\\"d.jpg\"; the file has to be over "
           "this reconstruction's own images, in its own order."},
      {no_index, r, open,
       p + " does not record the SIFT index it was made from, so nothing says its clusters are over this "
           "reconstruction's features."},
      {*facts, r, none, "No SIFT index is open beside this reconstruction, so nothing says " + p + " was made from its features."},
      {other, r, open, p + " was made from a SIFT index other than " + k + "."},
      {*facts, r, stale, p + " was made from the SIFT index " + k + ", which is out of date."},
      {*facts, r, moved, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(staleness(file, c.facts, c.recon, c.index), c.sentence);

  // No open index gives no key at all, rather than a key with empty fields.
  EXPECT_EQ(index_key(none), std::nullopt);
  const auto key = index_key(open);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->path, built.index.path);
  EXPECT_TRUE(key->current);
  // `stale` has the same path and content as `open`. The keys differ in `current` alone, which
  // IndexKey's comparison includes, so a viewer that remembers the last key notices the change.
  EXPECT_NE(index_key(stale), key) << "judging the index stale changes the key";
  // The prefix is 12 characters of "Cannot open " and 22 of the path, 34 in all. The cause that
  // follows is left out of the comparison.
  EXPECT_EQ(read_facts("/nonexistent/x.matches").error().substr(0, 34), "Cannot open /nonexistent/x.matches");
}

// Reads the finished file back with the general .matches reader and checks it section by section,
// so that the metadata, the clusters and the refinement agree with each other and with the
// capture's four images of 50 features.
TEST(ClusterPatchFiles, TheWrittenFileHoldsTheBackboneAndItsRefinement) {
  orvane_sift_format::testing::TempDir dir;
  auto built = build_both(dir.path(), {.images = 4});
  ASSERT_TRUE(built.patches) << std::get<std::string>(built.patches.error());
  EXPECT_EQ(built.patches->path, dir.path() / "site-cluster-patches.matches");
  // The self-join decoded every descriptor into the index's cache; by the end only the members'
  // geometry blocks, read after the join, may still be held there.
  const auto cache = built.index.forest->file().cache().stats();
  const std::uint64_t features = built.index.forest->feature_count();
  // With 200 features the peak has to reach 25,600 bytes, while at most 4,800 may remain. A build
  // that kept the descriptors cached to the end would pass the first check and fail the second.
  EXPECT_GE(cache.peak_resident_bytes, 128 * features);
  EXPECT_LE(cache.resident_bytes, 24 * features);
  const auto data = mf::read_matches(built.patches->path);
  ASSERT_TRUE(data) << data.error().message();
  const auto& meta = data->metadata;
  EXPECT_EQ(meta.version, 6u);
  EXPECT_EQ(meta.matching_method, "cluster");
  EXPECT_EQ(meta.matching_tool, "orvane");
  EXPECT_EQ(meta.matching_tool_version, "0.3.0");
  // The file is written into the workspace directory itself, hence "." as the relative path.
  EXPECT_EQ(meta.workspace.relative_path, ".");
  EXPECT_EQ(meta.workspace.absolute_path, dir.path().string());
  // The time differs from run to run, so only its form is checked: six fractional digits and a
  // numeric offset from UTC. regex_match has to cover the whole text, so a trailing "Z" would
  // fail.
  EXPECT_TRUE(std::regex_match(meta.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)")))
      << meta.timestamp;
  // The file holds clusters, not image pairs, so the count is absent rather than zero.
  EXPECT_FALSE(meta.image_pair_count.has_value());
  // The index is recorded by file name alone, without its directory.
  EXPECT_EQ(meta.matching_options.at("index").as_string(), "site-sift-index.kdf");
  EXPECT_EQ(meta.matching_options.at("mode").as_string(), "background-floor");
  ASSERT_TRUE(data->clusters && data->cluster_patches);
  // The options are stored twice, in the metadata and in the clusters section, and the two copies
  // have to stay equal.
  EXPECT_EQ(data->clusters->matcher_options, orvane_archive_io::JsonValue(meta.matching_options));
  EXPECT_EQ(data->feature_counts, (std::vector<std::uint32_t>{50, 50, 50, 50}));
  const auto& cl = *data->clusters;
  // cluster_starts has one entry more than there are clusters: cluster k owns the members from
  // cluster_starts[k] up to, but not including, cluster_starts[k + 1].
  const std::size_t c = cl.cluster_starts.size() - 1;
  // Images 0 to 3 form one landmark group, so there are 30 landmarks that could cluster. Asking
  // for 20 leaves room for some that do not.
  ASSERT_GE(c, 20u) << "the shared landmarks cluster";
  EXPECT_EQ(c, built.patches->clusters);
  const auto& patches = *data->cluster_patches;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < c; ++k) {
    // A reference is an index into the flat member arrays, not a position within its cluster, so
    // it has to fall in the cluster's own range. A cluster may also have none.
    const std::uint32_t ref = patches.reference_members[k];
    if (ref != mf::NO_REFERENCE) {
      EXPECT_GE(ref, cl.cluster_starts[k]);
      EXPECT_LT(ref, cl.cluster_starts[k + 1]);
    }
  }
  // Statuses 0 and 1 both count as kept here; a new status value would need a decision on which
  // side it falls.
  for (const auto s : patches.member_status) kept += s <= 1;
  EXPECT_GT(kept, cl.member_images.size() / 2) << "shifted views of one texture refine";
  EXPECT_EQ(patches.refine_options.find("patch_size")->number_as_double(), 12.0);

  // The SIFT index it was made from carries the fixed forest's provenance, keys in order.
  const auto& provenance = built.index.forest->file().metadata().provenance;
  ASSERT_TRUE(provenance);
  EXPECT_EQ(orvane_archive_io::json_value_text(*provenance),
            R"({"builder":"orvane randomized kd-forest","descriptor_order":"tree_0_leaf_order","leaf_size":16,)"
            R"("max_leaf_checks":128,"num_trees":4,"seed":0,"split_dim_candidates":5})");
  EXPECT_EQ(built.index.forest->file().metadata().feature_count, 200u);
}

// Bit for bit, so that NaN readings compare too.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The sizes are compared first, since memcmp reads a.size() floats from both vectors. Comparing
  // bits also tells 0.0 from -0.0, which == would not.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Takes a build on one thread as the reference and repeats it with three threads and with no limit
// set. Each build gets its own directory, so none can pick up files of another.
TEST(ClusterPatchFiles, BuildsGiveTheSameFilesAtAnyThreadCount) {
  // Enough features that the self-join is spread over many jobs of the widened query pool.
  const testing::CaptureShape shape{.images = 6, .landmarks = 120, .own = 400};
  orvane_sift_format::testing::TempDir one;
  // The optional lets the result be made inside the block that holds the thread limit and still be
  // used after it.
  std::optional<Built> single;
  {
    // The limit covers the whole process, and of several live limits the smallest wins. It has to
    // end with this block, or the three-thread pass below would run on one thread too.
    tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    single.emplace(build_both(one.path(), shape));
  }
  ASSERT_TRUE(single->patches) << std::get<std::string>(single->patches.error());
  auto a = mf::read_matches(single->patches->path);
  ASSERT_TRUE(a);
  // Guards against a hollow pass: two files with hardly any clusters would agree whatever the
  // order of the work.
  ASSERT_GT(a->clusters->cluster_starts.size(), 50u);
  for (const std::size_t threads : {3u, 0u}) {  // 0: as many as the process may use
    orvane_sift_format::testing::TempDir dir;
    std::optional<tbb::global_control> limit;
    // With 0 no limit is made at all. A limit that is made ends with its pass of the loop.
    if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
    const auto many = build_both(dir.path(), shape);
    ASSERT_TRUE(many.patches);
    EXPECT_EQ(many.index.forest->file().content_hash().content_xxh128,
              single->index.forest->file().content_hash().content_xxh128);
    // The files themselves cannot be compared byte for byte, because their metadata holds a
    // timestamp and the absolute path of a different directory. The columns are compared one by
    // one instead.
    auto b = mf::read_matches(many.patches->path);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->clusters->cluster_starts, b->clusters->cluster_starts);
    EXPECT_EQ(a->clusters->member_images, b->clusters->member_images);
    EXPECT_EQ(a->clusters->member_features, b->clusters->member_features);
    EXPECT_EQ(a->clusters->member_positions, b->clusters->member_positions);
    EXPECT_EQ(a->clusters->member_affine_shapes, b->clusters->member_affine_shapes);
    EXPECT_EQ(a->cluster_patches->reference_members, b->cluster_patches->reference_members);
    EXPECT_EQ(a->cluster_patches->member_status, b->cluster_patches->member_status);
    EXPECT_TRUE(same_bits(a->cluster_patches->member_zncc, b->cluster_patches->member_zncc));
    EXPECT_TRUE(same_bits(a->cluster_patches->member_shift_px, b->cluster_patches->member_shift_px));
    EXPECT_TRUE(same_bits(a->cluster_patches->member_consistency_residual, b->cluster_patches->member_consistency_residual));
  }
}

// Calls refine() directly on clusters whose layout is known: cluster k has members 2k and 2k + 1,
// one in image 0 and one in image 1. From that the progress counts and the range of each reference
// can be worked out by hand.
TEST(ClusterPatchBuild, RefinesSixHundredClustersInBatchesOf256) {
  // Two images of one texture, 600 clusters of one member in each.
  orvane_sift_format::testing::TempDir dir;
  // Only the photographs of this capture are read back; the clusters and detections below are made
  // up here, not taken from its .sift files.
  testing::write_capture(dir.path(), {.images = 2, .landmarks = 600, .own = 0, .width = 96, .height = 96});
  std::vector<ImageU8Pyramid> pyramids;
  for (int i = 0; i < 2; ++i) {
    auto image = orvane_core::camera::image::ImageU8::read_rgb(dir.path() / ("images/img_" + std::to_string(i) + ".png"));
    ASSERT_TRUE(image);
    pyramids.push_back(ImageU8Pyramid::from_image(std::move(*image), 3));
  }
  std::vector<ImageFacts> facts(2);
  // One feature for each cluster in each image, to match the feature numbers 0 to 599 given below.
  for (auto& f : facts) f.feature_count = 600;
  Clusters clusters;
  Detections detections;
  for (std::uint32_t k = 0; k < 600; ++k) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      clusters.member_images.push_back(i);
      clusters.member_features.push_back(k);
      // The window onto the texture moves 3 pixels an image, so a point at x in image 0 lies at x
      // - 3 in image 1. Cluster 41 is at (31, 31) and (28, 31). Over all 600 clusters x runs from
      // 27 to 69 and y from 30 to 44, inside the 96 by 96 photographs.
      detections.positions.insert(detections.positions.end(), {30.0f + k % 40 - 3.0f * i, 30.0f + (k / 40) % 40});
      detections.affine_shapes.insert(detections.affine_shapes.end(), {1.5f, 0.0f, 0.0f, 1.5f});
    }
    // Appends the end of each cluster: 2 after the first, 1200 after the last. The leading 0 is
    // not appended here.
    clusters.cluster_starts.push_back(2 * (k + 1));
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
  // Keeps only the counts labelled "cluster", so other progress events do not disturb the
  // comparison. The lock protects `counts` should events arrive from several threads.
  auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
    if (const auto* c = std::get_if<orvane_progress::Count>(&e); c && c->label == "cluster") {
      std::lock_guard lock(mutex);
      counts.emplace_back(c->done, c->total.value_or(0));
    }
  });
  const auto refined = refine(pyramids, facts, clusters, detections, orvane_progress::Progress::create(&sink, nullptr));
  ASSERT_TRUE(refined);
  // The counts are running totals: two batches of 256 and a last one of 88. The comparison
  // includes the order, so the reports have to arrive in ascending order.
  EXPECT_EQ(counts, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{256, 600}, {512, 600}, {600, 600}}));
  ASSERT_EQ(refined->reference_members.size(), 600u);
  std::size_t referenced = 0;
  for (std::uint32_t k = 0; k < 600; ++k) {
    // Cluster 256 opens the second batch and has members 512 and 513. A reference left counted
    // from the start of its batch would come out as 0 or 1 and fail the check below.
    const std::uint32_t ref = refined->reference_members[k];
    if (ref == mf::NO_REFERENCE) continue;
    ++referenced;
    // A batch's references are shifted by its first member: each lies among its own cluster's members.
    EXPECT_TRUE(ref == 2 * k || ref == 2 * k + 1) << k << ": " << ref;
  }
  EXPECT_GT(referenced, 300u);
  // One reading for each member, 2 times 600, whether or not its cluster has a reference.
  EXPECT_EQ(refined->member_consistency_residual.size(), 1200u);

  // The flag is set before the call, so refine() has to notice it and return no result rather than
  // a partial one.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(refine(pyramids, facts, clusters, detections, orvane_progress::Progress::create(nullptr, &stop)));
}

// Each step damages a fresh copy of the plan or the node, so one refusal does not hide the next.
// The exact sentences are compared because they have to name the image, the counts or the path at
// fault.
TEST(ClusterPatchBuild, RefusalsNameWhatIsWrong) {
  // The feature total of a .matches file stays below 2^32.
  std::vector<ImageFacts> facts(2);
  facts[0].feature_count = 0xFFFFFFFFu;
  // The largest total that passes: 2^32 - 1 features in image 0 and none in image 1, so the last
  // two starts are equal.
  EXPECT_EQ(image_starts(facts), (std::vector<std::uint32_t>{0, 0xFFFFFFFFu, 0xFFFFFFFFu}));
  // One more feature brings the total to 2^32, which no longer fits the 32-bit starts.
  facts[1].feature_count = 1;
  EXPECT_EQ(image_starts(facts).error(), "The capture holds more features than a .matches file can name.");

  orvane_sift_format::testing::TempDir dir;
  auto r = testing::write_capture(dir.path(), {.images = 3});
  auto node = scene::SceneNode::from_path(dir.path() / "site.zuvo", r);
  auto sift = sift_index::build_index(*sift_index::BuildPlan::of(node), orvane_progress::Progress::none());
  ASSERT_TRUE(sift);
  // An image name that leads out of the workspace names no photograph: the build fails naming the image.
  auto escaping = r;
  escaping.image_table.images[1].name = "../outside.png";
  auto plan = ClusterPlan::of(scene::SceneNode::from_path(dir.path() / "site.zuvo", escaping));
  ASSERT_TRUE(plan);
  // Takes the .sift paths from the unaltered capture, so that image 1's photograph name is the
  // only thing wrong with this plan.
  plan->sift_paths = ClusterPlan::of(node)->sift_paths;
  EXPECT_EQ(std::get<std::string>(build(*plan, sift->forest, sift->path, orvane_progress::Progress::none()).error()),
            "Cannot read the photograph of image 1 \"../outside.png\": an empty or absolute name, or one with a "
            "\"..\" component, names no photograph in the workspace.");
  // An index of other features.
  auto fewer = *ClusterPlan::of(node);
  // An image without a .sift path adds no features. The index was built over 3 times 50 = 150
  // descriptors, while the two files left hold 100.
  fewer.sift_paths[2].reset();
  EXPECT_EQ(std::get<std::string>(build(fewer, sift->forest, sift->path, orvane_progress::Progress::none()).error()),
            sift->path.string() +
                " holds 150 descriptors and the .sift files hold 100, so it is not an index of these features. "
                "Rebuild the index files.");
  // A missing photograph.
  fs::remove(dir.path() / "images/img_2.png");
  // Comes after the other builds because the photograph is now gone from the capture they share.
  // Only the start of the message is compared, since the cause after the path is the file reader's
  // own.
  const auto missing = std::get<std::string>(build(*ClusterPlan::of(node), sift->forest, sift->path,
                                                   orvane_progress::Progress::none()).error());
  EXPECT_TRUE(missing.starts_with("Cannot read the photograph " + (dir.path() / "images/img_2.png").string() + ": "))
      << missing;
  // Without a path there is no directory to write into, so the plan itself is refused before any
  // build. The sentence still names "site", which the node keeps apart from its path.
  auto unsaved = node;
  unsaved.path.reset();
  EXPECT_EQ(ClusterPlan::of(unsaved).error(), "Save site first: the index files are written beside the .zuvo file.");
}

}  // namespace
}  // namespace vyo_explorer::cluster_patches
