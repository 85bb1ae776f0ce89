#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvane_core::features::cluster_match::covisibility {

// The most images the dense count matrix may cover.
inline constexpr std::size_t MAX_DENSE_IMAGES = 4096;

// Every refusal of the covisibility constructors, each shown as one sentence.
struct CovisibilityError {
  // A `.matches` record without a clusters section.
  struct NoClusters {};
  struct TooManyImages {
    std::size_t num_images;
  };
  struct BadClusterStarts {
    std::size_t member_count;
  };
  struct AcceptedLength {
    std::size_t member_count, mask_length;
  };
  struct PositionsLength {
    std::size_t member_count, positions_length;
  };
  struct ImageOutOfRange {
    std::uint32_t image;
    std::size_t num_images;
  };
  struct PairArrayLengths {
    std::size_t i, j, shared, mean_magnitude;
    std::optional<std::size_t> mean_vector;  // absent when no vectors were given
  };
  // A diagonal pair, or one given twice.
  struct BadPair {
    std::uint32_t i, j;
  };

  using Variant = std::variant<NoClusters, TooManyImages, BadClusterStarts, AcceptedLength, PositionsLength,
                               ImageOutOfRange, PairArrayLengths, BadPair>;
  Variant value;

  template <class V>
  CovisibilityError(V v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  std::string message() const;
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

}  // namespace orvane_core::features::cluster_match::covisibility
