// The structural rules of a rig, checked in a fixed order so that the first broken rule is the one
// reported.

#include <fmt/format.h>

#include <cmath>

#include "orvane_camrig_format/camrig_types.hpp"
#include "orvane_camrig_format/pattern_tokens.hpp"
#include "orvane_camrig_format/pattern_validate.hpp"
#include "orvane_core_base/numeric/readable.hpp"
#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_camrig_format {

namespace {

// A norm of 1.0000005 is off by 5e-7 and passes; 1.00001 is off by 1e-5 and fails.
constexpr double kUnitNormTolerance = 1e-6;

// Plain decimal with the fewest round-trip digits, no point for whole numbers ("2", "1.00001").
std::string norm_text(double norm) {
  // Infinity and NaN have no decimal digits, so they are turned into words such as "NaN" first.
  if (!std::isfinite(norm)) return orvane_core_base::readable::Readable{norm}.to_string();
  return orvane_core_base::numeric::plain_decimal(orvane_core_base::numeric::shortest_digits(norm));
}

}  // namespace

// Works from the whole to the parts: version, counts and shapes first, then patterns, camera
// indexes, camera sizes and quaternion norms. The loops index the arrays without further checks
// and rely on the shape tests before them. Nothing is changed, so a version-1 rig passes in its
// old convention.
std::expected<void, CamRigError> CamRigData::validate() const {
  // The number of sensors is taken from the indexes actually present; the metadata and the other
  // arrays are measured against it.
  const std::size_t s = camera_indexes.size();
  const std::size_t c = cameras.size();
  const std::size_t p = sensor_image_patterns.size();

  // Checked first, so a rig of an unknown version is reported as such even when its cameras are
  // missing too.
  if (metadata.version < kCamRigMinVersion || metadata.version > kCamRigVersion) {
    return std::unexpected(
        CamRigError::invalid_format(fmt::format("unsupported format version {} (expected {} to {})",
                                                metadata.version, kCamRigMinVersion, kCamRigVersion)));
  }
  // The emptiness tests precede the count comparisons, so a rig without sensors gets this sentence
  // even if its metadata still claims two.
  if (s == 0) return std::unexpected(CamRigError::invalid_format("rig must have at least one sensor"));
  if (c == 0) return std::unexpected(CamRigError::invalid_format("rig must have at least one camera"));
  if (metadata.sensor_count != s) {
    return std::unexpected(CamRigError::shape_mismatch(
        fmt::format("metadata.sensor_count {} != camera_indexes length {}", metadata.sensor_count, s)));
  }
  if (metadata.camera_count != c) {
    return std::unexpected(CamRigError::shape_mismatch(
        fmt::format("metadata.camera_count {} != cameras length {}", metadata.camera_count, c)));
  }
  // The norm loop below reads columns 0 to 3 of rows 0 to s - 1, which this makes valid.
  if (quaternions_wxyz.rows() != s || quaternions_wxyz.cols() != 4) {
    return std::unexpected(CamRigError::shape_mismatch(fmt::format(
        "quaternions_wxyz shape [{}, {}] != [{}, 4]", quaternions_wxyz.rows(), quaternions_wxyz.cols(), s)));
  }
  if (translations_xyz.rows() != s || translations_xyz.cols() != 3) {
    return std::unexpected(CamRigError::shape_mismatch(fmt::format(
        "translations_xyz shape [{}, {}] != [{}, 3]", translations_xyz.rows(), translations_xyz.cols(), s)));
  }
  // With no patterns the rig is geometry alone, and the loop below does not run.
  if (p != 0 && p != s) {
    return std::unexpected(CamRigError::shape_mismatch(fmt::format(
        "sensor_image_patterns length {} is neither 0 (geometry-only) nor sensor_count {}", p, s)));
  }
  // Both pattern checks run for one sensor before the next sensor is looked at, so a fault in
  // sensor 0 is reported ahead of a different fault in sensor 1.
  for (std::size_t i = 0; i < p; ++i) {
    const std::string& pattern = sensor_image_patterns[i];
    // The returned text begins with "image pattern", which completes the sentence: "sensor 0 image
    // pattern is empty".
    if (auto ok = validate_pattern(pattern); !ok) {
      return std::unexpected(CamRigError::invalid_format(fmt::format("sensor {} {}", i, ok.error())));
    }
    // A rig with one sensor may name a single still image, such as still.jpg, and so needs no
    // frame field.
    if (s > 1 && count_frame_fields(pattern) == 0) {
      return std::unexpected(CamRigError::invalid_format(fmt::format(
          "sensor {} image pattern '{}' has no frame field (%d / %0Nd); a rig with more than one sensor "
          "requires a frame field in every image pattern",
          i, pattern)));
    }
  }
  for (std::size_t i = 0; i < s; ++i) {
    // Indexes are unsigned, so the upper bound is enough: with two cameras 0 and 1 pass and 2
    // fails.
    if (camera_indexes[i] >= c) {
      return std::unexpected(CamRigError::invalid_format(
          fmt::format("sensor {} references camera {}, out of range [0, {})", i, camera_indexes[i], c)));
    }
  }
  for (std::size_t j = 0; j < c; ++j) {
    const CamRigCamera& cam = cameras[j];
    if (cam.width == 0 || cam.height == 0) {
      return std::unexpected(CamRigError::invalid_format(fmt::format(
          "camera {} has a non-positive dimension {}x{}; width and height must both be greater than zero", j,
          cam.width, cam.height)));
    }
  }
  for (std::size_t i = 0; i < s; ++i) {
    const double w = quaternions_wxyz(i, 0);
    const double x = quaternions_wxyz(i, 1);
    const double y = quaternions_wxyz(i, 2);
    const double z = quaternions_wxyz(i, 3);
    // An infinite component gives an infinite norm, which fails the test below as well.
    const double norm = std::sqrt(((w * w + x * x) + y * y) + z * z);
    // Written so that a NaN norm fails too.
    if (!(std::abs(norm - 1.0) <= kUnitNormTolerance)) {
      return std::unexpected(CamRigError::invalid_format(
          fmt::format("sensor {} quaternion is not unit length (norm {})", i, norm_text(norm))));
    }
  }
  return {};
}

}  // namespace orvane_camrig_format
