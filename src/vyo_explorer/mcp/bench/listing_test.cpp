/*
 * Checks the JSON and the refusal sentences that the bench listing, track reading and observation
 * placement give for one small scene with three bench items. Replies are mostly compared as
 * serialized text, so key order and number format are pinned along with the values. The tests that
 * need an app build their own ListingScene, then change focus, selection, evaluations or bench
 * history and ask again, because a reply reflects the app state at the moment of the call. The
 * last two tests need no app and call the zoom and provenance helpers on plain values.
 */
#include "vyo_explorer/mcp/bench/listing.hpp"
#include "vyo_explorer/mcp/bench/observation_place.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_core/bench/bench_test_support.hpp"
#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::mcp::bench {
namespace {

namespace cb = orvane_core::bench;
namespace live = ::vyo_explorer::bench::live;

// Keeps the object's own iteration order, so comparing with a literal list checks the order of the
// keys as well as which ones are there.
std::vector<std::string> listing_keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.as_object()) out.push_back(k);
  return out;
}

// Serialized text tells a floating value from an integer one: a position reads [0.0,0.0,0.0] while
// a color reads [1,2,250].
std::string text(const Json& v) { return orvane_archive_io::json_value_text(v); }

// "small" with "A", a track-stage track with a flat patch seen by three cameras, one keypoint at
// (0.1, 412.5); "C", a cluster with one seeded observation and one with nothing; "E", empty.
struct ListingScene {
  // The viewer brings its own nodes labelled "a" and "b"; m.a is the id of a node, whereas the
  // members a and c below are ids of bench items on "small".
  testing::Viewer m;
  scene::ReconId id;
  cb::ItemId a = 0, c = 0;
  ListingScene() {
    // The label "small" that the tests ask for comes from the file name in this path.
    id = m.app.append_node(state::SceneNode::from_path("/data/small.zuvo", *cb::testing::small_base()));
    cb::EditableTrack t;
    cb::TrackStage stage;
    stage.position = cb::Vec3{0.0, 0.0, 0.0};
    stage.color = {1, 2, 250};
    cb::OrientedPatch frame;
    frame.half_extent = {0.1, 0.1};
    stage.frame = frame;
    t.stage = stage;
    t.origin = cb::TrackOrigin{41, 12};
    cb::testing::SmallViews v;
    // Each sighting becomes one pinned observation with verdict In; the three assignments after
    // the loop then make rows 1 and 2 differ from row 0. The pixel is narrowed because a track
    // keypoint is held in single precision.
    for (const auto& s : v.sightings_of({0.0, 0.0, 0.0}, 1.0))
      t.observations.push_back(cb::testing::track_observation(
          s.image, {float(s.pixel[0]), float(s.pixel[1])}, std::nullopt, cb::Verdict::In, true));
    // 0.1f is not exactly 0.1, so the reading shows whether the stored float is widened unchanged;
    // 412.5 is exact in both precisions.
    t.observations[1].track->keypoint = std::array<float, 2>{0.1f, 412.5f};
    // One Out among three observations gives the counts in 2, out 1 that the listing test expects.
    t.observations[1].verdict = cb::Verdict::Out;
    t.observations[1].pinned = false;
    t.observations[2].provenance = cb::provenance::Search{9};
    cb::EditableTrack cl;
    cb::Observation seeded;
    seeded.image = 1;
    seeded.provenance = cb::provenance::Descriptor{77};
    // Only a seed and no measured position, so the pixel reported for this observation has to come
    // from the seed.
    seeded.cluster = cb::ClusterMeasurement::seed({320.0, 240.0}, cb::Shape2{{{2.0, 0.0}, {0.0, 1.0}}});
    cl.observations.push_back(seeded);
    // Neither a cluster nor a track block is set, which leaves this observation without a place in
    // its image.
    cb::Observation nowhere;
    nowhere.image = 9;
    cl.observations.push_back(nowhere);
    // put returns a pair whose first member is the bench holding the new item, which is what lets
    // the calls chain. The ids below are read from this same bench value, so they match the one
    // installed in the node.
    const auto bench = cb::Bench{}.put("A", t).first.put("C", cl).first.put("E", cb::EditableTrack{}).first;
    a = *bench.id("A");
    c = *bench.id("C");
    m.node(id).history.replace_current_bench(std::make_shared<const cb::Bench>(bench));
    m.rows();
  }
  // value() throws on a refusal, so a test that expects a reply fails at once instead of reading
  // an empty one.
  Json bench() { return get_bench(m.app, "small").value(); }
  Json track(std::optional<std::string> label) { return get_bench_track(m.app, "small", label).value(); }
  // Dereferenced unchecked, so the item must be one that evaluation_inputs has an answer for.
  live::Inputs inputs(cb::ItemId item) { return *m.app.evaluation_inputs(live::ItemSubject{id, item}); }
};

// Focus is held in the app as a node id plus an item id, and the listing reports it only when both
// lead to an item on this node's bench.
TEST(BenchListing, KeysItemsAndTheFocusedLabel) {
  ListingScene s;
  Json reply = s.bench();
  EXPECT_EQ(listing_keys(reply), (std::vector<std::string>{"focused_item", "index_files", "items", "reconstruction_label"}));
  EXPECT_TRUE(reply.as_object().at("focused_item").is_null());
  const auto& items = reply.as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(listing_keys(items[0]),
            (std::vector<std::string>{"counts", "evaluation", "focused", "item", "kind", "origin", "stage"}));
  // TrackOrigin{41, 12} is version 41, point 12; the text shows point first because the keys are
  // sorted. The evaluation reads "evaluating" with running false since nothing has been settled or
  // started for A.
  EXPECT_EQ(text(items[0]),
            R"({"counts":{"in":2,"observations":3,"out":1},"evaluation":{"reason":null,"running":false,"state":"evaluating"},)"
            R"("focused":false,"item":"A","kind":"track","origin":{"point":12,"version":41},"stage":"track"})");
  // An item without observations still carries all three counts, as zeros.
  EXPECT_EQ(text(items[2].as_object().at("counts")), R"({"in":0,"observations":0,"out":0})");
  EXPECT_EQ(text(items[1].as_object().at("stage")), R"("cluster")");
  EXPECT_TRUE(items[1].as_object().at("origin").is_null());

  // focus_bench_item returns a refusal when it has one, so nullopt means the focus was set.
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, "C"), std::nullopt);
  reply = s.bench();
  EXPECT_EQ(text(reply.as_object().at("focused_item")), R"("C")");
  std::vector<bool> focused;
  for (const auto& i : reply.as_object().at("items").as_array()) focused.push_back(i.as_object().at("focused").as_bool());
  EXPECT_EQ(focused, (std::vector<bool>{false, true, false}));

  // Focused elsewhere, or an item no longer on the bench: nothing focused here.
  s.m.app.focused_item = state::FocusedItem{s.m.a, s.c};
  // The item id is C's, but it is paired with another node, so the id alone must not make C
  // focused.
  EXPECT_TRUE(s.bench().as_object().at("focused_item").is_null());
  s.m.app.focused_item = state::FocusedItem{s.id, 999999};
  reply = s.bench();
  EXPECT_TRUE(reply.as_object().at("focused_item").is_null());
  for (const auto& i : reply.as_object().at("items").as_array()) EXPECT_FALSE(i.as_object().at("focused").as_bool());

  // A node without bench items answers with an empty array; only an unknown reconstruction label
  // is refused.
  EXPECT_EQ(text(get_bench(s.m.app, "a").value().as_object().at("items")), "[]");
  EXPECT_EQ(get_bench(s.m.app, "zz").error().sentence(),
            R"(No loaded reconstruction is labelled "zz" — loaded: "a", "b", "small".)");
}

// Walks the evaluation block through evaluating, current, failed and refused by writing the stored
// entries directly, so no real reading has to run.
TEST(BenchListing, EvaluationStates) {
  ListingScene s;
  const auto block = [&](std::string_view label) { return text(evaluation(s.m.app, s.id, label)); };
  EXPECT_EQ(block("A"), R"({"reason":null,"running":false,"state":"evaluating"})");
  // The entry holds the inputs A has right now and no failure text, and that makes the reading
  // current.
  s.m.app.evaluations.settled.insert_or_assign({s.id, s.a}, live::SettledEntry{s.inputs(s.a), std::nullopt});
  EXPECT_EQ(block("A"), R"({"reason":null,"running":false,"state":"current"})");
  s.m.app.record_failure(s.inputs(s.c), "Cannot evaluate C: Cannot read img.jpg.");
  EXPECT_EQ(block("C"), R"({"reason":"Cannot evaluate C: Cannot read img.jpg.","running":false,"state":"failed"})");
  // A label that is not on the bench reads as evaluating, because this block never refuses.
  EXPECT_EQ(block("nothing"), R"({"reason":null,"running":false,"state":"evaluating"})");

  // Unframed at the track stage: refused, with "running" read on its own.
  auto unframed = *s.m.node(s.id).history.current_version().bench->track("A");
  // A bench is shared as const, so the test edits a copy of the track and installs a new bench
  // made with replace.
  unframed.track_stage()->frame.reset();
  auto& h = s.m.node(s.id).history;
  h.replace_current_bench(std::make_shared<const cb::Bench>(*h.current_version().bench->replace("A", unframed)));
  auto channel = std::make_shared<live::Channel>();
  // Nothing is sent through the channel here, so the reading counts as running for as long as the
  // entry exists. State and running are then seen to be independent: refused and true together.
  s.m.app.evaluations.running.emplace(
      live::Running{live::Receiver(channel), s.inputs(s.a), std::make_shared<std::atomic<bool>>(false)});
  const Json refused = evaluation(s.m.app, s.id, "A");
  EXPECT_EQ(refused.as_object().at("state").as_string(), "refused");
  EXPECT_TRUE(refused.as_object().at("reason").as_string().starts_with("Cannot evaluate A: the track carries no patch frame"));
  EXPECT_TRUE(refused.as_object().at("running").as_bool());
  // Leaves no running entry behind when the scene is destroyed.
  s.m.app.evaluations.running.reset();
}

TEST(BenchTrackReading, KeysStageDataAndRows) {
  ListingScene s;
  const Json a = s.track("A");
  EXPECT_EQ(listing_keys(a), (std::vector<std::string>{"counts", "evaluation", "focused", "item", "kind", "observations",
                                                       "origin", "reconstruction_label", "selected_observations", "stage",
                                                       "stage_data", "thresholds"}));
  // The fixture sets no thresholds, so these are the values a new track starts with.
  EXPECT_EQ(text(a.as_object().at("thresholds")),
            R"({"geometry_search_min_relative_zncc":0.7,"max_projection_error_px":3.0,"max_shift_px":6.0,)"
            R"("max_zncc_self_similarity_radius":2.5,"min_zncc":0.7,"min_zncc_middle":0.7})");
  const Json& track_stage = a.as_object().at("stage_data");
  EXPECT_EQ(listing_keys(track_stage),
            (std::vector<std::string>{"at_infinity", "bitmap_fused", "color", "condition_number", "direction",
                                      "normal_confidence", "patch_resolution", "placement", "position"}));
  // Position and direction exclude each other: a finite point fills position and leaves direction
  // null, and the at-infinity case further down swaps them.
  EXPECT_EQ(text(track_stage.as_object().at("position")), "[0.0,0.0,0.0]");
  EXPECT_EQ(text(track_stage.as_object().at("direction")), "null");
  EXPECT_EQ(text(track_stage.as_object().at("color")), "[1,2,250]");
  EXPECT_EQ(text(track_stage.as_object().at("patch_resolution")), "24");
  EXPECT_TRUE(track_stage.as_object().at("placement").is_object());

  const auto& rows = a.as_object().at("observations").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(listing_keys(rows[0]),
            (std::vector<std::string>{"camera_image", "camera_image_name", "cluster", "observation", "patch_jacobian",
                                      "patch_zoom", "pinned", "pixel", "provenance", "track", "verdict"}));
  // The single-precision keypoint comes out as the exact double of the float.
  EXPECT_EQ(text(rows[1].as_object().at("pixel")), "[0.10000000149011612,412.5]");
  EXPECT_EQ(text(rows[1].as_object().at("verdict")), R"("out")");
  EXPECT_FALSE(rows[1].as_object().at("pinned").as_bool());
  EXPECT_EQ(text(rows[2].as_object().at("provenance")), R"({"inliers":9,"kind":"search"})");
  EXPECT_TRUE(rows[0].as_object().at("cluster").is_null());
  EXPECT_TRUE(rows[0].as_object().at("track").is_object());
  EXPECT_TRUE(rows[0].as_object().at("patch_jacobian").is_array());
  EXPECT_TRUE(rows[0].as_object().at("patch_zoom").is_array());

  // At infinity the stored vector is the bearing.
  auto bearing = *s.m.node(s.id).history.current_version().bench->track("A");
  bearing.track_stage()->at_infinity = true;
  // 0.36 + 0.64 = 1, so this is a unit vector and can come back unchanged as the direction.
  bearing.track_stage()->position = cb::Vec3{0.0, 0.6, 0.8};
  auto& h = s.m.node(s.id).history;
  h.replace_current_bench(std::make_shared<const cb::Bench>(*h.current_version().bench->replace("A", bearing)));
  // Copied into a value, since the reply it is taken from is a temporary that ends with this
  // statement.
  const Json far = s.track("A").as_object().at("stage_data");
  EXPECT_EQ(text(far.as_object().at("position")), "null");
  EXPECT_EQ(text(far.as_object().at("direction")), "[0.0,0.6,0.8]");

  const Json c = s.track("C");
  // A cluster's stage data has its own three keys, none of them shared with the track stage.
  EXPECT_EQ(text(c.as_object().at("stage_data")), R"({"radius":6.0,"reference":0,"template_cut":false})");
  const auto& crows = c.as_object().at("observations").as_array();
  EXPECT_EQ(text(crows[0].as_object().at("pixel")), "[320.0,240.0]");
  EXPECT_EQ(text(crows[0].as_object().at("provenance")), R"({"feature":77,"kind":"descriptor"})");
  EXPECT_TRUE(crows[0].as_object().at("patch_jacobian").is_null()) << "a cluster has no patch to warp";
  EXPECT_TRUE(crows[0].as_object().at("patch_zoom").is_null());
  EXPECT_TRUE(crows[1].as_object().at("pixel").is_null()) << "nothing says where it sits";
  // Image 9 is written as "#9" where a name would stand, and the row is kept.
  EXPECT_EQ(text(crows[1].as_object().at("camera_image_name")), R"("#9")");
  EXPECT_EQ(text(s.track("E").as_object().at("observations")), "[]");
}

// A selection is stored with its item and its node, and it shows only when both match the item
// being read and that item is focused.
TEST(BenchTrackReading, SelectedObservationsBelongToTheFocusedItem) {
  ListingScene s;
  const auto selected = [&](const char* label) { return text(s.track(std::string(label)).as_object().at("selected_observations")); };
  s.m.app.bench_observation_selection = state::BenchObservationSelection{{0, 2}, s.a, s.id};
  EXPECT_EQ(selected("A"), "[]") << "not focused";
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, "A"), std::nullopt);
  // Set again after focusing, so the check does not depend on whether a change of focus keeps an
  // earlier selection.
  s.m.app.bench_observation_selection = state::BenchObservationSelection{{0, 2}, s.a, s.id};
  EXPECT_EQ(selected("A"), "[0,2]");
  EXPECT_EQ(text(s.track(std::nullopt).as_object().at("selected_observations")), "[0,2]") << "the focused item";
  EXPECT_EQ(selected("C"), "[]") << "made on another item";
  // The selection now belongs to C while A has the focus, so A must show none.
  s.m.app.bench_observation_selection = state::BenchObservationSelection{{0}, s.c, s.id};
  EXPECT_EQ(selected("A"), "[]");
  // The right item id with another node's id, which shows that the node is compared too.
  s.m.app.bench_observation_selection = state::BenchObservationSelection{{0, 2}, s.a, s.m.a};
  EXPECT_EQ(selected("A"), "[]") << "another node";
}

// The sentences are compared whole because they tell the caller which tools or labels to use next.
// An empty bench has its own wording instead of an empty list of labels.
TEST(BenchTrackReading, Refusals) {
  ListingScene s;
  EXPECT_EQ(get_bench_track(s.m.app, "small", std::nullopt).error().sentence(),
            "No item on small's bench is focused. Name one with track, focus one with focus_bench_item, or put one "
            "on with create_bench_track or create_bench_cluster.");
  EXPECT_EQ(get_bench_track(s.m.app, "small", std::string("Z")).error().sentence(),
            "Nothing on the bench is called Z; on it: A, C, E.");
  EXPECT_EQ(get_bench_track(s.m.app, "a", std::string("Z")).error().sentence(),
            "Nothing on the bench is called Z; nothing is on it.");
}

// The place follows the same choice of item as get_bench_track, down to the same sentence when
// nothing is focused.
TEST(BenchTrackReading, ObservationPlace) {
  ListingScene s;
  const auto place = observation_place(s.m.app, s.id, std::string("A"), 1).value();
  EXPECT_EQ(place.recon, s.id);
  EXPECT_EQ(place.image, 1u);
  // Compared exactly: the pixel must be the stored keypoint with no rounding on the way.
  EXPECT_EQ(place.pixel, (std::array<float, 2>{0.1f, 412.5f}));
  EXPECT_EQ(observation_place(s.m.app, s.id, std::string("C"), 0).value().pixel, (std::array<float, 2>{320.0f, 240.0f}));
  EXPECT_EQ(observation_place(s.m.app, s.id, std::string("C"), 1).error().sentence(),
            "Observation 1 of C has no place in its image yet -- nothing has measured it and it carries no seed. "
            "sight_bench_observation places it.");
  // Index 3 is the first one past the end of three observations.
  EXPECT_EQ(observation_place(s.m.app, s.id, std::string("A"), 3).error().sentence(),
            "A has 3 observations; there is no observation 3.");
  EXPECT_EQ(observation_place(s.m.app, s.id, std::nullopt, 0).error().sentence(),
            get_bench_track(s.m.app, "small", std::nullopt).error().sentence());
  EXPECT_EQ(observation_place(s.m.app, s.id, std::string("Q"), 0).error().sentence(),
            "Nothing on the bench is called Q; on it: A, C, E.");
  // An id that belongs to no loaded node is refused before the item label is looked at.
  EXPECT_EQ(observation_place(s.m.app, scene::ReconId{4000000}, std::string("A"), 0).error().sentence(),
            "That reconstruction is no longer loaded.");
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, "C"), std::nullopt);
  // With no label the focused C is used, and its observation 0 was seeded in image 1.
  EXPECT_EQ(observation_place(s.m.app, s.id, std::nullopt, 0).value().image, 1u);
}

// The zoom is one over each singular value, the largest first. The Jacobian {2, 0, 0, 0.5} has
// singular values 2 and 0.5, giving [0.5, 2]. The off-diagonal case {0, 4, -0.25, 0} gives [0.25,
// 4], which reading the diagonal alone would miss.
TEST(BenchTrackReading, PatchZoomFromTheSingularValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::array<double, 4> jacobian;
    std::optional<std::array<double, 2>> zoom;
  };
  const std::vector<Case> cases{
      {{1, 0, 0, 1}, std::array<double, 2>{1.0, 1.0}},
      {{2, 0, 0, 0.5}, std::array<double, 2>{0.5, 2.0}},
      {{0, 4, -0.25, 0}, std::array<double, 2>{0.25, 4.0}},
      {{1, 0, 0, 1e-9}, std::nullopt},  // edge on: exactly at the bar
      {{1, 0, 0, 0}, std::nullopt},
      {{0, 0, 0, 0}, std::nullopt},
      {{nan, 0, 0, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = patch_zoom(c.jacobian);
    ASSERT_EQ(got.has_value(), c.zoom.has_value()) << c.jacobian[0] << " " << c.jacobian[3];
    // Both sides are none here, as the assertion above has just shown, so there is nothing to
    // compare.
    if (!got) continue;
    EXPECT_NEAR((*got)[0], (*c.zoom)[0], 1e-12);
    EXPECT_NEAR((*got)[1], (*c.zoom)[1], 1e-12);
  }
  // Just above the bar it is a zoom; a rotation and shear reads the same singular values as numpy's SVD.
  EXPECT_TRUE(patch_zoom({1, 0, 0, 2e-9}));
  // This matrix is symmetric with trace 5 and determinant 5, so its singular values are (5 ± √5) /
  // 2, about 3.618 and 1.382.
  const auto sheared = patch_zoom({3, 1, 1, 2}).value();
  EXPECT_NEAR(1.0 / sheared[0], 3.618033988749895, 1e-12);
  EXPECT_NEAR(1.0 / sheared[1], 1.381966011250105, 1e-12);
}

// Kinds with a payload add one key for it, and the others carry only "kind". 4294967295 is the
// largest 32-bit unsigned value and must not turn negative.
TEST(BenchTrackReading, Provenances) {
  const std::vector<std::pair<cb::Provenance, std::string>> cases{
      {cb::provenance::Origin{}, R"({"kind":"origin"})"},
      {cb::provenance::Descriptor{5}, R"({"feature":5,"kind":"descriptor"})"},
      {cb::provenance::Search{12}, R"({"inliers":12,"kind":"search"})"},
      {cb::provenance::Sweep{}, R"({"kind":"sweep"})"},
      {cb::provenance::Pixel{}, R"({"kind":"pixel"})"},
      {cb::provenance::Point{4294967295u}, R"({"kind":"point","point":4294967295})"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(text(provenance(p)), want);
}

}  // namespace
}  // namespace vyo_explorer::mcp::bench
