/*
 * Builds the names of the array entries whose shape depends on the feature count. The count is
 * part of the name, so a reader must take it from the metadata before it can find these entries.
 */
#include "orvane_sift_format/sift_layout.hpp"

#include "orvane_archive_io/entry_name.hpp"

namespace orvane_sift_format {

using orvane_archive_io::array_entry_name;
using orvane_archive_io::ElementType;

std::string positions_entry_name(std::uint64_t feature_count) {
  return array_entry_name("features/positions_xy", {feature_count, 2}, ElementType::float32);
}

std::string shapes_entry_name(std::uint64_t feature_count) {
  return array_entry_name("features/affine_shapes", {feature_count, 2, 2}, ElementType::float32);
}

std::string descriptors_entry_name(std::uint64_t feature_count) {
  return array_entry_name("features/descriptors", {feature_count, DESCRIPTOR_LENGTH}, ElementType::uint8);
}

}  // namespace orvane_sift_format
