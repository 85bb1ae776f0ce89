/*
 * Renders the display bitmaps of a small synthetic scene and compares them with a direct fusion
 * over all its photographs, under ample and tiny budgets, with a reused cache, unusable
 * photographs, absent inputs and a stop request. The photographs on disk start as placeholders:
 * the fixture's cache decodes through a callback that hands out the scene's own pixels and records
 * the path it was asked for. Tests set the fixture's fields before rendering, then read the
 * recorded paths, the phase events and the notes to tell what was decoded, refused or reused.
 */
#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"

namespace orvane_core::patch::display_bitmaps {
namespace {

namespace fs = std::filesystem;
using camera::image::ImageDecodeError;
using camera::image::ImageU8;
using camera::photograph_cache::PhotographCache;

// Owns the scene, the reconstruction made from it and a directory on disk. The scene has to stay
// declared before the reconstruction, whose initialiser reads it. A cache made here calls back
// into the fixture, so the fixture must outlive it; the tests declare the fixture first for that.
struct DisplayFixture {
  test_scene::PlaneScene scene{keypoint_subpixel::test_support::subpixel_scene_options()};
  reconstruction::ZuvoReconstruction r = keypoint_subpixel::test_support::scene_reconstruction(scene, 3);
  fs::path dir;
  std::mutex mutex;
  // Full paths in the order the callback was entered. A photograph decoded twice appears twice,
  // which lets a test count decodes.
  std::vector<std::string> decoded;
  // Bare file names, not paths. The callback reads this set without the mutex, so fill it before
  // rendering starts.
  std::set<std::string> wrong_size;

  DisplayFixture() {
    const char* tmp = std::getenv("ORVANE_TEST_TMP");
    // The object's address in the name keeps fixtures alive at the same time out of each other's
    // directories.
    dir = fs::path(tmp ? tmp : fs::temp_directory_path().string()) /
          ("display_bitmaps_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
    // A single byte is no image header, so the size of such a photograph shows only in the pixels
    // the callback returns.
    for (std::size_t i = 0; i < scene.size(); ++i)
      std::ofstream(dir / ("im" + std::to_string(i) + ".png")) << "x";
    r.workspace_dir = dir;
  }
  ~DisplayFixture() {
    // With an error code, a failed removal is ignored rather than thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The default budget holds the whole scene, so a second rendering from the same cache can reuse
  // all five photographs.
  PhotographCache cache(std::uint64_t budget = 1u << 30) {
    return PhotographCache(
        budget, 3, [this](const fs::path& path) -> std::expected<ImageU8, ImageDecodeError> {
          const std::string name = path.filename().string();
          {
            // Photographs can be decoded on several threads at once, so the shared list is
            // guarded. The lock is released before the pixels are copied.
            const std::lock_guard lock(mutex);
            decoded.push_back(path.string());
          }
          for (std::size_t i = 0; i < scene.size(); ++i)
            if (name == "im" + std::to_string(i) + ".png") {
              if (wrong_size.count(name)) return ImageU8(8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 0));
              return scene.pyramids()[i][0];
            }
          // A name that is not one of the scene's fails like a file that cannot be read.
          return std::unexpected(ImageDecodeError{ImageDecodeError::Kind::Io, path.string(), "missing"});
        });
  }
};

struct PhaseLog {
  std::mutex mutex;
  std::vector<std::string> ends;  // "name: note"
};

// The sink is passed by address and has to outlive the returned Progress. The null second argument
// is the stop flag, so these renderings cannot be cancelled.
orvane_progress::Progress logging(orvane_progress::EventSink& sink) {
  return orvane_progress::Progress::create(&sink, nullptr);
}

TEST(DisplayPatchBitmapsTest, FusesEveryStoredPatchAndNotesTheCache) {
  DisplayFixture f;
  auto cache = f.cache();
  PhaseLog log;
  auto sink = orvane_progress::CallbackSink([&log](orvane_progress::Event e) {
    if (const auto* end = std::get_if<orvane_progress::PhaseEnd>(&e)) {
      const std::lock_guard lock(log.mutex);
      log.ends.push_back(std::string(end->name) + ": " + std::string(end->note.value_or("")));
    }
  });
  const auto first = render_display_patch_bitmaps(f.r, cache, logging(sink));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->points, 3u);
  EXPECT_EQ((*first)->resolution, 24u);
  // The same as fusing with every photograph.
  const auto views = f.scene.views();
  std::vector<std::optional<keypoint_subpixel::ProjectedImage>> all(views.begin(), views.end());
  const auto direct = keypoint_subpixel::fuse_patch_cloud_bitmaps(
      *cloud::PatchCloud::from_stored_frames(f.r), f.r, all, {}, nullptr, orvane_progress::Progress::none());
  EXPECT_EQ(**first, direct.value());
  // The same cache again: the five photographs are reused, which only the phase note shows, and
  // the bitmaps must not change.
  const auto second = render_display_patch_bitmaps(f.r, cache, logging(sink));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(log.ends, (std::vector<std::string>{"decode photographs: 5 of 5 read", "fuse: 3 patches at 24 px",
                                                "decode photographs: 5 of 5 read, 5 reused from the cache",
                                                "fuse: 3 patches at 24 px"}));
  // Without a sink: the same bitmaps.
  const auto quiet = render_display_patch_bitmaps(f.r, cache, orvane_progress::Progress::none());
  EXPECT_EQ(**quiet, **first);
}

TEST(DisplayPatchBitmapsTest, WrongSizesEscapingNamesAndMissingInputsGiveNothing) {
  {
    DisplayFixture f;
    f.wrong_size = {"im1.png"};
    // This name climbs out of the workspace directory, so it must be refused before the callback
    // is asked for it.
    f.r.image_table.images[3].name = "../x.png";
    auto cache = f.cache();
    PhaseLog log;
    auto sink = orvane_progress::CallbackSink([&log](orvane_progress::Event e) {
      if (const auto* end = std::get_if<orvane_progress::PhaseEnd>(&e))
        log.ends.push_back(std::string(end->name) + ": " + std::string(end->note.value_or("")));
    });
    const auto out = render_display_patch_bitmaps(f.r, cache, logging(sink));
    ASSERT_TRUE(out.has_value() && out->has_value());
    ASSERT_FALSE(log.ends.empty());
    // Five images, less the escaping name and the wrong-sized im1.png, leave three.
    EXPECT_EQ(log.ends[0], "decode photographs: 3 of 5 read");
    for (const auto& p : f.decoded) EXPECT_EQ(p.find(".."), std::string::npos) << p;
    // One more than the three read: im1.png had to be decoded before its size could be known,
    // while the escaping name was not.
    EXPECT_EQ(f.decoded.size(), 4u);
  }
  {
    // Every photograph of the wrong size, which only its pixels tell: nothing, no "fuse" phase, and each
    // listed once decoded.
    DisplayFixture f;
    f.wrong_size = {"im0.png", "im1.png", "im2.png", "im3.png", "im4.png"};
    auto cache = f.cache();
    std::vector<std::string> names;
    auto sink = orvane_progress::CallbackSink([&names](orvane_progress::Event e) {
      if (const auto* s = std::get_if<orvane_progress::PhaseStart>(&e)) names.emplace_back(s->name);
    });
    RenderNotes notes;
    const auto out = render_display_patch_bitmaps(f.r, cache, logging(sink), &notes);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(names, std::vector<std::string>{"decode photographs"});
    ASSERT_EQ(notes.wrong_size.size(), 5u);
    // The notes list the photographs in image order, whatever order the decodes finished in.
    for (std::size_t i = 0; i < 5; ++i) {
      const auto& w = notes.wrong_size[i];
      EXPECT_EQ(w.path, f.dir / ("im" + std::to_string(i) + ".png"));
      EXPECT_EQ(std::make_tuple(w.width, w.height, w.camera_width, w.camera_height),
                std::make_tuple(8u, 8u, 160u, 120u));
    }
  }
  {
    // No stored frames, or sift features without inline keypoints: nothing, and no photograph read.
    DisplayFixture f;
    auto cache = f.cache();
    // Both variants are copies, so f.r stays complete for the cancelled rendering further down.
    auto no_frames = f.r;
    no_frames.point_set.patch_u_halfvec_xyz.reset();
    no_frames.point_set.patch_v_halfvec_xyz.reset();
    EXPECT_FALSE(
        render_display_patch_bitmaps(no_frames, cache, orvane_progress::Progress::none())->has_value());
    auto sift = f.r;
    reconstruction::SiftFiles files;
    files.feature_indexes.assign(sift.observation_count(), 0);
    sift.point_set.observation_source = files;
    EXPECT_FALSE(render_display_patch_bitmaps(sift, cache, orvane_progress::Progress::none())->has_value());
    EXPECT_TRUE(f.decoded.empty());
    // Cancelled while decoding.
    const std::atomic<bool> stop{true};
    // The flag is set before the call, so the outcome does not depend on timing. A cancelled
    // rendering fails in the outer expected, whereas the absent inputs above succeed with an empty
    // optional.
    const auto cancelled =
        render_display_patch_bitmaps(f.r, cache, orvane_progress::Progress::create(nullptr, &stop));
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message(), "the operation was cancelled");
  }
}

TEST(DisplayPatchBitmapsTest, PhotographsWhoseHeaderDeclaresAnotherSizeAreNotDecoded) {
  // A readable header of 8 x 8 where the camera wants the scene's size: listed, never decoded, and the
  // other photographs serve as before.
  DisplayFixture f;
  // Replaces the placeholder with a real PNG. The callback would still serve im1.png at the right
  // size, as wrong_size is empty here, so only the header can get it listed.
  ASSERT_TRUE(camera::codecs::write_png(f.dir / "im1.png", ImageU8(8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 0))));
  auto cache = f.cache();
  RenderNotes notes;
  const auto out = render_display_patch_bitmaps(f.r, cache, orvane_progress::Progress::none(), &notes);
  const auto& wrong = notes.wrong_size;
  ASSERT_TRUE(out.has_value() && out->has_value());
  for (const auto& p : f.decoded) EXPECT_NE(fs::path(p).filename(), "im1.png");
  EXPECT_EQ(f.decoded.size(), 4u);
  ASSERT_EQ(wrong.size(), 1u);
  const auto& camera = f.r.image_table.cameras[f.r.image_table.images[1].camera_index];
  EXPECT_EQ(wrong[0].path, f.dir / "im1.png");
  EXPECT_EQ(std::make_tuple(wrong[0].width, wrong[0].height, wrong[0].camera_width, wrong[0].camera_height),
            std::make_tuple(8u, 8u, camera.width, camera.height));
}

TEST(DisplayPatchBitmapsTest, PhotographsAreReadAGroupAtATimeAndPassesGiveTheSameBitmaps) {
  DisplayFixture f;
  const auto views = f.scene.views();
  std::vector<std::optional<keypoint_subpixel::ProjectedImage>> all(views.begin(), views.end());
  const auto direct = keypoint_subpixel::fuse_patch_cloud_bitmaps(
      *cloud::PatchCloud::from_stored_frames(f.r), f.r, all, {}, nullptr, orvane_progress::Progress::none());
  // 160 × 120 × 4 = 76800 bytes for one photograph, so the budget of two below is 153600.
  const std::uint64_t photograph = std::uint64_t{160} * 120 * 4;
  // (photographs held together, shares per pass) -> (most alive at once, passes, decodes)
  const std::vector<std::tuple<RenderLimits, std::size_t, std::size_t, std::size_t>> cases = {
      {RenderLimits{}, 5, 1, 5},
      {RenderLimits{0, RenderLimits{}.shares_bytes}, 1, 1, 5},
      {RenderLimits{2 * photograph, RenderLimits{}.shares_bytes}, 2, 1, 5},
      {RenderLimits{0, 0}, 1, 3, 15},  // one patch a pass: every pass reads the five photographs again
  };
  // The fixture is shared by the cases, so its list is cleared and the cache made anew each time.
  // A budget of 0 still lets one photograph, or one patch, through: with both at 0, three patches
  // take three passes and 3 × 5 = 15 decodes. The bitmaps must equal the direct fusion in every
  // case.
  for (const auto& [limits, alive, passes, decodes] : cases) {
    f.decoded.clear();
    auto cache = f.cache(0);  // keeps nothing: a photograph lives while the renderer holds it
    RenderNotes notes;
    const auto out =
        render_display_patch_bitmaps(f.r, cache, orvane_progress::Progress::none(), &notes, limits);
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ(**out, direct.value());
    EXPECT_EQ(notes.most_photographs_alive, alive);
    EXPECT_EQ(notes.passes, passes);
    EXPECT_EQ(f.decoded.size(), decodes);
  }
}

}  // namespace
}  // namespace orvane_core::patch::display_bitmaps
