#include "vyo_explorer/track_view/body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "orvane_core/bench/commit.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"
#include "vyo_explorer/track_view/tile.hpp"

namespace vyo_explorer::track_view::body {
namespace {

namespace cb = orvane_core::bench;
using testing::cluster_track;
using testing::framed_track;

cb::SharedTrack shared_body_track(cb::EditableTrack track) {
  return std::make_shared<const cb::EditableTrack>(std::move(track));
}

TEST(TrackBody, StartsWithTheDefaultBarsAndNothingEntered) {
  const TrackBody body;
  EXPECT_EQ(body.thresholds, (cb::Thresholds{0.7, 0.7, 6.0, 2.5, 3.0, 0.7}));
  EXPECT_TRUE(std::holds_alternative<evaluation::Evaluating>(body.evaluation));
  EXPECT_EQ(body.split_settings.pieces, 2u);
  EXPECT_EQ(body.split_settings.overlap_percent, 0.0);
  EXPECT_TRUE(body.lock);
  EXPECT_FALSE(body.sort_descending);
  EXPECT_EQ(body.sort_column, SortColumn::Image);
  EXPECT_FALSE(body.thresholds_in_use);
  EXPECT_FALSE(body.entered || body.judgements_key || body.commit_key || body.cache_key || body.sift_refusal);
  EXPECT_FALSE(body.track_patch.has_value()) << "the track's patch is not computed yet";
}

// Keys compare labels by content and tracks by the shared value: an equal copy is another track.
TEST(TrackBody, EnteringAnotherTrackValueDropsThePicturesAndKeepsTheTableSettings) {
  TrackBody body;
  const scene::ReconId recon{7};
  const auto first = shared_body_track(framed_track());
  body.enter({"pt", 3, recon, true}, first, evaluation::Current{});
  ASSERT_TRUE(body.cache_key && body.judgements_key);
  EXPECT_EQ(body.judgements.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<evaluation::Current>(body.evaluation));
  body.crops[0] = std::nullopt;
  body.track_patch = std::optional<TextureHandle>{};
  body.sort_descending = true;
  body.lock = false;
  body.split_settings.pieces = 5;

  // The same label naming the same value: pictures stay.
  body.enter({"pt", 3, recon, true}, first, evaluation::Evaluating{});
  EXPECT_EQ(body.crops.size(), 1u);
  EXPECT_TRUE(body.track_patch.has_value());
  EXPECT_TRUE(std::holds_alternative<evaluation::Evaluating>(body.evaluation));

  // New box values rejudge the rows but keep the pictures.
  body.thresholds.min_zncc = 0.95;
  body.enter({"pt", 3, recon, true}, first, evaluation::Current{});
  EXPECT_EQ(body.judgements_key->bars[0], 0.95);
  EXPECT_EQ(body.crops.size(), 1u);

  const std::vector<std::pair<std::string, cb::SharedTrack>> others = {
      {"pt", shared_body_track(*first)},  // an equal copy is a new value
      {"renamed", first},                 // the same value under another label
  };
  for (const auto& [label, track] : others) {
    body.crops[0] = std::nullopt;
    body.track_patch = std::optional<TextureHandle>{};
    body.enter({label, 3, recon, true}, track, evaluation::Current{});
    EXPECT_TRUE(body.crops.empty()) << label;
    EXPECT_FALSE(body.track_patch.has_value()) << label;
    EXPECT_EQ(body.cache_key, (TrackKey{label, track.get()}));
  }
  EXPECT_TRUE(body.sort_descending);
  EXPECT_FALSE(body.lock);
  EXPECT_EQ(body.split_settings.pieces, 5u);
}

TEST(TrackBody, ForgettingAReconstructionKeepsTheEnteredTrackOfAnother) {
  TrackBody body;
  const scene::ReconId shown{1}, other{2};
  body.enter({"pt", std::nullopt, shown, false}, shared_body_track(framed_track()), evaluation::Current{});
  body.crops[0] = std::nullopt;
  body.sift_refusal.emplace(shown, std::nullopt);
  body.row_summaries.emplace_back();
  body.thresholds_in_use = true;

  body.forget_recon(other);
  ASSERT_TRUE(body.entered.has_value());
  EXPECT_EQ(body.entered->reconstruction, shown);
  EXPECT_TRUE(body.crops.empty());
  EXPECT_FALSE(body.cache_key || body.judgements_key || body.commit_key || body.sift_refusal);
  EXPECT_TRUE(body.judgements.empty() && body.row_summaries.empty());
  EXPECT_FALSE(body.thresholds_in_use);

  body.forget_recon(shown);
  EXPECT_FALSE(body.entered.has_value());
}

// Every error of the trial commit disables Commit with its own sentence; the trial runs only when the
// label, the track value or the version changes.
TEST(TrackBody, TheCommitDryRunKeepsEveryRefusalWithItsSentence) {
  document::Version held;
  held.edited.emplace(testing::small_reconstruction());
  document::Version released;

  const auto cluster = shared_body_track(cluster_track(cb::kIdentityShape));
  const auto lonely = shared_body_track(framed_track());
  cb::CommitError too_few;
  too_few.kind = cb::CommitError::Kind::TooFewIn;
  too_few.count = 1;
  struct Case {
    const char* name;
    cb::SharedTrack track;
    const document::Version* version;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"cluster stage", cluster, &held, "the track is at the cluster stage; upgrade it before committing"},
      {"one in observation", lonely, &held, too_few.message()},
      {"released version", lonely, &released,
       "The shown version has been released; step to a held version to commit."},
  };
  for (const Case& c : cases) {
    TrackBody body;
    body.commit_dry_run("pt", c.track, *c.version);
    EXPECT_EQ(body.commit_refusal, std::optional<std::string>(c.refusal)) << c.name;
    // Unchanged key: the stored answer stands.
    body.commit_refusal = "kept";
    body.commit_dry_run("pt", c.track, *c.version);
    EXPECT_EQ(body.commit_refusal, std::optional<std::string>("kept")) << c.name;
    body.commit_dry_run("pt2", c.track, *c.version);
    EXPECT_EQ(body.commit_refusal, std::optional<std::string>(c.refusal)) << c.name;
  }
}

// One drag over many frames: the boxes hold the dragged values while in use, and one request goes out on
// the frame it ends, none when the values end where they started.
TEST(TrackBody, OneDragOfABoxAsksForTheBarsOnceWhenLetGo) {
  TrackBody body;
  const cb::Thresholds track_bars;
  body.thresholds.max_shift_px = 4.0;
  for (int frame = 0; frame < 5; ++frame) {
    EXPECT_EQ(body.settle_boxes(true, false, track_bars), std::nullopt) << frame;
    EXPECT_TRUE(body.thresholds_in_use);
  }
  const auto asked = body.settle_boxes(false, true, track_bars);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->max_shift_px, 4.0);
  EXPECT_FALSE(body.thresholds_in_use);
  EXPECT_EQ(body.settle_boxes(false, false, track_bars), std::nullopt) << "nothing let go";

  body.thresholds = track_bars;
  EXPECT_EQ(body.settle_boxes(false, true, track_bars), std::nullopt) << "back where it started";
  body.thresholds.min_zncc = std::nan("");
  EXPECT_TRUE(body.settle_boxes(false, true, track_bars).has_value()) << "a not-a-number differs";
}

// The patch picture is made once per entered track, under the prefixed label, and only where the track has one.
TEST(TrackBody, TheTrackPatchIsMadeOnceAndNamedAfterTheLabel) {
  for (const auto& track : {shared_body_track(framed_track()), shared_body_track(cluster_track(cb::kIdentityShape))}) {
    TrackBody body;
    MemoryTextures textures;
    body.enter({"pt", std::nullopt, scene::ReconId{1}, true}, track, evaluation::Current{});
    const bool has_picture = patch::track_patch_image(*track).has_value();
    const TextureHandle* made = body.ensure_track_patch(textures, "pt", *track);
    EXPECT_EQ(made != nullptr, has_picture);
    EXPECT_EQ(textures.find("bench_track_patch_pt") != nullptr, has_picture);
    EXPECT_EQ(textures.find("pt"), nullptr);
    ASSERT_TRUE(body.track_patch.has_value());
    // Computed: a later frame asks nothing of the store, even when the picture is gone from it.
    MemoryTextures other;
    EXPECT_EQ(body.ensure_track_patch(other, "pt", *track) != nullptr, has_picture);
    EXPECT_EQ(other.find("bench_track_patch_pt"), nullptr);
  }
}

// A picture whose photograph is not in the cache yet is not ready: nothing is stored, so a later frame
// tries again.
TEST(TrackBody, CropsWaitForTheCachedPhotographAndStoreNothingMeanwhile) {
  state::AppState app;
  app.load_demo(40);
  const scene::ReconId id = app.nodes[0].id;
  const auto label = app.put_point_on_bench(id, 4);
  ASSERT_TRUE(label.has_value());
  const cb::SharedTrack track = app.bench_track(id, *label);
  ASSERT_TRUE(track && !track->observations.empty());
  MemoryTextures textures;
  TrackBody body;
  EXPECT_FALSE(body.drawn_crop(textures, app, *track, 0, false).has_value()) << "no track entered";
  body.enter({*label, 4, id, true}, track, evaluation::Current{});
  for (const bool wide : {false, true}) {
    EXPECT_FALSE(body.drawn_crop(textures, app, *track, track->observations.size(), wide).has_value());
    EXPECT_FALSE(body.drawn_crop(textures, app, *track, 0, wide).has_value()) << "no decoded photograph";
  }
  EXPECT_EQ(body.ensure_crop(textures, app, *track, 0), nullptr);
  EXPECT_EQ(body.ensure_crop_context(textures, app, *track, 0), nullptr);
  EXPECT_TRUE(body.crops.empty() && body.crop_contexts.empty());
}

}  // namespace
}  // namespace vyo_explorer::track_view::body
