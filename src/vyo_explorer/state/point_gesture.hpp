#pragma once

// What a click on a 3-D point asks for: select it, put its track on the bench, or solve it again.

#include <cstdint>

#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::state {

struct PointGesture {
  // 0 selects, 1 puts the point's track on the bench, any other value retriangulates the point.
  std::uint32_t kind = 0;
  scene::ReconId recon;
  std::uint32_t point = 0;
};

}  // namespace vyo_explorer::state
