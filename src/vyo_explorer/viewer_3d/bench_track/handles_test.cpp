/*
 * Checks the handles with positions and results worked out by hand. The hit, cover and cursor
 * tests fill a Handles directly with screen points, so no camera is involved; the drag tests give
 * two 3D points to Drag::edit against a unit patch. The later tests bring in a camera, the figure
 * and the functions that decide which handles are available and where a pointer ray meets the
 * patch. describe turns a hit into a short text, so the cases compare as strings and a failure
 * names the handle found.
 */
#include "vyo_explorer/viewer_3d/bench_track/handles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vyo_explorer/viewer_3d/bench_track/context.hpp"

namespace vyo_explorer::viewer_3d::bench_track {
namespace {

namespace geo = vyo_explorer::bench::geometry;
namespace pe = vyo_explorer::bench::patch_edit;
using orvane_core::bench::OrientedPatch;
using window::Cursor;

// A square of side 100 at (100, 100)–(200, 200), its centre at (150, 150), the arrow standing up
// out of it to (150, 20), one mark at (180, 130), the tip able to tilt face-on.
Handles square_handles() {
  Handles h;
  h.tilt_gesture = geo::tilt_offer::Facing{};
  // Index 0, the corner (−1, −1), sits at the top left, so +u runs right and +v runs down the
  // screen. That is why the upper side is "-v" in the cases below.
  h.corners = {ImVec2(100, 100), ImVec2(200, 100), ImVec2(200, 200), ImVec2(100, 200)};
  h.centre = ImVec2(150, 150);
  h.arrow = std::pair(ImVec2(150, 150), ImVec2(150, 20));
  // Observation 4 sits at list index 0, so returning the index in place of the observation would
  // show up.
  h.marks = {{4, ImVec2(180, 130)}};
  return h;
}

// The last branch reads observation, so a new handle type without that member fails to compile
// here until it gets its own text.
std::string describe(const std::optional<HandleHit>& hit) {
  if (!hit) return "none";
  return std::visit(
      [](const auto& h) -> std::string {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, handle_hit::Tip>) return "tip";
        else if constexpr (std::is_same_v<T, handle_hit::Centre>) return "centre";
        else if constexpr (std::is_same_v<T, handle_hit::EdgeHit>) return "edge " + std::string(edge_code(h.edge));
        else if constexpr (std::is_same_v<T, handle_hit::Corner>) return "corner " + std::to_string(h.index);
        else if constexpr (std::is_same_v<T, handle_hit::Shaft>) return "shaft";
        else return "mark " + std::to_string(h.observation);
      },
      *hit);
}

TEST(BenchHandles, HitTestTakesTheFirstRuleThatFindsSomething) {
  const Handles h = square_handles();
  struct Case {
    ImVec2 at;
    const char* want;
  };
  // These pin both the reach limits, which are inclusive, and the order of the groups. (150, 27)
  // is 7 from the tip and right on the shaft, (154, 60) is 4 from the shaft but 40 from the tip,
  // and (182, 128) is about 2.8 from the mark. (150, 151) lies on neither side's reach, and the
  // centre, 1 away, comes before the shaft that starts there.
  const std::vector<Case> cases = {
      {{91.0f, 100.0f}, "corner 0"},   // 9.0 from the corner, 9 from the side
      {{90.99f, 100.0f}, "none"},      // 9.01 from the corner and from the side
      {{95.0f, 107.5f}, "edge -u"},    // 9.01 from the corner, 5 from the side s = −1
      {{150.0f, 100.0f}, "edge -v"},   // on the side t = −1, crossed by the shaft too
      {{200.0f, 150.0f}, "edge +u"},
      {{150.0f, 205.0f}, "edge +v"},
      {{154.0f, 60.0f}, "shaft"},
      {{150.0f, 27.0f}, "tip"},
      {{150.0f, 151.0f}, "centre"},
      {{182.0f, 128.0f}, "mark 4"},
      {{300.0f, 300.0f}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(h.hit(c.at.x, c.at.y)), c.want) << c.at.x << "," << c.at.y;
}

TEST(BenchHandles, TipBeforeCornerBeforeCentre) {
  // A small square: its centre lies within reach of every corner.
  Handles h;
  h.tilt_gesture = geo::tilt_offer::Toward{{1.0, 0.0, 0.0}};
  h.corners = {ImVec2(0, 0), ImVec2(10, 0), ImVec2(10, 10), ImVec2(0, 10)};
  h.centre = ImVec2(5, 5);
  h.arrow = std::pair(ImVec2(5, 5), ImVec2(-4, -4));
  // The tip is 4.24 away and the corner 1.41, so distance alone would choose the corner.
  EXPECT_EQ(describe(h.hit(-1.0f, -1.0f)), "tip") << "within reach of the tip and of corner 0";
  // The corner is 5.66 away and the centre 1.41, both within the reach of 9.
  EXPECT_EQ(describe(h.hit(4.0f, 4.0f)), "corner 0") << "the centre is nearer, the corner still wins";
  // Each corner is 7.07 away; a later one would have to be strictly nearer to replace index 0.
  EXPECT_EQ(describe(h.hit(5.0f, 5.0f)), "corner 0") << "equally near four corners: the lowest index";
  h.tilt_gesture = geo::tilt_offer::Unavailable{};
  EXPECT_EQ(describe(h.hit(-1.0f, -1.0f)), "corner 0") << "a tip that cannot tilt is no handle";
  // The gesture is still Unavailable here, so what is found at (0, 0) is corner 0.
  const auto tip = Handles{h}.hit(0, 0);
  ASSERT_TRUE(tip);
  // The hit must carry the gesture the handles hold when hit is called, so a second direction is
  // set and read back from the result.
  h.tilt_gesture = geo::tilt_offer::Toward{{0.0, 1.0, 0.0}};
  const auto carried = h.hit(-4.0f, -4.0f);
  ASSERT_TRUE(carried && std::holds_alternative<handle_hit::Tip>(*carried));
  EXPECT_EQ(std::get<geo::tilt_offer::Toward>(std::get<handle_hit::Tip>(*carried).gesture).direction[1], 1.0);
}

TEST(BenchHandles, CoversTheSquareButAnEdgeOnOneOnlyByItsHandles) {
  const Handles h = square_handles();
  // The nearest side is 25 points away and the centre 32, so the next check can pass through the
  // area test alone.
  EXPECT_FALSE(h.hit(130, 175));
  EXPECT_TRUE(h.covers(130, 175)) << "inside the square, on no handle";
  EXPECT_TRUE(h.covers(150, 40)) << "on the shaft, outside the square";
  EXPECT_FALSE(h.covers(230, 175));
  Handles flat;
  // The four corners lie on one line, as when the square is seen edge-on.
  flat.corners = {ImVec2(100, 100), ImVec2(150, 100), ImVec2(200, 100), ImVec2(250, 100)};
  // 4 points from the line, within the line reach of 8; one point lower on the screen, at 9, the
  // next check is already out of reach.
  EXPECT_TRUE(flat.covers(175, 104)) << "on its edge";
  EXPECT_FALSE(flat.covers(175, 109)) << "the collapsed triangles cover nothing";
  Handles partial = square_handles();
  // Losing corner 2 also removes the two sides that meet there, and covers then gives up on the
  // area.
  partial.corners[2].reset();
  partial.arrow.reset();
  EXPECT_FALSE(partial.covers(130, 175)) << "a corner behind the eye: only handles count";
}

TEST(BenchHandles, CursorsStandAcrossTheDragDirection) {
  Handles h = square_handles();
  struct Case {
    HandleHit hit;
    Cursor want;
  };
  // Corner 0 lies at (−50, −50) from the centre, which folds to 45°, and corner 1 at (50, −50),
  // which folds to 135°; the cursor stands perpendicular to that line because the corner is
  // dragged around the centre.
  const std::vector<Case> cases = {
      {handle_hit::Centre{}, Cursor::Move},
      {handle_hit::Mark{4}, Cursor::PointingHand},
      {handle_hit::Tip{geo::tilt_offer::Facing{}}, Cursor::AllScroll},
      {handle_hit::Tip{geo::tilt_offer::Toward{{1, 0, 0}}}, Cursor::ResizeHorizontal},  // tip straight above
      {handle_hit::EdgeHit{Edge{-1, 1}}, Cursor::ResizeVertical},                       // a horizontal side
      {handle_hit::EdgeHit{Edge{1, 0}}, Cursor::ResizeHorizontal},                      // a vertical side
      {handle_hit::Corner{0}, Cursor::ResizeNeSw},                                      // up-left of the centre
      {handle_hit::Corner{1}, Cursor::ResizeNwSe},                                      // up-right
      {handle_hit::Shaft{}, Cursor::ResizeVertical},                                    // along a vertical shaft
  };
  for (const Case& c : cases)
    EXPECT_EQ(cursor_name(h.cursor(c.hit)), cursor_name(c.want)) << describe(c.hit);
  // The shaft direction (100, 0) is turned to (0, 100), an angle of 90°.
  h.arrow = std::pair(ImVec2(150, 150), ImVec2(250, 150));
  EXPECT_EQ(h.cursor(handle_hit::Shaft{}), Cursor::ResizeHorizontal) << "a horizontal shaft";
  // Without corner 1 neither its spoke nor the side from 1 to 2 has a direction, so both fall back
  // to Move.
  h.corners[1].reset();
  EXPECT_EQ(h.cursor(handle_hit::Corner{1}), Cursor::Move);
  EXPECT_EQ(h.cursor(handle_hit::EdgeHit{Edge{1, 0}}), Cursor::Move);
  // The three corners left have their mean at about (133.3, 166.7). Corner 0 lies at (−33.3,
  // −66.7) from it, which folds to 63.4°, still under the 67.5° limit of ResizeNeSw.
  h.centre.reset();
  EXPECT_EQ(h.cursor(handle_hit::Corner{0}), Cursor::ResizeNeSw) << "from the mean of the corners that project";
}

// The rest is left at its defaults. The expected values below rest on these being a centre at the
// origin, u along +X, v along +Y and the normal along +Z.
OrientedPatch unit_patch() {
  OrientedPatch p;
  p.half_extent = {1.0, 1.0};
  return p;
}

// The values follow the member order of Drag. Drag::edit reads the handle, the two points and
// cancelled; the pointer, the id and moved have no effect on it.
Drag drag_of(HandleHit hit, Vec3 from, Vec3 to) { return Drag{hit, from, to, ImVec2(0, 0), scene::ReconId{1}, true, false}; }

TEST(BenchHandles, DragEdits) {
  const OrientedPatch p = unit_patch();
  // The "-u" edge dragged 0.3 outward: its opposite edge stays, so the half extent grows by 0.15.
  const auto resize = drag_of(handle_hit::EdgeHit{Edge{-1, 0}}, {-1, 0, 0}, {-1.3, 0.2, 0}).edit(p);
  ASSERT_TRUE(resize && std::holds_alternative<pe::Resize>(*resize));
  // The point is 1.3 out along −u and the fixed edge 1 the other way: (1.3 + 1) / 2. Its shift of
  // 0.2 along v does not count.
  EXPECT_NEAR(std::get<pe::Resize>(*resize).half_length, 1.15, 1e-12);
  EXPECT_EQ(edge_code(*std::get<pe::Resize>(*resize).moved_edge), "-u");
  const auto plus_v = drag_of(handle_hit::EdgeHit{Edge{1, 1}}, {0, 1, 0}, {0, 0.5, 0}).edit(p);
  // (0.5 + 1) / 2, measured along +v.
  EXPECT_NEAR(std::get<pe::Resize>(*plus_v).half_length, 0.75, 1e-12) << "an edge pulled inward";

  // EXPECT lets the test go on after a failure, so an empty edit returns a zero vector here
  // instead of being dereferenced.
  auto translate = [&](HandleHit hit, Vec3 from, Vec3 to) {
    const auto e = drag_of(hit, from, to).edit(p);
    EXPECT_TRUE(e && std::holds_alternative<pe::Translate>(*e));
    return e ? std::get<pe::Translate>(*e).by : Vec3{};
  };
  EXPECT_EQ(translate(handle_hit::Centre{}, {0, 0, 0}, {0, 0, 2}), (Vec3{0, 0, 0})) << "along the normal: nothing";
  // Exact comparison works because these fractions have exact binary forms; the step of 1 along
  // the normal is left out.
  EXPECT_EQ(translate(handle_hit::Centre{}, {0.5, 0, 0}, {0.75, -0.5, 1}), (Vec3{0.25, -0.5, 0}));
  EXPECT_EQ(translate(handle_hit::Shaft{}, {0, 0, 1}, {0.25, 0.5, 1.5}), (Vec3{0, 0, 0.5}));

  // The corner's index does not enter the edit; the angle comes from the two points, a positive
  // quarter turn about +Z.
  const auto spin = drag_of(handle_hit::Corner{2}, {1, 0, 0}, {0, 1, 0}).edit(p);
  ASSERT_TRUE(spin && std::holds_alternative<pe::Spin>(*spin));
  EXPECT_NEAR(std::get<pe::Spin>(*spin).radians, std::numbers::pi / 2, 1e-12);
  // A point on the normal through the centre has no direction in the plane, hence no angle.
  EXPECT_FALSE(drag_of(handle_hit::Corner{2}, {1, 0, 0}, {0, 0, 3}).edit(p)) << "onto the normal axis";

  // Face-on the tip tilts freely; edge-on it turns about the direction toward the viewer.
  const auto free = drag_of(handle_hit::Tip{geo::tilt_offer::Facing{}}, {0, 0, 0}, {4, 0, 0}).edit(p);
  ASSERT_TRUE(free && std::holds_alternative<pe::Tilt>(*free));
  // A drag of 4 along u leans the normal 45° towards u, so both parts are √0.5.
  EXPECT_NEAR(std::get<pe::Tilt>(*free).normal[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(std::get<pe::Tilt>(*free).normal[2], std::sqrt(0.5), 1e-12);
  // The tip goes from +Z to +Y about the X direction and takes the normal with it.
  const auto turned = drag_of(handle_hit::Tip{geo::tilt_offer::Toward{{1, 0, 0}}}, {0, 0, 1}, {0, 1, 0}).edit(p);
  ASSERT_TRUE(turned);
  const Vec3 n = std::get<pe::Tilt>(*turned).normal;
  EXPECT_NEAR(n[0], 0.0, 1e-12);
  EXPECT_NEAR(n[1], 1.0, 1e-12);
  EXPECT_NEAR(n[2], 0.0, 1e-12);

  EXPECT_FALSE(drag_of(handle_hit::Mark{0}, {0, 0, 0}, {1, 0, 0}).edit(p));
  // The same drag without the flag would give a translation, so this shows that cancelling comes
  // first.
  Drag cancelled = drag_of(handle_hit::Centre{}, {0, 0, 0}, {1, 0, 0});
  cancelled.cancelled = true;
  EXPECT_FALSE(cancelled.edit(p));
}

// A camera on +Z at distance 5 looking at the origin, +Y up, in an 800 × 600 viewport.
camera::ViewportCamera front_camera() {
  // The field of view is left at its default, and pinhole below assumes that this is 45° across
  // the shorter side.
  camera::ViewportCamera c;
  c.camera = orvane_core::camera::Camera::look_at({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  return c;
}
const camera::ScreenRect RECT{ImVec2(0, 0), ImVec2(800, 600)};

// Where the pinhole puts a point of the plane z in front of that camera.
ImVec2 pinhole(double x, double y, double z) {
  // Half of 45° is π/8, and depth is counted from the eye at z = 5. World (2, 0, 0) gives 2 / (5 ·
  // 0.4142 · 1.3333) = 0.7243, so x is 400 + 289.7 = 689.7.
  const double t = std::tan(std::numbers::pi / 8.0), aspect = 800.0 / 600.0, depth = 5.0 - z;
  // y is subtracted because the screen counts it downward while the camera has +Y up.
  return ImVec2(float(400.0 + x / (depth * t * aspect) * 400.0), float(300.0 - y / (depth * t) * 300.0));
}

TEST(BenchHandles, ProjectedFromTheFiguresOwnPoints) {
  orvane_core::bench::EditableTrack track;
  orvane_core::bench::TrackStage stage;
  OrientedPatch p = unit_patch();
  p.center = {0.5, -0.25, 0.0};
  p.half_extent = {0.5, 0.5};
  stage.frame = p;
  track.stage = stage;
  // The eye passed here is the same point front_camera looks from, so the figure and its
  // projection agree on the viewer.
  const auto f = figure(FigureInput{std::nullopt, &track, nullptr, Se3Transform::identity()}, {0, 0, 5});
  ASSERT_TRUE(f);
  const Handles h = Handles::project(*f, front_camera(), RECT, geo::tilt_offer::Facing{});
  const double lift = 0.0005;  // the figure floats a thousandth of a half extent off the patch
  // The centre (0.5, −0.25) plus or minus the half extent 0.5, in the figure's corner order.
  const std::array<std::array<double, 2>, 4> corners{{{0, -0.75}, {1, -0.75}, {1, 0.25}, {0, 0.25}}};
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(h.corners[k]);
    const ImVec2 want = pinhole(corners[k][0], corners[k][1], lift);
    EXPECT_NEAR(h.corners[k]->x, want.x, 1e-3) << k;
    EXPECT_NEAR(h.corners[k]->y, want.y, 1e-3) << k;
  }
  ASSERT_TRUE(h.centre && h.arrow);
  EXPECT_NEAR(h.centre->x, pinhole(0.5, -0.25, lift).x, 1e-3);
  // The arrow stands on the unlifted centre, 2·h_u long, toward the eye.
  EXPECT_NEAR(h.arrow->first.x, pinhole(0.5, -0.25, 0).x, 1e-3);
  // Twice the half extent 0.5 puts the tip at z = 1, nearer to the eye than the patch.
  EXPECT_NEAR(h.arrow->second.x, pinhole(0.5, -0.25, 1.0).x, 1e-3);
  EXPECT_NEAR(h.arrow->second.y, pinhole(0.5, -0.25, 1.0).y, 1e-3);
  EXPECT_TRUE(h.marks.empty());
}

TEST(BenchHandles, ViewingAnglesAndWhichHandlesTheyLeave) {
  OrientedPatch p = unit_patch();
  // An eye 4 units from the centre, raised from the patch plane by the given angle; a negative
  // angle puts it behind the patch.
  auto at = [](double degrees_off_plane) {
    const double a = degrees_off_plane * std::numbers::pi / 180.0;
    return Vec3{4.0 * std::cos(a), 0.0, 4.0 * std::sin(a)};
  };
  struct Case {
    double degrees;
    bool edge_on, face_on;
  };
  // The pairs 4.9 and 5.1, 84.9 and 85.1 pin the limits to about 5° and 85°, and −4.9 shows that
  // edge-on holds from behind too.
  for (const Case c : {Case{4.9, true, false}, Case{5.1, false, false}, Case{45, false, false},
                       Case{84.9, false, false}, Case{85.1, false, true}, Case{-4.9, true, false}}) {
    const Viewing v = viewing(p, at(c.degrees));
    EXPECT_EQ(v.edge_on, c.edge_on) << c.degrees;
    EXPECT_EQ(v.face_on, c.face_on) << c.degrees;
  }
  EXPECT_TRUE(viewing(p, {0, 0, 0}).edge_on) << "the eye at the centre";
  OrientedPatch far = p;
  // With w = 0 the centre is a direction. The eye at 1° would make a finite patch edge-on, yet
  // this one has to come out face-on.
  far.w = 0.0;
  far.center = {0, 0, 1};
  const Viewing sky = viewing(far, at(1.0));
  EXPECT_FALSE(sky.edge_on);
  EXPECT_TRUE(sky.face_on);

  // Edge-on the tip and the shaft remain; face-on the shaft goes and the handles in the plane come
  // back.
  const Viewing edge{true, false}, face{false, true};
  EXPECT_TRUE(available(handle_hit::Tip{}, edge) && available(handle_hit::Tip{}, face));
  EXPECT_TRUE(available(handle_hit::Shaft{}, edge));
  EXPECT_FALSE(available(handle_hit::Shaft{}, face));
  for (const HandleHit in_plane : {HandleHit{handle_hit::Centre{}}, HandleHit{handle_hit::Corner{1}},
                                   HandleHit{handle_hit::EdgeHit{Edge{}}}, HandleHit{handle_hit::Mark{}}}) {
    EXPECT_FALSE(available(in_plane, edge)) << describe(in_plane);
    EXPECT_TRUE(available(in_plane, face)) << describe(in_plane);
  }
}

TEST(BenchHandles, PointerRaysMeetThePatchInNodeCoordinates) {
  const camera::ViewportCamera cam = front_camera();
  OrientedPatch p = unit_patch();
  // The node drawn twice as large and one unit to the right: world x = 2·x + 1.
  Se3Transform display;
  display.scale = 2.0;
  display.translation = {1.0, 0.0, 0.0};
  // ray_point is given the world-to-node transform, so the display transform has to be inverted
  // first.
  const Se3Transform inverse = *display.inverse();
  const ImVec2 right = pinhole(2.0, 0.0, 0.0);  // world (2, 0, 0) is node (0.5, 0, 0)
  const auto on_plane = ray_point(cam, RECT, p, inverse, handle_hit::Centre{}, right);
  ASSERT_TRUE(on_plane);
  // World x = 2 gives (2 − 1) / 2 = 0.5. The looser tolerance here allows for the pointer being
  // held in floats.
  EXPECT_NEAR((*on_plane)[0], 0.5, 1e-6);
  EXPECT_NEAR((*on_plane)[1], 0.0, 1e-6);
  EXPECT_NEAR((*on_plane)[2], 0.0, 1e-9);
  // Straight down the normal line the shaft cannot be read.
  p.center = {-0.5, 0.0, 0.0};
  // Node x = −0.5 is world x = 0, so the ray through the viewport's middle runs along the shaft
  // and has no single nearest point on it.
  EXPECT_FALSE(ray_point(cam, RECT, p, inverse, handle_hit::Shaft{}, ImVec2(400, 300)));
  // Edge-on the tip reads the plane that faces the viewer.
  const auto tip = ray_point(cam, RECT, p, inverse, handle_hit::Tip{geo::tilt_offer::Toward{{0, 0, 1}}}, right);
  ASSERT_TRUE(tip);
  EXPECT_NEAR((*tip)[0], 0.5, 1e-6);
  // At infinity: the ray scaled onto x·c = 1, and nothing more than 85° from the direction.
  OrientedPatch far = unit_patch();
  far.w = 0.0;
  far.center = {0.0, 0.0, -2.0};
  const auto ahead = ray_point(cam, RECT, far, Se3Transform::identity(), handle_hit::Centre{}, ImVec2(400, 300));
  ASSERT_TRUE(ahead);
  // The ray (0, 0, −1) times s has the dot product 2s with the centre (0, 0, −2); setting that to
  // 1 gives s = 0.5 and z = −0.5.
  EXPECT_NEAR((*ahead)[2], -0.5, 1e-12);
  // The patch's direction is now straight behind the camera, 180° from the ray.
  far.center = {0.0, 0.0, 2.0};
  EXPECT_FALSE(ray_point(cam, RECT, far, Se3Transform::identity(), handle_hit::Centre{}, ImVec2(400, 300)));
}

}  // namespace
}  // namespace vyo_explorer::viewer_3d::bench_track
