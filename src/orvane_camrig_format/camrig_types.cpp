/*
 * Builds the entry names that carry the sensor count, and the sizing constructors of the row-major
 * array. Because the count is part of the name, a reader must know it before it can look these
 * entries up.
 */
#include "orvane_camrig_format/camrig_types.hpp"

#include "orvane_archive_io/entry_name.hpp"

namespace orvane_camrig_format {

namespace aio = orvane_archive_io;

std::string camera_indexes_entry(std::uint64_t sensor_count) {
  return aio::array_entry_name("sensors/camera_indexes", {sensor_count}, aio::ElementType::uint32);
}

std::string quaternions_entry(std::uint64_t sensor_count) {
  return aio::array_entry_name("sensors/quaternions_wxyz", {sensor_count, 4}, aio::ElementType::float64);
}

std::string translations_entry(std::uint64_t sensor_count) {
  return aio::array_entry_name("sensors/translations_xyz", {sensor_count, 3}, aio::ElementType::float64);
}

RowMajorArray::RowMajorArray(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), values_(rows * cols, 0.0) {}

RowMajorArray::RowMajorArray(std::size_t rows, std::size_t cols, std::vector<double> values)
    : rows_(rows), cols_(cols), values_(std::move(values)) {
  // Measures the member, as the parameter has already been moved from; 2 × 4 needs exactly 8
  // values.
  ORVANE_CHECK(values_.size() == rows_ * cols_, "RowMajorArray values must number rows * cols");
}

}  // namespace orvane_camrig_format
