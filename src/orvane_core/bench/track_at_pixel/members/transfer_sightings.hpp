#pragma once

// Carrying the queried pixel into other photographs through the reconstruction's own matches: the
// neighbours of one depth mode move from the queried image to each other photograph by one affine map.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/bench/track_at_pixel/options.hpp"

namespace orvane_core::bench::track_at_pixel::members {

using nearby::Sighting;
using neighbourhood::NearbyObservation;
using neighbourhood::ObservationIndex;
using neighbourhood::Vec2;
using neighbourhood::ViewCamera;

struct TransferPair {
  Vec2 src{};  // the neighbour's pixel in the queried image minus the queried pixel
  Vec2 dst{};  // the same point's pixel in the other photograph
  double w = 0.0;  // 1 / (distance from the queried pixel + 1)
};

// dst ≈ A·src + t, so t is where the queried pixel lands.
struct AffineTransfer {
  std::array<std::array<double, 2>, 2> a{};
  Vec2 t{};
  std::vector<bool> inliers;  // one per pair
};

// Weighted least squares over the inliers (at first every pair), refitted while the inlier set changes,
// at most three fits; none with fewer than min_pairs inliers, a failed decomposition or a non-finite
// coefficient.
std::optional<AffineTransfer> fit_affine(std::span<const TransferPair> pairs, const TransferOptions& options);

struct TransferSightings {
  std::vector<Sighting> sightings;  // in the order their photographs were first met
};

// The sightings one depth mode gives: per other photograph with enough pairs, an orientation-keeping
// affine with enough inliers whose t lies 2 px inside the photograph.
TransferSightings transfer_sightings(const ObservationIndex& index, std::span<const ViewCamera> views,
                                     std::uint32_t image, const Vec2& pixel,
                                     std::span<const NearbyObservation> mode, const TransferOptions& options);

}  // namespace orvane_core::bench::track_at_pixel::members
