#include "vyo_explorer/state/bench_jobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace bg = background;
namespace cb = orvane_core::bench;
namespace fs = std::filesystem;
namespace img = orvane_core::camera::image;
namespace pc = orvane_core::camera::photograph_cache;
using bench_jobs::NormalRequest;

TEST(BenchJobs, NormalLabelsAndVerbs) {
  struct Case {
    NormalRequest request;
    std::string label;
    std::string_view verb;
  };
  const std::vector<Case> cases{
      {{0, 3, 25.0}, "Fitted the normal of t1", "fit the normal of"},
      {{1, 3, 25.0}, "Finite-difference normal of t1 (3 pieces along each axis, 25% overlap)",
       "take the finite-difference normal of"},
      {{1, 5, 12.6}, "Finite-difference normal of t1 (5 pieces along each axis, 13% overlap)",
       "take the finite-difference normal of"},
      {{2, 3, 50.0}, "Grid-plane normal of t1 (3x3 pieces, 50% overlap)", "take the grid-plane normal of"},
      {{2, 4, 0.0}, "Grid-plane normal of t1 (4x4 pieces, 0% overlap)", "take the grid-plane normal of"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench_jobs::normal_version_label(c.request, "t1"), c.label);
    EXPECT_EQ(bench_jobs::normal_verb(c.request.mode), c.verb);
  }
}

TEST(BenchJobs, FixedOptions) {
  const auto g = bench_jobs::geometry_search_options();
  EXPECT_EQ(g.resolution, 24u);
  EXPECT_EQ(g.min_valid_fraction, 0.6);
  EXPECT_EQ(g.min_track_views, 2u);
  EXPECT_EQ(g.robust_iters, 3u);
  EXPECT_EQ(g.min_self_agreement, 0.3);
  const auto e = bench_jobs::bench_evaluation_options();
  EXPECT_EQ(e.max_seed_offset_px, 64.0);
  EXPECT_EQ(e.max_cache_bytes, 268435456u);
  const auto n = bench_jobs::normal_refine_defaults();
  EXPECT_EQ(n.angular_range_deg, 25.0);
  EXPECT_EQ(n.init_steps, 7u);
  EXPECT_EQ(n.refine_levels, 3u);
  EXPECT_EQ(n.window_sigma, 0.6);
  EXPECT_EQ(n.min_valid_fraction, 0.6);
  EXPECT_EQ(n.min_views, 3u);
  EXPECT_EQ(n.cache_supersample, 2.0);
}

// The photographs of four_cameras in a workspace, image 2's missing; the decoder counts its calls.
struct BenchPhotos {
  testing::TempDir dir;
  testing::Viewer m;
  ReconId id;
  std::shared_ptr<std::atomic<int>> decoded = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> cancel{false};

  BenchPhotos() {
    auto r = testing::four_cameras();
    r.workspace_dir = dir.path;
    for (std::uint32_t i : {0u, 1u, 3u}) {
      const auto path = dir.path / r.image_table.images[i].name;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "pixels";
    }
    m.app.photograph_cache = std::make_shared<pc::PhotographCache>(
        std::uint64_t{1} << 30, 6, [d = decoded](const fs::path& p) -> std::expected<img::ImageU8, img::ImageDecodeError> {
          ++*d;
          if (!fs::exists(p)) return std::unexpected(img::ImageDecodeError{img::ImageDecodeError::Kind::Io, p.string(), ""});
          return img::ImageU8(4, 4, 3, std::vector<std::uint8_t>(48, 9));
        });
    id = m.app.append_node(SceneNode::from_path(dir.path / "c.zuvo", std::move(r)));
  }
  bench_jobs::BenchInput input(std::vector<std::uint32_t> wanted) {
    return {"t1", cb::EditableTrack{}, *m.app.view_sources_for(id, wanted), m.node(id).edited()};
  }
  bench_jobs::PixelInput pixel_input(std::vector<std::uint32_t> wanted) {
    return {*m.app.view_sources_for(id, wanted), m.node(id).edited()};
  }
  orvane_progress::Progress progress() const { return orvane_progress::Progress::create(nullptr, &cancel); }
};

std::string failed(const bg::Finished& f) {
  const auto* x = std::get_if<bg::Failed>(&f);
  return x ? x->sentence : "(not failed)";
}

TEST(BenchJobs, PhotographReadingJobsStopOrFailBeforeTheirOperation) {
  BenchPhotos s;
  using Build = std::function<bg::Job(BenchPhotos&, std::vector<std::uint32_t>)>;
  const std::vector<std::pair<Build, std::string>> jobs{
      {[](BenchPhotos& p, auto w) { return AppState::bench_fit_job(p.input(w), {}); }, "Cannot fit t1: "},
      {[](BenchPhotos& p, auto w) { return AppState::bench_stage_job(p.input(w), cb::StageKind::Track, {}); },
       "Cannot set the stage of t1: "},
      {[](BenchPhotos& p, auto w) { return AppState::bench_normal_job(p.input(w), {0, 3, 0.0}); },
       "Cannot fit the normal of t1: "},
      {[](BenchPhotos& p, auto w) { return AppState::bench_normal_job(p.input(w), {1, 3, 25.0}); },
       "Cannot take the finite-difference normal of t1: "},
      {[](BenchPhotos& p, auto w) { return AppState::bench_normal_job(p.input(w), {2, 3, 25.0}); },
       "Cannot take the grid-plane normal of t1: "},
      {[](BenchPhotos& p, auto w) { return AppState::bench_geometry_search_job(p.input(w), 0); },
       "Cannot find geometry matches for t1: "},
      {[](BenchPhotos& p, auto w) {
         return AppState::create_track_at_pixel_job(p.pixel_input(w), {"c", 0, {1.0, 2.0}},
                                                    bench_jobs::track_at_pixel_runner({}));
       },
       "Cannot create a track in c: "},
      {[](BenchPhotos& p, auto w) {
         return AppState::find_nearby_tracks_job(p.pixel_input(w), {"c", 0, {1.0, 2.0}},
                                                 bench_jobs::nearby_tracks_runner({}));
       },
       "Cannot find nearby tracks in c: "},
  };
  for (const auto& [build, prefix] : jobs) {
    SCOPED_TRACE(prefix);
    s.cancel = true;
    *s.decoded = 0;
    EXPECT_TRUE(std::holds_alternative<bg::Cancelled>(build(s, {0, 2})(s.progress())));
    EXPECT_EQ(*s.decoded, 0) << "cancelled before its photographs are decoded";
    s.cancel = false;
    EXPECT_EQ(failed(build(s, {0, 2, 3})(s.progress())), prefix + "Cannot read shots/day1/cam_c.jpg.");
  }
}

TEST(BenchJobs, PixelRunnersGetThePairedViews) {
  BenchPhotos s;
  std::size_t seen = 0;
  std::vector<bool> present;
  std::string label;
  auto runner = [&](const bench_jobs::PixelRequest& request, const orvane_core::reconstruction::EditedReconstruction&,
                    const edits::DecodedViews& views, const orvane_progress::Progress&) -> bg::Finished {
    seen = views.projected().size();
    present = views.present;
    label = request.recon_label;
    return bg::Unchanged{"ran"};
  };
  const auto done = AppState::find_nearby_tracks_job(s.pixel_input({1}), {"c", 1, {3.0, 4.0}}, runner)(s.progress());
  ASSERT_TRUE(std::holds_alternative<bg::Unchanged>(done));
  EXPECT_EQ(seen, 4u);
  EXPECT_EQ(present, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(label, "c");
  EXPECT_TRUE(std::holds_alternative<bg::Unchanged>(
      AppState::create_track_at_pixel_job(s.pixel_input({}), {"c", 0, {0.0, 0.0}}, runner)(s.progress())));
}

TEST(BenchJobs, DescriptorSearchReadsNoPhotographs) {
  bool ran = false;
  auto search = [&](const cb::EditableTrack&, const orvane_progress::Progress&) -> cb::search::SearchResult {
    ran = true;
    cb::search::SearchError e;
    e.kind = cb::search::SearchError::Kind::NoSuchObservation;
    e.index = 5;
    e.count = 2;
    return std::unexpected(e);
  };
  const auto done = AppState::bench_search_job("t1", cb::EditableTrack{}, search)({});
  EXPECT_TRUE(ran);
  EXPECT_TRUE(failed(done).starts_with("Cannot search t1: ")) << failed(done);
  std::atomic<bool> stop{true};
  EXPECT_TRUE(std::holds_alternative<bg::Cancelled>(
      AppState::bench_search_job("t1", cb::EditableTrack{}, search)(orvane_progress::Progress::create(nullptr, &stop))));
}

// Builders that answer as told, recording what they were handed.
struct FakeBuilders {
  enum class Answer { Built, Cancelled, Failed };
  Answer sift = Answer::Built, clusters = Answer::Built;
  std::shared_ptr<const SiftIndex> built = std::make_shared<const SiftIndex>();
  std::shared_ptr<const SiftIndex> given;
  float sift_scale = 0, cluster_scale = 0;

  bench_jobs::IndexBuilders make() {
    bench_jobs::IndexBuilders b;
    b.sift = [this](const bench_jobs::IndexPlan& plan, const orvane_progress::Progress& p)
        -> std::expected<bench_jobs::SiftIndexBuilt, bench_jobs::BuildStopped> {
      sift_scale = p.scale;
      if (sift == Answer::Cancelled) return std::unexpected(bench_jobs::BuildStopped{true, {}});
      if (sift == Answer::Failed) return std::unexpected(bench_jobs::BuildStopped{false, "The disk is full."});
      return bench_jobs::SiftIndexBuilt{plan.sift_path, 1200, 4, built};
    };
    b.cluster_patches = [this](const bench_jobs::IndexPlan& plan, const std::shared_ptr<const SiftIndex>& index,
                               const orvane_progress::Progress& p)
        -> std::expected<bench_jobs::ClusterPatchesBuilt, bench_jobs::BuildStopped> {
      given = index;
      cluster_scale = p.scale;
      if (clusters == Answer::Cancelled) return std::unexpected(bench_jobs::BuildStopped{true, {}});
      if (clusters == Answer::Failed) return std::unexpected(bench_jobs::BuildStopped{false, "no pair matched"});
      return bench_jobs::ClusterPatchesBuilt{plan.cluster_path, 7, 30};
    };
    return b;
  }
};

TEST(BenchJobs, IndexFileEndings) {
  using A = FakeBuilders::Answer;
  using K = bg::IndexFilesEnd::Kind;
  const std::string sift = "the SIFT index /w/c.kdf with 1200 descriptors of 4 images";
  struct Case {
    bool new_index;
    A sift, clusters;
    std::optional<K> end;  // nothing: the whole job ends cancelled or failed
    std::string sentence;
  };
  const std::vector<Case> cases{
      {true, A::Built, A::Built, K::Done,
       "Built the index files of c: " + sift + ", and the cluster patches /w/c.matches with 7 clusters of 30 members"},
      {false, A::Built, A::Built, K::Done,
       "Built the index files of c: the cluster patches /w/c.matches with 7 clusters of 30 members, from the SIFT "
       "index /w/c.kdf that was already current"},
      {true, A::Built, A::Cancelled, K::Cancelled, ""},
      {true, A::Built, A::Failed, K::Failed, "Built " + sift + ", and could not build the cluster patches: no pair matched"},
      {false, A::Built, A::Failed, K::Failed, "Could not build the cluster patches: no pair matched"},
      {true, A::Cancelled, A::Built, std::nullopt, ""},
      {true, A::Failed, A::Built, std::nullopt, "The disk is full."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    FakeBuilders fake;
    fake.sift = c.sift;
    fake.clusters = c.clusters;
    const auto current = std::make_shared<const SiftIndex>();
    auto done = AppState::build_index_files_job("c", {c.new_index, "/w/c.kdf", "/w/c.matches"}, current, fake.make())({});
    if (!c.end) {
      if (c.sift == A::Cancelled) {
        EXPECT_TRUE(std::holds_alternative<bg::Cancelled>(done));
      } else {
        EXPECT_EQ(failed(done), c.sentence);
      }
      EXPECT_EQ(fake.given, nullptr) << "no cluster build without its index";
      continue;
    }
    const auto* files = std::get_if<bg::IndexFiles>(&done);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->end.kind, *c.end);
    EXPECT_EQ(files->end.sentence, c.sentence);
    // A SIFT index once built stays in the outcome, whatever became of the cluster patches.
    EXPECT_EQ(files->sift_index.has_value(), c.new_index);
    if (c.new_index) {
      EXPECT_EQ(files->sift_index->path, "/w/c.kdf");
    }
    EXPECT_EQ(files->cluster_patches.has_value(), c.clusters == A::Built);
    EXPECT_EQ(fake.given, c.new_index ? fake.built : current);
    EXPECT_FLOAT_EQ(fake.cluster_scale, c.new_index ? 0.875f : 1.0f);
    if (c.new_index) {
      EXPECT_FLOAT_EQ(fake.sift_scale, 0.125f);
    }
  }
}

TEST(BenchJobs, CollectingHelpers) {
  const auto r = testing::four_cameras();
  EXPECT_EQ(bench_jobs::image_names(r),
            (std::vector<std::string>{"img_0.jpg", "shots/day1\\cam_b.jpg", "shots/day1/cam_c.jpg", "img_3.jpg"}));

  const auto demo = orvane_core::reconstruction::demo(10);
  const auto paths = bench_jobs::feature_paths(demo, 1, 99);
  ASSERT_EQ(paths.size(), demo.image_count() - 1) << "the range stops at the last image";
  EXPECT_EQ(paths[0], *demo.sift_path_for_image(1));
  EXPECT_TRUE(bench_jobs::feature_paths(demo, 3, 3).empty());

  cb::EditableTrack track;
  for (std::uint32_t i : {3u, 0u, 2u}) {
    cb::Observation o;
    o.image = i;
    track.observations.push_back(o);
  }
  EXPECT_EQ(bench_jobs::observation_images(track), (std::vector<std::uint32_t>{3, 0, 2}));
  // A cluster-stage track has no patch to see: only its own images are read.
  EXPECT_EQ(bench_jobs::geometry_search_images(track, r), (std::vector<std::uint32_t>{0, 2, 3}));

  using cb::track_at_pixel::CascadeMember;
  std::vector<cb::track_at_pixel::MemberRefusal> refusals(4);
  refusals[0].member = CascadeMember::Sweep;
  refusals[1].member = CascadeMember::Clusters;
  refusals[2].member = CascadeMember::Constellation;
  refusals[3].member = CascadeMember::Transfer;
  EXPECT_EQ(bench_jobs::refused_members(refusals),
            (std::vector<std::string>{"sweep", "clusters", "constellation", "transfer"}));

  std::vector<cb::nearby::SourceReport> sources(3);
  sources[0].source = cb::nearby::NearbySource::Clusters;
  sources[0].skipped = "cluster patches";
  sources[1].source = cb::nearby::NearbySource::Points;
  sources[2].source = cb::nearby::NearbySource::Guided;
  sources[2].skipped = "SIFT index";
  EXPECT_EQ(bench_jobs::missing_sources(sources),
            (std::vector<std::string>{std::string(cb::nearby::name_of(cb::nearby::NearbySource::Clusters)) +
                                          " (no cluster patches)",
                                      std::string(cb::nearby::name_of(cb::nearby::NearbySource::Guided)) +
                                          " (no SIFT index)"}));
}

}  // namespace
}  // namespace vyo_explorer::state
