/*
 * Computes a hash string for a list of point records applied to a given base reconstruction. The
 * stream is fed the base's content hash, then for each record its observation count, its
 * observations and its position. Images enter by digest, not by index. The order of records and of
 * observations affects the result, and a failed base hash or an out-of-range image index is
 * returned as an error.
 */
#include <bit>
#include <cstring>

#include "orvane_archive_io/digest.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

namespace {

// Writes the most significant byte first, so the hash does not depend on the host's byte order:
// 0x01020304 is fed as 01 02 03 04.
template <class T>
void feed_be(orvane_archive_io::Xxh3Stream& s, T v) {
  std::uint8_t b[sizeof(T)];
  for (std::size_t k = 0; k < sizeof(T); ++k) b[k] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - k)));
  s.update(std::span<const std::uint8_t>(b, sizeof(T)));
}

}  // namespace

std::string PointEditHashError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

std::expected<std::string, PointEditHashError> EditedReconstruction::point_edit_hash(
    std::span<const PointRecord> records) const {
  auto hash = base_content_hash();
  if (!hash) return std::unexpected(PointEditHashError{std::move(hash.error())});
  const auto& src = base_->point_set.observation_source;
  const std::vector<DigestBytes>& digests = std::holds_alternative<SiftFiles>(src)
                                                ? std::get<SiftFiles>(src).sift_content_hashes
                                                : std::get<EmbeddedPatches>(src).image_file_hashes;
  // Refused before anything is fed, so that a bad record never hashes past the digests.
  for (const auto& r : records)
    for (std::size_t j = 0; j < r.observations.size(); ++j)
      if (r.observations[j].image_index >= base_->image_count())
        return std::unexpected(PointEditHashError{EditError{.kind = EditError::Kind::ObservationImageOutOfRange,
                                                            .index = r.observations[j].image_index,
                                                            .observation = j,
                                                            .image_count = base_->image_count()}});
  ORVANE_CHECK(digests.size() == base_->image_count(), "every image has a digest");
  orvane_archive_io::Xxh3Stream s;
  s.update(std::string_view(hash->content_xxh128));
  for (const auto& r : records) {
    // The count marks where each variable-length track ends; without it, different splits into
    // records could feed the same kind of byte run.
    feed_be<std::uint64_t>(s, r.observations.size());
    for (const auto& o : r.observations) {
      s.update(std::span<const std::uint8_t>(digests[o.image_index]));
      // A keypoint takes precedence over a feature index, even if both are set.
      if (o.keypoint_xy) {
        feed_be(s, std::bit_cast<std::uint32_t>((*o.keypoint_xy)[0]));
        feed_be(s, std::bit_cast<std::uint32_t>((*o.keypoint_xy)[1]));
      } else {
        feed_be<std::uint32_t>(s, o.feature_index.value_or(0xFFFFFFFFu));
      }
    }
    // Exact bit patterns are hashed, so 0.0 and -0.0 give different input.
    for (double v : r.point.position_xyzw) feed_be(s, std::bit_cast<std::uint64_t>(v));
  }
  return orvane_archive_io::format_hash(s.digest());
}

}  // namespace orvane_core::reconstruction
