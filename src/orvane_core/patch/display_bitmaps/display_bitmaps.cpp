#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"

#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/reconstruction/photograph_path.hpp"

namespace orvane_core::patch::display_bitmaps {

using keypoint_subpixel::KeypointRefineOptions;
using keypoint_subpixel::PatchBitmaps;
using keypoint_subpixel::ProjectedImage;
using orvane_core_base::geometry::RigidTransform;

std::expected<std::optional<PatchBitmaps>, orvane_progress::Cancelled> render_display_patch_bitmaps(
    const reconstruction::ZuvoReconstruction& reconstruction,
    camera::photograph_cache::PhotographCache& cache, const orvane_progress::Progress& progress,
    std::vector<WrongSizePhotograph>* wrong_size) {
  if (reconstruction::inline_keypoints(reconstruction.point_set.observation_source) == nullptr)
    return std::optional<PatchBitmaps>();
  const auto cloud = cloud::PatchCloud::from_stored_frames(reconstruction);
  if (!cloud) return std::optional<PatchBitmaps>();
  const auto parts = progress.split(std::array<float, 2>{1.0f, 3.0f});
  const std::size_t images = reconstruction.image_count();
  const auto& table = reconstruction.image_table;

  std::vector<camera::photograph_cache::Pyramid> photographs(images);
  std::size_t available = 0;
  {
    orvane_progress::Phase phase = parts[0].phase("decode photographs");
    std::vector<std::filesystem::path> paths;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < images; ++i) {
      auto path = reconstruction::photograph_path_for_image(reconstruction, static_cast<std::uint32_t>(i));
      if (!path) continue;
      // A photograph that cannot serve is not decoded: its header tells its size.
      const std::uint32_t cam = table.images[i].camera_index;
      if (const auto size = camera::codecs::image_dimensions(*path); size && cam < table.cameras.size()) {
        const auto& camera = table.cameras[cam];
        if (size->width != camera.width || size->height != camera.height) {
          if (wrong_size)
            wrong_size->push_back({std::move(*path), size->width, size->height, camera.width, camera.height});
          continue;
        }
      }
      paths.push_back(std::move(*path));
      owners.push_back(i);
    }
    auto got = cache.get_many(paths, phase.child());
    if (!got) return std::unexpected(got.error());
    for (std::size_t k = 0; k < owners.size(); ++k) {
      const std::size_t i = owners[k];
      const auto& pyramid = got->pyramids[k];
      const std::uint32_t cam = table.images[i].camera_index;
      if (!pyramid || pyramid->size() == 0 || cam >= table.cameras.size()) continue;
      if ((*pyramid)[0].width() != table.cameras[cam].width ||
          (*pyramid)[0].height() != table.cameras[cam].height)
        continue;
      photographs[i] = pyramid;
      ++available;
    }
    if (got->reused > 0)
      phase.note("{} of {} read, {} reused from the cache", available, images, got->reused);
    else
      phase.note("{} of {} read", available, images);
  }
  if (available == 0) return std::optional<PatchBitmaps>();

  std::vector<RigidTransform> poses(images);
  std::vector<std::optional<ProjectedImage>> views(images);
  for (std::size_t i = 0; i < images; ++i) {
    if (!photographs[i]) continue;
    const auto& im = table.images[i];
    poses[i] = RigidTransform::from_wxyz_translation(im.quaternion_wxyz, im.translation_xyz);
    views[i].emplace(ProjectedImage{table.cameras[im.camera_index], poses[i], *photographs[i]});
  }
  orvane_progress::Phase phase = parts[1].phase("fuse");
  auto bitmaps = keypoint_subpixel::fuse_patch_cloud_bitmaps(*cloud, reconstruction, views,
                                                             KeypointRefineOptions{}, nullptr, phase.child());
  if (!bitmaps) return std::unexpected(bitmaps.error());
  phase.note("{} patches at {} px", cloud->patches.size(), bitmaps->resolution);
  return std::optional<PatchBitmaps>(std::move(*bitmaps));
}

}  // namespace orvane_core::patch::display_bitmaps
