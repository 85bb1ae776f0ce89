/*
 * Turns each patch's point index into the slice of the reconstruction's observation table that
 * belongs to that point, then copies out either the image indexes or the keypoints of that slice.
 * Both public functions go through the same range step, which checks the bounds before anything is
 * read, so their lists agree in patch order, length and position. Nothing is kept between calls.
 */
#include "orvane_core/patch/cloud/point_tracks.hpp"

#include <span>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::cloud {

namespace {

// Half-open; an empty track has begin equal to end.
struct Range {
  std::size_t begin = 0, end = 0;
};

// The observation range of every patch's point, every index checked against the tables.
std::vector<Range> track_ranges(const reconstruction::ZuvoReconstruction& r, const PatchCloud& cloud) {
  ORVANE_CHECK(cloud.point_indexes.size() == cloud.patches.size(),
               "cloud must carry a point_index per patch");
  // Point p owns observations offsets[p] up to, but not including, offsets[p + 1], hence one entry
  // more than there are points. With offsets {0, 3, 5}, point 1 owns observations 3 and 4.
  const auto& offsets = r.point_set.observation_offsets;
  ORVANE_CHECK(offsets.size() == r.point_count() + 1,
               "point tracks: the observation offsets do not cover the points");
  std::vector<Range> out;
  out.reserve(cloud.point_indexes.size());
  for (std::uint32_t p : cloud.point_indexes) {
    ORVANE_CHECK(p < r.point_count(), "point tracks: a point index lies beyond the reconstruction's points");
    const Range range{offsets[p], offsets[p + 1]};
    // The callers subtract begin from end, which would wrap around for a reversed range.
    ORVANE_CHECK(range.begin <= range.end && range.end <= r.point_set.observations.size(),
                 "point tracks: a track lies beyond the observations");
    out.push_back(range);
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> track_image_lists(const reconstruction::ZuvoReconstruction& r,
                                                          const PatchCloud& cloud) {
  std::vector<std::vector<std::uint32_t>> out;
  const auto& observations = r.point_set.observations;
  for (const Range& range : track_ranges(r, cloud)) {
    std::vector<std::uint32_t>& list = out.emplace_back();
    list.reserve(range.end - range.begin);
    for (std::size_t m = range.begin; m < range.end; ++m) list.push_back(observations[m].image_index);
  }
  return out;
}

std::vector<std::vector<std::optional<Vec2d>>> track_keypoint_lists(
    const reconstruction::ZuvoReconstruction& r, const PatchCloud& cloud) {
  const std::vector<Range> ranges = track_ranges(r, cloud);
  const auto* keypoints = reconstruction::inline_keypoints(r.point_set.observation_source);
  std::vector<std::vector<std::optional<Vec2d>>> out;
  out.reserve(ranges.size());
  for (const Range& range : ranges) {
    // Creates one empty optional per observation, so the list has the track's length even without
    // a keypoint column.
    std::vector<std::optional<Vec2d>>& list = out.emplace_back(range.end - range.begin);
    if (!keypoints) continue;
    const std::span<const float> xy = keypoints->values;
    for (std::size_t m = range.begin; m < range.end; ++m) {
      // Rows are interleaved x, y and indexed by the global observation number: observation 3
      // reads values 6 and 7.
      ORVANE_CHECK(m < keypoints->rows() && 2 * m + 1 < xy.size(),
                   "point tracks: an observation lies beyond the keypoint column");
      list[m - range.begin] = Vec2d{static_cast<double>(xy[2 * m]), static_cast<double>(xy[2 * m + 1])};
    }
  }
  return out;
}

}  // namespace orvane_core::patch::cloud
