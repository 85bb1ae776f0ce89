/*
 * Checks the patch geometry helpers against numbers worked out by hand, then runs patch edits
 * through a viewer and compares what they log. The first two tests call free functions on a flat
 * patch at the origin and need no app state. The others build a PatchScene, send a PatchEdit to
 * the app by node id and bench label, and read back the edited track, the version count and the
 * logged rows. Reading the rows also empties them, so each expectation covers what was logged
 * since the previous read.
 */
#include "vyo_explorer/bench/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "orvane_core/bench/bench_test_support.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::bench::geometry {
namespace {

namespace cb = orvane_core::bench;
using testing::Rows;

// A square in the plane z = 0 whose normal is +z, the cross product of u and v. The expected signs
// and hit points below rest on that orientation.
OrientedPatch flat_patch(double half) {
  OrientedPatch p;
  p.center = {0.0, 0.0, 0.0};
  p.u_axis = {1.0, 0.0, 0.0};
  p.v_axis = {0.0, 1.0, 0.0};
  p.half_extent = {half, half};
  return p;
}

TEST(BenchGeometry, OutlinesTakeOneSamplePerTwelvePixelsBetweenEightAndSixtyFour) {
  cb::testing::SmallViews v;
  const auto& camera = v.base->image_table.cameras[0];
  // f 500 at range 5: a half extent h spans 200·h pixels corner to corner.
  struct Case {
    double half;
    std::size_t samples;
  };
  // An edge of half extent 1.47 spans 294 pixels, and 294 / 12 = 24.5 gives 25 samples. At 0.25
  // the edge is 50 pixels, about 4 samples, which is raised to 8; at 10.0 it is 2000 pixels, about
  // 167 samples, which is cut to 64.
  for (const Case c : {Case{1.47, 25}, Case{0.25, 8}, Case{10.0, 64}}) {
    const auto outline = project_outline(flat_patch(c.half), camera, v.poses[0]);
    EXPECT_EQ(outline.per_edge, c.samples) << c.half;
    // The outline runs round four edges with the same count on each, so its size follows from
    // per_edge.
    EXPECT_EQ(outline.points.size(), 4 * c.samples);
    for (const auto& p : outline.points) EXPECT_TRUE(p.has_value());
  }
  // Behind the camera nothing projects: the least count, every sample none.
  OrientedPatch behind = flat_patch(1.0);
  behind.center = {0.0, 0.0, 10.0};
  const auto hidden = project_outline(behind, camera, v.poses[0]);
  EXPECT_EQ(hidden.per_edge, 8u);
  for (const auto& p : hidden.points) EXPECT_FALSE(p.has_value());
}

TEST(BenchGeometry, RaysTurnsAndTiltsGiveNoneWhenDegenerate) {
  const OrientedPatch p = flat_patch(0.5);
  // From z = -1 and heading down, the plane z = 0 would be met at a negative ray parameter, which
  // counts as no hit.
  EXPECT_FALSE(tilt_point(p, std::nullopt, {0, 0, -1}, {0, 0, -1})) << "the plane lies behind the ray";
  // The direction has length 3, so the ray need not be a unit vector: z = 5 - 3t reaches 0 at t =
  // 5/3, leaving x and y untouched.
  const auto hit = tilt_point(p, std::nullopt, {0.2, 0.1, 5}, {0, 0, -3});
  ASSERT_TRUE(hit);
  EXPECT_NEAR((*hit)[0], 0.2, 1e-12);
  EXPECT_NEAR((*hit)[2], 0.0, 1e-12);
  // A ray parallel to the normal line is equally far from it everywhere, so no single nearest
  // point exists.
  EXPECT_FALSE(normal_line_point(p, {1, 0, 0}, {0, 0, 1})) << "a ray along the normal";
  // From +x to +y about +z is a positive quarter turn. The two points lie at distances 1 and 2
  // from the axis, so the distance must not affect the angle.
  const auto quarter = turn_about({0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 2, 0});
  ASSERT_TRUE(quarter);
  EXPECT_NEAR(*quarter, std::numbers::pi / 2, 1e-12);
  // The first point lies on the axis itself and so has no angle to turn from.
  EXPECT_FALSE(turn_about({0, 0, 0}, {0, 0, 1}, {0, 0, 3}, {0, 2, 0}));
  const auto half = pixel_turn_between({0, 0}, {1, 0}, {-1, 0});
  ASSERT_TRUE(half);
  // Half a turn is the same in either sense, so the test compares the magnitude and leaves the
  // sign open.
  EXPECT_NEAR(std::abs(*half), std::numbers::pi, 1e-12);
  // The start pixel coincides with the centre, which leaves no direction to measure from.
  EXPECT_FALSE(pixel_turn_between({0, 0}, {0, 0}, {1, 0}));
  // A drag that ends where it began has to leave the normal at +z.
  const auto same = tilt_normal(p, std::nullopt, {1, 2, 3}, {1, 2, 3});
  ASSERT_TRUE(same);
  EXPECT_NEAR((*same)[2], 1.0, 1e-12);
  EXPECT_TRUE(std::holds_alternative<tilt_offer::Facing>(tilt_gesture(p, {0, 0, 4})));
  // Leaning off the normal toward +x gives a direction with x component 1: the part within the
  // plane, scaled to unit length whatever the distance.
  const auto toward = tilt_gesture(p, {4 * std::sin(1.0471975511965976), 0, 4 * std::cos(1.0471975511965976)});
  ASSERT_TRUE(std::holds_alternative<tilt_offer::Toward>(toward));
  EXPECT_NEAR(std::get<tilt_offer::Toward>(toward).direction[0], 1.0, 1e-12);
}

// A node of small_base with "A" on its bench: a track-stage track with a flat patch at the origin seen
// by all three cameras, and "C", a one-observation cluster in image 1 with the shape [[2, 0], [0, 1]].
struct PatchScene {
  testing::Viewer m;
  state::ReconId id;
  PatchScene() {
    id = m.app.append_node(state::SceneNode::from_path("/data/small.zuvo", *cb::testing::small_base()));
    cb::EditableTrack a;
    cb::TrackStage stage;
    stage.position = cb::Vec3{0.0, 0.0, 0.0};
    stage.frame = flat_patch(0.1);
    a.stage = stage;
    cb::testing::SmallViews v;
    // The observations are placed at the projections of the origin, so the track agrees with its
    // own position. They carry no shape, which the SpinShape refusal on "A" depends on.
    for (const auto& s : v.sightings_of({0.0, 0.0, 0.0}, 1.0))
      a.observations.push_back(cb::testing::track_observation(
          s.image, {float(s.pixel[0]), float(s.pixel[1])}, std::nullopt, cb::Verdict::In, true));
    cb::EditableTrack c;
    cb::Observation o;
    o.image = 1;
    o.cluster = cb::ClusterMeasurement::seed({320.0, 240.0}, cb::Shape2{{{2.0, 0.0}, {0.0, 1.0}}});
    c.observations.push_back(o);
    const auto bench = cb::Bench{}.put("A", a).first.put("C", c).first;
    m.node(id).history.replace_current_bench(std::make_shared<const cb::Bench>(bench));
    // Empties the rows logged while setting up, so that a test sees just the rows of its own
    // edits.
    m.rows();
  }
  // Looks the label up in the current version at each call, so a call after an edit sees the
  // edited track. The label must be on the bench, because the result is dereferenced without a
  // check.
  const cb::EditableTrack& track(std::string_view label) {
    return *m.node(id).history.current_version().bench->track(label);
  }
  // The step text of the node's latest step with the space that separates it from the sentence.
  // Call it after the edit, since it describes the state at the time of the call.
  std::string serials() { return " " + testing::step_text(m.node(id)); }
};

TEST(BenchGeometry, SpinningAShapeTurnsBothColumnsAndATinyTurnIsNoChange) {
  PatchScene s;
  auto& app = s.m.app;
  const auto turned = app.edit_bench_patch(s.id, "C", patch_edit::SpinShape{0, std::numbers::pi / 2});
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_TRUE(turned->changed);
  const Shape2 spun = s.track("C").observations[0].cluster->current_shape();
  // A quarter turn maps (x, y) to (-y, x), so the column (2, 0) becomes (0, 2) and the column (0,
  // 1) becomes (-1, 0).
  const Shape2 want{{{0.0, -1.0}, {2.0, 0.0}}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(spun[r][c], want[r][c], 1e-12) << r << c;
  EXPECT_EQ(s.m.rows(), Rows{"bench: Spun observation 0 of C by 90.0 degrees" + s.serials()});

  const std::size_t versions = s.m.node(s.id).history.versions.size();
  // 1e-10 is below the 1e-9 rad threshold of a shape spin. The edit succeeds and logs a row, but
  // adds no version.
  const auto tiny = app.edit_bench_patch(s.id, "C", patch_edit::SpinShape{0, 1e-10});
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_FALSE(tiny->changed);
  EXPECT_EQ(s.m.node(s.id).history.versions.size(), versions);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Spun observation 0 of C: no effect, no turn was asked for"});

  // The index is checked against the observation count, so on this track 0 is the one index
  // accepted.
  EXPECT_EQ(app.edit_bench_patch(s.id, "C", patch_edit::SpinShape{5, 1.0}).error(),
            "Cannot edit that patch: observation 5 is past the 1 observations of this track");
  EXPECT_EQ(app.edit_bench_patch(s.id, "A", patch_edit::SpinShape{0, 1.0}).error(),
            "Cannot edit that patch: nothing says where observation 0 sits")
      << "a track-stage observation without a seed has no shape to spin";
}

TEST(BenchGeometry, PatchStepsWriteTheirSentences) {
  PatchScene s;
  auto& app = s.m.app;
  auto spun = app.edit_bench_patch(s.id, "A", patch_edit::Spin{0.0});
  ASSERT_TRUE(spun) << spun.error();
  EXPECT_FALSE(spun->changed);
  EXPECT_EQ(s.m.rows(), Rows{"bench: Spun A: no effect, no turn was asked for"});
  ASSERT_TRUE(app.edit_bench_patch(s.id, "A", patch_edit::Spin{std::numbers::pi / 2}));
  EXPECT_EQ(s.m.rows(), Rows{"bench: Spun A by 90.0 degrees" + s.serials()});

  // The spin before this turned u and v but kept the normal, so a move along the normal still ends
  // on the z axis.
  ASSERT_TRUE(app.edit_bench_patch(s.id, "A", patch_edit::Translate{{0.0, 0.0, 0.25}}));
  EXPECT_EQ(s.m.rows(), Rows{"bench: Moved A by 0.250 units along its normal to (0.000, 0.000, 0.250)" + s.serials()});
  // The move within the plane is reported as one length, sqrt(0.3² + 0.4²) = 0.5. That length does
  // not depend on how the earlier spin turned the axes; the end position does, so the comparison
  // stops at the opening bracket.
  ASSERT_TRUE(app.edit_bench_patch(s.id, "A", patch_edit::Translate{{0.3, 0.4, 0.1}}));
  const auto rows = s.m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("bench: Moved A by 0.500 units across its plane and 0.100 along its normal to ("))
      << rows[0];

  ASSERT_TRUE(app.edit_bench_patch(s.id, "A", patch_edit::Resize{0.2, std::nullopt}));
  EXPECT_EQ(s.m.rows(), Rows{"bench: Resized A to a half-length of 0.2000" + s.serials()});

  // Laid flat against every camera's line of sight, the tilt stops 80 degrees short of one of them.
  const auto tilted = app.edit_bench_patch(s.id, "A", patch_edit::Tilt{{1.0, 0.0, 0.0}});
  ASSERT_TRUE(tilted) << tilted.error();
  const auto tilt_rows = s.m.rows();
  ASSERT_EQ(tilt_rows.size(), 1u);
  // Cuts the step text off the end of the row, so that what follows the stop phrase is just the
  // image name.
  const std::string tail = tilt_rows[0].substr(0, tilt_rows[0].size() - s.serials().size());
  const auto stop = tail.find(", stopped 80.0 degrees from ");
  ASSERT_NE(stop, std::string::npos) << tilt_rows[0];
  const std::string name = tail.substr(stop + std::string(", stopped 80.0 degrees from ").size());
  // Which camera stops the tilt is left open; the name only has to belong to one of the three
  // images.
  bool named = false;
  for (std::uint32_t i = 0; i < 3; ++i) named = named || name == app.image_name(s.id, i);
  EXPECT_TRUE(named) << name;
}

}  // namespace
}  // namespace vyo_explorer::bench::geometry
