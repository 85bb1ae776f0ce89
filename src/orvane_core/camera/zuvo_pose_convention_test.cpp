/*
 * Checks zuvo_data_colmap_to_canonical by converting small hand-built records and comparing them
 * with values worked out independently. The main test recomputes each converted field with the
 * plain 3×3 helpers below, so a mistake in the geometry library cannot hide in the expected
 * values. The other tests undo the conversion with the per-element functions, compare projected
 * pixels, leave out the optional columns, and break array shapes one at a time. Vectors are
 * compared exactly, because both axis changes only reorder and negate coordinates; rotations pass
 * through square roots and get a small tolerance.
 */
#include "orvane_core/camera/zuvo_pose_convention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "orvane_core_base/geometry/primitives/convention.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_core::camera {

using namespace orvane_core_base::geometry;
namespace {

using orvane_zuvo_format::NdArray;
using orvane_zuvo_format::RigFrameData;
using orvane_zuvo_format::ZuvoData;

using M3 = std::array<std::array<double, 3>, 3>;
using V3 = std::array<double, 3>;
using Q4 = std::array<double, 4>;

// A half turn about x applied to camera frames: (x, y, z) becomes (x, −y, −z), so the translation
// (0.5, −1, 4) turns into (0.5, 1, −4). It equals both its transpose and its inverse, which is why
// the sensor rule can use it on both sides of R.
constexpr M3 kS{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
// A quarter turn about x applied to the world: (x, y, z) becomes (x, z, −y), so (1, 2, 3) turns
// into (1, 3, −2). Unlike kS it is not its own inverse, so image rotations need its transpose.
constexpr M3 kW{{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};

// Composes column-vector rotations: b acts first, then a. The result has to start at zero because
// the innermost loop accumulates into it.
M3 product(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

M3 transposed(const M3& a) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
  return r;
}

// With kS or kW each output is a single input times ±1 plus zeros, so finite values come out
// without rounding. That is what allows EXPECT_EQ on the results; a −0 still compares equal to 0.
V3 times(const M3& m, const V3& v) {
  V3 r{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) r[i] += m[i][k] * v[k];
  return r;
}

// The rotation matrix of a stored quaternion, normalised here first.
M3 matrix_of(Q4 q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// Uses the column count as the row stride, so the array must be two-dimensional with at least four
// columns; there is no bounds check.
Q4 row4(const NdArray<double>& a, std::size_t i) {
  const std::size_t c = a.shape[1];
  return {a.values[i * c], a.values[i * c + 1], a.values[i * c + 2], a.values[i * c + 3]};
}
// The stride is again the real column count, so on a four-column position array this returns xyz
// and skips w.
V3 row3(const NdArray<double>& a, std::size_t i) {
  const std::size_t c = a.shape[1];
  return {a.values[i * c], a.values[i * c + 1], a.values[i * c + 2]};
}

// The quaternion is unit, has the expected matrix, and carries the sign the matrix rule fixes: w > 0
// for a positive trace, else the component of the largest diagonal entry (later one on a tie).
void expect_rotation(const Q4& q, const M3& want) {
  // The unit length is tested on the stored components, because matrix_of divides by the norm and
  // would hide a wrong length.
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-14);
  const M3 got = matrix_of(q);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-14) << i << "," << j;
  // q and −q give the same matrix, so the comparison above cannot see a flipped sign. The branch
  // is picked from the expected matrix: the identity has trace 3 and requires w > 0.
  const double trace = want[0][0] + want[1][1] + want[2][2];
  if (trace > 0) {
    EXPECT_GT(q[0], 0.0);
  } else if (want[0][0] > want[1][1] && want[0][0] > want[2][2]) {
    EXPECT_GT(q[1], 0.0);
  } else if (want[1][1] > want[2][2]) {
    EXPECT_GT(q[2], 0.0);
  } else {
    EXPECT_GT(q[3], 0.0);
  }
}

// Camera-side translations take only S, since turning the world about its origin does not move
// where that origin lies in the camera frame.
V3 s_times(const V3& t) { return times(kS, t); }

// Two images (the first with an unnormalised quaternion, the second with a negative w), one rig of two
// sensors, a finite point, a point at infinity and a third point, with normals and patch frames, plus
// fields the conversion must leave alone.
ZuvoData colmap_record() {
  ZuvoData d;
  d.metadata.version = 4;
  d.metadata.image_count = 2;
  d.metadata.point_count = 3;
  d.cameras = {orvane_zuvo_format::ZuvoCamera{
      "SIMPLE_PINHOLE",
      640,
      480,
      {{"focal_length", 500.0}, {"principal_point_x", 320.0}, {"principal_point_y", 240.0}}}};
  d.image_names = {"a.jpg", "b.jpg"};
  d.camera_indexes = {0, 0};
  // The squared norm of the first row is 3.24 + 0.16 + 0.36 + 0.04 = 3.8, so skipping the
  // normalisation would fail the unit-length check.
  d.quaternions_wxyz = NdArray<double>({2, 4}, {1.8, 0.4, -0.6, 0.2, -0.3, 0.5, 0.7, -0.4});
  d.translations_xyz = NdArray<double>({2, 3}, {0.5, -1.0, 4.0, -2.0, 0.25, 3.0});

  RigFrameData rig;
  rig.rigs_metadata.rig_count = 1;
  rig.rigs_metadata.sensor_count = 2;
  rig.rigs_metadata.rigs = {{"rig", 2, 0, "left", {"left", "right"}}};
  rig.sensor_camera_indexes = {0, 0};
  // The first sensor is the identity scaled by two, which must come back as exactly (1, 0, 0, 0);
  // the second has a general rotation and an offset.
  rig.sensor_quaternions_wxyz = NdArray<double>({2, 4}, {2.0, 0.0, 0.0, 0.0, 0.9, -0.1, 0.3, 0.2});
  rig.sensor_translations_xyz = NdArray<double>({2, 3}, {0.0, 0.0, 0.0, 0.12, -0.03, 0.01});
  rig.frames_metadata.frame_count = 1;
  rig.rig_indexes = {0};
  rig.image_sensor_indexes = {0, 1};
  rig.image_frame_indexes = {0, 0};
  d.rig_frame_data = rig;

  // Rows are xyzw. The second has w = 0 and is a direction; the other two are finite points.
  d.positions_xyzw =
      NdArray<double>({3, 4}, {1.0, 2.0, 3.0, 1.0, 0.6, -0.8, 0.0, 0.0, -4.5, 0.125, 7.0, 1.0});
  d.colors_rgb = NdArray<std::uint8_t>({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  d.reprojection_errors = {0.5f, 0.25f, 1.0f};
  d.normals_xyz = NdArray<float>({3, 3}, {0.0f, 0.0f, 1.0f, 0.6f, 0.8f, 0.0f, -0.1f, 0.2f, -0.3f});
  d.normal_confidence = std::vector<std::uint8_t>{200, 100, 50};
  d.patch_u_halfvec_xyz =
      NdArray<float>({3, 3}, {0.01f, 0.0f, 0.0f, 0.0f, 0.02f, 0.0f, 0.5f, -0.25f, 0.125f});
  d.patch_v_halfvec_xyz = NdArray<float>({3, 3}, {0.0f, 0.01f, 0.0f, 0.0f, 0.0f, 0.02f, -1.5f, 2.0f, 0.75f});
  // These columns agree with the counts: point 0 is seen by images 0 and 1, point 1 by none, point
  // 2 by image 0.
  d.image_indexes = {0, 1, 0};
  d.point_indexes = {0, 0, 2};
  d.observation_counts = {2, 0, 1};
  d.keypoints_xy = NdArray<float>({3, 2}, {10.5f, 20.25f, 30.0f, 40.0f, 5.0f, 6.0f});
  return d;
}

// Compares every converted field with its formula, then proves that the rest is unchanged by
// comparing whole records.
TEST(ZuvoPoseConvention, EveryListedFieldConvertsAndNothingElse) {
  const ZuvoData before = colmap_record();
  ZuvoData after = before;
  zuvo_data_colmap_to_canonical(after);

  // Images: R' = S·R·Wᵀ, t' = S·t.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const M3 r = matrix_of(row4(before.quaternions_wxyz, i));
    // The expected rotation undoes the world turn, applies the old pose, then turns the camera
    // axes; swapping the factors would give a different rotation.
    expect_rotation(row4(after.quaternions_wxyz, i), product(product(kS, r), transposed(kW)));
    EXPECT_EQ(row3(after.translations_xyz, i), s_times(row3(before.translations_xyz, i)));
  }
  // Sensors: R' = S·R·S, t' = S·t; the stored (2, 0, 0, 0) is the identity and stays it.
  const RigFrameData& rb = *before.rig_frame_data;
  const RigFrameData& ra = *after.rig_frame_data;
  EXPECT_EQ(row4(ra.sensor_quaternions_wxyz, 0), (Q4{1, 0, 0, 0}));
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const M3 r = matrix_of(row4(rb.sensor_quaternions_wxyz, i));
    expect_rotation(row4(ra.sensor_quaternions_wxyz, i), product(product(kS, r), kS));
    EXPECT_EQ(row3(ra.sensor_translations_xyz, i), s_times(row3(rb.sensor_translations_xyz, i)));
  }
  // Points (w carried, the direction at infinity turned alike), normals and patch half-vectors: W·v.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const V3 p = times(kW, row3(before.positions_xyzw, i));
    EXPECT_EQ(row3(after.positions_xyzw, i), p);
    EXPECT_EQ(after.positions_xyzw.values[4 * i + 3], before.positions_xyzw.values[4 * i + 3]);
    // These columns are float and optional, reached through member pointers so that one body
    // covers all three. Widening a float to double is exact, so equality still holds.
    for (auto field :
         {&ZuvoData::normals_xyz, &ZuvoData::patch_u_halfvec_xyz, &ZuvoData::patch_v_halfvec_xyz}) {
      const auto& b = (before.*field)->values;
      const auto& a = (after.*field)->values;
      const V3 want = times(kW, V3{b[3 * i], b[3 * i + 1], b[3 * i + 2]});
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(static_cast<double>(a[3 * i + k]), want[k]);
    }
  }
  // A literal result, independent of the helpers: (0.6, −0.8, 0) becomes (0.6, 0, 0.8) and w stays
  // 0.
  EXPECT_EQ(row4(after.positions_xyzw, 1), (Q4{0.6, 0.0, 0.8, 0.0}));

  // With the converted arrays put back, the records are identical: nothing else was touched.
  ZuvoData expected = before;
  // Only arrays already checked above are copied across, so any difference left in the comparison
  // lies in a field the conversion should not touch.
  expected.quaternions_wxyz = after.quaternions_wxyz;
  expected.translations_xyz = after.translations_xyz;
  expected.rig_frame_data->sensor_quaternions_wxyz = ra.sensor_quaternions_wxyz;
  expected.rig_frame_data->sensor_translations_xyz = ra.sensor_translations_xyz;
  expected.positions_xyzw = after.positions_xyzw;
  expected.normals_xyz = after.normals_xyz;
  expected.patch_u_halfvec_xyz = after.patch_u_halfvec_xyz;
  expected.patch_v_halfvec_xyz = after.patch_v_halfvec_xyz;
  EXPECT_TRUE(after == expected);
  EXPECT_EQ(after.metadata.version, 4u);
}

// Runs the per-element inverses on the converted record and expects the starting values back.
TEST(ZuvoPoseConvention, ConvertsBackWithThePerElementInverses) {
  const ZuvoData before = colmap_record();
  ZuvoData d = before;
  zuvo_data_colmap_to_canonical(d);
  for (std::size_t i = 0; i < 2; ++i) {
    const RotQuaternion q = RotQuaternion::from_wxyz_array(row4(d.quaternions_wxyz, i));
    const RigidTransform back = pose_canonical_to_colmap(q, row3(d.translations_xyz, i));
    // Both sides go through from_wxyz_array because the original rows are not unit length, so the
    // raw components could not match.
    EXPECT_TRUE(back.rotation == RotQuaternion::from_wxyz_array(row4(before.quaternions_wxyz, i)));
    EXPECT_EQ(back.translation, row3(before.translations_xyz, i));

    const RigFrameData& r = *d.rig_frame_data;
    // The same function serves as its own inverse here: S·(S·R·S)·S = R and S·(S·t) = t, because
    // S·S is the identity.
    const RigidTransform sensor =
        relative_pose_conjugate_s(RotQuaternion::from_wxyz_array(row4(r.sensor_quaternions_wxyz, i)),
                                  row3(r.sensor_translations_xyz, i));
    EXPECT_TRUE(sensor.rotation ==
                RotQuaternion::from_wxyz_array(row4(before.rig_frame_data->sensor_quaternions_wxyz, i)));
    EXPECT_EQ(sensor.translation, row3(before.rig_frame_data->sensor_translations_xyz, i));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const Vec4 p = world_rotate_w_inverse(Vec4(row4(d.positions_xyzw, i)));
    EXPECT_EQ(p, row4(before.positions_xyzw, i));
    const auto& n = d.normals_xyz->values;
    // The float overload is used so that normals return at their stored precision and can be
    // compared exactly.
    const std::array<float, 3> nb =
        world_rotate_w_inverse(std::array<float, 3>{n[3 * i], n[3 * i + 1], n[3 * i + 2]});
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(nb[k], before.normals_xyz->values[3 * i + k]);
  }
}

// Checks the meaning of the conversion: a world point must land on the same pixel before and
// after, although the world axes, the pose and the viewing direction have all changed.
TEST(ZuvoPoseConvention, ProjectedPointsKeepTheirPixels) {
  const ZuvoData before = colmap_record();
  ZuvoData after = before;
  zuvo_data_colmap_to_canonical(after);
  // The same intrinsics as the camera in colmap_record; the conversion leaves cameras alone, so
  // one set serves both projections.
  const double f = 500.0, cx = 320.0, cy = 240.0;
  // COLMAP camera points in front (z > 0), taken back to the COLMAP world through each image's pose.
  const std::vector<V3> camera_points = {{0.3, -0.2, 4.0}, {-1.5, 0.75, 2.5}, {0.0, 0.0, 10.0}};
  for (std::size_t i = 0; i < 2; ++i) {
    const M3 r = matrix_of(row4(before.quaternions_wxyz, i));
    const V3 t = row3(before.translations_xyz, i);
    const M3 r_canon = matrix_of(row4(after.quaternions_wxyz, i));
    const V3 t_canon = row3(after.translations_xyz, i);
    for (const V3& x : camera_points) {
      // Inverts x = R·X + t as X = Rᵀ·(x − t). The first camera point, (0.3, −0.2, 4), projects to
      // u = 320 + 500·0.3/4 = 357.5 and v = 240 − 500·0.2/4 = 215.
      const V3 world = times(transposed(r), V3{x[0] - t[0], x[1] - t[1], x[2] - t[2]});
      const double u = cx + f * x[0] / x[2], v = cy + f * x[1] / x[2];

      // The W factors cancel: S·R·Wᵀ·(W·X) + S·t = S·(R·X + t). The point (0.3, −0.2, 4) is
      // therefore seen at (0.3, 0.2, −4), and negating y and z in the projection gives the same
      // pixel.
      const V3 rc = times(r_canon, times(kW, world));
      const V3 seen{rc[0] + t_canon[0], rc[1] + t_canon[1], rc[2] + t_canon[2]};
      // The camera-frame point maps by S: in front means Z < 0, at depth −Z = z.
      EXPECT_NEAR(seen[0], x[0], 1e-12);
      EXPECT_NEAR(seen[1], -x[1], 1e-12);
      EXPECT_NEAR(-seen[2], x[2], 1e-12);
      EXPECT_NEAR(cx + f * seen[0] / -seen[2], u, 1e-9);
      EXPECT_NEAR(cy + f * -seen[1] / -seen[2], v, 1e-9);
    }
  }
}

TEST(ZuvoPoseConvention, RecordWithoutOptionalColumnsConvertsImagesAndPoints) {
  ZuvoData d;
  // An identity pose, so the expected rotation reduces to S·Wᵀ, which equals W: a turn of −90°
  // about x, or (√½, −√½, 0, 0).
  d.quaternions_wxyz = NdArray<double>({1, 4}, {2.0, 0.0, 0.0, 0.0});
  // More translation rows than quaternion rows: the quaternions drive the loop.
  d.translations_xyz = NdArray<double>({2, 3}, {1.0, 2.0, 3.0, 7.0, 8.0, 9.0});
  d.positions_xyzw = NdArray<double>({1, 4}, {1.0, 2.0, 3.0, 0.0});
  zuvo_data_colmap_to_canonical(d);
  const double h = std::sqrt(0.5);
  const Q4 q = row4(d.quaternions_wxyz, 0);
  EXPECT_NEAR(q[0], h, 1e-15);
  EXPECT_NEAR(q[1], -h, 1e-15);
  EXPECT_EQ(q[2], 0.0);
  EXPECT_EQ(q[3], 0.0);
  // Only the first row belongs to a quaternion, so y and z flip there and the surplus row keeps 7,
  // 8, 9.
  EXPECT_EQ(d.translations_xyz.values, (std::vector<double>{1.0, -2.0, -3.0, 7.0, 8.0, 9.0}));
  EXPECT_EQ(d.positions_xyzw.values, (std::vector<double>{1.0, 3.0, -2.0, 0.0}));
  EXPECT_FALSE(d.rig_frame_data || d.normals_xyz || d.patch_u_halfvec_xyz || d.patch_v_halfvec_xyz);

  // A default record has nothing to convert and has to pass the shape checks without throwing.
  ZuvoData empty;
  zuvo_data_colmap_to_canonical(empty);
  EXPECT_TRUE(empty == ZuvoData{});
}

TEST(ZuvoPoseConvention, ShapeBreaksStopBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void(ZuvoData&)> spoil;
  };
  // Each entry breaks one array of an otherwise valid record. Several break arrays other than the
  // image poses, to show that a late break also leaves the poses unconverted.
  const std::vector<Case> cases = {
      {"three quaternion columns",
       [](ZuvoData& d) {
         d.quaternions_wxyz = NdArray<double>({2, 3}, std::vector<double>(6, 0.5));
       }},
      {"translation row missing",
       [](ZuvoData& d) {
         d.translations_xyz = NdArray<double>({1, 3}, {1.0, 2.0, 3.0});
       }},
      {"two translation columns",
       [](ZuvoData& d) {
         d.translations_xyz = NdArray<double>({2, 2}, std::vector<double>(4, 1.0));
       }},
      {"values shorter than the shape", [](ZuvoData& d) { d.translations_xyz.values.resize(5); }},
      {"sensor translation row missing",
       [](ZuvoData& d) {
         d.rig_frame_data->sensor_translations_xyz = NdArray<double>({1, 3}, {0.0, 0.0, 0.0});
       }},
      {"two point columns",
       [](ZuvoData& d) {
         d.positions_xyzw = NdArray<double>({3, 2}, std::vector<double>(6, 1.0));
       }},
      {"one-dimensional normals",
       [](ZuvoData& d) {
         d.normals_xyz = NdArray<float>({3}, {1.0f, 2.0f, 3.0f});
       }},
      {"two patch columns",
       [](ZuvoData& d) {
         d.patch_v_halfvec_xyz = NdArray<float>({3, 2}, std::vector<float>(6, 1.0f));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZuvoData d = colmap_record();
    c.spoil(d);
    // The snapshot is taken after the spoiling, so the comparison below sees only what the
    // conversion itself did.
    const ZuvoData spoiled = d;
    try {
      zuvo_data_colmap_to_canonical(d);
      // Reached only when the call returns normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no contract violation";
    } catch (const orvane::ContractViolation& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("index out of range: "));
    }
    // Fails if checking and converting were interleaved: with a bad patch column, for instance,
    // the quaternions would already have been turned when the exception came.
    EXPECT_TRUE(d == spoiled);
  }
}

}  // namespace
}  // namespace orvane_core::camera
