/*
 * Checks the point readers on a four-camera scene whose pixels and errors are known in advance.
 * The scene is read once with embedded keypoints, once with patch and confidence columns filled
 * in, and once with its pixels moved to a `.sift` file that only image 0 has. The tests build
 * their own state, append one node and read it through `get_point`; the first and last also hold
 * `point_observation_xy` to the same pixels. Together they pin down when the feature cache is
 * filled and when a value must be null.
 */
#include "vyo_explorer/mcp/point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::mcp::read {
namespace {

namespace recon = orvane_core::reconstruction;

const Json& point_field(const Json& j, const std::string& key) { return j.as_object().at(key); }

// The scene's keypoints sit 0.3 px off the projection in x and y, so every error is 0.3·√2.
const double OFFSET_ERROR = 0.3 * std::sqrt(2.0);

TEST(ReadPoint, EmbeddedKeypointsGiveEveryPixelAndError) {
  state::AppState app;
  const auto id = app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras()));
  const auto reply = get_point(app, point_query::Index{3});
  ASSERT_TRUE(reply) << reply.error().sentence();
  EXPECT_EQ(point_field(*reply, "index").as_u64(), 3u);
  EXPECT_EQ(point_field(*reply, "reconstruction_label").as_string(), "a");
  EXPECT_FALSE(point_field(*reply, "at_infinity").as_bool());
  EXPECT_TRUE(point_field(*reply, "placement").is_null());
  EXPECT_TRUE(point_field(*reply, "normal_confidence").is_null());
  EXPECT_EQ(point_field(*reply, "id").as_string().rfind("pt3d_", 0), 0u);
  const auto& track = point_field(*reply, "track").as_array();
  ASSERT_EQ(track.size(), 4u);
  const auto view = app.node(id)->edited().point(3);
  for (std::size_t k = 0; k < track.size(); ++k) {
    // Row k is expected to name image k, which is why k can serve as the image index in the lookup
    // below.
    EXPECT_EQ(point_field(track[k], "camera_image_index").as_u64(), k);
    const auto pixel = view->keypoint_xy(k);
    // Widening a float to double loses nothing, so the pixel is compared exactly; the error passes
    // through a projection and gets a tolerance.
    EXPECT_EQ(point_field(track[k], "xy").as_array()[0].number_as_double(), double((*pixel)[0]));
    EXPECT_NEAR(point_field(track[k], "reproj_error").number_as_double(), OFFSET_ERROR, 1e-3);
    EXPECT_EQ(point_observation_xy(app, id, 3, scene::ImageRef{id, std::uint32_t(k)}), pixel);
  }
  // Embedded keypoints need no feature file, so reading the point must leave the cache empty.
  EXPECT_TRUE(app.sift_cache.empty());
  // An unknown point and then an unknown node: both give nothing, not a failure.
  EXPECT_EQ(point_observation_xy(app, id, 999, scene::ImageRef{id, 0}), std::nullopt);
  EXPECT_EQ(point_observation_xy(app, scene::ReconId{id.value + 100}, 3, scene::ImageRef{id, 0}), std::nullopt);

  // An empty result from `delete_point` means that it succeeded. Afterwards both readers must miss
  // the point, because they look it up in the edited version.
  ASSERT_EQ(app.delete_point(id, 3), std::nullopt);
  EXPECT_FALSE(get_point(app, point_query::Index{3}));
  EXPECT_EQ(point_observation_xy(app, id, 3, scene::ImageRef{id, 0}), std::nullopt);
}

TEST(ReadPoint, PatchFrameAndNormalConfidenceComeFromTheirColumns) {
  auto r = testing::four_cameras();
  const std::size_t n = r.point_count();
  // Flat columns with three floats per point: point 5 starts at 15, so u[15] is its x and v[16]
  // its y.
  std::vector<float> u(n * 3, 0.0f), v(n * 3, 0.0f);
  u[3 * 5] = 0.2f;      // point 5: u along +x, half extent 0.2
  v[3 * 5 + 1] = 0.1f;  //          v along +y, half extent 0.1
  r.point_set.patch_u_halfvec_xyz = recon::NdArray<float>({n, 3}, u);
  r.point_set.patch_v_halfvec_xyz = recon::NdArray<float>({n, 3}, v);
  r.point_set.normal_confidence = std::vector<std::uint8_t>(n, 7);
  state::AppState app;
  app.append_node(scene::SceneNode::create("a", std::nullopt, std::move(r)));
  const auto five = get_point(app, point_query::Index{5});
  ASSERT_TRUE(five);
  EXPECT_EQ(point_field(*five, "normal_confidence").as_u64(), 7u);
  const Json& placement = point_field(*five, "placement");
  ASSERT_TRUE(placement.is_object());
  const auto numbers = [&](const char* key) {
    std::vector<double> out;
    for (const Json& x : point_field(placement, key).as_array()) out.push_back(x.number_as_double());
    return out;
  };
  // The axes come back at unit length, and the lengths 0.2 and 0.1 move into "half_extent".
  EXPECT_EQ(numbers("u_axis"), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(numbers("v_axis"), (std::vector<double>{0, 1, 0}));
  // The normal is u × v: (1,0,0) × (0,1,0) = (0,0,1). Swapping the two would flip its sign.
  EXPECT_EQ(numbers("normal"), (std::vector<double>{0, 0, 1}));
  // 0.2f is not exactly 0.2, hence the tolerance.
  EXPECT_NEAR(numbers("half_extent")[0], 0.2, 1e-7);
  EXPECT_NEAR(numbers("half_extent")[1], 0.1, 1e-7);
  EXPECT_EQ(numbers("center"), (std::vector<double>{point_field(*five, "position").as_array()[0].number_as_double(),
                                                   point_field(*five, "position").as_array()[1].number_as_double(),
                                                   point_field(*five, "position").as_array()[2].number_as_double()}));
  // A point whose half-vectors are zero has no patch frame.
  EXPECT_TRUE(point_field(*get_point(app, point_query::Index{6}), "placement").is_null());
}

// The same scene with its pixels in `.sift` files; only image 0 has its file.
recon::ZuvoReconstruction sift_scene(const std::filesystem::path& workspace) {
  auto r = testing::four_cameras();
  // Taken by value, because `observation_source` is replaced below and a reference into it would
  // not survive.
  const auto embedded = std::get<recon::EmbeddedPatches>(r.point_set.observation_source);
  recon::SiftFiles files;
  // Room for 25 features of x and y; the feature with number p fills slots 2p and 2p + 1.
  std::vector<float> image0(25 * 2, 0.0f);
  for (std::size_t row = 0; row < r.point_set.observations.size(); ++row) {
    const auto& o = r.point_set.observations[row];
    // The feature number is set to the point index, so point 7 is feature 7 in each image that
    // sees it.
    files.feature_indexes.push_back(o.point_index);
    if (o.image_index == 0) {
      image0[o.point_index * 2] = embedded.keypoints_xy.values[row * 2];
      image0[o.point_index * 2 + 1] = embedded.keypoints_xy.values[row * 2 + 1];
    }
  }
  files.feature_tool_hashes.assign(r.image_count(), recon::DigestBytes{});
  files.sift_content_hashes.assign(r.image_count(), recon::DigestBytes{});
  r.point_set.observation_source = std::move(files);
  r.workspace_dir = workspace;
  r.rebuild_derived_fields();
  auto data = orvane_sift_format::testing::sample_data(40, 1);
  // Overwrites only the first 50 floats, that is features 0 to 24; whatever the sample holds
  // beyond them stays.
  std::copy(image0.begin(), image0.end(), data.positions_xy.values.begin());
  // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(orvane_sift_format::write_sift(workspace / (r.image_table.images[0].name + ".sift"), data, 1));
  return r;
}

TEST(ReadPoint, SiftPixelsComeThroughTheCacheAndUnknownOnesAreNull) {
  orvane_sift_format::testing::TempDir dir;
  state::AppState app;
  auto r = sift_scene(dir.path());
  // A second, untouched scene supplies the expected pixels, as `r` has lost its embedded keypoints
  // and is moved into the node.
  const auto expected = testing::four_cameras();
  const auto id = app.append_node(scene::SceneNode::create("s", std::nullopt, std::move(r)));
  const auto reply = get_point(app, point_query::Index{7});
  ASSERT_TRUE(reply) << reply.error().sentence();
  const auto& track = point_field(*reply, "track").as_array();
  ASSERT_EQ(track.size(), 4u);
  const auto pixel = expected.point_set.observation_source;
  // `kp` refers into the local copy `pixel`, which therefore has to stay in scope.
  const auto& kp = std::get<recon::EmbeddedPatches>(pixel).keypoints_xy.values;
  const std::size_t row = expected.point_set.observation_offsets[7];  // the point's first observation: image 0
  EXPECT_EQ(point_field(track[0], "xy").as_array()[0].number_as_double(), double(kp[row * 2]));
  EXPECT_EQ(point_field(track[0], "xy").as_array()[1].number_as_double(), double(kp[row * 2 + 1]));
  EXPECT_NEAR(point_field(track[0], "reproj_error").number_as_double(), OFFSET_ERROR, 1e-3);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_TRUE(point_field(track[k], "xy").is_null()) << k;
    EXPECT_TRUE(point_field(track[k], "reproj_error").is_null()) << k;
  }
  // Only the readable image is cached, as far as the reconstruction's features reach.
  ASSERT_EQ(app.sift_cache.size(), 1u);
  const auto& entry = app.sift_cache.at(scene::ImageRef{id, 0});
  // The highest feature number used is 24, so 25 features are enough.
  EXPECT_EQ(entry.count, 25u);
  EXPECT_EQ(entry.positions_xy.size(), 25u);
  EXPECT_EQ(point_observation_xy(app, id, 7, scene::ImageRef{id, 0}),
            (std::array<float, 2>{kp[row * 2], kp[row * 2 + 1]}));
  // Image 1 does observe the point, but its pixel is unknown, which gives the same answer as no
  // observation at all.
  EXPECT_EQ(point_observation_xy(app, id, 7, scene::ImageRef{id, 1}), std::nullopt);
}

}  // namespace
}  // namespace vyo_explorer::mcp::read
