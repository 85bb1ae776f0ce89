/*
 * Builds an image's photograph path, refusing names that could lead outside the workspace.
 */
#include "orvane_core/reconstruction/photograph_path.hpp"

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

std::optional<std::filesystem::path> photograph_path_for_image(const ZuvoReconstruction& reconstruction,
                                                               std::uint32_t image_index) {
  ORVANE_CHECK(image_index < reconstruction.image_count(), "image index is below the image count");
  const std::filesystem::path name(reconstruction.image_table.images[image_index].name);
  if (name.empty() || name.is_absolute() || name.has_root_path()) return std::nullopt;
  // Whole components are compared, so "a..b.jpg" passes while "a/../b.jpg" is refused.
  for (const auto& part : name)
    if (part == "..") return std::nullopt;
  return reconstruction.workspace_dir / name;
}

}  // namespace orvane_core::reconstruction
