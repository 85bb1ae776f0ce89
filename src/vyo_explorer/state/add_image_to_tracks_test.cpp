/*
 * Checks adding an image to tracks at three levels: the sentence worded from a report, the
 * options, and the whole edit from its start to the row it lands. The sentence tests make reports
 * by hand, while the edit tests run on a temporary workspace with real files. Reading the rows of
 * the log also empties them, so set-up rows are read away before a comparison, and a started job
 * must be landed before its outcome can be checked.
 */
#include "vyo_explorer/state/add_image_to_tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::state {
namespace {

namespace ai = orvane_core::edit::add_image_to_tracks;
namespace bg = background;
namespace rc = orvane_core::reconstruction;
using testing::Rows;
using testing::TempDir;
using testing::Viewer;

// Turns a list of outcomes into a report, one candidate per entry with the entry's position as its
// point. An empty entry is an acceptance and adds 1 to the count: {NoPeak, nullopt} gives two
// candidates and one accepted.
ai::AddImageToTracksReport report_of(std::vector<std::optional<ai::Refusal>> outcomes) {
  ai::AddImageToTracksReport r;
  for (std::uint32_t i = 0; i < outcomes.size(); ++i) {
    ai::CandidateReport c;
    c.point = i;
    c.refusal = outcomes[i];
    r.accepted += !outcomes[i].has_value();
    r.candidates.push_back(std::move(c));
  }
  return r;
}

TEST(AddImageToTracks, OutcomeText) {
  using R = ai::Refusal;
  struct Case {
    std::vector<std::optional<R>> outcomes;
    std::string text;
  };
  // In the third case two of seven outcomes are empty, which leaves 5 refused. Below bar and no
  // peak both occur twice, and below bar is listed first because it occurs first.
  const std::vector<Case> cases{
      {{}, "Added cam_b.jpg to 0 tracks (0 candidates refused)"},
      {{std::nullopt, std::nullopt}, "Added cam_b.jpg to 2 tracks (0 candidates refused)"},
      {{R::BelowBar, R::NoPeak, R::NoPeak, std::nullopt, R::BelowBar, R::Grazing, std::nullopt},
       "Added cam_b.jpg to 2 tracks (5 candidates refused: 2 below bar, 2 no peak, 1 grazing)"},
      // Ties keep the order the report gives, which is that of first occurrence.
      {{R::NoPeak, R::BelowBar, R::BelowBar, R::NoPeak},
       "Added cam_b.jpg to 0 tracks (4 candidates refused: 2 no peak, 2 below bar)"},
      {{R::Grazing, R::TooFar, R::TooFar, R::TooFar}, "Added cam_b.jpg to 0 tracks (4 candidates refused: 3 too far, 1 grazing)"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_image_to_tracks::outcome_text("cam_b.jpg", report_of(c.outcomes)), c.text);

  // Position k in this list is the enum value k, so the words must follow the order in which the
  // refusals are declared. A refusal added in the middle shifts all later words, and one added at
  // the end is not checked until it is listed here.
  const std::vector<std::string> words{"no patch",  "not in frame", "grazing",     "back facing", "too few references",
                                       "unlocalizable", "no peak",  "peak at edge", "unscorable", "below floor",
                                       "below bar", "too far",      "shared keypoint"};
  for (std::size_t k = 0; k < words.size(); ++k)
    EXPECT_EQ(add_image_to_tracks::outcome_text("x", report_of({static_cast<R>(k)})),
              "Added x to 0 tracks (1 candidates refused: 1 " + words[k] + ")");
}

TEST(AddImageToTracks, ViewerOptionsAreThePythonDefaults) {
  const auto o = add_image_to_tracks::viewer_options();
  const auto* rule = std::get_if<ai::PooledOrTrack>(&o.rule);
  // Stops the test if the rule holds another alternative, as the pointer would be null in the
  // checks that follow.
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->pooled, ai::BasisStatistic::median_minus_mad(3.0));
  EXPECT_EQ(rule->track, ai::BasisStatistic::fraction_of_median(0.9));
  EXPECT_EQ(rule->pair_statistic, ai::PairStatistic::Mean);
  EXPECT_EQ(rule->pair_factor, 0.9);
  EXPECT_EQ(o.min_zncc, 0.5);
  // Wrapping the expected gate compares the chosen alternative and its two numbers in one step.
  EXPECT_EQ(o.position_gate, ai::PositionGate(ai::position_gate::ImageMad{3.0, 1.0}));
  EXPECT_EQ(o.template_, ai::PatchTemplate::Rendered);
  EXPECT_TRUE(o.require_facing && o.subpixel && !o.ascend_on_edge);
  EXPECT_EQ(o.min_keypoint_separation_px, 1.0);
  EXPECT_EQ(o.localize.search, 6.0);
  EXPECT_EQ(o.localize.max_member_zncc_self_similarity_radius, 2.5);
  EXPECT_EQ(o.localize.min_grazing_cos, 0.1);
  EXPECT_EQ(o.localize.resolution, 24u);
}

// Node c: four cameras with patch frames in a workspace holding the photographs of images 0 and 1;
// image 3 carries no pose. a and b are the demo nodes (.sift observations).
struct AddImageScene {
  // Declared before the viewer, so it is destroyed after it: the workspace stays on disk as long
  // as the application is alive.
  TempDir dir;
  Viewer m;
  ReconId c;
  // Null until occupy is called, so the tests also use it to tell whether a blocking job is
  // waiting for release.
  std::shared_ptr<std::atomic<bool>> gate;

  // Without pictures, image 3 loses its pose and images 0 and 1 get placeholder text files. With
  // pictures, all four images stay posed and get real JPEG files. Without frames the points carry
  // no patch frame, which one refusal needs.
  explicit AddImageScene(bool frames = true, bool pictures = false) {
    auto r = testing::four_cameras();
    r.workspace_dir = dir.path;
    if (frames) testing::add_patch_frames(r);
    // A NaN as the first quaternion component marks the image as having no pose.
    if (!pictures) r.image_table.images[3].quaternion_wxyz[0] = std::nan("");
    const auto& camera = r.image_table.cameras[0];
    for (std::uint32_t i : pictures ? std::vector<std::uint32_t>{0, 1, 2, 3} : std::vector<std::uint32_t>{0, 1}) {
      const auto path = dir.path / r.image_table.images[i].name;
      // Image names can hold a directory part, which has to exist before the file is written.
      std::filesystem::create_directories(path.parent_path());
      if (!pictures) {
        // Enough for the start check, which asks only for a regular file; the decoding on the
        // worker is what it fails.
        std::ofstream(path) << "not really a photograph";
        continue;
      }
      std::vector<std::uint8_t> bytes(std::size_t{camera.width} * camera.height * 3);
      // Takes bits 24 to 31 of the product, which gives the same scattered bytes in each run: the
      // first three are 0, 158 and 60. A flat picture would offer no texture to match.
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>((k * 2654435761u) >> 24);
      // An EXPECT and not an ASSERT, because a fatal check returns from the function and cannot be
      // used in a constructor.
      EXPECT_TRUE(orvane_core::camera::codecs::write_jpeg(
          path, orvane_core::camera::image::ImageU8(camera.width, camera.height, 3, std::move(bytes)), 90));
    }
    c = m.app.append_node(SceneNode::from_path(dir.path / "c.zuvo", std::move(r)));
    // Discards the rows logged while the scene was set up.
    m.rows();
  }
  // Puts a blocking job in the slot for the given node; it keeps running until the gate is set to
  // true.
  void occupy(ReconId id) { gate = testing::occupy_slot(m.app, id); }
};

TEST(AddImageToTracks, StartChecksInOrder) {
  const std::string not_posed =
      "This image is not posed, so no point can be projected into it. Resect Image gives it a pose.";
  const std::string no_photograph =
      "This image's photograph is not where the reconstruction says it is, and the image's pixels are what a point "
      "is looked for in.";
  enum class Setup { None, Closed, BusySame, BusyOther, NoFrames, Demo, NoPoints };
  struct Case {
    const char* what;
    Setup setup;
    std::uint32_t image;
    std::string sentence;
  };
  // Some cases would meet several refusals at once, and the expected sentence shows which check
  // comes first. Image 4 is one past the last of four images.
  const std::vector<Case> cases{
      {"closed", Setup::Closed, 0, "That reconstruction is no longer loaded."},
      {"past the images, not wrapped", Setup::None, 4, "c has no image 4."},
      {"unposed comes before the busy check", Setup::BusySame, 3, "Add img_3.jpg to tracks in c refused: " + not_posed},
      {"busy", Setup::BusySame, 0, "Add img_0.jpg to tracks in c refused: c is busy: Fit track is still running."},
      {"every point deleted", Setup::NoPoints, 0,
       "Add img_0.jpg to tracks in c refused: This reconstruction has no points, so there are no tracks to add the "
       "image to."},
      {"no patch frames", Setup::NoFrames, 0,
       "Add img_0.jpg to tracks in c refused: This reconstruction's points carry no patch frame, and a point's patch "
       "is what is looked for in the image."},
      {".sift observations", Setup::Demo, 0,
       "Add image_000.jpg to tracks in a refused: This reconstruction's observations are .sift feature indexes, and an "
       "added observation has no feature to name. Convert it to embedded patches first."},
      {"photograph missing, short name after a slash", Setup::None, 2,
       "Add cam_c.jpg to tracks in c refused: " + no_photograph},
      {"another operation elsewhere", Setup::BusyOther, 1, "Fit track is still running on b."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case has its own scene, so a closed node or deleted points do not carry over to the
    // next.
    AddImageScene s(k.setup != Setup::NoFrames);
    ReconId target = k.setup == Setup::Demo ? s.m.a : s.c;
    if (k.setup == Setup::Closed) {
      s.m.app.close_node(s.c);
      s.m.rows();
    }
    if (k.setup == Setup::NoPoints) {
      // Deleting does not renumber the remaining points, so counting up from 0 to 24 reaches each
      // of them once.
      for (std::uint32_t p = 0; p < 25; ++p) ASSERT_EQ(s.m.app.delete_point(s.c, p), std::nullopt);
      s.m.rows();
    }
    if (k.setup == Setup::BusySame) s.occupy(s.c);
    if (k.setup == Setup::BusyOther) s.occupy(s.m.b);
    EXPECT_EQ(s.m.app.start_add_image_to_tracks(target, k.image), k.sentence);
    // The sentence is returned and logged as one failed row, with the same words.
    EXPECT_EQ(s.m.rows(), Rows{"failed edit: " + k.sentence});
    // The blocking job must still be the one in the slot. It is then released and landed before
    // the scene goes away.
    if (s.gate) {
      EXPECT_EQ(s.m.app.background_task->operation.name, "Fit track");
      s.gate->store(true);
      s.m.land();
    } else {
      EXPECT_FALSE(s.m.app.background_task);
    }
  }
}

TEST(AddImageToTracks, StartedJobRunsUnderItsNameAndLandsOneRow) {
  AddImageScene s;
  // Image 1's name has a backslash before its last piece.
  ASSERT_EQ(s.m.app.start_add_image_to_tracks(s.c, 1), std::nullopt);
  // Starting is silent; the one row comes when the job lands.
  EXPECT_TRUE(s.m.rows().empty());
  ASSERT_TRUE(s.m.app.background_task);
  EXPECT_EQ(s.m.app.background_task->operation.name, "Add image to tracks");
  s.m.land();
  const auto rows = s.m.rows();
  ASSERT_EQ(rows.size(), 1u);
  // Its photograph is no picture, so the operation refuses on the worker; the sentence names it by its last piece.
  EXPECT_EQ(rows[0], "failed edit: Add cam_b.jpg to tracks in c refused: image 1's own photograph was not supplied");
  // A refusal on the worker leaves the history with its single first version.
  EXPECT_EQ(s.m.node(s.c).history.versions.size(), 1u);
}

TEST(AddImageToTracks, NoCandidateLandsUnchanged) {
  // Every image already observes every point, so there is nothing to add.
  AddImageScene s(true, true);
  ASSERT_EQ(s.m.app.start_add_image_to_tracks(s.c, 1), std::nullopt);
  s.m.land();
  // Nothing added is not a failure: the row has no failed mark, unlike a refusal.
  EXPECT_EQ(s.m.rows(), Rows{"edit: Added cam_b.jpg to 0 tracks (0 candidates refused)"});
  EXPECT_EQ(s.m.node(s.c).history.versions.size(), 1u) << "no version for nothing added";
}

}  // namespace
}  // namespace vyo_explorer::state
