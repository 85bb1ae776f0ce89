/*
 * Checks how stored readings become JSON: which values turn into null, how flat arrays are cut
 * into rows, and which keys a block carries. One observation gains cluster data and then track
 * data, so each block is also seen to ignore the other's. The last test covers the shared reply
 * helpers and the refusal sentences for a missing item.
 */
#include "vyo_explorer/mcp/bench/measurement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vyo_explorer/mcp/bench/frame.hpp"

namespace vyo_explorer::mcp::bench {
namespace {

namespace cb = orvane_core::bench;

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.as_object()) out.push_back(k);
  return out;
}

TEST(BenchMeasurement, SurfacesAreSquaresAndNonFiniteReadingsAreNull) {
  std::vector<double> readings(49);
  for (std::size_t i = 0; i < readings.size(); ++i) readings[i] = double(i) / 48.0;
  // Element 24 is 3 · 7 + 3, the centre of the 7 by 7 square, so it must come out at row 3, column
  // 3.
  readings[24] = NAN;
  const auto square = surface(readings);
  ASSERT_TRUE(square);
  ASSERT_EQ(square->as_array().size(), 7u);
  for (const Json& row : square->as_array()) EXPECT_EQ(row.as_array().size(), 7u);
  EXPECT_TRUE(square->as_array()[3].as_array()[3].is_null()) << "the NaN centre";
  EXPECT_FALSE(square->as_array()[0].as_array()[1].is_null());
  // One reading fewer leaves 48, whose root still rounds to 7, so the length check itself has to
  // catch it.
  readings.pop_back();
  EXPECT_FALSE(surface(readings)) << "48 readings are not a square";
  EXPECT_FALSE(surface(std::vector<double>{}));
  EXPECT_TRUE(number(NAN).is_null());
  EXPECT_TRUE(number(INFINITY).is_null());
  EXPECT_TRUE(number(std::nullopt).is_null());
}

TEST(BenchMeasurement, BlocksCarryTheirOwnKeysAndNullWithoutData) {
  cb::Observation o;
  EXPECT_TRUE(cluster_measurement(o).is_null());
  EXPECT_TRUE(track_measurement(o, std::nullopt).is_null());

  o.cluster = cb::ClusterMeasurement::seed({10.0, 20.0}, cb::kIdentityShape);
  o.cluster->zncc = NAN;
  o.cluster->status = cb::MemberStatus::RejectedShift;
  // The NaN is element 4, which is row 1, column 1; the cell to its left holds 4 and must survive.
  o.cluster->zncc_grid = cb::Grid9{1, 2, 3, 4, NAN, 6, 7, 8, 9};
  const Json cluster = cluster_measurement(o);
  // Nine keys of its own and eight for self-similarity; the track block below has fourteen and the
  // same eight.
  EXPECT_EQ(keys(cluster).size(), 17u);
  EXPECT_TRUE(cluster.as_object().at("zncc").is_null());
  EXPECT_EQ(cluster.as_object().at("status").as_string(), "RejectedShift");
  EXPECT_TRUE(cluster.as_object().at("zncc_grid").as_array()[1].as_array()[1].is_null());
  EXPECT_FALSE(cluster.as_object().at("zncc_grid").as_array()[1].as_array()[0].is_null());
  EXPECT_EQ(cluster.as_object().at("seed_pixel").as_array()[1].as_double(), 20.0);
  EXPECT_TRUE(track_measurement(o, std::nullopt).is_null()) << "cluster data alone leaves the track block null";

  o.track = cb::TrackMeasurement{};
  o.track->keypoint = std::array<float, 2>{1.5f, 2.25f};
  o.track->reason = cb::unmeasured::OffPhotograph{};
  ss::SelfSimilarityEllipseUnits units;
  units.grid_px.axes = {2.0, 1.0};
  units.grid_px.major_angle = NAN;
  // Copies grid_px as it stands, so its axes must be set before this line. The angle kind must
  // give "degrees" although the call passes "m".
  units.patch = ss::PatchEllipse{ss::PatchEllipseKind::Angle, units.grid_px};
  o.track->self_similarity.ellipse = units;
  const Json track = track_measurement(o, std::string("m"));
  EXPECT_EQ(keys(track).size(), 22u);
  EXPECT_EQ(track.as_object().at("reason").as_string(), "it sits off the photograph");
  EXPECT_EQ(track.as_object().at("keypoint").as_array()[1].as_double(), 2.25);
  const Json& ellipse_block = track.as_object().at("zncc_self_similarity_ellipse");
  EXPECT_TRUE(ellipse_block.as_object().at("grid_px").as_object().at("major_angle").is_null());
  EXPECT_EQ(ellipse_block.as_object().at("patch").as_object().at("unit").as_string(), "degrees");
  EXPECT_TRUE(ellipse_block.as_object().at("image_px").is_null());

  ss::SelfSimilarityEllipse open;
  // A single infinite axis is enough to make the whole ellipse null.
  open.axes = {INFINITY, 1.0};
  EXPECT_TRUE(ellipse(open).is_null());
  // A length without a known world unit keeps the "unit" key and sets it to null.
  units.patch = ss::PatchEllipse{ss::PatchEllipseKind::Length, units.grid_px};
  EXPECT_TRUE(ellipse_units(units, std::nullopt).as_object().at("patch").as_object().at("unit").is_null());
}

TEST(BenchFrame, RepliesKeepTheirKeysSortedAndRefusalsNameWhatIsThere) {
  Json reply = Json::object();
  // Without a clamp both clamp keys are still written, and "item", added afterwards, lands in
  // sorted order between them and "pixel".
  insert_clamp(reply, Pixel{1.0, 2.0}, std::nullopt);
  with_item(reply, "A");
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"clamped", "clamped_from", "item", "pixel"}));
  Json not_object(1);
  // Inserting into something that is not an object is a programming error, so it throws instead of
  // returning a refusal.
  EXPECT_THROW(insert(not_object, "x", Json(1)), std::logic_error);

  cb::Bench bench = cb::Bench{}.put("A", cb::EditableTrack{}).first.put("B", cb::EditableTrack{}).first;
  EXPECT_EQ(no_such_item(bench.entries(), "Z"), "Nothing on the bench is called Z; on it: A, B.");
  EXPECT_EQ(no_such_item(cb::Bench{}.entries(), "Z"), "Nothing on the bench is called Z; nothing is on it.");
  EXPECT_TRUE(origin(std::nullopt).is_null());
  EXPECT_EQ(origin(cb::TrackOrigin{12, 3}).as_object().at("version").as_u64(), 12u);
}

}  // namespace
}  // namespace vyo_explorer::mcp::bench
