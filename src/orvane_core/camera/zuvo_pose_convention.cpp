/*
 * Turns a record's poses and point vectors from the COLMAP convention to the canonical one, in
 * place. A first pass checks the shape of each array that will be touched, and only then does a
 * second pass rewrite them row by row. The row helpers do no bounds checks of their own and rely
 * on that first pass. No mark is left on the record, so the caller has to know which convention it
 * is in.
 */
#include "orvane_core/camera/zuvo_pose_convention.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "orvane_core_base/geometry/primitives/convention.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_core::camera {

using orvane_core_base::geometry::pose_colmap_to_canonical;
using orvane_core_base::geometry::relative_pose_conjugate_s;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::geometry::world_rotate_w;
namespace {

using orvane_zuvo_format::NdArray;

// An array with fewer than two dimensions counts as having 0 columns, which makes rows_fit reject
// it unless no rows are wanted.
template <class T>
std::size_t columns(const NdArray<T>& a) {
  return a.shape.size() < 2 ? 0 : a.shape[1];
}

// True when every one of the first `rows` rows holds at least `min_columns` stored values. The
// columns beyond those read are left alone, so any wider layout is accepted.
template <class T>
bool rows_fit(const NdArray<T>& a, std::size_t rows, std::size_t min_columns) {
  // An empty array passes whatever its shape, as no row of it will be read.
  if (rows == 0) return true;
  const std::size_t cols = columns(a);
  // The column test comes first because it also keeps the division from seeing 0 columns. The
  // division counts complete rows really stored: 10 values in 3 columns make 3 rows, even if the
  // shape claims 4.
  return cols >= min_columns && a.rows() >= rows && a.values.size() / cols >= rows;
}

template <class T, std::size_t K>
std::array<T, K> read_row(const NdArray<T>& a, std::size_t i) {
  // Rows are found by the array's real column count, not by K, so wider rows are stepped over
  // correctly.
  std::array<T, K> r;
  const T* p = a.values.data() + i * columns(a);
  for (std::size_t k = 0; k < K; ++k) r[k] = p[k];
  return r;
}

// Writes K values and leaves later columns of the row untouched; this is how w survives in the
// point positions.
template <class T, std::size_t K>
void write_row(NdArray<T>& a, std::size_t i, const std::array<T, K>& r) {
  T* p = a.values.data() + i * columns(a);
  for (std::size_t k = 0; k < K; ++k) p[k] = r[k];
}

using PoseMap = RigidTransform (*)(const RotQuaternion&, const Vec3&);

// The quaternion array sets the row count, so the translations need at least as many rows.
void convert_poses(NdArray<double>& quaternions, NdArray<double>& translations, PoseMap map) {
  for (std::size_t i = 0; i < quaternions.rows(); ++i) {
    const RotQuaternion q = RotQuaternion::from_wxyz_array(read_row<double, 4>(quaternions, i));
    // Both halves of the pose are read before either is written, since the new pose is computed
    // from the old rotation and translation together.
    const RigidTransform pose = map(q, read_row<double, 3>(translations, i));
    write_row(quaternions, i, pose.rotation.to_wxyz_array());
    write_row(translations, i, pose.translation);
  }
}

template <class T, std::size_t K>
void rotate_rows(NdArray<T>& a) {
  for (std::size_t i = 0; i < a.rows(); ++i) write_row(a, i, world_rotate_w(read_row<T, K>(a, i)));
}

void check_vectors(const std::optional<NdArray<float>>& a) {
  // An absent array passes, and is skipped again when the vectors are turned.
  if (a) ORVANE_CHECK(rows_fit(*a, a->rows(), 3), "index out of range: a point vector array needs 3 columns");
}

}  // namespace

void zuvo_data_colmap_to_canonical(orvane_zuvo_format::ZuvoData& data) {
  // Every shape is checked first so that a broken contract leaves the record as it was.
  const std::size_t images = data.quaternions_wxyz.rows();
  ORVANE_CHECK(rows_fit(data.quaternions_wxyz, images, 4),
               "index out of range: the image quaternion array needs 4 columns");
  // The count passed is that of the quaternions, because convert_poses indexes both arrays with
  // it.
  ORVANE_CHECK(
      rows_fit(data.translations_xyz, images, 3),
      "index out of range: the image translation array needs 3 columns and a row per image quaternion");
  if (data.rig_frame_data) {
    const auto& rig = *data.rig_frame_data;
    const std::size_t sensors = rig.sensor_quaternions_wxyz.rows();
    ORVANE_CHECK(rows_fit(rig.sensor_quaternions_wxyz, sensors, 4),
                 "index out of range: the sensor quaternion array needs 4 columns");
    ORVANE_CHECK(
        rows_fit(rig.sensor_translations_xyz, sensors, 3),
        "index out of range: the sensor translation array needs 3 columns and a row per sensor quaternion");
  }
  ORVANE_CHECK(rows_fit(data.positions_xyzw, data.positions_xyzw.rows(), 3),
               "index out of range: the point position array needs 3 columns");
  check_vectors(data.normals_xyz);
  check_vectors(data.patch_u_halfvec_xyz);
  check_vectors(data.patch_v_halfvec_xyz);

  // First change to the record; no shape check comes after this point.
  convert_poses(data.quaternions_wxyz, data.translations_xyz, &pose_colmap_to_canonical);
  // Sensor-from-rig poses link two camera frames, so only the camera flip enters, not the world turn.
  if (data.rig_frame_data) {
    auto& rig = *data.rig_frame_data;
    convert_poses(rig.sensor_quaternions_wxyz, rig.sensor_translations_xyz, &relative_pose_conjugate_s);
  }
  // Only x, y, z turn; w (1 finite, 0 a direction) stays, so points at infinity turn alike.
  rotate_rows<double, 3>(data.positions_xyzw);
  if (data.normals_xyz) rotate_rows<float, 3>(*data.normals_xyz);
  if (data.patch_u_halfvec_xyz) rotate_rows<float, 3>(*data.patch_u_halfvec_xyz);
  if (data.patch_v_halfvec_xyz) rotate_rows<float, 3>(*data.patch_v_halfvec_xyz);
}

}  // namespace orvane_core::camera
