#pragma once

namespace orvane_core::geometry::focal_vote {

// Which family of pair votes, or which cell of a column scan, a vote came from.
enum class VoteFamily { Epipolar, Rotation };

}  // namespace orvane_core::geometry::focal_vote
