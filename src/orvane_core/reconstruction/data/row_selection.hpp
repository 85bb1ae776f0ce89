#pragma once

// Row selections shared by the image subset and the point filter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction {

// The rows of an array of any trailing shape, in the order given.
template <class T>
NdArray<T> select_rows(const NdArray<T>& a, std::span<const std::size_t> rows);

// A new shared array of the chosen rows of a (P, R, R, 4) bitmap array; null stays null.
SharedU8Array select_patch_rows_u8(const SharedU8Array& a, std::span<const std::size_t> rows);
std::optional<std::vector<std::uint8_t>> select_normal_confidence(
    const std::optional<std::vector<std::uint8_t>>& c, std::span<const std::size_t> rows);
std::optional<std::vector<std::uint8_t>> select_observation_confidence(
    const std::optional<std::vector<std::uint8_t>>& c, std::span<const std::size_t> rows);
// The observation source of the chosen observation rows: feature indexes and keypoints follow the
// rows, the file hashes stay as they are.
ObservationSource select_observation_source(const ObservationSource& source,
                                            std::span<const std::size_t> rows);

// The rig columns of the chosen images (already checked against the image count); frames no kept image
// uses are dropped and the rest renumbered in their order; rigs and sensors stay as they are.
orvane_zuvo_format::RigFrameData subset_rig_frame_data(const orvane_zuvo_format::RigFrameData& data,
                                                       std::span<const std::uint32_t> image_indices);

}  // namespace orvane_core::reconstruction
