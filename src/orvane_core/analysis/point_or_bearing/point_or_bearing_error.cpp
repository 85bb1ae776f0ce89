/*
 * Builds the refusals of the point-or-bearing analyses and words them for the user. Each factory
 * sets the kind and just the fields that kind uses, and message() picks its sentence by kind, so
 * the two must be changed together.
 */
#include "orvane_core/analysis/point_or_bearing/point_or_bearing_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::analysis::point_or_bearing {

PointOrBearingError PointOrBearingError::point_index_out_of_range(std::size_t index, std::size_t point_count) {
  PointOrBearingError e;
  e.kind = Kind::PointIndexOutOfRange;
  e.index = index;
  e.point_count = point_count;
  return e;
}

PointOrBearingError PointOrBearingError::invalid_sigma(double value) {
  PointOrBearingError e;
  e.kind = Kind::InvalidSigma;
  e.value = value;
  return e;
}

// Relies on NoNoiseLevel being the default kind in the struct; changing that default would change
// this refusal.
PointOrBearingError PointOrBearingError::no_noise_level() { return PointOrBearingError{}; }

// Taken by value and moved in, so a caller giving up its error avoids a copy.
PointOrBearingError PointOrBearingError::from(reconstruction::ReconstructionError inner) {
  PointOrBearingError e;
  e.kind = Kind::Reconstruction;
  e.inner = std::move(inner);
  return e;
}

std::string PointOrBearingError::message() const {
  switch (kind) {
    case Kind::PointIndexOutOfRange:
      return fmt::format("point index {} is past the reconstruction's {} points", index, point_count);
    case Kind::InvalidSigma:
      // Readable supplies the number's text, such as -1e-7 or NaN, and the tests compare it
      // literally.
      return "sigma_px must be finite and positive, got " + orvane_core_base::readable::Readable{value}.to_string();
    case Kind::NoNoiseLevel:
      return "no sigma_px was given, and the reconstruction has no observation of a finite point to measure "
             "the reprojection noise from";
    case Kind::Reconstruction:
      return inner.message();
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return {};
}

}  // namespace orvane_core::analysis::point_or_bearing
