#include <algorithm>

#include "orvane_py/bench/call_views.hpp"

#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::bench {

namespace {

// Every view is projected through its image's camera: one no computation can use is refused first.
const orvane_core::reconstruction::ZuvoReconstruction& usable(const orvane_core::reconstruction::ZuvoReconstruction& r) {
  reconstruction::refuse_unusable_camera(r);
  return r;
}

}  // namespace

CallViews::CallViews(const orvane_core::reconstruction::ZuvoReconstruction& base, py::handle images,
                     bool with_grey)
    : posed(patches::PosedViews::from_reconstruction(usable(base))), pyramids(patches::resolve_pyramids(posed, images)) {
  if (with_grey) grey = patches::resolve_grey(images, base.image_count());
  const std::size_t n = std::min({posed.cameras.size(), posed.poses.size(), pyramids.size()});
  views.reserve(n);
  for (std::size_t i = 0; i < n; ++i) views.push_back({posed.cameras[i], posed.poses[i], pyramids[i]});
}

}  // namespace orvane_py::bench
