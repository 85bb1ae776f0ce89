#pragma once

// Choosing a display transform from the data: the focused bench patch's frame, or a fit of one
// reconstruction onto another.

#include <optional>
#include <string>
#include <string_view>

#include "orvane_core/camera/oriented_patch.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"

namespace vyo_explorer::display_transform {

// A patch's frame as drawn: right-handed unit axes, u × v = normal.
struct PatchFrame {
  orvane_core_base::geometry::Vec3 centre{0, 0, 0};
  orvane_core_base::geometry::Vec3 u{1, 0, 0};
  orvane_core_base::geometry::Vec3 v{0, 1, 0};
  orvane_core_base::geometry::Vec3 normal{0, 0, 1};

  static PatchFrame of(const orvane_core::camera::oriented_patch::OrientedPatch& patch,
                       const orvane_core_base::geometry::Se3Transform& current);
};

// Wire names "set_to_origin", "align_normal_to_z", "translate_to_origin", "translate_to_xy_plane".
enum class PatchReframe { SetToOrigin, AlignNormalToZ, TranslateToOrigin, TranslateToXyPlane };

namespace patch_reframe {

// Exact, case-sensitive.
std::optional<PatchReframe> from_wire_name(std::string_view name);
// The transform applied after the current one.
orvane_core_base::geometry::Se3Transform map(PatchReframe mode, const PatchFrame& frame);
std::string sentence(PatchReframe mode, std::string_view node_label, std::string_view patch_label);

}  // namespace patch_reframe

}  // namespace vyo_explorer::display_transform
