/*
 * Turns a CovisibilityError into its sentence by visiting the variant with one formatting overload
 * per alternative. The figures come from the payload captured at the point of refusal, so
 * formatting needs no access to the input arrays. The memory estimate for an oversized image count
 * is computed here from the count alone.
 */
#include "orvane_core/features/cluster_match/covisibility/covisibility_error.hpp"

#include <fmt/format.h>

namespace orvane_core::features::cluster_match::covisibility {
namespace {

// n² × 4 bytes in whole MiB, exact for every n (the product does not fit 64 bits for huge n).
std::string dense_megabytes(std::size_t n) {
  // Four bytes over 2^20 is a shift by 18, and the remainder is dropped: 5000 images give
  // 25,000,000 >> 18 = 95. One factor is widened before the multiplication, otherwise the product
  // would wrap in 64 bits first.
  unsigned __int128 mb = (static_cast<unsigned __int128>(n) * n) >> 18;
  // Reached below 512 images; without it the digit loop would not run and the text would be empty.
  if (mb == 0) return "0";
  std::string digits;
  // Digits come out lowest first, so each goes in at the front.
  while (mb != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mb % 10)));
    mb /= 10;
  }
  return digits;
}

// std::visit needs an overload for each alternative, so a new one in Variant does not compile
// until it has a sentence here.
struct Sentence {
  std::string operator()(const CovisibilityError::NoClusters&) const {
    return "this .matches file carries no clusters/ section: cluster covisibility needs the cluster "
           "backbone, "
           "not pairwise matches";
  }
  std::string operator()(const CovisibilityError::TooManyImages& e) const {
    return fmt::format(
        "num_images ({}) exceeds the dense covisibility bound ({}); the dense u32 matrix would need {} MB "
        "\u2014 a sparse backend is required beyond this",
        e.num_images, MAX_DENSE_IMAGES, dense_megabytes(e.num_images));
  }
  std::string operator()(const CovisibilityError::BadClusterStarts& e) const {
    return fmt::format(
        "cluster_starts must be non-empty, non-decreasing, start at 0, and end at the member count M ({})",
        e.member_count);
  }
  std::string operator()(const CovisibilityError::AcceptedLength& e) const {
    return fmt::format("member_accepted ({}) must be parallel to member_images ({})", e.mask_length,
                       e.member_count);
  }
  std::string operator()(const CovisibilityError::PositionsLength& e) const {
    return fmt::format("positions_xy ({}) must be parallel to member_images ({})", e.positions_length,
                       e.member_count);
  }
  std::string operator()(const CovisibilityError::ImageOutOfRange& e) const {
    return fmt::format("member image index {} is out of range for {} images", e.image, e.num_images);
  }
  std::string operator()(const CovisibilityError::PairArrayLengths& e) const {
    return fmt::format(
        "pair arrays must share one length: i ({}), j ({}), shared ({}), mean_magnitude ({}), mean_vector "
        "({})",
        e.i, e.j, e.shared, e.mean_magnitude, e.mean_vector ? fmt::format("{}", *e.mean_vector) : "absent");
  }
  std::string operator()(const CovisibilityError::BadPair& e) const {
    return fmt::format(
        "pair ({}, {}) is diagonal or repeated \u2014 pairs must be distinct unordered image pairs", e.i,
        e.j);
  }
};

}  // namespace

std::string CovisibilityError::message() const { return std::visit(Sentence{}, value); }

}  // namespace orvane_core::features::cluster_match::covisibility
