#pragma once

// For the view-selection tests: a textured plane seen by a ring of eight cameras, the patch about 2.4° across
// in each, and photographs of another texture to stand in for views that show something else.

#include <vector>

#include "orvane_core/patch/synthetic_scene_test_support.hpp"

namespace orvane_core::patch::view_selection::selection_test {

inline test_scene::PlaneSceneOptions ring_options(std::uint64_t seed = 1, std::uint32_t channels = 3) {
  test_scene::PlaneSceneOptions o;
  o.cameras = 8;
  o.distance = 12.0;
  o.focal = 336.0;
  o.width = 96;
  o.height = 96;
  o.frequency = 2.0;
  o.seed = seed;
  o.channels = channels;
  o.supersample = 1;  // the tests render several of these
  return o;
}

// The ring whose cameras listed in `alien` photograph a texture of another seed.
inline test_scene::PlaneScene ring_with_aliens(const std::vector<std::size_t>& alien) {
  test_scene::PlaneScene scene(ring_options());
  if (!alien.empty()) {
    const test_scene::PlaneScene other(ring_options(99));
    for (std::size_t i : alien) scene.set_photograph(i, other.pyramids()[i][0]);
  }
  return scene;
}

inline const test_scene::PlaneScene& ring() {
  static const test_scene::PlaneScene s(ring_options());
  return s;
}

}  // namespace orvane_core::patch::view_selection::selection_test
