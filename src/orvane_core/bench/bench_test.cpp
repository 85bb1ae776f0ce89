/*
 * Checks the bench's value semantics and the track behaviour it leans on. Benches are built by
 * chaining put calls on temporaries, and `b` changes only where a result is assigned back to it.
 * The bench tests follow labels, IDs and refusal sentences through those results, then delete an
 * image and compare old and new benches by ID and by track pointer. The last two tests look at
 * single tracks and observations without a bench.
 */
#include "orvane_core/bench/bench.hpp"

#include <gtest/gtest.h>

namespace orvane_core::bench {
namespace {

// One In observation per image, in the order given, seeded at (image, 1), so an observation's
// index is its place in the argument list.
EditableTrack cluster_track(std::vector<std::uint32_t> images) {
  EditableTrack t;
  for (std::uint32_t image : images) {
    Observation o;
    o.image = image;
    o.verdict = Verdict::In;
    o.cluster = ClusterMeasurement::seed({double(image), 1.0}, kIdentityShape);
    t.observations.push_back(o);
  }
  return t;
}

TEST(Bench, PutMintsLabelsAndFreesThemOnDiscard) {
  Bench b;
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) {
    auto [next, label] = b.put("a", cluster_track({0}));
    b = next;
    taken.push_back(label);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "a (2)", "a (3)"}));
  b = *b.discard("a (2)");
  EXPECT_EQ(b.labels(), (std::vector<std::string>{"a", "a (3)"}));
  // This result's bench is dropped, so the next put still sees only "a" and "a (3)".
  EXPECT_EQ(b.put("a", cluster_track({0})).second, "a (2)");
  // A put of a taken minted label mints on top of it.
  EXPECT_EQ(b.put("a (3)", cluster_track({0})).second, "a (3) (2)");
}

TEST(Bench, IdsAreFreshPerPutAndKeptByRenameAndReplace) {
  Bench b = Bench{}.put("wall", cluster_track({0})).first;
  const ItemId id = *b.id("wall");
  b = *b.rename("wall", " wall 2 ");
  EXPECT_EQ(b.id(" wall 2 "), id);  // stored untrimmed
  b = *b.replace(" wall 2 ", cluster_track({1, 2}));
  EXPECT_EQ(b.id(" wall 2 "), id);
  EXPECT_EQ(b.get(" wall 2 ")->observations.size(), 2u);
  EXPECT_EQ(b.label_of(id), " wall 2 ");
  // Reusing the label does not revive the identity: the counter has moved on, so the new ID is
  // larger.
  const Bench again = b.discard(" wall 2 ")->put(" wall 2 ", cluster_track({0})).first;
  EXPECT_GT(*again.id(" wall 2 "), id);
  EXPECT_EQ(b.rename(" wall 2 ", " wall 2 ")->labels(), b.labels());
}

TEST(Bench, RefusalsCarryTheirSentences) {
  const Bench b = Bench{}.put("a", cluster_track({0})).first.put("b", cluster_track({0})).first;
  struct Case {
    std::string from, to, message;
  };
  // The first case breaks two rules and pins their order: the missing item is reported before the
  // bad label. The NUL is appended as a std::string because a plain literal would be cut at it.
  // The bytes C2 85 must be decoded together to be shown as U+0085.
  const std::vector<Case> cases{
      {"x", "\t", "nothing on the bench is called `x`"},
      {"a", "   ", "an item needs a label with something in it"},
      {"a", "\u3000", "an item needs a label with something in it"},
      {"a", "tab\there", "a label cannot hold a control character, and this one holds '\\t'"},
      {"a", "esc\x1b", "a label cannot hold a control character, and this one holds '\\u{1b}'"},
      {"a", "nul" + std::string(1, '\0'), "a label cannot hold a control character, and this one holds '\\0'"},
      {"a", "c1\xc2\x85", "a label cannot hold a control character, and this one holds '\\u{85}'"},
      {"a", "b", "something on the bench is already called `b`"},
  };
  for (const Case& c : cases) {
    auto r = b.rename(c.from, c.to);
    // Stops the test on an unexpected success, since calling error() on an expected that holds a
    // value is undefined.
    ASSERT_FALSE(r.has_value()) << c.to;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(b.replace("q", cluster_track({0})).error().message(), "nothing on the bench is called `q`");
  EXPECT_EQ(b.discard("q").error().message(), "nothing on the bench is called `q`");
}

TEST(Bench, DeleteImageMapsAndRemoves) {
  Bench b = Bench{}.put("early", cluster_track({0, 1})).first;
  b = b.put("one", cluster_track({3})).first;
  b = b.put("mixed", cluster_track({1, 3, 5})).first;
  {
    // Tracks on the bench are const, so an edit works on a copy and goes back through replace,
    // which keeps the ID used below.
    EditableTrack t = *b.get("mixed");
    // Index 1 is the observation in image 3, the one about to be deleted.
    t.cluster_stage()->reference = 1;
    t.cluster_stage()->cut_template = ClusterTemplate{2, 1, {0, 0, 0, 0}};
    b = *b.replace("mixed", std::move(t));
  }
  const SharedTrack early = b.get("early");
  const ImageDeletion d = b.delete_image(3);
  EXPECT_EQ(d.bench.labels(), (std::vector<std::string>{"early", "mixed"}));
  EXPECT_EQ(d.removed, (std::vector<std::string>{"one"}));
  // One observation from "mixed" and one from "one", although "one" itself is gone.
  EXPECT_EQ(d.deleted_count, 2u);
  EXPECT_EQ(d.bench.get("early"), early);  // shared, not copied
  EXPECT_EQ(d.observation_map(*b.id("early")), nullptr);
  const auto* map = d.observation_map(*b.id("mixed"));
  ASSERT_NE(map, nullptr);
  // Old index 1 has no successor, and old index 2 moves down to 1.
  EXPECT_EQ(*map, (std::vector<std::optional<std::size_t>>{0, std::nullopt, 1}));
  const EditableTrack& mixed = *d.bench.get("mixed");
  // Deleting image 3 renumbers the images after it, so 5 becomes 4.
  EXPECT_EQ(mixed.observations[1].image, 4u);
  // With its observation gone the reference falls back to index 0, and the cut template is
  // dropped.
  EXPECT_EQ(mixed.cluster_stage()->reference, 0u);
  EXPECT_FALSE(mixed.cluster_stage()->cut_template);

  // The tracks reach no further than image 5, so nothing is deleted or renumbered and the pointers
  // stay shared.
  const ImageDeletion none = b.delete_image(9);
  EXPECT_TRUE(none.maps.empty());
  EXPECT_EQ(none.bench.get("mixed"), b.get("mixed"));
}

// Walks up the precedence of site(): the seed, then a cluster position, then a track keypoint. A
// TrackMeasurement without a keypoint does not hide the cluster's position.
TEST(Track, SiteAndRepaintMark) {
  Observation o;
  EXPECT_FALSE(o.site());
  o.cluster = ClusterMeasurement::seed({1.0, 2.0}, kIdentityShape);
  EXPECT_EQ(o.site(), (Vec2d{1.0, 2.0}));
  o.cluster->position = Vec2d{3.0, 4.0};
  EXPECT_EQ(o.site(), (Vec2d{3.0, 4.0}));
  o.track = TrackMeasurement{};
  EXPECT_EQ(o.site(), (Vec2d{3.0, 4.0}));
  o.track->keypoint = std::array<float, 2>{5.5f, 6.0f};
  EXPECT_EQ(o.site(), (Vec2d{5.5, 6.0}));

  EditableTrack t = cluster_track({0, 1});
  EXPECT_FALSE(t.repainted());
  t.repaint_mark = RepaintMark::of(t);
  EXPECT_TRUE(t.repainted());
  // The mark describes the track as it was when taken, so even a changed pin makes it stale.
  t.observations[1].pinned = true;
  EXPECT_FALSE(t.repainted());
  EXPECT_EQ(t.with_origin(7, 3).origin, (TrackOrigin{7, 3}));
}

TEST(Track, UnmeasuredSentences) {
  // Grazing values print with two decimals, while pixel distances are rounded to whole numbers,
  // 70.6 to 71.
  EXPECT_EQ(unmeasured_message(unmeasured::Grazing{0.0549}), "its ray grazes the patch (0.05)");
  EXPECT_EQ(unmeasured_message(unmeasured::SeedTooFar{70.6, 64.0}),
            "its seed sits 71 px from the projection, beyond the 64 px bound");
  EXPECT_EQ(unmeasured_message(unmeasured::NoSite{}), "nothing says where it sits");
  EXPECT_EQ(unmeasured_message(unmeasured::Unscored{}), "its tile could not be scored");
}

}  // namespace
}  // namespace orvane_core::bench
