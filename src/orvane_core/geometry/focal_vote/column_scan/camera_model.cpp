/*
 * Converts camera models to their names and parses loosely written names back.
 */
#include "orvane_core/geometry/focal_vote/column_scan/camera_model.hpp"

#include <string>

namespace orvane_core::geometry::focal_vote::column_scan {

std::string_view name(CameraModel model) {
  return model == CameraModel::Pinhole ? "Pinhole" : "EquidistantFisheye";
}

std::optional<CameraModel> from_str_name(std::string_view text) {
  std::string s;
  for (char c : text) {
    // Explicit ASCII ranges keep the result independent of the locale. Digits are kept, so
    // "pinhole2" does not pass as "pinhole".
    if (c >= 'A' && c <= 'Z') s.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s.push_back(c);
  }
  if (s == "pinhole") return CameraModel::Pinhole;
  if (s == "equidistant" || s == "fisheye" || s == "equidistantfisheye") return CameraModel::EquidistantFisheye;
  return std::nullopt;
}

}  // namespace orvane_core::geometry::focal_vote::column_scan
