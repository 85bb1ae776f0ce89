#pragma once

// Adding one posed image's observations to the points it sees, as a background edit: the sentence that
// words the operation's report.

#include <string>
#include <string_view>

#include "orvane_core/edit/add_image_to_tracks/add_image_to_tracks.hpp"

namespace vyo_explorer::add_image_to_tracks {

// The options the viewer runs the operation with: the Python keywords' defaults.
orvane_core::edit::add_image_to_tracks::AddImageToTracksOptions viewer_options();

// "Added " + name + " to " + accepted + " tracks (" + refused + " candidates refused" [": " + counts] + ")",
// the counts largest first, ties in the report's order.
std::string outcome_text(std::string_view short_name,
                         const orvane_core::edit::add_image_to_tracks::AddImageToTracksReport& report);

}  // namespace vyo_explorer::add_image_to_tracks
