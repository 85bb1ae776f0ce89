#pragma once

// The hand-over of photographs to a background job: what the window thread captures of one
// reconstruction's images (cameras, poses, the photographs wanted and the shared photograph cache), and
// the decoded views the worker makes of them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_progress/progress.hpp"

namespace vyo_explorer::state::edits {

using Pyramid = orvane_core::camera::photograph_cache::Pyramid;

// One image's photograph as fetched: not wanted, wanted but unreadable, or decoded.
struct NotWanted {};
struct Unreadable {};
using Fetched = std::variant<NotWanted, Unreadable, Pyramid>;

struct DecodedViews {
  std::vector<orvane_core::camera::intrinsics::CameraIntrinsics> cameras;
  std::vector<orvane_core_base::geometry::RigidTransform> poses;
  std::vector<Pyramid> pyramids;  // never null: the shared placeholder where nothing was read
  std::vector<bool> present;

  // One view per image, as many as the shortest of the lists; the views borrow from this value.
  std::vector<orvane_core::patch::normal_refine::ProjectedImage> projected() const;
  // The read pyramids, null where the placeholder stands, as the operations that skip absent views take them.
  std::vector<const orvane_core::camera::image::ImageU8Pyramid*> photographs() const;
};

struct Source {
  std::filesystem::path path;
  std::string name;
};

struct ViewSources {
  std::vector<orvane_core::camera::intrinsics::CameraIntrinsics> cameras;
  std::vector<orvane_core_base::geometry::RigidTransform> poses;
  std::vector<std::optional<Source>> sources;  // nothing: the job does not read this photograph
  std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> cache;

  // The sources of every image of `reconstruction`, with the photographs of `wanted` (image indexes; others
  // ignored). A wanted image whose name leads nowhere is recorded with an empty path, so it reads as
  // unreadable.
  static ViewSources of(const orvane_core::reconstruction::ZuvoReconstruction& reconstruction,
                        const std::vector<std::uint32_t>& wanted,
                        std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> cache);

  // Worker thread. Reads every wanted photograph in one batch under the phase "decode images".
  std::expected<std::vector<Fetched>, orvane_progress::Cancelled> fetch(const orvane_progress::Progress& progress,
                                                                        bool report_unreadable) const;
  // Worker thread. "Cancelled.", or "Cannot read " + the first unreadable wanted image's name + ".".
  static std::expected<DecodedViews, std::string> decode(ViewSources sources, const orvane_progress::Progress& progress);
  static DecodedViews into_views(ViewSources sources, std::vector<Fetched> fetched);
};

// "cache " + charged + " of " + budget + " GiB", one decimal each.
std::string cache_text(std::uint64_t charged_bytes, std::uint64_t budget_bytes);

// The 1 × 1 black three-channel image that stands where no photograph was read.
Pyramid placeholder_pyramid();

}  // namespace vyo_explorer::state::edits
