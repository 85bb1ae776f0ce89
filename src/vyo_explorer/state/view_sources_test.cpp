#include "vyo_explorer/state/view_sources.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state::edits {
namespace {

namespace fs = std::filesystem;
namespace pc = orvane_core::camera::photograph_cache;
namespace img = orvane_core::camera::image;
using testing::TempDir;
using testing::Viewer;

// A node over four images whose photographs are files in a workspace; the decoder gives each existing
// file an 8 × 6 grey picture and counts its calls, and may cancel the run while it reads.
struct PhotoScene {
  // Declared before the viewer, so it is destroyed after it: the node and its photographs refer to
  // paths in this folder.
  TempDir dir;
  Viewer m;
  ReconId id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_while_reading = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> decoded = std::make_shared<std::atomic<int>>(0);

  // `missing` lists the image indexes that get no file; `renamed_first` replaces the name of image
  // 0 before any file is written.
  explicit PhotoScene(std::vector<std::uint32_t> missing = {}, std::string renamed_first = {}) {
    auto r = testing::four_cameras();
    // One level down, so that a name leading out of the workspace still lands in the scratch folder.
    r.workspace_dir = dir.path / "ws";
    if (!renamed_first.empty()) r.image_table.images[0].name = renamed_first;
    for (std::uint32_t i = 0; i < r.image_count(); ++i) {
      if (std::find(missing.begin(), missing.end(), i) != missing.end()) continue;
      const std::string& name = r.image_table.images[i].name;
      // Such a name gets no file here: joining an absolute path replaces the workspace folder
      // altogether, so the write below would land on the real path.
      if (name.starts_with("/") || name.starts_with("..")) continue;
      const fs::path path = r.workspace_dir / name;
      // An output stream does not create folders, and a name such as shots/day1/cam_c.jpg needs
      // two.
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "pixels";
    }
    // The decoder holds its own shared pointers to the flags and the counter, so they live as long
    // as the cache can call it.
    m.app.photograph_cache = std::make_shared<pc::PhotographCache>(
        std::uint64_t{1} << 30, 6,
        [decoded = decoded, c = cancel, during = cancel_while_reading](const fs::path& p)
            -> std::expected<img::ImageU8, img::ImageDecodeError> {
          // Counted before the file is looked for, so a failed read counts too and a count of 0
          // means the decoder was never reached.
          ++*decoded;
          if (*during) c->store(true);
          if (!fs::exists(p)) return std::unexpected(img::ImageDecodeError{img::ImageDecodeError::Kind::Io, p.string(), ""});
          return img::ImageU8(8, 6, 3, std::vector<std::uint8_t>(8 * 6 * 3, 120));
        });
    // Moves the reconstruction away, so it comes after the loop that reads its names.
    id = m.app.append_node(SceneNode::from_path(dir.path / "ws" / "s.zuvo", std::move(r)));
  }
  // The result is dereferenced unchecked: call this only while the node is loaded.
  ViewSources sources(std::vector<std::uint32_t> wanted) { return *m.app.view_sources_for(id, wanted); }
  // The progress value is given a bare pointer to the flag, so the scene has to outlive it.
  orvane_progress::Progress progress() const { return orvane_progress::Progress::create(nullptr, cancel.get()); }
};

// A failed ASSERT leaves this helper only; the calling test carries on.
void expect_placeholder_view(const DecodedViews& v, std::size_t i) {
  ASSERT_LT(i, v.pyramids.size());
  EXPECT_FALSE(v.present[i]) << "image " << i;
  const auto& p = *v.pyramids[i];
  ASSERT_EQ(p.size(), 1u) << "a 1 × 1 image has one level";
  EXPECT_EQ(p[0].width(), 1u);
  EXPECT_EQ(p[0].height(), 1u);
  ASSERT_EQ(p[0].channels(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(p[0].bytes().begin(), p[0].bytes().end()), std::vector<std::uint8_t>(3, 0));
}

TEST(ViewSources, GatheringCopiesEveryImageAndNamesOnlyTheWantedPhotographs) {
  PhotoScene s;
  const auto& r = s.m.node(s.id).recon();
  // With four images, 0 and 2 get a source, 1 and 3 get none, and 9 must not lengthen any list.
  const auto v = s.sources({2, 0, 9});  // out of range is no photograph
  ASSERT_EQ(v.sources.size(), 4u);
  ASSERT_EQ(v.cameras.size(), 4u);
  ASSERT_EQ(v.poses.size(), 4u);
  ASSERT_TRUE(v.sources[0] && v.sources[2]);
  EXPECT_FALSE(v.sources[1]);
  EXPECT_FALSE(v.sources[3]);
  EXPECT_EQ(v.sources[2]->name, "shots/day1/cam_c.jpg");
  EXPECT_EQ(v.sources[2]->path, s.dir.path / "ws" / "shots/day1/cam_c.jpg");
  EXPECT_EQ(v.cameras[1], r.image_table.cameras[r.image_table.images[1].camera_index]);
  EXPECT_EQ(v.cache, s.m.app.photograph_cache) << "the process-wide cache is shared, not copied";
  const auto centre = r.image_table.images[3].camera_center();
  // A world-to-camera transform sends the camera's own centre to the origin, so all three
  // coordinates should come out as 0.
  const auto at_centre = v.poses[3].transform_point(orvane_core_base::geometry::Vec3{centre[0], centre[1], centre[2]});
  for (double c : at_centre) EXPECT_NEAR(c, 0.0, 1e-9) << "the pose takes the world to the camera";

  // `r` refers into the node, so nothing may read it from here on.
  s.m.app.close_node(s.id);
  EXPECT_EQ(s.m.app.view_sources_for(s.id, {0}).error(), "That reconstruction is no longer loaded.");
}

// A case with a `refusal` expects `decode` to fail with exactly that sentence, and its `present`
// list is not looked at. The other cases expect success and one flag per image.
TEST(ViewSources, DecodeOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> missing;
    std::string renamed_first;
    std::vector<std::uint32_t> wanted;
    bool cancel_before, cancel_while_reading;
    std::optional<std::string> refusal;
    std::vector<bool> present;
  };
  const std::vector<Case> cases{
      {"nothing wanted", {}, "", {}, false, false, std::nullopt, {false, false, false, false}},
      {"two read", {}, "", {3, 1}, false, false, std::nullopt, {false, true, false, true}},
      {"the first unreadable in image order is named", {0, 2}, "", {2, 0}, false, false, "Cannot read img_0.jpg.", {}},
      {"a name with a directory part", {2}, "", {1, 2}, false, false, "Cannot read shots/day1/cam_c.jpg.", {}},
      {"a name leading out of the workspace reads as unreadable", {}, "../outside.jpg", {0}, false, false,
       "Cannot read ../outside.jpg.", {}},
      {"an absolute name likewise", {}, "/etc/hostname", {0}, false, false, "Cannot read /etc/hostname.", {}},
      {"cancelled before", {}, "", {0}, true, false, "Cancelled.", {}},
      {"cancelled while the batch reads", {}, "", {0, 1, 2, 3}, false, true, "Cancelled.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scene for each case, so that no cached photograph, raised flag or count carries over
    // to the next.
    PhotoScene s(c.missing, c.renamed_first);
    if (!c.renamed_first.empty() && c.renamed_first.starts_with("..")) {
      // The file exists just outside the workspace: it must still not be read.
      std::ofstream(s.dir.path / "ws" / c.renamed_first) << "pixels";
    }
    s.cancel->store(c.cancel_before);
    s.cancel_while_reading->store(c.cancel_while_reading);
    auto decoded = ViewSources::decode(s.sources(c.wanted), s.progress());
    if (c.refusal) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.refusal);
      // In the "../outside.jpg" case the file does exist, so a count of 0 shows that the name was
      // refused before the decoder, not that the read failed.
      if (!c.renamed_first.empty()) {
        EXPECT_EQ(*s.decoded, 0) << "no photograph outside the workspace is decoded";
      }
      // There is no value to inspect after a refusal.
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->present, c.present);
    ASSERT_EQ(decoded->cameras.size(), 4u);
    ASSERT_EQ(decoded->poses.size(), 4u);
    const img::ImageU8Pyramid* shared = nullptr;
    for (std::size_t i = 0; i < 4; ++i) {
      if (c.present[i]) {
        EXPECT_EQ((*decoded->pyramids[i])[0].width(), 8u);
        continue;
      }
      expect_placeholder_view(*decoded, i);
      // The first absent image sets the pointer that later ones must equal: in "two read", image 0
      // sets it and image 2 is compared with it.
      if (!shared) shared = decoded->pyramids[i].get();
      EXPECT_EQ(decoded->pyramids[i].get(), shared) << "every absent image shares one placeholder";
    }
    EXPECT_EQ(decoded->projected().size(), 4u);
    const auto photographs = decoded->photographs();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(photographs[i] != nullptr, c.present[i]);
  }
}

TEST(ViewSources, FetchThenViewsKeepsGoingWithoutAnUnreadablePhotograph) {
  PhotoScene s({2});
  auto sources = s.sources({0, 1, 2, 3});
  auto fetched = sources.fetch(s.progress(), true);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Unreadable>((*fetched)[2]));
  // Both arguments are moved from, so `sources` and `fetched` are spent after this call.
  const auto views = ViewSources::into_views(std::move(sources), std::move(*fetched));
  EXPECT_EQ(views.present, (std::vector<bool>{true, true, false, true}));
  expect_placeholder_view(views, 2);

  // Image 0 was already read by the fetch above, yet a raised flag must still end the fetch
  // without a result.
  s.cancel->store(true);
  EXPECT_FALSE(s.sources({0}).fetch(s.progress(), true)) << "a cancelled fetch reads nothing";
}

TEST(ViewSources, PhaseNoteCountsAndCacheFigures) {
  // 3 × 2^29 bytes is 1.5 × 2^30, hence 1.5 GiB.
  EXPECT_EQ(cache_text(std::uint64_t{3} << 29, std::uint64_t{4} << 30), "cache 1.5 of 4.0 GiB");
  EXPECT_EQ(cache_text(0, 0), "cache 0.0 of 0.0 GiB");

  PhotoScene s({3});
  // Returns the note of the first "decode images" phase. An empty string means the phase had no
  // note, while "no phase" means it was not reported at all.
  const auto note_of = [&](bool report_unreadable) {
    progress::Collector collector(true);
    EXPECT_TRUE(s.sources({0, 1, 3}).fetch(collector.progress(s.cancel.get()), report_unreadable));
    for (const auto& d : collector.take())
      if (const auto* p = std::get_if<progress::Phase>(&d); p && p->name == "decode images") return p->note.value_or("");
    return std::string("no phase");
  };
  const auto stats_text = [&] {
    const auto st = s.m.app.photograph_cache->stats();
    return cache_text(st.charged_bytes, st.budget_bytes);
  };
  // The order of these two calls matters: the first reads images 0 and 1 from disk and fails on 3,
  // so the second finds those two in the cache. Without `report_unreadable` the note leaves out
  // the failed one.
  EXPECT_EQ(note_of(true), "2 read from disk, 0 reused from the cache, 1 unreadable, " + stats_text());
  EXPECT_EQ(note_of(false), "0 read from disk, 2 reused from the cache, " + stats_text());

  progress::Collector quiet(false);
  EXPECT_TRUE(s.sources({0}).fetch(quiet.progress(), true));
  for (const auto& d : quiet.take())
    if (const auto* p = std::get_if<progress::Phase>(&d)) {
      EXPECT_FALSE(p->note) << "no notes without the detail switch";
    }
}

}  // namespace
}  // namespace vyo_explorer::state::edits
