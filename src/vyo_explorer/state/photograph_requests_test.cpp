/*
 * Runs the photograph requests against real files in a temporary workspace and decoders that count
 * their calls, then checks the Action Log rows of setting changes. The fixture's counters and gate
 * are atomics shared with the loading jobs, so a test can hold a decode open, count decodes and
 * wait for a repaint. A queued load takes several requests to show: the first answers Loading, and
 * a later one finds the result in the cache. The settings test compares two snapshots and needs no
 * photograph.
 */
#include "vyo_explorer/state/photograph_requests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
namespace pr = photograph_requests;
using orvane_core::camera::image::ImageU8;
using testing::Rows;
using testing::TempDir;
using testing::Viewer;

// A reconstruction whose image files exist in a temporary workspace, read by a counting, gated decoder.
struct Photos {
  TempDir dir;
  rc::ZuvoReconstruction r = rc::demo(12);
  // The decoder and the repaint callback hold their own shared pointers to these atomics, so a job
  // on a pool thread can use them even after the fixture is gone.
  std::shared_ptr<std::atomic<int>> decodes = std::make_shared<std::atomic<int>>(0);
  // Open by default; storing false makes each decode of `cache()` wait until the gate is opened
  // again.
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  // Copies `repaints`, so it must stay declared after it: member initialisers run in declaration
  // order.
  background::RepaintRequest repaint =
      std::make_shared<const std::function<void()>>([n = repaints] { ++*n; });
  std::shared_ptr<pr::PhotographRequests> requests = std::make_shared<pr::PhotographRequests>();

  Photos() {
    r.workspace_dir = dir.path;
    // The decoders here never parse the contents, so any text will do for a picture.
    for (const auto& im : r.image_table.images) std::ofstream(dir.path / im.name) << "pixels";
  }
  // A budget of 0 gives a cache that keeps no photographs. The decoder captures the atomics by
  // value instead of `this`, so it does not depend on the fixture's lifetime.
  std::shared_ptr<pr::PhotographCache> cache(std::uint64_t budget) {
    return std::make_shared<pr::PhotographCache>(
        budget, 2, [d = decodes, g = gate](const std::filesystem::path&) -> std::expected<ImageU8, orvane_core::camera::image::ImageDecodeError> {
          // Counted before the wait, so a decode held at the gate already shows in `decodes`.
          ++*d;
          while (!g->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // 4 × 4 pixels with 3 channels need exactly 48 bytes.
          return ImageU8(4, 4, 3, std::vector<std::uint8_t>(48, 7));
        });
  }
};

TEST(PhotographRequests, OneJobPerPhotographAcrossFrames) {
  Photos p;
  auto cache = p.cache(std::uint64_t{1} << 30);
  // Closed before the first request; otherwise the job could finish between two frames and one of
  // them would show Ready.
  p.gate->store(false);
  for (int frame = 0; frame < 5; ++frame)
    EXPECT_EQ(pr::display_photograph(cache, p.requests, p.r, 1, p.repaint).kind, pr::Displayed::Kind::Loading);
  const auto path = p.dir.path / p.r.image_table.images[1].name;
  EXPECT_TRUE(p.requests->contains(path));
  EXPECT_EQ(pr::display_photograph(cache, p.requests, p.r, 1, p.repaint).kind, pr::Displayed::Kind::Loading);
  p.gate->store(true);
  // The deadline turns a repaint that never comes into a failed expectation instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.repaints->load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(p.repaints->load(), 1) << "the job asks for a frame when it is done";
  // Checked straight after the repaint, so the job must take its path out of `in_flight` before it
  // asks for the frame.
  EXPECT_FALSE(p.requests->contains(path));
  const auto ready = pr::display_photograph(cache, p.requests, p.r, 1, p.repaint);
  EXPECT_EQ(ready.kind, pr::Displayed::Kind::Ready);
  EXPECT_TRUE(ready.pyramid);
  // Seven requests were made, five in the loop, one while the job was held and one after it, yet
  // the file was decoded once.
  EXPECT_EQ(p.decodes->load(), 1);
  EXPECT_EQ(peek_full_res_pyramid(*cache, p.r, 1), ready.pyramid);
}

TEST(PhotographRequests, UnsafeNamesAndMissingImagesAreUnavailable) {
  Photos p;
  auto cache = p.cache(std::uint64_t{1} << 30);
  p.r.image_table.images[0].name = "../outside.jpg";
  // This file exists, so a refusal of the first image comes from its name and not from a missing
  // file.
  std::ofstream(p.dir.path.parent_path() / "outside.jpg") << "pixels";
  // An absolute name is refused even though it points inside the workspace.
  p.r.image_table.images[1].name = (p.dir.path / "absolute.jpg").string();
  p.r.image_table.images[2].name = "";
  for (std::uint32_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(pr::display_photograph(cache, p.requests, p.r, i, p.repaint).kind, pr::Displayed::Kind::Unavailable) << i;
    EXPECT_EQ(peek_full_res_pyramid(*cache, p.r, i), nullptr);
  }
  // One past the last valid index.
  const auto past = static_cast<std::uint32_t>(p.r.image_count());
  EXPECT_EQ(pr::display_photograph(cache, p.requests, p.r, past, p.repaint).kind, pr::Displayed::Kind::Unavailable);
  EXPECT_EQ(peek_full_res_pyramid(*cache, p.r, past), nullptr);
  EXPECT_EQ(p.decodes->load(), 0) << "no file was opened";
  EXPECT_TRUE(p.requests->in_flight.empty());
  // It lies beside the temporary workspace, not in it, so the test removes it itself.
  std::filesystem::remove(p.dir.path.parent_path() / "outside.jpg");
}

TEST(PhotographRequests, WithoutABudgetThePhotographLoadsAtOnce) {
  Photos p;
  auto cache = p.cache(0);
  // The first call must already bring the photograph: the decode happens before it returns, with
  // no job in flight and no repaint.
  const auto shown = pr::display_photograph(cache, p.requests, p.r, 3, p.repaint);
  EXPECT_EQ(shown.kind, pr::Displayed::Kind::Ready);
  EXPECT_EQ(p.decodes->load(), 1);
  EXPECT_EQ(p.repaints->load(), 0);
  EXPECT_TRUE(p.requests->in_flight.empty());
}

// A decoder that reads a file as a 4 × 4 picture when it exists and `refuse` is off, and otherwise fails
// as the image reader does.
orvane_core::camera::photograph_cache::Decoder fussy_decoder(std::shared_ptr<std::atomic<bool>> refuse, std::shared_ptr<std::atomic<int>> decodes) {
  return [refuse, decodes](const std::filesystem::path& path)
             -> std::expected<ImageU8, orvane_core::camera::image::ImageDecodeError> {
    // Failed attempts count too, which lets the tests tell a remembered failure from a new
    // reading.
    ++*decodes;
    using E = orvane_core::camera::image::ImageDecodeError;
    // Tested before `refuse`, so a missing file is an Io failure whatever the switch says.
    if (!std::filesystem::exists(path)) return std::unexpected(E{E::Kind::Io, path.string(), "No such file or directory"});
    if (refuse->load()) return std::unexpected(E{E::Kind::Decode, path.string(), "not a picture"});
    return ImageU8(4, 4, 3, std::vector<std::uint8_t>(48, 7));
  };
}

// Asks for the photograph frame after frame, as the panel does, until it is no longer loading.
pr::Displayed settled(const std::shared_ptr<pr::PhotographCache>& cache, Photos& p, std::uint32_t image) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto shown = pr::display_photograph(cache, p.requests, p.r, image, p.repaint);
    // Past the deadline the Loading answer itself is returned, and the caller's expectation on
    // kind or reason fails.
    if (shown.kind != pr::Displayed::Kind::Loading || std::chrono::steady_clock::now() > deadline) return shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(PhotographRequests, AFailedPhotographSaysWhyAndIsReadAgainOnceItsFileAppears) {
  // Runs once with a cache that keeps photographs and once with one that keeps none; the reason
  // and the recovery must be the same.
  for (const std::uint64_t budget : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
    SCOPED_TRACE(budget);
    Photos p;
    const auto path = p.dir.path / p.r.image_table.images[2].name;
    // The fixture created this file, so it has to go before the first request.
    std::filesystem::remove(path);
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    auto cache = std::make_shared<pr::PhotographCache>(budget, 2, fussy_decoder(refuse, p.decodes));
    const auto missing = settled(cache, p, 2);
    EXPECT_EQ(missing.kind, pr::Displayed::Kind::Unavailable);
    EXPECT_EQ(missing.reason, "cannot read " + path.string() + ": No such file or directory");
    const int after_failure = p.decodes->load();
    // While the file stays away the failure stands, and a kept cache reads nothing again.
    EXPECT_EQ(settled(cache, p, 2).reason, missing.reason);
    // Without a budget the requests may decode again, so the count is only fixed for the kept
    // cache.
    if (budget > 0) {
      EXPECT_EQ(p.decodes->load(), after_failure);
    }
    // The file's appearance alone must end the failure; nothing calls
    // `forget_unreadable_photograph` here.
    std::ofstream(path) << "pixels";
    EXPECT_EQ(settled(cache, p, 2).kind, pr::Displayed::Kind::Ready);
  }
}

TEST(PhotographRequests, ChoosingTheImageAgainReadsAnUnreadablePhotographAgain) {
  Photos p;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto cache = std::make_shared<pr::PhotographCache>(std::uint64_t{1} << 30, 2, fussy_decoder(refuse, p.decodes));
  const auto path = p.dir.path / p.r.image_table.images[5].name;
  EXPECT_EQ(settled(cache, p, 5).reason, "cannot decode " + path.string() + ": not a picture");
  refuse->store(false);
  // The file did not change, so only forgetting the failure makes the cache read it again.
  EXPECT_EQ(settled(cache, p, 5).kind, pr::Displayed::Kind::Unavailable);
  forget_unreadable_photograph(*cache, p.r, 5);
  EXPECT_EQ(settled(cache, p, 5).kind, pr::Displayed::Kind::Ready);
  // A photograph that was read is kept.
  const int decodes = p.decodes->load();
  // Forgetting touches failures only: after a successful reading the decode count stays where it
  // was.
  forget_unreadable_photograph(*cache, p.r, 5);
  EXPECT_EQ(settled(cache, p, 5).kind, pr::Displayed::Kind::Ready);
  EXPECT_EQ(p.decodes->load(), decodes);
}

TEST(ImageDetailChanges, OneFoldingRowPerChangedSetting) {
  Viewer m;
  ImageDetailSettings before;
  ImageDetailSettings after = before;
  after.overlay_mode = OverlayMode::None;
  after.max_features = 500;
  // `max_px` stays absent, yet the row reads 2.0–50.0 px; 50 is the default of
  // `remembered_max_px`.
  after.feature_size_px.min_px = 2.0f;
  after.tracked_only = false;
  after.intrinsics.enabled = false;
  after.intrinsics.axes = false;
  after.intrinsics.rings = true;
  after.intrinsics.distortion = false;
  after.intrinsics.distortion_scale = 2.0f;
  after.intrinsics.grid_cols = 8;
  record_image_detail_changes(m.app.action_log, before, after);
  EXPECT_EQ(m.rows(), (Rows{"display: Overlay None", "display: Max features 500", "display: Feature size 2.0–50.0 px",
                            "display: Tracked only off", "display: Intrinsics off", "display: Intrinsics axes off",
                            "display: Intrinsics rings on", "display: Intrinsics distortion off",
                            "display: Distortion scale 2×", "display: Grid density 8"}));
  EXPECT_EQ(m.last_row().key, "Grid density");

  // With the snapshots swapped, the settings that become absent are worded as "all", "filter off"
  // and "auto" instead of a number.
  record_image_detail_changes(m.app.action_log, after, before);
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], "display: Overlay Features");
  EXPECT_EQ(rows[1], "display: Max features all");
  EXPECT_EQ(rows[2], "display: Feature size filter off");
  EXPECT_EQ(rows[8], "display: Distortion scale auto");

  // Equal snapshots write no row.
  record_image_detail_changes(m.app.action_log, before, before);
  EXPECT_EQ(m.rows(), Rows{});
}

}  // namespace
}  // namespace vyo_explorer::state
