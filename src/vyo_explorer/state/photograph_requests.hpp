#pragma once

// Photographs for the panels without waiting on the window thread: a cache hit is ready, a miss queues
// one loading job on the data-parallel pool and shows as loading until a later frame. And the Action Log
// rows of Image Detail setting changes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/background/slot.hpp"
#include "vyo_explorer/state/overlay_mode.hpp"

namespace vyo_explorer::state::photograph_requests {

using orvane_core::camera::photograph_cache::PhotographCache;
using orvane_core::camera::photograph_cache::Pyramid;

// Photograph paths whose loading job is queued or running; shared with the jobs.
struct PhotographRequests {
  std::mutex mutex;
  std::set<std::filesystem::path> in_flight;

  // Queues the loading job unless one for the path is in flight; true when it queued one.
  static bool request(const std::shared_ptr<PhotographRequests>& self, const std::shared_ptr<PhotographCache>& cache,
                      const std::filesystem::path& path, const background::RepaintRequest& repaint);
  bool contains(const std::filesystem::path& path);
};

struct Displayed {
  enum class Kind { Ready, Loading, Unavailable };
  Kind kind = Kind::Unavailable;
  Pyramid pyramid;  // Ready
  // Unavailable: the sentence that names the path tried and why it gave no photograph.
  std::string reason;
};

// The sentence of an image whose name gives it no photograph path.
inline constexpr std::string_view NO_PHOTOGRAPH_PATH =
    "its name leads out of the workspace, so it has no photograph";

// The photograph of the image, never decoded on the calling thread while the cache keeps photographs.
Displayed display_photograph(const std::shared_ptr<PhotographCache>& cache,
                             const std::shared_ptr<PhotographRequests>& requests,
                             const orvane_core::reconstruction::ZuvoReconstruction& reconstruction,
                             std::uint32_t image, const background::RepaintRequest& repaint);
// The same for the photograph's path, already worked out.
Displayed display_photograph(const std::shared_ptr<PhotographCache>& cache,
                             const std::shared_ptr<PhotographRequests>& requests, const std::filesystem::path& path,
                             const background::RepaintRequest& repaint);

}  // namespace vyo_explorer::state::photograph_requests

namespace vyo_explorer::state {

// Forgets a failed reading of the image's photograph, so that the next request reads the file again.
void forget_unreadable_photograph(photograph_requests::PhotographCache& cache,
                                  const orvane_core::reconstruction::ZuvoReconstruction& reconstruction,
                                  std::uint32_t image);

// The cached full-resolution pyramid of the image's photograph, or nothing; never loads.
photograph_requests::Pyramid peek_full_res_pyramid(photograph_requests::PhotographCache& cache,
                                                   const orvane_core::reconstruction::ZuvoReconstruction& reconstruction,
                                                   std::uint32_t image);

// The size filter of the drawn features: off while both bounds are absent.
struct FeatureSizeFilter {
  std::optional<float> min_px;
  std::optional<float> max_px;
  float remembered_min_px = 0.0f;  // what switching the filter back on restores
  float remembered_max_px = 50.0f;
};

struct IntrinsicsOverlay {
  bool enabled = true;
  bool axes = true;
  bool rings = false;
  bool distortion = true;
  std::optional<float> distortion_scale;  // absent: automatic
  std::uint32_t grid_cols = 16;
};

// The Image Detail display settings, as one snapshot.
struct ImageDetailSettings {
  OverlayMode overlay_mode = OverlayMode::Features;
  std::optional<std::uint32_t> max_features;
  FeatureSizeFilter feature_size_px;
  bool tracked_only = true;
  IntrinsicsOverlay intrinsics;
};

class AppState;
// The model's Image Detail settings as they are now.
ImageDetailSettings image_detail_settings(const AppState& app);

// One Display row per changed setting, keyed by the setting's topic so that a run of changes folds.
void record_image_detail_changes(action_log::ActionLog& log, const ImageDetailSettings& before,
                                 const ImageDetailSettings& after);

}  // namespace vyo_explorer::state
