#pragma once

#include <cstddef>
#include <optional>

#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/layout/layout.hpp"

namespace vyo_explorer::layout {

// Makes the docking node at `index` mirror `node`: splits split it (first child where the old content
// went) and leaves replace it, with the first tab equal to the leaf's active one active (0 when none).
void place_node(dock::DockTree& tree, std::size_t index, const LayoutNode& node);
// The arrangement of the docking node at `index`: nothing for an index past the end, an empty node or
// a leaf without tabs; a leaf's active tab is its first when the active index is out of range.
// `depth` counts the splits above it: a damaged tree with a cycle reads to nothing past its node count.
std::optional<LayoutNode> read_node(const dock::DockTree& tree, std::size_t index, std::size_t depth = 0);
// The split at `index` read as `direction` with `fraction`: a side that reads to nothing gives way to
// the other, and two such sides give nothing.
std::optional<LayoutNode> join(const dock::DockTree& tree, std::size_t index, SplitDirection direction,
                               float fraction, std::size_t depth = 0);

}  // namespace vyo_explorer::layout
