#pragma once

namespace orvane_zuvo_format {
struct ZuvoData;
}

namespace orvane_core::camera {

// Converts a whole reconstruction record from the COLMAP pose convention to the canonical one, in place:
// image poses by pose_colmap_to_canonical, rig sensor-from-rig poses by relative_pose_conjugate_s, and
// point positions (w carried, so directions at infinity too), normals and patch half-vectors by
// world_rotate_w. Stored quaternions are normalised first. Nothing else changes, metadata included.
// Shapes are the caller's contract (the file reader guarantees them): every shape is checked before
// anything is changed, and a break throws orvane::ContractViolation with an index-out-of-range message.
void zuvo_data_colmap_to_canonical(orvane_zuvo_format::ZuvoData& data);

}  // namespace orvane_core::camera
