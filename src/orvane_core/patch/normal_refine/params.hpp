#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"

namespace orvane_core::patch::normal_refine {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;
using camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RigidTransform;

// One posed photograph, every field borrowed: the camera, its world-to-camera pose (camera centre −Rᵀ·t)
// and the pyramid of the photograph (at least one level). The caller keeps the three alive.
struct ProjectedImage {
  const CameraIntrinsics& camera;
  const RigidTransform& cam_from_world;
  const ImageU8Pyramid& pyramid;
};

// "robust": IRLS-weighted consensus over distinct view pairs; "mean": unweighted over all pairs.
enum class Objective { Robust, Mean };
// "fronto": prerender a fronto-parallel cache per search seed; "off": render from the source pyramids.
enum class CacheMode { Fronto, Off };
// Per-cell scoring weight: "uniform" (1), "gaussian" (exp(−ρ²/2σ²)), "gaussian_disk" (the Gaussian
// inside the unit disk, 0 outside).
enum class WindowKind { Uniform, Gaussian, GaussianDisk };
// How a view's photograph is resampled on the patch grid, by code: "bilinear" (0) one tap in level 0;
// "bilinear_mip" (1) one tap in the level the warp's singular values select; "anisotropic" (2)
// filtering along the warp's major axis, at most 16 taps.
enum class Sampler : std::uint8_t { Bilinear = 0, BilinearMip = 1, Anisotropic = 2 };

// The options of one normal refinement, shared read-only by every patch of a call; the defaults are the
// documented ones. The grid resolution R (default 24) travels beside the record. The level context reads
// min_valid_fraction and min_views; the view stack's scoring reads objective and robust_iters.
struct NormalRefineParams {
  double angular_range_deg = 25.0;  // half-range of the first search level
  std::uint32_t init_steps = 7;     // grid steps per axis of every level (at least 3 are used)
  std::uint32_t refine_levels = 3;  // search levels (at least 1 is used)
  Objective objective = Objective::Robust;
  std::uint32_t robust_iters = 3;  // IRLS rounds of the robust consensus
  WindowKind window = WindowKind::GaussianDisk;
  double window_sigma = 0.6;        // in patch coordinates (the grid's half-width is 1)
  double min_valid_fraction = 0.6;  // share of the window weight a view must see to be kept
  std::uint32_t min_views = 3;      // fewest views a level keeps (at least 2 are required)
  Sampler sampler = Sampler::BilinearMip;
  CacheMode cache = CacheMode::Fronto;
  double cache_supersample = 2.0;
  bool compute_confidence = false;
  std::optional<std::uint32_t> search_robust_iters;  // overrides the objective of the search only
  double obliquity_weight_power = 0.0;               // 0 disables the obliquity prior
  double fronto_prior_weight = 0.0;                  // 0 disables the fronto prior
  std::uint32_t max_refine_views = 0;                // 0: no cap on the refine views per patch
  bool render_bitmaps = false;                       // also fuse an RGBA texture at the found normal

  bool operator==(const NormalRefineParams&) const = default;
};

// The outcome of one patch's normal refinement. The unchanged result (a refusal) is the input patch bit for
// bit, NaN photoconsistencies, confidence 0.0, no views and no bitmap.
struct NormalRefineResult {
  cloud::OrientedPatch patch;          // the refined patch, or the input patch unchanged
  double photoconsistency = 0.0;       // Φ of the chosen normal on the common context; NaN when unmeasured
  double init_photoconsistency = 0.0;  // Φ of the input normal on the same context; NaN when unmeasured
  double confidence = 0.0;             // sharpness of Φ's peak in [0, 1); NaN when not asked for
  std::uint32_t valid_view_count = 0;  // views kept at the input normal
  std::optional<std::vector<std::uint8_t>> bitmap;  // R·R·4 RGBA bytes, when asked for and scored

  bool operator==(const NormalRefineResult&) const = default;
};

// The option words callers parse; any other word is refused (none).
std::optional<Objective> objective_from_name(std::string_view name);
std::optional<CacheMode> cache_mode_from_name(std::string_view name);
std::optional<WindowKind> window_kind_from_name(std::string_view name);
std::optional<Sampler> sampler_from_name(std::string_view name);
std::string_view name_of(Objective objective);
std::string_view name_of(CacheMode cache);
std::string_view name_of(WindowKind window);
std::string_view name_of(Sampler sampler);

}  // namespace orvane_core::patch::normal_refine
