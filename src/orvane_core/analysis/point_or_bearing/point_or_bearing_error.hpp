#pragma once

#include <cstddef>
#include <string>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::analysis::point_or_bearing {

// A refusal of the point-or-bearing analyses of a reconstruction; message() gives its sentence.
struct PointOrBearingError {
  enum class Kind { PointIndexOutOfRange, InvalidSigma, NoNoiseLevel, Reconstruction };
  Kind kind = Kind::NoNoiseLevel;
  std::size_t index = 0;        // PointIndexOutOfRange
  std::size_t point_count = 0;  // PointIndexOutOfRange
  double value = 0.0;           // InvalidSigma
  reconstruction::ReconstructionError inner;  // Reconstruction

  static PointOrBearingError point_index_out_of_range(std::size_t index, std::size_t point_count);
  static PointOrBearingError invalid_sigma(double value);
  static PointOrBearingError no_noise_level();
  static PointOrBearingError from(reconstruction::ReconstructionError e);
  std::string message() const;
};

}  // namespace orvane_core::analysis::point_or_bearing
