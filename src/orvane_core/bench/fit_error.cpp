/*
 * Words the refusals of a fit. The meaning of the two numbers depends on the kind, so each case of
 * message must read them in the order its factory stored them.
 */
#include "orvane_core/bench/fit_error.hpp"

#include <fmt/format.h>

#include "orvane_core/bench/shown_bytes.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::bench {

// The text becomes the reason of a NoNoiseLevel error, which message places after its own opening
// words. As equality compares reasons too, errors for different levels are unequal.
FitError FitError::bad_noise_level(double sigma_px) {
  return no_noise_level(
      fmt::format("a noise level of {} px weights no ray", orvane_core_base::readable::Readable{sigma_px}));
}

std::string FitError::message() const {
  // Leaving out a default case lets compilers that check enum switches point out a new kind
  // without a message.
  switch (kind) {
    case Kind::ViewCount:
      return fmt::format("{} decoded views were supplied and the reconstruction has {} images", first, second);
    case Kind::NoView: return fmt::format("image {} has no decoded view with a pose in this fit", first);
    case Kind::TooFewIn: return fmt::format("{} observations are in, and the track stage needs two or more", first);
    case Kind::NoPatchFrame:
      return "the track carries no patch frame to register against, as a point put on the bench from a sift_files "
             "reconstruction has none; convert the reconstruction to embedded patches and put the point on the "
             "bench again";
    case Kind::NoTriangulation:
      return "the in observations do not triangulate: the solve came back with a coordinate that is not a number";
    case Kind::OverBudget:
      return fmt::format(
          "this round's tiles would take {} and the budget is {}; narrow the search or turn out the observations "
          "furthest from the projection",
          shown_bytes(first), shown_bytes(second));
    case Kind::OutOfMemory: return fmt::format("{} bytes could not be allocated for the fit", first);
    // The first number is the rays that survived and the second the sightings offered, as in 1 of
    // 2.
    case Kind::TooFewRays:
      return fmt::format(
          "only {} of the {} in observations give a ray the camera model takes back to its pixel, and the track "
          "stage needs two or more",
          first, second);
    case Kind::NoNoiseLevel: return fmt::format("the track cannot be classified as a point or a bearing: {}", reason);
    case Kind::Cancelled: return "the fit was cancelled";
  }
  // Reached only if kind holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

}  // namespace orvane_core::bench
