#pragma once

// The similarity a version is drawn with: its identity test, its one-line description, the check that
// keeps a drawn reconstruction measurable, and carrying a bench through it when it is baked in.

#include <optional>
#include <string>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::display_transform {

using orvane_core_base::geometry::Se3Transform;

bool is_identity(const Se3Transform& t);
// "<angle> deg, <distance> scene units[, x<scale>]".
std::string magnitude_text(const Se3Transform& t);
// Why the transform would put the node's drawing where its distances overflow, or nothing.
std::optional<std::string> out_of_range_refusal(const scene::SceneNode& node, const Se3Transform& t);
// The bench with every track-stage item's geometry carried through the transform.
orvane_core::bench::Bench bake_bench(const orvane_core::bench::Bench& bench, const Se3Transform& t);

}  // namespace vyo_explorer::display_transform
