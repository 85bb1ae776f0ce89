#include "orvane_core/spherical/tile_rig_camrig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_camrig_format/camrig_read.hpp"

namespace orvane_core::spherical::tile_rig::camrig {
namespace {

using orvane_archive_io::JsonValue;

SphericalTileRig camrig_test_rig(std::size_t n) {
  SphericalTileRigParams p;
  p.n = n;
  p.arc_per_pixel = 0.02;
  p.overlap_factor = 1.15;
  p.centre = {1.5, -2.0, 0.25};
  SphereRelaxParams relax;
  relax.seed = 21;
  p.relax = relax;
  return *SphericalTileRig::create(p);
}

TEST(TileRigCamrig, WritesTheRecordAndReadsItBack) {
  const SphericalTileRig rig = camrig_test_rig(12);
  orvane_archive_io::testing::TempDir dir;
  const auto path = dir.path() / "tiles.camrig";
  ASSERT_TRUE(write_camrig(rig, path, "tiles").has_value());

  const auto data = orvane_camrig_format::read_camrig(path);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->metadata.version, 2u);
  EXPECT_EQ(data->metadata.name, "tiles");
  EXPECT_EQ(data->metadata.rig_type, "spherical_tiles");
  EXPECT_EQ(data->metadata.sensor_count, 12u);
  EXPECT_EQ(data->metadata.camera_count, 1u);
  EXPECT_EQ(data->camera_indexes, std::vector<std::uint32_t>(12, 0));
  EXPECT_TRUE(data->sensor_image_patterns.empty());
  EXPECT_EQ(data->translations_xyz.shape(), (std::array<std::size_t, 2>{12, 3}));
  for (double t : data->translations_xyz.values()) EXPECT_EQ(t, 0.0);
  ASSERT_EQ(data->cameras.size(), 1u);
  EXPECT_EQ(data->cameras[0].model, "PINHOLE");
  const auto& attrs = data->metadata.rig_attributes.as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : attrs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"atlas_cols", "centre", "half_fov_rad", "measured_max_coverage_angle",
                                            "measured_max_nn_angle", "patch_size"}));

  const auto back = read_camrig(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->len(), 12u);
  for (std::size_t i = 0; i < 12; ++i)
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(back->direction(i)[c], rig.direction(i)[c], 1e-12);
      EXPECT_NEAR(back->basis(i)[0][c], rig.basis(i)[0][c], 1e-12);
      EXPECT_NEAR(back->basis(i)[1][c], rig.basis(i)[1][c], 1e-12);
    }
  EXPECT_EQ(back->centre(), rig.centre());
  EXPECT_EQ(back->measured_max_nn_angle(), rig.measured_max_nn_angle());
  EXPECT_EQ(back->measured_max_coverage_angle(), rig.measured_max_coverage_angle());
  EXPECT_EQ(back->patch_size(), rig.patch_size());
  EXPECT_EQ(back->atlas_cols(), rig.atlas_cols());
  EXPECT_NEAR(back->half_fov_rad(), rig.half_fov_rad(), 1e-12);
}

TEST(TileRigCamrig, RefusesRecordsThatAreNoTileRig) {
  const SphericalTileRig rig = camrig_test_rig(12);
  const CamRigData good = to_camrig(rig, "sky");
  ASSERT_TRUE(from_camrig(good).has_value());
  struct Case {
    std::function<void(CamRigData&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](CamRigData& d) { d.metadata.rig_type = "stereo"; }, "rig_type is \"stereo\", expected \"spherical_tiles\""},
      {[](CamRigData& d) {
         d.cameras.push_back(d.cameras[0]);
         d.metadata.camera_count = 2;
       },
       "invalid spherical_tiles .camrig data: expected exactly 1 shared camera, got 2"},
      {[](CamRigData& d) { d.translations_xyz(3, 2) = 0.1; },
       "invalid spherical_tiles .camrig data: rig must be co-centric (all-zero translations); sensor 3 is offset"},
      {[](CamRigData& d) {
         const double f = d.cameras[0].parameters["focal_length_x"];
         d.cameras[0].model = "SIMPLE_PINHOLE";
         d.cameras[0].parameters = {{"focal_length", f}, {"principal_point_x", 4}, {"principal_point_y", 4}};
       },
       "invalid spherical_tiles .camrig data: shared camera must use the PINHOLE model"},
      {[](CamRigData& d) {
         d.cameras[0].width = 64;
         d.cameras[0].height = 48;
       },
       "invalid spherical_tiles .camrig data: shared camera must be square; got 64x48"},
      {[](CamRigData& d) { d.metadata.rig_attributes.as_object().erase("centre"); },
       "bad rig_attributes: missing array \"centre\""},
      {[](CamRigData& d) { d.metadata.rig_attributes["centre"] = JsonValue(JsonValue::Array{JsonValue(0), JsonValue(0)}); },
       "bad rig_attributes: \"centre\" must have 3 elements, got 2"},
      {[](CamRigData& d) {
         d.metadata.rig_attributes["centre"] = JsonValue(JsonValue::Array{JsonValue(0), JsonValue(true), JsonValue(0)});
       },
       "bad rig_attributes: \"centre\"[1] is non-numeric"},
      {[](CamRigData& d) { d.metadata.rig_attributes["atlas_cols"] = JsonValue(4.0); },
       "bad rig_attributes: missing or out-of-range \"atlas_cols\""},
      {[](CamRigData& d) { d.metadata.rig_attributes["atlas_cols"] = JsonValue(-1); },
       "bad rig_attributes: missing or out-of-range \"atlas_cols\""},
      {[](CamRigData& d) { d.metadata.rig_attributes["measured_max_nn_angle"] = JsonValue("x"); },
       "bad rig_attributes: missing or non-numeric \"measured_max_nn_angle\""},
      {[](CamRigData& d) {
         d.metadata.sensor_count = 1;
         d.camera_indexes.resize(1);
         d.quaternions_wxyz = orvane_camrig_format::RowMajorArray(1, 4, {1, 0, 0, 0});
         d.translations_xyz = orvane_camrig_format::RowMajorArray(1, 3);
       },
       "n must be >= 2"},
  };
  for (const Case& c : cases) {
    CamRigData d = good;
    c.edit(d);
    const auto r = from_camrig(d);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // The principal point is allowed a relative 1e-6, the attributes' own half_fov_rad is never read, the
  // camera's focal length is.
  CamRigData d = good;
  const double half = d.cameras[0].width / 2.0;
  d.cameras[0].parameters["principal_point_x"] = half + 0.5;
  EXPECT_FALSE(from_camrig(d).has_value());
  d.cameras[0].parameters["principal_point_x"] = half * (1 + 0.5e-6);
  d.metadata.rig_attributes["half_fov_rad"] = JsonValue(0.1);
  d.metadata.rig_attributes["measured_max_nn_angle"] = JsonValue(1);
  const auto edited = from_camrig(d);
  ASSERT_TRUE(edited.has_value());
  EXPECT_NEAR(edited->half_fov_rad(), rig.half_fov_rad(), 1e-12);
  EXPECT_EQ(edited->measured_max_nn_angle(), 1.0);
  d.cameras[0].parameters["focal_length_x"] *= 2.0;
  d.cameras[0].parameters["focal_length_y"] *= 2.0;
  EXPECT_LT(from_camrig(d)->half_fov_rad(), rig.half_fov_rad());
}

TEST(TileRigCamrig, QuaternionBranches) {
  // A half turn about Y has trace −1 and falls to the Y branch.
  const Mat3 m{{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  const auto q = sensor_from_rig_quat(m);
  EXPECT_NEAR(q[0], 0.0, 1e-15);
  EXPECT_NEAR(std::abs(q[2]), 1.0, 1e-15);
  const auto id = sensor_from_rig_quat(orvane_core_base::geometry::mat3_identity());
  EXPECT_EQ(id, (std::array<double, 4>{1, 0, 0, 0}));
}

}  // namespace
}  // namespace orvane_core::spherical::tile_rig::camrig
