/*
 * Answers the noise query for a whole reconstruction by loading the observed pixels and handing
 * them to the noise computation.
 */
#include "orvane_core/reconstruction/recompute.hpp"

namespace orvane_core::reconstruction {

namespace rn = noise;

std::expected<rn::ReprojectionNoise, ReconstructionError> reprojection_noise(const ZuvoReconstruction& r) {
  // Checked first, so that an unusable camera is reported before any pixels are requested.
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(ReconstructionError::unusable_camera(std::move(*refusal)));
  auto pixels = observation_pixels(r, rn::finite_observing_images(r));
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  return rn::reprojection_noise_from_pixels(r, rn::PixelRows::of(pixels->array()));
}

std::expected<std::optional<double>, ReconstructionError> reprojection_noise_px(const ZuvoReconstruction& r) {
  auto n = reprojection_noise(r);
  if (!n) return std::unexpected(std::move(n.error()));
  // An empty optional is a success here, not an error.
  return n->sigma_px;
}

}  // namespace orvane_core::reconstruction
