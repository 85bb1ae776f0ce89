#pragma once

#include <optional>
#include <string_view>

// The camera model of a column of the focal vote, apart from the lens models of the camera record.
namespace orvane_core::geometry::focal_vote::column_scan {

enum class CameraModel { Pinhole, EquidistantFisheye };

// "Pinhole" or "EquidistantFisheye".
std::string_view name(CameraModel model);

// Non-alphanumeric characters dropped, ASCII lower-cased; "pinhole", or "equidistant", "fisheye",
// "equidistantfisheye"; nothing for any other name.
std::optional<CameraModel> from_str_name(std::string_view text);

}  // namespace orvane_core::geometry::focal_vote::column_scan
